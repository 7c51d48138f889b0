// What other equipment sends: messages built bit by bit from X.691 and the
// ASN.1 (Wireshark confirms each one is well formed), with the parts an
// audio endpoint does not use: video and data capabilities, generic
// capabilities, H.235 tokens, a version 1 Setup, and messages of kinds we do
// not know. Our decoders must read them, keep what they do not understand,
// and give the rest back unchanged.
#include "asn_fixtures.h"
#include "tests/support/tshark_check.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace AsnFixtures;
using PER::Encoder;

// The few building blocks the messages below are made of.
void Index(Encoder& e, unsigned index, unsigned rootCount, bool extensible = true)
{
  ASSERT_TRUE(e.Index(index, rootCount, extensible));
}

void Int(Encoder& e, int64_t v, int64_t lb, int64_t ub)
{
  ASSERT_TRUE(e.Integer(v, lb, ub));
}

void Bits(Encoder& e, std::initializer_list<int> bits)
{
  for (int b : bits)
    e.PutBit(b != 0);
}

void Open(Encoder& e, const std::function<void(Encoder&)>& contents)
{
  Encoder sub;
  contents(sub);
  ASSERT_TRUE(e.RawOpenType(sub.Complete()));
}

void Oid(Encoder& e, const PER::ObjectIdentifier& oid)
{
  ASSERT_TRUE(e.ObjectId(oid));
}

// GenericCapability { capabilityIdentifier standard `oid`, maxBitRate }
void GenericCapability(Encoder& e, const PER::ObjectIdentifier& oid, int64_t maxBitRate)
{
  Bits(e, {0, 1, 0, 0, 0, 0});
  Index(e, 0, 4);
  Oid(e, oid);
  Int(e, maxBitRate, 0, 4294967295);
}

// H261VideoCapability { qcifMPI 1, cifMPI 2, maxBitRate 3840 }
void H261(Encoder& e)
{
  Index(e, 1, 5);  // VideoCapability h261VideoCapability
  Bits(e, {0, 1, 1});
  Int(e, 1, 1, 4);
  Int(e, 2, 1, 4);
  Bits(e, {0});
  Int(e, 3840, 1, 19200);
  Bits(e, {0});
}

