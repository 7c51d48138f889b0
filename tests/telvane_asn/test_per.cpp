// Aligned PER primitives against encodings worked out by hand from X.691.
#include "asn_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using AsnFixtures::Bytes;
using AsnFixtures::Hex;

// One value coded by `code` on both coders: encodes to `hex` and decodes back
// to the same value, using all of the octets.
template <class T, class F>
void Check(const char* name, T value, F code, const char* hex)
{
  // The same callable runs on the encoder and the decoder, so a field order or bound is written
  // once and cannot differ between the two directions. A failed ASSERT leaves this helper only;
  // the test that called it goes on to its next Check.
  SCOPED_TRACE(name);
  PER::Encoder e;
  ASSERT_TRUE(code(e, value));
  const auto bytes = e.Complete();
  EXPECT_EQ(Hex(bytes), hex);
  PER::Decoder d(bytes.data(), bytes.size());
  T back{};
  ASSERT_TRUE(code(d, back));
  EXPECT_EQ(back, value);
  // A value that takes no bits still completes to one zero octet, as 7 in 7..7 does, while the
  // decoder has used none. The max turns that 0 into 1 so the two counts agree.
  EXPECT_EQ(std::max<size_t>(d.OctetsUsed(), 1), bytes.size());
}

TEST(PerIntegers, ConstrainedSemiConstrainedAndUnconstrained)
{
  // The bounds are captured by copy because the returned lambda outlives this call. Its `auto&`
  // coder lets one lambda serve both coders.
  auto constrained = [](int64_t lb, int64_t ub) {
    return [=](auto& c, int64_t& v) { return c.Integer(v, lb, ub); };
  };
  // A leading bit shows which fields are octet-aligned and which are not.
  auto afterBit = [](int64_t lb, int64_t ub) {
    return [=](auto& c, int64_t& v) {
      bool one = true;
      // Encoding writes a 1 bit; decoding overwrites `one` with the bit read, so `&& one` fails
      // the case if that bit came back as 0.
      return c.Boolean(one) && one && c.Integer(v, lb, ub);
    };
  };
  Check<int64_t>("single value takes no bits", 7, constrained(7, 7), "00");
  Check<int64_t>("range 2 is one bit", 1, afterBit(0, 1), "c0");
  // Bit 1 and then 1100 give 1110 0000, which is e0. With no padding the field starts in the
  // second bit of the octet.
  Check<int64_t>("range 13 is 4 bits, unaligned", 12, afterBit(0, 12), "e0");
  // What is coded is the offset from the lower bound: 254 - 1 = 253 is 11111101, and after the
  // leading 1 that makes fe 80. One more value in the range, as in the next case, brings in
  // alignment.
  Check<int64_t>("range 255 is 8 bits, unaligned", 254, afterBit(1, 255), "fe 80");
  Check<int64_t>("range 256 is one aligned octet", 5, afterBit(0, 255), "80 05");
  Check<int64_t>("range 65535 is two aligned octets", 1, afterBit(1, 65535), "80 00 00");
  Check<int64_t>("range 65536 is two aligned octets", 1720, constrained(0, 65535), "06 b8");
  // An offset in this range needs 1 to 4 octets, so the count less one fits 2 bits. 256 needs two
  // octets: 01, padding to 40, then 01 00.
  Check<int64_t>("32-bit range: 2-bit octet count, then octets", 256, constrained(0, 4294967295), "40 01 00");
  Check<int64_t>("24-bit range: smallest value", 0, constrained(0, 16777215), "00 00");
  Check<int64_t>("24-bit range: largest value", 16777215, constrained(0, 16777215), "80 ff ff ff");
  // The offset is 0, not the negative value itself. The range of 524288 values needs up to three
  // octets, so a 2-bit count comes first: 00 for one octet, then the octet 00.
  Check<int64_t>("negative lower bound", -262144, constrained(-262144, 262143), "00 00");

  // With no upper bound, a length octet precedes the offset from 1 in as few octets as it fits:
  // 257 becomes 256, hence 02 01 00.
  auto semi = [](auto& c, int64_t& v) { return c.SemiConstrained(v, 1); };
  Check<int64_t>("semi-constrained lower bound", 1, semi, "01 00");
  Check<int64_t>("semi-constrained two octets", 257, semi, "02 01 00");
  auto unconstrained = [](auto& c, int64_t& v) { return c.Unconstrained(v); };
  Check<int64_t>("unconstrained -1", -1, unconstrained, "01 ff");
  // Two's complement in the fewest octets: 80 alone would read back as -128, so a 00 goes in
  // front. In the same way -129 does not fit one octet and becomes ff 7f.
  Check<int64_t>("unconstrained 128 needs a sign octet", 128, unconstrained, "02 00 80");
  Check<int64_t>("unconstrained -129", -129, unconstrained, "02 ff 7f");
  // The first bit says whether the value lies in the root. Inside, 3 follows as two aligned
  // octets; outside, 16384 drops the bounds and is coded as unconstrained, with a length octet of
  // 02.
  auto extensible = [](auto& c, int64_t& v) { return c.ExtensibleInteger(v, 0, 16383); };
  Check<int64_t>("extensible integer in root", 3, extensible, "00 00 03");
  Check<int64_t>("extensible integer outside root", 16384, extensible, "80 02 40 00");
}

