/*
 * Carries out the string operations on one std::string, theString, handling plain bytes with no
 * locale in its case and whitespace rules. Formatted text is gathered by vsprintf, which the other
 * printf-style methods and the floating-point Num call. Compare and Find reach the virtual
 * InternalCompare and InternalFind, so PCaselessString changes both by overriding those two, and
 * Replace follows because it searches through Find. Odd input is mostly answered with a plain
 * value, such as P_MAX_INDEX from searches, an empty string from slices or 0 from number parsing
 * with a bad base.
 */
#include "kalcore/pstring.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "kalcore/containers.h"
#include "kalcore/pregex.h"

namespace {

// Folds A-Z alone, so UTF-8 bytes above 0x7F pass through unchanged and folding never alters a
// string's length.
inline char LowerASCII(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A fixed set instead of isspace, which depends on the locale and must not be given a negative
// char.
inline bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string LowerCopy(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    c = LowerASCII(c);
  return r;
}

bool ValidBase(unsigned base) {
  return base >= 2 && base <= 36;
}

// After optional whitespace, a minus sign: unsigned conversions give 0 then.
bool StartsNegative(const std::string& s) {
  // strtoul accepts a minus sign and wraps, so "-1" would become the largest value; the unsigned
  // conversions use this to catch it first. The whitespace skipped here is what strtoul skips in
  // the C locale.
  size_t b = 0;
  while (b < s.size() && IsSpace(s[b]))
    ++b;
  return b < s.size() && s[b] == '-';
}

}  // namespace

// The result is exactly -1, 0 or 1, which PCaselessString::InternalCompare relies on when it casts
// to Comparison.
int PCaselessCompare(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned so that bytes from 0x80 up sort after ASCII, as they do in the exact
    // comparison.
    unsigned char ca = static_cast<unsigned char>(LowerASCII(a[i]));
    unsigned char cb = static_cast<unsigned char>(LowerASCII(b[i]));
    if (ca != cb)
      return ca < cb ? -1 : 1;
  }
  // With an equal common part the shorter string sorts first: "ab" comes before "ABC".
  if (a.size() == b.size())
    return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool PCaselessEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && PCaselessCompare(a, b) == 0;
}

PString PString::Num(long long v, int base) {
  if (v < 0) {
    // Negate in unsigned arithmetic so LLONG_MIN works.
    unsigned long long mag = 0ULL - static_cast<unsigned long long>(v);
    return PString("-") + Num(mag, base);
  }
  return Num(static_cast<unsigned long long>(v), base);
}

PString PString::Num(unsigned long long v, int base) {
  if (base < 2 || base > 36)
    base = 10;
  // Enough for the longest case, 64 binary digits and the NUL. Digits are written from the end
  // backwards, since the remainder gives the lowest digit first: 255 in base 16 stores 'F' for 255
  // % 16, then 'F' for 15.
  char buf[72];
  char* p = buf + sizeof(buf);
  *--p = '\0';
  // Runs at least once so that 0 gives "0", not an empty string.
  do {
    unsigned digit = static_cast<unsigned>(v % static_cast<unsigned>(base));
    *--p = static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
    v /= static_cast<unsigned>(base);
  } while (v != 0);
  return PString(p);
}

PString PString::Num(double v, int decimals) {
  // printf treats a negative precision as absent and would print six decimals.
  if (decimals < 0)
    decimals = 0;
  return Printf("%.*f", decimals, v);
}

PString PString::Printf(const char* fmt, ...) {
  PString s;
  va_list args;
  va_start(args, fmt);
  s.vsprintf(fmt, args);
  va_end(args);
  return s;
}

PString& PString::sprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vsprintf(fmt, args);
  va_end(args);
  return *this;
}

// Appends in up to two passes: the first formats into a stack buffer and learns the full length,
// the second runs only when that buffer was too small. A null format or a formatting error leaves
// the string as it was.
PString& PString::vsprintf(const char* fmt, va_list args) {
  if (fmt == nullptr)
    return *this;
  // The first pass uses up its va_list, so it works on a copy and leaves args intact for the
  // second.
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof(small), fmt, copy);
  va_end(copy);
  if (n < 0)
    return *this;
  // n excludes the NUL, so 255 characters still fit and 256 take the second pass.
  if (static_cast<size_t>(n) < sizeof(small)) {
    theString.append(small, static_cast<size_t>(n));
    return *this;
  }
  size_t old = theString.size();
  // One character extra for the NUL that vsnprintf writes; the last resize drops it again.
  theString.resize(old + static_cast<size_t>(n) + 1);
  std::vsnprintf(&theString[old], static_cast<size_t>(n) + 1, fmt, args);
  theString.resize(old + static_cast<size_t>(n));
  return *this;
}

