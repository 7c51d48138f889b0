// ASN.1 Packed Encoding Rules, ALIGNED variant (ITU-T X.691), as H.225.0 and
// H.245 use them.
//
// Usage. Every message type describes its encoding once, as a template
//
//   template <class C> bool Code(C& c, SomeType& v);
//
// that runs on an Encoder (which reads `v`) or on a Decoder (which fills
// `v`). Both coders offer the same operations with the same signatures, so the
// two directions cannot drift apart:
//
//   bool opt[1] = {v.port.has_value()};  // inputs to the encoder,
//   bool ext = false;                    // outputs of the decoder
//   return c.Preamble(true, ext, opt, 1) && c.Integer(v.number, 0, 255) &&
//          PER::Optional(c, opt[0], v.port, [](auto& c, auto& p) { return c.Integer(p, 0, 65535); }) &&
//          PER::Extensions(c, ext);  // skips additions of later versions
//
//   PER::Encoder e; if (Code(e, value)) bytes = e.Complete();
//   PER::Decoder d(bytes.data(), bytes.size()); bool ok = Code(d, value);
//
// Most callers use the Encode/Decode functions of h225.h and h245.h instead.
//
// The Decoder never reads past its buffer: every read is checked against the
// bits left, every length is checked against what is left, nesting is
// bounded, and any violation makes the operation return false (the message is
// malformed). Lengths of 16K and more (X.691 fragmentation) are refused in
// both directions; no H.225.0 or H.245 message we exchange needs them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace PER {

inline constexpr size_t Unbounded = SIZE_MAX;

// Nesting allowed for open types and recursive types.
inline constexpr unsigned MaxDepth = 48;

// Arcs of an OBJECT IDENTIFIER, e.g. {0, 0, 8, 2250, 0, 4}.
using ObjectIdentifier = std::vector<uint32_t>;

struct BitString {
  std::vector<uint8_t> bytes;  // first bit is the top bit of bytes[0]
  size_t bits = 0;
  bool operator==(const BitString&) const = default;
};

// An encoding kept without being understood: a run of `bits` bits that
// started `phase` bits after an octet boundary. It can be written back only
// at the same phase, because alignment inside it is relative to the octets.
struct RawBits {
  std::vector<uint8_t> bytes;
  size_t bits = 0;
  unsigned phase = 0;
  bool operator==(const RawBits&) const = default;
};

// A CHOICE whose alternatives are all NULL (or whose extension alternatives
// we only tell apart): the alternative's index, with the open-type contents
// of an extension alternative other than a NULL (written back as a NULL when
// empty). E is an enum class numbered like the ASN.1 alternatives.
template <class E>
struct Choice {
  E index{};
  std::vector<uint8_t> contents;
  Choice() = default;
  Choice(E e) : index(e) {}
  bool operator==(E e) const { return index == e; }
  bool operator==(const Choice&) const = default;
};

// The permitted alphabet of a known-multiplier character string and the
// width of one character in the ALIGNED variant (X.691 27.5.2 - 27.5.4).
class Alphabet {
 public:
  // `permitted` holds the permitted characters in any order; empty means
  // every character of the type (IA5String: 0..127).
  explicit Alphabet(std::string_view permitted, unsigned maxValue = 127);

  unsigned Bits() const { return bits; }
  bool Indexed() const { return indexed; }
  // Value written for a character, or false when it is not permitted.
  bool ToValue(char32_t ch, unsigned& value) const;
  bool FromValue(unsigned value, char32_t& ch) const;

 private:
  std::vector<char32_t> chars;  // sorted; empty for "all values up to maxValue"
  unsigned maxValue;
  unsigned bits = 0;
  bool indexed = false;
};

const Alphabet& IA5Alphabet();      // IA5String
const Alphabet& NumericAlphabet();  // NumericString: space and digits
const Alphabet& BMPAlphabet();      // BMPString: 16 bits per character

