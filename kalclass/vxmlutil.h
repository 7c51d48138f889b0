// Small helpers that the modules of the VoiceXML session share.
#pragma once

#include <kalcore/kalcore.h>

namespace PVXMLUtil {

inline bool IsDigitsOnly(const PString& text)
{
  for (PINDEX i = 0; i < text.GetLength(); ++i)
    if (text[i] < '0' || text[i] > '9')
      return false;
  return true;
}

// A duration attribute: milliseconds, or seconds when it says "s" but not "ms".
inline int ParseDuration(const PString& text)
{
  int value = int(text.AsInteger());
  if (text.Find('s') != P_MAX_INDEX && text.Find("ms") == P_MAX_INDEX)
    value *= 1000;
  return value;
}

}  // namespace PVXMLUtil
