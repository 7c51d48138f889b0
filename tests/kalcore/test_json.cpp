// JSON text from any bytes: what callers and files may hand us stays valid.
#include <gtest/gtest.h>

#include <kalcore/pjson.h>

namespace {

TEST(JSON, AnyBytesMakeAValidString) {
  struct Case {
    // A std::string rather than a character pointer, so that the case with a NUL in the middle
    // keeps its full length of 5.
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nend\r\ttab", "\"line\\nend\\r\\ttab\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x1b[31m", "\"\\u001b[31m\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // UTF-8 stays
      {"bad \xff\xfe end", "\"bad \\u00ff\\u00fe end\""},             // no UTF-8: escaped
      {"cut \xe2\x82", "\"cut \\u00e2\\u0082\""},
      {"overlong \xc0\xaf", "\"overlong \\u00c0\\u00af\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \\u00ed\\u00a0\\u0080\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(PJSONQuote(PString(c.in)).str(), c.out) << c.in;
}

TEST(JSON, ObjectFieldsInOrder) {
  PJSONObject json;
  // The second argument for "d" is the number of decimals, and AddRaw inserts its text unquoted.
  json.Add("s", "x").Add("i", -3).Add("u", 7u).Add("d", 1.25, 2).AddBool("b", true).AddNull("n").AddRaw("a", "[1]");
  // JSON has no NaN, so the field becomes null.
  json.Add("nan", 0.0 / 0.0);
  EXPECT_EQ(json.AsString().str(), "{\"s\":\"x\",\"i\":-3,\"u\":7,\"d\":1.25,\"b\":true,\"n\":null,\"a\":[1],\"nan\":null}");
}

}  // namespace
