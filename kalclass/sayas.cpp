// Say-as classes: each text type has a reader that turns a text of its form
// into English words; a text of another form is left to the synthesiser.
#include "kalclass/sayas.h"

#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace {

using TextType = PSayAs::TextType;

// Structured values (a phone number, a date) are short; a longer text of
// such a class is not one and is not worth reading through.
constexpr size_t MaxStructuredLength = 128;

// Indexed by value from 0 to 19; single digits and the irregular teens both come from here.
const char* const Ones[] = {"zero",    "one",     "two",       "three",    "four",     "five",    "six",
                            "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
                            "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen"};
// Indexed by the tens digit. The first two entries are never spoken, because values below 20 are
// taken from Ones.
const char* const Tens[] = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"};
// Indexed by the power of a thousand. The empty first entry adds nothing, since Word ignores an
// empty string.
const char* const Scales[] = {"", "thousand", "million", "billion", "trillion", "quadrillion", "quintillion"};
const char* const Months[] = {"January", "February", "March",     "April",   "May",      "June",
                              "July",    "August",   "September", "October", "November", "December"};

// These tests take ASCII only, so they do not depend on the locale and are defined for bytes above
// 0x7F even where char is signed.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Returns a view into the same text, so the result is valid only as long as the caller's text is.
std::string_view Trim(std::string_view s)
{
  while (!s.empty() && IsSpace(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back()))
    s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only; other bytes must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b)
{
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i]))
      return false;
  return true;
}

// Words joined by spaces, with pauses (commas) between groups.
class Speech {
 public:
  // An empty word is ignored completely: it adds no space and leaves a pending pause waiting for
  // the next real word.
  Speech& Word(std::string_view word)
  {
    if (word.empty())
      return *this;
    // The separator is written together with the word after it, so the text never ends in a space
    // or comma.
    if (!text.empty())
      text += pause ? ", " : " ";
    pause = false;
    text += word;
    return *this;
  }
  // A pause before the next word; none at the start or the end.
  Speech& Pause()
  {
    // Only a flag is set, so several pauses in a row, as for the ") " in a phone number, give one
    // comma.
    pause = !text.empty();
    return *this;
  }
  bool IsEmpty() const { return text.empty(); }
  const std::string& Text() const { return text; }

 private:
  std::string text;
  bool pause = false;
};

// Needs n below 1000, as the hundreds digit indexes Ones. 342 gives "three hundred forty two", and
// 0 gives "zero", so AddCardinal skips empty groups itself.
void AddUnder1000(unsigned n, Speech& out)
{
  if (n >= 100) {
    out.Word(Ones[n / 100]).Word("hundred");
    n %= 100;
    // Stops here for a round hundred, which would otherwise become "hundred zero".
    if (n == 0)
      return;
  }
  if (n < 20)
    out.Word(Ones[n]);
  else {
    out.Word(Tens[n / 10]);
    if (n % 10 != 0)
      out.Word(Ones[n % 10]);
  }
}

// Splits n into groups of three digits, lowest first, and speaks them from the highest. 1000005
// gives the groups 5, 0, 1 and so "one million five".
void AddCardinal(uint64_t n, Speech& out)
{
  if (n == 0) {
    out.Word("zero");
    return;
  }
  // Seven groups hold any 64-bit value, which has at most 20 digits; Scales has a name for each of
  // them.
  unsigned groups[7] = {};
  int count = 0;
  for (; n > 0; n /= 1000)
    groups[count++] = unsigned(n % 1000);
  // A zero group is skipped along with its scale word, otherwise 1000005 would also say
  // "thousand".
  for (int g = count - 1; g >= 0; --g)
    if (groups[g] != 0) {
      AddUnder1000(groups[g], out);
      out.Word(Scales[g]);
    }
}

std::string CardinalText(uint64_t n)
{
  Speech out;
  AddCardinal(n, out);
  return out.Text();
}

// Builds the cardinal and changes only its last word: 21 goes from "twenty one" to "twenty first",
// 100 from "one hundred" to "one hundredth".
std::string OrdinalText(uint64_t n)
{
  std::string words = CardinalText(n);
  // Start of the last word, or 0 when there is just one word.
  const size_t last = words.rfind(' ') == std::string::npos ? 0 : words.rfind(' ') + 1;
  const std::string tail = words.substr(last);
  static const struct {
    const char* cardinal;
    const char* ordinal;
  } irregular[] = {{"one", "first"}, {"two", "second"}, {"three", "third"}, {"five", "fifth"},
                   {"eight", "eighth"}, {"nine", "ninth"}, {"twelve", "twelfth"}};
  for (const auto& entry : irregular)
    if (tail == entry.cardinal)
      return words.substr(0, last) + entry.ordinal;
  // "twenty" loses its y and becomes "twentieth". The tail is never empty, since even 0 has a
  // word.
  if (tail.back() == 'y')
    return words.substr(0, words.size() - 1) + "ieth";
  return words + "th";
}

