// RIFF WAVE files: the header is parsed on opening, written on creation and
// brought up to date on closing; reads, writes and positions see the sample
// data alone.
#pragma once

#include <kalcore/kalcore.h>

class PWAVFile : public PFile {
  PCLASSINFO(PWAVFile, PFile)

 public:
  enum WaveType {
    WAVFormatPCM = 1,
    WAVFormatALaw = 6,
    WAVFormatMuLaw = 7,
    WAVFormatMSG7231 = 0x42,     // G.723.1, the tag of recordings
    WAVFormatVivoG7231 = 0x111,  // G.723.1, the tag asked for when playing
  };

  // Bytes of one stored G.723.1 frame.
  static constexpr PINDEX G7231RecordSize = 24;

  explicit PWAVFile(int format = WAVFormatPCM);
  PWAVFile(const PFilePath& name, OpenMode mode = ReadWrite, int opts = ModeDefault, int format = WAVFormatPCM);
  // Brings the header up to date when the file was written.
  ~PWAVFile() override;

  // Reads are cut at the end of the sample data.
  bool Read(void* buffer, PINDEX length) override;
  // G.723.1 files store every frame in a 24-byte record.
  bool Write(const void* buffer, PINDEX length) override;
  bool Close() override;

  bool Open(const PFilePath& name, OpenMode mode = ReadWrite, int opts = ModeDefault);
  // True when the file opened; whether it holds a usable header is IsValid().
  bool Open(OpenMode mode = ReadWrite, int opts = ModeDefault);

  // Positions count from the first sample byte once the header is valid.
  bool SetPosition(off_t position, FilePositionOrigin origin = Start);
  off_t GetPosition() const;

  // Only on a file that is neither open nor valid.
  virtual bool SetFormat(int newFormat);
  // The header's values when it is valid, else 0.
  virtual int GetFormat() const;
  virtual int GetChannels() const;
  virtual int GetSampleRate() const;
  virtual int GetSampleSize() const;
  // Bytes of sample data; 0 when the header is not valid.
  virtual off_t GetDataLength();

  bool IsValid() const { return isValidWAV; }
  int GetHeaderLength() const { return headerLength; }

 protected:
  bool ProcessHeader();
  bool GenerateHeader();
  bool UpdateHeader();

  int format;
  int numChannels = 0;
  int sampleRate = 0;
  int bitsPerSample = 0;
  bool isValidWAV = false;
  int headerLength = 0;
  int dataLength = -1;
  bool headerNeedsUpdate = false;

 private:
  // Reads exactly `length` bytes of the file as it stands (no data window).
  bool ReadRaw(void* buffer, PINDEX length);
  // dataLength came from a parsed header (not from the file's own length).
  bool lengthFromHeader = false;
};
