// Memory file: reads, writes and positions over a byte array.
#include "kalclass/memfile.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

// Byte i holds the value i, so a byte's value tells where it came from; past 255 the values start
// again at 0.
PBYTEArray Bytes(PINDEX count)
{
  PBYTEArray bytes(count);
  std::iota(bytes.begin(), bytes.end(), BYTE(0));
  return bytes;
}

}  // namespace

TEST(PMemoryFile, ReadsInPiecesUntilTheEnd)
{
  PMemoryFile file(Bytes(100));
  BYTE buffer[30];
  std::vector<PINDEX> counts;
  PBYTEArray read;
  // A short read still counts as success: 100 bytes come as 30, 30, 30 and 10. Only the next call,
  // which gets nothing, returns false and sets the last count to 0.
  while (file.Read(buffer, sizeof(buffer))) {
    counts.push_back(file.GetLastReadCount());
    read.insert(read.end(), buffer, buffer + file.GetLastReadCount());
  }
  EXPECT_EQ(counts, (std::vector<PINDEX>{30, 30, 30, 10}));
  EXPECT_EQ(file.GetLastReadCount(), 0u);
  EXPECT_EQ(read, Bytes(100));
  EXPECT_FALSE(file.Read(buffer, sizeof(buffer)));
  EXPECT_EQ(file.GetPosition(), 100);
}

TEST(PMemoryFile, WritesGrowTheData)
{
  PMemoryFile file(Bytes(100));
  // Five bytes before the end, so writing ten replaces 95 to 99 and appends five, giving a length
  // of 105.
  ASSERT_TRUE(file.SetPosition(95));
  const BYTE more[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_TRUE(file.Write(more, sizeof(more)));
  EXPECT_EQ(file.GetLastWriteCount(), 10u);
  EXPECT_EQ(file.GetLength(), 105);
  EXPECT_EQ(file.GetPosition(), 105);
  EXPECT_EQ(file.GetData()[94], 94);
  EXPECT_EQ(file.GetData()[95], 1);
  EXPECT_EQ(file.GetData()[104], 10);

  PMemoryFile empty;
  ASSERT_TRUE(empty.Write(more, 3));
  EXPECT_EQ(empty.GetData(), (PBYTEArray{1, 2, 3}));
}

TEST(PMemoryFile, PositionStaysInsideTheData)
{
  // Positions from 0 up to and including the length are allowed, and a refused move leaves the
  // position alone. From 50, an offset of -51 would land at -1; INT64_MAX from the end would
  // overflow a plain sum.
  struct {
    off_t start;
    off_t offset;
    PFile::FilePositionOrigin origin;
    bool ok;
    off_t position;
  } cases[] = {
      {0, 100, PFile::Start, true, 100},   {0, 101, PFile::Start, false, 0},  {50, -1, PFile::Start, false, 50},
      {50, -100, PFile::End, true, 0},     {50, -101, PFile::End, false, 50}, {50, 1, PFile::End, false, 50},
      {50, 50, PFile::Current, true, 100}, {50, -51, PFile::Current, false, 50},
      {50, -50, PFile::Current, true, 0},  {50, INT64_MIN, PFile::Current, false, 50},
      {50, INT64_MAX, PFile::End, false, 50},
  };
  for (const auto& c : cases) {
    PMemoryFile file(Bytes(100));
    ASSERT_TRUE(file.SetPosition(c.start));
    EXPECT_EQ(file.SetPosition(c.offset, c.origin), c.ok) << c.offset << " from " << c.origin;
    EXPECT_EQ(file.GetPosition(), c.position) << c.offset << " from " << c.origin;
  }
}

TEST(PMemoryFile, SetLengthKeepsPositionInside)
{
  PMemoryFile file(Bytes(100));
  ASSERT_TRUE(file.SetPosition(80));
  // Cutting to 40 pulls the position back from 80 to the new end, where a read gets nothing.
  ASSERT_TRUE(file.SetLength(40));
  EXPECT_EQ(file.GetLength(), 40);
  EXPECT_EQ(file.GetPosition(), 40);
  BYTE byte;
  EXPECT_FALSE(file.Read(&byte, 1));
  ASSERT_TRUE(file.SetLength(50));
  // Byte 45 held 45 before the cut, so a zero shows that growing does not bring old data back.
  EXPECT_EQ(file.GetData()[45], 0);
  EXPECT_FALSE(file.SetLength(-1));
}

TEST(PMemoryFile, ComparesContents)
{
  PMemoryFile a(Bytes(10)), b(Bytes(10)), c(Bytes(11));
  EXPECT_EQ(a.Compare(b), PString::EqualTo);
  // The first ten bytes are equal, so the length decides.
  EXPECT_EQ(a.Compare(c), PString::LessThan);
  EXPECT_EQ(c.Compare(a), PString::GreaterThan);

  const unsigned asserts = PAssertCount();
  PString notAFile("x");
  // Comparing with an object that is no memory file raises exactly one assertion, and the program
  // goes on.
  a.Compare(notAFile);
  EXPECT_EQ(PAssertCount(), asserts + 1);
}
