// The real vocarta with the demo application, in a program directory of its
// own on free loopback ports, and what its callers heard.
#pragma once

#include <future>
#include <map>
#include <string>
#include <vector>

#include "call_harness.h"
#include "service_run.h"

namespace ivr_test {

namespace fs = std::filesystem;

// A port nobody listens on just now.
WORD FreePort();

// The program directory: the binary and the demo's documents and prompts,
// and a vocarta.ini with free ports for HTTP and H.323.
class IVRDir : public service_test::ProgramDir {
 public:
  IVRDir();
  // Writes vocarta.ini: the ports, a log level that traces the calls, then `extra`.
  void WriteConfig(const std::string& extra = "");
  // The same, into another program directory.
  void WriteConfig(const fs::path& programDir, const std::string& extra) const;
  WORD httpPort;
  WORD h323Port;
  // "127.0.0.1:<H.323 port>".
  std::string Address() const;
  std::vector<std::string> CallLogLines() const;
  // The lines once there are `records` records after the header (a line is
  // written when the connection goes, which may be just after the caller is
  // done), or what there is after ten seconds.
  std::vector<std::string> WaitForCallLog(size_t records) const;
};

// The service as a child process; what it writes goes to "output.txt" in
// its directory (a pipe nobody reads while calls run would stall it).
class IVRRun {
 public:
  explicit IVRRun(const IVRDir& dir) : IVRRun(dir.Path()) {}
  // The binary "vocarta" in this directory, with these arguments.
  explicit IVRRun(const fs::path& programDir, std::vector<std::string> args = {});
  ~IVRRun();
  IVRRun(const IVRRun&) = delete;
  IVRRun& operator=(const IVRRun&) = delete;

  // Waits until `text` has been written (after `from`, an offset in the output).
  bool WaitForOutput(const std::string& text, int timeoutMs = 20000, size_t from = 0) const;
  std::string Output() const;
  void Signal(int sig) const;
  // SIGTERM and the exit; true when it exited with 0.
  bool Stop();
  bool started = false;

 private:
  fs::path dir;
  pid_t pid = -1;
};

// A prompt of the demo (its WAV file as built), as a G.711 caller hears it.
std::vector<short> Prompt(const std::string& name, bool aLaw = false);

// Where `prompt` begins in `heard` at or after `from` (its first half
// second, sample for sample), or -1.
long FindPrompt(const std::vector<short>& heard, const std::vector<short>& prompt, size_t from = 0);

// Positions of the named prompts, searched for one after the other; -1 for
// one not found (the search goes on after the last found).
std::vector<long> FindInOrder(const std::vector<short>& heard, const std::vector<std::string>& names, bool aLaw = false);

// The first sample after `from` that is not silence, or -1.
long NextSound(const std::vector<short>& heard, size_t from);

// vocarta-dial to the IVR, with a recording; the arguments follow the address.
struct Call {
  CallTest::DialResult dial;
  std::vector<short> heard;
};
Call Dial(const IVRDir& dir, const std::string& number, std::vector<std::string> args = {});
std::future<Call> DialAsync(const IVRDir& dir, const std::string& number, std::vector<std::string> args = {});

// Seconds for a fixed-size piece of the demo, measured on the built prompts.
double PromptSeconds(const std::string& name);

}  // namespace ivr_test