class Encoder {
 public:
  static constexpr bool IsDecoder = false;

  Encoder() = default;

  // Leaves out every extension addition: extensible SEQUENCEs go out with
  // their root only, as encodings of the first versions of a protocol.
  void SetRootOnly(bool on) { rootOnly = on; }
  bool IsRootOnly() const { return rootOnly; }

  // The complete encoding: padded to whole octets, one zero octet when empty.
  std::vector<uint8_t> Complete() const;
  size_t Position() const { return bitCount; }

  // Raw bit-stream operations.
  void PutBit(bool bit);
  void PutBits(uint64_t value, unsigned count);  // count <= 64, msb first
  void Align();
  void PutOctets(const uint8_t* data, size_t count);
  void PutBitRun(const uint8_t* data, size_t bits);

  // X.691 building blocks.
  bool ConstrainedWholeNumber(uint64_t offset, uint64_t range);  // range 0 = 2^64
  bool SemiConstrainedWholeNumber(uint64_t offset);
  bool UnconstrainedWholeNumber(int64_t value);
  bool NormallySmallNumber(uint64_t value);
  bool NormallySmallLength(size_t length);
  bool LengthDeterminant(size_t length);  // unconstrained (general) form

  // Operations shared with the Decoder.
  bool Boolean(const bool& v) { PutBit(v); return true; }
  template <class T> bool Integer(const T& v, int64_t lb, int64_t ub);
  template <class T> bool ExtensibleInteger(const T& v, int64_t lb, int64_t ub);
  template <class T> bool SemiConstrained(const T& v, int64_t lb);
  bool Unconstrained(const int64_t& v) { return UnconstrainedWholeNumber(v); }
  // CHOICE index or ENUMERATED value: the root has `rootCount` entries.
  template <class T> bool Index(const T& v, unsigned rootCount, bool extensible);
  bool Length(const size_t& n, size_t lb, size_t ub);
  bool Preamble(bool extensible, const bool& ext, const bool* optional, size_t count);
  bool ExtensionBitmap(const bool* present, size_t known, size_t& unknown);
  bool SkipOpenTypes(size_t) { return true; }
  bool SkipOpenType() { return false; }  // never asked: absent when encoding
  bool OctetString(const std::vector<uint8_t>& v, size_t lb = 0, size_t ub = Unbounded);
  template <size_t N> bool OctetString(const std::array<uint8_t, N>& v) { return FixedOctets(v.data(), N); }
  bool FixedOctets(const uint8_t* data, size_t count);
  bool Bits(const BitString& v, size_t lb = 0, size_t ub = Unbounded);
  bool ObjectId(const ObjectIdentifier& v);
  bool String(const std::string& v, size_t lb, size_t ub, const Alphabet& alphabet);
  bool BMPString(const std::u16string& v, size_t lb, size_t ub);
  bool GeneralString(const std::string& v);  // not known-multiplier: length and octets
  template <class F> bool OpenType(F&& code);
  bool RawOpenType(const std::vector<uint8_t>& contents);
  template <class F> bool Raw(const RawBits& v, F&&) { return PutRaw(v); }
  bool RawToEnd(const RawBits& v) { return PutRaw(v); }
  bool Enter() { return true; }
  void Leave() {}

 private:
  bool PutRaw(const RawBits& v);
  // A general length of `octets`, then the low octets of `value`.
  bool CountedOctets(uint64_t value, unsigned octets);
  bool Characters(const std::u32string& chars, size_t lb, size_t ub, const Alphabet& alphabet);

  std::vector<uint8_t> buffer;
  size_t bitCount = 0;
  bool rootOnly = false;
};

class Decoder {
 public:
  static constexpr bool IsDecoder = true;

  Decoder(const uint8_t* data, size_t size, unsigned depth = 0);

  size_t Position() const { return position; }
  size_t BitsLeft() const { return bitSize - position; }
  // Octets taken so far by a complete encoding (padding included).
  size_t OctetsUsed() const { return (position + 7) / 8; }

