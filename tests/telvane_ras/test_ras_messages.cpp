// The RAS messages of the codec: each kind an endpoint or a gatekeeper
// sends comes back from its encoding as it was, and tshark reads them all
// without complaint, field by field where it matters.
#include <gtest/gtest.h>

#include <telvane/asn/h225ras.h>

#include "tshark_check.h"

using H225::RasMessage;
using Tag = RasMessage::Tag;

namespace {

// Samples() builds one list of filled-in RAS messages from small helpers that give fixed
// addresses, aliases and ids, and two tests walk that list. The first encodes each message,
// decodes it and compares, then decodes shortened copies; the second puts the encodings into one
// capture and checks tshark's reading packet by packet. Packet numbers in the second test are list
// positions counted from 1, so the order of Samples() is part of what it expects: a message
// inserted in the middle shifts every number after it. The last test builds its bytes by hand,
// because its message kind can be decoded but not encoded.
H225::TransportAddress Addr(uint8_t last, uint16_t port) { return H225::TransportAddress::IPv4({192, 0, 2, last}, port); }

H225::EndpointType Terminal() {
  H225::EndpointType type;
  type.terminal = H225::NodeInfo();
  type.vendor.emplace().productId = std::vector<uint8_t>{'T', 'e', 's', 't'};
  return type;
}

// Holds one alias of each form used here, a UTF-16 name and a digit string, so both ways of
// encoding an alias are covered wherever this list is set.
H225::AliasAddresses Aliases() {
  return {H225::AliasAddress::H323ID(u"ivr"), H225::AliasAddress::DialledDigits("5000")};
}

// Gives the same bytes at every call, counting up from 0x10, so the admission, bandwidth,
// disengage and info samples all speak of one call. Distinct bytes make a shifted or reversed id
// show up in the comparison.
H225::CallIdentifier CallId() {
  H225::CallIdentifier id;
  for (size_t i = 0; i < id.guid.size(); ++i)
    id.guid[i] = uint8_t(0x10 + i);
  return id;
}

// One of each kind, with the fields we use set.
std::vector<RasMessage> Samples() {
  std::vector<RasMessage> list;
  // 24 messages are added, so 32 leaves some room. Growing past the reserve would move the
  // elements and leave references such as rrq dangling, and rrq is still read after the next
  // message has been added; raise the number along with the list.
  list.reserve(32);  // the references below stay valid
  // The tag passed here and the member picked from the result have to name the same kind, since
  // the tag says which body the message carries.
  auto add = [&](Tag tag) -> RasMessage& { return list.emplace_back(tag); };

  auto& grq = add(Tag::gatekeeperRequest).gatekeeperRequest;
  grq.requestSeqNum = 1;
  grq.protocolIdentifier = H225::ProtocolId();
  grq.rasAddress = Addr(1, 40000);
  grq.endpointType = Terminal();
  grq.gatekeeperIdentifier = u"GK";
  grq.endpointAlias = Aliases();
  grq.supportsAltGK = true;

  auto& gcf = add(Tag::gatekeeperConfirm).gatekeeperConfirm;
  gcf.requestSeqNum = 1;
  gcf.protocolIdentifier = H225::ProtocolId();
  gcf.gatekeeperIdentifier = u"GK";
  gcf.rasAddress = Addr(9, 1719);
  gcf.alternateGatekeeper = std::vector<H225::AlternateGK>{{Addr(10, 1719), u"GK2", true, 1}};

  auto& grj = add(Tag::gatekeeperReject).gatekeeperReject;
  grj.requestSeqNum = 2;
  grj.protocolIdentifier = H225::ProtocolId();
  grj.rejectReason = H225::GatekeeperRejectReason::terminalExcluded;

  auto& rrq = add(Tag::registrationRequest).registrationRequest;
  rrq.requestSeqNum = 3;
  rrq.protocolIdentifier = H225::ProtocolId();
  rrq.discoveryComplete = true;
  rrq.callSignalAddress = {Addr(1, 1720)};
  rrq.rasAddress = {Addr(1, 40000)};
  rrq.terminalType = Terminal();
  rrq.terminalAlias = Aliases();
  rrq.gatekeeperIdentifier = u"GK";
  rrq.endpointVendor.productId = std::vector<uint8_t>{'T'};
  rrq.timeToLive = 60;
  rrq.supportsAltGK = true;

  auto& keepAlive = add(Tag::registrationRequest).registrationRequest;
  // The copy has to come first, as it overwrites the whole body; the lines after it then turn the
  // full request into a lightweight one with its own number, no aliases and the endpoint
  // identifier.
  keepAlive = rrq;
  keepAlive.requestSeqNum = 4;
  keepAlive.terminalAlias.reset();
  keepAlive.keepAlive = true;
  keepAlive.endpointIdentifier = u"EP1";

  auto& rcf = add(Tag::registrationConfirm).registrationConfirm;
  rcf.requestSeqNum = 3;
  rcf.protocolIdentifier = H225::ProtocolId();
  rcf.callSignalAddress = {Addr(9, 1720)};
  rcf.terminalAlias = Aliases();
  rcf.gatekeeperIdentifier = u"GK";
  rcf.endpointIdentifier = u"EP1";
  rcf.timeToLive = 30;
  // This entry leaves out the identifier that the gatekeeperConfirm entry has, so the list is
  // encoded both with and without that optional field.
  rcf.alternateGatekeeper = std::vector<H225::AlternateGK>{{Addr(10, 1719), std::nullopt, false, 0}};
  rcf.willRespondToIRR = true;

  auto& rrj = add(Tag::registrationReject).registrationReject;
  rrj.requestSeqNum = 5;
  rrj.protocolIdentifier = H225::ProtocolId();
  // duplicateAlias is the reason that brings data along, here the list of aliases in question. The
  // second reject below has a reason from the extension part of the choice, which PER encodes
  // differently from one in the root.
  rrj.rejectReason = H225::RegistrationRejectReason::duplicateAlias;
  rrj.rejectReason.aliases = {H225::AliasAddress::DialledDigits("5000")};
  // The outer braces are the AltGKInfo, the next pair its list and the innermost the single entry;
  // the closing false belongs to the AltGKInfo, not to the entry.
  rrj.altGKInfo = H225::AltGKInfo{{{Addr(10, 1719), u"GK2", true, 3}}, false};

  auto& rrj2 = add(Tag::registrationReject).registrationReject;
  rrj2.requestSeqNum = 6;
  rrj2.protocolIdentifier = H225::ProtocolId();
  rrj2.rejectReason = H225::RegistrationRejectReason::fullRegistrationRequired;

  auto& urq = add(Tag::unregistrationRequest).unregistrationRequest;
  urq.requestSeqNum = 7;
  urq.callSignalAddress = {Addr(1, 1720)};
  urq.endpointAlias = Aliases();
  urq.endpointIdentifier = u"EP1";
  urq.gatekeeperIdentifier = u"GK";
  urq.reason = H225::UnregRequestReason::maintenance;

  add(Tag::unregistrationConfirm).unregistrationConfirm.requestSeqNum = 7;
  auto& urj = add(Tag::unregistrationReject).unregistrationReject;
  urj.requestSeqNum = 8;
  urj.rejectReason = H225::UnregRejectReason::notCurrentlyRegistered;

  auto& arq = add(Tag::admissionRequest).admissionRequest;
  arq.requestSeqNum = 9;
  arq.callType = H225::CallType::pointToPoint;
  arq.endpointIdentifier = u"EP1";
  arq.destinationInfo = H225::AliasAddresses{H225::AliasAddress::DialledDigits("5000")};
  arq.destCallSignalAddress = Addr(1, 1720);
  arq.srcInfo = {H225::AliasAddress::H323ID(u"caller")};
  arq.srcCallSignalAddress = Addr(2, 1720);
  // H.225 counts bandwidth in units of 100 bit/s, so 1280 is 128 kbit/s, and the 640 confirmed
  // below is 64 kbit/s.
  arq.bandWidth = 1280;
  arq.callReferenceValue = 77;
  arq.conferenceID = CallId().guid;
  arq.answerCall = true;
  arq.callIdentifier = CallId();
  arq.gatekeeperIdentifier = u"GK";

  auto& acf = add(Tag::admissionConfirm).admissionConfirm;
  acf.requestSeqNum = 9;
  acf.bandWidth = 640;
  acf.callModel = H225::CallModel::gatekeeperRouted;
  acf.destCallSignalAddress = Addr(9, 1720);
  acf.irrFrequency = 30;
  acf.uuiesRequested.setup = true;

  auto& arj = add(Tag::admissionReject).admissionReject;
  arj.requestSeqNum = 10;
  arj.rejectReason = H225::AdmissionRejectReason::exceedsCallCapacity;

  auto& brq = add(Tag::bandwidthRequest).bandwidthRequest;
  brq.requestSeqNum = 11;
  brq.endpointIdentifier = u"EP1";
  brq.conferenceID = CallId().guid;
  brq.callReferenceValue = 77;
  brq.bandWidth = 320;
  brq.callIdentifier = CallId();
  brq.answeredCall = true;

  auto& bcf = add(Tag::bandwidthConfirm).bandwidthConfirm;
  bcf.requestSeqNum = 11;
  bcf.bandWidth = 320;

  auto& brj = add(Tag::bandwidthReject).bandwidthReject;
  brj.requestSeqNum = 12;
  brj.rejectReason = H225::BandRejectReason::insufficientResources;
  brj.allowedBandWidth = 160;

  auto& drq = add(Tag::disengageRequest).disengageRequest;
  drq.requestSeqNum = 13;
  drq.endpointIdentifier = u"EP1";
  drq.conferenceID = CallId().guid;
  drq.callReferenceValue = 77;
  drq.disengageReason = H225::DisengageReason::normalDrop;
  drq.callIdentifier = CallId();
  drq.answeredCall = true;
  drq.terminationCauseIE = std::vector<uint8_t>{0x80, 0x90};

  add(Tag::disengageConfirm).disengageConfirm.requestSeqNum = 13;
  auto& drj = add(Tag::disengageReject).disengageReject;
  drj.requestSeqNum = 14;
  drj.rejectReason = H225::DisengageRejectReason::requestToDropOther;

  auto& irq = add(Tag::infoRequest).infoRequest;
  irq.requestSeqNum = 15;
  irq.callReferenceValue = 0;
  irq.replyAddress = Addr(9, 1719);
  irq.callIdentifier = CallId();

  auto& irr = add(Tag::infoRequestResponse).infoRequestResponse;
  irr.requestSeqNum = 15;
  irr.endpointType = Terminal();
  irr.endpointIdentifier = u"EP1";
  irr.rasAddress = Addr(1, 40000);
  irr.callSignalAddress = {Addr(1, 1720)};
  irr.endpointAlias = Aliases();
  H225::PerCallInfo call;
  call.callReferenceValue = 77;
  call.conferenceID = CallId().guid;
  call.originator = false;
  H225::RTPSession audio;
  audio.rtpAddress.recvAddress = Addr(1, 5000);
  audio.rtpAddress.sendAddress = Addr(2, 6000);
  audio.rtcpAddress.recvAddress = Addr(1, 5001);
  audio.cname = "ivr.192.0.2.1";
  audio.ssrc = 0x12345678;
  // The session is copied into the call here, and the call into irr further down, so every field
  // must be set before its copy is taken.
  call.audio = std::vector<H225::RTPSession>{audio};
  call.callSignalling.recvAddress = Addr(1, 1720);
  call.callSignalling.sendAddress = Addr(2, 40001);
  call.callType = H225::CallType::pointToPoint;
  call.bandWidth = 1280;
  call.callModel = H225::CallModel::direct;
  call.callIdentifier = CallId();
  irr.perCallInfo = std::vector<H225::PerCallInfo>{call};
  irr.irrStatus = H225::InfoRequestResponseStatus::complete;

  auto& xrs = add(Tag::unknownMessageResponse).unknownMessageResponse;
  xrs.requestSeqNum = 16;
  xrs.messageNotUnderstood = {0x48, 0x00, 0x01};

  auto& rip = add(Tag::requestInProgress).requestInProgress;
  rip.requestSeqNum = 17;
  rip.delay = 5000;
  return list;
}

}  // namespace

