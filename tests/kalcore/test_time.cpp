/*
 * Checks how PTime is formatted, parsed and computed with, mostly against the one known instant
 * Sample, and how PTimeInterval splits and prints its value. Tests that depend on local time first
 * create a LocalZone, which sets TZ for the whole process and puts it back when the test ends.
 * Most checks are tables of cases, and a failure names the format, pattern or text concerned.
 */
#include <gtest/gtest.h>

#include <kalcore/kalcore.h>

#include <cstdlib>

namespace {

// Runs a test body in a fixed local zone (central Europe, POSIX rule so that
// no zone database is needed).
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    const char* old = std::getenv("TZ");
    hadOld = old != nullptr;
    // Copied before setenv below, which may invalidate the pointer that getenv returned.
    if (hadOld)
      oldValue = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the changed TZ; the destructor does the same after restoring it.
    tzset();
  }
  ~LocalZone() {
    if (hadOld)
      setenv("TZ", oldValue.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  // Keeps an unset TZ apart from an empty one, as the two can mean different zones.
  bool hadOld;
  std::string oldValue;
};

const time_t Sample = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// POSIX counts offsets west of Greenwich, so -1 is one hour east. Summer time runs from the last
// Sunday in March to the last Sunday in October; Sample, on 6 November, falls in winter time at
// +0100.
const char* const CentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

}  // namespace

