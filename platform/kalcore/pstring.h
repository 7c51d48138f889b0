// Text strings: PString (exact comparisons) and PCaselessString.
#pragma once

#include <cstdarg>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "kalcore/object.h"

class PRegularExpression;
class PStringArray;

class PString : public PObject {
  PCLASSINFO(PString, PObject)

 public:
  enum Comparison { LessThan = -1, EqualTo = 0, GreaterThan = 1 };

  PString() = default;
  PString(const char* s) : theString(s != nullptr ? s : "") {}
  PString(const char* s, PINDEX len) : theString(s != nullptr ? std::string(s, len) : std::string()) {}
  PString(const std::string& s) : theString(s) {}
  PString(std::string&& s) : theString(std::move(s)) {}
  PString(std::string_view s) : theString(s) {}
  explicit PString(char c) : theString(1, c) {}
  PString(const PString&) = default;
  PString(PString&&) = default;
  PString& operator=(const PString&) = default;
  PString& operator=(PString&&) = default;
  PString& operator=(const char* s) { theString = s != nullptr ? s : ""; return *this; }
  PString& operator=(const std::string& s) { theString = s; return *this; }
  PString& operator=(std::string&& s) { theString = std::move(s); return *this; }
  PString& operator=(char c) { theString.assign(1, c); return *this; }
  ~PString() override = default;

  // The base is an int so that Num(x, 16) never competes with Num(double, int).
  static PString Num(long long v, int base = 10);
  static PString Num(unsigned long long v, int base = 10);
  static PString Num(long v, int base = 10) { return Num(static_cast<long long>(v), base); }
  static PString Num(unsigned long v, int base = 10) { return Num(static_cast<unsigned long long>(v), base); }
  static PString Num(int v, int base = 10) { return Num(static_cast<long long>(v), base); }
  static PString Num(unsigned v, int base = 10) { return Num(static_cast<unsigned long long>(v), base); }
  // Fixed-point with `decimals` digits after the point.
  static PString Num(double v, int decimals);

  static PString Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  // Appends printf-formatted text.
  PString& sprintf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  PString& vsprintf(const char* fmt, va_list args);

  const char* c_str() const { return theString.c_str(); }
  const std::string& str() const { return theString; }
  std::string& str() { return theString; }
  operator std::string_view() const { return theString; }
  PINDEX GetLength() const { return theString.size(); }
  PINDEX GetSize() const { return theString.size() + 1; }
  bool IsEmpty() const { return theString.empty(); }
  char operator[](PINDEX i) const { return i < theString.size() ? theString[i] : '\0'; }
  char& operator[](PINDEX i);
  // Resizes so that GetSize() == size (size 0 or 1 empties).
  bool SetSize(PINDEX size);
  PString& MakeEmpty() { theString.clear(); return *this; }
  // Buffer of at least minSize-1 characters for filling; call MakeMinimumSize
  // (or SetSize) afterwards to cut at the first NUL.
  char* GetPointer(PINDEX minSize = 0);
  // Cuts the string at its first NUL (after filling through GetPointer).
  PString& MakeMinimumSize();

  // Comparisons go through InternalCompare so a PCaselessString compares
  // without case even through a PString reference.
  Comparison Compare(const PString& other) const { return InternalCompare(other.theString); }
  Comparison Compare(const char* other) const { return InternalCompare(other != nullptr ? other : ""); }
  bool operator==(const PString& o) const { return Compare(o) == EqualTo; }
  bool operator==(const char* o) const { return Compare(o) == EqualTo; }
  bool operator<(const PString& o) const { return Compare(o) == LessThan; }
  bool operator<(const char* o) const { return Compare(o) == LessThan; }
  bool operator<=(const PString& o) const { return Compare(o) != GreaterThan; }
  bool operator<=(const char* o) const { return Compare(o) != GreaterThan; }
  bool operator>(const PString& o) const { return Compare(o) == GreaterThan; }
  bool operator>(const char* o) const { return Compare(o) == GreaterThan; }
  bool operator>=(const PString& o) const { return Compare(o) != LessThan; }
  bool operator>=(const char* o) const { return Compare(o) != LessThan; }
  // Equal ignoring case (ASCII).
  bool operator*=(const PString& o) const;
  bool operator*=(const char* o) const;
  // Compares `count` characters of this string starting at `offset` with `other`.
  Comparison NumCompare(const PString& other, PINDEX count = P_MAX_INDEX, PINDEX offset = 0) const;
  Comparison NumCompare(const char* other, PINDEX count = P_MAX_INDEX, PINDEX offset = 0) const;

  PString operator+(const PString& o) const { return PString(theString + o.theString); }
  PString operator+(const char* o) const { return PString(theString + (o != nullptr ? o : "")); }
  PString operator+(char c) const { return PString(theString + c); }
  PString& operator+=(const PString& o) { theString += o.theString; return *this; }
  PString& operator+=(const char* o) { if (o != nullptr) theString += o; return *this; }
  PString& operator+=(char c) { theString += c; return *this; }
  // Joins with one space; an empty side yields the other; no space is added
  // when the left ends or the right starts with one.
  PString operator&(const PString& o) const;
  PString operator&(const char* o) const { return *this & PString(o); }
  PString operator&(char c) const { return *this & PString(c); }
  PString& operator&=(const PString& o) { return *this = *this & o; }
  PString& operator&=(const char* o) { return *this = *this & PString(o); }
  PString& operator&=(char c) { return *this = *this & PString(c); }

