// The TEA text form of stored passwords: arbitrary text and bytes decipher
// or fail without harm, and enciphering always round-trips.
#include "kalclass/cypher.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static const PTEACypher::Key key = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
  PTEACypher tea(key);

  const PString text(reinterpret_cast<const char*>(data), size);
  PString clear;
  if (!tea.Decode(text, clear) && !clear.IsEmpty())
    std::abort();

  const PBYTEArray raw(data, size);
  PBYTEArray clearBytes;
  if (tea.Decode(raw, clearBytes) && clearBytes.size() >= raw.size())
    std::abort();

  PString back;
  if (!tea.Decode(tea.Encode(text), back) || !(back == text))
    std::abort();
  return 0;
}
