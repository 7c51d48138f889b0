// The synthesiser beside the program is preferred to the one on the PATH.
#include "kalclass/ptts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

TEST(TextToSpeechLookup, ProgramDirectoryComesBeforeThePath)
{
  const std::string beside = PProcess::GetFile().GetDirectory().str() + "text2wave";
  ASSERT_FALSE(fs::exists(beside));
  std::ofstream(beside) << "#!/bin/sh\nexit 0\n";
  fs::permissions(beside, fs::perms::owner_all);

  PTextToSpeech_Festival::SetProgram("");
  EXPECT_EQ(PTextToSpeech_Festival::FindProgram(), beside);

  // Not executable: the PATH's is taken.
  fs::permissions(beside, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(PTextToSpeech_Festival::FindProgram(), beside);
  fs::remove(beside);
}