// A capability set of a video phone: H.261, H.263, T.120, G.711, G.723.1,
// G.722.1 as a generic capability, DTMF, telephone events, a generic control
// capability and H.233 encryption.
std::vector<uint8_t> VideoPhoneCapabilitySet()
{
  Encoder e;
  Index(e, 0, 4);   // request
  Index(e, 2, 11);  // terminalCapabilitySet
  Bits(e, {0, 1, 1, 1});
  Int(e, 3, 0, 255);
  Oid(e, {0, 0, 8, 245, 0, 3});
  Index(e, 4, 4);  // multiplexCapability h2250Capability, an extension
  Open(e, [](Encoder& s) {
    Bits(s, {1});
    Int(s, 60, 0, 1023);
    for (int i = 0; i < 3; ++i) {  // MultipointCapability
      Bits(s, {0, 0, 0});
      size_t none = 0;
      s.Length(none, 0, PER::Unbounded);
    }
    Bits(s, {0, 0, 0, 1, 0, 1});  // mcCapability, rtcpVideoControl, packetization h261a
    s.NormallySmallLength(4);
    Bits(s, {0, 0, 1, 1});
    Open(s, [](Encoder& b) { Bits(b, {1}); });
    Open(s, [](Encoder& b) { Bits(b, {0}); });
  });

  const size_t entries = 10;
  size_t n = entries;
  e.Length(n, 1, 256);
  auto entry = [&](unsigned number) {
    Bits(e, {1});
    Int(e, number, 1, 65535);
  };
  entry(1);
  Index(e, 1, 12);  // receiveVideoCapability
  H261(e);
  entry(2);
  Index(e, 1, 12);
  Index(e, 3, 5);  // h263VideoCapability
  Bits(e, {0, 1, 1, 1, 0, 0, 0, 0});
  Int(e, 1, 1, 32);
  Int(e, 1, 1, 32);
  Int(e, 2, 1, 32);
  Int(e, 3840, 1, 192400);
  Bits(e, {0, 0, 0, 0, 0});
  entry(3);
  Index(e, 9, 12);  // receiveAndTransmitDataApplicationCapability
  Bits(e, {0});
  Index(e, 1, 10);  // t120
  Index(e, 3, 7);   // hdlcFrameTunnelling
  Int(e, 1280, 0, 4294967295);
  entry(4);
  Index(e, 4, 12);  // receiveAudioCapability
  Index(e, 3, 14);  // g711Ulaw64k
  Int(e, 30, 1, 256);
  entry(5);
  Index(e, 4, 12);
  Index(e, 8, 14);  // g7231
  Int(e, 6, 1, 256);
  Bits(e, {1});
  entry(6);
  Index(e, 4, 12);
  Index(e, 20, 14);  // genericAudioCapability
  Open(e, [](Encoder& s) { GenericCapability(s, {0, 0, 7, 7221, 1, 0}, 240); });
  entry(7);
  Index(e, 15, 12);  // receiveUserInputCapability
  Open(e, [](Encoder& s) { Index(s, 4, 6); });  // dtmf
  entry(8);
  Index(e, 22, 12);  // receiveRTPAudioTelephonyEventCapability
  Open(e, [](Encoder& s) {
    Bits(s, {0});
    Int(s, 101, 96, 127);
    s.GeneralString("0-15");
  });
  entry(9);
  Index(e, 18, 12);  // genericControlCapability
  Open(e, [](Encoder& s) { GenericCapability(s, {0, 0, 8, 460, 18, 0, 1}, 0); });
  entry(10);
  Index(e, 10, 12);  // h233EncryptionTransmitCapability
  Bits(e, {1});

  n = 1;
  e.Length(n, 1, 256);
  Bits(e, {1});
  Int(e, 0, 0, 255);
  const std::vector<std::vector<unsigned>> sets = {{1, 2}, {3}, {4, 5, 6}, {7, 8, 10}};
  n = sets.size();
  e.Length(n, 1, 256);
  for (const auto& set : sets) {
    n = set.size();
    e.Length(n, 1, 256);
    for (unsigned number : set)
      Int(e, number, 1, 65535);
  }
  return e.Complete();
}

// OpenLogicalChannel for H.261 video, session 2, RTCP at 10.1.2.3:5011.
std::vector<uint8_t> VideoChannelProposal()
{
  Encoder e;
  Index(e, 0, 4);
  Index(e, 3, 11);  // openLogicalChannel
  Bits(e, {0, 0});
  Int(e, 4, 1, 65535);
  Bits(e, {0, 0});
  Index(e, 2, 6);  // videoData
  H261(e);
  Index(e, 3, 3);  // h2250LogicalChannelParameters, an extension
  Open(e, [](Encoder& s) {
    Bits(s, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0});
    Int(s, 2, 0, 255);
    Index(s, 0, 2);  // unicastAddress
    Index(s, 0, 5);  // iPAddress
    Bits(s, {0});
    const std::array<uint8_t, 4> ip = {10, 1, 2, 3};
    s.OctetString(ip);
    Int(s, 5011, 0, 65535);
  });
  return e.Complete();
}

