#include "kalcore/pservice.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <csignal>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>

#include "kalcore/pconfig.h"
#include "kalcore/pinstall.h"
#include "kalcore/pthread.h"
#include "kalcore/ptrace.h"

// The default process of pprocess.cpp is made here, so that it is a service
// too and every service operation works on it.
PProcess* PNewDefaultProcess();

namespace {

// A service that does nothing: for programs without a process object.
class PDefaultServiceProcess : public PServiceProcess {
  PCLASSINFO(PDefaultServiceProcess, PServiceProcess)

 public:
  PDefaultServiceProcess()
      : PServiceProcess("", PProcess::GetFile().GetTitle().c_str(), 1, 0, ReleaseCode, 1) {}
  bool OnStart() override { return true; }
  void OnControl() override {}
  void Main() override {}
};

constexpr int MaxLevel = PSystemLog::NumLogLevels - 1;
constexpr PSystemLog::Level DefaultServiceLogLevel = PSystemLog::Info;

enum ExitCode { ExitOK = 0, ExitCannotRun = 1, ExitUsage = 2 };

struct ServiceOptions {
  PFilePath configFile;
  PFilePath logFile;
  PFilePath traceFile;
  PFilePath pidFile;
  PFilePath homeDir;
  bool checkConfig = false;
  bool syslog = false;
  bool daemon = false;
  bool help = false;
  bool version = false;
  int logLevel = -1;
  int traceLevel = -1;
  PString usageError;  // the command line is bad
  PString setupError;  // a good command line that could not be applied
};

struct FrameworkState {
  std::mutex mutex;
  bool parsed = false;
  ServiceOptions options;
  PFilePath defaultStoreFile;
};

FrameworkState& TheState() {
  static FrameworkState state;
  return state;
}

bool ParseLevel(const PString& text, int& level) {
  if (text.IsEmpty() || text.GetLength() > 2 || text.FindSpan("0123456789") != P_MAX_INDEX)
    return false;
  level = static_cast<int>(text.AsInteger());
  return level <= MaxLevel;
}

ServiceOptions ParseCommandLine(const PStringArray& args) {
  ServiceOptions o;
  for (PINDEX i = 0; i < args.GetSize() && o.usageError.IsEmpty(); ++i) {
    const PString& arg = args[i];
    PString name = arg;
    PString value;
    bool inlineValue = false;
    if (arg.Left(2) == "--") {
      PINDEX eq = arg.Find('=');
      if (eq != P_MAX_INDEX) {
        name = arg.Left(eq);
        value = arg.Mid(eq + 1);
        inlineValue = true;
      }
    } else if (arg != "-h") {
      o.usageError = "unexpected argument \"" + arg + "\"";
      break;
    }

    auto takeValue = [&]() {
      if (!inlineValue) {
        if (i + 1 >= args.GetSize()) {
          o.usageError = name + " needs a value";
          return false;
        }
        value = args[++i];
      }
      if (value.IsEmpty()) {
        o.usageError = name + " needs a value";
        return false;
      }
      return true;
    };
    auto takeFile = [&](PFilePath& file) {
      // Relative to where the command was given: the service changes its
      // current directory when it starts.
      if (takeValue())
        file = PFilePath(value).GetAbsolute();
    };
    auto takeLevel = [&](int& level) {
      if (takeValue() && !ParseLevel(value, level))
        o.usageError = name + " needs a level from 0 to " + PString::Num(MaxLevel) + ", not \"" + value + "\"";
    };
    auto flag = [&](bool& f) {
      if (inlineValue)
        o.usageError = name + " takes no value";
      f = true;
    };

    if (name == "--config")
      takeFile(o.configFile);
    else if (name == "--home")
      takeFile(o.homeDir);
    else if (name == "--check-config")
      flag(o.checkConfig);
    else if (name == "--log-file")
      takeFile(o.logFile);
    else if (name == "--trace-file")
      takeFile(o.traceFile);
    else if (name == "--pid-file")
      takeFile(o.pidFile);
    else if (name == "--log-level")
      takeLevel(o.logLevel);
    else if (name == "--trace-level")
      takeLevel(o.traceLevel);
    else if (name == "--syslog")
      flag(o.syslog);
    else if (name == "--daemon")
      flag(o.daemon);
    else if (name == "--help" || name == "-h")
      flag(o.help);
    else if (name == "--version")
      flag(o.version);
    else
      o.usageError = "unknown option \"" + name + "\"";
  }
  if (o.usageError.IsEmpty() && !o.logFile.IsEmpty() && o.syslog)
    o.usageError = "--log-file and --syslog exclude each other";
  return o;
}

// The parts of the command line that need no process object. Errors go to
// setupError and are reported by InternalMain.
void ApplyOptions(ServiceOptions& o) {
  if (!o.homeDir.IsEmpty() && !PDirectory::Exists(o.homeDir)) {
    o.setupError = "the home directory " + o.homeDir + " does not exist";
    return;
  }
  // The configuration is one of the files the home directory holds.
  PFilePath store = o.configFile;
  if (store.IsEmpty() && !o.homeDir.IsEmpty())
    store = PFilePath(PString(o.homeDir.str() + "/vocarta.ini"));
  if (!store.IsEmpty() && !PConfig::SetStoreFile(store)) {
    o.setupError = "cannot use configuration file " + store;
    return;
  }
  if (!o.logFile.IsEmpty()) {
    errno = 0;
    if (!PSystemLog::SetTargetFile(o.logFile)) {
      int err = errno;
      o.setupError = "cannot open log file " + o.logFile + " for writing" +
                     (err != 0 ? PString(": ") + std::strerror(err) : PString());
      return;
    }
  }
  PSystemLog::SetLevel(o.logLevel >= 0 ? static_cast<PSystemLog::Level>(o.logLevel) : DefaultServiceLogLevel);
  if (!o.traceFile.IsEmpty()) {
    errno = 0;
    if (!PTrace::SetOutputFile(o.traceFile)) {
      int err = errno;
      o.setupError = "cannot open trace file " + o.traceFile + " for writing" +
                     (err != 0 ? PString(": ") + std::strerror(err) : PString());
      return;
    }
  }
  if (o.traceLevel >= 0)
    PTrace::SetLevel(static_cast<unsigned>(o.traceLevel));
}

void ParseOnce(FrameworkState& st) {
  // Callers hold st.mutex.
  if (st.parsed)
    return;
  st.parsed = true;
  st.defaultStoreFile = PConfig::GetStoreFile();
  st.options = ParseCommandLine(PProcess::GetArguments());
  if (!st.options.usageError.IsEmpty() || st.options.help || st.options.version || st.options.checkConfig) {
    // Nothing will run: leave no settings file behind.
    PInstallSettings::UseMemoryOnly();
    return;
  }
  ApplyOptions(st.options);
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    case SIGUSR1:
      return "SIGUSR1";
    default:
      return "a signal";
  }
}