TEST(PTimeTest, FormatsByCode) {
  LocalZone zone(CentralEurope);
  PTime t(Sample, 123456);
  // The zone is given in minutes east of GMT: 120 turns 08:49:37 into 10:49:37.
  struct Case {
    PTime::TimeFormat fmt;
    int zone;
    const char* want;
  } cases[] = {
      {PTime::RFC1123, PTime::Local, "Sun, 06 Nov 1994 08:49:37 GMT"},  // always GMT
      {PTime::RFC1123, PTime::UTC, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {PTime::LongDateTime, PTime::UTC, "Sunday, 6 November 1994 08:49:37"},
      {PTime::MediumDateTime, PTime::Local, "6 Nov 1994 09:49:37"},
      {PTime::ShortDateTime, PTime::UTC, "06/11/94 08:49"},
      {PTime::ShortDate, PTime::UTC, "06/11/94"},
      {PTime::LongDate, PTime::UTC, "Sunday, 6 November 1994"},
      {PTime::MediumDate, PTime::UTC, "6 Nov 1994"},
      {PTime::ShortTime, PTime::Local, "09:49"},
      {PTime::MediumTime, PTime::UTC, "08:49:37"},
      {PTime::LongTime, 120, "10:49:37"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(t.AsString(c.fmt, c.zone).str(), c.want) << c.fmt;
}

TEST(PTimeTest, FormatsByPattern) {
  LocalZone zone(CentralEurope);
  PTime t(Sample, 123456);
  // The second argument of t above is microseconds, and "uuu" cuts 123456 down to 123. A zone of
  // -300 minutes is five hours west, so 08:49 prints as 03:49 -0500.
  struct Case {
    const char* pattern;
    int zone;
    const char* want;
  } cases[] = {
      {"yyyy/MM/dd hh:mm:ss.uuu", PTime::UTC, "1994/11/06 08:49:37.123"},
      {"yy-M-d", PTime::UTC, "94-11-6"},
      {"MMMM MMM", PTime::UTC, "November Nov"},
      {"h:mm a", PTime::UTC, "8:49 am"},
      {"hh:mm z", PTime::Local, "09:49 +0100"},
      {"hh:mm z", PTime::UTC, "08:49 GMT"},
      {"hh:mm z", -300, "03:49 -0500"},
      {"EEE EEEE", PTime::UTC, "Sun Sunday"},
      {"'at' hh", PTime::UTC, "at 08"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(t.AsString(c.pattern, c.zone).str(), c.want) << c.pattern;
  // Summer time in the local zone.
  PTime summer(0, 0, 12, 1, 7, 2020, PTime::UTC);
  EXPECT_EQ(summer.AsString("hh z").str(), "14 +0200");
  EXPECT_EQ(summer.GetHour(), 14);
  EXPECT_EQ(summer.GetHour(PTime::UTC), 12);
}

TEST(PTimeTest, ParsesHttpAndIsoDates) {
  LocalZone zone(CentralEurope);
  // The valid texts name the same instant in different notations, so one expected value serves
  // them. In the invalid ones want is not looked at.
  struct Case {
    const char* text;
    bool valid;
    time_t want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true, Sample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true, Sample},
      {"Sun Nov  6 08:49:37 1994", true, Sample},
      {"06 Nov 1994 08:49:37 GMT", true, Sample},
      {"Sun, 06 Nov 1994 09:49:37 +0100", true, Sample},
      {"1994-11-06 08:49:37Z", true, Sample},
      {"1994-11-06T08:49:37+00:00", true, Sample},
      {"1994-11-06 09:49:37", true, Sample},  // no zone: local time
      {"", false, 0},
      {"yesterday", false, 0},
      {"Sun, 06 Foo 1994 08:49:37 GMT", false, 0},
      {"Sun, 06 Nov 1994 25:49:37 GMT", false, 0},
      {"Sun, 06 Nov 1994 08:49:37 XYZ", false, 0},
      {"1994-13-06 08:49:37", false, 0},
  };
  for (const Case& c : cases) {
    PTime t{PString(c.text)};
    EXPECT_EQ(t.IsValid(), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(t.GetTimeInSeconds(), c.want) << c.text;
    }
  }
  // Round trip through the HTTP form.
  PTime now;
  PTime back{now.AsString()};
  // Compared in whole seconds because the text form carries no fraction, while now may have one.
  EXPECT_EQ(back.GetTimeInSeconds(), now.GetTimeInSeconds());
}

TEST(PTimeTest, ArithmeticAndParts) {
  PTime t(Sample);
  EXPECT_EQ(t.GetYear(PTime::UTC), 1994);
  EXPECT_EQ(t.GetMonth(PTime::UTC), 11);
  EXPECT_EQ(t.GetDay(PTime::UTC), 6);
  EXPECT_EQ(t.GetDayOfWeek(PTime::UTC), PTime::Sunday);
  PTime later = t + PTimeInterval(1500);
  EXPECT_EQ((later - t).GetMilliSeconds(), 1500);
  EXPECT_TRUE(later > t);
  EXPECT_EQ(PTime::GetMonthName(2, true).str(), "Feb");
  EXPECT_EQ(PTime::GetDayName(6).str(), "Saturday");
  // A month out of range gives an empty name.
  EXPECT_EQ(PTime::GetMonthName(13).str(), "");
}

TEST(PTimeIntervalTest, UnitsTextAndInfinity) {
  // Arguments run from milliseconds up to hours, with days as a fifth: 500 + 2000 + 60000 +
  // 3600000 = 3662500 ms. GetSeconds and GetMinutes give the whole interval in that unit, rounded
  // down, hence 61 minutes and not 1.
  PTimeInterval i(500, 2, 1, 1);  // 1h 1m 2.5s
  EXPECT_EQ(i.GetMilliSeconds(), 3662500);
  EXPECT_EQ(i.GetSeconds(), 3662);
  EXPECT_EQ(i.GetMinutes(), 61);
  EXPECT_EQ(i.AsString().str(), "1:01:02.500");
  EXPECT_EQ(PTimeInterval(0, 0, 0, 0, 2).AsString(0).str(), "2d 0:00:00");
  EXPECT_EQ((i * 2).GetMilliSeconds(), 7325000);
  // Dividing by zero is defined here and yields a zero interval.
  EXPECT_EQ((i / 0).GetMilliSeconds(), 0);
  EXPECT_TRUE(PMaxTimeInterval.IsInfinite());
  EXPECT_TRUE(PTimeInterval(5) < PMaxTimeInterval);
  EXPECT_TRUE(PTimeInterval(0) == 0);
  PTimeInterval t1 = PTimer::Tick();
  PThread::Sleep(20);
  EXPECT_GE((PTimer::Tick() - t1).GetMilliSeconds(), 20);
}
