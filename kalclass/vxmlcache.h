// An entry of the fetch cache that the VoiceXML sessions of a process share.
#pragma once

#include <kalcore/kalcore.h>

#include "kalclass/url.h"

class PVXMLCacheItem : public PURL {
  PCLASSINFO(PVXMLCacheItem, PURL)

 public:
  explicit PVXMLCacheItem(const PURL& url) : PURL(url) {}

  PFilePath fileName;
  PString contentType;
  PTime loadTime;
  bool ok = false;
};
