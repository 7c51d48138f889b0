// RIFF WAVE files.
#include "kalclass/pwavfile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

constexpr int PCMHeaderLength = 44;
constexpr int G7231HeaderLength = 60;

// Length placeholder of a file still being written, so that the RIFF length
// reads 2147483639 until the real length is known.
constexpr int64_t UnknownLengthTotal = 2147483647;

bool IsG7231(int format)
{
  return format == PWAVFile::WAVFormatMSG7231 || format == PWAVFile::WAVFormatVivoG7231;
}

uint32_t GetLE32(const BYTE* p)
{
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

int GetLE16Signed(const BYTE* p)
{
  return int16_t(uint16_t(p[0] | (p[1] << 8)));
}

void PutLE32(BYTE* p, uint32_t v)
{
  p[0] = BYTE(v);
  p[1] = BYTE(v >> 8);
  p[2] = BYTE(v >> 16);
  p[3] = BYTE(v >> 24);
}

void PutLE16(BYTE* p, uint16_t v)
{
  p[0] = BYTE(v);
  p[1] = BYTE(v >> 8);
}

uint32_t ClampToDWORD(int64_t v)
{
  return v < 0 ? 0 : v > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(v);
}

// Bytes of a G.723.1 frame, from the frame type in the low bits of its first
// byte: 6.3 kbit/s, 5.3 kbit/s, silence descriptor, untransmitted.
PINDEX G7231FrameLength(BYTE first)
{
  static constexpr PINDEX lengths[4] = {24, 20, 4, 1};
  return lengths[first & 3];
}

}  // namespace

PWAVFile::PWAVFile(int format)
    : format(format)
{
}

PWAVFile::PWAVFile(const PFilePath& name, OpenMode mode, int opts, int format)
    : format(format)
{
  SetFilePath(name);
  Open(mode, opts);
}

PWAVFile::~PWAVFile()
{
  Close();
}

bool PWAVFile::Open(const PFilePath& name, OpenMode mode, int opts)
{
  Close();
  SetFilePath(name);
  return Open(mode, opts);
}

bool PWAVFile::Open(OpenMode mode, int opts)
{
  // Reopening must not lose the lengths of what was written.
  if (IsOpen())
    Close();

  if (!PFile::Open(mode, opts))
    return false;

  isValidWAV = false;
  headerNeedsUpdate = false;
  lengthFromHeader = false;

  if (PFile::GetLength() > 0) {
    if (mode == ReadOnly || mode == ReadWrite)
      isValidWAV = ProcessHeader();
    else {
      dataLength = -1;
      GenerateHeader();
    }
  }
  else if (mode == WriteOnly || mode == ReadWrite) {
    dataLength = -1;
    GenerateHeader();
  }

  return true;
}

bool PWAVFile::Close()
{
  if (headerNeedsUpdate)
    UpdateHeader();
  return PFile::Close();
}

bool PWAVFile::ReadRaw(void* buffer, PINDEX length)
{
  auto* bytes = static_cast<BYTE*>(buffer);
  PINDEX done = 0;
  while (done < length) {
    if (!PChannel::Read(bytes + done, length - done) || GetLastReadCount() == 0)
      return false;
    done += GetLastReadCount();
  }
  return true;
}