// A version 1 Setup: separate H.245 at 10.0.0.5:1100, no extension at all.
std::vector<uint8_t> VersionOneSetup()
{
  Encoder e;
  Bits(e, {0, 0});  // H323-UserInformation: no extension, no user-data
  Bits(e, {0, 0});  // H323-UU-PDU
  Index(e, 0, 7);   // setup
  Bits(e, {0, 1, 1, 1, 0, 0, 0, 0});
  Oid(e, {0, 0, 8, 2250, 0, 1});
  Index(e, 0, 7);  // h245Address ipAddress
  const std::array<uint8_t, 4> ip = {10, 0, 0, 5};
  e.OctetString(ip);
  Int(e, 1100, 0, 65535);
  size_t n = 1;
  e.Length(n, 0, PER::Unbounded);
  Index(e, 1, 2);  // h323-ID
  e.BMPString(u"old phone", 1, 256);
  Bits(e, {0, 0, 0, 0, 0, 0, 1, 0, 0});  // EndpointType: terminal only, mc, undefinedNode
  Bits(e, {0, 0});                       // TerminalInfo
  n = 1;
  e.Length(n, 0, PER::Unbounded);
  Index(e, 0, 2);  // dialledDigits
  static const PER::Alphabet digits("0123456789#*,");
  e.String("5678", 1, 128, digits);
  Bits(e, {0});  // activeMC
  e.OctetString(Guid(5));
  Index(e, 0, 3);  // conferenceGoal create
  Index(e, 0, 4);  // callType pointToPoint
  return e.Complete();
}

// ClearToken { tokenOID, timeStamp }
void ClearToken(Encoder& e)
{
  Bits(e, {0, 1, 0, 0, 0, 0, 0, 0, 0});
  Oid(e, {0, 0, 8, 235, 0, 2, 5});
  Int(e, 1700000000, 1, 4294967295);
}

// A Progress with H.235 tokens and a password hash in its root, and a Setup
// with tokens, cryptoTokens and features in additions we do not keep.
std::vector<uint8_t> SecuredProgress()
{
  Encoder e;
  Bits(e, {0, 0});
  Bits(e, {1, 0});  // H323-UU-PDU with additions
  Index(e, 7, 7);   // progress
  Open(e, [](Encoder& s) {
    Bits(s, {0, 0, 0, 1, 1, 0});
    Oid(s, {0, 0, 8, 2250, 0, 6});
    Bits(s, {0, 0, 0, 0, 0, 0, 0, 0, 0});  // destinationInfo
    Bits(s, {0});                          // callIdentifier
    s.OctetString(Guid(3));
    size_t n = 1;
    s.Length(n, 0, PER::Unbounded);
    ClearToken(s);
    n = 1;
    s.Length(n, 0, PER::Unbounded);
    Index(s, 0, 8);  // cryptoEPPwdHash
    Index(s, 1, 2);
    s.BMPString(u"gw", 1, 256);
    Int(s, 1700000001, 1, 4294967295);
    Oid(s, {1, 3, 14, 3, 2, 26});  // HASHED: algorithm
    Bits(s, {0, 0, 0});           // paramS
    PER::BitString hash{std::vector<uint8_t>(12, 0xab), 96};
    s.Bits(hash);
  });
  // h323-uu-pdu additions: h245Tunnelling only.
  e.NormallySmallLength(2);
  Bits(e, {0, 1});
  Open(e, [](Encoder& s) { Bits(s, {0}); });
  return e.Complete();
}

