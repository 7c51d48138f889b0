// Say-as classes: what each kind of value is read as, and the values that
// are not of their class's form, which are left as they are.
#include "kalclass/sayas.h"

#include <gtest/gtest.h>

namespace {

using T = PTextToSpeech_Base;

struct Case {
  T::TextType type;
  const char* text;
  const char* words;  // null: the text as it is
};

const Case Cases[] = {
    // Digits, one by one; separators become pauses.
    {T::Digits, "5551234", "five five five one two three four"},
    {T::Digits, "0800 12*#", "zero eight zero zero, one two star pound"},
    {T::Digits, "A12", "ay one two"},
    {T::Digits, "--", nullptr},
    // Phone numbers, grouped as written or as such numbers are spoken.
    {T::Phone, "5551234", "five five five, one two three four"},
    {T::Phone, "2125551234", "two one two, five five five, one two three four"},
    {T::Phone, "+1 (212) 555-1234", "plus one, two one two, five five five, one two three four"},
    {T::Phone, "555-1234 ext. 42", "five five five, one two three four, extension four two"},
    {T::Phone, "555 1234x7", "five five five, one two three four, extension seven"},
    {T::Phone, "12", nullptr},
    {T::Phone, "call me", nullptr},
    // IP addresses.
    {T::IPAddress, "127.0.0.1", "one two seven dot zero dot zero dot one"},
    {T::IPAddress, "::1", "colon colon one"},
    {T::IPAddress, "fe80::a", "F E eight zero colon colon ay"},
    {T::IPAddress, "10.0.0.0/8", "one zero dot zero dot zero dot zero slash eight"},
    {T::IPAddress, "example.com", nullptr},
    // Numbers.
    {T::Number, "0", "zero"},
    {T::Number, "42", "forty two"},
    {T::Number, "-1,234.56", "minus one thousand two hundred thirty four point five six"},
    {T::Number, "1000001", "one million one"},
    {T::Number, "18446744073", "eighteen billion four hundred forty six million seven hundred forty four thousand seventy three"},
    {T::Number, "50%", "fifty percent"},
    {T::Number, "21st", "twenty first"},
    {T::Number, "12th", "twelfth"},
    {T::Number, "40th", "fortieth"},
    {T::Number, "1234567890123456789", nullptr},  // beyond what is read as a number
    {T::Number, "1,23", nullptr},
    {T::Number, "forty", nullptr},
    // Currency: ISO 4217 codes before or after, symbols, dollars by default.
    {T::Currency, "USD12.50", "twelve dollars and fifty cents"},
    {T::Currency, "$1.01", "one dollar and one cent"},
    {T::Currency, "12.5", "twelve dollars and fifty cents"},
    {T::Currency, "0.99 EUR", "ninety nine cents"},
    {T::Currency, "GBP 3", "three pounds"},
    {T::Currency, "\xC2\xA3" "1.01", "one pound and one penny"},
    {T::Currency, "-$5", "minus five dollars"},
    {T::Currency, "JPY1500", "one thousand five hundred yen"},
    {T::Currency, "USD0", "zero dollars"},
    {T::Currency, "USD1.005", "one point zero zero five dollars"},
    {T::Currency, "XYZ7", "seven X Y Z"},
    {T::Currency, "twelve", nullptr},
    // Dates: yyyymmdd with ? for what is not known, and separated forms.
    {T::Date, "20261222", "December twenty second, twenty twenty six"},
    {T::Date, "2026-12-22", "December twenty second, twenty twenty six"},
    {T::Date, "2026/01/05 00:47:12", "January fifth, twenty twenty six"},
    {T::Date, "????0704", "July fourth"},
    {T::Date, "2000????", "two thousand"},
    {T::Date, "1905-03", "March, nineteen oh five"},
    {T::Date, "1900", "nineteen hundred"},
    {T::Date, "??????31", "the thirty first"},
    {T::Date, "2026-02-30", nullptr},
    {T::Date, "2026-13-01", nullptr},
    {T::Date, "tomorrow", nullptr},
    // Times of day.
    {T::Time, "14:30", "fourteen thirty"},
    {T::Time, "09:05", "nine oh five"},
    {T::Time, "12:00", "twelve o'clock"},
    {T::Time, "3:15 pm", "three fifteen P M"},
    {T::Time, "0815a", "eight fifteen A M"},
    {T::Time, "1730h", "seventeen thirty"},
    {T::Time, "7 a.m.", "seven A M"},
    {T::Time, "00:47:12", "zero forty seven and twelve seconds"},
    {T::Time, "25:00", nullptr},
    {T::Time, "13:00 pm", nullptr},
    {T::Time, "7", nullptr},
    // Durations: seconds, clock forms, ISO 8601 and time designations.
    {T::Duration, "90", "one minute and thirty seconds"},
    {T::Duration, "3661", "one hour, one minute and one second"},
    {T::Duration, "1.5", "one point five seconds"},
    {T::Duration, "1:02:03", "one hour, two minutes and three seconds"},
    {T::Duration, "2:30", "two minutes and thirty seconds"},
    {T::Duration, "PT1H30M", "one hour and thirty minutes"},
    {T::Duration, "P1DT12H", "one day and twelve hours"},
    {T::Duration, "500ms", "five hundred milliseconds"},
    {T::Duration, "2.5s", "two point five seconds"},
    {T::Duration, "1 hour 30 min", "one hour and thirty minutes"},
    {T::Duration, "0", "zero seconds"},
    {T::Duration, "P1M", nullptr},  // months have no fixed length
    {T::Duration, "soon", nullptr},
    // Plain and literal text is the synthesiser's to read.
    {T::Default, "5551234", nullptr},
    {T::Literal, "127.0.0.1", nullptr},
};

}  // namespace

