// A channel over bytes in memory: reads the fuzz input, then end of data;
// what is written is counted and dropped.
#pragma once

#include <kalcore/kalcore.h>

#include <algorithm>
#include <cstring>

class MemoryChannel : public PChannel {
public:
  MemoryChannel(const uint8_t* d, size_t s) : data(d), size(s) {}

  bool Read(void* buf, PINDEX len) override
  {
    // Hand out at most a few bytes at a time, so reads split anywhere.
    PINDEX n = std::min<PINDEX>({ len, size - pos, static_cast<PINDEX>(1 + pos % 7) });
    lastReadCount = n;
    if (n == 0) {
      SetErrorValues(NoError, 0, LastReadError);
      return false;
    }
    std::memcpy(buf, data + pos, n);
    pos += n;
    return true;
  }

  bool Write(const void*, PINDEX len) override
  {
    lastWriteCount = len;
    written += len;
    return true;
  }

  bool IsOpen() const override { return true; }
  bool Close() override { return true; }
  bool Shutdown(ShutdownValue) override { return true; }

  size_t written = 0;

private:
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
};
