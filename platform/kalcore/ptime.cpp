/*
 * Turns calendar text and broken-down fields into a signed count of microseconds since the epoch,
 * and formats such counts, and millisecond intervals, back into text. Parsing moves a DateScanner
 * cursor through the string: the first characters choose a layout, ParseClock and ParseZone read
 * the rest, and FromZone converts the fields to UTC seconds. Output goes the other way: Broken
 * splits the count for a zone, and the field getters and the pattern formatter read its struct tm.
 * The name tables serve both directions.
 */
#include "kalcore/ptime.h"

#include <cctype>
#include <ostream>

namespace {

// Indexed by tm_mon, so January is 0. Parsing and short output use just the first three letters,
// which differ for each month.
const char* const MonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                    "July",    "August",   "September", "October", "November", "December"};
// Sunday comes first to match tm_wday, which is used as the index.
const char* const DayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Reads the wall clock, which can jump when the system time is set, so differences between two
// readings are not a reliable measure of elapsed time.
int64_t NowMicroseconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Seconds since the epoch of a broken-down time in UTC or in local time.
int64_t FromBroken(bool local, int year, int month, int day, int hour, int minute, int second) {
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm reads the fields as UTC whatever the process time zone is. Like mktime, it normalises
  // days past the month's end: 31 April becomes 1 May.
  if (!local)
    return static_cast<int64_t>(timegm(&t));
  // A negative value lets mktime work out whether daylight saving applies on that date; the zero
  // left by the initialiser would claim standard time.
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t));
}

// Seconds since the epoch; zone is Local or minutes east of UTC.
int64_t FromZone(int zone, int year, int month, int day, int hour, int minute, int second) {
  // Local is a marker, not an offset, so it must be handled before the arithmetic below.
  if (zone == PTime::Local)
    return FromBroken(true, year, month, day, hour, minute, second);
  // Zones east of UTC are ahead of it, so the offset is subtracted: 10:00 at zone 60 is 09:00 UTC.
  return FromBroken(false, year, month, day, hour, minute, second) - static_cast<int64_t>(zone) * 60;
}

// Cursor over the text being parsed.
class DateScanner {
 public:
  // Keeps a reference, not a copy, so the string must outlive the scanner.
  explicit DateScanner(const std::string& s) : text(s) {}