std::vector<uint8_t> SetupWithSecurity()
{
  // Our Setup, then the same with tokens and cryptoTokens added: the root is
  // ours, the additions are rebuilt bit by bit.
  Encoder e;
  Bits(e, {0, 0});
  Bits(e, {1, 0});
  Index(e, 0, 7);
  Bits(e, {1, 0, 0, 1, 0, 0, 0, 0});
  Oid(e, H225::ProtocolId(6));
  Bits(e, {0, 0, 0, 0, 0, 0, 1, 0, 0});
  Bits(e, {0, 0});
  {
    size_t n = 1;
    e.Length(n, 0, PER::Unbounded);
    Index(e, 0, 2);
    static const PER::Alphabet digits("0123456789#*,");
    e.String("42", 1, 128, digits);
  }
  Bits(e, {0});
  e.OctetString(Guid(6));
  Index(e, 0, 3);
  Index(e, 0, 4);
  // Additions: callIdentifier, tokens, cryptoTokens, mediaWaitForConnect,
  // canOverlapSend, multipleCalls, maintainConnection, supportedFeatures.
  const int present[24] = {0, 0, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  e.NormallySmallLength(24);
  for (int p : present)
    e.PutBit(p != 0);
  Open(e, [](Encoder& s) {
    Bits(s, {0});
    s.OctetString(Guid(7));
  });
  Open(e, [](Encoder& s) {
    size_t n = 1;
    s.Length(n, 0, PER::Unbounded);
    ClearToken(s);
  });
  Open(e, [](Encoder& s) {
    size_t n = 1;
    s.Length(n, 0, PER::Unbounded);
    Index(s, 7, 8);  // nestedcryptoToken
    Index(s, 3, 4);  // cryptoPwdEncr ENCRYPTED
    Oid(s, {2, 16, 840, 1, 101, 3, 4, 1, 2});
    Bits(s, {0, 0, 0});
    s.OctetString(std::vector<uint8_t>(16, 0x5a));
  });
  for (int i = 0; i < 4; ++i)  // mediaWaitForConnect .. maintainConnection
    Open(e, [](Encoder& s) { Bits(s, {0}); });
  Open(e, [](Encoder& s) {  // supportedFeatures: one H.460.18 GenericData
    size_t n = 1;
    s.Length(n, 0, PER::Unbounded);
    Bits(s, {0, 0});
    Index(s, 0, 3);
    bool standard = false;
    s.Boolean(standard);
    Int(s, 18, 0, 16383);
  });
  e.NormallySmallLength(2);  // h323-uu-pdu additions: h245Tunnelling
  Bits(e, {0, 1});
  Open(e, [](Encoder& s) { Bits(s, {1}); });
  return e.Complete();
}

TsharkCheck::Result Judge(const std::vector<std::vector<uint8_t>>& h245, const std::vector<std::vector<uint8_t>>& q931)
{
  TsharkCheck::Capture capture;
  const int signalling = capture.AddTcpFlow(40000, 1720);
  const int control = capture.AddTcpFlow(40001, 30000);
  for (const auto& pdu : q931)
    capture.Add(signalling, TsharkCheck::FromClient, TsharkCheck::Tpkt(pdu));
  for (const auto& pdu : h245)
    capture.Add(control, TsharkCheck::FromClient, TsharkCheck::Tpkt(pdu));
  return capture.Decode({"tcp.port==30000,h245"});
}

TEST(Peers, TheEncodingsBuiltHereAreWellFormed)
{
  if (!TsharkCheck::Available())
    GTEST_SKIP() << "tshark, text2pcap or mergecap not installed";
  const auto result = Judge({VideoPhoneCapabilitySet(), VideoChannelProposal()},
                            {TsharkCheck::Q931(TsharkCheck::Q931Setup, 1, false, VersionOneSetup(), "5678"),
                             TsharkCheck::Q931(TsharkCheck::Q931Progress, 1, true, SecuredProgress()),
                             TsharkCheck::Q931(TsharkCheck::Q931Setup, 2, false, SetupWithSecurity(), "42")});
  ASSERT_TRUE(result.Ran()) << result.Error();
  EXPECT_TRUE(result.Clean()) << result.Problems() << result.Verbose();
  EXPECT_EQ(result.Values("h245.h261VideoCapability_element").size(), 2u);
  EXPECT_EQ(result.Values("h245.dynamicRTPPayloadType"), (std::vector<std::string>{"101"}));
  EXPECT_EQ(result.Values("h225.protocolIdentifier"),
            (std::vector<std::string>{"0.0.8.2250.0.1", "0.0.8.2250.0.6", "0.0.8.2250.0.6"}));
  EXPECT_EQ(result.Values("h235.timeStamp").size(), 2u);
}

TEST(Peers, VideoPhoneCapabilitySetKeepsWhatAudioDoesNotUse)
{
  const auto bytes = VideoPhoneCapabilitySet();
  H245::MultimediaSystemControlMessage msg;
  size_t used = 0;
  ASSERT_TRUE(H245::Decode(bytes.data(), bytes.size(), msg, &used));
  EXPECT_EQ(used, bytes.size());
  ASSERT_EQ(msg.request.tag, H245::RequestMessage::Tag::terminalCapabilitySet);
  const auto& tcs = msg.request.terminalCapabilitySet;
  EXPECT_EQ(tcs.sequenceNumber, 3);
  ASSERT_TRUE(tcs.multiplexCapability);
  EXPECT_TRUE(tcs.multiplexCapability->h2250Capability.rtcpVideoControlCapability);
  EXPECT_TRUE(tcs.multiplexCapability->h2250Capability.logicalChannelSwitchingCapability);
  EXPECT_FALSE(tcs.multiplexCapability->h2250Capability.t120DynamicPortCapability);
  ASSERT_TRUE(tcs.capabilityTable);
  ASSERT_EQ(tcs.capabilityTable->size(), 10u);

  using Tag = H245::Capability::Tag;
  const auto& table = *tcs.capabilityTable;
  const Tag tags[] = {Tag::receiveVideoCapability, Tag::receiveVideoCapability,
                      Tag::receiveAndTransmitDataApplicationCapability, Tag::receiveAudioCapability,
                      Tag::receiveAudioCapability, Tag::receiveAudioCapability, Tag::receiveUserInputCapability,
                      Tag::receiveRTPAudioTelephonyEventCapability, Tag::genericControlCapability,
                      Tag::h233EncryptionTransmitCapability};
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(table[i].capabilityTableEntryNumber, i + 1);
    ASSERT_TRUE(table[i].capability);
    EXPECT_EQ(table[i].capability->tag, tags[i]);
  }
  EXPECT_EQ(table[0].capability->video.tag, H245::VideoCapability::Tag::h261VideoCapability);
  EXPECT_EQ(table[1].capability->video.tag, H245::VideoCapability::Tag::h263VideoCapability);
  EXPECT_EQ(table[1].capability->video.h263.cifMPI, std::optional<uint8_t>(2));
  EXPECT_EQ(table[1].capability->video.h263.maxBitRate, 3840u);
  EXPECT_GT(table[2].capability->raw.bits, 0u);
  EXPECT_EQ(table[3].capability->audio, H245::AudioCapability(H245::AudioCapability::Tag::g711Ulaw64k, 30));
  EXPECT_EQ(table[4].capability->audio.tag, H245::AudioCapability::Tag::g7231);
  EXPECT_EQ(table[4].capability->audio.g7231, (H245::G7231Parameters{6, true}));
  EXPECT_EQ(table[5].capability->audio.tag, H245::AudioCapability::Tag::genericAudioCapability);
  EXPECT_FALSE(table[5].capability->audio.contents.empty());
  EXPECT_EQ(table[6].capability->userInput.tag, H245::UserInputCapability::Tag::dtmf);
  EXPECT_EQ(table[7].capability->audioTelephonyEvent, (H245::AudioTelephonyEventCapability{101, "0-15"}));
  EXPECT_TRUE(table[9].capability->h233EncryptionTransmit);
  ASSERT_TRUE(tcs.capabilityDescriptors);
  EXPECT_EQ(tcs.capabilityDescriptors->at(0).simultaneousCapabilities,
            (std::vector<H245::AlternativeCapabilitySet>{{1, 2}, {3}, {4, 5, 6}, {7, 8, 10}}));

  // Returned unchanged, e.g. for an echo or a log.
  std::vector<uint8_t> again;
  ASSERT_TRUE(H245::Encode(msg, again));
  EXPECT_EQ(Hex(again), Hex(bytes));
}

