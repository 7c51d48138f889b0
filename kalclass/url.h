// PURL: a URL kept both as its canonical text and split into components.
#pragma once

#include <kalcore/kalcore.h>

#include <functional>
#include <iosfwd>

class PURL : public PObject
{
  PCLASSINFO(PURL, PObject)

public:
  enum UrlFormat {
    FullURL,       // the whole URL
    PathOnly,      // the path alone
    URIOnly,       // path, fragment, parameters and query
    HostPortOnly,  // scheme, authority and port, no path
  };

  enum TranslationType {
    LoginTranslation,  // user name, password, host name
    PathTranslation,   // path segments, fragment
    QueryTranslation,  // query and parameter keys and values
  };

  PURL();
  PURL(const char* cstr);
  PURL(const PString& str);
  PURL(const std::string& str) : PURL(PString(str)) {}
  // A file URL naming the file (relative paths are taken from the current directory).
  PURL(const PFilePath& path);

  PURL(const PURL&) = default;
  PURL& operator=(const PURL&) = default;

  // Replaces every component by those of the text.
  void Parse(const char* cstr);
  void Parse(const PString& str);

  PString AsString(UrlFormat fmt = FullURL) const;
  // The local file path of a file URL; empty for any other scheme.
  PString AsFilePath() const;

  void SetPort(WORD newPort);
  // Replaces the path from a '/'-separated, escaped text.
  void SetPathStr(const PString& pathStr);

  PString GetParameters() const;
  PString GetQuery() const;

  // Rebuilds the canonical text from the components.
  void Recalculate();

  const PCaselessString& GetScheme() const { return scheme; }
  const PString& GetUserName() const { return username; }
  const PString& GetPassword() const { return password; }
  const PCaselessString& GetHostName() const { return hostname; }
  WORD GetPort() const { return port; }
  bool GetRelativePath() const { return relativePath; }
  const PString& GetPathStr() const { return pathStr; }
  // Unescaped segments. A segment may hold any byte ("%2F" gives '/'), and
  // ".." stays where nothing precedes it: whoever maps a path to files checks.
  const PStringArray& GetPath() const { return path; }
  const PStringToString& GetParamVars() const { return paramVars; }
  const PString& GetFragment() const { return fragment; }
  const PStringToString& GetQueryVars() const { return queryVars; }

  static PString TranslateString(const PString& str, TranslationType type);
  static PString UntranslateString(const PString& str, TranslationType type);
  // "a=1&b=2" into the dictionary; a repeated key gets its values joined by ','.
  static void SplitQueryVars(const PString& queryStr, PStringToString& queryVars);
  static void SplitVars(const PString& str, PStringToString& vars, char sep, char equ);

  // Case-sensitive order of the canonical texts; another class is an invalid cast.
  int Compare(const PObject& obj) const;
  bool operator==(const PURL& other) const { return urlString == other.urlString; }
  bool operator!=(const PURL& other) const { return urlString != other.urlString; }
  bool operator<(const PURL& other) const { return urlString < other.urlString; }
  size_t HashFunction() const;

  void PrintOn(std::ostream& strm) const override;
  // Reads one white-space delimited word and parses it.
  void ReadFrom(std::istream& strm);

private:
  PString urlString;
  PCaselessString scheme;
  PString username;
  PString password;
  PCaselessString hostname;
  WORD port;
  bool relativePath;
  PString pathStr;
  PStringArray path;
  PStringToString paramVars;
  PString fragment;
  PStringToString queryVars;
};

std::istream& operator>>(std::istream& strm, PURL& url);

template<>
struct std::hash<PURL> {
  size_t operator()(const PURL& url) const noexcept { return url.HashFunction(); }
};