TEST(PerIntegers, EncoderRefusesValuesOutsideTheConstraint)
{
  // One value above the upper bound, one below the lower bound, and one below a bound that has no
  // upper partner. The last call reuses v = 0 against a minimum of 1.
  PER::Encoder e;
  int v = 256;
  EXPECT_FALSE(e.Integer(v, 0, 255));
  v = 0;
  EXPECT_FALSE(e.Integer(v, 1, 65535));
  EXPECT_FALSE(e.SemiConstrained(v, 1));
}

TEST(PerIntegers, DecoderRefusesOffsetsBeyondTheRange)
{
  struct Bad {
    const char* name;
    const char* hex;
    int64_t lb, ub;
  };
  // In order: 1101 is 13 where the largest offset is 12; count bits 11 mean four octets where the
  // range needs three at most; ffffff is one more than the bound though its octet count is valid;
  // count bits 01 promise two octets and one is left.
  const Bad cases[] = {
      {"4 bits holding 13 in a range of 13", "d0", 0, 12},
      {"octet count beyond the range's octets", "c0 01 02 03 04 05", 0, 16777215},
      {"value above the upper bound", "80 ff ff ff", 0, 16777214},
      {"cut short", "40 01", 0, 4294967295},
  };
  for (const auto& bad : cases) {
    SCOPED_TRACE(bad.name);
    const auto bytes = Bytes(bad.hex);
    PER::Decoder d(bytes.data(), bytes.size());
    int64_t v = 0;
    EXPECT_FALSE(d.Integer(v, bad.lb, bad.ub));
  }
}

TEST(PerLengths, NormallySmallNumbersLengthsAndIndices)
{
  auto small = [](auto& c, uint64_t& v) {
    if constexpr (std::decay_t<decltype(c)>::IsDecoder)
      return c.NormallySmallNumber(v);
    else
      return c.NormallySmallNumber(v);
  };
  // Up to 63 the form is a 0 bit and six bits of value: 0 000101 padded is 0a. From 64 on, a 1 bit
  // is followed by an aligned length and the octets, which gives 80 01 40.
  Check<uint64_t>("normally small 5", 5, small, "0a");
  Check<uint64_t>("normally small 63", 63, small, "7e");
  Check<uint64_t>("normally small 64", 64, small, "80 01 40");

  auto length = [](auto& c, size_t& n) { return c.Length(n, 0, PER::Unbounded); };
  Check<size_t>("length 127", 127, length, "7f");
  // Lengths below 128 take one octet. From 128 to 16383 they take two, with 10 as the top bits:
  // 128 is 80 80 and 16383 is bf ff.
  Check<size_t>("length 128", 128, length, "80 80");
  Check<size_t>("length 16383", 16383, length, "bf ff");
  // Bounded on both sides, the length is coded as a constrained integer, so 256 is sent as 256 - 1
  // = ff.
  auto sized = [](auto& c, size_t& n) { return c.Length(n, 1, 256); };
  Check<size_t>("SIZE(1..256) takes one aligned octet", 256, sized, "ff");

  auto index = [](auto& c, unsigned& v) { return c.Index(v, 7, true); };
  Check<unsigned>("root alternative 3 of 7", 3, index, "30");
  Check<unsigned>("first extension alternative", 7, index, "80");
  // Extension alternatives count from the end of the root: 77 - 7 = 70. It is past 63, so after
  // the extension bit comes the long form of a normally small number: 11, padding, 01 46.
  Check<unsigned>("extension alternative 70", 77, index, "c0 01 46");
  auto closed = [](auto& c, unsigned& v) { return c.Index(v, 3, false); };
  Check<unsigned>("not extensible", 2, closed, "80");
}

