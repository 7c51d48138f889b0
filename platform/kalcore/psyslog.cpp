/*
 * Sends each log event of the process to one current target: standard error, a file, syslog or the
 * journal. A PSystemLog gathers streamed text in its own buffer, and its destructor hands that
 * text to Output, which formats it and writes it under the mutex of the shared LogState. The
 * target setters take the same mutex, release what the former target held and then switch, so a
 * message goes whole to the old or the new target. An optional capture function also gets each
 * message, after the mutex is released.
 */
#include "kalcore/psyslog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <memory>
#include <mutex>

#include "kalcore/pfile.h"
#include "kalcore/pinternal.h"
#include "kalcore/pthread.h"

namespace {

using Capture = std::function<void(PSystemLog::Level, const PString&)>;

// The mutex guards all but the two atomics, which are read without it. The descriptor is open (fd
// >= 0) and fileName is set only while target is ToFile; each setter restores this.
struct LogState {
  std::atomic<int> level{PSystemLog::Warning};
  std::mutex mutex;
  enum Target { ToStderr, ToFile, ToSyslog, ToJournal } target = ToStderr;
  int fd = -1;
  PString fileName;
  std::string ident;  // openlog keeps the pointer
  std::shared_ptr<Capture> capture;
  std::atomic<bool> onlyStderr{true};

  // Call with the mutex held after each change of target or capture, as the flag is derived from
  // both.
  void UpdateOnlyStderr() { onlyStderr = target == ToStderr && !capture; }
};

LogState& State() {
  // Never destroyed: threads may still log while static objects go away.
  static LogState* state = new LogState;
  return *state;
}

// Syslog has a single debug priority, so Debug to Debug6 all become LOG_DEBUG.
int SyslogPriority(PSystemLog::Level level) {
  switch (level) {
    case PSystemLog::Fatal: return LOG_CRIT;
    case PSystemLog::Error: return LOG_ERR;
    case PSystemLog::Warning: return LOG_WARNING;
    case PSystemLog::Info: return LOG_INFO;
    default: return LOG_DEBUG;
  }
}

}  // namespace

bool kalcore_internal::SystemLogOnlyToStderr() {
  return State().onlyStderr.load();
}

// The base is built before buffer exists, so it starts with no buffer and a bad state; rdbuf
// attaches the finished member and clears that state.
PSystemLog::PSystemLog(Level level) : std::ostream(nullptr), logLevel(level) {
  rdbuf(&buffer);
}

// The members outlive the destructor's body, so buffer is still readable here. An event is written
// even when nothing was streamed.
PSystemLog::~PSystemLog() {
  Output(logLevel, PString(buffer.str()));
}

// The names stand in the order of the enum. Values outside it are clamped: -1 gives "Fatal" and 12
// gives "Debug6".
const char* PSystemLog::GetLevelName(Level level) {
  static const char* const names[NumLogLevels] = {"Fatal",  "Error",  "Warning", "Info",   "Debug",
                                                  "Debug2", "Debug3", "Debug4",  "Debug5", "Debug6"};
  int i = static_cast<int>(level);
  if (i < 0)
    i = 0;
  if (i >= NumLogLevels)
    i = NumLogLevels - 1;
  return names[i];
}

// The text and the thread name are built before locking, since looking up the name may take the
// thread's own mutex.
void PSystemLog::Output(Level level, const PString& message) {
  LogState& state = State();
  std::string text = kalcore_internal::IndentContinuationLines(message.str());
  std::string thread = PThread::GetCurrentThreadName().str();
  std::shared_ptr<Capture> capture;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    capture = state.capture;
    if (state.target == LogState::ToSyslog) {
      // The message is passed as an argument, not as the format, so a percent sign in it is
      // printed as it stands.
      syslog(SyslogPriority(level), "%s  %s", thread.c_str(), text.c_str());
    } else if (state.target == LogState::ToJournal) {
      sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", SyslogPriority(level), "SYSLOG_IDENTIFIER=%s",
                      state.ident.c_str(), "THREAD_NAME=%s", thread.c_str(), nullptr);
    } else {
      // The whole line, newline included, is built first and written under the mutex, so lines of
      // different threads do not mix.
      std::string line = kalcore_internal::LogTimestamp();
      line += "  ";
      line += GetLevelName(level);
      line += "  ";
      line += thread;
      line += "  ";
      line += text;
      line += '\n';
      int fd = state.target == LogState::ToFile && state.fd >= 0 ? state.fd : STDERR_FILENO;
      kalcore_internal::WriteAll(fd, line.data(), line.size());
    }
  }
  // Called without the mutex, so the capture may change the target or log again; logging through
  // Output calls it again. The shared pointer keeps it alive if SetCapture replaces it meanwhile.
  if (capture)
    (*capture)(level, PString(std::move(text)));
}