// The stop and continue signals are blocked in every thread from the start
// of the program and taken by one thread with sigwaitinfo: no handler runs
// at an arbitrary point of an arbitrary thread, and nothing is lost.
sigset_t ServiceSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1})
    sigaddset(&set, sig);
  return set;
}

sigset_t originalMask;
std::atomic<bool> signalsBlocked{false};
// Set around the framework's own forks, whose children stay the service.
std::atomic<bool> frameworkFork{false};

// A program that a thread of the service starts with fork and exec must
// not inherit the blocked signals.
extern "C" void UnblockInForkedChild() {
  if (!frameworkFork)
    pthread_sigmask(SIG_SETMASK, &originalMask, nullptr);
}

void BlockServiceSignals() {
  if (signalsBlocked.exchange(true))
    return;
  sigset_t set = ServiceSignals();
  pthread_sigmask(SIG_BLOCK, &set, &originalMask);
  pthread_atfork(nullptr, nullptr, UnblockInForkedChild);
}

// A message that the service cannot start: to stderr always (the operator
// starting it sees it) and to the system log when that goes elsewhere.
void ReportFailure(const PString& text) {
  std::cerr << PProcess::GetProgramName() << ": " << text << std::endl;
  if (PSystemLog::IsLoggingToFile() || PSystemLog::IsLoggingToSyslog())
    PSystemLog::Output(PSystemLog::Fatal, text);
}

