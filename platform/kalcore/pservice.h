// The service framework: a process that runs unattended until it is stopped.
#pragma once

#include "kalcore/pprocess.h"
#include "kalcore/psyslog.h"

// A background service. InternalMain reads the command line, sets up the
// system log, trace and configuration store, refuses a second instance on the
// same configuration, detaches on --daemon, and then calls OnStart and Main.
//
// Signals: SIGTERM and SIGINT run OnStop on the framework's control thread
// (Main is then expected to return); SIGHUP runs OnContinue there; SIGUSR1
// reopens the log and trace files (after a rotation) and calls
// OnReopenFiles. A second
// stop signal while OnStop is still running ends the process at once. The
// three are blocked in every thread from PreInitialise on and taken by one
// thread of the framework; a child made with fork gets the original mask
// back, one made with posix_spawn, system or popen must be given it.
//
// Exit codes of InternalMain: 0 after a normal stop, 1 when the service could
// not run (or the termination value set), 2 for a bad command line.
class PServiceProcess : public PProcess {
  PCLASSINFO(PServiceProcess, PProcess)

 public:
  PServiceProcess(const char* manufacturer, const char* name, WORD majorVersion, WORD minorVersion,
                  CodeStatus status, WORD buildNumber);
  ~PServiceProcess() override;

  // The current process as a service. A program without a process object of
  // its own gets a default one; a process that is not a service raises an
  // assertion and gets the default too.
  static PServiceProcess& Current();

  // Records the command line like PProcess::PreInitialise and applies
  // --config at once, so that whatever the process object's constructor reads
  // from the configuration store or the installation settings comes from the
  // right files.
  static void PreInitialise(int argc, char** argv, char** envp);

  // The service's main: returns the program's exit code.
  int InternalMain(void* instance = nullptr);

  virtual bool OnStart() = 0;
  virtual void OnStop();
  virtual bool OnPause();
  virtual void OnContinue();
  virtual void OnControl() = 0;
  // --check-config: checks the configuration without running anything and
  // returns the exit code (0 usable, 1 not). The base finds nothing wrong.
  virtual int OnCheckConfig();
  // Files of the service's own to reopen on SIGUSR1, besides the log and trace.
  virtual void OnReopenFiles();
  // Lines a launcher prints once the daemon has started (say, a part of the
  // service that is down); empty by default.
  virtual PString GetStartReport();

  // The system log level, process-wide (PSYSTEMLOG compares with it).
  PSystemLog::Level GetLogLevel() const;
  void SetLogLevel(PSystemLog::Level level);

  bool IsRunningAsDaemon() const { return runningAsDaemon; }
  // True when --trace-level was given: the command line then wins over any
  // trace level the service would derive from its configuration.
  static bool IsTraceLevelFixed();
  // The directory relative file names are taken from, and the service's
  // current directory: --home, else the directory of the executable.
  static PFilePath GetHomeDirectory();
  // The pid file written, or empty when none is.
  PFilePath GetPidFile() const { return pidFile; }

  // Removes the pid file, then ends the process like PProcess::Terminate.
  [[noreturn]] void Terminate() override;

  // The usage text of the command line (for --help and bad options).
  PString GetUsage() const;

 private:
  bool runningAsDaemon = false;
  PFilePath pidFile;
};

// The program entry of a process class `cls`. The object is a static one,
// constructed after the command line has been recorded and destroyed at exit.
#define PCREATE_PROCESS(cls)                             \
  int main(int argc, char** argv, char** envp) {         \
    cls::PreInitialise(argc, argv, envp);                \
    static cls pcreate_process_instance_;                \
    return pcreate_process_instance_.InternalMain();     \
  }
