// What the VoiceXML tests share: a private working and temporary directory
// per test, sessions with the recording speech engine, documents.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "vxml_harness.h"

namespace vxmltest {

// 20 frames of 240 samples precede the first prompt.
constexpr size_t InitialSilence = 20 * 240;
constexpr size_t SamplesPerFrame = 240;

inline std::string Doc(const std::string& body)
{
  return "<?xml version=\"1.0\"?>\n<vxml version=\"2.0\">" + body + "</vxml>";
}

class VXMLTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    dir = std::make_unique<TempDir>("test");
    oldCwd = std::filesystem::current_path();
    // The cache and its index live in the current directory, speech files
    // in the temporary one: both are the test's own.
    std::filesystem::current_path(dir->Path());
    oldTmp = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "";
    setenv("TMPDIR", dir->Path().c_str(), 1);
    RecordingEngine::Register();
  }

  void TearDown() override
  {
    std::filesystem::current_path(oldCwd);
    if (oldTmp.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", oldTmp.c_str(), 1);
  }

  // A session with the recording engine and open channels.
  std::unique_ptr<PVXMLSession> MakeSession(bool pcm = true)
  {
    auto session = std::make_unique<PVXMLSession>(RecordingEngine::MakeFront(), true);
    EXPECT_TRUE(session->Open(pcm));
    return session;
  }

  // Where text number `id` (1 for the first synthesised) starts in what
  // was heard, or npos.
  static size_t Spoken(const CodecHarness& codec, int id, size_t from = 0)
  {
    return codec.Find(Pattern(id, RecordingEngine::SamplesPerText), from);
  }

  // Prompt files with the pattern of `id`, `frames` whole frames long.
  std::string Prompt(const std::string& name, int id, size_t frames)
  {
    const std::string path = dir->File(name);
    EXPECT_TRUE(WritePCMWAV(path, Pattern(id, frames * SamplesPerFrame)));
    return path;
  }

  std::unique_ptr<TempDir> dir;
  std::filesystem::path oldCwd;
  std::string oldTmp;
};

}  // namespace vxmltest