  // Raw bit-stream operations.
  bool GetBit(bool& bit);
  bool GetBits(unsigned count, uint64_t& value);  // count <= 64
  bool Align();
  bool GetOctets(uint8_t* data, size_t count);
  bool SkipBits(size_t count);

  // X.691 building blocks.
  bool ConstrainedWholeNumber(uint64_t range, uint64_t& offset);
  bool SemiConstrainedWholeNumber(uint64_t& offset);
  bool UnconstrainedWholeNumber(int64_t& value);
  bool NormallySmallNumber(uint64_t& value);
  bool NormallySmallLength(size_t& length);
  bool LengthDeterminant(size_t& length);

  // Operations shared with the Encoder.
  bool Boolean(bool& v) { return GetBit(v); }
  template <class T> bool Integer(T& v, int64_t lb, int64_t ub);
  template <class T> bool ExtensibleInteger(T& v, int64_t lb, int64_t ub);
  template <class T> bool SemiConstrained(T& v, int64_t lb);
  bool Unconstrained(int64_t& v) { return UnconstrainedWholeNumber(v); }
  template <class T> bool Index(T& v, unsigned rootCount, bool extensible);
  bool Length(size_t& n, size_t lb, size_t ub);
  bool Preamble(bool extensible, bool& ext, bool* optional, size_t count);
  bool ExtensionBitmap(bool* present, size_t known, size_t& unknown);
  bool SkipOpenTypes(size_t count);
  bool SkipOpenType();
  bool OctetString(std::vector<uint8_t>& v, size_t lb = 0, size_t ub = Unbounded);
  template <size_t N> bool OctetString(std::array<uint8_t, N>& v) { return FixedOctets(v.data(), N); }
  bool FixedOctets(uint8_t* data, size_t count);
  bool Bits(BitString& v, size_t lb = 0, size_t ub = Unbounded);
  bool ObjectId(ObjectIdentifier& v);
  bool String(std::string& v, size_t lb, size_t ub, const Alphabet& alphabet);
  bool BMPString(std::u16string& v, size_t lb, size_t ub);
  bool GeneralString(std::string& v);
  template <class F> bool OpenType(F&& code);
  bool RawOpenType(std::vector<uint8_t>& contents);
  // Walks a value with `walk` (a function of Decoder&) and keeps its bits.
  template <class F> bool Raw(RawBits& v, F&& walk);
  bool RawToEnd(RawBits& v);
  bool Enter() { return ++depth <= MaxDepth; }
  void Leave() { --depth; }

 private:
  bool OpenTypeContents(const uint8_t*& data, size_t& size);
  bool StringSize(size_t& n, size_t lb, size_t ub, size_t unitBits);
  void CopyBits(size_t from, RawBits& v) const;
  bool Characters(std::u32string& chars, size_t lb, size_t ub, const Alphabet& alphabet);

  const uint8_t* data;
  size_t bitSize;
  size_t position = 0;
  unsigned depth;
};

// ---- Helpers for the Code templates ----

// One level of nesting for recursive types; fails when too deep.
template <class C>
class Nested {
 public:
  explicit Nested(C& c) : c(c), ok(c.Enter()) {}
  ~Nested() { c.Leave(); }
  explicit operator bool() const { return ok; }
  Nested(const Nested&) = delete;
  Nested& operator=(const Nested&) = delete;

 private:
  C& c;
  bool ok;
};

// An OPTIONAL root component whose presence bit was `present`.
template <class C, class T, class F>
bool Optional(C& c, bool present, std::optional<T>& v, F&& code)
{
  if (!present)
    return true;
  if constexpr (C::IsDecoder)
    v.emplace();
  return code(c, *v);
}