TEST(Peers, VideoChannelProposalIsRecognisedForRejection)
{
  const auto bytes = VideoChannelProposal();
  H245::MultimediaSystemControlMessage msg;
  ASSERT_TRUE(H245::Decode(bytes.data(), bytes.size(), msg));
  const auto& olc = msg.request.openLogicalChannel;
  EXPECT_EQ(olc.forwardLogicalChannelNumber, 4);
  EXPECT_EQ(olc.forwardLogicalChannelParameters.dataType.tag, H245::DataType::Tag::videoData);
  const auto& session = olc.forwardLogicalChannelParameters.multiplexParameters.h2250LogicalChannelParameters;
  EXPECT_EQ(session.sessionID, 2);
  std::array<uint8_t, 4> ip{};
  uint16_t port = 0;
  ASSERT_TRUE(session.mediaControlChannel && session.mediaControlChannel->GetIPv4(ip, port));
  EXPECT_EQ(ip, (std::array<uint8_t, 4>{10, 1, 2, 3}));
  EXPECT_EQ(port, 5011);
  std::vector<uint8_t> again;
  ASSERT_TRUE(H245::Encode(msg, again));
  EXPECT_EQ(Hex(again), Hex(bytes));
}

TEST(Peers, VersionOneSetupDecodesWithDefaults)
{
  const auto bytes = VersionOneSetup();
  H225::H323_UserInformation uuie;
  ASSERT_TRUE(H225::Decode(bytes.data(), bytes.size(), uuie));
  ASSERT_EQ(uuie.h323_uu_pdu.h323_message_body.tag, H225::H323_MessageBody::Tag::setup);
  const auto& setup = uuie.h323_uu_pdu.h323_message_body.setup;
  EXPECT_EQ(H225::ProtocolVersion(setup.protocolIdentifier), 1u);
  EXPECT_FALSE(uuie.h323_uu_pdu.h245Tunnelling);
  EXPECT_FALSE(setup.fastStart);
  EXPECT_EQ(setup.callIdentifier.guid, H225::GloballyUniqueID{});
  ASSERT_TRUE(setup.h245Address);
  std::array<uint8_t, 4> ip{};
  uint16_t port = 0;
  ASSERT_TRUE(setup.h245Address->GetIPv4(ip, port));
  EXPECT_EQ(port, 1100);
  ASSERT_TRUE(setup.destinationAddress);
  EXPECT_EQ(setup.destinationAddress->at(0), H225::AliasAddress::DialledDigits("5678"));
  EXPECT_EQ(setup.sourceAddress->at(0), H225::AliasAddress::H323ID(u"old phone"));
  EXPECT_TRUE(setup.sourceInfo.terminal);
  // Encoded the way version 1 encodes, it comes out octet for octet as it came.
  std::vector<uint8_t> again;
  ASSERT_TRUE(H225::Encode(uuie, again, true));
  EXPECT_EQ(again, bytes);
}

