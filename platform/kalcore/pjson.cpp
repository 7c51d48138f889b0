/*
 * Builds JSON by appending to strings, with no tree in between. PJSONQuote walks the text and asks
 * UTF8Length whether a byte from 0x80 up starts a sequence to copy or is to be escaped alone. The
 * Add methods turn a value into JSON and hand it to Field, which adds the comma and the quoted
 * name.
 */
#include "kalcore/pjson.h"

#include <cmath>
#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence at `s[i]`, or 0.
size_t UTF8Length(const std::string& s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
  // Stops on a stray continuation byte and on a sequence cut off by the end: e2 82 as the last two
  // bytes needs 3 but has 2.
  if (n == 0 || i + n > s.size())
    return 0;
  for (size_t k = 1; k < n; ++k)
    if ((byte(i + k) & 0xc0) != 0x80)
      return 0;
  unsigned char second = byte(i + 1);
  // Overlong forms, surrogates and values above U+10FFFF.
  if ((c == 0xe0 && second < 0xa0) || (c == 0xed && second >= 0xa0) || (c == 0xf0 && second < 0x90) ||
      (c == 0xf4 && second >= 0x90))
    return 0;
  return n;
}

}  // namespace

PString PJSONQuote(const PString& text) {
  const std::string& s = text.str();
  std::string out = "\"";
  char buf[8];
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n";
      ++i;
    } else if (c == '\r') {
      out += "\\r";
      ++i;
    } else if (c == '\t') {
      out += "\\t";
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t n = UTF8Length(s, i); n > 0) {
      out.append(s, i, n);
      i += n;
    } else {
      std::snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
      ++i;
    }
  }
  out += '"';
  return PString(out);
}

PJSONObject& PJSONObject::Field(const char* name, const PString& json) {
  // `text` starts as "{", so a length above 1 means a field is already there.
  if (text.GetLength() > 1)
    text += ",";
  text += PJSONQuote(name) + ":" + json;
  return *this;
}

PJSONObject& PJSONObject::Add(const char* name, const PString& value) {
  return Field(name, PJSONQuote(value));
}

PJSONObject& PJSONObject::Add(const char* name, int64_t value) {
  return Field(name, PString(std::to_string(value)));
}

PJSONObject& PJSONObject::Add(const char* name, uint64_t value) {
  return Field(name, PString(std::to_string(value)));
}

PJSONObject& PJSONObject::Add(const char* name, double value, int decimals) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(value))
    return AddNull(name);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.*f", decimals, value);
  return Field(name, buf);
}

PJSONObject& PJSONObject::AddBool(const char* name, bool value) {
  return Field(name, value ? "true" : "false");
}

PJSONObject& PJSONObject::AddNull(const char* name) {
  return Field(name, "null");
}

PJSONObject& PJSONObject::AddRaw(const char* name, const PString& json) {
  return Field(name, json);
}