// The character must be a digit: it indexes Ones without a check.
void AddDigit(char c, Speech& out) { out.Word(Ones[c - '0']); }

// A lone "A" is read as the article; its name is written as it sounds.
void AddLetter(char c, Speech& out)
{
  if (Lower(c) == 'a')
    out.Word("ay");
  else
    out.Word(std::string(1, char(std::toupper(static_cast<unsigned char>(c)))));
}

// Callers pass only text already known to be digits, as AddDigit does not test them.
void AddDigits(std::string_view digits, Speech& out)
{
  for (char c : digits)
    AddDigit(c, out);
}

// The value of a run of at most 18 decimal digits.
bool ToNumber(std::string_view digits, uint64_t& value)
{
  // Leading zeros do not count towards the length limit. One digit is always kept, so "000" is 0
  // and not an empty run.
  while (digits.size() > 1 && digits.front() == '0')
    digits.remove_prefix(1);
  // Any 18-digit number fits in 64 bits, so the loop below cannot overflow.
  if (digits.empty() || digits.size() > 18)
    return false;
  value = 0;
  for (char c : digits) {
    // On this failure `value` may already hold the digits before the bad one; callers use it only
    // after a true result.
    if (!IsDigit(c))
      return false;
    value = value * 10 + uint64_t(c - '0');
  }
  return true;
}

// A decimal number as written: sign, whole part (with thousands grouped by
// commas or not), fraction.
struct Decimal {
  // Whole part and fraction are kept as digit strings, so leading zeros and the number of decimals
  // survive for speaking digit by digit.
  bool negative = false;
  bool positive = false;  // an explicit "+"
  std::string whole;
  std::string fraction;
  bool point = false;
};

// Reads a number from the start of `s`; `used` is how much of it was taken.
bool ReadDecimal(std::string_view s, Decimal& number, size_t& used)
{
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) {
    number.negative = s[i] == '-';
    number.positive = s[i] == '+';
    ++i;
  }
  // Remembered so that a comma cannot open the number.
  const size_t wholeStart = i;
  // Commas are dropped as they are passed: "1,234" gives the whole part "1234". In "1,23" and
  // "1,2345" reading stops at the comma, and the caller sees the rest as unread.
  while (i < s.size()) {
    if (IsDigit(s[i]))
      number.whole += s[i++];
    else if (s[i] == ',' && i > wholeStart && i + 3 < s.size() && IsDigit(s[i + 1]) && IsDigit(s[i + 2]) &&
             IsDigit(s[i + 3]) && (i + 4 == s.size() || !IsDigit(s[i + 4])))
      ++i;  // a thousands separator: exactly three digits follow
    else
      break;
  }
  // A point counts only with a digit after it. "5." leaves the point unread, while ".5" is taken
  // with an empty whole part.
  if (i < s.size() && s[i] == '.' && i + 1 < s.size() && IsDigit(s[i + 1])) {
    number.point = true;
    ++i;
    while (i < s.size() && IsDigit(s[i]))
      number.fraction += s[i++];
  }
  used = i;
  // A sign alone is not a number.
  return !number.whole.empty() || !number.fraction.empty();
}

// The whole text is one number.
bool ParseDecimal(std::string_view s, Decimal& number)
{
  size_t used = 0;
  // Anything left over, even a trailing space, makes this fail, so callers trim first.
  return ReadDecimal(s, number, used) && used == s.size();
}

// Speaks the whole part as a cardinal and the fraction digit by digit: "-0.25" gives "minus zero
// point two five". An empty whole part is spoken as zero.
bool AddDecimal(const Decimal& number, Speech& out)
{
  uint64_t whole = 0;
  // Checked before any word is added, so a whole part too long for ToNumber leaves `out`
  // unchanged.
  if (!number.whole.empty() && !ToNumber(number.whole, whole))
    return false;
  if (number.negative)
    out.Word("minus");
  else if (number.positive)
    out.Word("plus");
  AddCardinal(whole, out);
  if (number.point) {
    out.Word("point");
    AddDigits(number.fraction, out);
  }
  return true;
}

// ---------------------------------------------------------------- readers

std::string ReadDigits(std::string_view text)
{
  Speech out;
  // Set by everything spoken except "+", so a text of just plus signs or punctuation is refused.
  bool any = false;
  for (char c : text) {
    if (IsDigit(c))
      AddDigit(c, out), any = true;
    else if (IsAlpha(c))
      AddLetter(c, out), any = true;
    else if (c == '*')
      out.Word("star"), any = true;
    else if (c == '#')
      out.Word("pound"), any = true;
    else if (c == '+')
      out.Word("plus");
    else if (static_cast<unsigned char>(c) < 0x80)
      out.Pause();  // separators and punctuation: a pause between groups
    else
      return std::string();  // not a string of digits
  }
  return any ? out.Text() : std::string();
}

