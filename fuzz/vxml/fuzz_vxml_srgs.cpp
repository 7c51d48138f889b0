// An SRGS grammar document, then after a line "--" the keys: the grammar is
// parsed and every prefix of the keys matched; the answers must agree with
// one another (a complete match is never reported past a no-match).
#include <cstdlib>

#include "kalclass/vxmlsrgs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const PString text(reinterpret_cast<const char*>(data), size);
  const PINDEX split = text.Find("\n--\n");
  const PString grammarText = split == P_MAX_INDEX ? text : text.Left(split);
  const PString keys = split == P_MAX_INDEX ? PString("123#") : text.Mid(split + 4);

  PVXMLSRGSGrammar grammar;
  PString error;
  if (!grammar.Load(grammarText, error))
    return 0;
  bool dead = false;
  for (PINDEX n = 1; n <= keys.GetLength() && n <= 80; ++n) {
    const PVXMLMatch match = grammar.Match(keys.Left(n));
    if (dead && match != PVXMLMatch::NoMatch)
      std::abort();
    if (match == PVXMLMatch::NoMatch)
      dead = true;
  }
  return 0;
}