// An OPTIONAL extension addition: present ones are open types.
template <class C, class T, class F>
bool OptionalAddition(C& c, bool present, std::optional<T>& v, F&& code)
{
  if (!present)
    return true;
  if constexpr (C::IsDecoder)
    v.emplace();
  return c.OpenType([&](auto& sub) { return code(sub, *v); });
}

// A mandatory extension addition: always sent by us, kept at its default
// when an older peer leaves it out.
template <class C, class T, class F>
bool Addition(C& c, bool present, T& v, F&& code)
{
  if (!present)
    return true;
  return c.OpenType([&](auto& sub) { return code(sub, v); });
}

// An extension addition of NULL type.
template <class C>
bool NullAddition(C& c, bool present)
{
  if (!present)
    return true;
  return c.OpenType([](auto&) { return true; });
}

// A known extension addition that we do not keep: skipped when decoding,
// never present when encoding.
template <class C>
bool IgnoredAddition(C& c, bool present)
{
  if constexpr (C::IsDecoder)
    return !present || c.SkipOpenType();
  else
    return !present;
}

// SEQUENCE OF / SET OF with SIZE(lb..ub).
template <class C, class T, class F>
bool SequenceOf(C& c, std::vector<T>& v, size_t lb, size_t ub, F&& code)
{
  size_t n = v.size();
  if (!c.Length(n, lb, ub))
    return false;
  if constexpr (C::IsDecoder) {
    v.clear();
    for (size_t i = 0; i < n; ++i) {
      v.emplace_back();
      if (!code(c, v.back()))
        return false;
    }
    return true;
  }
  else {
    for (auto& item : v)
      if (!code(c, item))
        return false;
    return true;
  }
}

// Extension additions of a SEQUENCE whose extension bit was `ext`: the
// bitmap, then what `additions` does with the presence bits of the `known`
// additions, then the unknown additions are skipped.
template <class C, class F>
bool Extensions(C& c, bool ext, bool* present, size_t known, F&& additions)
{
  if constexpr (!C::IsDecoder) {
    if (c.IsRootOnly())
      return true;
  }
  if (!ext)
    return true;
  size_t unknown = 0;
  if (!c.ExtensionBitmap(present, known, unknown))
    return false;
  if (!additions())
    return false;
  return c.SkipOpenTypes(unknown);
}

// A SEQUENCE with an extension marker and no additions we know.
template <class C>
bool Extensions(C& c, bool ext)
{
  return Extensions(c, ext, nullptr, 0, [] { return true; });
}

// A Choice<E> with `rootCount` root alternatives, all of them NULL.
template <class C, class E>
bool NullChoice(C& c, Choice<E>& v, unsigned rootCount, bool extensible = true)
{
  if (!c.Index(v.index, rootCount, extensible))
    return false;
  if (static_cast<unsigned>(v.index) < rootCount)
    return true;
  if constexpr (C::IsDecoder) {
    if (!c.RawOpenType(v.contents))
      return false;
    // A NULL alternative's one zero octet is the same as no contents.
    if (v.contents.size() == 1 && v.contents[0] == 0)
      v.contents.clear();
    return true;
  }
  else {
    static const std::vector<uint8_t> null = {0};
    return c.RawOpenType(v.contents.empty() ? null : v.contents);
  }
}

// An ENUMERATED type with `rootCount` root values.
template <class C, class E>
bool Enumerated(C& c, E& v, unsigned rootCount, bool extensible = true)
{
  return c.Index(v, rootCount, extensible);
}

// True when any of `count` flags is set (extension bit of an encoder).
inline bool Any(const bool* flags, size_t count)
{
  for (size_t i = 0; i < count; ++i)
    if (flags[i])
      return true;
  return false;
}

// ---- Template members ----

template <class T>
bool Encoder::Integer(const T& v, int64_t lb, int64_t ub)
{
  const int64_t value = static_cast<int64_t>(v);
  if constexpr (std::is_unsigned_v<T>)
    if (static_cast<uint64_t>(v) > static_cast<uint64_t>(INT64_MAX))
      return false;
  if (value < lb || value > ub)
    return false;
  return ConstrainedWholeNumber(static_cast<uint64_t>(value - lb), static_cast<uint64_t>(ub - lb) + 1);
}