// Indexing a non-const string past its end grows it, even for a read: touching index 5 of "ab"
// makes it 6 long, with NULs from index 2. The const overload returns '\0' instead.
char& PString::operator[](PINDEX i) {
  if (i >= theString.size())
    theString.resize(i + 1, '\0');
  return theString[i];
}

bool PString::SetSize(PINDEX size) {
  // size counts the terminator, so SetSize(5) leaves 4 characters; new ones are NUL.
  theString.resize(size > 0 ? size - 1 : 0, '\0');
  return true;
}

// Grows but never shrinks. The added room is NUL, so after a shorter fill MakeMinimumSize finds
// the end there. The pointer lasts until the string is next resized.
char* PString::GetPointer(PINDEX minSize) {
  if (minSize > 0 && theString.size() + 1 < minSize)
    theString.resize(minSize - 1, '\0');
  return theString.data();
}

PString& PString::MakeMinimumSize() {
  size_t nul = theString.find('\0');
  if (nul != std::string::npos)
    theString.resize(nul);
  return *this;
}

PString::Comparison PString::InternalCompare(std::string_view other) const {
  int r = std::string_view(theString).compare(other);
  // compare() promises only a sign, while the operators test for the exact enum values.
  return r < 0 ? LessThan : (r > 0 ? GreaterThan : EqualTo);
}

PINDEX PString::InternalFind(std::string_view s, PINDEX offset) const {
  // An empty search text counts as not found, unlike in std::string::find, which would return the
  // offset.
  if (s.empty() || offset >= theString.size())
    return P_MAX_INDEX;
  size_t pos = theString.find(s.data(), offset, s.size());
  return pos == std::string::npos ? P_MAX_INDEX : pos;
}

bool PString::operator*=(const PString& o) const {
  return PCaselessEqual(theString, o.theString);
}

bool PString::operator*=(const char* o) const {
  return PCaselessEqual(theString, o != nullptr ? o : "");
}

PString::Comparison PString::NumCompare(const PString& other, PINDEX count, PINDEX offset) const {
  return NumCompare(other.c_str(), count, offset);
}

// count limits both sides: "abc" against "abX" with count 2 is EqualTo. An offset past the end, or
// a null other, compares as empty text.
PString::Comparison PString::NumCompare(const char* other, PINDEX count, PINDEX offset) const {
  std::string_view mine = offset < theString.size() ? std::string_view(theString).substr(offset) : std::string_view();
  std::string_view theirs = other != nullptr ? other : "";
  if (count < mine.size())
    mine = mine.substr(0, count);
  if (count < theirs.size())
    theirs = theirs.substr(0, count);
  // InternalCompare takes the whole string and can't be used on a slice, so the dynamic type
  // decides here whether case counts, even through a PString reference.
  int r = dynamic_cast<const PCaselessString*>(this) != nullptr ? PCaselessCompare(mine, theirs)
                                                               : mine.compare(theirs);
  return r < 0 ? LessThan : (r > 0 ? GreaterThan : EqualTo);
}

PString PString::operator&(const PString& o) const {
  if (IsEmpty())
    return o;
  if (o.IsEmpty())
    return *this;
  // back() and front() need non-empty strings, which the two checks above ensure.
  if (theString.back() == ' ' || o.theString.front() == ' ')
    return *this + o;
  PString r(theString);
  r.theString += ' ';
  r.theString += o.theString;
  return r;
}

PINDEX PString::FindLast(char c, PINDEX offset) const {
  if (theString.empty())
    return P_MAX_INDEX;
  size_t pos = theString.rfind(c, offset);
  return pos == std::string::npos ? P_MAX_INDEX : pos;
}

PINDEX PString::FindLast(const char* s, PINDEX offset) const {
  if (s == nullptr || *s == '\0' || theString.empty())
    return P_MAX_INDEX;
  // offset limits where a match starts, not where it ends: in "abcab", searching "ab" with offset
  // 3 finds index 3.
  size_t pos = theString.rfind(s, offset);
  return pos == std::string::npos ? P_MAX_INDEX : pos;
}

PINDEX PString::FindOneOf(const char* set, PINDEX offset) const {
  if (set == nullptr || *set == '\0' || offset >= theString.size())
    return P_MAX_INDEX;
  size_t pos = theString.find_first_of(set, offset);
  return pos == std::string::npos ? P_MAX_INDEX : pos;
}