TEST(SayAs, EachClassIsReadAsItsWords)
{
  for (const Case& c : Cases) {
    const PString words = PSayAs::Rewrite(c.text, c.type);
    EXPECT_EQ(words, c.words != nullptr ? c.words : c.text) << "type " << int(c.type) << ": " << c.text;
  }
}

TEST(SayAs, ClassNamesOfVoiceXMLAndSSML)
{
  const struct {
    const char* name;
    T::TextType type;
  } names[] = {
      {"digits", T::Digits},      {"DIGITS", T::Digits}, {"phone", T::Phone},       {"telephone", T::Phone},
      {"number", T::Number},      {"cardinal", T::Number}, {"currency", T::Currency}, {"date", T::Date},
      {"time", T::Time},          {"ipaddress", T::IPAddress}, {"duration", T::Duration},
      {"literal", T::Literal},    {"", T::Literal},      {"weird", T::Literal},
  };
  for (const auto& n : names)
    EXPECT_EQ(PSayAs::TypeOfClass(n.name), n.type) << n.name;
}

TEST(SayAs, NumberWords)
{
  EXPECT_EQ(PSayAs::Cardinal(0), "zero");
  EXPECT_EQ(PSayAs::Cardinal(115), "one hundred fifteen");
  EXPECT_EQ(PSayAs::Cardinal(2000000), "two million");
  EXPECT_EQ(PSayAs::Cardinal(18446744073709551615ull),
            "eighteen quintillion four hundred forty six quadrillion seven hundred forty four trillion seventy "
            "three billion seven hundred nine million five hundred fifty one thousand six hundred fifteen");
  EXPECT_EQ(PSayAs::Ordinal(1), "first");
  EXPECT_EQ(PSayAs::Ordinal(103), "one hundred third");
  EXPECT_EQ(PSayAs::Ordinal(90), "ninetieth");
}

// Long texts of every class are read in time proportional to their length,
// and a structured class gives up on them at once.
TEST(SayAs, LongTextsAreHandledWhole)
{
  const std::string digits(60000, '7');
  const PString read = PSayAs::Rewrite(digits, T::Digits);
  EXPECT_EQ(read.GetLength(), 60000u * 6 - 1);  // "seven" and a space each
  for (T::TextType type : {T::Phone, T::IPAddress, T::Date, T::Time, T::Currency, T::Duration})
    EXPECT_EQ(PSayAs::Rewrite(digits, type), digits) << int(type);
  EXPECT_EQ(PSayAs::Rewrite(digits, T::Number), digits);
}