bool PWAVFile::ProcessHeader()
{
  if (!IsOpen()) {
    PTRACE(1, "WAV\tProcessHeader: Not Open");
    return false;
  }
  if (!PFile::SetPosition(0)) {
    PTRACE(1, "WAV\tProcessHeader: Cannot Set Pos");
    return false;
  }

  // Every chunk length is checked against the file before it is followed:
  // a header may lie, and nothing outside the file is ever read.
  const int64_t fileLength = PFile::GetLength();

  BYTE riff[12];
  if (!ReadRaw(riff, sizeof(riff)))
    return false;
  if (std::memcmp(riff, "RIFF", 4) != 0) {
    PTRACE(1, "WAV\tProcessHeader: Not RIFF");
    return false;
  }
  if (std::memcmp(riff + 8, "WAVE", 4) != 0) {
    PTRACE(1, "WAV\tProcessHeader: Not WAVE");
    return false;
  }

  // Chunk tag, chunk length, then tag 2, channels 2, rate 4, bytes per
  // second 4, block align 2, bits per sample 2.
  BYTE fmt[24];
  if (!ReadRaw(fmt, sizeof(fmt)))
    return false;
  const int64_t fmtLength = GetLE32(fmt + 4);
  const int64_t fmtEnd = 20 + fmtLength;
  // A format chunk shorter than its fixed fields would have us read the
  // next chunk as sample format.
  if (fmtLength < 16 || fmtEnd > fileLength || !PFile::SetPosition(off_t(fmtEnd))) {
    PTRACE(1, "WAV\tProcessHeader: Cannot reset position");
    return false;
  }
  if (std::memcmp(fmt, "fmt ", 4) != 0) {
    PTRACE(1, "WAV\tProcessHeader: Not FMT");
    return false;
  }

  int64_t factLength = -1;
  BYTE chunk[8];
  if (!ReadRaw(chunk, 4))
    return false;
  if (std::memcmp(chunk, "fact", 4) == 0) {
    if (!ReadRaw(chunk + 4, 4))
      return false;
    factLength = GetLE32(chunk + 4);
    const int64_t factEnd = fmtEnd + 8 + factLength;
    if (factEnd > fileLength || !PFile::SetPosition(off_t(factEnd))) {
      PTRACE(1, "WAV\tProcessHeader: Cannot reset position");
      return false;
    }
  }
  else if (!PFile::SetPosition(off_t(fmtEnd))) {
    PTRACE(1, "WAV\tProcessHeader: Cannot reset position");
    return false;
  }

  if (!ReadRaw(chunk, 8))
    return false;
  if (std::memcmp(chunk, "data", 4) != 0) {
    PTRACE(1, "WAV\tProcessHeader: Not DATA");
    return false;
  }

  const int64_t dataOffset = 28 + fmtLength + (factLength >= 0 ? 8 + factLength : 0);
  if (dataOffset > INT_MAX)
    return false;

  format = GetLE16Signed(fmt + 8);
  numChannels = GetLE16Signed(fmt + 10);
  sampleRate = int(GetLE32(fmt + 12));
  bitsPerSample = GetLE16Signed(fmt + 22);
  headerLength = int(dataOffset);
  // A length beyond the file (an unfinished recording still carries the
  // placeholder) means the data runs to the end of the file.
  const int64_t available = fileLength - dataOffset;
  dataLength = int(std::min<int64_t>({int64_t(GetLE32(chunk + 4)), available, INT_MAX}));
  lengthFromHeader = true;
  return true;
}

bool PWAVFile::GenerateHeader()
{
  if (!IsOpen()) {
    PTRACE(1, "WAV\tGenerateHeader: Not Open");
    return false;
  }
  if (!PFile::SetPosition(0)) {
    PTRACE(1, "WAV\tGenerateHeader: Cannot Set Pos");
    return false;
  }

  int fmtLength, bytesPerSecond, blockAlign, bits, length;
  switch (format) {
    case WAVFormatPCM:
      fmtLength = 16, bytesPerSecond = 16000, blockAlign = 2, bits = 16, length = PCMHeaderLength;
      break;
    case WAVFormatALaw:
    case WAVFormatMuLaw:
      fmtLength = 16, bytesPerSecond = 8000, blockAlign = 1, bits = 8, length = PCMHeaderLength;
      break;
    case WAVFormatMSG7231:
    case WAVFormatVivoG7231:
      fmtLength = 20, bytesPerSecond = 800, blockAlign = 24, bits = 0, length = G7231HeaderLength;
      break;
    default:
      return false;
  }

  numChannels = 1;
  sampleRate = 8000;
  bitsPerSample = bits;
  headerLength = length;

  int64_t writtenLength = dataLength;
  if (dataLength < 0) {
    writtenLength = UnknownLengthTotal - headerLength;
    headerNeedsUpdate = true;
  }

  BYTE header[G7231HeaderLength] = {};
  std::memcpy(header, "RIFF", 4);
  PutLE32(header + 4, ClampToDWORD(headerLength + writtenLength - 8));
  std::memcpy(header + 8, "WAVE", 4);
  std::memcpy(header + 12, "fmt ", 4);
  PutLE32(header + 16, uint32_t(fmtLength));
  PutLE16(header + 20, uint16_t(format));
  PutLE16(header + 22, 1);
  PutLE32(header + 24, 8000);
  PutLE32(header + 28, uint32_t(bytesPerSecond));
  PutLE16(header + 32, uint16_t(blockAlign));
  PutLE16(header + 34, uint16_t(bits));
  BYTE* dataChunk = header + 36;
  if (IsG7231(format)) {
    PutLE16(header + 36, 1);
    PutLE16(header + 38, 480);
    std::memcpy(header + 40, "fact", 4);
    PutLE32(header + 44, 4);
    PutLE32(header + 48, 0);
    dataChunk = header + 52;
  }
  std::memcpy(dataChunk, "data", 4);
  PutLE32(dataChunk + 4, ClampToDWORD(writtenLength));

  if (!PChannel::Write(header, PINDEX(headerLength)))
    return false;

  lengthFromHeader = false;
  isValidWAV = true;
  return true;
}

