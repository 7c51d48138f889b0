// WAV files: header parsing, generation and update, data-relative reads and
// positions, G.723.1 records. Every case runs on a real file.
#include "kalclass/pwavfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Puts the least significant byte first whatever the host's byte order, as WAV headers need. Each
// conversion to char keeps the low eight bits, so 44100, which is 0xAC44, becomes the bytes 44 AC
// 00 00.
std::string LE32(uint32_t v)
{
  return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

std::string LE16(uint16_t v)
{
  return {char(v), char(v >> 8)};
}

// The length counts the body alone, not the eight bytes of tag and length before it. No pad byte
// follows a body of odd length.
std::string Chunk(const std::string& tag, const std::string& body)
{
  return tag + LE32(uint32_t(body.size())) + body;
}

// Byte rate and block size are derived from the other fields: one channel of 16 bits at 8000 gives
// 16000 and 2. With bits at 0, as for G.723.1, both come out as 0. The body is 16 bytes long, and
// whatever is passed in extra lengthens the chunk beyond that.
std::string Fmt(uint16_t tag = 1, uint16_t channels = 1, uint32_t rate = 8000, uint16_t bits = 16,
                const std::string& extra = "")
{
  return LE16(tag) + LE16(channels) + LE32(rate) + LE32(rate * channels * bits / 8) +
         LE16(uint16_t(channels * bits / 8)) + LE16(bits) + extra;
}

// The outer length covers "WAVE" and the chunks but not the first eight bytes. A 24-byte format
// chunk and a 108-byte data chunk give 136 in a file of 144 bytes.
std::string Riff(const std::string& chunks)
{
  return "RIFF" + LE32(uint32_t(4 + chunks.size())) + "WAVE" + chunks;
}

// Counts bytes, not 16-bit samples. The running alphabet makes data read from a wrong offset
// differ from what is expected, unless the offset is out by a multiple of 26.
std::string Samples(size_t count)
{
  std::string s;
  for (size_t i = 0; i < count; ++i)
    s += char('a' + i % 26);
  return s;
}

// Makes up a name and creates nothing, so a test can also use it for a file that must not exist.
// The process id keeps test programs running at once apart, the counter the files within one.
std::string TempPath()
{
  static std::atomic<int> counter{0};
  return (std::filesystem::temp_directory_path() /
          ("pwav_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + ".wav"))
      .string();
}

// Declare it before the PWAVFile that uses its path: destruction runs in reverse, so the WAV file
// is closed before its path is removed. Without contents no file is made, and the code under test
// has to create it.
struct TempFile {
  TempFile() : path(TempPath()) {}
  explicit TempFile(const std::string& contents) : path(TempPath()) { Write(contents); }
  ~TempFile() { std::filesystem::remove(path); }
  // The temporary stream is closed at the end of the statement, so the contents are in the file
  // before anything else opens it.
  void Write(const std::string& contents) const { std::ofstream(path, std::ios::binary) << contents; }
  std::string Read() const
  {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::string path;
};

// An offset too near the end gives a marker value instead of reading past the string, so a header
// that is too short shows up as a failed comparison.
uint32_t Field32(const std::string& bytes, size_t offset)
{
  if (offset + 4 > bytes.size())
    return 0xdeadbeef;
  // Goes through uint8_t because char may be signed: a byte of 0xF0 would otherwise widen to
  // 0xFFFFFFF0 and overwrite the higher bytes in the OR.
  auto b = [&](size_t i) { return uint32_t(uint8_t(bytes[offset + i])); };
  return b(0) | (b(1) << 8) | (b(2) << 16) | (b(3) << 24);
}

// The low half of a little-endian 32-bit value is the two bytes at the offset itself.
uint16_t Field16(const std::string& bytes, size_t offset)
{
  return uint16_t(Field32(bytes + "\0\0", offset));
}

// Collects the trace lines written while it lives.
struct TraceCapture {
  // Has to exist before the PWAVFile is constructed, because the header is parsed, and its faults
  // traced, during construction.
  TraceCapture()
  {
    oldLevel = PTrace::GetLevel();
    PTrace::SetLevel(1);
    PTrace::SetCapture([this](unsigned, const PString& line) { lines += line.str() + "\n"; });
  }
  // The callback holds a pointer to this object, so it is taken away before lines is destroyed. An
  // empty callback is set, not an earlier one, so captures should not be nested.
  ~TraceCapture()
  {
    PTrace::SetCapture({});
    PTrace::SetLevel(oldLevel);
  }
  std::string lines;
  unsigned oldLevel;
};

// Reads until Read returns false. A read that is cut short by the end of the data still succeeds,
// so the bytes to keep are given by GetLastReadCount and not by chunk: 100 bytes in chunks of 64
// arrive as 64 and 36. The failing read at the end is not entered in counts.
std::string ReadAll(PWAVFile& file, PINDEX chunk, std::vector<PINDEX>* counts = nullptr)
{
  std::string data;
  std::vector<char> buffer(chunk);
  while (file.Read(buffer.data(), chunk)) {
    data.append(buffer.data(), file.GetLastReadCount());
    if (counts != nullptr)
      counts->push_back(file.GetLastReadCount());
  }
  return data;
}

}  // namespace

// For an invalid file the format fields and data length are expected to be 0, and headerLength is
// not checked. An empty trace means that no line at all may be traced; otherwise the text must
// stand at the end of a traced line.
struct HeaderCase {
  const char* name;
  std::string bytes;
  bool valid;
  int headerLength;
  int dataLength;
  int format, channels, rate, bits;
  const char* trace;  // expected trace text, "" for none
};

class PWAVHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(PWAVHeader, Parses)
{
  const HeaderCase& c = GetParam();
  TempFile temp(c.bytes);
  TraceCapture traces;
  PWAVFile file(temp.path, PFile::ReadOnly);
  ASSERT_TRUE(file.IsOpen());
  EXPECT_EQ(file.IsValid(), c.valid);
  if (*c.trace != '\0')
    EXPECT_NE(traces.lines.find(std::string(c.trace) + "\n"), std::string::npos) << traces.lines;
  else
    EXPECT_EQ(traces.lines, "");
  EXPECT_EQ(file.GetFormat(), c.format);
  EXPECT_EQ(file.GetChannels(), c.channels);
  EXPECT_EQ(file.GetSampleRate(), c.rate);
  EXPECT_EQ(file.GetSampleSize(), c.bits);
  if (c.valid) {
    EXPECT_EQ(file.GetHeaderLength(), c.headerLength);
    EXPECT_EQ(file.GetDataLength(), c.dataLength);
    // Compares the bytes as well as the lengths, so a data start that is off by even one byte is
    // noticed.
    EXPECT_EQ(ReadAll(file, 64), c.bytes.substr(size_t(c.headerLength), size_t(c.dataLength)));
  }
  else
    EXPECT_EQ(file.GetDataLength(), 0);
}

// The samples start at 44: 12 bytes of RIFF header, 24 of format chunk and 8 of data chunk header.
// Cases below cut this string, so its layout matters to them: 30 bytes end inside the format
// fields, 40 just after the "data" tag and before its length.
const std::string plainPCM = Riff(Chunk("fmt ", Fmt()) + Chunk("data", Samples(100)));

// Header lengths build on 44: a fact chunk adds 12, a two-byte format extension 2, and G.723.1 has
// both a four-byte extension and a fact chunk, which makes 60. The tag 0xFFFE is expected as -2
// because it is taken as a signed 16-bit value. The length 2147483603 is 2147483647 less the 44
// bytes of header. Files that merely end too early are invalid without a trace, while wrong tags
// and impossible chunk lengths are traced.
INSTANTIATE_TEST_SUITE_P(
    Cases, PWAVHeader,
    testing::Values(
        HeaderCase{"PlainPCM", plainPCM, true, 44, 100, 1, 1, 8000, 16, ""},
        HeaderCase{"FactChunk", Riff(Chunk("fmt ", Fmt()) + Chunk("fact", LE32(50)) + Chunk("data", Samples(100))),
                   true, 56, 100, 1, 1, 8000, 16, ""},
        HeaderCase{"G7231", Riff(Chunk("fmt ", Fmt(273, 1, 8000, 0, LE16(1) + LE16(480))) +
                                 Chunk("fact", LE32(0)) + Chunk("data", Samples(48))),
                   true, 60, 48, 273, 1, 8000, 0, ""},
        HeaderCase{"LongFormatChunkSkipped", Riff(Chunk("fmt ", Fmt(1, 1, 8000, 16, "xy")) + Chunk("data", Samples(10))),
                   true, 46, 10, 1, 1, 8000, 16, ""},
        HeaderCase{"OtherFields", Riff(Chunk("fmt ", Fmt(1, 2, 44100, 8)) + Chunk("data", Samples(8))), true, 44,
                   8, 1, 2, 44100, 8, ""},
        HeaderCase{"TagSignExtended", Riff(Chunk("fmt ", Fmt(0xFFFE)) + Chunk("data", Samples(4))), true, 44, 4,
                   -2, 1, 8000, 16, ""},
        // An unfinished recording: the placeholder length runs past the file.
        HeaderCase{"DataLengthBeyondFile",
                   Riff(Chunk("fmt ", Fmt())) + "data" + LE32(2147483603) + Samples(30), true, 44, 30, 1, 1, 8000,
                   16, ""},
        HeaderCase{"ListBeforeData", Riff(Chunk("fmt ", Fmt()) + Chunk("LIST", "INFOabcd") + Chunk("data", Samples(10))),
                   false, 0, 0, 0, 0, 0, 0, "WAV\tProcessHeader: Not DATA"},
        HeaderCase{"NotRiff", "RIFX" + plainPCM.substr(4), false, 0, 0, 0, 0, 0, 0, "WAV\tProcessHeader: Not RIFF"},
        HeaderCase{"NotWave", plainPCM.substr(0, 8) + "AVI " + plainPCM.substr(12), false, 0, 0, 0, 0, 0, 0,
                   "WAV\tProcessHeader: Not WAVE"},
        HeaderCase{"NotFmt", Riff(Chunk("junk", Fmt()) + Chunk("data", Samples(10))), false, 0, 0, 0, 0, 0, 0,
                   "WAV\tProcessHeader: Not FMT"},
        HeaderCase{"TruncatedInFormat", plainPCM.substr(0, 30), false, 0, 0, 0, 0, 0, 0, ""},
        HeaderCase{"TruncatedInDataHeader", plainPCM.substr(0, 40), false, 0, 0, 0, 0, 0, 0, ""},
        HeaderCase{"OnlyRiffTag", "RIFF", false, 0, 0, 0, 0, 0, 0, ""},
        HeaderCase{"FormatLengthBeyondFile", Riff("fmt " + LE32(0xFFFFFFF0) + Fmt() + Chunk("data", Samples(10))),
                   false, 0, 0, 0, 0, 0, 0, "WAV\tProcessHeader: Cannot reset position"},
        // Shorter than its own fields: the data chunk would be read as format.
        HeaderCase{"FormatLengthTooShort", Riff("fmt " + LE32(4) + Fmt() + Chunk("data", Samples(10))), false, 0, 0,
                   0, 0, 0, 0, "WAV\tProcessHeader: Cannot reset position"},
        HeaderCase{"FactLengthBeyondFile", Riff(Chunk("fmt ", Fmt()) + "fact" + LE32(0x7FFFFFFF) + Chunk("data", "")),
                   false, 0, 0, 0, 0, 0, 0, "WAV\tProcessHeader: Cannot reset position"}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// Opening succeeds although there is no header, so callers have to ask IsValid as well as IsOpen.
// The last check shows that a read-only open does not write a header into the empty file.
TEST(PWAVFile, EmptyFileReadOnlyIsInvalid)
{
  TempFile temp("");
  PWAVFile file(temp.path, PFile::ReadOnly);
  EXPECT_TRUE(file.IsOpen());
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(file.GetSampleRate(), 0);
  EXPECT_EQ(temp.Read(), "");
}

TEST(PWAVFile, MissingFileFailsToOpen)
{
  PWAVFile file(TempPath(), PFile::ReadOnly);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_FALSE(file.IsValid());
}

// The numbers are those expected in the header on disk. A header of 60 bytes also tells the test
// that the case is G.723.1.
struct CreateCase {
  const char* name;
  int format;
  size_t headerLength;
  uint32_t fmtLength, bytesPerSecond;
  uint16_t blockAlign, bits;
};

class PWAVCreate : public testing::TestWithParam<CreateCase> {};

TEST_P(PWAVCreate, HeaderCarriesPlaceholdersUntilClosed)
{
  const CreateCase& c = GetParam();
  TempFile temp;
  const bool g7231 = c.headerLength == 60;
  // G.723.1 data must consist of whole frames. A first byte of zero has frame type 0, which is 24
  // bytes long, so 48 zeros are two frames that are stored unchanged. The other formats take any
  // bytes.
  const std::string payload = g7231 ? std::string(48, '\0') : Samples(16000);
  {
    PWAVFile file(temp.path, PFile::WriteOnly, PFile::ModeDefault, c.format);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_TRUE(file.IsValid());
    EXPECT_EQ(file.GetPosition(), 0);

    // Read through a second stream while the file is still open, so the header must reach the file
    // on opening and not only on Close.
    const std::string header = temp.Read();
    ASSERT_EQ(header.size(), c.headerLength);
    EXPECT_EQ(header.substr(0, 4), "RIFF");
    // Until the file is closed the lengths describe one of 2147483647 bytes: this field is that
    // less 8, and the data length further down is that less the header, 2147483603 for 44 bytes.
    EXPECT_EQ(Field32(header, 4), 2147483639u);
    EXPECT_EQ(header.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(Field32(header, 16), c.fmtLength);
    EXPECT_EQ(Field16(header, 20), c.format);
    EXPECT_EQ(Field16(header, 22), 1);
    EXPECT_EQ(Field32(header, 24), 8000u);
    EXPECT_EQ(Field32(header, 28), c.bytesPerSecond);
    EXPECT_EQ(Field16(header, 32), c.blockAlign);
    EXPECT_EQ(Field16(header, 34), c.bits);
    if (g7231) {
      EXPECT_EQ(Field16(header, 36), 1);
      EXPECT_EQ(Field16(header, 38), 480);
      EXPECT_EQ(header.substr(40, 4), "fact");
      EXPECT_EQ(Field32(header, 44), 4u);
      EXPECT_EQ(Field32(header, 48), 0u);
    }
    EXPECT_EQ(header.substr(c.headerLength - 8, 4), "data");
    EXPECT_EQ(Field32(header, c.headerLength - 4), 2147483647u - c.headerLength);

    ASSERT_TRUE(file.Write(payload.data(), payload.size()));
    EXPECT_EQ(file.GetPosition(), off_t(payload.size()));
    EXPECT_EQ(file.GetDataLength(), off_t(payload.size()));
    ASSERT_TRUE(file.Close());
  }
  const std::string bytes = temp.Read();
  ASSERT_EQ(bytes.size(), c.headerLength + payload.size());
  // Close has replaced both placeholders with real lengths. For PCM the outer one is 44 + 16000 -
  // 8 = 16036, and the samples after the header are untouched.
  EXPECT_EQ(Field32(bytes, 4), c.headerLength + payload.size() - 8);
  EXPECT_EQ(Field32(bytes, c.headerLength - 4), payload.size());
  EXPECT_EQ(bytes.substr(c.headerLength), payload);

  PWAVFile reread(temp.path, PFile::ReadOnly);
  ASSERT_TRUE(reread.IsValid());
  EXPECT_EQ(reread.GetFormat(), c.format);
  EXPECT_EQ(reread.GetSampleSize(), c.bits);
  EXPECT_EQ(reread.GetDataLength(), off_t(payload.size()));
}

// PCM takes two bytes for each of 8000 samples a second, hence 16000, and A-law and mu-law one
// byte, hence 8000. The G.723.1 block of 24 bytes is the size of one stored record.
INSTANTIATE_TEST_SUITE_P(Formats, PWAVCreate,
                         testing::Values(CreateCase{"PCM", PWAVFile::WAVFormatPCM, 44, 16, 16000, 2, 16},
                                         CreateCase{"ALaw", PWAVFile::WAVFormatALaw, 44, 16, 8000, 1, 8},
                                         CreateCase{"MuLaw", PWAVFile::WAVFormatMuLaw, 44, 16, 8000, 1, 8},
                                         CreateCase{"MSG7231", PWAVFile::WAVFormatMSG7231, 60, 20, 800, 24, 0},
                                         CreateCase{"Vivo7231", PWAVFile::WAVFormatVivoG7231, 60, 20, 800, 24, 0}),
                         [](const testing::TestParamInfo<CreateCase>& info) { return std::string(info.param.name); });

TEST(PWAVFile, NeverWrittenShowsZeroLengthAfterClose)
{
  TempFile temp;
  {
    PWAVFile file(temp.path, PFile::WriteOnly);
    ASSERT_TRUE(file.IsValid());
  }  // the destructor brings the header up to date
  const std::string bytes = temp.Read();
  ASSERT_EQ(bytes.size(), 44u);
  // The whole file is 44 bytes, less 8 gives 36. The placeholders are replaced even though Write
  // was not called.
  EXPECT_EQ(Field32(bytes, 4), 36u);
  EXPECT_EQ(Field32(bytes, 40), 0u);
}

// A format the class cannot write leaves the file open but invalid, and Close succeeds without
// adding a header.
TEST(PWAVFile, UnknownFormatWritesNoHeader)
{
  TempFile temp;
  PWAVFile file(temp.path, PFile::WriteOnly, PFile::ModeDefault, 49);
  EXPECT_TRUE(file.IsOpen());
  EXPECT_FALSE(file.IsValid());
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(temp.Read(), "");
}

// The bytes stored and the bytes consumed are separate because records have a fixed size of 24
// while frames do not: a low-rate frame consumes 20 bytes and stores 24.
struct G7231Case {
  const char* name;
  std::string input;
  bool ok;
  std::string stored;
  PINDEX consumed;
};

// The frame type sits in the low two bits of the first byte, which are clear in 0x54. The length
// is given separately so that frames too short for their type can be built; it must be at least 1,
// as the first byte is overwritten.
std::string Frame(BYTE type, size_t length)
{
  std::string frame(length, '\x55');
  frame[0] = char(0x54 | type);
  return frame;
}

class PWAVG7231Write : public testing::TestWithParam<G7231Case> {};

TEST_P(PWAVG7231Write, StoresRecords)
{
  const G7231Case& c = GetParam();
  TempFile temp;
  PWAVFile file(temp.path, PFile::WriteOnly, PFile::ModeDefault, PWAVFile::WAVFormatMSG7231);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(file.Write(c.input.data(), c.input.size()), c.ok);
  // Counts input bytes, not stored ones, and holds after a failure too: a 4-byte frame followed by
  // a cut-off one gives 4, and the record of the good frame stays in the file.
  EXPECT_EQ(file.GetLastWriteCount(), c.consumed);
  if (!c.ok) {
    EXPECT_EQ(file.GetErrorCode(PChannel::LastWriteError), PChannel::BadParameter);
  }
  ASSERT_TRUE(file.Close());
  EXPECT_EQ(temp.Read().substr(60), c.stored);
}

// Low-rate frames are padded with four zeros, and the 4-byte and 1-byte types become records of 24
// zeros. In SeveralFrames, 20 + 4 + 24 = 48 bytes are consumed and 72 stored; the 28 zeros are the
// padding of the first frame and the whole second record.
INSTANTIATE_TEST_SUITE_P(
    Frames, PWAVG7231Write,
    testing::Values(G7231Case{"HighRate", Frame(0, 24), true, Frame(0, 24), 24},
                    G7231Case{"LowRate", Frame(1, 20), true, Frame(1, 20) + std::string(4, '\0'), 20},
                    G7231Case{"SilenceDescriptor", Frame(2, 4), true, std::string(24, '\0'), 4},
                    G7231Case{"Untransmitted", Frame(3, 1), true, std::string(24, '\0'), 1},
                    G7231Case{"SeveralFrames", Frame(1, 20) + Frame(2, 4) + Frame(0, 24), true,
                              Frame(1, 20) + std::string(28, '\0') + Frame(0, 24), 48},
                    G7231Case{"ShortFrame", Frame(0, 23), false, "", 0},
                    G7231Case{"ShortFrameAfterGoodOne", Frame(2, 4) + Frame(0, 10), false, std::string(24, '\0'), 4}),
    [](const testing::TestParamInfo<G7231Case>& info) { return std::string(info.param.name); });

TEST(PWAVFile, ReadStopsAtEndOfData)
{
  const std::string samples = Samples(100);
  struct {
    std::string trailer;
    bool traced;
  } cases[] = {{"", false}, {Chunk("LIST", "INFOISFT\4\0\0\0abc\0"), true}};
  for (const auto& c : cases) {
    TempFile temp(Riff(Chunk("fmt ", Fmt()) + Chunk("data", samples) + c.trailer));
    TraceCapture traces;
    PWAVFile file(temp.path, PFile::ReadOnly);
    ASSERT_TRUE(file.IsValid());
    std::vector<PINDEX> counts;
    EXPECT_EQ(ReadAll(file, 64, &counts), samples);
    // The second read is cut to the 36 bytes left, so a chunk after the samples is not returned as
    // sound.
    EXPECT_EQ(counts, (std::vector<PINDEX>{64, 36}));
    EXPECT_EQ(file.GetLastReadCount(), 0u);
    EXPECT_EQ(traces.lines.find("WAV\tRead: Detected non audio data after the sound samples") != std::string::npos,
              c.traced)
        << traces.lines;
    EXPECT_EQ(file.GetDataLength(), 100);
  }
}

TEST(PWAVFile, PositionsCountFromFirstSample)
{
  const std::string samples = Samples(100);
  TempFile temp(Riff(Chunk("fmt ", Fmt()) + Chunk("fact", LE32(0)) + Chunk("data", samples)));
  PWAVFile file(temp.path, PFile::ReadOnly);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(file.GetHeaderLength(), 56);
  EXPECT_EQ(file.GetPosition(), 0);

  char buffer[4];
  struct {
    off_t offset;
    PFile::FilePositionOrigin origin;
    off_t position;
  } moves[] = {{10, PFile::Start, 10}, {5, PFile::Current, 19}, {-4, PFile::End, 96}, {0, PFile::Start, 0}};
  // The moves build on each other, because each pass also reads four bytes. After the first the
  // position is 10 + 4 = 14, so moving on by 5 gives 19. End means the end of the samples, so -4
  // gives 96.
  for (const auto& m : moves) {
    ASSERT_TRUE(file.SetPosition(m.offset, m.origin));
    EXPECT_EQ(file.GetPosition(), m.position);
    ASSERT_TRUE(file.Read(buffer, 4));
    EXPECT_EQ(std::string(buffer, 4), samples.substr(size_t(m.position), 4));
  }
}

TEST(PWAVFile, ReadWriteAppendsAndUpdates)
{
  TempFile temp(plainPCM);
  {
    PWAVFile file(temp.path, PFile::ReadWrite);
    ASSERT_TRUE(file.IsValid());
    // Opening for both reading and writing keeps the existing header and samples; writing from
    // here appends to them instead of overwriting.
    ASSERT_TRUE(file.SetPosition(0, PFile::End));
    EXPECT_EQ(file.GetPosition(), 100);
    const std::string more = Samples(50);
    ASSERT_TRUE(file.Write(more.data(), more.size()));
    EXPECT_EQ(file.GetDataLength(), 150);
  }
  const std::string bytes = temp.Read();
  // 44 bytes of header and 150 of samples make 194, and the outer length is 8 less.
  EXPECT_EQ(bytes.size(), 194u);
  EXPECT_EQ(Field32(bytes, 4), 186u);
  EXPECT_EQ(Field32(bytes, 40), 150u);
}

TEST(PWAVFile, ReopenUpdatesTheFileItLeaves)
{
  TempFile first, second;
  PWAVFile file(first.path, PFile::WriteOnly);
  const std::string samples = Samples(10);
  ASSERT_TRUE(file.Write(samples.data(), samples.size()));
  // Opening another file on the same object first completes the header of the one it leaves. The
  // second file is still open when it is checked, so its placeholder is expected.
  ASSERT_TRUE(file.Open(second.path, PFile::WriteOnly));
  EXPECT_EQ(Field32(first.Read(), 40), 10u);
  EXPECT_EQ(Field32(second.Read(), 40), 2147483603u);
}

TEST(PWAVFile, SetFormatOnlyBeforeOpening)
{
  TempFile temp;
  PWAVFile file;
  EXPECT_TRUE(file.SetFormat(PWAVFile::WAVFormatMSG7231));
  ASSERT_TRUE(file.Open(temp.path, PFile::WriteOnly));
  EXPECT_EQ(file.GetFormat(), PWAVFile::WAVFormatMSG7231);
  EXPECT_EQ(file.GetHeaderLength(), 60);
  // The format decides the header's layout and length, so it cannot change once a header exists.
  // Closing does not lift this, since the object stays valid.
  EXPECT_FALSE(file.SetFormat(PWAVFile::WAVFormatPCM));
  file.Close();
  EXPECT_FALSE(file.SetFormat(PWAVFile::WAVFormatPCM));  // still valid
}
