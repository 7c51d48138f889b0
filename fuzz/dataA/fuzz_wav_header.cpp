// Opens arbitrary bytes as a WAV file: parses the header, reads the samples,
// then opens it for update and appends a frame so the header is rewritten.
#include "kalclass/pwavfile.h"

#include <unistd.h>

#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const std::string path =
      PFilePath::GetTempDirectory().str() + "fuzz_wav_header_" + std::to_string(getpid()) + ".wav";

  if (FILE* out = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, out);
    std::fclose(out);
  }
  else
    return 0;

  {
    PWAVFile file(path, PFile::ReadOnly);
    if (file.IsValid()) {
      char buffer[480];
      off_t total = 0;
      while (file.Read(buffer, sizeof(buffer)))
        total += off_t(file.GetLastReadCount());
      if (total > file.GetDataLength())
        __builtin_trap();
      file.SetPosition(0);
      file.GetPosition();
    }
  }

  {
    PWAVFile file(path, PFile::ReadWrite);
    if (file.IsValid()) {
      const BYTE frame[24] = {};
      file.SetPosition(0, PFile::End);
      file.Write(frame, sizeof(frame));
    }
  }

  std::remove(path.c_str());
  return 0;
}