TEST(PerLengths, FragmentedLengthsAreRefused)
{
  // 16384 is the first length that needs fragments, marked by the top bits 11. The octet c1
  // announces one fragment of 16K, and both coders must return false instead of handling part of
  // the content.
  PER::Encoder e;
  EXPECT_FALSE(e.LengthDeterminant(16384));
  const auto bytes = Bytes("c1 00");
  PER::Decoder d(bytes.data(), bytes.size());
  size_t n = 0;
  EXPECT_FALSE(d.LengthDeterminant(n));
}

TEST(PerStrings, OctetBitAndCharacterStrings)
{
  using Octets = std::vector<uint8_t>;
  auto afterBit = [](size_t lb, size_t ub) {
    return [=](auto& c, Octets& v) {
      bool one = true;
      return c.Boolean(one) && one && c.OctetString(v, lb, ub);
    };
  };
  // Fixed strings of up to two octets follow on directly: the leading 1 shifts ab cd right by one
  // bit into d5 e6 80. Longer ones start on an octet boundary, as the next case shows.
  Check<Octets>("fixed 2 octets are not aligned", {0xab, 0xcd}, afterBit(2, 2), "d5 e6 80");
  Check<Octets>("fixed 4 octets are aligned", {192, 168, 1, 1}, afterBit(4, 4), "80 c0 a8 01 01");
  Check<Octets>("SIZE(1..256)", {1, 2}, afterBit(1, 256), "80 01 01 02");
  Check<Octets>("unconstrained", {9}, afterBit(0, PER::Unbounded), "80 01 09");
  Check<Octets>("unconstrained empty", {}, afterBit(0, PER::Unbounded), "80 00");

  auto bits32 = [](auto& c, PER::BitString& v) { return c.Bits(v, 32, 32); };
  Check<PER::BitString>("fixed 32 bits", {{0x80, 0, 0, 1}, 32}, bits32, "80 00 00 01");
  auto bitsVar = [](auto& c, PER::BitString& v) { return c.Bits(v, 0, PER::Unbounded); };
  // The length of a bit string counts bits, not octets, so three bits give 03 and their octet is
  // filled up with zeros.
  Check<PER::BitString>("unconstrained 3 bits", {{0xa0}, 3}, bitsVar, "03 a0");

  static const PER::Alphabet digits("0123456789#*,");
  auto dialled = [](auto& c, std::string& v) { return c.String(v, 1, 128, digits); };
  // Thirteen characters need 4 bits each, and indices follow character codes, not the order in the
  // literal: # is 0, * is 1, the comma is 2, so digit 1 is 4. The length 4 - 1 = 3 takes seven
  // bits, which pads to 06.
  Check<std::string>("dialled digits are 4-bit indices", "1234", dialled, "06 45 67");
  Check<std::string>("#, * and , sort first", "#*,0", dialled, "06 01 23");
  // Seventeen characters would need 5 bits, which the aligned variant rounds up to 8. That is wide
  // enough for the character codes themselves, so no index is used: 5 is sent as 35, shifted by
  // the leading bit into 9a 80.
  static const PER::Alphabet signal("0123456789#*ABCD!");
  auto signalType = [](auto& c, std::string& v) {
    bool one = true;
    return c.Boolean(one) && one && c.String(v, 1, 1, signal);
  };
  Check<std::string>("17 characters keep their 8-bit values, unaligned", "5", signalType, "9a 80");
  auto ia5 = [](auto& c, std::string& v) { return c.String(v, 1, 512, PER::IA5Alphabet()); };
  Check<std::string>("IA5String(SIZE(1..512))", "h323:ivr", ia5, "00 07 68 33 32 33 3a 69 76 72");
  auto numeric = [](auto& c, std::string& v) { return c.String(v, 1, 16, PER::NumericAlphabet()); };
  // The size 3 - 1 = 2 takes four bits and is padded to 20. The characters then give 1, a and 0,
  // and a zero nibble fills the last octet.
  Check<std::string>("NumericString: space 0, digits from 1", "09 ", numeric, "20 1a 00");
  auto bmp = [](auto& c, std::u16string& v) { return c.BMPString(v, 1, 256); };
  Check<std::u16string>("BMPString(SIZE(1..256))", u"ab", bmp, "01 00 61 00 62");
  auto general = [](auto& c, std::string& v) { return c.GeneralString(v); };
  Check<std::string>("GeneralString", "5#", general, "02 35 23");
}

