// A file channel whose contents live in memory.
#pragma once

#include <kalcore/kalcore.h>

class PMemoryFile : public PFile {
  PCLASSINFO(PMemoryFile, PFile)

 public:
  PMemoryFile() = default;
  explicit PMemoryFile(const PBYTEArray& contents) : data(contents) {}

  // Compares the contents; `obj` must be a PMemoryFile.
  PString::Comparison Compare(const PObject& obj) const;

  // False, with a count of 0, at the end of the data.
  bool Read(void* buffer, PINDEX length) override;
  // Grows the data as needed; never refuses.
  bool Write(const void* buffer, PINDEX length) override;
  // Always usable: there is nothing to open.
  bool IsOpen() const override { return true; }

  off_t GetLength() const { return off_t(data.size()); }
  bool SetLength(off_t length);
  // False, leaving the position as it was, when the result would fall
  // outside the data.
  bool SetPosition(off_t offset, FilePositionOrigin origin = Start);
  off_t GetPosition() const { return off_t(position); }

  const PBYTEArray& GetData() const { return data; }

 protected:
  PBYTEArray data;
  PINDEX position = 0;
};
