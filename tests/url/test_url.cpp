#include "kalclass/url.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

PString Joined(const PStringArray& path)
{
  PString out;
  for (PINDEX i = 0; i < path.size(); ++i)
    out += (i > 0 ? "|" : "") + path[i];
  return out;
}

PString Vars(const PStringToString& vars)
{
  PString out;
  for (const auto& [key, value] : vars)
    out += (out.IsEmpty() ? "" : "&") + key + "=" + value;
  return out;
}

} // namespace


TEST(URL, DefaultIsEmptyHttp)
{
  PURL url;
  EXPECT_EQ(url.GetScheme(), "http");
  EXPECT_TRUE(url.AsString().IsEmpty());
  EXPECT_EQ(url.GetPort(), 0);
  EXPECT_FALSE(url.GetRelativePath());
  EXPECT_TRUE(url.GetPath().empty());
}


// Components, and the text the URL writes back.
TEST(URL, ParsesComponentsAndWritesBack)
{
  const struct {
    const char* text;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    unsigned port;
    bool relative;
    const char* path;    // segments joined by '|'
    const char* params;  // key=value joined by '&'
    const char* fragment;
    const char* query;
    const char* full;
  } cases[] = {
    { "http://user@host:8080/a/b?y=2&x=1", "http", "user", "", "host", 8080, false, "a|b", "", "", "x=1&y=2",
      "http://user@host:8080/a/b?x=1&y=2" },
    { "http://us%20er:p%40ss@host/", "http", "us er", "p@ss", "host", 80, false, "", "", "", "",
      "http://us%20er:p%40ss@host/" },
    { "http://host/x", "http", "", "", "host", 80, false, "x", "", "", "", "http://host/x" },
    { "http://host:80/x", "http", "", "", "host", 80, false, "x", "", "", "", "http://host/x" },
    { "HTTP://Host", "HTTP", "", "", "Host", 80, false, "", "", "", "", "HTTP://Host" },
    { "  https://h:8443/p", "https", "", "", "h", 8443, false, "p", "", "", "", "https://h:8443/p" },
    { "https://u@h/p", "https", "", "", "u@h", 443, false, "p", "", "", "", "https://u@h/p" },  // no user part
    { "/a/b", "http", "", "", "", 0, true, "a|b", "", "", "", "a/b" },
    { "/", "http", "", "", "", 0, true, "", "", "", "", "" },
    { "http://host/a/b/../c", "http", "", "", "host", 80, false, "a|c", "", "", "", "http://host/a/c" },
    { "http://host/../a", "http", "", "", "host", 80, false, "..|a", "", "", "", "http://host/../a" },
    { "http://host/a/../../b", "http", "", "", "host", 80, false, "..|b", "", "", "", "http://host/../b" },
    { "http://host/./a", "http", "", "", "host", 80, false, ".|a", "", "", "", "http://host/./a" },
    { "http://host/%2E%2E/x/%2e%2e/y", "http", "", "", "host", 80, false, "..|y", "", "", "", "http://host/../y" },
    { "http://host/dir/", "http", "", "", "host", 80, false, "dir|", "", "", "", "http://host/dir/" },
    { "http://host/a//b", "http", "", "", "host", 80, false, "a||b", "", "", "", "http://host/a//b" },
    { "http://host/a%2Fb%20c", "http", "", "", "host", 80, false, "a/b c", "", "", "", "http://host/a%2Fb%20c" },
    { "http://host/p#frag;k=v?q=1", "http", "", "", "host", 80, false, "p", "k=v", "frag", "q=1",
      "http://host/p#frag;k=v?q=1" },
    { "http://host/page?a=1#top", "http", "", "", "host", 80, false, "page", "", "", "a=1#top",
      "http://host/page?a=1%23top" },
    { "h323:user@gateway", "h323", "user", "", "gateway", 1720, false, "", "", "", "", "h323:user@gateway" },
    { "h323:user@gateway;transport=udp", "h323", "user", "", "gateway", 1720, false, "", "transport=udp", "", "",
      "h323:user@gateway;transport=udp" },
    { "sip:alice:pw@example.com:5070", "sip", "alice", "pw", "example.com", 5070, false, "", "", "", "",
      "sip:alice:pw@example.com:5070" },
    { "mailto:someone@example.com?subject=hi", "mailto", "", "", "", 0, false, "", "", "", "subject=hi",
      "mailto:someone@example.com?subject=hi" },
    { "foo:bar baz", "foo", "", "", "", 0, false, "", "", "", "", "foo:bar%20baz" },
    { "ftp://anon:me@ftp.example/pub/f.txt", "ftp", "anon", "me", "ftp.example", 21, false, "pub|f.txt", "", "",
      "", "ftp://anon:me@ftp.example/pub/f.txt" },
    { "telnet:guest@h:2323", "telnet", "guest", "", "h", 2323, false, "", "", "", "", "telnet:guest@h:2323" },
    { "file:///C:/x", "file", "", "", "", 0, false, "C:|x", "", "", "", "file:///C:/x" },
    { "file://localhost/dir/a.txt", "file", "", "", "localhost", 0, false, "dir|a.txt", "", "", "",
      "file://localhost/dir/a.txt" },
    { "C:\\dir", "C", "", "", "", 0, false, "", "", "", "", "C:%5Cdir" },
    { "rtsp://media:8554/stream?x", "rtsp", "", "", "media", 8554, false, "stream?x", "", "", "",
      "rtsp://media:8554/stream%3Fx" },
  };
  for (const auto& c : cases) {
    PURL url(c.text);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(url.GetScheme(), c.scheme);
    EXPECT_EQ(url.GetUserName(), c.user);
    EXPECT_EQ(url.GetPassword(), c.password);
    EXPECT_EQ(url.GetHostName(), c.host);
    EXPECT_EQ(url.GetPort(), c.port);
    EXPECT_EQ(url.GetRelativePath(), c.relative);
    EXPECT_EQ(Joined(url.GetPath()), c.path);
    EXPECT_EQ(Vars(url.GetParamVars()), c.params);
    EXPECT_EQ(url.GetFragment(), c.fragment);
    EXPECT_EQ(Vars(url.GetQueryVars()), c.query);
    EXPECT_EQ(url.AsString(), c.full);
    // The written form parses back to itself.
    EXPECT_EQ(PURL(url.AsString()).AsString(), url.AsString());
  }
}


