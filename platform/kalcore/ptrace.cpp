/*
 * Builds each trace line privately in the calling thread and writes it out whole under a lock.
 * Begin pushes a pending line that starts with time, thread name and source position, the caller
 * streams its text into it, and End finds that line again by the stream's address, indents its
 * continuation lines and sends it to a stream, a file or stderr, then to the capture function. The
 * sinks sit in one process-wide state guarded by its mutex, while the level and the stderr-only
 * flag are atomics that can be read without it.
 */
#include "kalcore/ptrace.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "kalcore/pinternal.h"
#include "kalcore/pthread.h"

namespace kalcore_internal {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = strerror_r(err, buf, sizeof(buf));
  return text != nullptr ? text : "Unknown error";
}

std::string LogTimestamp() {
  return PTime().AsString("yyyy/MM/dd hh:mm:ss.uuu").str();
}

std::string IndentContinuationLines(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  size_t end = text.size();
  // Trailing line ends are dropped because End adds its own newline; text made up of nothing but
  // line ends comes out empty.
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r'))
    --end;
  for (size_t i = 0; i < end; ++i) {
    char c = text[i];
    if (c == '\r') {
      // A "\r\n" pair counts as one break: the '\r' is skipped and the '\n' after it writes the
      // break, so "a\r\nb" and "a\rb" both become "a\n\tb".
      if (i + 1 < end && text[i + 1] == '\n')
        continue;
      out += "\n\t";
    } else if (c == '\n') {
      out += "\n\t";
    } else {
      out += c;
    }
  }
  return out;
}

bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    // write() may take fewer bytes than asked, so the loop goes on with the rest.
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace kalcore_internal

namespace {

using Capture = std::function<void(unsigned, const PString&)>;

struct TraceState {
  std::atomic<unsigned> level{0};
  std::mutex mutex;
  int fd = -1;
  PString fileName;
  std::ostream* stream = nullptr;
  std::shared_ptr<Capture> capture;
  std::atomic<bool> onlyStderr{true};

  // Call with the mutex held after changing fd, stream or capture; TraceOnlyToStderr reads the
  // result without locking.
  void UpdateOnlyStderr() { onlyStderr = fd < 0 && stream == nullptr && !capture; }
};

TraceState& State() {
  // Never destroyed: threads may still trace while static objects go away.
  static TraceState* state = new TraceState;
  return *state;
}

struct PendingLine {
  std::ostringstream text;
  unsigned level = 0;
};

// Lines being built by this thread; nested PTRACEs inside the arguments of
// another each get their own.
std::vector<std::unique_ptr<PendingLine>>& Pending() {
  // Held by pointer so that the stream reference Begin returned stays valid when a nested line
  // makes the vector grow.
  thread_local std::vector<std::unique_ptr<PendingLine>> pending;
  return pending;
}

const char* BaseName(const char* file) {
  if (file == nullptr)
    return "";
  const char* slash = std::strrchr(file, '/');
  return slash != nullptr ? slash + 1 : file;
}

}  // namespace

bool kalcore_internal::TraceOnlyToStderr() {
  return State().onlyStderr.load();
}

void PTrace::SetLevel(unsigned level) {
  State().level = level;
}

unsigned PTrace::GetLevel() {
  return State().level.load();
}

bool PTrace::CanTrace(unsigned level) {
  // Level 0 passes at any setting, since 0 <= level holds for each unsigned value.
  return level <= State().level.load();
}

std::ostream& PTrace::Begin(unsigned level, const char* fileName, int lineNum) {
  auto& pending = Pending();
  pending.push_back(std::make_unique<PendingLine>());
  PendingLine& line = *pending.back();
  line.level = level;
  line.text << kalcore_internal::LogTimestamp() << "  " << PThread::GetCurrentThreadName() << "  "
            << BaseName(fileName) << '(' << lineNum << ")  ";
  return line.text;
}

std::ostream& PTrace::End(std::ostream& strm) {
  auto& pending = Pending();
  // Find the line this stream belongs to (normally the last one).
  for (size_t i = pending.size(); i-- > 0;) {
    if (&pending[i]->text != &strm)
      continue;
    std::unique_ptr<PendingLine> line = std::move(pending[i]);
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));

    std::string text = kalcore_internal::IndentContinuationLines(line->text.str());
    TraceState& state = State();
    std::shared_ptr<Capture> capture;
    {
      // The capture is only copied under the lock and called after its release: std::mutex is not
      // recursive, so a capture that traces or calls a setter would otherwise deadlock. The shared
      // pointer keeps the function alive if SetCapture replaces it meanwhile.
      std::lock_guard<std::mutex> lock(state.mutex);
      capture = state.capture;
      if (state.stream != nullptr) {
        *state.stream << text << '\n';
        state.stream->flush();
      } else {
        std::string out = text + '\n';
        kalcore_internal::WriteAll(state.fd >= 0 ? state.fd : STDERR_FILENO, out.data(), out.size());
      }
    }
    if (capture)
      (*capture)(line->level, PString(std::move(text)));
    break;
  }
  return strm;
}

bool PTrace::SetOutputFile(const PString& file) {
  TraceState& state = State();
  int fd = -1;
  if (!file.IsEmpty()) {
    // Opened before any state changes, so a failure leaves the current output in place.
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0)
      return false;
  }
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.fd >= 0)
    ::close(state.fd);
  state.fd = fd;
  state.fileName = file;
  state.UpdateOnlyStderr();
  return true;
}

PString PTrace::GetOutputFile() {
  TraceState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.fileName;
}

void PTrace::SetStream(std::ostream* strm) {
  TraceState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  // End prefers a stream over the file; after nullptr, lines go to the file if one is open, else
  // to stderr.
  state.stream = strm;
  state.UpdateOnlyStderr();
}

void PTrace::SetCapture(std::function<void(unsigned level, const PString& line)> capture) {
  TraceState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (capture)
    state.capture = std::make_shared<Capture>(std::move(capture));
  else
    state.capture.reset();
  state.UpdateOnlyStderr();
}
