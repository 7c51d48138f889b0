// A file channel whose contents live in memory.
#include "kalclass/memfile.h"

#include <algorithm>

// Order rests on the contents alone; the position plays no part. Two files are equal when
// neither's data is less than the other's. A failed cast reports GreaterThan if the assertion lets
// execution go on.
PString::Comparison PMemoryFile::Compare(const PObject& obj) const
{
  const auto* other = dynamic_cast<const PMemoryFile*>(&obj);
  if (!PAssert(other != nullptr, PInvalidCast))
    return PString::GreaterThan;
  if (data < other->data)
    return PString::LessThan;
  if (other->data < data)
    return PString::GreaterThan;
  return PString::EqualTo;
}

bool PMemoryFile::Read(void* buffer, PINDEX length)
{
  // The position never passes the end of the data, so this subtraction cannot wrap. With 10 bytes
  // and the position at 8, a request for 5 is cut to 2.
  if (length > data.size() - position)
    length = data.size() - position;
  lastReadCount = length;
  if (length == 0)
    return false;
  if (!PAssert(buffer != nullptr, PInvalidParameter)) {
    lastReadCount = 0;
    return false;
  }
  std::copy_n(data.begin() + std::ptrdiff_t(position), length, static_cast<BYTE*>(buffer));
  position += length;
  return true;
}

bool PMemoryFile::Write(const void* buffer, PINDEX length)
{
  lastWriteCount = 0;
  if (length == 0)
    return true;
  if (!PAssert(buffer != nullptr, PInvalidParameter))
    return false;
  // Existing bytes are overwritten before the data grows: 5 bytes written at position 8 of 10 give
  // a size of 13.
  if (data.size() < position + length)
    data.resize(position + length);
  std::copy_n(static_cast<const BYTE*>(buffer), length, data.begin() + std::ptrdiff_t(position));
  position += length;
  lastWriteCount = length;
  return true;
}

bool PMemoryFile::SetLength(off_t length)
{
  if (length < 0)
    return false;
  data.resize(size_t(length));
  // Cutting the data pulls the position back to the new end, which Read's subtraction relies on.
  position = std::min(position, data.size());
  return true;
}

bool PMemoryFile::SetPosition(off_t offset, FilePositionOrigin origin)
{
  int64_t base = 0;
  switch (origin) {
    case Start:
      break;
    case Current:
      base = int64_t(position);
      break;
    case End:
      base = int64_t(data.size());
      break;
  }
  // Offsets are bounded by the data size, so a far-off one fails before
  // the sum could overflow.
  if (offset > int64_t(data.size()) || offset < -int64_t(data.size()))
    return false;
  const int64_t target = base + offset;
  // The end itself is a valid position. With 10 bytes, End and -3 give 7, while Current at 8 and 3
  // give 11 and fail.
  if (target < 0 || target > int64_t(data.size()))
    return false;
  position = PINDEX(target);
  return true;
}