PSystemLog::Level PSystemLog::GetLevel() {
  return static_cast<Level>(State().level.load());
}

// Clamped to Fatal..Debug6, so NumLogLevels is stored as Debug6.
void PSystemLog::SetLevel(Level level) {
  int l = static_cast<int>(level);
  if (l < Fatal)
    l = Fatal;
  if (l >= NumLogLevels)
    l = NumLogLevels - 1;
  State().level = l;
}

void PSystemLog::SetTargetStderr() {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.fd >= 0)
    ::close(state.fd);
  state.fd = -1;
  if (state.target == LogState::ToSyslog)
    closelog();
  state.target = LogState::ToStderr;
  state.fileName.MakeEmpty();
  state.UpdateOnlyStderr();
}

// The file is opened before anything is changed, so a failure leaves the old target working.
// Passing the current name again opens it anew, which picks up a fresh file after the old one was
// renamed.
bool PSystemLog::SetTargetFile(const PString& file) {
  if (file.IsEmpty())
    return false;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0)
    return false;
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.fd >= 0)
    ::close(state.fd);
  if (state.target == LogState::ToSyslog)
    closelog();
  state.fd = fd;
  state.target = LogState::ToFile;
  state.fileName = file;
  state.UpdateOnlyStderr();
  return true;
}

// closelog comes before ident is assigned, because syslog may still point into the old string.
// With an empty ident, openlog gets null and the program name is used.
void PSystemLog::SetTargetSyslog(const PString& ident) {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.fd >= 0)
    ::close(state.fd);
  state.fd = -1;
  state.fileName.MakeEmpty();
  if (state.target == LogState::ToSyslog)
    closelog();
  state.ident = ident.str();
  openlog(state.ident.empty() ? nullptr : state.ident.c_str(), LOG_PID | LOG_NDELAY, LOG_DAEMON);
  state.target = LogState::ToSyslog;
  state.UpdateOnlyStderr();
}

void PSystemLog::SetTargetJournal(const PString& ident) {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.fd >= 0)
    ::close(state.fd);
  state.fd = -1;
  state.fileName.MakeEmpty();
  if (state.target == LogState::ToSyslog)
    closelog();
  state.ident = ident.str();
  state.target = LogState::ToJournal;
  state.UpdateOnlyStderr();
}

// The variable holds "device:inode". It is inherited by child processes whose standard error may
// lead elsewhere, so the numbers are compared with those of the actual descriptor.
bool PSystemLog::IsStderrJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr)
    return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2)
    return false;
  struct stat st {};
  return ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

bool PSystemLog::IsLoggingToJournal() {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.target == LogState::ToJournal;
}

// The name is copied out under the mutex; on false, `file` is left untouched.
bool PSystemLog::IsLoggingToFile(PFilePath* file) {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.target != LogState::ToFile)
    return false;
  if (file != nullptr)
    *file = state.fileName;
  return true;
}

bool PSystemLog::IsLoggingToSyslog() {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.target == LogState::ToSyslog;
}

// An empty function removes the capture. An Output that has already copied the old one may still
// call it after this returns.
void PSystemLog::SetCapture(std::function<void(Level, const PString&)> capture) {
  LogState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (capture)
    state.capture = std::make_shared<Capture>(std::move(capture));
  else
    state.capture.reset();
  state.UpdateOnlyStderr();
}