  // Searches return the index or P_MAX_INDEX.
  PINDEX Find(char c, PINDEX offset = 0) const { return InternalFind(std::string_view(&c, 1), offset); }
  PINDEX Find(const char* s, PINDEX offset = 0) const { return InternalFind(s != nullptr ? s : "", offset); }
  PINDEX Find(const PString& s, PINDEX offset = 0) const { return InternalFind(s.theString, offset); }
  // Last occurrence starting at or before offset.
  PINDEX FindLast(char c, PINDEX offset = P_MAX_INDEX) const;
  PINDEX FindLast(const char* s, PINDEX offset = P_MAX_INDEX) const;
  PINDEX FindLast(const PString& s, PINDEX offset = P_MAX_INDEX) const { return FindLast(s.c_str(), offset); }
  PINDEX FindOneOf(const char* set, PINDEX offset = 0) const;
  // First character at or after offset that is not in set.
  PINDEX FindSpan(const char* set, PINDEX offset = 0) const;
  PINDEX FindRegEx(const PRegularExpression& re, PINDEX offset = 0) const;
  bool FindRegEx(const PRegularExpression& re, PINDEX& pos, PINDEX& len, PINDEX offset = 0) const;

  PString Left(PINDEX n) const;
  PString Right(PINDEX n) const;
  PString Mid(PINDEX start, PINDEX count = P_MAX_INDEX) const;
  // Characters start..end inclusive, clamped to the string.
  PString operator()(PINDEX start, PINDEX end) const;
  PString Trim() const;
  PString LeftTrim() const;
  PString RightTrim() const;
  PString ToLower() const;
  PString ToUpper() const;
  PString& Delete(PINDEX start, PINDEX len);
  // Replaces len characters at pos with s.
  PString& Splice(const PString& s, PINDEX pos, PINDEX len = 0);
  PString& Replace(const PString& find, const PString& replacement, bool all = false, PINDEX offset = 0);

  // onePerSeparator=false merges runs of separators and drops empty
  // leading/trailing tokens.
  PStringArray Tokenise(const char* separators, bool onePerSeparator = true) const;
  // Splits on CR, LF or CRLF.
  PStringArray Lines() const;

  // Optional whitespace and sign, then leading digits; 0 when there are none.
  long AsInteger(unsigned base = 10) const;
  unsigned long AsUnsigned(unsigned base = 10) const;
  int64_t AsInt64(unsigned base = 10) const;
  uint64_t AsUInt64(unsigned base = 10) const;
  double AsReal() const;

  // UTF-8 <-> UTF-16.
  std::u16string AsUCS2() const;
  static PString FromUCS2(const std::u16string& s);
  static PString FromUCS2(const char16_t* s, PINDEX len);

  void PrintOn(std::ostream& strm) const override;

 protected:
  virtual Comparison InternalCompare(std::string_view other) const;
  virtual PINDEX InternalFind(std::string_view s, PINDEX offset) const;

  std::string theString;
};

PString operator+(const char* a, const PString& b);
PString operator+(char a, const PString& b);
PString operator&(const char* a, const PString& b);
std::ostream& operator<<(std::ostream& strm, const PString& s);

// Same operations; comparisons and Find ignore case (ASCII).
class PCaselessString : public PString {
  PCLASSINFO(PCaselessString, PString)

 public:
  using PString::PString;
  PCaselessString() = default;
  PCaselessString(const PString& s) : PString(s) {}
  PCaselessString(PString&& s) : PString(std::move(s)) {}
  PCaselessString(const PCaselessString&) = default;
  PCaselessString(PCaselessString&&) = default;
  PCaselessString& operator=(const PCaselessString&) = default;
  PCaselessString& operator=(PCaselessString&&) = default;
  PCaselessString& operator=(const PString& s) { PString::operator=(s); return *this; }
  PCaselessString& operator=(const char* s) { PString::operator=(s); return *this; }
  PCaselessString& operator=(const std::string& s) { PString::operator=(s); return *this; }

  // Declared here so that `pstring == caseless` also ignores case.
  bool operator==(const PString& o) const { return Compare(o) == EqualTo; }
  bool operator==(const char* o) const { return Compare(o) == EqualTo; }
  // Exact match for two caseless strings, which C++20 would otherwise find
  // ambiguous with the reversed PString form.
  bool operator==(const PCaselessString& o) const { return Compare(o) == EqualTo; }

 protected:
  Comparison InternalCompare(std::string_view other) const override;
  PINDEX InternalFind(std::string_view s, PINDEX offset) const override;
};

// Case-insensitive ASCII comparison helpers used across the runtime.
int PCaselessCompare(std::string_view a, std::string_view b);
bool PCaselessEqual(std::string_view a, std::string_view b);

template <>
struct std::hash<PString> {
  size_t operator()(const PString& s) const noexcept { return std::hash<std::string>()(s.str()); }
};

template <>
struct std::hash<PCaselessString> {
  size_t operator()(const PCaselessString& s) const noexcept {
    return std::hash<std::string>()(s.ToLower().str());
  }
};

// containers.h needs PString complete; pull it in so that Tokenise's result
// type is available to every user of PString.
#include "kalcore/containers.h"