bool WriteFully(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes the pid file through a temporary beside it, so a reader never finds
// it half written.
bool WritePidFile(const PFilePath& file, PString& error) {
  std::string tmp = file.str() + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    error = "cannot write pid file " + file + ": " + std::strerror(errno);
    return false;
  }
  bool ok = fchmod(fd, 0644) == 0 && WriteFully(fd, std::to_string(getpid()) + "\n");
  int err = errno;
  close(fd);
  if (ok && rename(tmp.c_str(), file.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    unlink(tmp.c_str());
    error = "cannot write pid file " + file + ": " + std::strerror(err);
  }
  return ok;
}

// Holds the lock that keeps a second instance off the same configuration.
// The descriptor stays open (close-on-exec) until the process ends; the
// kernel drops the lock with it, even after a crash.
int instanceLockFd = -1;

bool LockInstance(const PFilePath& store, const PString& productName, PString& error) {
  PFilePath lockFile = store + ".lock";
  int fd = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot create lock file " + lockFile + ": " + std::strerror(errno);
    return false;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      char buf[32] = {};
      ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
      PString pid = n > 0 ? PString(buf, static_cast<PINDEX>(n)).Trim() : PString();
      error = "another instance of " + productName + (pid.IsEmpty() ? PString() : " (pid " + pid + ")") +
              " is already running on configuration file " + store;
    } else {
      error = "cannot lock " + lockFile + ": " + std::strerror(err);
    }
    close(fd);
    return false;
  }
  instanceLockFd = fd;
  return true;
}

void RecordPidInLock() {
  if (instanceLockFd < 0)
    return;
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(instanceLockFd, 0) == 0) {
    ssize_t n = pwrite(instanceLockFd, pid.data(), pid.size(), 0);
    static_cast<void>(n);
  }
}

// Detaches from the terminal. Returns in the daemon (true, with
// `statusFd` to report the start-up through) or, in the launching process,
// not at all: that exits with the daemon's start-up result.
bool Daemonise(int& statusFd, PString& error) {
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) {
    error = PString("cannot detach: ") + std::strerror(errno);
    return false;
  }
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  frameworkFork = true;
  pid_t first = fork();
  if (first < 0) {
    error = PString("cannot detach: ") + std::strerror(errno);
    return false;
  }
  if (first > 0) {
    // The launcher: wait for the daemon to say how its start went.
    close(status[1]);
    int rc;
    while (waitpid(first, &rc, 0) < 0 && errno == EINTR) {
    }
    std::string report;
    char buf[64];
    for (;;) {
      ssize_t n = read(status[0], buf, sizeof(buf));
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        break;
      report.append(buf, static_cast<size_t>(n));
    }
    if (report.rfind("OK ", 0) == 0) {
      size_t eol = report.find('\n');
      std::cout << PProcess::Current().GetName() << " is running in the background, pid "
                << PString(report.substr(3, eol == std::string::npos ? std::string::npos : eol - 3)).Trim()
                << std::endl;
      // What the daemon says about itself: a part of it that is down.
      if (eol != std::string::npos && eol + 1 < report.size())
        std::cout << report.substr(eol + 1) << std::flush;
      std::fflush(nullptr);
      _exit(ExitOK);
    }
    // The daemon has said why on stderr.
    _exit(ExitCannotRun);
  }
  close(status[0]);
  if (setsid() < 0)
    _exit(ExitCannotRun);
  pid_t second = fork();
  if (second < 0)
    _exit(ExitCannotRun);
  if (second > 0)
    _exit(ExitOK);  // the session leader goes; the daemon can get no terminal
  frameworkFork = false;
  statusFd = status[1];
  return true;
}

void ReportToLauncher(int& statusFd, bool started, const PString& report = PString()) {
  if (statusFd < 0)
    return;
  std::string text = started ? "OK " + std::to_string(getpid()) + "\n" : std::string("FAIL\n");
  if (started && !report.IsEmpty())
    text += report.str() + (report.str().back() == '\n' ? "" : "\n");
  WriteFully(statusFd, text);
  close(statusFd);
  statusFd = -1;
}

void DetachStandardFiles() {
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0)
    return;
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  dup2(null, STDIN_FILENO);
  dup2(null, STDOUT_FILENO);
  dup2(null, STDERR_FILENO);
  if (null > STDERR_FILENO)
    close(null);
}

