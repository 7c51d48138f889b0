// RAS datagrams as the gatekeeper client decodes them. A decoded message
// that we can encode again must decode to the same value and encode to the
// same octets; messages only told apart (tag and sequence number) cannot be
// encoded and stop there.
#include "platform/telvane/asn/h225ras.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  H225::RasMessage message;
  if (!H225::Decode(data, size, message))
    return 0;
  message.GetTagName();
  message.GetSequenceNumber();

  std::vector<uint8_t> bytes;
  if (!H225::Encode(message, bytes))
    return 0;
  H225::RasMessage again;
  if (!H225::Decode(bytes.data(), bytes.size(), again) || !(again == message))
    std::abort();
  std::vector<uint8_t> twice;
  if (!H225::Encode(again, twice) || twice != bytes)
    std::abort();
  return 0;
}