PINDEX PString::FindSpan(const char* set, PINDEX offset) const {
  if (offset >= theString.size())
    return P_MAX_INDEX;
  // Nothing belongs to an empty set, so the character at offset already qualifies.
  if (set == nullptr || *set == '\0')
    return offset;
  size_t pos = theString.find_first_not_of(set, offset);
  return pos == std::string::npos ? P_MAX_INDEX : pos;
}

PINDEX PString::FindRegEx(const PRegularExpression& re, PINDEX offset) const {
  PINDEX pos = 0, len = 0;
  return FindRegEx(re, pos, len, offset) ? pos : P_MAX_INDEX;
}

bool PString::FindRegEx(const PRegularExpression& re, PINDEX& pos, PINDEX& len, PINDEX offset) const {
  return re.Execute(*this, pos, len, offset);
}

PString PString::Left(PINDEX n) const {
  return PString(theString.substr(0, n));
}

PString PString::Right(PINDEX n) const {
  // Also keeps the subtraction below from wrapping.
  if (n >= theString.size())
    return *this;
  return PString(theString.substr(theString.size() - n));
}

PString PString::Mid(PINDEX start, PINDEX count) const {
  // substr throws when start lies beyond the end.
  if (start >= theString.size())
    return PString();
  return PString(theString.substr(start, count));
}

PString PString::operator()(PINDEX start, PINDEX end) const {
  if (theString.empty() || end < start || start >= theString.size())
    return PString();
  // Clamped before the + 1 below, so a huge end can't overflow. On "hello", (1, 3) gives "ell".
  if (end >= theString.size())
    end = theString.size() - 1;
  return PString(theString.substr(start, end - start + 1));
}

PString PString::Trim() const {
  size_t b = 0, e = theString.size();
  while (b < e && IsSpace(theString[b]))
    ++b;
  while (e > b && IsSpace(theString[e - 1]))
    --e;
  return PString(theString.substr(b, e - b));
}

PString PString::LeftTrim() const {
  size_t b = 0;
  while (b < theString.size() && IsSpace(theString[b]))
    ++b;
  return PString(theString.substr(b));
}

PString PString::RightTrim() const {
  size_t e = theString.size();
  while (e > 0 && IsSpace(theString[e - 1]))
    --e;
  return PString(theString.substr(0, e));
}

PString PString::ToLower() const {
  return PString(LowerCopy(theString));
}

PString PString::ToUpper() const {
  std::string r(theString);
  for (char& c : r)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return PString(std::move(r));
}

PString& PString::Delete(PINDEX start, PINDEX len) {
  if (start < theString.size())
    theString.erase(start, len);
  return *this;
}

PString& PString::Splice(const PString& s, PINDEX pos, PINDEX len) {
  // A position past the end becomes an append; replace() would throw.
  if (pos > theString.size())
    pos = theString.size();
  theString.replace(pos, len, s.theString);
  return *this;
}

PString& PString::Replace(const PString& find, const PString& replacement, bool all, PINDEX offset) {
  if (find.IsEmpty())
    return *this;
  PINDEX pos = Find(find, offset);
  while (pos != P_MAX_INDEX) {
    theString.replace(pos, find.GetLength(), replacement.theString);
    if (!all)
      break;
    // Continues after the inserted text, so replacing "a" with "aa" doesn't match its own output
    // forever.
    pos = Find(find, pos + replacement.GetLength());
  }
  return *this;
}