bool PWAVFile::UpdateHeader()
{
  if (!IsOpen()) {
    PTRACE(1, "WAV\tUpdateHeader: Not Open");
    return false;
  }
  if (!isValidWAV) {
    PTRACE(1, "WAV\tUpdateHeader: File not valid");
    return false;
  }

  const int64_t length = std::max<int64_t>(int64_t(PFile::GetLength()) - headerLength, 0);
  dataLength = int(std::min<int64_t>(length, INT_MAX));
  lengthFromHeader = false;

  const off_t oldPosition = PFile::GetPosition();
  BYTE field[4];
  PutLE32(field, ClampToDWORD(headerLength + length - 8));
  if (!PFile::SetPosition(4) || !PChannel::Write(field, 4))
    return false;
  PutLE32(field, ClampToDWORD(length));
  if (!PFile::SetPosition(headerLength - 4) || !PChannel::Write(field, 4))
    return false;
  PFile::SetPosition(oldPosition);

  headerNeedsUpdate = false;
  return true;
}

bool PWAVFile::Read(void* buffer, PINDEX length)
{
  // A file being written is not cut: its header does not know its length yet.
  if (isValidWAV && dataLength >= 0 && !headerNeedsUpdate) {
    const int64_t position = std::max<int64_t>(int64_t(PFile::GetPosition()) - headerLength, 0);
    if (position + int64_t(length) > dataLength) {
      // Only worth telling when the file really goes on after the samples.
      if (int64_t(PFile::GetLength()) > int64_t(headerLength) + dataLength)
        PTRACE(1, "WAV\tRead: Detected non audio data after the sound samples");
      length = position < dataLength ? PINDEX(dataLength - position) : 0;
      if (length == 0) {
        lastReadCount = 0;
        return false;
      }
    }
  }
  return PChannel::Read(buffer, length);
}

bool PWAVFile::Write(const void* buffer, PINDEX length)
{
  headerNeedsUpdate = true;

  if (!IsG7231(format))
    return PChannel::Write(buffer, length);

  const auto* frame = static_cast<const BYTE*>(buffer);
  if (length > 0 && !PAssert(frame != nullptr, PInvalidParameter))
    return false;
  PINDEX consumed = 0;
  while (consumed < length) {
    const PINDEX frameLength = G7231FrameLength(frame[consumed]);
    if (length - consumed < frameLength) {
      lastWriteCount = consumed;
      SetErrorValues(BadParameter, EINVAL, LastWriteError);
      return false;
    }
    BYTE record[G7231RecordSize] = {};
    // Silence descriptors and untransmitted frames are stored as silence.
    if (frameLength >= 20)
      std::memcpy(record, frame + consumed, frameLength);
    if (!PChannel::Write(record, G7231RecordSize)) {
      lastWriteCount = consumed;
      return false;
    }
    consumed += frameLength;
  }
  lastWriteCount = consumed;
  return true;
}

bool PWAVFile::SetPosition(off_t position, FilePositionOrigin origin)
{
  // Only a position from the start needs moving past the header: the
  // current position and the end are the same place in both counts.
  if (isValidWAV && origin == Start)
    position += headerLength;
  return PFile::SetPosition(position, origin);
}

off_t PWAVFile::GetPosition() const
{
  const off_t position = PFile::GetPosition();
  if (!isValidWAV)
    return position;
  return std::max<off_t>(position - headerLength, 0);
}

bool PWAVFile::SetFormat(int newFormat)
{
  if (IsOpen() || isValidWAV)
    return false;
  format = newFormat;
  headerNeedsUpdate = false;
  return true;
}

int PWAVFile::GetFormat() const
{
  return isValidWAV ? format : 0;
}

int PWAVFile::GetChannels() const
{
  return isValidWAV ? numChannels : 0;
}

int PWAVFile::GetSampleRate() const
{
  return isValidWAV ? sampleRate : 0;
}

int PWAVFile::GetSampleSize() const
{
  return isValidWAV ? bitsPerSample : 0;
}

off_t PWAVFile::GetDataLength()
{
  if (!isValidWAV)
    return 0;
  const int64_t available = std::max<int64_t>(int64_t(PFile::GetLength()) - headerLength, 0);
  // A parsed length stays: chunks after the samples are not sound. A file
  // being written is as long as what has been written.
  if (lengthFromHeader && !headerNeedsUpdate)
    dataLength = int(std::min<int64_t>(dataLength, available));
  else
    dataLength = int(std::min<int64_t>(available, INT_MAX));
  return dataLength;
}