TEST(PerStrings, CharactersOutsideThePermittedAlphabet)
{
  static const PER::Alphabet digits("0123456789#*,");
  PER::Encoder e;
  EXPECT_FALSE(e.String("12a", 1, 128, digits));
  EXPECT_FALSE(e.String("\x80", 1, 128, PER::IA5Alphabet()));
  // Here the length breaks the rule, not a character: the size must be at least 1.
  EXPECT_FALSE(e.String("", 1, 128, digits));

  // Index 13 of a 13-character alphabet does not exist.
  const auto bytes = Bytes("00 d0");
  // The seven zero bits at the start are a length of one character; after alignment the nibble d
  // is its index.
  PER::Decoder d(bytes.data(), bytes.size());
  std::string v;
  EXPECT_FALSE(d.String(v, 1, 128, digits));
}

TEST(PerObjectIdentifier, EncodingsAndMalformedContents)
{
  // The first two arcs share one number, 40 times the first plus the second, so {2, 999} is 1079.
  // Each number is cut into 7-bit groups with the top bit set on all but the last: 1079 = 8 * 128
  // + 55 is 88 37.
  auto oid = [](auto& c, PER::ObjectIdentifier& v) { return c.ObjectId(v); };
  Check<PER::ObjectIdentifier>("H.225.0 version 4", {0, 0, 8, 2250, 0, 4}, oid, "06 00 08 91 4a 00 04");
  Check<PER::ObjectIdentifier>("H.245 version 7", {0, 0, 8, 245, 0, 7}, oid, "06 00 08 81 75 00 07");
  Check<PER::ObjectIdentifier>("joint arc", {2, 999}, oid, "02 88 37");

  // No contents at all, a first number whose last octet says more follows, the same in a later
  // number, and six groups that make 42 bits, more than a 32-bit arc holds.
  for (const char* hex : {"00", "01 80", "02 00 81", "06 ff ff ff ff ff 7f"}) {
    SCOPED_TRACE(hex);
    const auto bytes = Bytes(hex);
    PER::Decoder d(bytes.data(), bytes.size());
    PER::ObjectIdentifier v;
    EXPECT_FALSE(d.ObjectId(v));
  }
}