// An empty string gives no tokens in either mode. With "," as separator, "a,,b," gives "a", "",
// "b", "" when onePerSeparator is set, and "a", "b" when not.
PStringArray PString::Tokenise(const char* separators, bool onePerSeparator) const {
  PStringArray tokens;
  if (theString.empty())
    return tokens;
  if (separators == nullptr || *separators == '\0') {
    tokens.push_back(*this);
    return tokens;
  }
  std::string_view seps(separators);
  if (onePerSeparator) {
    size_t start = 0;
    for (;;) {
      size_t pos = theString.find_first_of(seps, start);
      if (pos == std::string::npos) {
        tokens.emplace_back(theString.substr(start));
        break;
      }
      tokens.emplace_back(theString.substr(start, pos - start));
      start = pos + 1;
    }
  } else {
    size_t start = theString.find_first_not_of(seps);
    while (start != std::string::npos) {
      size_t pos = theString.find_first_of(seps, start);
      tokens.emplace_back(theString.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
      if (pos == std::string::npos)
        break;
      start = theString.find_first_not_of(seps, pos);
    }
  }
  return tokens;
}

PStringArray PString::Lines() const {
  PStringArray lines;
  size_t start = 0;
  const size_t n = theString.size();
  // A line end at the very end adds no empty line: "a\n\nb\n" gives "a", "", "b".
  while (start < n) {
    size_t pos = theString.find_first_of("\r\n", start);
    if (pos == std::string::npos) {
      lines.emplace_back(theString.substr(start));
      break;
    }
    lines.emplace_back(theString.substr(start, pos - start));
    start = pos + 1;
    // Steps over the LF of a CRLF pair, which would otherwise count as an empty line.
    if (theString[pos] == '\r' && start < n && theString[start] == '\n')
      ++start;
  }
  return lines;
}

long PString::AsInteger(unsigned base) const {
  // Base 0, which strtol takes as a request to detect the base from the prefix, is refused too.
  if (!ValidBase(base))
    return 0;
  errno = 0;
  return std::strtol(theString.c_str(), nullptr, static_cast<int>(base));
}

unsigned long PString::AsUnsigned(unsigned base) const {
  if (!ValidBase(base) || StartsNegative(theString))
    return 0;
  return std::strtoul(theString.c_str(), nullptr, static_cast<int>(base));
}

int64_t PString::AsInt64(unsigned base) const {
  if (!ValidBase(base))
    return 0;
  return std::strtoll(theString.c_str(), nullptr, static_cast<int>(base));
}

uint64_t PString::AsUInt64(unsigned base) const {
  if (!ValidBase(base) || StartsNegative(theString))
    return 0;
  return std::strtoull(theString.c_str(), nullptr, static_cast<int>(base));
}

double PString::AsReal() const {
  return std::strtod(theString.c_str(), nullptr);
}

// Decodes UTF-8 by hand and puts U+FFFD in place of each malformed sequence, so bad input never
// stops the conversion.
std::u16string PString::AsUCS2() const {
  std::u16string out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(theString.data());
  const size_t n = theString.size();
  size_t i = 0;
  while (i < n) {
    unsigned c = p[i];
    unsigned cp = 0xFFFD;
    size_t extra = 0;
    unsigned minimum = 0;
    if (c < 0x80) {
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      // minimum is the smallest code point that needs this length; it rejects overlong forms such
      // as C0 80, which decodes to 0.
      cp = c & 0x1F; extra = 1; minimum = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F; extra = 2; minimum = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07; extra = 3; minimum = 0x10000;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // j ends as the number of bytes used. A byte that doesn't continue the sequence is left for
    // the next round: E2 82 41 gives one U+FFFD, then 'A'.
    size_t j = 1;
    for (; j <= extra; ++j) {
      if (i + j >= n || (p[i + j] & 0xC0) != 0x80)
        break;
      cp = (cp << 6) | (p[i + j] & 0x3F);
    }
    if (j <= extra || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      i += j;  // skip the bytes that looked like this sequence
      continue;
    }
    i += extra + 1;
    if (cp >= 0x10000) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D give D83D and
      // lower bits 0x200 give DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

PString PString::FromUCS2(const std::u16string& s) {
  return FromUCS2(s.data(), s.size());
}

PString PString::FromUCS2(const char16_t* s, PINDEX len) {
  std::string out;
  if (s == nullptr)
    return PString();
  for (PINDEX i = 0; i < len; ++i) {
    unsigned cp = s[i];
    // A high surrogate counts only with a low one right after it, and the pair uses two units. Any
    // other surrogate becomes U+FFFD, since UTF-8 can't carry it.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < len && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // Three bytes of 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return PString(std::move(out));
}

void PString::PrintOn(std::ostream& strm) const {
  strm << theString;
}

PString operator+(const char* a, const PString& b) {
  return PString(a) + b;
}

PString operator+(char a, const PString& b) {
  return PString(a) + b;
}

PString operator&(const char* a, const PString& b) {
  return PString(a) & b;
}

std::ostream& operator<<(std::ostream& strm, const PString& s) {
  return strm << s.str();
}

PString::Comparison PCaselessString::InternalCompare(std::string_view other) const {
  return static_cast<Comparison>(PCaselessCompare(theString, other));
}

PINDEX PCaselessString::InternalFind(std::string_view s, PINDEX offset) const {
  if (s.empty() || offset >= theString.size())
    return P_MAX_INDEX;
  // Both sides are folded into copies on each call. Folding keeps every byte in place, so the
  // index found is valid in the original string.
  std::string hay = LowerCopy(theString);
  std::string needle = LowerCopy(s);
  size_t pos = hay.find(needle, offset);
  return pos == std::string::npos ? P_MAX_INDEX : pos;
}