// What the signal waiter hands to the control thread, in order, through a
// pipe: the signal number, or QuitCommand.
constexpr unsigned char QuitCommand = 0;
int commandPipe[2] = {-1, -1};
std::atomic<bool> stopRequested{false};

void Post(unsigned char command) {
  WriteFully(commandPipe[1], std::string(1, static_cast<char>(command)));
}

// The next byte of `fd`; QuitCommand at its end.
unsigned char NextByte(int fd) {
  for (;;) {
    unsigned char byte = QuitCommand;
    ssize_t n = read(fd, &byte, 1);
    if (n < 0 && errno == EINTR)
      continue;
    return n == 1 ? byte : QuitCommand;
  }
}

bool PrepareSignals(PString& error) {
  BlockServiceSignals();
  if (commandPipe[0] < 0 && pipe2(commandPipe, O_CLOEXEC) != 0) {
    error = PString("cannot handle signals: ") + std::strerror(errno);
    return false;
  }
  // A peer that closes its connection must not kill the service.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  return true;
}

// After a rotation moved the files away: new files of the same names.
void ReopenLogFiles() {
  PFilePath logFile;
  if (PSystemLog::IsLoggingToFile(&logFile)) {
    errno = 0;
    if (PSystemLog::SetTargetFile(logFile))
      PSYSTEMLOG(Info, "Log file " << logFile << " reopened");
    else
      PSYSTEMLOG(Error, "Cannot reopen log file " << logFile << ": " << std::strerror(errno)
                                                  << "; writing on to the file open before");
  }
  PString traceFile = PTrace::GetOutputFile();
  if (!traceFile.IsEmpty() && !PTrace::SetOutputFile(traceFile))
    PSYSTEMLOG(Error, "Cannot reopen trace file " << traceFile << ": " << std::strerror(errno));
}

std::atomic<bool> signalWaiterQuit{false};

void SignalWaiter(PServiceProcess& process) {
  sigset_t set = ServiceSignals();
  for (;;) {
    siginfo_t info{};
    int sig = sigwaitinfo(&set, &info);
    if (signalWaiterQuit)
      return;
    if (sig < 0)
      continue;  // EINTR
    if (sig == SIGHUP || sig == SIGUSR1) {
      if (!stopRequested)
        Post(static_cast<unsigned char>(sig));
      continue;
    }
    if (!stopRequested.exchange(true)) {
      Post(static_cast<unsigned char>(sig));
      continue;
    }
    // The operator insists: a stop that hangs must not keep the process.
    PSystemLog::Output(PSystemLog::Warning, process.GetName() + " did not stop in time: " + SignalName(sig) +
                                                " again, exiting at once");
    process.SetTerminationValue(ExitCannotRun);
    process.Terminate();
  }
}

}  // namespace

PProcess* PNewDefaultProcess() {
  return new PDefaultServiceProcess;
}

PServiceProcess::PServiceProcess(const char* manufacturer, const char* name, WORD majorVersion,
                                 WORD minorVersion, CodeStatus status, WORD buildNumber)
    : PProcess(manufacturer, name, majorVersion, minorVersion, status, buildNumber) {}

PServiceProcess::~PServiceProcess() = default;

PServiceProcess& PServiceProcess::Current() {
  if (auto* service = dynamic_cast<PServiceProcess*>(&PProcess::Current()))
    return *service;
  PAssertAlways("Not a service process!");
  return dynamic_cast<PServiceProcess&>(GetDefaultProcess());
}

void PServiceProcess::PreInitialise(int argc, char** argv, char** envp) {
  // Before any thread exists, so that every thread inherits the mask.
  BlockServiceSignals();
  PProcess::PreInitialise(argc, argv, envp);
  FrameworkState& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.parsed = false;
  ParseOnce(st);
}

bool PServiceProcess::IsTraceLevelFixed() {
  FrameworkState& st = TheState();
  std::lock_guard<std::mutex> lock(st.mutex);
  return st.parsed && st.options.traceLevel >= 0;
}

PSystemLog::Level PServiceProcess::GetLogLevel() const {
  return PSystemLog::GetLevel();
}

void PServiceProcess::SetLogLevel(PSystemLog::Level level) {
  PSystemLog::SetLevel(level);
}

void PServiceProcess::OnStop() {}

bool PServiceProcess::OnPause() {
  return true;
}