TEST(RasMessages, EachKindDecodesAsEncoded) {
  for (const RasMessage& message : Samples()) {
    // Names the message kind in any failure below, which matters because a failed ASSERT ends the
    // test at that kind and leaves the later ones untried.
    SCOPED_TRACE(message.GetTagName());
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(H225::Encode(message, bytes));
    RasMessage back;
    ASSERT_TRUE(H225::Decode(bytes.data(), bytes.size(), back));
    EXPECT_EQ(back, message);
    EXPECT_EQ(back.GetSequenceNumber(), message.GetSequenceNumber());
    // Cut short anywhere, it is refused rather than misread.
    for (size_t size = 0; size + 1 < bytes.size(); ++size) {
      RasMessage partial;
      // A decode that succeeds on a prefix still passes as long as the result differs from the
      // whole message. The prefixes run from no bytes at all to two short of the full length: for
      // 10 bytes, sizes 0 to 8.
      EXPECT_FALSE(H225::Decode(bytes.data(), size, partial) && partial == message) << "cut at " << size;
    }
  }
}

TEST(RasMessages, TsharkReadsEveryKindClean) {
  if (!TsharkCheck::Available())
    GTEST_SKIP() << "tshark/text2pcap not installed";
  TsharkCheck::Capture capture;
  // The RAS port on one side is what makes tshark pick its RAS dissector. All messages share this
  // flow and direction, including those a gatekeeper would send.
  const int flow = capture.AddUdpFlow(40000, H225::RasPort);
  const std::vector<RasMessage> samples = Samples();
  for (const RasMessage& message : samples) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(H225::Encode(message, bytes));
    capture.Add(flow, TsharkCheck::FromClient, bytes);
  }
  TsharkCheck::Result result = capture.Decode();
  ASSERT_TRUE(result.Ran()) << result.Error();
  EXPECT_TRUE(result.Clean()) << result.Problems() << result.Verbose();
  // Has to hold before single packets are looked at, because the checks below find a message by
  // its packet number.
  ASSERT_EQ(result.Packets(), int(samples.size()));
  // Packets count from 1 and samples from 0, hence i + 1. The comparison needs the numeric values
  // of Tag to be the choice numbers tshark prints.
  for (size_t i = 0; i < samples.size(); ++i)
    EXPECT_EQ(result.Values("h225.RasMessage", int(i + 1)),
              (std::vector<std::string>{std::to_string(unsigned(samples[i].tag))}))
        << samples[i].GetTagName();
  // Fields an endpoint's gatekeeper reads, as tshark reads them.
  EXPECT_EQ(result.Values("h225.h323_ID", 4), (std::vector<std::string>{"ivr"}));
  EXPECT_EQ(result.Values("h225.dialledDigits", 4), (std::vector<std::string>{"5000"}));
  EXPECT_EQ(result.Values("h225.timeToLive", 4), (std::vector<std::string>{"60"}));
  EXPECT_EQ(result.Values("h225.keepAlive", 5), (std::vector<std::string>{"1"}));
  EXPECT_EQ(result.Values("h225.endpointIdentifier", 5), (std::vector<std::string>{"EP1"}));
  // Packet 12 is the admissionRequest: the registrationRequest and registrationReject samples
  // appear twice, so packet numbers run ahead of the count of kinds.
  EXPECT_EQ(result.Values("h225.answerCall", 12), (std::vector<std::string>{"1"}));
  EXPECT_EQ(result.Values("h225.bandWidth", 12), (std::vector<std::string>{"1280"}));
  EXPECT_EQ(result.Values("h225.irrFrequency", 13), (std::vector<std::string>{"30"}));
  EXPECT_TRUE(result.Has("h225.perCallInfo", 22));
  // tshark prints the SSRC in decimal: 0x12345678 is 305419896.
  EXPECT_EQ(result.Values("h225.ssrc", 22), (std::vector<std::string>{"305419896"}));
  EXPECT_EQ(result.Values("h225.delay", 24), (std::vector<std::string>{"5000"}));
}

