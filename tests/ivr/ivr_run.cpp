/*
 * Runs the service binary as a child process on loopback, dials it with the dialling program and
 * looks for the demo's prompts in what the caller recorded. An IVRDir has to come first: it picks
 * the ports, copies the demo and writes the configuration that the IVRRun's child then starts
 * with. The child's output collects in a file that the waiting functions poll. Prompts pass
 * through the caller's G.711 law before a search, so samples can be compared exactly. The
 * directory must outlive both the run and any call still being dialled.
 */
#include "ivr_run.h"

#include "test_ports.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

namespace ivr_test {

namespace {

const char* const DemoFiles[] = {"root.vxml", "settings.js"};
const char* const DemoPrompts[] = {"welcome",   "dialled",  "menu",        "choose",    "nochoice",
                                   "account",   "sixdigits", "noentry",    "unavailable", "record",
                                   "nomessage", "operator", "transferring", "nooperator", "goodbye"};

// Atomic because DialAsync runs Dial on several threads at once; each call takes its own number
// and so its own recording file.
std::atomic<unsigned> callCounter{0};

// The demo as built: share/vocarta beside the programs' bin.
fs::path DemoDir() {
  return fs::path(VOCARTA_PROGRAM_FILES).parent_path() / "share" / "vocarta";
}

bool IsSilence(short sample) {
  // A G.711 zero is not quite zero.
  return sample > -16 && sample < 16;
}

}  // namespace

WORD FreePort() { return WORD(test_ports::FreePort()); }

// copy_file throws when a source is missing, so a demo that was not built stops the test here. The
// ports are set before the body runs, as WriteConfig puts them in the file.
IVRDir::IVRDir() : httpPort(FreePort()), h323Port(FreePort()) {
  for (const char* file : DemoFiles)
    fs::copy_file(DemoDir() / file, *this / file);
  for (const char* prompt : DemoPrompts)
    fs::copy_file(DemoDir() / (std::string(prompt) + ".wav"), *this / (std::string(prompt) + ".wav"));
  WriteConfig();
}

void IVRDir::WriteConfig(const std::string& extra) {
  WriteConfig(Path(), extra);
}

// `extra` lands in the [Parameters] section unless it opens another, so "Maximum Calls=2\n" is
// enough to set a parameter.
void IVRDir::WriteConfig(const fs::path& programDir, const std::string& extra) const {
  // Log level 6: trace level 4 shows the calls and the VoiceXML walk.
  service_test::WriteFile(programDir / "vocarta.ini", "[Parameters]\nLog Level=6\nHTTP Port=" + std::to_string(httpPort) +
                                                     "\nH.323 Port=" + std::to_string(h323Port) + "\n" + extra);
}

std::string IVRDir::Address() const {
  return "127.0.0.1:" + std::to_string(h323Port);
}

std::vector<std::string> IVRDir::CallLogLines() const {
  std::vector<std::string> lines;
  std::istringstream text(service_test::ReadFile(*this / "call_log.csv"));
  for (std::string line; std::getline(text, line);)
    lines.push_back(line);
  return lines;
}

// Polls 200 times, 50 ms apart. Two records need three lines, the header being one; on a timeout
// the list is shorter, so callers check its size.
std::vector<std::string> IVRDir::WaitForCallLog(size_t records) const {
  std::vector<std::string> lines;
  for (int i = 0; i < 200; i++) {
    lines = CallLogLines();
    if (lines.size() >= records + 1)
      break;
    usleep(50000);
  }
  return lines;
}

IVRRun::IVRRun(const fs::path& programDir, std::vector<std::string> args) : dir(programDir) {
  std::string binary = (dir / "vocarta").string();
  std::string output = (dir / "output.txt").string();
  // argv points into `binary` and `args`, so neither may change between here and execv.
  std::vector<char*> argv = {binary.data()};
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid = fork();
  if (pid == 0) {
    // Kills the service if the thread that forked it ends, so a crashed test leaves no process
    // holding the ports. The setting survives execv.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    if (chdir("/") != 0)
      _exit(120);
    // On success this does not return. The failure paths use _exit, which skips the exit handlers
    // and stdio buffers inherited from the test.
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  started = WaitForOutput("Service Telvane IVR Started");
}

IVRRun::~IVRRun() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

std::string IVRRun::Output() const {
  return service_test::ReadFile(dir / "output.txt");
}

bool IVRRun::WaitForOutput(const std::string& text, int timeoutMs, size_t from) const {
  auto deadline = service_test::Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::string output = Output();
    if (output.size() > from && output.find(text, from) != std::string::npos)
      return true;
    // Reached after the text was looked for, so even a timeout of 0 reads the output once. A child
    // that has exited ends the wait early.
    if (service_test::Clock::now() > deadline || waitpid(pid, nullptr, WNOHANG) == pid)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void IVRRun::Signal(int sig) const {
  kill(pid, sig);
}

bool IVRRun::Stop() {
  kill(pid, SIGTERM);
  service_test::Exit e = service_test::WaitForExit(pid, service_test::Clock::now(), std::chrono::milliseconds(30000));
  if (!e.ended)
    return false;
  // The destructor must not signal a pid the system may have reused. After a timeout the pid is
  // kept, and the destructor kills the process.
  pid = -1;
  return e.exited && e.code == 0;
}

std::vector<short> Prompt(const std::string& name, bool aLaw) {
  std::vector<short> pcm;
  if (!CallTest::ReadWAV((DemoDir() / (name + ".wav")).string(), pcm))
    ADD_FAILURE() << "cannot read the demo prompt " << name;
  return CallTest::Companded(pcm, aLaw);
}

double PromptSeconds(const std::string& name) {
  return static_cast<double>(Prompt(name).size()) / 8000.0;
}

long FindPrompt(const std::vector<short>& heard, const std::vector<short>& prompt, size_t from) {
  // Past the synthesiser's leading silence, half a second of the speech.
  size_t start = 0;
  while (start < prompt.size() && IsSilence(prompt[start]))
    start++;
  if (prompt.size() - start < 800 || from >= heard.size())
    return -1;
  std::vector<short> head(prompt.begin() + long(start), prompt.begin() + long(std::min(prompt.size(), start + 4000)));
  std::vector<short> rest(heard.begin() + long(from), heard.end());
  long at = CallTest::FindExact(rest, head, rest.size());
  // Turns the match in `rest` back into the prompt's beginning in `heard`: with 1200 silent
  // samples, `from` 2000 and a match at 5000, the result is 5800.
  return at < 0 || at + long(from) < long(start) ? -1 : at + long(from) - long(start);
}

std::vector<long> FindInOrder(const std::vector<short>& heard, const std::vector<std::string>& names, bool aLaw) {
  std::vector<long> at;
  size_t from = 0;
  for (const std::string& name : names) {
    long position = FindPrompt(heard, Prompt(name, aLaw), from);
    at.push_back(position);
    // Goes on a tenth of a second after the prompt's beginning, not after its end, so a prompt cut
    // short does not hide the next one.
    if (position >= 0)
      from = size_t(position) + 800;
  }
  return at;
}

long NextSound(const std::vector<short>& heard, size_t from) {
  for (size_t i = from; i < heard.size(); i++)
    if (!IsSilence(heard[i]))
      return long(i);
  return -1;
}

Call Dial(const IVRDir& dir, const std::string& number, std::vector<std::string> args) {
  std::string record = (dir / ("heard-" + std::to_string(++callCounter) + ".wav")).string();
  std::vector<std::string> all = {dir.Address()};
  if (!number.empty())
    all.push_back(number);
  all.insert(all.end(), {"--record", record, "--timeout", "20"});
  all.insert(all.end(), args.begin(), args.end());
  Call call;
  call.dial = CallTest::RunDial(all);
  CallTest::ReadWAV(record, call.heard);
  return call;
}

std::future<Call> DialAsync(const IVRDir& dir, const std::string& number, std::vector<std::string> args) {
  // `dir` is held by reference and must outlive the future; the number and arguments are copied
  // because the parameters are gone once this returns.
  return std::async(std::launch::async, [&dir, number, args] { return Dial(dir, number, args); });
}

}  // namespace ivr_test