void PServiceProcess::OnContinue() {}

int PServiceProcess::OnCheckConfig() {
  return ExitOK;
}

void PServiceProcess::OnReopenFiles() {}

PString PServiceProcess::GetStartReport() {
  return PString();
}

PFilePath PServiceProcess::GetHomeDirectory() {
  {
    FrameworkState& st = TheState();
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.parsed && !st.options.homeDir.IsEmpty())
      return st.options.homeDir;
  }
  return PFilePath(PProcess::Current().GetFile().GetDirectory());
}

void PServiceProcess::Terminate() {
  if (!pidFile.IsEmpty())
    unlink(pidFile.c_str());
  PProcess::Terminate();
}

PString PServiceProcess::GetUsage() const {
  PFilePath store;
  {
    FrameworkState& st = TheState();
    std::lock_guard<std::mutex> lock(st.mutex);
    store = st.defaultStoreFile.IsEmpty() ? PConfig::GetStoreFile() : st.defaultStoreFile;
  }
  PString program = PFilePath(GetProgramName()).GetFileName();
  PString usage;
  usage.sprintf("Usage: %s [options]\n", program.c_str());
  usage += "Runs " + GetName() + " in the foreground until SIGINT or SIGTERM; SIGHUP re-reads its configuration.\n";
  usage += "Options:\n";
  usage += "  --config FILE       configuration file (default " + store + ")\n";
  usage += "  --home DIR          directory relative file names are taken from, and the default\n";
  usage += "                      configuration file's (default: the program's directory)\n";
  usage += "  --check-config      check the configuration file, print what is wrong, exit 0 or 1\n";
  usage += "  --log-file FILE     append the system log to FILE (default standard error, syslog with --daemon)\n";
  usage += "  --syslog            send the system log to syslog\n";
  usage += "  --log-level N       system log level until the configuration sets one: 0 fatal only .. 9 (default 3)\n";
  usage += "  --trace-file FILE   append the trace to FILE (default standard error)\n";
  usage += "  --trace-level N     trace level 0 .. 9, kept whatever the configuration says\n";
  usage += "  --daemon            detach and run in the background\n";
  usage += "  --pid-file FILE     write the process id to FILE (with --daemon the default is beside the\n";
  usage += "                      configuration file, with the extension .pid)\n";
  usage += "  --help              show this text\n";
  usage += "  --version           show the version\n";
  return usage;
}

