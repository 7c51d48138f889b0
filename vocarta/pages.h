// The IVR's own administration pages beside the parameters form: their
// shared pieces (logo, stylesheet, notices) and the calls and call log pages.
#pragma once

#include <cstddef>

#include "kalclass/httpsrvr.h"

namespace vocarta_pages {

extern const unsigned char LogoGIF[];
extern const size_t LogoGIFSize;
extern const char* const StyleSheet;
extern const char* const Icon;  // SVG

// Fixed bytes served under a URL, of one content type.
class MemoryResource : public PHTTPResource {
  PCLASSINFO(MemoryResource, PHTTPResource)

 public:
  MemoryResource(const PURL& url, const PString& contentType, const void* data, size_t size);

  bool LoadHeaders(PHTTPRequest& request) override;
  bool LoadData(PHTTPRequest& request, PBYTEArray& data) override;

 private:
  PBYTEArray bytes;
};

// Text escaped for a page, '#' included (no macro can come of it).
PString Escape(const PString& text);

}  // namespace vocarta_pages
