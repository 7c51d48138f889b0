// Small helpers that the modules of the VoiceXML session share.
#pragma once

#include <kalcore/kalcore.h>

#include "kalclass/url.h"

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

inline bool IsRedirect(int code)
{
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// A Location field against the URL of the response that gave it.
inline PURL ResolveLocation(const PURL& base, const PString& location)
{
  const PINDEX colon = location.Find(':');
  const PINDEX slash = location.Find('/');
  if (colon != P_MAX_INDEX && (slash == P_MAX_INDEX || colon < slash))
    return PURL(location);
  if (location.GetLength() > 1 && location[0] == '/' && location[1] == '/')
    return PURL(base.GetScheme() + ":" + location);
  PString origin = base.GetScheme() + "://" + base.GetHostName();
  if (base.GetPort() != 0)
    origin += PString::Printf(":%u", unsigned(base.GetPort()));
  if (!location.IsEmpty() && location[0] == '/')
    return PURL(origin + location);
  PString dir;
  const PStringArray& path = base.GetPath();
  for (PINDEX i = 0; i + 1 < path.GetSize(); ++i)
    dir += "/" + PURL::TranslateString(path[i], PURL::PathTranslation);
  return PURL(origin + dir + "/" + location);
}

}  // namespace PVXMLUtil
