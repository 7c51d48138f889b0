// The process object: what a program knows about itself.
#pragma once

#include "kalcore/containers.h"
#include "kalcore/object.h"
#include "kalcore/pfile.h"
#include "kalcore/pstring.h"
#include "kalcore/ptime.h"

// One object of a class derived from PProcess stands for the running program.
// The first one constructed becomes PProcess::Current(); when a program has
// none (unit tests), Current() answers with a default object named after the
// executable.
class PProcess : public PObject {
  PCLASSINFO(PProcess, PObject)

 public:
  enum CodeStatus { AlphaCode, BetaCode, ReleaseCode, NumCodeStatus };

  PProcess(const char* manufacturer = "", const char* name = "", WORD majorVersion = 1,
           WORD minorVersion = 0, CodeStatus status = ReleaseCode, WORD buildNumber = 1);
  ~PProcess() override;
  PProcess(const PProcess&) = delete;
  PProcess& operator=(const PProcess&) = delete;

  static PProcess& Current();
  // False while no process object of the program's own exists.
  static bool HasCurrent();

  // Records the command line and environment; the program entry calls it
  // before anything else. Static, so it may run before the process object is
  // constructed.
  static void PreInitialise(int argc, char** argv, char** envp);

  virtual void Main() = 0;

  const PString& GetName() const { return productName; }
  const PString& GetManufacturer() const { return manufacturer; }
  WORD GetMajorVersion() const { return majorVersion; }
  WORD GetMinorVersion() const { return minorVersion; }
  CodeStatus GetStatus() const { return status; }
  WORD GetBuildNumber() const { return buildNumber; }
  // "1.0" without, "1.0.4" (release), "1.0beta4", "1.0alpha4" with build status and number.
  PString GetVersion(bool full = true) const;

  // The executable, as the kernel knows it (symbolic links resolved).
  static PFilePath GetFile();
  PTime GetStartTime() const { return startTime; }
  // The command line without the program name.
  static const PStringArray& GetArguments();
  // The program name as it was invoked (argv[0]); the executable's name when unknown.
  static PString GetProgramName();
  static PString GetEnvironment(const PString& name);
  static PStringToString GetEnvironment();

  static PString GetOSClass();     // "Unix"
  static PString GetOSName();      // "Linux"
  static PString GetOSVersion();   // kernel release
  static PString GetOSHardware();  // "x86_64"
  static PString GetHostName();

  // Ends the process at once with the termination value, from any thread.
  // Static objects are not destroyed: other threads may still use them.
  [[noreturn]] virtual void Terminate();
  void SetTerminationValue(int value) { terminationValue = value; }
  int GetTerminationValue() const { return terminationValue; }

 protected:
  // The object Current() answers with when the program has none of its own
  // (a do-nothing service process, made by the service framework).
  static PProcess& GetDefaultProcess();

 private:
  PString manufacturer;
  PString productName;
  WORD majorVersion;
  WORD minorVersion;
  CodeStatus status;
  WORD buildNumber;
  PTime startTime;
  int terminationValue = 0;
};
