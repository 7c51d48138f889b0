/*
 * Checks Base64 coding, MD5 digests, the TEA cypher and the ISAAC generator, first against
 * published vectors and then against the classes themselves, by round trips and by feeding the
 * same data whole and in pieces. Digests and single cypher blocks are compared as hex text, so
 * that a failure can be read. The cypher's text form is Base64, so the TEA tests on strings also
 * go through PBase64. Objects that are reused show which calls reset them: a digest needs Start
 * after Complete, and a Base64 decoder forgets an error once its data is taken.
 */
#include "kalclass/cypher.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <random>
#include <string>
#include <thread>

namespace {

// Two lower-case digits for each byte, high half first, so 0x3a gives "3a" and a leading zero is
// kept.
PString Hex(const PBYTEArray& bytes)
{
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (BYTE b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return PString(out);
}

// Takes the length from the string, not from a terminating NUL, so zero bytes inside the text are
// kept and the terminator is not added.
PBYTEArray Bytes(const std::string& s)
{
  return PBYTEArray(reinterpret_cast<const BYTE*>(s.data()), s.size());
}

} // namespace


// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors)
{
  const struct { const char* clear; const char* coded; } vectors[] = {
    { "", "" },
    { "f", "Zg==" },
    { "fo", "Zm8=" },
    { "foo", "Zm9v" },
    { "foob", "Zm9vYg==" },
    { "fooba", "Zm9vYmE=" },
    { "foobar", "Zm9vYmFy" },
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(PBase64::Encode(PString(v.clear)), v.coded) << v.clear;
    PBYTEArray decoded;
    // The two-argument form reports whether the text was complete; the one-argument form below
    // gives the text only.
    EXPECT_TRUE(PBase64::Decode(v.coded, decoded)) << v.coded;
    EXPECT_EQ(decoded, Bytes(v.clear)) << v.coded;
    EXPECT_EQ(PBase64::Decode(v.coded), v.clear);
  }
}


TEST(Base64, LineBreaksAfterNineteenGroups)
{
  // 57 bytes are 19 groups of three and give 19 * 4 = 76 characters, all 'A' for zero bytes. The
  // break follows each full line at once, even when no data comes after it, so 57 bytes already
  // end in CR LF and 114 bytes end in a second one.
  const std::string line76(76, 'A');
  EXPECT_EQ(PBase64::Encode(PBYTEArray(57)).str(), line76 + "\r\n");
  EXPECT_EQ(PBase64::Encode(PBYTEArray(58)).str(), line76 + "\r\nAA==");
  EXPECT_EQ(PBase64::Encode(PBYTEArray(114)).str(), line76 + "\r\n" + line76 + "\r\n");

  // With false the break is a lone LF. 59 bytes leave two over after the full line, which give
  // "AAA=".
  PBase64 encoder;
  encoder.StartEncoding(false);
  encoder.ProcessEncoding(PBYTEArray(59));
  EXPECT_EQ(encoder.CompleteEncoding().str(), line76 + "\nAAA=");
}


TEST(Base64, EncodingInPiecesMatchesOneStep)
{
  // The fixed seed gives the same data on each run. 1000 bytes are 333 groups and one byte over,
  // so the padding is covered too.
  std::mt19937 gen(7);
  PBYTEArray data(1000);
  for (auto& b : data)
    b = BYTE(gen());
  const PString whole = PBase64::Encode(data);

  // Sizes that are no multiple of three leave part of a group waiting between calls; 56, 57 and 58
  // lie around the 57 bytes of one line, and 333 spans several lines in one call.
  for (PINDEX piece : { 1, 2, 4, 5, 56, 57, 58, 333 }) {
    PBase64 encoder;
    encoder.StartEncoding();
    // The last piece is cut to what is left: with 333 the pieces are 333, 333, 333 and 1.
    for (PINDEX pos = 0; pos < data.size(); pos += piece)
      encoder.ProcessEncoding(&data[pos], std::min(piece, data.size() - pos));
    EXPECT_EQ(encoder.CompleteEncoding(), whole) << piece;
  }

  PBYTEArray back;
  ASSERT_TRUE(PBase64::Decode(whole, back));
  EXPECT_EQ(back, data);
}


TEST(Base64, DecodingToleratesLayoutAndReportsIncompleteGroups)
{
  // A false result still leaves the groups completed so far: "Zm9vYmF" fails but gives "foo", and
  // the three characters of the open group give nothing.
  const struct { const char* text; bool ok; const char* clear; } cases[] = {
    { "Zm9v\r\nYmFy", true, "foobar" },
    { "Zm9v\nYm\rFy\n", true, "foobar" },
    { "Zm9 vYmFy", true, "foobar" },   // skipped, still a complete group at the end
    { "Zm9vYmF", false, "foo" },       // one character short
    { "Zm9vY", false, "foo" },
    { "Zm8=trailing", true, "fo" },     // padding ends the data
    { "Zg==", true, "f" },
    { "Zg=", false, "" },               // a single "=" after two characters is not padding
    { "=Zm9v", true, "foo" },           // "=" at a group start is skipped
    { "Z=m9v", true, "foo" },
    { "!!!!", true, "" },
    { "Zm9v\x80\xff", true, "foo" },
  };
  for (const auto& c : cases) {
    PBYTEArray decoded;
    EXPECT_EQ(PBase64::Decode(c.text, decoded), c.ok) << c.text;
    EXPECT_EQ(decoded, Bytes(c.clear)) << c.text;
  }

  // The decoder reports a skipped character until the data is taken.
  PBase64 decoder;
  // The space falls inside the first group, which the "v" still completes. The second call returns
  // true because it meets the padding, yet the bytes of both calls come out together as "foo" and
  // "ba".
  decoder.StartDecoding();
  EXPECT_FALSE(decoder.ProcessDecoding("Zm9 v"));
  EXPECT_FALSE(decoder.IsDecodeOK());
  EXPECT_TRUE(decoder.ProcessDecoding("YmE="));
  EXPECT_EQ(decoder.GetDecodedData(), Bytes("fooba"));
  EXPECT_TRUE(decoder.IsDecodeOK());
}


TEST(Base64, SkipsEveryOtherByteValue)
{
  // All 256 byte values: only the 64 alphabet characters count, and the "="
  // falls at a group start, where it is no padding.
  std::string all, alphabet;
  for (int rep = 0; rep < 8; ++rep)
    for (int i = 0; i < 256; ++i) {
      // The first byte is NUL, so the text must be carried by length; a string cut at the NUL
      // would decode to nothing. Twelve alphabet characters come before "=" ('+', '/' and the
      // digits), three whole groups, and each repeat adds 64 more, so "=" meets a group start
      // every time.
      all += char(i);
      if (std::isalnum(i) || i == '+' || i == '/')
        alphabet += char(i);
    }
  PBYTEArray decoded, expected;
  EXPECT_TRUE(PBase64::Decode(PString(all), decoded));
  EXPECT_TRUE(PBase64::Decode(PString(alphabet), expected));
  // 64 characters in each of 8 repeats are 16 groups, or 48 bytes, per repeat.
  EXPECT_EQ(decoded.size(), 8u * 48);
  EXPECT_EQ(decoded, expected);
}


// RFC 1321 appendix A.5.
TEST(MessageDigest5, Rfc1321Suite)
{
  const struct { const char* text; const char* digest; } vectors[] = {
    { "", "d41d8cd98f00b204e9800998ecf8427e" },
    { "a", "0cc175b9c0f1b6a831c399e269772661" },
    { "abc", "900150983cd24fb0d6963f7d28e17f72" },
    { "message digest", "f96b697d7cb7938d525a2f31aaf161d0" },
    { "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b" },
    { "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f" },
    { "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
      "57edf4a22be3c955ac49da2e2107b67a" },
  };
  for (const auto& v : vectors) {
    PMessageDigest5 digestor;
    digestor.Process(v.text);
    PBYTEArray digest;
    digestor.Complete(digest);
    EXPECT_EQ(Hex(digest), v.digest) << v.text;

    // Fed a byte at a time, the words hold the same bytes little-endian.
    digestor.Start();
    // For the empty text this loop makes no call at all, and Start followed by Complete must still
    // give the digest of no data.
    for (const char* p = v.text; *p != '\0'; ++p)
      digestor.Process(p, 1);
    PMessageDigest5::Code code;
    digestor.Complete(code);
    PBYTEArray fromWords;
    for (DWORD w : code.value)
      for (int i = 0; i < 4; ++i)
        fromWords.push_back(BYTE(w >> (8 * i)));
    // Each word is taken apart lowest byte first, so the words must give the same 16 bytes in the
    // same order as the array form.
    EXPECT_EQ(fromWords, digest) << v.text;
  }
}


// The 16 digest bytes make six Base64 groups, the last one padded with "==", hence 24 characters
// and no line break.
TEST(MessageDigest5, CompleteGivesBase64AndWipesTheContext)
{
  PMessageDigest5 digestor;
  digestor.Process("abc");
  const PString first = digestor.Complete();
  EXPECT_EQ(first, "kAFQmDzST7DWlj99KOF/cg==");
  EXPECT_EQ(first.GetLength(), 24u);

  // Without Start the digest carries on from the wiped context, so the same text gives another
  // result. Anyone who reuses a digestor must call Start first.
  digestor.Process("abc");
  EXPECT_NE(digestor.Complete(), first);

  digestor.Start();
  digestor.Process("abc");
  EXPECT_EQ(digestor.Complete(), first);
  EXPECT_EQ(PMessageDigest5::Encode("abc"), first);
}


TEST(MessageDigest5, LengthsAroundTheBlockBoundary)
{
  // One-step and piecewise digests must agree where padding spills over.
  for (PINDEX len : { 55, 56, 57, 63, 64, 65, 119, 120, 128 }) {
    // MD5 adds one marker byte and an eight-byte length: 55 + 9 = 64 still fits one block, while
    // 56 needs a second. 119 and 120 are the same pair one block later.
    const std::string text(len, 'x');
    PMessageDigest5 whole;
    whole.Process(PString(text));
    PMessageDigest5 pieces;
    // Three bytes first leave the buffer part filled, so the rest has to be split across the block
    // edge at another place than in the one-step digest.
    pieces.Process(text.data(), 3);
    pieces.Process(text.data() + 3, len - 3);
    EXPECT_EQ(whole.Complete(), pieces.Complete()) << len;
  }
}


namespace {

// Opens the single-block steps to the tests, without the final count block that Encode adds. Both
// methods read one block of 8 bytes, so the input must hold that many, and both call Initialise
// for their own direction before the block is worked on.
class BlockTEA : public PTEACypher
{
public:
  using PTEACypher::PTEACypher;
  PBYTEArray EncodeOne(const PBYTEArray& in)
  {
    PBYTEArray out(8);
    Initialise(true);
    EncodeBlock(in.data(), out.data());
    return out;
  }
  PBYTEArray DecodeOne(const PBYTEArray& in)
  {
    PBYTEArray out(8);
    Initialise(false);
    DecodeBlock(in.data(), out.data());
    return out;
  }
};

// Exactly 16 characters, the 128 bits of a TEA key.
const PTEACypher::Key TestKey = { 'V', 'o', 'c', 'a', 'r', 't', 'a', ' ', 't', 'e', 's', 't', ' ', 'k', 'e', 'y' };

} // namespace


// Reference vectors of the published algorithm; the key words are read
// little-endian and the block words big-endian.
TEST(TEACypher, ReferenceBlocks)
{
  // In the last row the first key bytes 33 22 11 00 make the word 0x00112233, while the first
  // block bytes 01 23 45 67 make 0x01234567. Swapping either byte order changes the coded block.
  const struct { PTEACypher::Key key; PBYTEArray clear; PBYTEArray coded; } vectors[] = {
    { {}, { 0, 0, 0, 0, 0, 0, 0, 0 }, { 0x41, 0xea, 0x3a, 0x0a, 0x94, 0xba, 0xa9, 0x40 } },
    { {}, { 1, 2, 3, 4, 5, 6, 7, 8 }, { 0x6a, 0x2f, 0x9c, 0xf3, 0xfc, 0xcf, 0x3c, 0x55 } },
    { { 0x33, 0x22, 0x11, 0x00, 0x77, 0x66, 0x55, 0x44, 0xbb, 0xaa, 0x99, 0x88, 0xff, 0xee, 0xdd, 0xcc },
      { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef },
      { 0x12, 0x6c, 0x6b, 0x92, 0xc0, 0x65, 0x3a, 0x3e } },
  };
  for (const auto& v : vectors) {
    BlockTEA tea(v.key);
    EXPECT_EQ(Hex(tea.EncodeOne(v.clear)), Hex(v.coded));
    EXPECT_EQ(Hex(tea.DecodeOne(v.coded)), Hex(v.clear));
  }
}


TEST(TEACypher, RoundTripsEveryLengthWithOneFinalBlock)
{
  PTEACypher tea(TestKey);
  for (PINDEX len = 0; len <= 17; ++len) {
    PBYTEArray clear(len);
    for (PINDEX i = 0; i < len; ++i)
      clear[i] = BYTE(i * 37 + 1);
    PBYTEArray coded;
    tea.Encode(clear.data(), clear.size(), coded);
    // There is a final block even when the data fills its blocks: 7 bytes give 8, 8 bytes give 16
    // and 17 bytes give 24. No data at all still gives 8.
    EXPECT_EQ(coded.size(), 8 * (len / 8 + 1)) << len;
    PBYTEArray back;
    EXPECT_TRUE(tea.Decode(coded, back)) << len;
    EXPECT_EQ(back, clear) << len;
  }

  const PString text = "bluepine: \xc3\xa9t\xc3\xa9 & more";
  const PString cypherText = tea.Encode(text);
  PString clearText;
  EXPECT_TRUE(tea.Decode(cypherText, clearText));
  EXPECT_EQ(clearText, text);

  // A different key does not give the text back.
  PTEACypher::Key otherKey = TestKey;
  // One bit of one key byte is enough to make a different key.
  otherKey[0] ^= 1;
  PTEACypher other(otherKey);
  PString wrong;
  // The result is not checked: a wrong key may by chance give a count byte below 8 and so decode
  // without an error. Only the text is sure to differ.
  other.Decode(cypherText, wrong);
  EXPECT_NE(wrong, text);
}


TEST(TEACypher, RandomFillerMakesEncipheringsDiffer)
{
  PTEACypher tea(TestKey);
  const PString first = tea.Encode("12345678");
  // Keeps the two calls at least 2 ms apart, so a filler that depends on a millisecond clock
  // differs between them as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const PString second = tea.Encode("12345678");
  EXPECT_NE(first, second);

  PBYTEArray a, b;
  ASSERT_TRUE(PBase64::Decode(first, a));
  ASSERT_TRUE(PBase64::Decode(second, b));
  // Eight bytes fill the first block; the second holds no data, only the filler and the count 0.
  ASSERT_EQ(a.size(), 16u);
  EXPECT_TRUE(std::equal(a.begin(), a.begin() + 8, b.begin()));  // the full block is the same

  PString clearA, clearB;
  EXPECT_TRUE(tea.Decode(first, clearA));
  EXPECT_TRUE(tea.Decode(second, clearB));
  EXPECT_EQ(clearA, "12345678");
  EXPECT_EQ(clearB, "12345678");
}


TEST(TEACypher, BadCypherTextFails)
{
  BlockTEA tea(TestKey);

  // Count byte 8 or more in the final block.
  for (BYTE count : { 8, 9, 255 }) {
    PBYTEArray block(8);
    // The last byte of the final block counts the data bytes in it, which can be 7 at most. The
    // block is encoded raw, since Encode would write a valid count.
    block[7] = count;
    PBYTEArray bad = tea.EncodeOne(block), out;
    EXPECT_FALSE(tea.Decode(bad, out)) << int(count);
    EXPECT_TRUE(out.empty());
  }

  PBYTEArray good;
  tea.Encode("abc", 3, good);
  for (PINDEX len : { 0, 1, 7, 9, 15 }) {
    // The three bytes give one block of 8, so lengths 9 and 15 keep that whole block and add
    // bytes, and the shorter ones cut it. Length 0 is a multiple of 8 but has no final block, so
    // it fails too.
    PBYTEArray cut(good.data(), std::min(len, good.size()));
    cut.resize(len);
    PBYTEArray out;
    EXPECT_FALSE(tea.Decode(cut, out)) << len;
  }

  // Text form: Base64 that does not end on a group, or is not cypher text.
  PString out = "stale";
  const PString cypherText = tea.Encode("secret");
  // Six bytes give one block of 8, which is 12 Base64 characters ending in "="; without that last
  // one the final group is incomplete.
  EXPECT_FALSE(tea.Decode(cypherText.Left(cypherText.GetLength() - 1), out));
  EXPECT_TRUE(out.IsEmpty());
  out = "stale";
  EXPECT_FALSE(tea.Decode("clear password", out));  // 13 alphabet characters
  EXPECT_TRUE(out.IsEmpty());
  EXPECT_FALSE(tea.Decode("", out));
  EXPECT_FALSE(tea.Decode("AAAA", out));  // 3 bytes: not a block
}


TEST(TEACypher, ShortKeyIsAnAssertionNotAnOverrun)
{
  // The count is compared with its value before, since earlier tests may have raised assertions.
  const unsigned before = PAssertCount();
  PTEACypher tea(PBYTEArray{ 1, 2, 3 });
  EXPECT_EQ(PAssertCount(), before + 1);
  PString clear;
  // After the assertion the object still works: encoding and decoding with the same object use the
  // same key.
  EXPECT_TRUE(tea.Decode(tea.Encode("x"), clear));
  EXPECT_EQ(clear, "x");
}


// The published ISAAC test: all-zero seed, the first round after the
// initialisation (the reference prints randrsl[0..7] of it).
TEST(RandomGenerator, IsaacReferenceOutput)
{
  PRandomGenerator rand(0);
  rand.SetSeed(nullptr, 0);
  // One whole round is drawn and dropped, so that the next RandSize values all belong to a single
  // round. Dropping fewer would mix two rounds.
  for (int i = 0; i < PRandomGenerator::RandSize; ++i)
    rand.Generate();
  std::vector<DWORD> round(PRandomGenerator::RandSize);
  for (int i = PRandomGenerator::RandSize - 1; i >= 0; --i)
    round[i] = rand.Generate();  // handed out from the last towards the first
  const DWORD expected[] = { 0xf650e4c8, 0xe448e96d, 0x98db2fb4, 0xf5fad54f,
                             0x433f1afb, 0xedec154a, 0xd8370487, 0x46ca4f9a };
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(round[i], expected[i]) << i;
}


TEST(RandomGenerator, SeedDecidesTheSequence)
{
  PRandomGenerator a(12345), b(12345), c(12346);
  bool allSame = true, anyDiffer = false;
  for (int i = 0; i < 600; ++i) {
    // Drawn once per step and kept, because each call moves the generator on. After the first
    // difference c is no longer drawn from, as anyDiffer is then settled.
    const DWORD va = a.Generate();
    allSame = allSame && va == b.Generate();
    anyDiffer = anyDiffer || va != c.Generate();
  }
  EXPECT_TRUE(allSame);
  EXPECT_TRUE(anyDiffer);

  // By now a has moved 600 values on; setting the seed must start the sequence again from its
  // beginning, whatever was drawn before.
  b.SetSeed(12345);
  a.SetSeed(12345);
  EXPECT_EQ(a.Generate(), b.Generate());
}
