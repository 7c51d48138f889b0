// H.225.0 User-user contents as call signalling decodes them, with the H.245
// inside (fastStart proposals, tunnelled control messages). What we encode
// from a decoded message must decode to the same value and the same octets.
#include "platform/telvane/asn/h225.h"
#include "platform/telvane/asn/h245.h"

#include <cstdlib>

namespace {

void Inner(const std::optional<H225::OctetStrings>& list, bool openLogicalChannels)
{
  if (!list)
    return;
  for (const auto& octets : *list) {
    if (openLogicalChannels) {
      H245::OpenLogicalChannel olc;
      H245::Decode(octets.data(), octets.size(), olc);
    }
    else {
      H245::MultimediaSystemControlMessage msg;
      H245::Decode(octets.data(), octets.size(), msg);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  H225::H323_UserInformation uuie;
  if (!H225::Decode(data, size, uuie))
    return 0;
  const auto& body = uuie.h323_uu_pdu.h323_message_body;
  Inner(body.setup.fastStart, true);
  Inner(body.connect.fastStart, true);
  Inner(uuie.h323_uu_pdu.h245Control, false);
  H225::ProtocolVersion(body.setup.protocolIdentifier);

  std::vector<uint8_t> bytes;
  if (!H225::Encode(uuie, bytes))
    return 0;
  H225::H323_UserInformation again;
  if (!H225::Decode(bytes.data(), bytes.size(), again) || !(again == uuie))
    std::abort();
  std::vector<uint8_t> twice;
  if (!H225::Encode(again, twice) || twice != bytes)
    std::abort();
  return 0;
}