TEST(URL, EmptyHostIsTheLocalMachine)
{
  const PString local = PIPSocket::GetHostName();
  for (const char* text : { "http://:81/x", "http:///x", "http://user@/x" }) {
    PURL url(text);
    EXPECT_EQ(url.GetHostName(), local) << text;
    EXPECT_EQ(Joined(url.GetPath()), "x") << text;
  }
  EXPECT_EQ(PURL("http://:81/x").GetPort(), 81);
}


TEST(URL, PortsThatAreNotPortNumbersGiveZero)
{
  const struct { const char* text; unsigned port; } cases[] = {
    { "http://h:65535/", 65535 },
    { "http://h:65536/", 0 },
    { "http://h:99999999999999999999999999/", 0 },
    { "http://h:abc/", 0 },
    { "http://h:/", 0 },
    { "http://h:-1/", 0 },
    { "http://h:8080x/", 8080 },
  };
  for (const auto& c : cases) {
    PURL url(c.text);
    EXPECT_EQ(url.GetPort(), c.port) << c.text;
    EXPECT_EQ(url.GetHostName(), "h") << c.text;
  }
  EXPECT_EQ(PURL("http://h:0/").AsString(), "http://h:0/");
}


TEST(URL, Formats)
{
  PURL url("http://me:pw@host:81/a%20b/c#f;p=1?q=x%26y");
  EXPECT_EQ(url.AsString(PURL::HostPortOnly), "http://me:pw@host:81");
  EXPECT_EQ(url.AsString(PURL::PathOnly), "/a%20b/c");
  EXPECT_EQ(url.AsString(PURL::URIOnly), "/a%20b/c#f;p=1?q=x%26y");
  EXPECT_EQ(url.GetParameters(), "p=1");
  EXPECT_EQ(url.GetQuery(), "q=x%26y");

  PURL relative("/dir/page");
  EXPECT_EQ(relative.AsString(PURL::HostPortOnly), "");
  EXPECT_EQ(relative.AsString(PURL::PathOnly), "dir/page");
  PURL relativeFile("file:dir/page");
  EXPECT_EQ(relativeFile.AsString(PURL::HostPortOnly), "file:");
  EXPECT_EQ(relativeFile.AsString(), "file:dir/page");

  PURL params("http://h/x;b;a=1 2;c=%3B");
  EXPECT_EQ(params.GetParameters(), "a=1 2;b;c=;");
  EXPECT_EQ(params.AsString(PURL::URIOnly), "/x;a=1%202;b;c=%3B");
}