// Accepts a number, a percentage or an ordinal, and returns an empty string for all else. "-3.5%"
// gives "minus three point five percent", and "22nd" gives "twenty second".
std::string ReadNumber(std::string_view text)
{
  text = Trim(text);
  Decimal number;
  size_t used = 0;
  if (!ReadDecimal(text, number, used))
    return std::string();
  // Trimmed again so that "50 %" is read like "50%".
  const std::string_view rest = Trim(text.substr(used));
  Speech out;
  if (rest.empty() || rest == "%") {
    if (!AddDecimal(number, out))
      return std::string();
    if (!rest.empty())
      out.Word("percent");
    return out.Text();
  }
  // 1st, 22nd, 103rd, 4th
  uint64_t value = 0;
  // Ordinals need a plain whole number. The suffix only marks the text as an ordinal; the ending
  // spoken comes from OrdinalText. Thousands commas are already gone, so "1,000th" works too.
  if (!number.point && !number.negative && !number.positive && rest.size() == 2 && ToNumber(number.whole, value)) {
    static const char* const suffixes[] = {"st", "nd", "rd", "th"};
    for (const char* suffix : suffixes)
      if (EqualsNoCase(rest, suffix))
        return OrdinalText(value);
  }
  return std::string();
}

// Takes off an extension, checks all remaining characters, and only then speaks them. Groups come
// from the separators as written, or from the length when there are none.
std::string ReadPhone(std::string_view text)
{
  text = Trim(text);
  if (text.size() > MaxStructuredLength)
    return std::string();

  // An extension at the end: "x12", "ext. 12", "extension 12".
  std::string_view extension;
  // Scans backwards over the final digits, then over spaces, dots and colons, then over letters.
  // For "555-1234 ext. 12" this finds "12" and "ext", leaving "555-1234" as the number.
  size_t end = text.size();
  while (end > 0 && IsDigit(text[end - 1]))
    --end;
  if (end < text.size()) {
    size_t word = end;
    while (word > 0 && (IsSpace(text[word - 1]) || text[word - 1] == '.' || text[word - 1] == ':'))
      --word;
    size_t start = word;
    while (start > 0 && IsAlpha(text[start - 1]))
      --start;
    const std::string_view name = text.substr(start, word - start);
    // Without one of these marks the final digits are part of the number itself and `text` stays
    // whole.
    if (EqualsNoCase(name, "x") || EqualsNoCase(name, "ext") || EqualsNoCase(name, "extension")) {
      extension = text.substr(end);
      text = Trim(text.substr(0, start));
    }
  }

  Speech out;
  size_t i = 0;
  // A plus is accepted only in front; the check below refuses one further on.
  if (!text.empty() && text[0] == '+') {
    out.Word("plus");
    ++i;
  }
  // First pass: gathers digits and letters, notes whether there are separators, and refuses any
  // other character.
  std::string digitsOnly;
  bool separated = false;
  for (size_t j = i; j < text.size(); ++j) {
    const char c = text[j];
    if (IsDigit(c) || IsAlpha(c))
      digitsOnly += c;
    else if (IsSpace(c) || c == '-' || c == '.' || c == '(' || c == ')' || c == '/')
      separated = true;
    else
      return std::string();
  }
  size_t digitCount = 0;
  for (char c : digitsOnly)
    digitCount += IsDigit(c) ? 1 : 0;
  // With fewer than three digits the text is not taken as a number, so ordinary words are not
  // spelled out letter by letter.
  if (digitCount < 3)
    return std::string();

  // The groups as written win: "(212) 555-1234" gives "two one two, five five five, one two three
  // four". The opening bracket asks for a pause too, but nothing has been said yet.
  if (separated) {
    for (size_t j = i; j < text.size(); ++j) {
      const char c = text[j];
      if (IsDigit(c))
        AddDigit(c, out);
      else if (IsAlpha(c))
        AddLetter(c, out);
      else
        out.Pause();
    }
  } else {
    // Grouped as North American numbers are spoken: 555 1234,
    // 212 555 1234, 1 212 555 1234; other lengths in one run.
    std::vector<size_t> groups;
    // Letters count towards the length, so "1800FLOWERS" has 11 characters and is grouped 1, 3, 3,
    // 4. The groups must add up to n, because `at` runs through digitsOnly without a bounds check.
    const size_t n = digitsOnly.size();
    if (n == 7)
      groups = {3, 4};
    else if (n == 10)
      groups = {3, 3, 4};
    else if (n == 11 && digitsOnly[0] == '1')
      groups = {1, 3, 3, 4};
    else
      groups = {n};
    size_t at = 0;
    for (size_t length : groups) {
      for (size_t k = 0; k < length; ++k, ++at) {
        if (IsDigit(digitsOnly[at]))
          AddDigit(digitsOnly[at], out);
        else
          AddLetter(digitsOnly[at], out);
      }
      // After the last group this is heard only if an extension follows.
      out.Pause();
    }
  }
  if (!extension.empty()) {
    out.Pause().Word("extension");
    AddDigits(extension, out);
  }
  return out.Text();
}

