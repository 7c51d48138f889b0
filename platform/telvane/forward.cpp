// Call forwarding: the called side asks the calling side to call another
// destination (H.225.0 Facility with reason callForwarded).
#include "telvane/connection.h"

bool H323Connection::ForwardCall(const H225::AliasAddresses& aliases,
                                 const std::optional<H225::TransportAddress>& address) {
  if (aliases.empty() && !address)
    return false;
  if (clearing || signallingChannel == nullptr) {
    PTRACE(2, "H225\tCall " << callToken << " cannot be forwarded: it is clearing");
    return false;
  }
  H323SignalPDU pdu;
  BuildPDU(pdu, Q931::FacilityMsg, H225::H323_MessageBody::Tag::facility);
  H225::Facility_UUIE& facility = pdu.GetBody().facility;
  facility.reason = H225::FacilityReason::callForwarded;
  if (!aliases.empty())
    facility.alternativeAliasAddress = aliases;
  facility.alternativeAddress = address;
  {
    PWaitAndSignal lock(clearMutex);
    forwardDeadline = PTimer::Tick() + PTimeInterval(ForwardClearTimeoutMs);
  }
  // Marked first: the remote side may clear as soon as it has read the Facility.
  forwarded = true;
  if (!WriteSignalPDU(pdu)) {
    forwarded = false;
    PTRACE(2, "H225\tCall " << callToken << ": the forwarding Facility could not be sent");
    return false;
  }
  PTRACE(3, "H225\tCall " << callToken << " forwarded: the remote side is asked to call elsewhere");
  return true;
}

PTimeInterval H323Connection::ForwardDeadline() const {
  PWaitAndSignal lock(clearMutex);
  return forwardDeadline;
}

void H323Connection::OnCallForwarded(const H225::Facility_UUIE&) {
  ClearCall(EndedByCallForwarded);
}