template <class T>
bool Encoder::ExtensibleInteger(const T& v, int64_t lb, int64_t ub)
{
  const int64_t value = static_cast<int64_t>(v);
  const bool inRoot = value >= lb && value <= ub;
  PutBit(!inRoot);
  if (inRoot)
    return Integer(v, lb, ub);
  return UnconstrainedWholeNumber(value);
}

template <class T>
bool Encoder::SemiConstrained(const T& v, int64_t lb)
{
  const int64_t value = static_cast<int64_t>(v);
  if (value < lb)
    return false;
  return SemiConstrainedWholeNumber(static_cast<uint64_t>(value - lb));
}

template <class T>
bool Encoder::Index(const T& v, unsigned rootCount, bool extensible)
{
  const uint64_t index = static_cast<uint64_t>(v);
  if (extensible)
    PutBit(index >= rootCount);
  if (index < rootCount)
    return ConstrainedWholeNumber(index, rootCount);
  if (!extensible)
    return false;
  return NormallySmallNumber(index - rootCount);
}

template <class F>
bool Encoder::OpenType(F&& code)
{
  Encoder sub;
  sub.SetRootOnly(rootOnly);
  if (!code(sub))
    return false;
  return RawOpenType(sub.Complete());
}

template <class T>
bool Decoder::Integer(T& v, int64_t lb, int64_t ub)
{
  uint64_t offset = 0;
  if (!ConstrainedWholeNumber(static_cast<uint64_t>(ub - lb) + 1, offset))
    return false;
  v = static_cast<T>(lb + static_cast<int64_t>(offset));
  return true;
}

template <class T>
bool Decoder::ExtensibleInteger(T& v, int64_t lb, int64_t ub)
{
  bool outside = false;
  if (!GetBit(outside))
    return false;
  if (!outside)
    return Integer(v, lb, ub);
  int64_t value = 0;
  if (!UnconstrainedWholeNumber(value))
    return false;
  // Values beyond what the field holds are not ours to keep.
  if (value < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      static_cast<uint64_t>(value) > static_cast<uint64_t>(std::numeric_limits<T>::max()))
    return false;
  v = static_cast<T>(value);
  return true;
}

template <class T>
bool Decoder::SemiConstrained(T& v, int64_t lb)
{
  uint64_t offset = 0;
  if (!SemiConstrainedWholeNumber(offset))
    return false;
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<T>::max()) - static_cast<uint64_t>(lb);
  if (offset > limit)
    return false;
  v = static_cast<T>(static_cast<uint64_t>(lb) + offset);
  return true;
}

template <class T>
bool Decoder::Index(T& v, unsigned rootCount, bool extensible)
{
  bool extension = false;
  if (extensible && !GetBit(extension))
    return false;
  uint64_t index = 0;
  if (!extension) {
    if (!ConstrainedWholeNumber(rootCount, index))
      return false;
  }
  else {
    if (!NormallySmallNumber(index))
      return false;
    // Far beyond any alternative a standard defines.
    if (index > 0xffff)
      return false;
    index += rootCount;
  }
  v = static_cast<T>(index);
  return true;
}

template <class F>
bool Decoder::OpenType(F&& code)
{
  const uint8_t* contents = nullptr;
  size_t size = 0;
  if (!OpenTypeContents(contents, size))
    return false;
  Decoder sub(contents, size, depth + 1);
  if (sub.depth > MaxDepth)
    return false;
  return code(sub);
}

template <class F>
bool Decoder::Raw(RawBits& v, F&& walk)
{
  const size_t start = position;
  if (!walk(*this))
    return false;
  CopyBits(start, v);
  return true;
}

}  // namespace PER
