// Loads arbitrary text as XML; the first byte picks the options, so that
// every printing path runs over what was built.
#include "kalclass/pxml.h"

#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0)
    return 0;
  const int options = data[0] & 0x0f;
  PXML xml(0, "prompt");
  if (!xml.Load(PString(reinterpret_cast<const char*>(data + 1), size - 1), options))
    return 0;

  std::ostringstream strm;
  strm << xml;

  // Walk the tree the way the VoiceXML session does, and copy it.
  PXMLElement* root = xml.GetRootElement();
  for (PXMLObject* node = root->GetElement(PINDEX(0)); node != nullptr; node = node->GetNextObject())
    if (node->IsElement())
      static_cast<PXMLElement*>(node)->GetAttribute("id");
  delete root->Clone(nullptr);
  return 0;
}