TEST(URL, SettersRebuildTheText)
{
  PURL url("http://host/a");
  url.SetPort(8080);
  EXPECT_EQ(url.AsString(), "http://host:8080/a");
  url.SetPathStr("/x/y%20z/../w");
  EXPECT_EQ(url.GetPathStr(), "/x/y%20z/../w");
  EXPECT_EQ(Joined(url.GetPath()), "x|w");
  EXPECT_EQ(url.AsString(), "http://host:8080/x/w");
  EXPECT_FALSE(url.GetRelativePath());
  url.SetPathStr("");
  EXPECT_EQ(url.AsString(), "http://host:8080");
}


TEST(URL, TranslationKinds)
{
  const PString all = "a Z0$-_.!*'(),+;?&=:@/#%\x01\xff";
  EXPECT_EQ(PURL::TranslateString(all, PURL::LoginTranslation),
            "a%20Z0$-_.!*'(),+;?&=%3A%40%2F%23%25%01%FF");
  EXPECT_EQ(PURL::TranslateString(all, PURL::PathTranslation),
            "a%20Z0$-_.!*'(),+%3B%3F&=:@%2F%23%25%01%FF");
  EXPECT_EQ(PURL::TranslateString(all, PURL::QueryTranslation),
            "a%20Z0$-_.!*'(),%2B%3B%3F%26%3D:@%2F%23%25%01%FF");
  EXPECT_EQ(PURL::TranslateString(PString("a\0b", 3), PURL::PathTranslation), "a%00b");

  const struct { const char* text; PURL::TranslationType type; std::string clear; } cases[] = {
    { "a+b%2Bc", PURL::QueryTranslation, "a b+c" },
    { "a+b%2Bc", PURL::PathTranslation, "a+b+c" },
    { "%2541", PURL::PathTranslation, "%41" },
    { "%4a%4A", PURL::LoginTranslation, "JJ" },
    { "%", PURL::PathTranslation, "%" },
    { "%4", PURL::PathTranslation, "%4" },
    { "x%", PURL::PathTranslation, "x%" },
    { "%zz%4g%%41", PURL::PathTranslation, "%zz%4g%A" },
    { "%00end", PURL::PathTranslation, std::string("\0end", 4) },
  };
  for (const auto& c : cases)
    EXPECT_EQ(PURL::UntranslateString(c.text, c.type).str(), c.clear) << c.text;

  EXPECT_EQ(PURL::TranslateString("a b+c", PURL::QueryTranslation), "a%20b%2Bc");
}


TEST(URL, SplitVars)
{
  const struct { const char* text; const char* vars; } cases[] = {
    { "q=a+b%2Bc", "q=a b+c" },
    { "flag&x=1", "flag=&x=1" },
    { "=1&x=2", "x=2" },
    { "a=1&a=2&a=", "a=1,2," },
    { "&&&", "" },
    { "", "" },
    { "k=v=w", "k=v=w" },
    { "%3D=%26", "==&" },
  };
  for (const auto& c : cases) {
    PStringToString vars;
    PURL::SplitQueryVars(c.text, vars);
    EXPECT_EQ(Vars(vars), c.vars) << c.text;
  }

  PStringToString vars;
  vars.SetAt("old", "0");
  PURL::SplitVars("a:1|b:2|old:3", vars, '|', ':');
  EXPECT_EQ(Vars(vars), "a=1&b=2&old=0,3");

  PURL query("http://h/?flag&x=1&=1");
  EXPECT_EQ(query.GetQuery(), "flag=&x=1");
}


