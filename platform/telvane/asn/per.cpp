// ASN.1 aligned PER (X.691). Clause numbers are those of X.691 (07/2002).
#include "per.h"

#include <algorithm>
#include <cstring>

namespace PER {

namespace {

// Bits needed for the values 0..x.
unsigned BitsFor(uint64_t x)
{
  // Counting shifts gives the index of the highest set bit plus one: 10 takes 4 bits, 255 takes 8,
  // and 0 takes none. A field with a single possible value therefore occupies no space.
  unsigned bits = 0;
  while (x != 0) {
    ++bits;
    x >>= 1;
  }
  return bits;
}

// Octets needed for the non-negative value x (at least one).
unsigned OctetsFor(uint64_t x)
{
  // The test stops at 8 octets because a shift by 64 would be undefined. 255 gives 1, 256 gives 2.
  unsigned octets = 1;
  while (octets < 8 && (x >> (8 * octets)) != 0)
    ++octets;
  return octets;
}

// Octets of the shortest two's-complement form of x.
unsigned SignedOctetsFor(int64_t x)
{
  unsigned octets = 1;
  // Each width holds -limit..limit-1, so 127 and -128 take one octet while 128 takes two, the
  // extra one keeping the sign bit clear. Eight octets hold any int64_t, so that width needs no
  // test, and its limit would not fit in the type.
  while (octets < 8) {
    const int64_t limit = int64_t(1) << (8 * octets - 1);
    if (x >= -limit && x < limit)
      break;
    ++octets;
  }
  return octets;
}

// 16.6 - 16.8, 26.5.7: bit-fields of up to 16 bits of fixed size are not aligned.
constexpr size_t UnalignedLimit = 16;

}  // namespace

// ---- Alphabet ----

Alphabet::Alphabet(std::string_view permitted, unsigned maxValue) : maxValue(maxValue)
{
  // The cast keeps characters above 0x7f from turning negative and widening to huge values.
  for (char ch : permitted)
    chars.push_back(static_cast<unsigned char>(ch));
  // ToValue and FromValue use binary search and, when indexed, the position in this list as the
  // encoded value. It must therefore be sorted and free of duplicates, and stay unchanged after
  // construction.
  std::sort(chars.begin(), chars.end());
  chars.erase(std::unique(chars.begin(), chars.end()), chars.end());

  // 27.5.2: b is the bits of N characters; the ALIGNED variant rounds it up
  // to a power of two; 27.5.4: characters are their own values when the
  // largest fits in that width, else their index in the sorted alphabet.
  const uint64_t count = chars.empty() ? uint64_t(maxValue) + 1 : chars.size();
  // Example: the 11 characters of " 0123456789" need BitsFor(10) = 4 bits, already a power of two.
  // The 128 values of an alphabet with maxValue 127 need 7, which is rounded up to 8.
  const unsigned b = BitsFor(count - 1);
  bits = 0;
  if (b > 0) {
    bits = 1;
    while (bits < b)
      bits <<= 1;
  }
  const uint64_t largest = chars.empty() ? maxValue : chars.back();
  // In the digit example the largest character is '9' (57), above the 15 that 4 bits can hold, so
  // indexes are sent: space is 0, '0' is 1, '9' is 10. With one permitted character the width is 0
  // and its index 0 is implied.
  indexed = largest > (bits >= 32 ? UINT32_MAX : (uint64_t(1) << bits) - 1);
}

bool Alphabet::ToValue(char32_t ch, unsigned& value) const
{
  // An empty list means a plain range 0..maxValue, where each character is its own value. Sending
  // is strict about maxValue, whereas FromValue takes whatever the width can carry.
  if (chars.empty()) {
    if (ch > maxValue)
      return false;
    value = ch;
    return true;
  }
  const auto it = std::lower_bound(chars.begin(), chars.end(), ch);
  if (it == chars.end() || *it != ch)
    return false;
  value = indexed ? unsigned(it - chars.begin()) : unsigned(ch);
  return true;
}

bool Alphabet::FromValue(unsigned value, char32_t& ch) const
{
  if (chars.empty()) {
    // Whatever fits the width: peers put 8-bit text in IA5String fields,
    // and refusing the whole message for it helps nobody.
    if (bits < 32 && value >= (1u << bits))
      return false;
    ch = value;
    return true;
  }
  if (indexed) {
    if (value >= chars.size())
      return false;
    ch = chars[value];
    return true;
  }
  // Without indexing, the width may carry values outside the permitted set, so membership has to
  // be checked on receipt.
  if (!std::binary_search(chars.begin(), chars.end(), char32_t(value)))
    return false;
  ch = value;
  return true;
}

const Alphabet& IA5Alphabet()
{
  static const Alphabet alphabet("", 127);
  return alphabet;
}

const Alphabet& NumericAlphabet()
{
  static const Alphabet alphabet(" 0123456789");
  return alphabet;
}

const Alphabet& BMPAlphabet()
{
  static const Alphabet alphabet("", 65535);
  return alphabet;
}

// ---- Encoder ----

std::vector<uint8_t> Encoder::Complete() const
{
  // 10.1.3: a complete encoding is at least one octet.
  if (buffer.empty())
    return {0};
  return buffer;
}

// The buffer gains a zero octet whenever a bit falls on an octet boundary, so it always holds
// bitCount / 8 octets, rounded up. Bits fill each octet from the top, and the ones not yet written
// stay zero.
void Encoder::PutBit(bool bit)
{
  const unsigned offset = bitCount % 8;
  if (offset == 0)
    buffer.push_back(0);
  if (bit)
    buffer.back() |= uint8_t(0x80 >> offset);
  ++bitCount;
}

void Encoder::PutBits(uint64_t value, unsigned count)
{
  // The most significant of the low count bits goes first; bits of value above count are dropped
  // silently, so the range must be checked beforehand.
  while (count > 0) {
    --count;
    PutBit(((value >> count) & 1) != 0);
  }
}

void Encoder::Align()
{
  // Only the counter moves. The rest of the last octet is already zero, so it serves as padding,
  // and the next PutBit opens a new octet.
  bitCount = (bitCount + 7) / 8 * 8;
}

void Encoder::PutOctets(const uint8_t* data, size_t count)
{
  // On an octet boundary the buffer has no partly used octet, so whole octets can be appended.
  // bitCount must advance with them or later bits would land in the wrong octet.
  if (bitCount % 8 == 0) {
    buffer.insert(buffer.end(), data, data + count);
    bitCount += 8 * count;
    return;
  }
  for (size_t i = 0; i < count; ++i)
    PutBits(data[i], 8);
}

void Encoder::PutBitRun(const uint8_t* data, size_t bits)
{
  for (size_t i = 0; i < bits; ++i)
    PutBit((data[i / 8] & (0x80 >> (i % 8))) != 0);
}

// 10.5.7
bool Encoder::ConstrainedWholeNumber(uint64_t offset, uint64_t range)
{
  // A range of 0 stands for the full 2^64 values, which uint64_t cannot express, so no offset is
  // out of bounds then. The Put methods do not check values, so this is where an oversized offset
  // is caught.
  if (range != 0 && offset >= range)
    return false;
  if (range == 1)
    return true;
  // Small ranges are packed in place without alignment: range 100 takes BitsFor(99) = 7 bits.
  if (range != 0 && range <= 255) {
    PutBits(offset, BitsFor(range - 1));
    return true;
  }
  if (range == 256) {
    Align();
    PutBits(offset, 8);
    return true;
  }
  if (range != 0 && range <= 65536) {
    Align();
    PutBits(offset, 16);
    return true;
  }
  // 10.5.7.4: the octets of the offset, with their count as a constrained
  // length 1..octets of the largest offset.
  const unsigned octets = OctetsFor(offset);
  // With range 0 the subtraction wraps to the largest uint64_t, giving 8 octets as intended.
  // Example: range 100000 allows up to 3 octets; offset 300 needs 2, so the count is sent as 1 in
  // 2 bits, then come padding and 01 2C. The recursion ends at once because its range is at most
  // 8.
  const unsigned maxOctets = OctetsFor(range - 1);
  if (!ConstrainedWholeNumber(octets - 1, maxOctets))
    return false;
  Align();
  PutBits(offset, 8 * octets);
  return true;
}

bool Encoder::CountedOctets(uint64_t value, unsigned octets)
{
  if (!LengthDeterminant(octets))
    return false;
  // The length determinant leaves the position on an octet boundary, so the value needs no further
  // alignment.
  PutBits(value, 8 * octets);
  return true;
}

// 10.7
bool Encoder::SemiConstrainedWholeNumber(uint64_t offset)
{
  return CountedOctets(offset, OctetsFor(offset));
}

// 10.8
bool Encoder::UnconstrainedWholeNumber(int64_t value)
{
  // The cast keeps the two's-complement pattern and PutBits takes its low octets: -1 is sent as 01
  // FF, 128 as 02 00 80.
  return CountedOctets(static_cast<uint64_t>(value), SignedOctetsFor(value));
}

// 10.6
bool Encoder::NormallySmallNumber(uint64_t value)
{
  // Values up to 63 cost 7 bits in all. 64 is sent as a 1 bit, padding, a count octet 01 and then
  // 40.
  if (value <= 63) {
    PutBit(false);
    PutBits(value, 6);
    return true;
  }
  PutBit(true);
  return SemiConstrainedWholeNumber(value);
}

// 10.9.3.4
bool Encoder::NormallySmallLength(size_t length)
{
  // The short form stores length - 1, so that 1..64 fit in 6 bits; zero has no representation
  // there and is refused.
  if (length == 0)
    return false;
  if (length <= 64) {
    PutBit(false);
    PutBits(length - 1, 6);
    return true;
  }
  PutBit(true);
  return LengthDeterminant(length);
}

// 10.9.3.6 - 10.9.3.7; 10.9.3.8 (fragments of 16K) is refused.
bool Encoder::LengthDeterminant(size_t length)
{
  Align();
  if (length < 128) {
    PutBits(length, 8);
    return true;
  }
  if (length < 16384) {
    // The top bits 10 mark the two-octet form, leaving 14 bits for the length: 300 becomes 81 2C.
    PutBits(0x8000 | length, 16);
    return true;
  }
  return false;
}

bool Encoder::Length(const size_t& n, size_t lb, size_t ub)
{
  if (n < lb || n > ub)
    return false;
  // With an upper bound below 65536 the length is sent as its distance from lb, and not at all
  // when the size is fixed. With 2..5, a length of 4 is the value 2 in 2 bits. Otherwise the
  // length itself is sent and lb serves only as a check.
  if (ub < 65536) {
    if (lb == ub)
      return true;
    return ConstrainedWholeNumber(n - lb, uint64_t(ub - lb) + 1);
  }
  return LengthDeterminant(n);
}

// 18.1 - 18.3
bool Encoder::Preamble(bool extensible, const bool& ext, const bool* optional, size_t count)
{
  // An extensible type always spends this bit, even with no extensions to send. Under rootOnly it
  // is 0 whatever ext says. A type that is not extensible has no place for the bit, so extensions
  // there are an error.
  if (extensible)
    PutBit(ext && !rootOnly);
  else if (ext)
    return false;
  for (size_t i = 0; i < count; ++i)
    PutBit(optional[i]);
  return true;
}

// 18.7 - 18.8
bool Encoder::ExtensionBitmap(const bool* present, size_t known, size_t& unknown)
{
  // The sender has no additions beyond the ones it knows, so this is 0; the decoder's counterpart
  // counts them. A known of 0 fails, since the bitmap length cannot be zero.
  unknown = 0;
  if (!NormallySmallLength(known))
    return false;
  for (size_t i = 0; i < known; ++i)
    PutBit(present[i]);
  return true;
}

bool Encoder::FixedOctets(const uint8_t* data, size_t count)
{
  // 16.6 - 16.7
  if (count == 0)
    return true;
  // One or two octets go out at the current bit position, without padding; from three on they are
  // aligned first.
  if (count * 8 <= UnalignedLimit) {
    for (size_t i = 0; i < count; ++i)
      PutBits(data[i], 8);
    return true;
  }
  if (count >= 65536)
    return false;
  Align();
  PutOctets(data, count);
  return true;
}

// 16
bool Encoder::OctetString(const std::vector<uint8_t>& v, size_t lb, size_t ub)
{
  if (lb == ub && ub < 65536) {
    if (v.size() != ub)
      return false;
    return FixedOctets(v.data(), v.size());
  }
  if (!Length(v.size(), lb, ub))
    return false;
  // An empty string adds no padding after its length. The decoder skips alignment in the same
  // case, and the two must agree or the following fields shift.
  if (!v.empty()) {
    Align();
    PutOctets(v.data(), v.size());
  }
  return true;
}

// 15
bool Encoder::Bits(const BitString& v, size_t lb, size_t ub)
{
  // A bit count larger than the stored octets would make PutBitRun read past the end of the
  // vector.
  if (v.bytes.size() * 8 < v.bits)
    return false;
  if (lb == ub && ub < 65536) {
    if (v.bits != ub)
      return false;
    if (v.bits > UnalignedLimit)
      Align();
    PutBitRun(v.bytes.data(), v.bits);
    return true;
  }
  if (!Length(v.bits, lb, ub))
    return false;
  if (v.bits > 0) {
    Align();
    PutBitRun(v.bytes.data(), v.bits);
  }
  return true;
}

// 23, with the contents octets of X.690 8.19.
bool Encoder::ObjectId(const ObjectIdentifier& v)
{
  // The first two arcs share one number, 40 * v[0] + v[1]. Under 0 and 1 the second arc must stay
  // below 40, or it would read back as belonging to the next root.
  if (v.size() < 2 || v[0] > 2 || (v[0] < 2 && v[1] >= 40))
    return false;
  std::vector<uint8_t> contents;
  auto subidentifier = [&](uint64_t value) {
    // Ten groups of 7 bits cover any uint64_t.
    uint8_t groups[10];
    unsigned n = 0;
    do {
      groups[n++] = uint8_t(value & 0x7f);
      value >>= 7;
    } while (value != 0);
    // Groups were collected lowest first and are emitted highest first, with the top bit set on
    // all but the last. For 2.100 the joint number is 180, which gives 81 34.
    while (n > 1)
      contents.push_back(uint8_t(0x80 | groups[--n]));
    contents.push_back(groups[0]);
  };
  subidentifier(uint64_t(v[0]) * 40 + v[1]);
  for (size_t i = 2; i < v.size(); ++i)
    subidentifier(v[i]);
  if (!LengthDeterminant(contents.size()))
    return false;
  PutOctets(contents.data(), contents.size());
  return true;
}

// 27.5
bool Encoder::Characters(const std::u32string& chars, size_t lb, size_t ub, const Alphabet& alphabet)
{
  const size_t n = chars.size();
  const unsigned b = alphabet.Bits();
  if (lb == ub && ub < 65536) {
    if (n != ub)
      return false;
    // Alignment depends on the total size in bits: four 4-bit characters are sent in place, five
    // are aligned.
    if (n * b > UnalignedLimit)
      Align();
  }
  else {
    if (!Length(n, lb, ub))
      return false;
    // For variable sizes the upper bound decides, not the actual length. Unbounded is tested first
    // so that the product is not formed from it.
    if (n > 0 && (ub == Unbounded || ub * b > UnalignedLimit))
      Align();
  }
  for (char32_t ch : chars) {
    unsigned value = 0;
    // A character outside the alphabet is found only here, after the length and earlier characters
    // were written. Output already written is not rolled back on failure.
    if (!alphabet.ToValue(ch, value))
      return false;
    PutBits(value, b);
  }
  return true;
}

bool Encoder::String(const std::string& v, size_t lb, size_t ub, const Alphabet& alphabet)
{
  std::u32string chars;
  chars.reserve(v.size());
  // Going through unsigned char makes each byte a value 0..255; a negative char would otherwise
  // widen to a huge one.
  for (char ch : v)
    chars.push_back(static_cast<unsigned char>(ch));
  return Characters(chars, lb, ub, alphabet);
}

bool Encoder::BMPString(const std::u16string& v, size_t lb, size_t ub)
{
  return Characters(std::u32string(v.begin(), v.end()), lb, ub, BMPAlphabet());
}

bool Encoder::GeneralString(const std::string& v)
{
  if (!LengthDeterminant(v.size()))
    return false;
  PutOctets(reinterpret_cast<const uint8_t*>(v.data()), v.size());
  return true;
}

// 10.2
bool Encoder::RawOpenType(const std::vector<uint8_t>& contents)
{
  if (!LengthDeterminant(contents.size()))
    return false;
  PutOctets(contents.data(), contents.size());
  return true;
}

bool Encoder::PutRaw(const RawBits& v)
{
  if (v.bits == 0)
    return true;
  // Captured bits may include padding that was right only for their original place in an octet.
  // They can be replayed only where the position has the same phase, as recorded by
  // Decoder::CopyBits.
  if (bitCount % 8 != v.phase || v.bytes.size() * 8 < v.bits)
    return false;
  PutBitRun(v.bytes.data(), v.bits);
  return true;
}

// ---- Decoder ----

Decoder::Decoder(const uint8_t* data, size_t size, unsigned depth)
    : data(data), bitSize(data != nullptr ? size * 8 : 0), depth(depth)
{
}

bool Decoder::GetBit(bool& bit)
{
  // A decoder built on a null pointer has bitSize 0, so this test fails before data is touched.
  if (position >= bitSize)
    return false;
  bit = (data[position / 8] & (0x80 >> (position % 8))) != 0;
  ++position;
  return true;
}

bool Decoder::GetBits(unsigned count, uint64_t& value)
{
  if (count > 64 || count > BitsLeft())
    return false;
  value = 0;
  while (count > 0) {
    // Each round takes what is left of the current octet or of the request, whichever is smaller.
    // Reading 4 bits at offset 6 takes 2 from the end of one octet and 2 from the top of the next.
    const unsigned offset = position % 8;
    const unsigned take = std::min(count, 8 - offset);
    const unsigned octet = data[position / 8];
    const unsigned bits = (octet >> (8 - offset - take)) & ((1u << take) - 1);
    value = (value << take) | bits;
    position += take;
    count -= take;
  }
  return true;
}

bool Decoder::Align()
{
  // The buffer is whole octets, so the padding is always there.
  position = (position + 7) / 8 * 8;
  return position <= bitSize;
}

bool Decoder::GetOctets(uint8_t* out, size_t count)
{
  // Dividing the bits left, instead of multiplying count by 8, avoids overflow for large counts.
  if (count > BitsLeft() / 8)
    return false;
  if (position % 8 == 0) {
    // An empty vector may hand in a null pointer, which memcpy must not receive even for zero
    // octets.
    if (count > 0)
      std::memcpy(out, data + position / 8, count);
    position += 8 * count;
    return true;
  }
  for (size_t i = 0; i < count; ++i) {
    uint64_t value = 0;
    if (!GetBits(8, value))
      return false;
    out[i] = uint8_t(value);
  }
  return true;
}

bool Decoder::SkipBits(size_t count)
{
  if (count > BitsLeft())
    return false;
  position += count;
  return true;
}

bool Decoder::ConstrainedWholeNumber(uint64_t range, uint64_t& offset)
{
  offset = 0;
  if (range == 1)
    return true;
  if (range != 0 && range <= 255) {
    if (!GetBits(BitsFor(range - 1), offset))
      return false;
  }
  else if (range == 256) {
    if (!Align() || !GetBits(8, offset))
      return false;
  }
  else if (range != 0 && range <= 65536) {
    if (!Align() || !GetBits(16, offset))
      return false;
  }
  else {
    // The count arrives as octets - 1, so one is added back below. maxOctets is at most 8, which
    // keeps the read within the 64 bits GetBits allows.
    const unsigned maxOctets = OctetsFor(range - 1);
    uint64_t octets = 0;
    if (!ConstrainedWholeNumber(maxOctets, octets))
      return false;
    if (!Align() || !GetBits(unsigned(8 * (octets + 1)), offset))
      return false;
  }
  // The field can hold more than the range: range 100 uses 7 bits, so 100..127 could arrive and
  // are refused here.
  return range == 0 || offset < range;
}

bool Decoder::SemiConstrainedWholeNumber(uint64_t& offset)
{
  size_t octets = 0;
  // More than 8 octets would not fit in the result. A count of zero is accepted and yields 0.
  if (!LengthDeterminant(octets) || octets > 8)
    return false;
  return GetBits(unsigned(8 * octets), offset);
}

bool Decoder::UnconstrainedWholeNumber(int64_t& value)
{
  size_t octets = 0;
  if (!LengthDeterminant(octets) || octets == 0 || octets > 8)
    return false;
  uint64_t bits = 0;
  if (!GetBits(unsigned(8 * octets), bits))
    return false;
  // Copies the sign bit into the upper octets, so the single octet FF becomes -1. Eight octets are
  // left out because they fill the type already and a shift by 64 would be undefined.
  if (octets < 8 && (bits & (uint64_t(1) << (8 * octets - 1))) != 0)
    bits |= ~uint64_t(0) << (8 * octets);
  value = static_cast<int64_t>(bits);
  return true;
}

bool Decoder::NormallySmallNumber(uint64_t& value)
{
  bool large = false;
  if (!GetBit(large))
    return false;
  if (!large)
    return GetBits(6, value);
  return SemiConstrainedWholeNumber(value);
}

bool Decoder::NormallySmallLength(size_t& length)
{
  bool large = false;
  if (!GetBit(large))
    return false;
  if (!large) {
    uint64_t value = 0;
    if (!GetBits(6, value))
      return false;
    length = size_t(value) + 1;
    return true;
  }
  // The long form can carry a zero that the short form cannot express, so it is refused
  // explicitly.
  return LengthDeterminant(length) && length > 0;
}

bool Decoder::LengthDeterminant(size_t& length)
{
  uint64_t first = 0;
  if (!Align() || !GetBits(8, first))
    return false;
  if ((first & 0x80) == 0) {
    length = size_t(first);
    return true;
  }
  if ((first & 0xc0) == 0x80) {
    uint64_t second = 0;
    if (!GetBits(8, second))
      return false;
    // Drops the two marker bits and joins the other 14: 81 2C gives 1 * 256 + 44 = 300.
    length = size_t(((first & 0x3f) << 8) | second);
    return true;
  }
  return false;  // fragmented: refused
}

bool Decoder::Length(size_t& n, size_t lb, size_t ub)
{
  // With lb above ub, the subtraction below would wrap to a huge range.
  if (lb > ub)
    return false;
  if (ub < 65536) {
    if (lb == ub) {
      n = lb;
      return true;
    }
    uint64_t offset = 0;
    if (!ConstrainedWholeNumber(uint64_t(ub - lb) + 1, offset))
      return false;
    n = lb + size_t(offset);
    return true;
  }
  if (!LengthDeterminant(n))
    return false;
  return n >= lb && n <= ub;
}

bool Decoder::Preamble(bool extensible, bool& ext, bool* optional, size_t count)
{
  ext = false;
  if (extensible && !GetBit(ext))
    return false;
  for (size_t i = 0; i < count; ++i)
    if (!GetBit(optional[i]))
      return false;
  return true;
}

bool Decoder::ExtensionBitmap(bool* present, size_t known, size_t& unknown)
{
  unknown = 0;
  size_t n = 0;
  // Every announced bit must be present in the input, so a false length fails before the loop
  // starts.
  if (!NormallySmallLength(n) || n > BitsLeft())
    return false;
  for (size_t i = 0; i < n; ++i) {
    bool bit = false;
    if (!GetBit(bit))
      return false;
    // A peer may send a longer bitmap than is known here. Set bits past known are only counted;
    // each stands for an open type that follows, which is what SkipOpenTypes can pass over.
    if (i < known)
      present[i] = bit;
    else if (bit)
      ++unknown;
  }
  // A shorter bitmap leaves the remaining additions absent. Clearing them keeps old array contents
  // from being taken for presence.
  for (size_t i = n; i < known; ++i)
    present[i] = false;
  return true;
}

bool Decoder::OpenTypeContents(const uint8_t*& contents, size_t& size)
{
  if (!LengthDeterminant(size) || size > BitsLeft() / 8)
    return false;
  // The result points into the decoder's own input and is valid only while that buffer lives. The
  // position moves past the whole contents at once, so reading on does not depend on how the
  // contents are interpreted.
  contents = data + position / 8;
  position += 8 * size;
  return true;
}

bool Decoder::SkipOpenType()
{
  const uint8_t* contents = nullptr;
  size_t size = 0;
  return OpenTypeContents(contents, size);
}

bool Decoder::SkipOpenTypes(size_t count)
{
  for (size_t i = 0; i < count; ++i)
    if (!SkipOpenType())
      return false;
  return true;
}

bool Decoder::RawOpenType(std::vector<uint8_t>& contents)
{
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  if (!OpenTypeContents(bytes, size))
    return false;
  contents.assign(bytes, bytes + size);
  return true;
}

bool Decoder::FixedOctets(uint8_t* out, size_t count)
{
  if (count == 0)
    return true;
  // Mirrors Encoder::FixedOctets: up to two octets sit at the current bit position, longer ones
  // start on an octet boundary.
  if (count * 8 > UnalignedLimit && !Align())
    return false;
  return GetOctets(out, count);
}

// 15.8 - 15.11, 16.6 - 16.8: fixed sizes have no length, and the units are
// aligned unless the string is fixed and at most 16 bits long.
bool Decoder::StringSize(size_t& n, size_t lb, size_t ub, size_t unitBits)
{
  n = 0;
  if (lb == ub && ub < 65536)
    n = ub;
  else if (!Length(n, lb, ub))
    return false;
  // Returns before aligning, as the encoder writes no padding for an empty string.
  if (n == 0)
    return true;
  if ((lb != ub || n * unitBits > UnalignedLimit) && !Align())
    return false;
  // Checks the size against the remaining input before callers allocate for it, so a short message
  // cannot claim a large string. The division avoids overflow in n * unitBits.
  return n <= BitsLeft() / unitBits;
}

bool Decoder::OctetString(std::vector<uint8_t>& v, size_t lb, size_t ub)
{
  v.clear();
  size_t n = 0;
  if (!StringSize(n, lb, ub, 8))
    return false;
  v.resize(n);
  return GetOctets(v.data(), n);
}

bool Decoder::Bits(BitString& v, size_t lb, size_t ub)
{
  v = BitString();
  size_t n = 0;
  if (!StringSize(n, lb, ub, 1))
    return false;
  v.bits = n;
  v.bytes.assign((n + 7) / 8, 0);
  for (size_t i = 0; i < n; ++i) {
    bool bit = false;
    // The result can be ignored because StringSize has already confirmed that n bits remain.
    GetBit(bit);
    if (bit)
      v.bytes[i / 8] |= uint8_t(0x80 >> (i % 8));
  }
  return true;
}

bool Decoder::ObjectId(ObjectIdentifier& v)
{
  v.clear();
  size_t n = 0;
  if (!LengthDeterminant(n) || n == 0 || n > BitsLeft() / 8)
    return false;
  const uint8_t* contents = data + position / 8;
  position += 8 * n;
  uint64_t value = 0;
  bool inSubidentifier = false;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t octet = contents[i];
    if (!inSubidentifier && octet == 0x80)
      return false;  // X.690 8.19.2: no leading 0x80
    value = (value << 7) | (octet & 0x7f);
    // The joint first number can reach 2 * 40 + UINT32_MAX, hence the extra 80. Checking after
    // every octet also keeps the next shift by 7 from overflowing.
    if (value > (uint64_t(UINT32_MAX) + 80))
      return false;
    inSubidentifier = (octet & 0x80) != 0;
    if (inSubidentifier)
      continue;
    if (v.empty()) {
      // Undoes 40 * first + second: 39 is 0.39, 79 is 1.39 and 180 is 2.100. Everything from 80 up
      // belongs to root 2, whose second arc may exceed 39.
      const uint32_t first = value < 40 ? 0 : value < 80 ? 1 : 2;
      v.push_back(first);
      v.push_back(uint32_t(value - 40 * first));
    }
    else {
      if (value > UINT32_MAX)
        return false;
      v.push_back(uint32_t(value));
    }
    value = 0;
  }
  // A set top bit on the last octet means the final number was cut off.
  return !inSubidentifier;
}

