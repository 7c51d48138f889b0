// HTTP vocabulary: the status table and status-line parsing.
#include "kalclass/http.h"

#include <gtest/gtest.h>

namespace {

// Makes ParseResponse callable from the tests and changes nothing else.
class TestHTTP : public PHTTP {
public:
  using PHTTP::ParseResponse;
};

TEST(HTTPVocabulary, StatusTable)
{
  // code is the number asked for and rowCode the one in the row that comes back. They differ for a
  // number that is not in the table: 299 gives the row of 500.
  struct Row {
    int code;
    int rowCode;
    const char* text;
    bool body;
    int major, minor;
  };
  const Row rows[] = {
    { 404, 404, "Not Found", true, 0, 0 },
    { 204, 204, "No Content", false, 0, 0 },
    { 304, 304, "Not Modified", false, 0, 0 },
    { 299, 500, "Internal Server Error", true, 0, 0 },
    { 401, 401, "Unauthorised", true, 0, 0 },
    { 407, 407, "Proxy Authetication Required", true, 1, 1 },
    { 412, 412, "Unless True", true, 1, 1 },
    { 205, 205, "Reset Content", false, 1, 1 },
    { 405, 405, "Method Not Allowed", true, 1, 1 },
    { 501, 501, "Not Implemented", true, 0, 0 },
  };
  for (const auto& r : rows) {
    // The lookup gives a row for an unknown code as well, so the result can be read without a
    // check.
    const auto& s = PHTTP::GetStatusCodeStruct(r.code);
    EXPECT_EQ(s.code, r.rowCode) << r.code;
    EXPECT_STREQ(s.text, r.text) << r.code;
    EXPECT_EQ(s.allowedBody, r.body) << r.code;
    EXPECT_EQ(s.majorVersion, r.major) << r.code;
    EXPECT_EQ(s.minorVersion, r.minor) << r.code;
  }
}

TEST(HTTPVocabulary, ParseResponse)
{
  struct Case {
    const char* line;
    int code;
    const char* info;
  };
  // The info keeps the protocol version and the words but leaves the number out. A code that is
  // missing digits, zero, negative or too large for the type becomes 500, while a line with only a
  // version and a code is accepted.
  const Case cases[] = {
    { "HTTP/1.1 404 Not Found", 404, "HTTP/1.1 Not Found" },
    { "HTTP/1.0 200", 200, "HTTP/1.0" },
    { "garbage", 500, "Bad response" },
    { "HTTP/1.0 abc", 500, "HTTP/1.0" },
    { "HTTP/1.0 0 Zero", 500, "HTTP/1.0 Zero" },
    { "HTTP/1.0 -7 Minus", 500, "HTTP/1.0 Minus" },
    { "HTTP/1.1 99999999999999999999 Huge", 500, "HTTP/1.1 Huge" },
  };
  for (const auto& c : cases) {
    TestHTTP http;
    // The return value is 0 for good and bad lines alike, so the verdict is in the response code.
    EXPECT_EQ(http.ParseResponse(c.line), 0u) << c.line;
    EXPECT_EQ(http.GetLastResponseCode(), c.code) << c.line;
    EXPECT_EQ(http.GetLastResponseInfo(), c.info) << c.line;
  }
}

TEST(HTTPVocabulary, MethodTable)
{
  TestHTTP http;
  const PStringArray& names = http.GetCommandNames();
  // Stops here on a mismatch, because the names are indexed by command below and have to match the
  // enumeration in number and order.
  ASSERT_EQ(names.GetSize(), static_cast<PINDEX>(PHTTP::NumCommands));
  EXPECT_EQ(names[PHTTP::GET], "GET");
  EXPECT_EQ(names[PHTTP::CONNECT], "CONNECT");
  EXPECT_EQ(http.GetDefaultService(), "www 80");
}

} // namespace