  void SkipSpace() {
    // The cast matters because isspace, isdigit and isalpha are undefined for negative char
    // values, which bytes above 127 can give.
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
      ++pos;
  }
  bool AtEnd() {
    SkipSpace();
    return pos >= text.size();
  }
  // Consumes the character only on a match. After a mismatch nothing but white space has been
  // skipped, so callers can use it for optional separators and then try something else.
  bool Char(char c) {
    SkipSpace();
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  // Digits (at most maxDigits); count tells how many were read.
  bool Number(int& value, int& count, int maxDigits = 9) {
    SkipSpace();
    value = 0;
    count = 0;
    // The default limit of nine digits keeps value within int, the largest being 999999999. Digits
    // past the limit stay in the text for the next read.
    while (pos < text.size() && count < maxDigits && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      value = value * 10 + (text[pos] - '0');
      ++pos;
      ++count;
    }
    return count > 0;
  }
  bool Number(int& value) {
    int count;
    return Number(value, count);
  }
  // Returns an empty string, without moving past the character, when the next one is not a letter.
  std::string Word() {
    SkipSpace();
    size_t b = pos;
    while (pos < text.size() && std::isalpha(static_cast<unsigned char>(text[pos])))
      ++pos;
    return text.substr(b, pos - b);
  }
  char Peek() {
    SkipSpace();
    return pos < text.size() ? text[pos] : '\0';
  }
  size_t pos = 0;

 private:
  const std::string& text;
};

// Returns 1 to 12, or 0 for no match. Only the first three letters count, in either case, so
// "Nov", "NOVEMBER" and "Sept" are all accepted.
int MonthFromName(const std::string& word) {
  if (word.size() < 3)
    return 0;
  for (int m = 0; m < 12; ++m)
    if (PCaselessEqual(std::string_view(word).substr(0, 3), std::string_view(MonthNames[m], 3)))
      return m + 1;
  return 0;
}

bool IsDayName(const std::string& word) {
  if (word.size() < 3)
    return false;
  for (const char* d : DayNames)
    if (PCaselessEqual(std::string_view(word).substr(0, 3), std::string_view(d, 3)))
      return true;
  return false;
}

// hh:mm[:ss[.fraction]]
bool ParseClock(DateScanner& s, int& hour, int& minute, int& second, long& usec) {
  // Set up front because "hh:mm" alone is valid and leaves both at zero.
  second = 0;
  usec = 0;
  if (!s.Number(hour) || !s.Char(':') || !s.Number(minute))
    return false;
  if (s.Char(':')) {
    if (!s.Number(second))
      return false;
    if (s.Peek() == '.' || s.Peek() == ',') {
      s.Char(s.Peek());
      int frac = 0, digits = 0;
      if (!s.Number(frac, digits, 6))
        return false;
      // Scales the fraction to microseconds by its digit count: ".5" has one digit, is multiplied
      // by ten five times and gives 500000.
      while (digits++ < 6)
        frac *= 10;
      usec = frac;
      int skip, n;
      s.Number(skip, n);  // ignore digits beyond microseconds
    }
  }
  // Second 60 is let through for leap seconds; the later conversion normalises 23:59:60 to
  // 00:00:00 of the next day.
  return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59 && second >= 0 && second <= 60;
}

// Zone: GMT/UTC/UT/Z, +hhmm, +hh:mm, or nothing (local: returns Local).
bool ParseZone(DateScanner& s, int& zone) {
  zone = PTime::Local;
  if (s.AtEnd())
    return true;
  char c = s.Peek();
  if (c == '+' || c == '-') {
    s.Char(c);
    int v = 0, digits = 0;
    if (!s.Number(v, digits, 4))
      return false;
    int hours, minutes = 0;
    // The digit count separates the styles: one or two digits are hours with optional ":mm", while
    // "+0130" reads as 130 and splits into 1 hour and 30 minutes.
    if (digits <= 2) {
      hours = v;
      if (s.Char(':')) {
        if (!s.Number(minutes))
          return false;
      }
    } else {
      hours = v / 100;
      minutes = v % 100;
    }
    if (hours > 23 || minutes > 59)
      return false;
    // Minutes east of UTC, so "-0530" gives -(5 * 60 + 30) = -330. The check above keeps the
    // result within 1439 either way, well clear of the Local marker.
    zone = (hours * 60 + minutes) * (c == '-' ? -1 : 1);
  } else {
    std::string w = s.Word();
    if (w.empty())
      return false;
    if (PCaselessEqual(w, "GMT") || PCaselessEqual(w, "UTC") || PCaselessEqual(w, "UT") || PCaselessEqual(w, "Z"))
      zone = 0;
    else
      return false;
    // "GMT+01:00" style.
    if (s.Peek() == '+' || s.Peek() == '-') {
      // The recursive call starts at a sign and so takes the numeric branch, which means it nests
      // only once. Its offset replaces the zero set for the name: "GMT+01:00" gives 60.
      int extra;
      if (!ParseZone(s, extra))
        return false;
      zone = extra;
    }
  }
  // Text left over after the zone makes the whole parse fail.
  return s.AtEnd();
}

// Decides by the number of digits written, not by the value: "94" becomes 1994 and "25" becomes
// 2025, with the change of century at 70. Longer years are kept as they are.
int FullYear(int year, int digits) {
  if (digits <= 2)
    return year < 70 ? 2000 + year : 1900 + year;
  return year;
}

}  // namespace

// ---------------------------------------------------------------------------

PTimeInterval::PTimeInterval(int64_t millisecs, long seconds, long minutes, long hours, int days) {
  SetInterval(millisecs, seconds, minutes, hours, days);
}

void PTimeInterval::SetInterval(int64_t millisecs, long seconds, long minutes, long hours, int days) {
  // The 64-bit cast on days widens the whole nested sum, even where long has 32 bits. For example
  // 500 ms, 1 second and 2 minutes give 500 + 1000 * 121 = 121500.
  milliseconds = millisecs + 1000 * (seconds + 60 * (minutes + 60 * (hours + 24 * static_cast<int64_t>(days))));
}

const PTimeInterval& PTimeInterval::Max() {
  // Built on first use, so it can be used during static initialisation of other files; the
  // reference stays valid afterwards.
  static const PTimeInterval infinite(INT64_MAX);
  return infinite;
}

PString PTimeInterval::AsString(int decimals) const {
  if (IsInfinite())
    return "infinite";
  int64_t ms = milliseconds;
  PString out;
  if (ms < 0) {
    out = "-";
    // With the sign already written, the divisions and remainders below work on a positive count.
    ms = -ms;
  }
  int64_t days = ms / 86400000;
  if (days > 0)
    out.sprintf("%lldd ", static_cast<long long>(days));
  // What is left after whole days: 93784005 ms is 1 day plus 7384005 ms, shown as "1d
  // 2:03:04.005".
  int64_t rest = ms % 86400000;
  out.sprintf("%d:%02d:%02d", static_cast<int>(rest / 3600000), static_cast<int>((rest / 60000) % 60),
              static_cast<int>((rest / 1000) % 60));
  if (decimals > 0) {
    if (decimals > 3)
      decimals = 3;
    int frac = static_cast<int>(rest % 1000);
    // Cuts digits off without rounding: 987 ms at two decimals prints ".98".
    for (int i = 3; i > decimals; --i)
      frac /= 10;
    out.sprintf(".%0*d", decimals, frac);
  }
  return out;
}

