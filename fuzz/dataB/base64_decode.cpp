// Base64 decoding of arbitrary text: no crash, streaming agrees with one
// step, and whatever bytes come out encode and decode back to themselves.
#include "kalclass/cypher.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const PString text(reinterpret_cast<const char*>(data), size);

  PBYTEArray decoded;
  const bool ok = PBase64::Decode(text, decoded);

  // Without padding the split point cannot matter.
  if (std::memchr(data, '=', size) == nullptr) {
    PBase64 decoder;
    decoder.StartDecoding();
    const PINDEX split = size > 0 ? data[0] % (size + 1) : 0;
    decoder.ProcessDecoding(text.c_str(), split);
    decoder.ProcessDecoding(text.c_str() + split, size - split);
    const PBYTEArray pieces = decoder.GetDecodedData();
    if (!(pieces == decoded) || decoder.IsDecodeOK() != ok)
      std::abort();
  }

  PBYTEArray again;
  if (!PBase64::Decode(PBase64::Encode(decoded), again) || !(again == decoded))
    std::abort();
  return 0;
}
