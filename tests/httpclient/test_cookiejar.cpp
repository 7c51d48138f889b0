// The cookies a client keeps for a call: which requests get which cookie.
#include <gtest/gtest.h>

#include "kalclass/httpclient.h"

TEST(CookieJar, SentBackToTheHostsAndPathsTheyAreFor)
{
  PHTTPCookieJar jar;
  jar.Store(PURL("http://app.example.com/ivr/login"), "session=abc; Path=/ivr\nlang=en");
  jar.Store(PURL("http://app.example.com/ivr/login"), "wide=1; Domain=example.com; Path=/");
  jar.Store(PURL("http://app.example.com/ivr/login"), "secret=s; Secure; Path=/");
  // A domain the host is not in, and one that is too wide, are refused.
  jar.Store(PURL("http://app.example.com/"), "evil=1; Domain=other.com\ntld=1; Domain=com");

  struct Case {
    const char* url;
    const char* cookie;
  } cases[] = {
      {"http://app.example.com/ivr/next.vxml", "session=abc; lang=en; wide=1"},
      {"http://app.example.com/ivrx", "wide=1"},  // /ivr is not a prefix of /ivrx by segment
      {"http://app.example.com/other", "wide=1"},
      {"https://app.example.com/ivr/a", "session=abc; lang=en; wide=1; secret=s"},
      {"http://www.example.com/ivr/a", "wide=1"},  // host-only cookies stay with their host
      {"http://other.com/", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(jar.GetCookieHeader(PURL(c.url)), c.cookie) << c.url;

  // Replaced by name, removed by Max-Age=0.
  jar.Store(PURL("http://app.example.com/ivr/x"), "session=def; Path=/ivr\nlang=fr; Max-Age=0; Path=/ivr");
  EXPECT_EQ(jar.GetCookieHeader(PURL("http://app.example.com/ivr/a")), "wide=1; session=def");
}

TEST(CookieJar, BoundedInNumberAndSize)
{
  PHTTPCookieJar jar;
  const PURL url("http://h/");
  for (int i = 0; i < 200; ++i)
    jar.Store(url, PString::Printf("c%i=%i", i, i));
  const PString header = jar.GetCookieHeader(url);
  EXPECT_EQ(header.Tokenise(";", false).GetSize(), PINDEX(PHTTPCookieJar::MaxCookies));
  EXPECT_NE(header.Find("c199=199"), P_MAX_INDEX);
  jar.Store(url, "big=" + PString(std::string(PHTTPCookieJar::MaxCookieSize, 'x')));
  EXPECT_EQ(jar.GetCookieHeader(url).Find("big="), P_MAX_INDEX);
}
