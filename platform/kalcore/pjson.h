// JSON text for machine-read output (call detail records, health replies):
// strings quoted safely, objects built field by field.
#pragma once

#include <cstdint>

#include "kalcore/pstring.h"

// `text` as a JSON string. Valid UTF-8 passes as it is; control characters,
// and bytes that are no UTF-8, are written as \u escapes (the latter read as
// Latin-1), so any bytes a caller sends still make valid JSON.
PString PJSONQuote(const PString& text);

// One JSON object, written in the order the fields are added.
class PJSONObject {
 public:
  PJSONObject& Add(const char* name, const PString& value);
  PJSONObject& Add(const char* name, const char* value) { return Add(name, PString(value)); }
  PJSONObject& Add(const char* name, int64_t value);
  PJSONObject& Add(const char* name, uint64_t value);
  PJSONObject& Add(const char* name, int value) { return Add(name, static_cast<int64_t>(value)); }
  PJSONObject& Add(const char* name, unsigned value) { return Add(name, static_cast<uint64_t>(value)); }
  // Finite numbers with up to `decimals` places; null otherwise.
  PJSONObject& Add(const char* name, double value, int decimals = 3);
  PJSONObject& AddBool(const char* name, bool value);
  PJSONObject& AddNull(const char* name);
  // `json` is already JSON (an array or object).
  PJSONObject& AddRaw(const char* name, const PString& json);

  // "{...}".
  PString AsString() const { return text + "}"; }

 private:
  PJSONObject& Field(const char* name, const PString& json);
  PString text = "{";
};