TEST(Peers, SecurityTokensAreWalkedAndDropped)
{
  H225::H323_UserInformation progress;
  const auto progressBytes = SecuredProgress();
  ASSERT_TRUE(H225::Decode(progressBytes.data(), progressBytes.size(), progress));
  EXPECT_EQ(progress.h323_uu_pdu.h323_message_body.tag, H225::H323_MessageBody::Tag::progress);
  EXPECT_EQ(progress.h323_uu_pdu.h323_message_body.progress.callIdentifier.guid, Guid(3));

  H225::H323_UserInformation setup;
  const auto setupBytes = SetupWithSecurity();
  ASSERT_TRUE(H225::Decode(setupBytes.data(), setupBytes.size(), setup));
  const auto& body = setup.h323_uu_pdu.h323_message_body.setup;
  EXPECT_EQ(body.callIdentifier.guid, Guid(7));
  EXPECT_EQ(body.destinationAddress->at(0).text, "42");
  EXPECT_EQ(H225::ProtocolVersion(body.protocolIdentifier), 6u);

  // A cut anywhere in the root tokens is malformed, not a crash.
  for (size_t cut = 1; cut < progressBytes.size(); ++cut) {
    H225::H323_UserInformation partial;
    EXPECT_FALSE(H225::Decode(progressBytes.data(), cut, partial)) << cut;
  }
}

}  // namespace
