// Messages as our endpoint builds them, shared by the tests of this folder.
#pragma once

#include "telvane/asn/h225.h"
#include "telvane/asn/h245.h"

#include <string>
#include <vector>

namespace AsnFixtures {

std::string Hex(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> Bytes(const std::string& hex);

H225::EndpointType OurEndpoint();
H225::GloballyUniqueID Guid(uint8_t seed);

// A caller's Setup with two aliases, a called number and Fast Connect
// proposals (G.711 mu-law both ways, RTP on 127.0.0.1:5004/5005).
H225::H323_UserInformation Setup();
H225::H323_UserInformation CallProceeding();
H225::H323_UserInformation Alerting();
// Connect with fastStart answers, tunnelling and an h245Address.
H225::H323_UserInformation Connect();
H225::H323_UserInformation ReleaseComplete();
H225::H323_UserInformation Facility();
H225::H323_UserInformation Information();
H225::H323_UserInformation Progress();
H225::H323_UserInformation Status();
H225::H323_UserInformation StatusInquiry();

// The Fast Connect proposals of Setup: transmit then receive, G.711 mu-law.
H245::OpenLogicalChannel FastStartTransmit();
H245::OpenLogicalChannel FastStartReceive();

// Our capability set: G.723.1, G.729A, GSM, G.711 A-law and mu-law,
// user input capabilities and RFC 2833 telephone events.
H245::MultimediaSystemControlMessage TerminalCapabilitySet();
H245::MultimediaSystemControlMessage MasterSlaveDetermination();
H245::MultimediaSystemControlMessage OpenLogicalChannel();
H245::MultimediaSystemControlMessage OpenLogicalChannelAck();
H245::MultimediaSystemControlMessage UserInputSignal(char digit, uint16_t duration);
H245::MultimediaSystemControlMessage UserInputAlphanumeric(const std::string& digits);

}  // namespace AsnFixtures