void PTimeInterval::PrintOn(std::ostream& strm) const {
  strm << AsString();
}

// ---------------------------------------------------------------------------

PTime::PTime() : microseconds(NowMicroseconds()) {}

PTime::PTime(time_t seconds, long usecs) : microseconds(static_cast<int64_t>(seconds) * 1000000 + usecs) {}

// An out-of-range field only clears the valid flag; the time is still computed from the normalised
// fields. The year is not checked, and day 31 passes for every month.
PTime::PTime(int second, int minute, int hour, int day, int month, int year, int zone) {
  valid = month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour >= 0 && hour <= 23 && minute >= 0 &&
          minute <= 59 && second >= 0 && second <= 60;
  microseconds = FromZone(zone, year, month, day, hour, minute, second) * 1000000;
}

// Starts at the epoch, which is the value that remains, marked invalid, when parsing fails.
PTime::PTime(const PString& text) : microseconds(0) {
  Parse(text);
}

// On failure the object becomes invalid but keeps its previous microseconds; the new time is
// stored only after all the fields have been accepted.
bool PTime::Parse(const PString& text) {
  const std::string& s = text.str();
  DateScanner scan(s);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, zone = Local;
  long usec = 0;
  bool ok = false;

  valid = false;
  char first = scan.Peek();
  if (std::isdigit(static_cast<unsigned char>(first))) {
    int n, digits;
    scan.Number(n, digits);
    // Four digits followed by a dash mean year first. Without the dash nothing more is consumed,
    // and the number is taken as a day below.
    if (digits == 4 && scan.Char('-')) {
      // ISO: yyyy-MM-dd[ T]hh:mm[:ss[.f]][zone]
      year = n;
      ok = scan.Number(month) && scan.Char('-') && scan.Number(day);
      if (ok) {
        if (scan.Peek() == 'T' || scan.Peek() == 't')
          scan.Char(scan.Peek());
        // A date with no clock means local midnight.
        if (scan.AtEnd()) {
          zone = Local;
        } else {
          ok = ParseClock(scan, hour, minute, second, usec) && ParseZone(scan, zone);
        }
      }
    } else {
      // Day-first without a day name: "06 Nov 1994 08:49:37 GMT"
      day = n;
      // The result is ignored because the dash is optional, which lets one path read both "06 Nov
      // 1994" and "06-Nov-94".
      scan.Char('-');
      month = MonthFromName(scan.Word());
      scan.Char('-');
      int y = 0, yd = 0;
      ok = month != 0 && scan.Number(y, yd) && ParseClock(scan, hour, minute, second, usec) &&
           ParseZone(scan, zone);
      year = FullYear(y, yd);
    }
  } else {
    std::string word = scan.Word();
    if (IsDayName(word)) {
      scan.Char(',');
      if (std::isdigit(static_cast<unsigned char>(scan.Peek()))) {
        // RFC 1123 "06 Nov 1994 08:49:37 GMT" or RFC 850 "06-Nov-94 08:49:37 GMT"
        int y = 0, yd = 0;
        ok = scan.Number(day);
        scan.Char('-');
        month = MonthFromName(scan.Word());
        scan.Char('-');
        ok = ok && month != 0 && scan.Number(y, yd) && ParseClock(scan, hour, minute, second, usec) &&
             ParseZone(scan, zone);
        year = FullYear(y, yd);
      } else {
        // asctime "Nov  6 08:49:37 1994" (no zone: GMT for HTTP)
        month = MonthFromName(scan.Word());
        int yd;
        // In this layout the year follows the clock and must have exactly four digits.
        ok = month != 0 && scan.Number(day) && ParseClock(scan, hour, minute, second, usec) &&
             scan.Number(year, yd) && yd == 4;
        // A zone may still follow the year. When absent it means GMT here, unlike the other
        // layouts, where it means local time.
        if (ok && !scan.AtEnd())
          ok = ParseZone(scan, zone);
        else
          zone = UTC;
      }
    }
  }

  if (!ok || month < 1 || month > 12 || day < 1 || day > 31)
    return false;
  microseconds = FromZone(zone, year, month, day, hour, minute, second) * 1000000 + usec;
  valid = true;
  return true;
}