TEST(RasMessages, MessagesOnlyToldApartKeepTheirSequenceNumber) {
  // An LRQ as a gatekeeper sends one: we answer it not understood, so its
  // number must come through.
  PER::Encoder e;
  e.PutBit(false);                          // RasMessage root
  // The index is followed by the number of possible values: the root of RasMessage has 25
  // alternatives, 0 to 24, and locationRequest is number 18.
  e.ConstrainedWholeNumber(18, 25);         // locationRequest
  e.PutBit(false);                          // no extensions
  e.PutBits(0, 2);                          // no endpointIdentifier, nonStandardData
  // PER sends a constrained number as its distance from the lower bound. The range is 1 to 65535,
  // so 4321 goes out as 4320 and the decoder adds the 1 back.
  e.ConstrainedWholeNumber(4321 - 1, 65535);  // requestSeqNum
  e.ConstrainedWholeNumber(0, 1 << 16);     // (the rest is not read)
  std::vector<uint8_t> bytes = e.Complete();
  RasMessage message;
  ASSERT_TRUE(H225::Decode(bytes.data(), bytes.size(), message));
  EXPECT_EQ(message.tag, Tag::locationRequest);
  EXPECT_EQ(message.GetSequenceNumber(), 4321);
  std::vector<uint8_t> out;
  // Decoding kept the tag and the number but not the body, so there is nothing complete to write
  // and Encode has to refuse.
  EXPECT_FALSE(H225::Encode(message, out));
}
