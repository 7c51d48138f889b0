// A call-signalling byte stream: TPKT frames, each a Q.931 message with
// H.225.0 contents, read as the endpoint reads a caller's messages.
#include <telvane/callsignal.h>
#include <telvane/tpkt.h>

#include "telvane/asn/h245.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PINDEX pos = 0;
  while (pos < size) {
    PBYTEArray payload;
    TPKT::HeaderResult result;
    PINDEX used = TPKT::Extract(data + pos, size - pos, payload, result);
    if (used == 0)
      break;
    pos += used;
    H323SignalPDU pdu;
    if (pdu.Read(payload) == H323SignalPDU::ReadBadQ931)
      continue;
    PString text;
    pdu.GetDestinationE164(text);
    text = pdu.GetSourceName() + pdu.GetSourceAliases() + pdu.GetDestinationAliases();
    pdu.GetProtocolVersion();
    pdu.IsFastConnectRefused();
    Q931::CallStates state;
    pdu.GetQ931().GetCallState(state);
    pdu.GetQ931().GetCause();
    unsigned capability, rate;
    pdu.GetQ931().GetBearerCapabilities(capability, rate);
    if (const auto* fastStart = pdu.GetFastStart(); fastStart != nullptr && *fastStart) {
      for (const auto& proposal : **fastStart) {
        H245::OpenLogicalChannel olc;
        H245::Decode(proposal.data(), proposal.size(), olc);
      }
    }
    pdu.GetH245Address();
    // What we would send back must still encode, also as version 1 does.
    PBYTEArray again;
    pdu.Write(again);
    pdu.SetProtocolVersion(1);
    pdu.Write(again);
  }
  return 0;
}