// Splits the stored time into calendar fields as seen in the given zone, and reports that zone's
// offset if asked.
struct tm PTime::Broken(int zone, int* offsetMinutes) const {
  struct tm t {};
  int64_t secs = microseconds / 1000000;
  // Division truncates toward zero, so times before 1970 with a fraction need rounding down: -1
  // microsecond belongs to second -1, which is 23:59:59 on 31 December 1969.
  if (microseconds < 0 && microseconds % 1000000 != 0)
    --secs;
  if (zone == Local) {
    time_t tt = static_cast<time_t>(secs);
    localtime_r(&tt, &t);
    if (offsetMinutes != nullptr)
      *offsetMinutes = static_cast<int>(t.tm_gmtoff / 60);
  } else {
    // Shifts the time by the offset and reads the result as UTC, so the fields show the clock of
    // that zone. The struct itself knows nothing of the shift, hence the separate offsetMinutes.
    time_t tt = static_cast<time_t>(secs + static_cast<int64_t>(zone) * 60);
    gmtime_r(&tt, &t);
    if (offsetMinutes != nullptr)
      *offsetMinutes = zone;
  }
  return t;
}

int PTime::GetSecond(int zone) const { return Broken(zone).tm_sec; }
int PTime::GetMinute(int zone) const { return Broken(zone).tm_min; }
int PTime::GetHour(int zone) const { return Broken(zone).tm_hour; }
int PTime::GetDay(int zone) const { return Broken(zone).tm_mday; }
int PTime::GetMonth(int zone) const { return Broken(zone).tm_mon + 1; }
int PTime::GetYear(int zone) const { return Broken(zone).tm_year + 1900; }
int PTime::GetDayOfWeek(int zone) const { return Broken(zone).tm_wday; }
// Counts from 0, so 1 January is day 0.
int PTime::GetDayOfYear(int zone) const { return Broken(zone).tm_yday; }

// The offset belongs to the stored moment, so it can differ between summer and winter dates in the
// same zone.
int PTime::GetLocalTimeZoneOffset() const {
  int offset = 0;
  Broken(Local, &offset);
  return offset;
}

int PTime::GetTimeZone() {
  return PTime().GetLocalTimeZoneOffset();
}

PTime PTime::operator+(const PTimeInterval& t) const {
  PTime r(*this);
  r += t;
  return r;
}

PTime PTime::operator-(const PTimeInterval& t) const {
  PTime r(*this);
  r -= t;
  return r;
}

PTime& PTime::operator+=(const PTimeInterval& t) {
  microseconds += t.GetMilliSeconds() * 1000;
  return *this;
}

PTime& PTime::operator-=(const PTimeInterval& t) {
  microseconds -= t.GetMilliSeconds() * 1000;
  return *this;
}

PTimeInterval PTime::operator-(const PTime& t) const {
  // Truncates to whole milliseconds: a gap of 1999 microseconds gives 1.
  return PTimeInterval((microseconds - t.microseconds) / 1000);
}

PString PTime::AsString(TimeFormat fmt, int zone) const {
  switch (fmt) {
    // Ignores the zone argument: the literal GMT is only true if the fields are in UTC.
    case RFC1123: return AsString("EEE, dd MMM yyyy hh:mm:ss 'GMT'", UTC);
    case ShortDateTime: return AsString("dd/MM/yy hh:mm", zone);
    case LongDateTime: return AsString("EEEE, d MMMM yyyy hh:mm:ss", zone);
    case MediumDateTime: return AsString("d MMM yyyy hh:mm:ss", zone);
    case ShortDate: return AsString("dd/MM/yy", zone);
    case LongDate: return AsString("EEEE, d MMMM yyyy", zone);
    case MediumDate: return AsString("d MMM yyyy", zone);
    case ShortTime: return AsString("hh:mm", zone);
    case LongTime: return AsString("hh:mm:ss", zone);
    case MediumTime: return AsString("hh:mm:ss", zone);
    case ISO8601: return AsString("yyyy-MM-dd hh:mm:ss", zone);
    case LogFormat: return AsString("yyyy/MM/dd hh:mm:ss.uuu", zone);
    default: return AsString("yyyy-MM-dd hh:mm:ss", zone);
  }
}