bool Decoder::Characters(std::u32string& chars, size_t lb, size_t ub, const Alphabet& alphabet)
{
  chars.clear();
  const unsigned b = alphabet.Bits();
  size_t n = 0;
  if (lb == ub && ub < 65536) {
    n = ub;
    // The alignment conditions must match Encoder::Characters exactly, including the use of ub
    // rather than n for variable sizes; otherwise every later field is read from the wrong place.
    if (n * b > UnalignedLimit && !Align())
      return false;
  }
  else {
    if (!Length(n, lb, ub))
      return false;
    if (n > 0 && (ub == Unbounded || ub * b > UnalignedLimit) && !Align())
      return false;
  }
  // Bounds the reservation by the input left. Characters of width 0 take no input, so the check is
  // skipped for them, but both length forms keep n below 65536.
  if (b > 0 && n > BitsLeft() / b)
    return false;
  chars.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    uint64_t value = 0;
    char32_t ch = 0;
    if (!GetBits(b, value) || !alphabet.FromValue(unsigned(value), ch))
      return false;
    chars.push_back(ch);
  }
  return true;
}

bool Decoder::String(std::string& v, size_t lb, size_t ub, const Alphabet& alphabet)
{
  std::u32string chars;
  if (!Characters(chars, lb, ub, alphabet))
    return false;
  v.clear();
  for (char32_t ch : chars) {
    // An alphabet can hold values wider than a char, and the cast would silently cut them off.
    if (ch > 0xff)
      return false;
    v.push_back(static_cast<char>(ch));
  }
  return true;
}