std::string ReadIPAddress(std::string_view text)
{
  text = Trim(text);
  if (text.size() > MaxStructuredLength)
    return std::string();
  Speech out;
  // Also set by hexadecimal letters; a text of separators alone is refused.
  bool digit = false;
  for (char c : text) {
    if (IsDigit(c))
      AddDigit(c, out), digit = true;
    else if ((Lower(c) >= 'a' && Lower(c) <= 'f'))
      AddLetter(c, out), digit = true;
    else if (c == '.')
      out.Word("dot");
    else if (c == ':')
      out.Word("colon");
    else if (c == '/')
      out.Word("slash");
    else if (c == '%')
      out.Word("percent");
    else
      return std::string();  // a host name or anything else: as it stands
  }
  return digit ? out.Text() : std::string();
}

// Names for one currency. The minor unit is a hundredth of the main one, as ReadCurrency works it
// out from two decimals.
struct CurrencyName {
  const char* code;
  const char* one;
  const char* many;
  const char* minorOne;  // null: no minor unit spoken
  const char* minorMany;
};

const CurrencyName Currencies[] = {
    {"USD", "dollar", "dollars", "cent", "cents"},
    {"EUR", "euro", "euros", "cent", "cents"},
    {"GBP", "pound", "pounds", "penny", "pence"},
    {"CAD", "Canadian dollar", "Canadian dollars", "cent", "cents"},
    {"AUD", "Australian dollar", "Australian dollars", "cent", "cents"},
    {"NZD", "New Zealand dollar", "New Zealand dollars", "cent", "cents"},
    {"CHF", "Swiss franc", "Swiss francs", "centime", "centimes"},
    {"JPY", "yen", "yen", nullptr, nullptr},
    {"CNY", "yuan", "yuan", "fen", "fen"},
    {"INR", "rupee", "rupees", "paisa", "paise"},
    {"MXN", "peso", "pesos", "centavo", "centavos"},
};

// Returns an entry of the static table, or null for an unknown code, which ReadCurrency then
// spells out.
const CurrencyName* FindCurrency(std::string_view code)
{
  for (const auto& currency : Currencies)
    if (EqualsNoCase(code, currency.code))
      return &currency;
  return nullptr;
}

// Takes off the sign, then a symbol or a three-letter code at either end; what is left must be
// exactly one number. "$2.50" gives "two dollars and fifty cents".
std::string ReadCurrency(std::string_view text)
{
  text = Trim(text);
  if (text.size() > MaxStructuredLength)
    return std::string();

  static const struct {
    const char* symbol;
    const char* code;
  } symbols[] = {{"$", "USD"}, {"\xE2\x82\xAC", "EUR"}, {"\xC2\xA3", "GBP"}, {"\xC2\xA5", "JPY"}};

  std::string code;
  bool negative = false;
  // A minus directly before a digit, as in "-5 USD", is left for ReadDecimal.
  if (!text.empty() && text[0] == '-' && text.size() > 1 && !IsDigit(text[1])) {
    negative = true;  // "-$5": the sign before the symbol
    text.remove_prefix(1);
  }
  for (const auto& entry : symbols) {
    // Symbols are compared as UTF-8 byte strings, since all but the dollar sign take more than one
    // byte.
    const std::string_view symbol = entry.symbol;
    if (text.substr(0, symbol.size()) == symbol) {
      code = entry.code;
      text = Trim(text.substr(symbol.size()));
      break;
    }
  }
  // The character next to the three letters must not be a letter, so the start of a longer word
  // such as "EURO" is not taken as a code. A symbol found above rules out a code, and "$5 USD"
  // then fails as a number.
  if (code.empty() && text.size() > 3 && IsAlpha(text[0]) && IsAlpha(text[1]) && IsAlpha(text[2]) &&
      !IsAlpha(text[3])) {
    code = std::string(text.substr(0, 3));
    text = Trim(text.substr(3));
  } else if (code.empty() && text.size() > 3 && IsAlpha(text[text.size() - 1]) && IsAlpha(text[text.size() - 2]) &&
             IsAlpha(text[text.size() - 3]) && !IsAlpha(text[text.size() - 4])) {
    code = std::string(text.substr(text.size() - 3));
    text = Trim(text.substr(0, text.size() - 3));
  }

  Decimal amount;
  uint64_t whole = 0;
  // The whole part is converted here once, so the AddDecimal call below cannot fail and its result
  // is not tested.
  if (!ParseDecimal(text, amount) || (!amount.whole.empty() && !ToNumber(amount.whole, whole)))
    return std::string();
  // The amount is negative when just one of the two places has a minus; two of them cancel out.
  negative = negative != amount.negative;

  // Without a code the voice's own currency: US dollars.
  const CurrencyName* currency = FindCurrency(code.empty() ? "USD" : code);
  Speech out;
  if (negative)
    out.Word("minus");
  // For an unknown code the number is spoken and the code spelled: "5 SEK" gives "five S E K".
  if (currency == nullptr) {
    Decimal unsignedAmount = amount;
    // The sign has been dealt with above; left in place, "minus" would be said twice.
    unsignedAmount.negative = unsignedAmount.positive = false;
    AddDecimal(unsignedAmount, out);
    for (char c : code)
      AddLetter(c, out);
    return out.Text();
  }

  // With no minor unit, or more than two decimals, the fraction is read digit by digit: "$1.255"
  // gives "one point two five five dollars".
  if (amount.point && (currency->minorOne == nullptr || amount.fraction.size() > 2)) {
    AddCardinal(whole, out);
    out.Word("point");
    AddDigits(amount.fraction, out);
    out.Word(currency->many);
    return out.Text();
  }
  std::string minorDigits = amount.fraction;
  // One decimal means tens of the minor unit: "$2.5" has the fraction "5", padded to "50", and so
  // fifty cents.
  minorDigits.resize(2, '0');
  const uint64_t minor = amount.point ? uint64_t((minorDigits[0] - '0') * 10 + (minorDigits[1] - '0')) : 0;
  // A zero main amount is spoken only when there is nothing else to say: "$0.50" is "fifty cents",
  // "$0" is "zero dollars".
  if (whole > 0 || minor == 0) {
    AddCardinal(whole, out);
    out.Word(whole == 1 ? currency->one : currency->many);
  }
  // The minor names are never null here: a currency without them has returned above if there was a
  // fraction, and otherwise `minor` is 0.
  if (minor > 0) {
    if (whole > 0)
      out.Word("and");
    AddCardinal(minor, out);
    out.Word(minor == 1 ? currency->minorOne : currency->minorMany);
  }
  return out.Text();
}