int PServiceProcess::InternalMain(void* /*instance*/) {
  ServiceOptions options;
  {
    FrameworkState& st = TheState();
    std::lock_guard<std::mutex> lock(st.mutex);
    ParseOnce(st);
    options = st.options;
  }

  if (!options.usageError.IsEmpty()) {
    std::cerr << GetProgramName() << ": " << options.usageError << "\n" << GetUsage() << std::flush;
    return ExitUsage;
  }
  if (options.help) {
    std::cout << GetUsage() << std::flush;
    return ExitOK;
  }
  if (options.version) {
    std::cout << GetName() << " " << GetVersion(true);
    if (!GetManufacturer().IsEmpty())
      std::cout << " by " << GetManufacturer();
    std::cout << std::endl;
    return ExitOK;
  }
  if (!options.setupError.IsEmpty()) {
    ReportFailure(options.setupError);
    return ExitCannotRun;
  }
  if (options.checkConfig)
    return OnCheckConfig();

  // A daemon has no terminal for its log: syslog, unless told otherwise.
  // Under systemd the journal takes the messages with their priorities.
  if (options.daemon && options.logFile.IsEmpty())
    PSystemLog::SetTargetSyslog(GetName());
  else if (options.syslog)
    PSystemLog::SetTargetSyslog(GetName());
  else if (options.logFile.IsEmpty() && PSystemLog::IsStderrJournal())
    PSystemLog::SetTargetJournal(PFilePath(GetProgramName()).GetFileName());

  PFilePath store = PConfig::GetStoreFile();
  {
    // Load the store now: a malformed file must stop the start, not be
    // replaced by defaults later. The store refuses to write over it.
    PConfig config;
    config.GetSections();
    PString error = PConfig::GetLoadError();
    if (!error.IsEmpty()) {
      ReportFailure("the configuration file cannot be used: " + error + ". It was left unchanged.");
      return ExitCannotRun;
    }
  }

  // The service works in its home directory and writes its files there.
  PString homeDir = GetHomeDirectory();
  if (!homeDir.IsEmpty() && access(homeDir.c_str(), W_OK) != 0) {
    ReportFailure("the home directory " + homeDir + " is not writable: " + std::strerror(errno));
    return ExitCannotRun;
  }

  PString error;
  if (!LockInstance(store, GetName(), error)) {
    ReportFailure(error);
    return ExitCannotRun;
  }

  if (!PInstallSettings::Load()) {
    ReportFailure("installation settings: " + PInstallSettings::GetLoadError());
    return ExitCannotRun;
  }

  // Before any thread of ours exists: fork keeps only the calling thread.
  int launcherFd = -1;
  if (options.daemon) {
    if (!Daemonise(launcherFd, error)) {
      ReportFailure(error);
      return ExitCannotRun;
    }
    runningAsDaemon = true;
  }
  auto fail = [&](const PString& text) {
    ReportFailure(text);
    ReportToLauncher(launcherFd, false);
    if (!pidFile.IsEmpty())
      unlink(pidFile.c_str());
    return static_cast<int>(ExitCannotRun);
  };

  RecordPidInLock();
  PFilePath wantedPidFile = options.pidFile;
  if (wantedPidFile.IsEmpty() && options.daemon) {
    wantedPidFile = store;
    wantedPidFile.SetType(".pid");
  }
  if (!wantedPidFile.IsEmpty()) {
    if (!WritePidFile(wantedPidFile, error))
      return fail(error);
    pidFile = wantedPidFile;
  }

  if (!PrepareSignals(error))
    return fail(error);
  std::thread waiter([this] { SignalWaiter(*this); });
  auto stopWaiter = [&] {
    signalWaiterQuit = true;
    pthread_kill(waiter.native_handle(), SIGHUP);
    waiter.join();
  };

  PSYSTEMLOG(Info, GetName() << " " << GetVersion(true) << " starting on " << GetHostName() << " (" << GetOSName()
                             << " " << GetOSVersion() << " " << GetOSHardware() << "), pid " << getpid()
                             << ", configuration " << store);

  if (!OnStart()) {
    stopWaiter();
    return fail(GetName() + " could not be started");
  }

  if (options.daemon) {
    ReportToLauncher(launcherFd, true, GetStartReport());
    DetachStandardFiles();
  }

  // Stop and continue requests run here, away from the signal waiter, so
  // that a second stop signal is still heard while OnStop works.
  PThread* control = PThread::Create(
      PNotifier([this](PObject&, INT) {
        for (;;) {
          int command = NextByte(commandPipe[0]);
          if (command == QuitCommand)
            return;
          if (command == SIGHUP) {
            // Half a file is worse than the settings in force: a lost line
            // could be the administrator's password.
            PConfig config;
            config.GetSections();
            PString error = PConfig::GetLoadError();
            if (!error.IsEmpty()) {
              PSYSTEMLOG(Error, GetName() << " not re-initialised on " << SignalName(command)
                                          << ", the settings in force are kept: " << error);
              continue;
            }
            PSYSTEMLOG(Info, GetName() << " re-initialising on " << SignalName(command));
            OnContinue();
            continue;
          }
          if (command == SIGUSR1) {
            ReopenLogFiles();
            OnReopenFiles();
            continue;
          }
          PSYSTEMLOG(Info, GetName() << " stopping on " << SignalName(command));
          OnStop();
          return;
        }
      }),
      0, PThread::NoAutoDeleteThread, PThread::NormalPriority, "Service Control");

  if (control == nullptr) {
    // Nothing could ever stop it.
    PSystemLog::Output(PSystemLog::Fatal, GetName() + " cannot start its control thread: exiting");
    SetTerminationValue(ExitCannotRun);
    Terminate();
  }

  Main();

  // Main may end on its own; then the control thread has nothing to wait for.
  Post(QuitCommand);
  control->WaitForTermination();
  delete control;
  stopWaiter();

  if (!pidFile.IsEmpty()) {
    unlink(pidFile.c_str());
    pidFile = PFilePath();
  }
  PSYSTEMLOG(Info, GetName() << " has stopped");
  return GetTerminationValue();
}