TEST(URL, FilePaths)
{
  const struct { const char* text; const char* filePath; } cases[] = {
    { "file://localhost/dir/a.txt", "/dir/a.txt" },
    { "file://LOCALHOST/a", "/a" },
    { "file:///var/lib/x.wav", "/var/lib/x.wav" },
    { "file:///C:/x", "/C:/x" },
    { "file://C:/dir/a.txt", "C:/dir/a.txt" },
    { "file:dir/a%20b.wav", "dir/a b.wav" },
    { "file:/etc/prompt.wav", "/etc/prompt.wav" },
    { "http://host/a", "" },
  };
  for (const auto& c : cases)
    EXPECT_EQ(PURL(c.text).AsFilePath(), c.filePath) << c.text;

  const PFilePath file("/tmp/vocarta dir/50%.wav");
  PURL url(file);
  EXPECT_EQ(url.GetScheme(), "file");
  EXPECT_EQ(url.AsString(), "file:///tmp/vocarta%20dir/50%25.wav");
  EXPECT_EQ(url.AsFilePath(), file);
  EXPECT_EQ(PURL(url.AsString()).AsFilePath(), file);

  PURL relative{ PFilePath("prompts/hello.wav") };
  PString cwd = PDirectory::Current();
  if (!cwd.IsEmpty() && cwd[cwd.GetLength() - 1] != '/')
    cwd += "/";
  EXPECT_EQ(relative.AsFilePath(), cwd + "prompts/hello.wav");
}


TEST(URL, ObjectOperations)
{
  PURL a("http://h/a"), b("http://h/b"), a2("http://h/a");
  EXPECT_TRUE(a == a2);
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(a < b);
  EXPECT_EQ(a.Compare(a2), 0);
  EXPECT_LT(a.Compare(b), 0);
  EXPECT_GT(b.Compare(a), 0);
  EXPECT_EQ(a.HashFunction(), a2.HashFunction());
  EXPECT_NE(PURL("http://H/a"), a);  // the text compares with case

  const unsigned before = PAssertCount();
  a.Compare(PString("http://h/a"));
  EXPECT_EQ(PAssertCount(), before + 1);

  std::ostringstream out;
  out << a;
  EXPECT_EQ(out.str(), "http://h/a");

  std::istringstream in("  https://x/y   next");
  PURL read;
  in >> read;
  EXPECT_EQ(read.AsString(), "https://x/y");

  PURL copy = b;
  copy.SetPort(1);
  EXPECT_EQ(b.AsString(), "http://h/b");
}


TEST(URL, HostileInputStaysBounded)
{
  const std::string longPath = "http://h/" + std::string(200000, 'a') + "/" + [] {
    std::string s;
    for (int i = 0; i < 50000; ++i)
      s += "x/../";
    return s;
  }();
  PURL url(longPath);
  EXPECT_EQ(url.GetPath().size(), 2u);

  const std::string manyVars = "http://h/?" + [] {
    std::string s;
    for (int i = 0; i < 100000; ++i)
      s += "k=v&";
    return s;
  }();
  PURL vars(manyVars);
  ASSERT_EQ(vars.GetQueryVars().size(), 1u);
  EXPECT_EQ(vars.GetQueryVars().begin()->second.GetLength(), 2u * 100000 - 1);

  for (const char* text : { "", ":", "://", "http:", "http:/", "http://", "http://@", "http://@:", "http://:@:/",
                            "%", "?", ";", "#", "a:b:c:d", "http://[::1]:80/", "\x80\xff:\x01" }) {
    PURL odd(text);
    PURL(odd.AsString());
  }
}