TEST(PerSequences, PreambleExtensionBitmapAndOpenTypes)
{
  // SEQUENCE { a INTEGER(0..7) OPTIONAL, ..., b NULL OPTIONAL, c INTEGER(0..255) }
  struct Value {
    std::optional<int> a;
    bool b = false;
    int c = 0;
    bool operator==(const Value&) const = default;
  };
  auto code = [](auto& c, Value& v) {
    bool opt[1] = {v.a.has_value()};
    // b is a NULL, so its presence is its whole value, while c is mandatory among the additions
    // and is marked present. An encoder therefore sets the extension bit for each Value.
    bool add[2] = {v.b, true};
    bool ext = PER::Any(add, 2);
    return c.Preamble(true, ext, opt, 1) &&
           PER::Optional(c, opt[0], v.a, [](auto& c, int& a) { return c.Integer(a, 0, 7); }) &&
           PER::Extensions(c, ext, add, 2, [&] {
             if (!PER::NullAddition(c, add[0]))
               return false;
             // Only a decoder learns b from the bitmap; when encoding, v.b is where the bit came
             // from.
             if constexpr (std::decay_t<decltype(c)>::IsDecoder)
               v.b = add[0];
             return PER::Addition(c, add[1], v.c, [](auto& s, int& x) { return s.Integer(x, 0, 255); });
           });
  };
  // ext 1, a present 1, a=5 (101), bitmap length 2 (0 000001), bits 1 1,
  // open type NULL (01 00), open type c (01 2a).
  Check<Value>("with additions", Value{5, true, 42}, code, "e8 1c 01 00 01 2a");

  // An older peer: no extension bit. A newer one: a third addition we
  // skip (length 3 bitmap 011, then two open types).
  const auto older = Bytes("00");
  PER::Decoder d1(older.data(), older.size());
  Value v1;
  ASSERT_TRUE(code(d1, v1));
  EXPECT_EQ(v1, Value{});
  // Bits 1 0 are extension and no a; 0 000010 is a bitmap of three; 011 leaves b out and marks c
  // and one addition this code does not know.
  const auto newer = Bytes("81 30 01 2a 02 ff ff");
  PER::Decoder d2(newer.data(), newer.size());
  Value v2;
  ASSERT_TRUE(code(d2, v2));
  EXPECT_EQ(v2, (Value{std::nullopt, false, 42}));
  // Values alone would not show that the unknown addition was passed over; the octet count does.
  EXPECT_EQ(d2.OctetsUsed(), newer.size());

  // An open type longer than what is left.
  const auto cut = Bytes("81 30 01 2a 05 ff ff");
  // The oversized length belongs to the addition that is merely skipped, so skipping must check it
  // too.
  PER::Decoder d3(cut.data(), cut.size());
  Value v3;
  EXPECT_FALSE(code(d3, v3));
}

TEST(PerRaw, KeptBitsGoBackOnlyAtTheirPhase)
{
  const auto bytes = Bytes("5a c3");
  PER::Decoder d(bytes.data(), bytes.size());
  bool skip = false;
  ASSERT_TRUE(d.GetBit(skip));
  PER::RawBits raw;
  ASSERT_TRUE(d.Raw(raw, [](PER::Decoder& dd) { return dd.SkipBits(10); }));
  // The phase is the bit position within an octet where the kept bits began. One bit was read
  // first, so it is 1.
  EXPECT_EQ(raw.phase, 1u);
  EXPECT_EQ(raw.bits, 10u);

  PER::Encoder same;
  same.PutBit(false);
  ASSERT_TRUE(same.RawToEnd(raw));
  EXPECT_EQ(Hex(same.Complete()), "5a c0");
  PER::Encoder shifted;
  // A fresh encoder stands at phase 0. Kept bits may contain alignment padding that is right only
  // at their old position, so they are refused.
  EXPECT_FALSE(shifted.RawToEnd(raw));
}

TEST(PerDecoder, NestingIsBounded)
{
  // Open types inside open types, one level each.
  std::vector<uint8_t> bytes = {0};
  // Each round puts a length octet in front of what is there. It stops before the result passes
  // 127 octets, the most a one-octet length can state.
  for (unsigned i = 0; i < PER::MaxDepth + 2; ++i) {
    std::vector<uint8_t> outer = {uint8_t(bytes.size())};
    outer.insert(outer.end(), bytes.begin(), bytes.end());
    if (outer.size() > 127)
      break;
    bytes = outer;
  }
  // A std::function can call itself by name through the capture. All lengths are consistent and
  // the innermost octet returns true, so a false result can come only from a refused level.
  std::function<bool(PER::Decoder&)> nest = [&](PER::Decoder& d) {
    if (d.BitsLeft() <= 8)
      return true;
    return d.OpenType([&](PER::Decoder& sub) { return nest(sub); });
  };
  PER::Decoder d(bytes.data(), bytes.size());
  EXPECT_FALSE(nest(d));
}

}  // namespace
