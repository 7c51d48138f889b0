// Wall-clock time (PTime) and time intervals (PTimeInterval).
#pragma once

#include <cstdint>
#include <ctime>

#include "kalcore/pstring.h"

// A signed length of time held as one count of milliseconds. Every getter, operator and comparison
// works on that single number, and the largest int64_t value is set aside to mean infinite.
class PTimeInterval : public PObject {
  PCLASSINFO(PTimeInterval, PObject)

 public:
  // The parts are added together, so they may be negative or exceed their usual range: 90 seconds
  // is fine. Not being explicit, it also lets a plain number of milliseconds stand for an
  // interval.
  PTimeInterval(int64_t millisecs = 0, long seconds = 0, long minutes = 0, long hours = 0, int days = 0);
  PTimeInterval(const PTimeInterval&) = default;
  PTimeInterval& operator=(const PTimeInterval&) = default;

  // The "infinite" interval.
  static const PTimeInterval& Max();
  // Only the exact maximum counts as infinite; taking 1 ms away from Max() gives an ordinary
  // finite interval.
  bool IsInfinite() const { return milliseconds == INT64_MAX; }

  int64_t GetMilliSeconds() const { return milliseconds; }
  int64_t GetInterval() const { return milliseconds; }
  // These getters return the whole interval in one unit, not a clock field, and truncate toward
  // zero: 90000 ms is 90 seconds and also 1 minute.
  long GetSeconds() const { return static_cast<long>(milliseconds / 1000); }
  long GetMinutes() const { return static_cast<long>(milliseconds / 60000); }
  long GetHours() const { return static_cast<long>(milliseconds / 3600000); }
  int GetDays() const { return static_cast<int>(milliseconds / 86400000); }
  void SetInterval(int64_t millisecs = 0, long seconds = 0, long minutes = 0, long hours = 0, int days = 0);

  PTimeInterval operator+(const PTimeInterval& o) const { return PTimeInterval(milliseconds + o.milliseconds); }
  PTimeInterval operator-(const PTimeInterval& o) const { return PTimeInterval(milliseconds - o.milliseconds); }
  PTimeInterval operator-() const { return PTimeInterval(-milliseconds); }
  PTimeInterval operator*(int64_t f) const { return PTimeInterval(milliseconds * f); }
  // Dividing by zero gives a zero interval here, while operator/= leaves the interval unchanged.
  PTimeInterval operator/(int64_t d) const { return PTimeInterval(d != 0 ? milliseconds / d : 0); }
  PTimeInterval& operator+=(const PTimeInterval& o) { milliseconds += o.milliseconds; return *this; }
  PTimeInterval& operator-=(const PTimeInterval& o) { milliseconds -= o.milliseconds; return *this; }
  PTimeInterval& operator*=(int64_t f) { milliseconds *= f; return *this; }
  PTimeInterval& operator/=(int64_t d) { if (d != 0) milliseconds /= d; return *this; }

  bool operator==(const PTimeInterval& o) const { return milliseconds == o.milliseconds; }
  bool operator<(const PTimeInterval& o) const { return milliseconds < o.milliseconds; }
  bool operator<=(const PTimeInterval& o) const { return milliseconds <= o.milliseconds; }
  bool operator>(const PTimeInterval& o) const { return milliseconds > o.milliseconds; }
  bool operator>=(const PTimeInterval& o) const { return milliseconds >= o.milliseconds; }
  // A bare number is compared as milliseconds, so "t > 1000" asks for more than one second.
  bool operator==(long ms) const { return milliseconds == ms; }
  bool operator<(long ms) const { return milliseconds < ms; }
  bool operator>(long ms) const { return milliseconds > ms; }

  // "h:mm:ss.uuu" (days prefixed as "Nd " when present).
  PString AsString(int decimals = 3) const;
  void PrintOn(std::ostream& strm) const override;

 private:
  int64_t milliseconds;
};

#define PMaxTimeInterval (PTimeInterval::Max())

// A moment on the UTC time line, plus a flag that tells whether it came from acceptable input. No
// zone is stored: zones matter only when fields or text are converted to or from the moment.
class PTime : public PObject {
  PCLASSINFO(PTime, PObject)

 public:
  // Zones are otherwise minutes east of UTC, so Local has a value far beyond a real offset, which
  // is less than a day (1440 minutes).
  enum { Local = 9999, UTC = 0, GMT = UTC };

