/*
 * Turns URL text into components and the components back into one canonical text. Parse looks the
 * scheme up in a table whose flags decide which delimiters mean anything, then cuts authority,
 * query, parameters and fragment off a working copy and hands the remainder to the path code.
 * AsString reads the same flags to write the parts back with escaping. Recalculate stores that
 * result in urlString, which comparison, hashing and printing use, so a change to a component has
 * to be followed by Recalculate before the object is read again.
 */
#include "kalclass/url.h"

#include <cctype>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

namespace {

// One row describes the syntax of a scheme. Parse and AsString both follow these flags, so
// changing one alters what is recognised and what is written.
struct SchemeInfo {
  const char* name;
  bool hasUsername;
  bool hasHostPort;
  bool hasQuery;
  bool hasParameters;
  bool hasFragment;
  bool hasPath;
  // Decides how a relative URL is written: "a/b" stays "a/b" under http, while "file:a/b" keeps
  // its "file:".
  bool relativeOmitsScheme;
  // 0 means the scheme has no port: the whole authority is then the host name, and no ":port" is
  // written.
  WORD defaultPort;
};

// Searched in this order; the last row stands for any unknown scheme.
const SchemeInfo SchemeTable[] = {
  { "http",     true,  true,  true,  true,  true,  true,  true,  80 },
  { "file",     false, true,  false, false, false, true,  false, 0 },
  { "https",    false, true,  true,  true,  true,  true,  true,  443 },
  { "gopher",   false, true,  false, false, false, true,  false, 70 },
  { "wais",     false, true,  false, false, false, true,  false, 210 },
  { "nntp",     false, true,  false, false, false, true,  false, 119 },
  { "prospero", false, true,  false, false, false, true,  false, 1525 },
  { "rtsp",     false, true,  false, false, false, true,  false, 554 },
  { "rtspu",    false, true,  false, false, false, true,  false, 554 },
  { "ftp",      true,  true,  false, false, false, true,  false, 21 },
  { "telnet",   true,  true,  false, false, false, false, false, 23 },
  { "mailto",   false, false, true,  false, false, false, false, 0 },
  { "news",     false, false, false, false, false, false, false, 0 },
  { "h323",     true,  true,  false, true,  false, false, false, 1720 },
  { "sip",      true,  true,  false, true,  false, false, false, 5060 },
  { nullptr,    false, false, false, false, false, false, false, 0 },
};

// The loop has no other bound than the row with the null name, so that row has to stay last. An
// unknown scheme gets it, with all flags false.
const SchemeInfo& GetSchemeInfo(std::string_view scheme)
{
  const SchemeInfo* info = SchemeTable;
  while (info->name != nullptr && !PCaselessEqual(info->name, scheme))
    ++info;
  return *info;
}

const char Unreserved[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789$-_.!*'(),";

// Characters left unescaped in addition to Unreserved. What is absent matters: ':', '@' and '/'
// are escaped in a login, '/', ';', '?' and '#' in a path segment, '&', '=', ';' and '+' in a
// query, so data cannot be taken for a delimiter when the text is parsed again.
const char* ExtraSafe(PURL::TranslationType type)
{
  switch (type) {
    case PURL::LoginTranslation:
      return "+;?&=";
    case PURL::PathTranslation:
      return "+:@&=";
    case PURL::QueryTranslation:
      return ":@";
  }
  return "";
}

// Gives -1 for a character that is not a hex digit, which UntranslateString uses to recognise a
// malformed escape.
int HexValue(char c)
{
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Leading decimal digits; anything that is not a port number gives 0.
WORD ParsePort(std::string_view text)
{
  // "8080" gives 8080, "80x" gives 80, and "65536" or an empty text gives 0.
  unsigned long value = 0;
  PINDEX i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + unsigned(text[i] - '0');
    // Testing inside the loop keeps the value from wrapping round, however many digits follow.
    if (value > 65535)
      return 0;
    ++i;
  }
  return WORD(value);
}

} // namespace


// urlString stays empty here; the other constructors fill it through Parse or Recalculate.
PURL::PURL()
  : scheme("http")
  , port(0)
  , relativePath(false)
{
}


PURL::PURL(const char* cstr)
  : PURL()
{
  Parse(cstr);
}


PURL::PURL(const PString& str)
  : PURL()
{
  Parse(str);
}


PURL::PURL(const PFilePath& filePath)
  : PURL()
{
  std::string full = filePath.str();
  if (!full.empty() && full[0] != '/') {
    std::string cwd = PDirectory::Current().str();
    if (!cwd.empty() && cwd.back() != '/')
      cwd += '/';
    full = cwd + full;
  }

  scheme = "file";
  // There are no volumes here: the host part stays empty.
  hostname.MakeEmpty();
  PINDEX pos = 0;
  while (pos < full.size()) {
    PINDEX end = full.find('/', pos);
    if (end == std::string::npos)
      end = full.size();
    // Empty pieces are skipped, so the leading slash and doubled slashes add no segment, unlike in
    // SetPathStr.
    if (end > pos)
      path.AppendString(full.substr(pos, end - pos));
    pos = end + 1;
  }

  pathStr.MakeEmpty();
  for (const PString& segment : path)
    pathStr += "/" + segment;

  Recalculate();
}


void PURL::Parse(const char* cstr)
{
  Parse(PString(cstr));
}


void PURL::Parse(const PString& text)
{
  hostname.MakeEmpty();
  fragment.MakeEmpty();
  password.MakeEmpty();
  username.MakeEmpty();
  pathStr.MakeEmpty();
  path.clear();
  paramVars.clear();
  queryVars.clear();
  port = 0;
  relativePath = false;

  std::string url = text.str();
  PINDEX start = 0;
  while (start < url.size() && std::isspace(static_cast<unsigned char>(url[start])))
    ++start;
  url.erase(0, start);

  scheme.MakeEmpty();
  if (!url.empty() && std::isalpha(static_cast<unsigned char>(url[0]))) {
    // A ':' names a scheme only when it comes before the other delimiters. "a/b:c" stops at '/'
    // and is therefore read as http without a scheme.
    const PINDEX stop = url.find_first_of(":=;/#?");
    if (stop != std::string::npos && url[stop] == ':') {
      scheme = url.substr(0, stop);
      url.erase(0, stop + 1);
    }
  }
  if (scheme.IsEmpty())
    scheme = "http";

  const SchemeInfo& info = GetSchemeInfo(scheme.str());

  // Only schemes with both a host and a path use "//" to announce the authority. Without it, as in
  // "file:/dir", the URL is relative and no host is read; "sip:bob@h" has no path and goes
  // straight to its authority.
  if (info.hasHostPort && info.hasPath) {
    if (url.size() < 3 || url.compare(0, 2, "//") != 0)
      relativePath = true;
    else
      url.erase(0, 2);
  }

  if (!relativePath && info.hasHostPort) {
    const PINDEX end = url.find_first_of("/;?#");
    std::string authority = url.substr(0, end);
    url.erase(0, end == std::string::npos ? url.size() : end);

    // For file, "///a" has lost its "//" by now and leaves an empty authority, so the host name is
    // empty and port stays 0.
    if (info.defaultPort == 0)
      hostname = UntranslateString(authority, LoginTranslation);

    if (info.hasUsername) {
      const PINDEX at = authority.find('@');
      if (at != std::string::npos && at > 0) {
        // A colon after the '@' belongs to the port. "u:p@h:81" gives user "u" and password "p",
        // "u@h:81" only a user; both leave "h:81" for the port step. Splitting comes before
        // unescaping, so "%3A" in a password does not split it.
        const PINDEX colon = authority.find(':');
        if (colon == std::string::npos || colon > at)
          username = UntranslateString(authority.substr(0, at), LoginTranslation);
        else {
          username = UntranslateString(authority.substr(0, colon), LoginTranslation);
          password = UntranslateString(authority.substr(colon + 1, at - colon - 1), LoginTranslation);
        }
        authority.erase(0, at + 1);
      }
    }

    if (info.defaultPort != 0) {
      const PINDEX colon = authority.find(':');
      if (colon == std::string::npos) {
        hostname = UntranslateString(authority, LoginTranslation);
        port = info.defaultPort;
      }
      else {
        hostname = UntranslateString(authority.substr(0, colon), LoginTranslation);
        port = ParsePort(std::string_view(authority).substr(colon + 1));
      }
      if (hostname.IsEmpty())
        hostname = PIPSocket::GetHostName();
    }
  }

  // The parts are cut off from the end, the reverse of the order in which URIOnly writes them:
  // path, fragment, parameters, query. Each step erases what it took, so the later ones search
  // only what is left.
  if (info.hasQuery) {
    const PINDEX q = url.find('?');
    if (q != std::string::npos) {
      SplitQueryVars(url.substr(q + 1), queryVars);
      url.erase(q);
    }
  }

  if (info.hasParameters) {
    const PINDEX semi = url.find(';');
    if (semi != std::string::npos) {
      SplitVars(url.substr(semi + 1), paramVars, ';', '=');
      url.erase(semi);
    }
  }

  if (info.hasFragment) {
    const PINDEX hash = url.find('#');
    if (hash != std::string::npos) {
      fragment = UntranslateString(url.substr(hash + 1), PathTranslation);
      url.erase(hash);
    }
  }

  if (info.hasPath)
    SetPathStr(url);
  else {
    // Without a path there are no segments: "mailto:a@b" keeps "a@b" whole in pathStr.
    pathStr = UntranslateString(url, PathTranslation);
    Recalculate();
  }
}


// FullURL returns the stored text; the other formats are built from the components on each call,
// which is what lets Recalculate use them.
PString PURL::AsString(UrlFormat fmt) const
{
  if (fmt == FullURL)
    return urlString;

  const SchemeInfo& info = GetSchemeInfo(scheme.str());
  PString str;

  if (fmt == HostPortOnly) {
    if (relativePath)
      return info.relativeOmitsScheme ? PString() : scheme + ":";

    str = scheme + ":";
    if (info.hasPath && info.hasHostPort)
      str += "//";
    if (info.hasUsername && !username.IsEmpty()) {
      str += TranslateString(username, LoginTranslation);
      if (!password.IsEmpty())
        str += ":" + TranslateString(password, LoginTranslation);
      str += "@";
    }
    if (info.hasHostPort)
      str += hostname;
    if (info.defaultPort != 0 && port != info.defaultPort)
      str += ":" + PString::Num(unsigned(port));
    return str;
  }

  if (info.hasPath) {
    for (PINDEX i = 0; i < path.size(); ++i) {
      if (i > 0 || !relativePath)
        str += "/";
      str += TranslateString(path[i], PathTranslation);
    }
  }
  else
    str = TranslateString(pathStr, PathTranslation);

  if (fmt == URIOnly) {
    if (!fragment.IsEmpty())
      str += "#" + TranslateString(fragment, PathTranslation);

    for (const auto& [key, value] : paramVars) {
      str += ";" + TranslateString(key, QueryTranslation);
      if (!value.IsEmpty())
        str += "=" + TranslateString(value, QueryTranslation);
    }

    if (!queryVars.empty())
      str += "?" + GetQuery();
  }

  return str;
}


PString PURL::AsFilePath() const
{
  if (!(scheme == "file"))
    return PString();

  std::string filePath;
  if (relativePath) {
    // "file:/dir/name" names an absolute path without an authority.
    if (!pathStr.IsEmpty() && pathStr[0] == '/')
      filePath = "/";
    for (PINDEX i = 0; i < path.size(); ++i) {
      if (i > 0)
        filePath += '/';
      filePath += path[i].str();
    }
  }
  else {
    if (!(hostname == "localhost"))
      filePath = hostname.str();
    for (const PString& segment : path) {
      filePath += '/';
      filePath += segment.str();
    }
  }
  return filePath;
}


void PURL::SetPort(WORD newPort)
{
  port = newPort;
  Recalculate();
}


// pathStr keeps the text as given, while path receives the unescaped segments with ".." resolved.
// Parse ends here for schemes with a path, so the components must be set before the call for the
// final Recalculate to include them.
void PURL::SetPathStr(const PString& text)
{
  pathStr = text;

  // Segments are split keeping empty ones, so "a//b" and "dir/" survive.
  const std::string_view str = text;
  path.clear();
  PINDEX pos = str.empty() || str[0] != '/' ? 0 : 1;
  for (;;) {
    PINDEX end = str.find('/', pos);
    if (end == std::string_view::npos)
      end = str.size();
    // The text is split before it is unescaped, so "%2F" stays inside its segment. The ".." test
    // sees the unescaped form, so "%2E%2E" counts too.
    PString segment = UntranslateString(PString(str.substr(pos, end - pos)), PathTranslation);
    // "/a/../b" leaves only "b". A leading ".." has nothing to remove and is kept, and a second
    // one does not cancel it.
    if (segment == ".." && !path.empty() && !(path.back() == ".."))
      path.pop_back();
    else
      path.push_back(std::move(segment));
    if (end >= str.size())
      break;
    pos = end + 1;
  }
  // The loop adds one empty segment even for an empty text. It is removed here so that "" differs
  // from "/", which keeps its empty segment and is written as "/".
  if (str.empty())
    path.clear();

  if (scheme.IsEmpty())
    scheme = "http";
  Recalculate();
}


PString PURL::GetParameters() const
{
  PString str;
  for (const auto& [key, value] : paramVars) {
    if (!str.IsEmpty())
      str += ";";
    str += key;
    if (!value.IsEmpty())
      str += "=" + value;
  }
  return str;
}


PString PURL::GetQuery() const
{
  PString str;
  for (const auto& [key, value] : queryVars) {
    if (!str.IsEmpty())
      str += "&";
    // The '=' is written even for an empty value, so "?a" is normalised to "?a=".
    str += TranslateString(key, QueryTranslation) + "=" + TranslateString(value, QueryTranslation);
  }
  return str;
}


// Has to ask for the two partial formats, since FullURL would just return the old urlString.
void PURL::Recalculate()
{
  if (scheme.IsEmpty())
    scheme = "http";
  urlString = AsString(HostPortOnly) + AsString(URIOnly);
}


PString PURL::TranslateString(const PString& str, TranslationType type)
{
  static const char hex[] = "0123456789ABCDEF";
  const std::string_view extra = ExtraSafe(type);
  const std::string_view safe = Unreserved;

  std::string out;
  out.reserve(str.GetLength());
  for (char c : str.str()) {
    if (c != '\0' && (safe.find(c) != std::string_view::npos || extra.find(c) != std::string_view::npos))
      out += c;
    else {
      // The unsigned copy keeps both table indexes within 0 to 15 for bytes above 127: 0xE9
      // becomes "%E9".
      const unsigned char b = static_cast<unsigned char>(c);
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}


// Makes a single pass, so "%2541" becomes "%41" and is not decoded again. A '%' without two hex
// digits after it is copied unchanged.
PString PURL::UntranslateString(const PString& str, TranslationType type)
{
  const std::string& in = str.str();
  std::string out;
  out.reserve(in.size());
  for (PINDEX i = 0; i < in.size(); ++i) {
    char c = in[i];
    // TranslateString writes a space as "%20" and a query's '+' as "%2B", so both survive a round
    // trip.
    if (c == '+' && type == QueryTranslation)
      c = ' ';
    else if (c == '%' && i + 2 < in.size() && HexValue(in[i + 1]) >= 0 && HexValue(in[i + 2]) >= 0) {
      c = char(HexValue(in[i + 1]) * 16 + HexValue(in[i + 2]));
      i += 2;
    }
    out += c;
  }
  return out;
}


void PURL::SplitQueryVars(const PString& queryStr, PStringToString& vars)
{
  SplitVars(queryStr, vars, '&', '=');
}


// Splits first and unescapes each piece afterwards, so "%26" in a value remains data. Only the
// first `equ` of a field separates: "a=b=c" gives key "a" and value "b=c".
void PURL::SplitVars(const PString& str, PStringToString& vars, char sep, char equ)
{
  const std::string_view text = str;
  PINDEX pos = 0;
  while (pos <= text.size()) {
    PINDEX end = text.find(sep, pos);
    if (end == std::string_view::npos)
      end = text.size();
    const std::string_view field = text.substr(pos, end - pos);

    const PINDEX eq = field.find(equ);
    PString key, value;
    if (eq == std::string_view::npos)
      key = UntranslateString(PString(field), QueryTranslation);
    else {
      key = UntranslateString(PString(field.substr(0, eq)), QueryTranslation);
      value = UntranslateString(PString(field.substr(eq + 1)), QueryTranslation);
    }

    // Fields without a key, as in "a=1&&b=2" or "=x", are dropped.
    if (!key.IsEmpty()) {
      auto it = vars.find(key);
      // "a=1&a=2" gives "1,2"; a repeat without a value still adds its comma, so "a=1&a" gives
      // "1,".
      if (it != vars.end())
        it->second += "," + value;
      else
        vars.emplace(std::move(key), std::move(value));
    }

    pos = end + 1;
  }
}


int PURL::Compare(const PObject& obj) const
{
  const PURL* other = PDownCast<PURL>(&obj);
  if (other == nullptr)
    return 1;
  const int result = urlString.str().compare(other->urlString.str());
  return result < 0 ? -1 : result > 0 ? 1 : 0;
}


// Hashes the same text that operator== compares, so equal URLs have equal hashes.
size_t PURL::HashFunction() const
{
  return std::hash<PString>()(urlString);
}


void PURL::PrintOn(std::ostream& strm) const
{
  strm << urlString.str();
}


// When no word can be read, the empty text is still parsed: the previous URL is lost and urlString
// becomes empty.
void PURL::ReadFrom(std::istream& strm)
{
  std::string word;
  strm >> word;
  Parse(word.c_str());
}


std::istream& operator>>(std::istream& strm, PURL& url)
{
  url.ReadFrom(strm);
  return strm;
}
