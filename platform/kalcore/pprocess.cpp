/*
 * Keeps one process object as the current one and answers questions about the running program from
 * the kernel, the C library and the recorded command line. Constructing an object can put it into
 * an atomic pointer, destroying it takes it out, and Current() falls back to a default object made
 * on demand while the pointer is null. PreInitialise fills a mutex-guarded record and has to run
 * before GetArguments has anything to return.
 */
#include "kalcore/pprocess.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>

extern char** environ;

// pservice.cpp: a service process that does nothing.
PProcess* PNewDefaultProcess();

namespace {

std::atomic<PProcess*> currentProcess{nullptr};

struct CommandLine {
  std::mutex mutex;
  bool recorded = false;
  PString programName;
  PStringArray arguments;
};

CommandLine& TheCommandLine() {
  static CommandLine commandLine;
  return commandLine;
}

PProcess* defaultProcess = nullptr;

utsname UName() {
  utsname info{};
  if (uname(&info) != 0)
    info = utsname{};
  return info;
}

}  // namespace

PProcess::PProcess(const char* manufacturer_, const char* name, WORD majorVersion_, WORD minorVersion_,
                   CodeStatus status_, WORD buildNumber_)
    : manufacturer(manufacturer_),
      productName(name),
      majorVersion(majorVersion_),
      minorVersion(minorVersion_),
      status(status_),
      buildNumber(buildNumber_) {
  // The program's own object displaces the default one.
  PProcess* expected = currentProcess.load();
  // Only an empty slot or the default object gives way, so of two program objects the first stays
  // current. If another thread changes the slot after the load, the exchange fails and leaves that
  // change in place.
  if (expected == nullptr || expected == defaultProcess)
    currentProcess.compare_exchange_strong(expected, this);
}

PProcess::~PProcess() {
  PProcess* self = this;
  // Clears the slot only when this object holds it, so destroying a second object leaves the
  // current one alone.
  currentProcess.compare_exchange_strong(self, nullptr);
}

PProcess& PProcess::GetDefaultProcess() {
  // Never destroyed: code running during exit may still ask for it.
  static PProcess* const fallback = [] {
    PProcess* p = PNewDefaultProcess();
    // The constructor may already have made this object current; remembering it here lets a later
    // program object displace it and makes HasCurrent() answer false for it.
    defaultProcess = p;
    return p;
  }();
  return *fallback;
}

PProcess& PProcess::Current() {
  if (PProcess* process = currentProcess.load())
    return *process;
  return GetDefaultProcess();
}

bool PProcess::HasCurrent() {
  PProcess* process = currentProcess.load();
  return process != nullptr && process != defaultProcess;
}

void PProcess::PreInitialise(int argc, char** argv, char** /*envp*/) {
  // The environment is the C library's (`environ`), which envp also points to.
  CommandLine& cmd = TheCommandLine();
  std::lock_guard<std::mutex> lock(cmd.mutex);
  cmd.recorded = true;
  cmd.programName = argc > 0 && argv[0] != nullptr ? PString(argv[0]) : PString();
  cmd.arguments.clear();
  for (int i = 1; i < argc; ++i)
    if (argv[i] != nullptr)
      cmd.arguments.AppendString(argv[i]);
}

PString PProcess::GetVersion(bool full) const {
  PString version = PString::Printf("%u.%u", majorVersion, minorVersion);
  if (!full)
    return version;
  switch (status) {
    case AlphaCode:
      version += "alpha";
      break;
    case BetaCode:
      version += "beta";
      break;
    default:
      version += ".";
      break;
  }
  return version + PString::Num(static_cast<unsigned long long>(buildNumber));
}

PFilePath PProcess::GetFile() {
  static const PFilePath file = [] {
    char buf[4096];
    // readlink writes no terminating zero, so the returned length bounds the string. A failure
    // gives an empty path, which the static keeps for the rest of the run.
    ssize_t len = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (len <= 0)
      return PFilePath();
    PString path(buf, static_cast<PINDEX>(len));
    // A rebuilt executable leaves the running one marked as deleted.
    static constexpr std::string_view deleted = " (deleted)";
    // "/opt/app (deleted)" has 18 characters; dropping the 10 of the suffix leaves "/opt/app".
    if (path.str().ends_with(deleted))
      path = path.Left(path.GetLength() - deleted.size());
    return PFilePath(path);
  }();
  return file;
}

const PStringArray& PProcess::GetArguments() {
  CommandLine& cmd = TheCommandLine();
  std::lock_guard<std::mutex> lock(cmd.mutex);
  return cmd.arguments;
}

PString PProcess::GetProgramName() {
  CommandLine& cmd = TheCommandLine();
  {
    std::lock_guard<std::mutex> lock(cmd.mutex);
    if (!cmd.programName.IsEmpty())
      return cmd.programName;
  }
  return GetFile().GetFileName();
}

PString PProcess::GetEnvironment(const PString& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? PString(value) : PString();
}

PStringToString PProcess::GetEnvironment() {
  PStringToString env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    PString entry(*e);
    // "PATH=/bin" has its sign at 4, giving "PATH" and "/bin"; an entry without a sign is skipped.
    PINDEX eq = entry.Find('=');
    if (eq != P_MAX_INDEX)
      env.SetAt(entry.Left(eq), entry.Mid(eq + 1));
  }
  return env;
}

PString PProcess::GetOSClass() {
  return "Unix";
}

PString PProcess::GetOSName() {
  return UName().sysname;
}

PString PProcess::GetOSVersion() {
  return UName().release;
}

PString PProcess::GetOSHardware() {
  return UName().machine;
}

PString PProcess::GetHostName() {
  return UName().nodename;
}

void PProcess::Terminate() {
  // _exit flushes no C or C++ streams, so output still buffered would be lost without these calls.
  std::cout.flush();
  std::cerr.flush();
  std::clog.flush();
  std::fflush(nullptr);
  _exit(terminationValue);
}