  enum TimeFormat {
    RFC1123,         // "Sun, 06 Nov 1994 08:49:37 GMT" (always GMT)
    ShortDateTime,   // "06/11/94 08:49"
    LongDateTime,    // "Sunday, 6 November 1994 08:49:37"
    MediumDateTime,  // "6 Nov 1994 08:49:37"
    ShortDate,       // "06/11/94"
    LongDate,        // "Sunday, 6 November 1994"
    MediumDate,      // "6 Nov 1994"
    ShortTime,       // "08:49"
    LongTime,        // "08:49:37"
    MediumTime,      // "08:49:37"
    ISO8601,         // "1994-11-06 08:49:37"
    LogFormat,       // "1994/11/06 08:49:37.123"
    // Not a format: AsString treats it, like an unknown value, as "yyyy-MM-dd hh:mm:ss".
    NumTimeFormats
  };

  // Numbered from 0 like the result of GetDayOfWeek.
  enum Weekdays { Sunday, Monday, Tuesday, Wednesday, Thursday, Friday, Saturday };
  // Starts at 1 to agree with GetMonth and the month argument of the constructor.
  enum Months { January = 1, February, March, April, May, June, July, August, September, October, November, December };

  // Now.
  PTime();
  // usecs is simply added to the seconds, so it may be a million or more: (1, 1500000) is 2.5
  // seconds after the epoch.
  PTime(time_t seconds, long usecs = 0);
  // Broken-down time; zone is Local or minutes east of UTC.
  PTime(int second, int minute, int hour, int day, int month, int year, int zone = Local);
  // Parses RFC 1123, RFC 850, asctime and "yyyy-MM-dd hh:mm:ss" (zone
  // suffix optional, local time when absent). IsValid() tells.
  explicit PTime(const PString& text);
  PTime(const PTime&) = default;
  PTime& operator=(const PTime&) = default;

  // Cleared by out-of-range fields or failed parsing. Arithmetic and comparisons do not look at
  // it, so check it before using a time built from outside input.
  bool IsValid() const { return valid; }
  time_t GetTimeInSeconds() const { return static_cast<time_t>(microseconds / 1000000); }
  int64_t GetTimestamp() const { return microseconds; }
  // The part below one second, not the full count that GetTimestamp returns.
  long GetMicrosecond() const { return static_cast<long>(microseconds % 1000000); }
  // Each of these getters converts the stored time again for the given zone; GetMonth counts from
  // 1 and GetDayOfYear from 0.
  int GetSecond(int zone = Local) const;
  int GetMinute(int zone = Local) const;
  int GetHour(int zone = Local) const;
  int GetDay(int zone = Local) const;
  int GetMonth(int zone = Local) const;
  int GetYear(int zone = Local) const;
  int GetDayOfWeek(int zone = Local) const;
  int GetDayOfYear(int zone = Local) const;
  // Minutes east of UTC of the local zone at this time.
  int GetLocalTimeZoneOffset() const;
  // The local offset as of now, whereas GetLocalTimeZoneOffset uses the stored moment.
  static int GetTimeZone();

  bool Parse(const PString& text);

  // The sum and difference with an interval start from a copy, so they keep the valid flag of this
  // time.
  PTime operator+(const PTimeInterval& t) const;
  PTime operator-(const PTimeInterval& t) const;
  PTime& operator+=(const PTimeInterval& t);
  PTime& operator-=(const PTimeInterval& t);
  PTimeInterval operator-(const PTime& t) const;

  // Compares moments only: 10:00 at zone 60 equals 09:00 UTC.
  bool operator==(const PTime& o) const { return microseconds == o.microseconds; }
  bool operator<(const PTime& o) const { return microseconds < o.microseconds; }
  bool operator<=(const PTime& o) const { return microseconds <= o.microseconds; }
  bool operator>(const PTime& o) const { return microseconds > o.microseconds; }
  bool operator>=(const PTime& o) const { return microseconds >= o.microseconds; }

  PString AsString(TimeFormat fmt = RFC1123, int zone = Local) const;
  // Pattern letters: yyyy yy MMMM MMM MM M dd d hh h mm ss uuu z a (also
  // EEEE/EEE for the day name); anything else is copied.
  PString AsString(const char* pattern, int zone = Local) const;
  // Goes through c_str, so the pattern ends at the first NUL character.
  PString AsString(const PString& pattern, int zone = Local) const { return AsString(pattern.c_str(), zone); }
  void PrintOn(std::ostream& strm) const override;

  // month 1-12, dow 0 (Sunday) - 6.
  static PString GetMonthName(int month, bool abbreviated = false);
  static PString GetDayName(int dow, bool abbreviated = false);

 private:
  struct tm Broken(int zone, int* offsetMinutes = nullptr) const;
  // Microseconds since 1970-01-01 00:00 UTC, negative for earlier times.
  int64_t microseconds;
  // True by default, so the current-time and time_t constructors give valid times without setting
  // it.
  bool valid = true;
};
