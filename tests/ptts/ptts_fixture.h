// Helpers of the speech tests: temporary directories, stand-in
// synthesiser programs, and the engine settings put back after a test.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "kalclass/ptts.h"

namespace ptts_test {

namespace fs = std::filesystem;

inline std::string TempPath(const std::string& tag)
{
  static std::atomic<int> counter{0};
  return (fs::temp_directory_path() /
          ("ptts_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++)))
      .string();
}

struct TempDir {
  TempDir() : path(TempPath("dir")) { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  std::string File(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

inline std::string ReadFile(const std::string& path)
{
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

inline std::string WriteScript(const TempDir& dir, const std::string& name, const std::string& body)
{
  const std::string path = dir.File(name);
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Resets the engine settings the tests change.
struct FestivalSettings {
  ~FestivalSettings()
  {
    PTextToSpeech_Festival::SetProgram("");
    PTextToSpeech_Festival::SetSynthesisTimeout(PTimeInterval(0, 120));
    PTextToSpeech_Festival::SetVoiceDirectories(PStringArray{"/usr/share/festival/voices"});
  }
};

// Runs one synthesis through a front object; the result of Close.
inline bool Synthesise(const std::string& path, const std::vector<std::string>& texts, unsigned rate = 8000)
{
  PTextToSpeech tts;
  EXPECT_TRUE(tts.SetEngine("Festival"));
  tts.SetSampleRate(rate);
  EXPECT_TRUE(tts.OpenFile(path));
  for (const auto& text : texts)
    EXPECT_TRUE(tts.Speak(text, PTextToSpeech::Default));
  return tts.Close();
}

// Voice directories laid out as Festival's: <dir>/<language>/<voice>/.
inline std::string MakeVoices(const TempDir& dir, const std::vector<std::string>& voices)
{
  const std::string top = dir.File("voices");
  for (const auto& voice : voices)
    fs::create_directories(top + "/" + voice);
  return top;
}


// A stand-in synthesiser: counts its runs in `counter` (a line each) and
// writes a RIFF file holding the voice it was asked for and the text it
// was given, after sleeping `delay` seconds.
inline std::string CountingProgram(const TempDir& dir, const std::string& counter, const std::string& delay = "0")
{
  return WriteScript(dir, "count2wave",
                     "out=''; voice=''\n"
                     "while [ $# -gt 0 ]; do [ \"$1\" = -o ] && out=$2; [ \"$1\" = -eval ] && voice=$2; shift; done\n"
                     "echo run >> '" + counter + "'\n"
                     "sleep " + delay + "\n"
                     "{ printf 'RIFF%s|' \"$voice\"; cat; } > \"$out\"\n");
}

// Lines of the counter file: how many times the program ran.
inline size_t Runs(const std::string& counter)
{
  std::ifstream file(counter);
  size_t lines = 0;
  for (std::string line; std::getline(file, line);)
    ++lines;
  return lines;
}

// Trace lines while it exists.
class TraceLines {
 public:
  explicit TraceLines(unsigned level = 4) : oldLevel(PTrace::GetLevel())
  {
    PTrace::SetLevel(level);
    PTrace::SetCapture([this](unsigned, const PString& line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(line.str());
    });
  }
  ~TraceLines()
  {
    PTrace::SetCapture(nullptr);
    PTrace::SetLevel(oldLevel);
  }
  TraceLines(const TraceLines&) = delete;
  TraceLines& operator=(const TraceLines&) = delete;
  bool Contains(const std::string& text) const
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& line : lines)
      if (line.find(text) != std::string::npos)
        return true;
    return false;
  }

 private:
  mutable std::mutex mutex;
  std::vector<std::string> lines;
  unsigned oldLevel;
};

}  // namespace ptts_test
