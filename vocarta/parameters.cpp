/*
 * Holds the table of settings and turns a configuration layout into checked values by it. Reading
 * compares sections and keys with the table, checks each value by its kind, fills gaps with
 * defaults and then compares settings that depend on one another. Findings collect in the caller's
 * list, and an error makes the result false. The getters and the form fields work from the
 * resulting texts, so a successful read has to come first. The same rows supply the ranges in
 * messages and the help text.
 */
#include "vocarta/parameters.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

#include "kalclass/httpform.h"

namespace Parameters {

// Compared without regard to case when a file is read, so [parameters] names the same section.
const char* const Section = "Parameters";

namespace {

using K = Kind;

// The one table of settings. Ranges and texts here are what the form shows
// and what every check enforces.
const std::vector<Parameter> TheTable = {
    {"Log Level", K::Integer, 0, 9, 0, nullptr, "0 = fatal only, 1 = errors, 2 = warnings, 3 = information, 4 = debug, 5 to 9 = more detail",
     "system log level: 0 fatal only, 1 errors, 2 warnings, 3 information, 4 debug, 5 to 9 more detail; the trace "
     "level is two less (default: the level given on the command line, else 3)",
     NoFlags},
    {"Admin User Name", K::String, 0, 0, 25, "admin", nullptr, "user name of the administration pages", NoFlags},
    {"Admin Password", K::Password, 0, 0, 25, nullptr, nullptr,
     "password of the administration pages (default: the installation settings' \"Admin Password\")", NoFlags},
    {"HTTP Port", K::Integer, 1, 65535, 0, "42420", nullptr, "TCP port of the HTTPS administration server",
     NoFlags},
    {"Certificate", K::File, 0, 0, 50, "server.pem", nullptr,
     "PEM certificate followed by its private key for HTTPS; made self-signed when missing", NoFlags},
    {"Voice Document File", K::Document, 0, 0, 50, "root.vxml", nullptr,
     "VoiceXML document run for every call: a file name or an http, https or file URL", NoFlags},
    {"Call Log File", K::File, 0, 0, 50, "call_log.csv", nullptr, "comma-separated call log, one line per call",
     NoFlags},
    {"Call Detail File", K::File, 0, 0, 50, "call_detail.jsonl", nullptr,
     "call detail records, one JSON object per line and call; empty writes none", MayBeEmpty},
    {"Allow G.723.1", K::Boolean, 0, 0, 0, "False", nullptr, "whether G.723.1 is offered to callers", NoFlags},
    {"Voice", K::String, 0, 0, 30, nullptr, nullptr,
     "Festival voice that speaks text, one of those installed (default: cmu_us_slt_arctic_hts when installed, "
     "else Festival's own); one not installed gives way to the default",
     MayBeEmpty},
    {"Bandwidth", K::Integer, 100, 10000000, 0, "128000", "bit/s", "initial bandwidth of a call", NoFlags},
    {"IP Type Of Service", K::Integer, 0, 255, 0, "184", nullptr,
     "IP type-of-service byte of the media packets (184: DSCP EF)", NoFlags},
    {"H.323 Port", K::Integer, 1, 65535, 0, "1720", nullptr, "TCP port of the H.323 call-signalling listener",
     NoFlags},
    {"Local User Name", K::String, 0, 0, 30, nullptr, nullptr,
     "the endpoint's alias name in its calls (default: the stack's)", NoFlags},
    {"E.164 Numbers", K::String, 0, 0, 40, "", nullptr,
     "numbers registered with the gatekeeper beside the Local User Name, comma-separated", MayBeEmpty},
    {"Gatekeeper", K::String, 0, 0, 40, "", nullptr,
     "gatekeeper to register with: empty for none, * to discover one (224.0.1.41:1718), or host[:port] (port 1719)",
     MayBeEmpty},
    {"Gatekeeper Identifier", K::String, 0, 0, 30, "", nullptr,
     "identifier of the gatekeeper to register with; empty for whichever answers", MayBeEmpty},
    {"Registration Time To Live", K::Integer, 0, 86400, 0, "300", "s",
     "seconds a registration lasts unless renewed (it is renewed before); 0 leaves it to the gatekeeper", NoFlags},
    {"RTP Port Base", K::Integer, 1024, 65534, 0, "16384", nullptr,
     "first UDP port of the calls' RTP and RTCP, one even/odd pair per call: open the range in the firewall",
     NoFlags},
    {"RTP Port Max", K::Integer, 1025, 65535, 0, "32767", nullptr,
     "last UDP port of the calls' RTP and RTCP; a call for which no pair is free is refused (cause 47)", NoFlags},
    {"External Address", K::Address, 0, 0, 0, "", nullptr,
     "address written in our call signalling, H.245, RTP and RAS addresses behind NAT (its ports forwarded to "
     "us); empty for the bound one",
     MayBeEmpty},
    {"H.323 Bind IP", K::Address, 0, 0, 0, "*", nullptr,
     "interface address of the H.323 listener; * for every interface (IPv6 and IPv4)", NotOnForm},
    {"HTTP Bind IP", K::Address, 0, 0, 0, "*", nullptr,
     "interface address of the HTTPS administration server; * for every interface", NotOnForm},
    {"Maximum Calls", K::Integer, 1, 100000, 0, nullptr, nullptr,
     "calls in progress at most; a call beyond it is refused at once with cause 42 (switching equipment "
     "congestion) and the calls in progress go on (default: 250 per core the service may run on)",
     NotOnForm},
    {"Maximum HTTP Connections", K::Integer, 1, 65535, 0, "256", nullptr,
     "administration connections open at once; more are closed at once", NotOnForm},
    {"Maximum HTTP Connections Per Address", K::Integer, 1, 65535, 0, "16", nullptr,
     "administration connections open at once from one address", NotOnForm},
};

// Sections that draw no warning. Values are taken from Section alone, so a further name here would
// silence the warning without making its keys count.
const std::vector<const char*> TheSections = {Section};

// Keys and section names match this way throughout, in line with the PCaselessString keys of the
// value maps.
bool EqualsCaseless(const PString& a, const char* b) {
  return PCaselessString(a) == PCaselessString(b);
}

// Edit distance without regard to case.
size_t Distance(const std::string& a, const std::string& b) {
  // One row of the edit-distance table is enough: row[j] is the distance from the part of `a`
  // handled so far to the first j characters of `b`. At the start that part is empty, so it takes
  // j insertions.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // `diagonal` keeps the previous row's entry for j - 1, which row[j - 1] no longer holds once
    // it is overwritten. That is why row[j] is saved in `above` before it changes.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) == std::tolower(static_cast<unsigned char>(b[j - 1]));
      // The cheapest of dropping a character of `a`, inserting one of `b`, or replacing one (free
      // when they match). Swapped letters count as two steps: "prot" to "port" gives 2.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A whole decimal number, with an optional sign; false when the text is
// anything else or too large for a long.
bool ParseInteger(const PString& text, long& value) {
  // Surrounding spaces are dropped first, so " +80 " reads as 80.
  std::string s = text.Trim().str();
  if (s.empty())
    return false;
  // Index of the first digit: 1 after a sign, else 0.
  size_t digits = s[0] == '-' || s[0] == '+' ? 1 : 0;
  // Refuses a lone sign and texts such as "0x10" or "12 3". Without this test strtoll would stop
  // at the first odd character and return the number before it.
  if (digits == s.size() || s.find_first_not_of("0123456789", digits) != std::string::npos)
    return false;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would make
  // a good number fail.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  // The comparison with LONG_MIN and LONG_MAX matters on platforms where long is narrower than
  // long long.
  if (errno == ERANGE || v < LONG_MIN || v > LONG_MAX)
    return false;
  value = static_cast<long>(v);
  return true;
}

bool IsIPAddress(const PString& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

PString Quoted(const PString& text) {
  return "\"" + text + "\"";
}

// What is wrong with `value` for `p`; empty when it is fine.
PString CheckValue(const Parameter& p, const PString& value) {
  // There is no default case, so a new Kind without a case here would fall through to the end and
  // have its values accepted unchecked.
  switch (p.kind) {
    case K::Integer: {
      long v = 0;
      if (!ParseInteger(value, v))
        return "is not a whole number";
      // Both ends belong to the range: for "HTTP Port" 65535 passes and 65536 does not.
      if (v < p.low || v > p.high)
        return "is out of range";
      return PString();
    }
    case K::Boolean: {
      bool b = false;
      return ParseBoolean(value, b) ? PString() : PString("is not a boolean");
    }
    case K::Address:
      // Has to come before the address test, which refuses an empty text. A row without
      // MayBeEmpty, such as "HTTP Bind IP", therefore needs an address or *.
      if (value.IsEmpty() && (p.flags & MayBeEmpty) != 0)
        return PString();
      return value == "*" || IsIPAddress(value) ? PString() : PString("is not an IP address");
    case K::File:
    case K::Document:
      // Tests for a name only; whether the file exists or can be opened is not looked at here.
      if (value.IsEmpty() && (p.flags & MayBeEmpty) == 0)
        return "is empty";
      return PString();
    // Any text passes at this stage. "E.164 Numbers" is a String row whose contents are examined
    // later, in Values::Read.
    case K::String:
    case K::Password:
      return PString();
  }
  return PString();
}

Issue MakeIssue(Issue::Severity severity, const PFilePath& file, unsigned line, const PString& text) {
  return Issue{severity, file, line, text};
}

bool OnForm(const Parameter& p) {
  return (p.flags & NotOnForm) == 0;
}

}  // namespace

const std::vector<Parameter>& Table() {
  return TheTable;
}

// The pointer leads into the constant table, so callers may keep it and must not delete it.
const Parameter* Find(const PString& key) {
  for (const Parameter& p : TheTable)
    if (EqualsCaseless(key, p.key))
      return &p;
  return nullptr;
}

const std::vector<const char*>& KnownSections() {
  return TheSections;
}

// Spaces around the text and its case do not matter: " Yes " gives true. For any other text, such
// as "2", `value` is left as it was, so callers set it beforehand.
bool ParseBoolean(const PString& text, bool& value) {
  PCaselessString t = text.Trim();
  for (const char* yes : {"true", "yes", "on", "1", "t", "y"})
    if (t == yes) {
      value = true;
      return true;
    }
  for (const char* no : {"false", "no", "off", "0", "f", "n"})
    if (t == no) {
      value = false;
      return true;
    }
  return false;
}

// Completes the "allowed:" part of error messages as well as the help text. The integer limits are
// the fields CheckValue compares with, so message and check agree.
PString AllowedText(const Parameter& p) {
  switch (p.kind) {
    case K::Integer:
      return PString::Num(p.low) + " to " + PString::Num(p.high);
    case K::Boolean:
      return "True or False";
    case K::Address:
      return "an IP address, or * for every interface";
    case K::File:
      return (p.flags & MayBeEmpty) != 0 ? "a file name, or empty for none" : "a file name";
    case K::Document:
      return "a file name or an http, https or file URL";
    case K::String:
    case K::Password:
      return "any text";
  }
  return PString();
}

// A row without a default in the table prints "see below", which points to its help text on the
// next line. That help text should then say where the value comes from.
PString Describe() {
  PString text;
  for (const Parameter& p : TheTable) {
    text += PString("  ") + p.key + " (" + AllowedText(p) + "; default " +
            (p.defaultValue != nullptr ? Quoted(p.defaultValue) : PString("see below")) + ")\n      " + p.help +
            "\n";
  }
  return text;
}

// Candidates are compared without regard to case; of several equally near ones the first is kept.
PString Nearest(const PString& name, const std::vector<PString>& candidates) {
  PString best;
  size_t bestDistance = SIZE_MAX;
  for (const PString& c : candidates) {
    size_t d = Distance(name.str(), c.str());
    if (d < bestDistance) {
      bestDistance = d;
      best = c;
    }
  }
  // Close enough to be a slip of the fingers, not another word.
  size_t limit = std::max<size_t>(2, static_cast<size_t>(name.GetLength()) / 4);
  // Distance 0 gives no suggestion, since the name is then already right. For "Paramters" (9
  // letters) the limit is max(2, 9 / 4) = 2, and "Parameters" at distance 1 is suggested. Longer
  // names allow more slips: 36 letters allow 9.
  return bestDistance > 0 && bestDistance <= limit ? best : PString();
}

// Without a line number the result is just "file: text".
PString Issue::AsString() const {
  PString where = file;
  if (line > 0)
    where += ", line " + PString::Num(line);
  return where + ": " + text;
}

std::ostream& operator<<(std::ostream& strm, const Issue& issue) {
  return strm << issue.AsString();
}

bool Values::Read(const PConfig::Layout& layout, const Defaults& defaults, Values& out, std::vector<Issue>& issues) {
  // Old values are dropped, but `issues` is added to, so findings the caller already has stay in
  // the list and are sorted along with the new ones.
  out.values.clear();
  bool ok = true;
  if (!layout.loadError.IsEmpty()) {
    issues.push_back(MakeIssue(Issue::Error, layout.file, 0, "cannot be used: " + layout.loadError));
    // Reading goes on after a load error, so problems in whatever the layout holds are reported in
    // the same run.
    ok = false;
  }

  std::vector<PString> sectionNames;
  for (const char* s : TheSections)
    sectionNames.emplace_back(s);
  std::vector<PString> keyNames;
  for (const Parameter& p : TheTable)
    keyNames.emplace_back(p.key);

  for (const PConfig::Layout::Section& s : layout.sections) {
    // An unknown section is a warning and leaves the result true.
    bool known = std::any_of(TheSections.begin(), TheSections.end(), [&](const char* n) { return EqualsCaseless(s.name, n); });
    if (known)
      continue;
    PString text = "unknown section [" + s.name + "], its keys are not used";
    PString near = Nearest(s.name, sectionNames);
    if (!near.IsEmpty())
      text += "; did you mean [" + near + "]?";
    issues.push_back(MakeIssue(Issue::Warning, layout.file, s.line, text));
  }

  // `overridden` holds the earlier occurrences of repeated keys. The warning is placed at the line
  // whose value is in force and names the earlier line in its text.
  for (const PConfig::Layout::Key& k : layout.overridden) {
    if (!EqualsCaseless(k.section, Section))
      continue;
    unsigned later = 0;
    for (const PConfig::Layout::Key& inForce : layout.keys)
      if (EqualsCaseless(inForce.section, Section) && PCaselessString(inForce.key) == k.key)
        later = inForce.line;
    issues.push_back(MakeIssue(Issue::Warning, layout.file, later,
                               Quoted(k.key) + " is given again (also on line " + PString::Num(k.line) +
                                   "); the last value is used"));
  }

  for (const PConfig::Layout::Key& k : layout.keys) {
    if (!EqualsCaseless(k.section, Section))
      continue;
    const Parameter* p = Find(k.key);
    // A key the table does not know is skipped with a warning; the rest of the file still counts.
    if (p == nullptr) {
      PString text = "unknown key " + Quoted(k.key) + " in [" + Section + "] is not used";
      PString near = Nearest(k.key, keyNames);
      if (!near.IsEmpty())
        text += "; did you mean " + Quoted(near) + "?";
      issues.push_back(MakeIssue(Issue::Warning, layout.file, k.line, text));
      continue;
    }
    PString problem = CheckValue(*p, k.value);
    if (!problem.IsEmpty()) {
      issues.push_back(MakeIssue(Issue::Error, layout.file, k.line,
                                 Quoted(p->key) + " = " + Quoted(k.value) + " " + problem + "; allowed: " +
                                     AllowedText(*p)));
      // The refused value is not stored, so the loop over the table below puts the default in its
      // place. The false result is what tells the caller not to use it.
      ok = false;
      continue;
    }
    // Values are kept trimmed, except passwords: those are replaced by what Decrypt makes of the
    // untrimmed text.
    PString value = k.value.Trim();
    // The form stores passwords enciphered; one typed in by hand stands as it is.
    if (p->kind == K::Password)
      value = PHTTPPasswordField::Decrypt(k.value);
    if (p->kind == K::Integer) {
      // CheckValue has already accepted the number, so the result needs no test. Writing it back
      // gives one form for each number: "+080" becomes "80".
      long v = 0;
      ParseInteger(value, v);
      value = PString::Num(v);
    }
    out.values[p->key] = Value{value, true};
  }

  // Fills each key that has no accepted value. A default from the caller wins over the table's;
  // with neither, the text is empty and GetInteger gives 0. Defaults do not pass through
  // CheckValue, but they do take part in the comparisons below.
  for (const Parameter& p : TheTable) {
    if (out.values.count(p.key) != 0)
      continue;
    auto d = defaults.find(p.key);
    PString value = d != defaults.end() ? d->second : PString(p.defaultValue != nullptr ? p.defaultValue : "");
    out.values[p.key] = Value{value, false};
  }

  // In the order of the file, as an operator reads it.
  std::stable_sort(issues.begin(), issues.end(), [](const Issue& a, const Issue& b) { return a.line < b.line; });

  // Two listeners cannot share a port on the same address.
  auto lineOf = [&](const char* key) {
    // Line of a key's value in force, or 0 when its default applies. Taking the larger of two such
    // lines points to the later setting, or to the one that was given.
    for (const PConfig::Layout::Key& k : layout.keys)
      if (EqualsCaseless(k.section, Section) && EqualsCaseless(k.key, key))
        return k.line;
    return 0u;
  };
  // Comparisons between settings wait until each value has passed by itself; otherwise they could
  // judge a default that stands in for a refused value. Their findings come after the sort and so
  // stand last.
  if (ok) {
    PString httpIP = out.GetString("HTTP Bind IP");
    PString h323IP = out.GetString("H.323 Bind IP");
    // * covers every interface and so overlaps any address. Two different addresses may use the
    // same port number.
    bool sameAddress = httpIP == "*" || h323IP == "*" || httpIP == h323IP;
    if (sameAddress && out.GetInteger("HTTP Port") == out.GetInteger("H.323 Port")) {
      unsigned line = std::max(lineOf("HTTP Port"), lineOf("H.323 Port"));
      issues.push_back(MakeIssue(Issue::Error, layout.file, line,
                                 "\"HTTP Port\" and \"H.323 Port\" are both " + out.GetString("HTTP Port") +
                                     ": the two services need ports of their own"));
      ok = false;
    }
  }
  if (ok) {
    // RTP and RTCP need two ports, so with a base of 16384 the maximum must be at least 16385.
    if (out.GetInteger("RTP Port Max") < out.GetInteger("RTP Port Base") + 1) {
      unsigned line = std::max(lineOf("RTP Port Base"), lineOf("RTP Port Max"));
      issues.push_back(MakeIssue(Issue::Error, layout.file, line,
                                 "\"RTP Port Max\" " + out.GetString("RTP Port Max") + " is below \"RTP Port Base\" " +
                                     out.GetString("RTP Port Base") + " + 1: the range holds no RTP/RTCP pair"));
      ok = false;
    }
    // Each number is trimmed and may hold digits, # and *: "1234, *55#" passes, while "12, ,34"
    // fails on its blank entry.
    for (const PString& number : out.GetString("E.164 Numbers").Tokenise(",", false)) {
      PString digits = number.Trim();
      if (digits.IsEmpty() || digits.FindSpan("0123456789#*") != P_MAX_INDEX) {
        issues.push_back(MakeIssue(Issue::Error, layout.file, lineOf("E.164 Numbers"),
                                   "\"E.164 Numbers\" holds " + Quoted(digits) +
                                       ", which is not a number of digits 0-9, # and *"));
        ok = false;
      }
    }
    // CheckValue lets * through for every Address row, but this address is written into
    // signalling, where a wildcard names no host.
    if (out.GetString("External Address") == "*") {
      issues.push_back(MakeIssue(Issue::Error, layout.file, lineOf("External Address"),
                                 "\"External Address\" must be one address, not *"));
      ok = false;
    }
  }
  return ok;
}

// Works on the layout of `cfg`, so both forms apply the same checks.
bool Values::Read(const PConfig& cfg, const Defaults& defaults, Values& values, std::vector<Issue>& issues) {
  return Read(cfg.GetLayout(), defaults, values, issues);
}

const Values::Value& Values::At(const PString& key) const {
  auto it = values.find(key);
  if (it == values.end()) {
    // A wrong key is a programming error. If execution continues after the assertion, the caller
    // gets an empty, unset value, which the getters turn into "", 0 or false.
    PAssertAlways("Parameters\tnot a key of the table: " + key);
    static const Value none;
    return none;
  }
  return it->second;
}

PString Values::GetString(const PString& key) const {
  return At(key).text;
}

// Parses the stored text at each call; a text that is not a number gives 0.
long Values::GetInteger(const PString& key) const {
  long v = 0;
  ParseInteger(At(key).text, v);
  return v;
}

bool Values::GetBoolean(const PString& key) const {
  bool b = false;
  ParseBoolean(At(key).text, b);
  return b;
}

// Tells a value written in the file from a default, even when the two are equal.
bool Values::IsSet(const PString& key) const {
  return At(key).set;
}

void Values::AddFields(PHTTPConfig& page) const {
  for (const Parameter& p : TheTable) {
    if (!OnForm(p))
      continue;
    // A new Kind needs a case here too, or its settings would be missing from the form without
    // notice.
    switch (p.kind) {
      case K::Integer:
        // The form's integer fields take int, so the limits of a row on the form must fit one; the
        // largest now is 10000000.
        page.AddField(new PHTTPIntegerField(p.key, static_cast<int>(p.low), static_cast<int>(p.high),
                                            static_cast<int>(GetInteger(p.key)), p.unit));
        break;
      case K::Boolean:
        page.AddField(new PHTTPBooleanField(p.key, GetBoolean(p.key)));
        break;
      case K::Password:
        page.AddField(new PHTTPPasswordField(p.key, p.size, GetString(p.key).c_str()));
        break;
      case K::String:
      case K::Address:
      case K::File:
      case K::Document:
        page.AddField(new PHTTPStringField(p.key, p.size, GetString(p.key).c_str()));
        break;
    }
  }
}

}  // namespace Parameters
