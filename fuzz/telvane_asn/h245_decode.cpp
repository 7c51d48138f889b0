// H.245 decoding as the control channel does it: several messages may follow
// each other in one TPKT; each decoded one is encoded again (as when it is
// returned in functionNotUnderstood), and what we encode must decode to the
// same value and the same octets. The input is also tried as a fastStart
// element (an OpenLogicalChannel).
#include "platform/telvane/asn/h245.h"

#include <cstdlib>

namespace {

void Reencode(const H245::MultimediaSystemControlMessage& msg)
{
  std::vector<uint8_t> bytes;
  if (!H245::Encode(msg, bytes))
    return;
  H245::MultimediaSystemControlMessage again;
  size_t used = 0;
  if (!H245::Decode(bytes.data(), bytes.size(), again, &used) || !(again == msg))
    std::abort();
  std::vector<uint8_t> twice;
  if (!H245::Encode(again, twice) || twice != bytes)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  size_t offset = 0;
  while (offset < size) {
    H245::MultimediaSystemControlMessage msg;
    size_t used = 0;
    if (!H245::Decode(data + offset, size - offset, msg, &used))
      break;
    if (used == 0 || used > size - offset)
      std::abort();
    offset += used;
    msg.Name();
    Reencode(msg);
    H245::MultimediaSystemControlMessage reply;
    if (H245::MakeFunctionNotUnderstood(msg, reply)) {
      std::vector<uint8_t> bytes;
      H245::Encode(reply, bytes);
    }
  }

  H245::OpenLogicalChannel olc;
  if (H245::Decode(data, size, olc)) {
    std::vector<uint8_t> bytes;
    if (H245::Encode(olc, bytes)) {
      H245::OpenLogicalChannel again;
      if (!H245::Decode(bytes.data(), bytes.size(), again) || !(again == olc))
        std::abort();
    }
  }
  return 0;
}
