// URL parsing as the web server does it for every request target.
#include "kalclass/url.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const PString text(reinterpret_cast<const char*>(data), size);

  // Later calls use this one parse; its full text is then parsed again as a second URL, whose path
  // is replaced by the raw input.
  PURL url(text);
  const PString full = url.AsString(PURL::FullURL);
  url.AsString(PURL::HostPortOnly);
  url.AsString(PURL::PathOnly);
  url.AsString(PURL::URIOnly);
  url.AsFilePath();
  url.GetParameters();

  PURL copy(full);
  copy.SetPathStr(text);
  copy.SetPort(WORD(size));

  // Escaping and unescaping with the same kind must return the input exactly, whatever bytes it
  // holds.
  for (auto kind : { PURL::LoginTranslation, PURL::PathTranslation, PURL::QueryTranslation })
    if (PURL::UntranslateString(PURL::TranslateString(text, kind), kind) != text)
      std::abort();

  PStringToString vars;
  PURL::SplitQueryVars(text, vars);
  return 0;
}