bool Decoder::BMPString(std::u16string& v, size_t lb, size_t ub)
{
  std::u32string chars;
  if (!Characters(chars, lb, ub, BMPAlphabet()))
    return false;
  // The BMP alphabet is 16 bits wide, so narrowing each value to char16_t loses nothing.
  v.assign(chars.begin(), chars.end());
  return true;
}

bool Decoder::GeneralString(std::string& v)
{
  size_t n = 0;
  if (!LengthDeterminant(n) || n > BitsLeft() / 8)
    return false;
  v.assign(reinterpret_cast<const char*>(data + position / 8), n);
  position += 8 * n;
  return true;
}

void Decoder::CopyBits(size_t from, RawBits& v) const
{
  // Copies the bits from an earlier position up to the current one, so from must not lie beyond
  // it. The bits are shifted to start at the top of the first octet, and phase keeps their
  // original offset for PutRaw to check.
  v.phase = unsigned(from % 8);
  v.bits = position - from;
  v.bytes.assign((v.bits + 7) / 8, 0);
  for (size_t i = 0; i < v.bits; ++i) {
    const size_t at = from + i;
    if ((data[at / 8] & (0x80 >> (at % 8))) != 0)
      v.bytes[i / 8] |= uint8_t(0x80 >> (i % 8));
  }
}

bool Decoder::RawToEnd(RawBits& v)
{
  const size_t start = position;
  // Moves to the end first because CopyBits takes the current position as its end. Trailing
  // padding of the message is captured too.
  position = bitSize;
  CopyBits(start, v);
  return true;
}

}  // namespace PER