// Years of four digits are spoken in pairs: 1984 is "nineteen eighty four", 1900 "nineteen
// hundred", 1905 "nineteen oh five", 2010 "twenty ten". Others are plain cardinals.
void AddYear(unsigned year, Speech& out)
{
  if (year < 1000 || year >= 10000) {
    AddCardinal(year, out);
    return;
  }
  const unsigned high = year / 100;
  const unsigned low = year % 100;
  // In pairs, 2005 would become "twenty oh five"; as a cardinal it is "two thousand five".
  if (high % 10 == 0 && low < 10) {  // 2000, 2005, 1009
    AddCardinal(year, out);
    return;
  }
  AddUnder1000(high, out);
  if (low == 0)
    out.Word("hundred");
  else if (low < 10)
    out.Word("oh").Word(Ones[low]);
  else
    AddUnder1000(low, out);
}

// One field of a date: all digits, or all '?' (not known).
bool DateField(std::string_view s, size_t minLength, size_t maxLength, int& value)
{
  if (s.size() < minLength || s.size() > maxLength)
    return false;
  // Unknown is returned as -1. An empty field would pass this test too, so minLength must be at
  // least 1. A mix such as "2?" fails below.
  if (s.find_first_not_of('?') == std::string_view::npos) {
    value = -1;
    return true;
  }
  value = 0;
  for (char c : s) {
    if (!IsDigit(c))
      return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

std::string ReadDate(std::string_view text)
{
  text = Trim(text);
  if (text.size() > MaxStructuredLength)
    return std::string();

  // -1 stands for unknown, which is also what a part missing from the text keeps, such as the day
  // in "2024-03".
  int year = -1, month = -1, day = -1;
  bool ok = false;
  if (text.size() == 8 && text.find_first_not_of("0123456789?") == std::string_view::npos) {
    ok = DateField(text.substr(0, 4), 4, 4, year) && DateField(text.substr(4, 2), 2, 2, month) &&
         DateField(text.substr(6, 2), 2, 2, day);
  } else if (text.size() == 4) {
    // Four question marks would be a date with nothing known, so a year alone must be digits.
    ok = DateField(text, 4, 4, year) && year >= 0;
  } else {
    // yyyy-mm-dd, yyyy/mm/dd, yyyy.mm.dd, or yyyy-mm; a time may follow.
    const size_t timeStart = text.find_first_of(" T");
    const std::string_view date = text.substr(0, timeStart);
    // The year takes four characters, so the separator can only be the fifth.
    const char separator = date.size() > 4 ? date[4] : '\0';
    if (separator == '-' || separator == '/' || separator == '.') {
      // The second separator must equal the first. In "2024-03/05" none is found, the month
      // becomes "03/05" and is refused as too long.
      const size_t second = date.find(separator, 5);
      const std::string_view monthText = date.substr(5, second == std::string_view::npos ? date.npos : second - 5);
      ok = DateField(date.substr(0, 4), 4, 4, year) && DateField(monthText, 1, 2, month);
      if (ok && second != std::string_view::npos)
        ok = DateField(date.substr(second + 1), 1, 2, day);
    }
  }
  if (!ok || (year < 0 && month < 0 && day < 0))
    return std::string();
  // February allows 29 days in any year, and a day without a month may go up to 31. Unknown parts
  // are -1 and pass the check below.
  static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 0 || month > 12 || day == 0 || day > (month > 0 ? monthDays[month - 1] : 31))
    return std::string();

  Speech out;
  if (month > 0)
    out.Word(Months[month - 1]);
  if (day > 0) {
    // With no month before it the day needs an article: "the fifth".
    if (month < 0)
      out.Word("the");
    out.Word(OrdinalText(unsigned(day)));
  }
  if (year >= 0) {
    // Gives "March fifth, twenty twenty four"; with the year alone the pause has no effect.
    out.Pause();
    AddYear(unsigned(year), out);
  }
  return out.Text();
}

// Two digits at `s[i]`.
bool TwoDigits(std::string_view s, size_t i, int& value)
{
  // The bounds are checked first, so callers may pass an index at or past the end.
  if (i + 2 > s.size() || !IsDigit(s[i]) || !IsDigit(s[i + 1]))
    return false;
  value = (s[i] - '0') * 10 + (s[i + 1] - '0');
  return true;
}

// Reads either the five-character form "0930a" or a clock time with an optional am or pm. The
// range check and the speaking are shared by both.
std::string ReadTime(std::string_view text)
{
  text = Trim(text);
  if (text.size() > MaxStructuredLength)
    return std::string();

  int hour = 0, minute = 0, second = 0;
  size_t i = 0;
  char half = 0;  // 'a', 'p', or 0 for a 24-hour clock
  bool clock = false;
  // The first character that is not a digit must be the last of five, so "12:30" goes to the other
  // branch.
  if (text.size() == 5 && text.find_first_not_of("0123456789") == 4) {
    // hhmm and one of a (am), p (pm), h (24 hours), ? (not said)
    const char mark = Lower(text[4]);
    if (!TwoDigits(text, 0, hour) || !TwoDigits(text, 2, minute) ||
        (mark != 'a' && mark != 'p' && mark != 'h' && mark != '?'))
      return std::string();
    // Both h and ? leave `half` at 0, and the time is spoken without A M or P M.
    half = mark == 'a' || mark == 'p' ? mark : 0;
    clock = true;
    i = text.size();
  } else {
    // At most two digits are taken for the hour; in "1230" the remaining "30" is no suffix, and
    // the text is refused.
    while (i < text.size() && i < 2 && IsDigit(text[i]))
      hour = hour * 10 + (text[i++] - '0');
    if (i == 0)
      return std::string();
    if (i < text.size() && text[i] == ':') {
      if (!TwoDigits(text, i + 1, minute))
        return std::string();
      // Passes the colon and its two digits.
      i += 3;
      clock = true;
      if (i < text.size() && text[i] == ':') {
        if (!TwoDigits(text, i + 1, second))
          return std::string();
        i += 3;
      }
    }
    const std::string_view rest = Trim(text.substr(i));
    static const struct {
      const char* text;
      char half;
    } suffixes[] = {{"am", 'a'}, {"a.m.", 'a'}, {"a", 'a'}, {"pm", 'p'}, {"p.m.", 'p'}, {"p", 'p'}};
    if (!rest.empty()) {
      for (const auto& suffix : suffixes)
        if (EqualsNoCase(rest, suffix.text))
          half = suffix.half;
      // Text after the time that is none of the suffixes refuses the whole.
      if (half == 0)
        return std::string();
    }
    // A bare number is no time of day.
    if (!clock && half == 0)
      return std::string();
  }
  // With am or pm the hour may be 0 to 12, otherwise 0 to 23.
  if (minute > 59 || second > 59 || (half != 0 ? hour > 12 : hour > 23))
    return std::string();

  Speech out;
  // Hour 0 with a half of the day is spoken as twelve: "0015a" gives "twelve fifteen A M".
  AddCardinal(uint64_t(half != 0 && hour == 0 ? 12 : hour), out);
  // On the full hour "o'clock" is said only without am or pm: "1500h" gives "fifteen o'clock",
  // "3pm" gives "three P M".
  if (minute == 0) {
    if (half == 0)
      out.Word("o'clock");
  } else if (minute < 10)
    out.Word("oh").Word(Ones[minute]);
  else
    AddCardinal(uint64_t(minute), out);
  // Written directly and not through AddLetter, which would turn the A into "ay".
  if (half != 0)
    out.Word(half == 'a' ? "A" : "P").Word("M");
  if (second > 0) {
    out.Word("and");
    AddCardinal(uint64_t(second), out);
    out.Word(second == 1 ? "second" : "seconds");
  }
  return out.Text();
}

// A duration's parts, largest first; seconds may have a fraction.
struct DurationParts {
  // The parts are independent amounts and nothing is carried over: "90m" stays ninety minutes.
  uint64_t days = 0, hours = 0, minutes = 0, seconds = 0, milliseconds = 0;
  std::string secondsFraction;
};

void AddDurationPart(std::vector<std::string>& parts, uint64_t n, const char* one, const char* many,
                     const std::string& fraction = std::string())
{
  // A zero part is left out, but zero seconds with a fraction are kept: "0.5" gives "zero point
  // five seconds".
  if (n == 0 && fraction.empty())
    return;
  Speech part;
  AddCardinal(n, part);
  if (!fraction.empty()) {
    part.Word("point");
    AddDigits(fraction, part);
  }
  // The singular is used for exactly one; "1.5s" has the plural.
  part.Word(n == 1 && fraction.empty() ? one : many);
  parts.push_back(part.Text());
}

// Joins the parts with commas and a final "and": "one hour, two minutes and five seconds".
std::string SayDuration(const DurationParts& d)
{
  std::vector<std::string> parts;
  AddDurationPart(parts, d.days, "day", "days");
  AddDurationPart(parts, d.hours, "hour", "hours");
  AddDurationPart(parts, d.minutes, "minute", "minutes");
  AddDurationPart(parts, d.seconds, "second", "seconds", d.secondsFraction);
  AddDurationPart(parts, d.milliseconds, "millisecond", "milliseconds");
  // All parts were zero, which is still a valid duration and must not look like a failed reading.
  if (parts.empty())
    return "zero seconds";
  std::string text = parts[0];
  for (size_t i = 1; i < parts.size(); ++i)
    text += (i + 1 == parts.size() ? " and " : ", ") + parts[i];
  return text;
}

// Adds `n` of a unit named by `unit` (h, min, s, ms, d and their long
// forms; for ISO 8601, M is months before the T and minutes after it).
bool AddUnit(DurationParts& d, uint64_t n, const std::string& fraction, std::string_view unit)
{
  struct Unit {
    const char* names[5];
    // Says which member of DurationParts the unit adds to, so a single loop serves all units.
    // Unused name slots are null.
    uint64_t DurationParts::*field;
  };
  static const Unit units[] = {
      {{"d", "day", "days", nullptr}, &DurationParts::days},
      {{"h", "hr", "hrs", "hour", "hours"}, &DurationParts::hours},
      {{"m", "min", "mins", "minute", "minutes"}, &DurationParts::minutes},
      {{"s", "sec", "secs", "second", "seconds"}, &DurationParts::seconds},
      {{"ms", "msec", "millisecond", "milliseconds", nullptr}, &DurationParts::milliseconds},
  };
  for (const Unit& u : units)
    for (const char* name : u.names)
      if (name != nullptr && EqualsNoCase(unit, name)) {
        // A fraction can be spoken only for seconds, so "1.5h" is refused.
        if (!fraction.empty() && u.field != &DurationParts::seconds)
          return false;
        // A unit given twice adds up.
        d.*(u.field) += n;
        if (!fraction.empty())
          d.secondsFraction = fraction;
        return true;
      }
  return false;
}

// Tries a plain number first, then the clock form, then ISO 8601 or designations. The first two
// return on their own, so the loop at the end sees only text with units.
std::string ReadDuration(std::string_view text)
{
  text = Trim(text);
  if (text.size() > MaxStructuredLength || text.empty())
    return std::string();

  DurationParts d;
  // A plain number of seconds.
  Decimal plain;
  // A signed number falls through and is refused by the loop below.
  if (ParseDecimal(text, plain) && !plain.negative && !plain.positive) {
    uint64_t seconds = 0;
    if (!plain.whole.empty() && !ToNumber(plain.whole, seconds))
      return std::string();
    // With a fraction the value stays in seconds: "90.5" gives "ninety point five seconds". A
    // whole number is split up: 3725 is one hour, two minutes and five seconds. Days are not split
    // off, so 90000 is twenty five hours.
    if (plain.point) {
      d.seconds = seconds;
      d.secondsFraction = plain.fraction;
    } else {
      d.hours = seconds / 3600;
      d.minutes = seconds / 60 % 60;
      d.seconds = seconds % 60;
    }
    return SayDuration(d);
  }

  // h:mm:ss or m:ss
  if (text.find(':') != std::string_view::npos && text.find_first_not_of("0123456789:.") == std::string_view::npos) {
    std::vector<std::string_view> fields;
    size_t start = 0;
    // Collects each field that ends in a colon; the one after the last colon is added behind the
    // loop.
    for (size_t colon; (colon = text.find(':', start)) != std::string_view::npos; start = colon + 1)
      fields.push_back(text.substr(start, colon - start));
    fields.push_back(text.substr(start));
    // This limit also keeps the indexes into `values` in range.
    if (fields.size() > 3)
      return std::string();
    uint64_t values[3] = {};
    for (size_t f = 0; f + 1 < fields.size(); ++f)
      if (!ToNumber(fields[f], values[f]) || fields[f].find('.') != std::string_view::npos)
        return std::string();
    Decimal last;
    // Only the last field may have a fraction, as in "1:05.5".
    if (!ParseDecimal(fields.back(), last) || last.negative || last.positive || last.whole.empty() ||
        !ToNumber(last.whole, values[fields.size() - 1]))
      return std::string();
    if (fields.size() == 3) {
      d.hours = values[0];
      d.minutes = values[1];
      d.seconds = values[2];
    } else {
      d.minutes = values[0];
      d.seconds = values[1];
    }
    // The leading field has no upper limit, so "90:00" is ninety minutes; the fields after it must
    // stay below 60.
    if (d.seconds > 59 || (fields.size() == 3 && d.minutes > 59))
      return std::string();
    d.secondsFraction = last.fraction;
    return SayDuration(d);
  }

  // ISO 8601 (P1DT2H30M5S, PT90S), or designations as VoiceXML writes
  // times (1h30m, 2.5s, 500ms, "1 hour 30 min").
  const bool iso = Lower(text[0]) == 'p';
  size_t i = iso ? 1 : 0;
  // Whether the T has been passed, which decides what an M means.
  bool timePart = false;
  bool any = false;
  while (i < text.size()) {
    if (IsSpace(text[i]) || (!iso && text[i] == ',')) {
      ++i;
      continue;
    }
    // Only the first T is skipped; a second one is refused by ReadDecimal as no number.
    if (iso && Lower(text[i]) == 't' && !timePart) {
      timePart = true;
      ++i;
      continue;
    }
    Decimal number;
    size_t used = 0;
    // Each round must start with an unsigned number that has a whole part, so ".5s" is refused.
    if (!ReadDecimal(text.substr(i), number, used) || number.negative || number.positive || number.whole.empty())
      return std::string();
    uint64_t n = 0;
    if (!ToNumber(number.whole, n))
      return std::string();
    i += used;
    while (!iso && i < text.size() && IsSpace(text[i]))
      ++i;
    size_t unitEnd = i;
    // An ISO unit is a single letter. Without that limit "P1DT2H" would give the unit "DT".
    while (unitEnd < text.size() && IsAlpha(text[unitEnd]) && (!iso || unitEnd == i))
      ++unitEnd;
    std::string unit(text.substr(i, unitEnd - i));
    if (unit.empty())
      return std::string();
    if (iso) {
      const char u = Lower(unit[0]);
      if (!timePart && (u == 'y' || u == 'm'))
        return std::string();  // years and months have no fixed length
      // A week has no entry of its own and is turned into days: "P2W" gives "fourteen days".
      if (!timePart && u == 'w')
        n *= 7, unit = "d";
      else if (!timePart && u != 'd')
        return std::string();
      else if (timePart && u != 'h' && u != 'm' && u != 's')
        return std::string();
    }
    if (!AddUnit(d, n, number.fraction, unit))
      return std::string();
    any = true;
    i = unitEnd;
  }
  // A "P" or "PT" without any amount is not a duration.
  return any ? SayDuration(d) : std::string();
}

}  // namespace