PString PTime::AsString(const char* pattern, int zone) const {
  if (pattern == nullptr)
    return PString();
  int offset = 0;
  struct tm t = Broken(zone, &offset);
  std::string_view p(pattern);
  bool twelveHour = false;  // an unquoted 'a' asks for the 12-hour clock
  // This needs its own pass because an hour usually stands before the 'a' that changes how it is
  // printed. Quoted letters do not count.
  for (size_t q = 0, quoted = 0; q < p.size(); ++q) {
    if (p[q] == '\'')
      quoted ^= 1;
    else if (p[q] == 'a' && quoted == 0)
      twelveHour = true;
  }
  std::string out;
  char buf[32];
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    size_t run = 1;
    // Counts repeats of the same letter; the run length selects the width or form of the field.
    while (i + run < p.size() && p[i + run] == c)
      ++run;
    switch (c) {
      case '\'': {
        // Quoted literal; '' is a quote.
        size_t end = p.find('\'', i + 1);
        // Must be tested before the literal case. It consumes two quotes, not the whole run, so
        // four in a row print two.
        if (run >= 2) {
          out += '\'';
          i += 2;
          continue;
        }
        // A literal without a closing quote runs to the end of the pattern.
        if (end == std::string_view::npos)
          end = p.size();
        out.append(p.substr(i + 1, end - i - 1));
        i = end + 1;
        continue;
      }
      case 'y':
        if (run >= 4)
          std::snprintf(buf, sizeof(buf), "%04d", t.tm_year + 1900);
        else
          std::snprintf(buf, sizeof(buf), "%02d", (t.tm_year + 1900) % 100);
        out += buf;
        break;
      case 'M':
        if (run >= 4)
          out += MonthNames[t.tm_mon];
        else if (run == 3)
          out.append(MonthNames[t.tm_mon], 3);
        else {
          std::snprintf(buf, sizeof(buf), run == 2 ? "%02d" : "%d", t.tm_mon + 1);
          out += buf;
        }
        break;
      case 'E':
        if (run >= 4)
          out += DayNames[t.tm_wday];
        else
          out.append(DayNames[t.tm_wday], 3);
        break;
      case 'd':
        std::snprintf(buf, sizeof(buf), run >= 2 ? "%02d" : "%d", t.tm_mday);
        out += buf;
        break;
      case 'h': {
        int h = t.tm_hour;
        if (twelveHour) {
          // Midnight and noon both become 12, and 13 becomes 1.
          h %= 12;
          if (h == 0)
            h = 12;
        }
        std::snprintf(buf, sizeof(buf), run >= 2 ? "%02d" : "%d", h);
        out += buf;
        break;
      }
      case 'm':
        std::snprintf(buf, sizeof(buf), run >= 2 ? "%02d" : "%d", t.tm_min);
        out += buf;
        break;
      case 's':
        std::snprintf(buf, sizeof(buf), run >= 2 ? "%02d" : "%d", t.tm_sec);
        out += buf;
        break;
      case 'u': {
        // Brings a negative remainder into 0 to 999999, in step with the rounding down in Broken:
        // -1 gives 999999.
        long us = static_cast<long>(((microseconds % 1000000) + 1000000) % 1000000);
        // Shorter runs keep the leading digits: 123456 prints as 123 for "uuu", 12 for "uu" and 1
        // for "u".
        if (run >= 6)
          std::snprintf(buf, sizeof(buf), "%06ld", us);
        else if (run >= 3)
          std::snprintf(buf, sizeof(buf), "%03ld", us / 1000);
        else if (run == 2)
          std::snprintf(buf, sizeof(buf), "%02ld", us / 10000);
        else
          std::snprintf(buf, sizeof(buf), "%01ld", us / 100000);
        out += buf;
        break;
      }
      case 'z':
        if (offset == 0)
          out += "GMT";
        else {
          // The sign is printed separately so that both parts stay positive: -330 gives "-0530".
          int a = offset < 0 ? -offset : offset;
          std::snprintf(buf, sizeof(buf), "%c%02d%02d", offset < 0 ? '-' : '+', a / 60, a % 60);
          out += buf;
        }
        break;
      case 'a':
        out += t.tm_hour < 12 ? "am" : "pm";
        break;
      default:
        // Copies the whole run, since i moves past all of it below.
        out.append(run, c);
        break;
    }
    i += run;
  }
  return PString(std::move(out));
}

void PTime::PrintOn(std::ostream& strm) const {
  strm << AsString(ISO8601);
}

PString PTime::GetMonthName(int month, bool abbreviated) {
  // Guards the table index; a month out of range gives an empty string.
  if (month < 1 || month > 12)
    return PString();
  return abbreviated ? PString(MonthNames[month - 1], 3) : PString(MonthNames[month - 1]);
}

PString PTime::GetDayName(int dow, bool abbreviated) {
  if (dow < 0 || dow > 6)
    return PString();
  return abbreviated ? PString(DayNames[dow], 3) : PString(DayNames[dow]);
}
