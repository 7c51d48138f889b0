// Text to speech: the engine registry, the front object and Festival.
#include "kalclass/ptts.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include <kalcore/pmetrics.h>

#include "kalclass/sayas.h"
#include "kalclass/ttscache.h"

// Turns text into speech files through named engines, with Festival's text2wave program as the
// built-in one. The front object collects rewritten texts while a file is open; closing it hands
// them to the engine, or first asks the speech cache when one is set. The Festival engine in turn
// joins what it is given and runs the program once, on its own close. So the calls go open, speak,
// close, and the result of the close tells whether speech was made. The engine registry and the
// Festival settings are shared by the whole process, each behind its own mutex, while every front
// and engine guards its own state with a mutex that its methods take again when they call one
// another.
extern char** environ;

namespace {

// Maps engine names to their factories. The mutex guards the map and is taken by the callers,
// since Registry() returns without locking it.
struct EngineRegistry {
  PMutex mutex;
  std::map<PString, std::unique_ptr<PTextToSpeechEngineDef>> engines;
};

// Created by the first front object and kept for the whole process; never
// destroyed, so that fronts destroyed during exit still find it.
EngineRegistry& Registry(bool create)
{
  // Atomic because a caller that passes create = false reads it without going through call_once.
  static std::atomic<EngineRegistry*> registry{nullptr};
  static std::once_flag once;
  if (create)
    std::call_once(once, [] {
      auto* made = new EngineRegistry;
      made->engines["Festival"] =
          std::make_unique<PTextToSpeechEngineDef>([] { return new PTextToSpeech_Festival; });
      // Stored last, so a concurrent reader sees either null or a registry that already holds the
      // built-in engine.
      registry.store(made);
    });
  // Stands in until the registry is made: asking for the engine names before that gives an empty
  // list instead of creating anything.
  static EngineRegistry empty;
  EngineRegistry* current = registry.load();
  return current != nullptr ? *current : empty;
}

// Syntheses run by front objects, their failures and time, and the texts
// refused for their length.
struct SpeechMetrics {
  PMetrics::Counter& syntheses = PMetrics::Registry::Default().AddCounter(
      "vocarta_speech_syntheses_total", "Texts synthesised (not taken from the speech cache)");
  PMetrics::Counter& failures = PMetrics::Registry::Default().AddCounter(
      "vocarta_speech_synthesis_failures_total", "Syntheses that made no speech");
  PMetrics::Histogram& seconds = PMetrics::Registry::Default().AddHistogram(
      "vocarta_speech_synthesis_seconds", "Time of one synthesis", {0.1, 0.25, 0.5, 1, 2, 5, 10, 30, 120});
  PMetrics::Counter& tooLong = PMetrics::Registry::Default().AddCounter(
      "vocarta_speech_refused_total", "Texts not spoken: longer than one synthesis takes");
};

// The metrics are registered on the first call, once for the process, and the references stay in
// use from then on.
SpeechMetrics& Metrics()
{
  static SpeechMetrics metrics;
  return metrics;
}

// Settings common to all Festival engines. The mutex is held just long enough to copy or store
// values, not during a directory scan or a synthesis.
struct FestivalSettings {
  std::mutex mutex;
  PString program;
  PTimeInterval timeout{0, 120};
  PStringArray voiceDirectories{"/usr/share/festival/voices"};
  // The voices last found there: every call asks, and a scan is a few dozen
  // system calls. A voice installed meanwhile shows within VoiceScanSeconds.
  PStringArray installed;
  // Has no meaning until haveScan is true.
  std::chrono::steady_clock::time_point scanned;
  bool haveScan = false;
};
constexpr int VoiceScanSeconds = 10;

FestivalSettings& Settings()
{
  static FestivalSettings settings;
  return settings;
}

// The regular-file test matters because a directory can pass the X_OK check too. A symbolic link
// counts as what it points to.
bool IsExecutable(const PString& path)
{
  struct stat info;
  return !path.IsEmpty() && ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// File descriptors that close themselves.
struct FD {
  int fd = -1;
  FD() = default;
  explicit FD(int fd) : fd(fd) {}
  // A copy would close the same number twice, and by then the number may belong to a file another
  // thread has opened.
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD() { Reset(); }
  // Leaves -1 behind, so a second call does nothing, and Invoke can use fd >= 0 to mean that this
  // end is still open.
  void Reset()
  {
    if (fd >= 0)
      ::close(fd);
    fd = -1;
  }
};

// Writing into a pipe whose reader has gone must fail with EPIPE rather than
// kill the process: SIGPIPE is blocked in this thread while the child runs,
// and a signal raised meanwhile is taken back before unblocking.
class BlockSigPipe {
 public:
  // The mask belongs to the calling thread, so the object has to be destroyed on the thread that
  // made it.
  BlockSigPipe()
  {
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  }
  ~BlockSigPipe()
  {
    // If the caller had SIGPIPE blocked already, a pending one may be the caller's own and is left
    // for it.
    if (!sigismember(&oldSet, SIGPIPE)) {
      const timespec zero{0, 0};
      // With a zero timeout this only polls: it returns the signal number while one is pending and
      // -1 once there is none.
      while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
  }
  BlockSigPipe(const BlockSigPipe&) = delete;
  BlockSigPipe& operator=(const BlockSigPipe&) = delete;

 private:
  sigset_t pipeSet;
  sigset_t oldSet;
};

}  // namespace

// ---------------------------------------------------------------- Festival

PTextToSpeech_Festival::PTextToSpeech_Festival() : voice(DefaultVoice()) {}

PTextToSpeech_Festival::~PTextToSpeech_Festival()
{
  PWaitAndSignal m(mutex);
  // Text still pending is dropped: nobody is waiting for its file.
  opened = false;
}

PStringArray PTextToSpeech_Festival::GetVoiceList()
{
  return GetInstalledVoices();
}

// A voice that is not installed gives false, yet the engine still changes to the fallback, so it
// can speak after a refusal. Empty and "default" choose the fallback too, but return true.
bool PTextToSpeech_Festival::SetVoice(const PString& newVoice)
{
  // Looked up before the engine's mutex is taken, because it may have to scan directories.
  const PString fallback = DefaultVoice();
  bool known = newVoice.IsEmpty() || newVoice == "default";
  if (!known) {
    const PStringArray installed = GetInstalledVoices();
    known = installed.GetStringsIndex(newVoice) != P_MAX_INDEX;
    if (!known) {
      const PString list = installed.ToString(", ");
      PTRACE(1, "TTS\tVoice \"" << newVoice << "\" is not installed (installed: "
                                 << (list.IsEmpty() ? PString("none") : list) << "); "
                                 << (fallback.IsEmpty() ? PString("Festival's default voice") : fallback)
                                 << " speaks instead");
    }
  }
  PWaitAndSignal m(mutex);
  // What is stored is an installed name or empty. Invoke depends on that when it builds the
  // expression Festival evaluates.
  voice = known && !newVoice.IsEmpty() && newVoice != "default" ? newVoice : fallback;
  return known;
}

PString PTextToSpeech_Festival::GetVoice()
{
  PWaitAndSignal m(mutex);
  return voice;
}

void PTextToSpeech_Festival::SetVoiceDirectories(const PStringArray& directories)
{
  std::lock_guard<std::mutex> lock(Settings().mutex);
  Settings().voiceDirectories = directories;
  // Drops the old scan, so the next question looks in the new directories at once.
  Settings().haveScan = false;
}

// Answers from the last scan while it is fresh. Otherwise it copies the directories, scans them
// without the lock and stores the result under a second lock. Two threads may therefore scan at
// the same time, which costs time but gives each a full list.
PStringArray PTextToSpeech_Festival::GetInstalledVoices()
{
  PStringArray directories;
  // Taken before the scan, so the age of the list counts from when the looking began: a scan begun
  // at second 100 answers until second 110.
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(Settings().mutex);
    if (Settings().haveScan && now - Settings().scanned < std::chrono::seconds(VoiceScanSeconds))
      return Settings().installed;
    directories = Settings().voiceDirectories;
  }
  // <voice directory>/<language>/<voice>/, as Festival itself finds them.
  // Only plain names: the name becomes part of what Festival evaluates.
  auto plainName = [](const std::string& name) {
    return !name.empty() && name[0] != '.' && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
  };
  // Gives an empty list for a path that cannot be opened, so a missing voice directory simply adds
  // no voices. stat follows links, so a linked directory counts as well.
  auto subdirectories = [](const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
      while (dirent* item = ::readdir(dir)) {
        struct stat info;
        const std::string name = item->d_name;
        if (name != "." && name != ".." && ::stat((path + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode))
          names.push_back(name);
      }
      ::closedir(dir);
    }
    return names;
  };
  // The set merges a voice found in several places into one entry and puts the names in order.
  std::set<std::string> voices;
  for (const PString& top : directories)
    for (const std::string& language : subdirectories(top.str()))
      for (const std::string& name : subdirectories(top.str() + "/" + language))
        if (plainName(name))
          voices.insert(name);
  PStringArray list;
  for (const std::string& name : voices)
    list.AppendString(name);
  std::lock_guard<std::mutex> lock(Settings().mutex);
  // Unless the directories changed while this one looked.
  if (Settings().voiceDirectories == directories) {
    Settings().installed = list;
    Settings().scanned = now;
    Settings().haveScan = true;
  }
  return list;
}

// An empty result means that Festival picks its own voice; Invoke then passes no voice expression.
PString PTextToSpeech_Festival::DefaultVoice()
{
  return GetInstalledVoices().GetStringsIndex(PreferredVoice) != P_MAX_INDEX ? PString(PreferredVoice) : PString();
}

bool PTextToSpeech_Festival::SetSampleRate(unsigned rate)
{
  PWaitAndSignal m(mutex);
  sampleRate = rate;
  return true;
}

unsigned PTextToSpeech_Festival::GetSampleRate()
{
  PWaitAndSignal m(mutex);
  return sampleRate;
}

bool PTextToSpeech_Festival::SetVolume(unsigned newVolume)
{
  PWaitAndSignal m(mutex);
  volume = newVolume;
  return true;
}

unsigned PTextToSpeech_Festival::GetVolume()
{
  PWaitAndSignal m(mutex);
  return volume;
}

bool PTextToSpeech_Festival::OpenFile(const PFilePath& newPath)
{
  PWaitAndSignal m(mutex);
  // Text pending for the previous file is synthesised now, before path changes. The mutex is
  // already held here and Close takes it again, so it has to be recursive.
  Close();
  usingFile = true;
  path = newPath;
  opened = true;
  PTRACE(3, "TTS\tWriting speech to " << path);
  return true;
}

bool PTextToSpeech_Festival::OpenChannel(PChannel* /*channel*/)
{
  PWaitAndSignal m(mutex);
  Close();
  usingFile = false;
  opened = false;
  return true;
}

bool PTextToSpeech_Festival::IsOpen()
{
  PWaitAndSignal m(mutex);
  return opened;
}

// The synthesis happens here, with the engine's mutex held throughout, so other calls on this
// engine wait until the program ends. Closing an engine that is not open succeeds.
bool PTextToSpeech_Festival::Close()
{
  PWaitAndSignal m(mutex);
  if (!opened)
    return true;

  bool ok = false;
  if (usingFile)
    ok = Invoke(text, path);

  text.MakeEmpty();
  opened = false;
  return ok;
}

bool PTextToSpeech_Festival::Speak(const PString& str, TextType /*hint*/)
{
  PWaitAndSignal m(mutex);
  if (!opened) {
    PTRACE(3, "TTS\tAttempt to speak whilst engine not open");
    return false;
  }
  if (!usingFile) {
    PTRACE(3, "TTS\tStream mode not supported for Festival");
    return false;
  }
  PTRACE(3, "TTS\tSpeaking " << str);
  // Nothing is synthesised yet: the pieces are joined so that a single run of the program speaks
  // them in order.
  text = text & str;
  return true;
}

void PTextToSpeech_Festival::SetProgram(const PString& program)
{
  std::lock_guard<std::mutex> lock(Settings().mutex);
  Settings().program = program;
}

PString PTextToSpeech_Festival::GetProgram()
{
  std::lock_guard<std::mutex> lock(Settings().mutex);
  return Settings().program;
}

void PTextToSpeech_Festival::SetSynthesisTimeout(const PTimeInterval& timeout)
{
  std::lock_guard<std::mutex> lock(Settings().mutex);
  Settings().timeout = timeout;
}

// A configured program that cannot be run gives an empty result; the search does not fall back to
// another one. Without a configured program, the one beside the executable comes first, then the
// absolute entries of PATH in order.
PString PTextToSpeech_Festival::FindProgram()
{
  const PString configured = GetProgram();
  if (!configured.IsEmpty())
    return IsExecutable(configured) ? configured : PString();

  // A synthesiser installed beside the program wins over the system's.
  const PString beside = PProcess::GetFile().GetDirectory() + "text2wave";
  if (IsExecutable(beside))
    return beside;

  const char* searchPath = std::getenv("PATH");
  const PString pathList = searchPath != nullptr ? searchPath : "/usr/local/bin:/usr/bin:/bin";
  for (const PString& dir : pathList.Tokenise(":", true)) {
    // An empty entry would mean the current directory; that is not asked for.
    if (dir.IsEmpty() || dir[0] != '/')
      continue;
    PString candidate = dir;
    // The check above has ruled out an empty entry, so the last character exists. "/usr/bin" and
    // "/usr/bin/" both lead to "/usr/bin/text2wave".
    if (candidate[candidate.GetLength() - 1] != '/')
      candidate += '/';
    candidate += "text2wave";
    if (IsExecutable(candidate))
      return candidate;
  }
  return PString();
}

// Replaces byte for byte, so the length stays the same: a line break or backslash becomes a blank,
// and say "hi" becomes say 'hi'.
PString PTextToSpeech_Festival::CleanText(const PString& str)
{
  PString clean = str;
  for (PINDEX i = 0; i < clean.GetLength(); ++i) {
    char& c = clean[i];
    if (c == '\n' || c == '\\')
      c = ' ';
    else if (c == '"')
      c = '\'';
  }
  return clean;
}

// Called with the engine's mutex held, as it reads voice and sampleRate without locking. Success
// needs three things: the program ends in time, exits with 0 and leaves a file that is not empty.
bool PTextToSpeech_Festival::Invoke(const PString& str, const PFilePath& outputPath)
{
  const PString program = FindProgram();
  if (program.IsEmpty()) {
    PTRACE(1, "TTS\tCannot find the text2wave program");
    return false;
  }

  PTimeInterval timeout;
  {
    std::lock_guard<std::mutex> lock(Settings().mutex);
    timeout = Settings().timeout;
  }

  // The text goes to the program's standard input and every argument is
  // passed as it is: nothing in the text is ever read by a shell.
  const PString rate = PString::Num((unsigned long long)sampleRate);
  // The voice is one of the installed names (letters, digits, '_').
  const PString selectVoice = voice.IsEmpty() ? PString() : "(voice_" + voice + ")";
  // The array holds bare pointers into program, rate, selectVoice and outputPath, so those strings
  // must live until the spawn. At 8000 Hz with voice abc the arguments are -F 8000 -otype riff
  // -eval (voice_abc) -o and the file.
  std::vector<const char*> argv = {program.c_str(), "-F", rate.c_str(), "-otype", "riff"};
  if (!selectVoice.IsEmpty())
    argv.insert(argv.end(), {"-eval", selectVoice.c_str()});
  argv.insert(argv.end(), {"-o", outputPath.c_str(), nullptr});

  int inPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the pipe ends out of the child apart from the copies made below. If the
  // child held the write end of its own input, it would never see that input end.
  if (::pipe2(inPipe, O_CLOEXEC) != 0) {
    PTRACE(1, "TTS\tCannot create pipe: " << std::strerror(errno));
    return false;
  }
  // Owned from here on, so each early return closes them.
  FD inRead(inPipe[0]), inWrite(inPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    PTRACE(1, "TTS\tCannot create pipe: " << std::strerror(errno));
    return false;
  }
  FD errRead(errPipe[0]), errWrite(errPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.fd, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // The actions run in the order they were added: both copies must be made before the higher
  // descriptors are closed.
  posix_spawn_file_actions_adddup2(&actions, errWrite.fd, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Sockets and files of other calls are none of the synthesiser's business.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t noSignals, defaultSignals;
  // A spawned program inherits the signal mask and any ignored signals. An empty mask and the
  // default SIGPIPE keep this thread's block, set just below, from reaching it.
  sigemptyset(&noSignals);
  sigemptyset(&defaultSignals);
  sigaddset(&defaultSignals, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &noSignals);
  posix_spawnattr_setsigdefault(&attributes, &defaultSignals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  BlockSigPipe blockSigPipe;

  pid_t pid = -1;
  // The error number is the return value; errno is not used for it.
  const int spawnError =
      posix_spawn(&pid, program.c_str(), &actions, &attributes, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // The child has its own copies by now. Keeping errWrite open would stop the loop below from ever
  // seeing the end of the error output, and keeping inRead open would hide that the program has
  // stopped reading.
  inRead.Reset();
  errWrite.Reset();
  if (spawnError != 0) {
    PTRACE(1, "TTS\tCannot run " << program << ": " << std::strerror(spawnError));
    return false;
  }

  // CleanText has turned the text's own line breaks into blanks, so the added one is the only one:
  // "a", line break, "b" is sent as "a b" and one line break.
  const std::string input = CleanText(str).str() + "\n";
  PINDEX written = 0;
  std::string errors;
  bool killed = false;
  // One deadline covers both the feeding loop and the wait for the exit.
  const PTimeInterval deadline = PTimer::Tick() + timeout;
  ::fcntl(inWrite.fd, F_SETFL, O_NONBLOCK);
  if (input.empty())
    inWrite.Reset();

  // Feed the text and collect what the program says on its error output,
  // until it has closed that output (it exits) or the time is up.
  while (errRead.fd >= 0) {
    const int64_t left = (deadline - PTimer::Tick()).GetMilliSeconds();
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd fds[2];
    nfds_t count = 0;
    fds[count++] = {errRead.fd, POLLIN, 0};
    if (inWrite.fd >= 0)
      fds[count++] = {inWrite.fd, POLLOUT, 0};
    // Waits a second at most before the time left is worked out again; the cap also keeps the
    // value within an int.
    const int ready = ::poll(fds, count, int(std::min<int64_t>(left, 1000)));
    // After any other poll failure the input is closed and the wait below still enforces the
    // deadline.
    if (ready < 0 && errno != EINTR)
      break;
    if (ready <= 0)
      continue;
    // The second entry is filled in only while the input is open, hence the test of count first.
    if (count > 1 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      // The pipe is non-blocking, so this writes what fits and the loop goes on reading errors.
      // With a blocking write, both sides could get stuck: the program on a full error pipe, this
      // thread on a full input pipe.
      const ssize_t n = ::write(inWrite.fd, input.data() + written, input.size() - written);
      if (n > 0)
        written += PINDEX(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR)
        inWrite.Reset();  // the program stopped reading; its status tells why
      else if (written >= input.size())
        inWrite.Reset();
    }
    if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      char buffer[512];
      const ssize_t n = ::read(errRead.fd, buffer, sizeof(buffer));
      if (n > 0) {
        // Tested before appending, so at most 4095 + 512 = 4607 bytes are kept. Later output is
        // still read and dropped, or the program would block on a full pipe.
        if (errors.size() < 4096)
          errors.append(buffer, size_t(n));
      }
      else if (n == 0 || (errno != EINTR && errno != EAGAIN))
        errRead.Reset();
    }
  }
  // Ends the program's input even when the loop stopped before all the text was written.
  inWrite.Reset();
  errRead.Reset();

  // A program that closed its error output early still gets the rest of
  // its time, then it is stopped.
  int status = 0;
  pid_t waited = 0;
  while (!killed) {
    // Returns 0 while the program runs, its pid once it has ended and -1 on an error.
    waited = ::waitpid(pid, &status, WNOHANG);
    if (waited != 0 && !(waited < 0 && errno == EINTR))
      break;
    if (PTimer::Tick() >= deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    PThread::Sleep(PTimeInterval(5));
  }
  // A killed child must still be waited for, or it stays as a zombie. The blocking wait is
  // acceptable because SIGKILL cannot be caught or ignored.
  if (killed) {
    do
      waited = ::waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
  }

  if (!errors.empty())
    PTRACE(3, "TTS\t" << program << " said: " << PString(errors).Trim());

  if (killed) {
    PTRACE(1, "TTS\t" << program << " took longer than " << timeout.GetMilliSeconds() << " ms and was stopped");
    return false;
  }
  if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // A death by signal is shown the way shells do, as 128 plus the signal: signal 11 gives 139.
    PTRACE(1, "TTS\t" << program << " failed with status "
                      << (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)));
    return false;
  }

  struct stat info;
  if (::stat(outputPath.c_str(), &info) != 0 || info.st_size == 0) {
    PTRACE(1, "TTS\t" << program << " wrote no speech to " << outputPath);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- front

PTextToSpeech::PTextToSpeech()
{
  Registry(true);
}

PTextToSpeech::~PTextToSpeech()
{
  PWaitAndSignal m(mutex);
  // Text still collected is dropped: nobody waits for its file.
  Reset();
  if (engine != nullptr)
    engine->Close();
  engine.reset();
}

PStringArray PTextToSpeech::GetEngineNames()
{
  EngineRegistry& registry = Registry(false);
  PWaitAndSignal m(registry.mutex);
  PStringArray names;
  for (const auto& entry : registry.engines)
    names.AppendString(entry.first);
  return names;
}

// An existing name is replaced, "Festival" included, which affects engines made later but not
// those already in use. Creating the registry first puts the built-in engine in before the new
// entry, so it cannot overwrite it afterwards.
void PTextToSpeech::RegisterEngine(const PString& name, PTextToSpeechEngineDef::Factory factory)
{
  EngineRegistry& registry = Registry(true);
  PWaitAndSignal m(registry.mutex);
  registry.engines[name] = std::make_unique<PTextToSpeechEngineDef>(std::move(factory));
}

// The old engine and any collected text go first, so after a failure the front has no engine and
// speaking or opening returns false.
bool PTextToSpeech::SetEngine(const PString& name)
{
  PWaitAndSignal m(mutex);
  Reset();
  engine.reset();
  engineName.MakeEmpty();

  EngineRegistry& registry = Registry(true);
  // The front's mutex is taken before the registry's; code that needs both must keep that order.
  // The factory runs with both held.
  PWaitAndSignal r(registry.mutex);
  const auto entry = registry.engines.find(name);
  if (entry == registry.engines.end())
    return false;
  engine.reset(entry->second->CreateEngine());
  if (engine == nullptr)
    return false;
  engineName = name;
  // Rate and volume live in the front and are given to each new engine. The voice is not carried
  // over and must be set again.
  engine->SetSampleRate(sampleRate);
  engine->SetVolume(volume);
  return true;
}

void PTextToSpeech::SetCache(std::shared_ptr<PSpeechCache> newCache)
{
  PWaitAndSignal m(mutex);
  cache = std::move(newCache);
}

PStringArray PTextToSpeech::GetVoiceList()
{
  PWaitAndSignal m(mutex);
  return engine != nullptr ? engine->GetVoiceList() : PStringArray();
}

bool PTextToSpeech::SetVoice(const PString& voice)
{
  PWaitAndSignal m(mutex);
  return engine != nullptr && engine->SetVoice(voice);
}

PString PTextToSpeech::GetVoice()
{
  PWaitAndSignal m(mutex);
  return engine != nullptr ? engine->GetVoice() : PString();
}

bool PTextToSpeech::SetSampleRate(unsigned rate)
{
  PWaitAndSignal m(mutex);
  // Remembered even without an engine; SetEngine passes it on later.
  sampleRate = rate;
  return engine == nullptr || engine->SetSampleRate(rate);
}

unsigned PTextToSpeech::GetSampleRate()
{
  PWaitAndSignal m(mutex);
  return sampleRate;
}

bool PTextToSpeech::SetVolume(unsigned newVolume)
{
  PWaitAndSignal m(mutex);
  volume = newVolume;
  return engine == nullptr || engine->SetVolume(newVolume);
}

unsigned PTextToSpeech::GetVolume()
{
  PWaitAndSignal m(mutex);
  return volume;
}

// Forgets the open output and its texts but leaves the engine, cache, rate and volume alone. The
// caller holds the mutex.
void PTextToSpeech::Reset()
{
  mode = Mode::Closed;
  path = PFilePath();
  pieces.clear();
  pendingBytes = 0;
  tooLong = false;
}

bool PTextToSpeech::OpenFile(const PFilePath& newPath)
{
  PWaitAndSignal m(mutex);
  if (engine == nullptr)
    return false;
  // Opening finishes what was open before, as the engines do.
  if (mode != Mode::Closed)
    Close();
  // The engine gets the texts when the file is closed: by then it is known
  // whether the cache has the speech already.
  mode = Mode::File;
  path = newPath;
  return true;
}

bool PTextToSpeech::OpenChannel(PChannel* channel)
{
  PWaitAndSignal m(mutex);
  if (engine == nullptr)
    return false;
  if (mode != Mode::Closed)
    Close();
  const bool ok = engine->OpenChannel(channel);
  mode = ok ? Mode::Channel : Mode::Closed;
  return ok;
}

bool PTextToSpeech::IsOpen()
{
  PWaitAndSignal m(mutex);
  if (engine == nullptr)
    return false;
  // In file mode the engine itself stays closed until Close runs the synthesis, so the mode has to
  // answer for it.
  return mode == Mode::File || engine->IsOpen();
}

bool PTextToSpeech::Speak(const PString& text, TextType hint)
{
  PWaitAndSignal m(mutex);
  if (engine == nullptr)
    return false;
  if (mode != Mode::File)
    return engine->Speak(text.GetLength() <= MaxSpeechText ? PSayAs::Rewrite(text, hint) : text, hint);

  // One refused text spoils the whole file: later texts are refused as well and Close fails,
  // rather than leaving speech with a gap in it.
  if (tooLong)
    return false;
  // Measured before the rewriting too, which costs as much as the text is long.
  PString words = text.GetLength() <= MaxSpeechText ? PSayAs::Rewrite(text, hint) : text;
  // Counts one byte between pieces: with 10 bytes pending, a text of 5 makes 10 + 1 + 5 = 16.
  const PINDEX bytes = pendingBytes + (pieces.empty() ? 0 : 1) + words.GetLength();
  if (bytes > MaxSpeechText) {
    PTRACE(1, "TTS\tText to speak is too long (" << bytes << " bytes, at most " << MaxSpeechText
                                                 << " are synthesised at once): not spoken");
    tooLong = true;
    Metrics().tooLong.Increment();
    return false;
  }
  pendingBytes = bytes;
  pieces.emplace_back(std::move(words), hint);
  return true;
}

// Called under the front's mutex with an engine present. The output may differ from path, as the
// cache chooses it when there is one. After a failed step the remaining texts are skipped.
bool PTextToSpeech::Synthesise(const PFilePath& output)
{
  const PTimeInterval start = PTimer::Tick();
  bool ok = engine->OpenFile(output);
  for (const auto& piece : pieces)
    ok = ok && engine->Speak(piece.first, piece.second);
  // Closing runs the synthesis; an engine left open is closed whatever happened.
  ok = engine->Close() && ok;
  const PTimeInterval took = PTimer::Tick() - start;
  // Failed runs count here too, so the failures are a part of this total.
  Metrics().syntheses.Increment();
  Metrics().seconds.Observe(double(took.GetMilliSeconds()) / 1000.0);
  if (!ok)
    Metrics().failures.Increment();
  PTRACE(4, "TTS\t" << (ok ? "Synthesised " : "Failed to synthesise ") << pendingBytes << " bytes of text in "
                    << took.GetMilliSeconds() << " ms");
  return ok;
}

bool PTextToSpeech::Close()
{
  PWaitAndSignal m(mutex);
  if (engine == nullptr)
    return false;
  // Without a file open the engine has already been given everything, so only its own close
  // remains.
  if (mode != Mode::File) {
    Reset();
    return engine->Close();
  }

  bool ok = false;
  if (tooLong)
    ok = false;
  else if (cache == nullptr)
    ok = Synthesise(path);
  else {
    // The key holds what the engine is given: the words and their types.
    PString said;
    // The type number and the line break keep the pieces apart: "a" and "b", both of type 0, make
    // "0:a" and "0:b" on two lines, which differs from "ab" as one piece.
    for (const auto& piece : pieces)
      said += PString::Num(int(piece.second)) + ":" + piece.first + "\n";
    // Asks the engine for the voice it really uses, so after a refused voice the speech is filed
    // under the fallback.
    const PString key = PSpeechCache::MakeKey(engineName, engine->GetVoice(), sampleRate, said);
    ok = cache->Obtain(key, path, [this](const PFilePath& output) { return Synthesise(output); });
  }
  // Comes after the synthesis, which still reads path and pieces.
  Reset();
  return ok;
}