PString PSayAs::Cardinal(uint64_t n) { return PString(CardinalText(n)); }

PString PSayAs::Ordinal(uint64_t n) { return PString(OrdinalText(n)); }

// Several names may lead to one type. An unknown name gives Literal, for which Rewrite returns the
// text unchanged.
PSayAs::TextType PSayAs::TypeOfClass(const PString& name)
{
  static const struct {
    const char* name;
    TextType type;
  } classes[] = {
      {"digits", PTextToSpeech_Base::Digits},     {"phone", PTextToSpeech_Base::Phone},
      {"telephone", PTextToSpeech_Base::Phone},   {"number", PTextToSpeech_Base::Number},
      {"cardinal", PTextToSpeech_Base::Number},   {"currency", PTextToSpeech_Base::Currency},
      {"date", PTextToSpeech_Base::Date},         {"time", PTextToSpeech_Base::Time},
      {"ipaddress", PTextToSpeech_Base::IPAddress}, {"duration", PTextToSpeech_Base::Duration},
  };
  for (const auto& entry : classes)
    if (name *= entry.name)
      return entry.type;
  return PTextToSpeech_Base::Literal;
}

// Hands the text to the reader for its type. An empty result is how each reader says that the text
// is not of its form, and the caller then gets the original back.
PString PSayAs::Rewrite(const PString& text, TextType type)
{
  const std::string_view s = text.str();
  std::string words;
  switch (type) {
    case PTextToSpeech_Base::Digits:
      words = ReadDigits(s);
      break;
    case PTextToSpeech_Base::Number:
      words = ReadNumber(s);
      break;
    case PTextToSpeech_Base::Currency:
      words = ReadCurrency(s);
      break;
    case PTextToSpeech_Base::Time:
      words = ReadTime(s);
      break;
    case PTextToSpeech_Base::Date:
      words = ReadDate(s);
      break;
    case PTextToSpeech_Base::Phone:
      words = ReadPhone(s);
      break;
    case PTextToSpeech_Base::IPAddress:
      words = ReadIPAddress(s);
      break;
    case PTextToSpeech_Base::Duration:
      words = ReadDuration(s);
      break;
    default:
      // Types without a reader are passed through, with no trace message.
      return text;
  }
  if (words.empty()) {
    // Only the beginning of the text goes into the trace, so a long one does not fill it.
    PTRACE(4, "TTS\tNot read as its class (" << int(type) << "), spoken as it stands: " << text.Left(80));
    return text;
  }
  return PString(std::move(words));
}
