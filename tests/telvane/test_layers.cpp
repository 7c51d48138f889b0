// The stack's layers on their own: TPKT, Q.931, the called number, RTP and
// RTCP packets, telephone-events, the RTP source check, capability sets.
#include <gtest/gtest.h>
#include <telvane/h323.h>
#include <telvane/rfc2833.h>
#include <telvane/tpkt.h>

namespace {

// Takes ints so that a case can mix hex octets and character literals in one braced list; each is
// then cut to a BYTE.
PBYTEArray Bytes(std::initializer_list<int> list) {
  PBYTEArray bytes;
  for (int b : list)
    bytes.push_back(BYTE(b));
  return bytes;
}

}  // namespace

// Each case states what Extract must hand back for one stream: octets consumed, payload size and
// header result. A frame that is still incomplete consumes 0 but reports HeaderOK, so a reader
// must look at the result as well as the count to tell "wait for more" from a header that is
// broken.
TEST(TPKT, FramesAreSplitOffAStreamAndBrokenHeadersAreTold) {
  struct Case {
    const char* name;
    PBYTEArray stream;
    PINDEX consumed;
    PINDEX payload;
    TPKT::HeaderResult result;
  } cases[] = {
      {"whole frame", Bytes({3, 0, 0, 6, 0xaa, 0xbb, 3}), 6, 2, TPKT::HeaderOK},
      {"keep-alive", Bytes({3, 0, 0, 4}), 4, 0, TPKT::HeaderOK},
      {"header only so far", Bytes({3, 0}), 0, 0, TPKT::HeaderOK},
      {"frame not complete", Bytes({3, 0, 0, 9, 1, 2}), 0, 0, TPKT::HeaderOK},
      {"length 0", Bytes({3, 0, 0, 0}), 0, 0, TPKT::HeaderBadLength},
      {"length below the header", Bytes({3, 0, 0, 3, 1}), 0, 0, TPKT::HeaderBadLength},
      {"not version 3", Bytes({'G', 'E', 'T', ' ', '/'}), 0, 0, TPKT::HeaderBadVersion},
  };
  // The length in a TPKT header counts the header's own 4 octets. In the first case it is 6, so 2
  // octets are payload, and the seventh octet belongs to the next frame and must stay in the
  // stream. The keep-alive has length 4: it is consumed, yet its payload is empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PBYTEArray payload;
    TPKT::HeaderResult result;
    EXPECT_EQ(TPKT::Extract(c.stream.data(), c.stream.size(), payload, result), c.consumed);
    EXPECT_EQ(payload.size(), c.payload);
    EXPECT_EQ(result, c.result);
  }
  PBYTEArray frame;
  // The length field has 16 bits and includes the 4-octet header, so the largest payload is 65535
  // - 4 = 65531 octets. One more is refused, and exactly that many gives the length octets 0xff
  // 0xff.
  std::vector<BYTE> big(TPKT::MaxPayloadSize + 1);
  EXPECT_FALSE(TPKT::Encode(big.data(), big.size(), frame));
  EXPECT_TRUE(TPKT::Encode(big.data(), TPKT::MaxPayloadSize, frame));
  EXPECT_EQ(frame[2], 0xff);
  EXPECT_EQ(frame[3], 0xff);
}

// Builds a Setup, encodes it and reads each element back from a second object, then does the same
// with a Release Complete.
TEST(Q931, MessagesRoundTripWithTheirElements) {
  Q931 setup;
  setup.BuildSetup(0x1234);
  setup.SetCalledPartyNumber("5551234");
  setup.SetCallingPartyNumber("100");
  setup.SetDisplayName("Caller");
  PBYTEArray userUser;
  userUser.assign(300, 0x5a);  // longer than a one-octet length holds
  setup.SetUserUser(userUser);
  PBYTEArray encoded;
  // Octets 0 to 4 hold the protocol discriminator, the call reference length, the two reference
  // octets and the message type, so the first element starts at index 5. The test sets no bearer
  // capability itself: BuildSetup has to supply it.
  ASSERT_TRUE(setup.Encode(encoded));
  // Elements go out in ascending order of their identifiers.
  EXPECT_EQ(encoded[5], Q931::BearerCapabilityIE);

  Q931 decoded;
  ASSERT_TRUE(decoded.Decode(encoded));
  EXPECT_EQ(decoded.GetMessageType(), Q931::SetupMsg);
  EXPECT_EQ(decoded.GetCallReference(), 0x1234u);
  EXPECT_FALSE(decoded.IsFromDestination());
  PString number;
  ASSERT_TRUE(decoded.GetCalledPartyNumber(number));
  EXPECT_EQ(number, "5551234");
  ASSERT_TRUE(decoded.GetCallingPartyNumber(number));
  EXPECT_EQ(number, "100");
  EXPECT_EQ(decoded.GetDisplayName(), "Caller");
  PBYTEArray data;
  BYTE protocol;
  // The protocol discriminator comes back through the second argument and is not part of the data,
  // which must equal the 300 octets that went in.
  ASSERT_TRUE(decoded.GetUserUser(data, &protocol));
  EXPECT_EQ(protocol, Q931::UserUserProtocolX208);
  EXPECT_EQ(data, userUser);

  // The second argument marks the message as coming from the call's destination, which travels as
  // a flag beside the call reference. The same decoded object is used again, so Decode must
  // replace what the Setup left there: IsFromDestination goes from false to true.
  Q931 release;
  release.BuildReleaseComplete(0x1234, true);
  release.SetCause(Q931::UserBusy, 1);
  ASSERT_TRUE(release.Encode(encoded));
  ASSERT_TRUE(decoded.Decode(encoded));
  EXPECT_TRUE(decoded.IsFromDestination());
  EXPECT_EQ(decoded.GetCause(), Q931::UserBusy);
}

// In the refused cases a length points beyond the octets that are there, or the header is not one
// H.323 uses. A message without elements is still valid, and so is a call reference of length 0,
// where the message type follows at once.
TEST(Q931, MalformedMessagesAreRefusedAndOtherCodesetsSkipped) {
  struct Case {
    const char* name;
    PBYTEArray bytes;
    bool ok;
  } cases[] = {
      {"empty", Bytes({}), false},
      {"not Q.931", Bytes({0x09, 0x02, 0x00, 0x01, 0x05}), false},
      {"call reference cut short", Bytes({0x08, 0x02, 0x00}), false},
      {"call reference of three octets", Bytes({0x08, 0x03, 0, 0, 1, 0x05}), false},
      {"element runs past the end", Bytes({0x08, 0x02, 0, 1, 0x05, 0x28, 0x05, 'a', 'b'}), false},
      {"length octet missing", Bytes({0x08, 0x02, 0, 1, 0x05, 0x28}), false},
      {"user-user length past the end", Bytes({0x08, 0x02, 0, 1, 0x05, 0x7e, 0x01, 0x00, 5}), false},
      {"no elements", Bytes({0x08, 0x02, 0, 1, 0x5a}), true},
      {"dummy call reference", Bytes({0x08, 0x00, 0x7d}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Q931 q931;
    EXPECT_EQ(q931.Decode(c.bytes), c.ok);
  }

  // A display after a locking shift to codeset 6 is not ours; a non-locking
  // shift covers one element only.
  Q931 q931;
  // 0x96 is a shift whose bit 0x08 is clear, so it locks: both the display (0x28) and the called
  // number (0x70) after it are read in codeset 6 and must not show up as ours.
  ASSERT_TRUE(q931.Decode(Bytes({0x08, 0x02, 0, 1, 0x05, 0x96, 0x28, 0x01, 'x', 0x70, 0x02, 0x81, '7'})));
  EXPECT_FALSE(q931.HasIE(Q931::DisplayIE));
  EXPECT_FALSE(q931.HasIE(Q931::CalledPartyNumberIE));
  // 0x9e is the same shift with bit 0x08 set, so it covers the display alone. The called number
  // after it is back in codeset 0; its first content octet, 0x81, is type and plan, which leaves
  // "7".
  ASSERT_TRUE(q931.Decode(Bytes({0x08, 0x02, 0, 1, 0x05, 0x9e, 0x28, 0x01, 'x', 0x70, 0x02, 0x81, '7'})));
  EXPECT_FALSE(q931.HasIE(Q931::DisplayIE));
  PString number;
  EXPECT_TRUE(q931.GetCalledPartyNumber(number));
  EXPECT_EQ(number, "7");
  // A cause with its recommendation octet.
  ASSERT_TRUE(q931.Decode(Bytes({0x08, 0x02, 0, 1, 0x5a, 0x08, 0x03, 0x02, 0x80, 0x91})));
  // The first content octet, 0x02, has its top bit clear, which says that one more octet (0x80)
  // comes before the cause. The cause is then 0x91 without its top bit, 17. Taking the second
  // octet for the cause would give 0 instead.
  EXPECT_EQ(q931.GetCause(), Q931::UserBusy);
}

// The Q.931 number wins over an alias: in the first case "999" is ignored. Blanks are dropped
// while plus, comma, star and hash stay. A number with nothing diallable in it counts as none, and
// an H.323 ID is not taken for a number.
TEST(SignalPDU, CalledNumberComesFromQ931ThenTheDialledDigitsAliasAndKeepsDialChars) {
  // A null number leaves the Q.931 element out altogether, and an empty list leaves
  // destinationAddress unset, so a case can tell an absent field from one with unusable content.
  auto setup = [](const char* q931Number, std::vector<H225::AliasAddress> destination) {
    H323SignalPDU pdu;
    pdu.GetQ931().BuildSetup(1);
    if (q931Number != nullptr)
      pdu.GetQ931().SetCalledPartyNumber(q931Number);
    pdu.BuildBody(H225::H323_MessageBody::Tag::setup, H225::CallIdentifier());
    if (!destination.empty())
      pdu.GetBody().setup.destinationAddress = destination;
    return pdu;
  };
  struct Case {
    const char* name;
    H323SignalPDU pdu;
    bool found;
    const char* number;
  } cases[] = {
      {"Q.931 number", setup("+44 20,1*#", {H225::AliasAddress::DialledDigits("999")}), true, "+4420,1*#"},
      {"alias when no Q.931 number",
       setup(nullptr, {H225::AliasAddress::H323ID(u"ivr"), H225::AliasAddress::DialledDigits("8000")}), true, "8000"},
      {"only letters", setup("ext.", {}), false, ""},
      {"nothing", setup(nullptr, {H225::AliasAddress::H323ID(u"ivr")}), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PString number;
    // The number is checked for refused cases too: it must still be empty when nothing was found.
    EXPECT_EQ(c.pdu.GetDestinationE164(number), c.found);
    EXPECT_EQ(number, c.number);
  }
}

// Checks the header arithmetic of SetPacketSize. A CSRC adds 4 octets to the fixed 12, giving 16;
// an extension adds 4 octets of its own header and its length in 32-bit words, so 12 + 4 + 4 = 20.
// The last octet of padding counts itself: 4 octets after the header with a 3 at the end leave 1
// of payload.
TEST(RTP, ReceivedPacketsAreCheckedBeforeUse) {
  struct Case {
    const char* name;
    PBYTEArray bytes;
    bool ok;
    PINDEX header;
    PINDEX payload;
  } cases[] = {
      {"plain", Bytes({0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xaa, 0xbb}), true, 12, 2},
      {"no payload", Bytes({0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}), true, 12, 0},
      {"one CSRC", Bytes({0x81, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 9, 9, 9, 9, 0xaa}), true, 16, 1},
      {"extension", Bytes({0x90, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xbe, 0xde, 0, 1, 1, 2, 3, 4, 0xaa}), true, 20, 1},
      {"padding", Bytes({0xa0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xaa, 0, 0, 3}), true, 12, 1},
      {"version 1", Bytes({0x40, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xaa}), false, 0, 0},
      {"short", Bytes({0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}), false, 0, 0},
      {"CSRCs past the end", Bytes({0x8f, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 2, 3, 4}), false, 0, 0},
      {"extension past the end", Bytes({0x90, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xbe, 0xde, 0xff, 0xff}), false, 0, 0},
      {"padding of 0", Bytes({0xa0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xaa, 0}), false, 0, 0},
      {"padding past the payload", Bytes({0xa0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xaa, 9}), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTP_DataFrame frame;
    frame.assign(c.bytes.begin(), c.bytes.end());
    // The frame is grown to full size, as a receive buffer would be, so there are readable octets
    // behind the packet. SetPacketSize must therefore judge by the size it is given, not by the
    // size of the buffer.
    frame.resize(RTP_DataFrame::MaxPacketSize);
    EXPECT_EQ(frame.SetPacketSize(c.bytes.size()), c.ok);
    if (c.ok) {
      EXPECT_EQ(frame.GetHeaderSize(), c.header);
      EXPECT_EQ(frame.GetPayloadSize(), c.payload);
    }
  }
}

// Builds a compound packet of sender report, CNAME and goodbye and parses it back through the
// handlers, then damages copies of it to see that nothing is reported from a bad one.
TEST(RTCP, CompoundPacketsAreParsedWholeOrNotAtAll) {
  RTCP_Packet::SenderInfo info;
  info.ssrc = 0x11223344;
  info.packetCount = 50;
  RTCP_Packet::ReportBlock block;
  block.ssrc = 0x55667788;
  // Duplicates can make the cumulative loss negative. On the wire it is a signed 24-bit field, so
  // reading it back as -3 needs the sign extended.
  block.cumulativeLost = -3;
  block.jitter = 17;
  PBYTEArray packet;
  RTCP_Packet::AppendSenderReport(packet, info, &block);
  RTCP_Packet::AppendCName(packet, info.ssrc, "ivr@127.0.0.1");
  RTCP_Packet::AppendGoodbye(packet, info.ssrc);

  unsigned reports = 0, blocks = 0, goodbyes = 0;
  PString cname;
  RTCP_Packet::ReportBlock seen;
  RTCP_Packet::Handler handler;
  // Counts a report only when its packet count survived, so the total checks the value as well as
  // the call. The goodbye handler does the same with the SSRC.
  handler.onSenderReport = [&](const RTCP_Packet::SenderInfo& i) { reports += i.packetCount == 50 ? 1 : 0; };
  handler.onReportBlock = [&](DWORD, const RTCP_Packet::ReportBlock& b) { blocks++, seen = b; };
  handler.onCName = [&](DWORD, const PString& name) { cname = name; };
  handler.onGoodbye = [&](DWORD ssrc) { goodbyes += ssrc == info.ssrc ? 1 : 0; };
  ASSERT_TRUE(RTCP_Packet::Parse(packet.data(), packet.size(), handler));
  EXPECT_EQ(reports, 1u);
  EXPECT_EQ(blocks, 1u);
  EXPECT_EQ(seen.cumulativeLost, -3);
  EXPECT_EQ(seen.jitter, 17u);
  EXPECT_EQ(cname, "ivr@127.0.0.1");
  EXPECT_EQ(goodbyes, 1u);

  // Three ways to break the start of a compound packet: a first packet that is no report, a length
  // running past the end, and padding on a packet that is not the last. The length counts 32-bit
  // words less one, so 0x40 claims 65 words or 260 octets, far more than are there.
  PBYTEArray sdesFirst;
  RTCP_Packet::AppendCName(sdesFirst, 1, "x");
  PBYTEArray lengthPastEnd = packet;
  lengthPastEnd[3] = 0x40;
  PBYTEArray paddedFirst = packet;
  paddedFirst[0] |= 0x20;
  for (const PBYTEArray* bad : {&sdesFirst, &lengthPastEnd, &paddedFirst}) {
    // The handlers write to these counters by reference, so they are cleared before each try. A
    // sum of 0 afterwards shows that Parse called none of the three before it refused the packet.
    reports = blocks = goodbyes = 0;
    EXPECT_FALSE(RTCP_Packet::Parse(bad->data(), bad->size(), handler));
    EXPECT_EQ(reports + blocks + goodbyes, 0u);
  }
  // Without its last 4 octets the goodbye, 8 octets long, is cut in half. The packets before it
  // are whole, but the compound is refused all the same.
  EXPECT_FALSE(RTCP_Packet::Parse(packet.data(), packet.size() - 4, handler));
}

TEST(RFC2833, EachEventIsReportedOnceHoweverOftenItsPacketsCome) {
  // Builds a telephone-event payload of 4 octets: the event, the end bit 0x80 together with a
  // volume of 10, and the duration in timestamp units, high octet first. The timestamp is the
  // start of the event and stays the same in all packets of one segment.
  auto packet = [](unsigned event, bool marker, bool end, DWORD timestamp, unsigned duration) {
    RTP_DataFrame frame(4);
    frame.SetPayloadType(101);
    frame.SetMarker(marker);
    frame.SetTimestamp(timestamp);
    BYTE* p = frame.GetPayloadPtr();
    p[0] = BYTE(event);
    p[1] = BYTE((end ? 0x80 : 0) | 10);
    p[2] = BYTE(duration >> 8);
    p[3] = BYTE(duration);
    return frame;
  };
  RFC2833_Receiver receiver;
  PString tones;
  // OnPacket gives '\0' for a packet that brings nothing new, so tones grows by one character per
  // event and not per packet.
  auto feed = [&](const RTP_DataFrame& frame) {
    unsigned duration;
    char tone = receiver.OnPacket(frame, duration);
    if (tone != '\0')
      tones += tone;
  };
  // "5": start, repeats, three end packets.
  feed(packet(5, true, false, 1000, 160));
  // Timestamp 1000 is unchanged, so this packet and the three end packets after it belong to the
  // "5" already reported. The next "5" counts again because its timestamp is 3000.
  feed(packet(5, false, false, 1000, 320));
  for (int i = 0; i < 3; i++)
    feed(packet(5, false, true, 1000, 480));
  // "5" again, a new event.
  feed(packet(5, true, false, 3000, 160));
  // A long "#" in two segments: the second segment is the same event.
  feed(packet(11, true, false, 5000, 160));
  // The duration field holds at most 65535, so a longer event goes on in a new segment that starts
  // where the full one ended: 5000 + 65535 = 70535. It has no marker, and the receiver must link
  // it to the "#" in spite of its new timestamp.
  feed(packet(11, false, false, 70535, 160));
  feed(packet(11, false, true, 70535, 800));
  // "*" whose first packets were lost: still reported once.
  feed(packet(10, false, false, 90000, 480));
  // This end packet has the timestamp of the packet before, so it adds no second "*", although no
  // packet with a marker was ever seen for this event.
  feed(packet(10, false, true, 90000, 800));
  // Too short, and an event that is no DTMF.
  feed(RTP_DataFrame(2));
  // DTMF digits are events 0 to 15, so 200 gives no tone, even with a marker and a new timestamp.
  feed(packet(200, true, false, 120000, 160));
  EXPECT_EQ(tones, "55#*");

  // What the sender makes of a 60 ms tone in 20 ms packets.
  RFC2833_Sender sender;
  // The payload type is set before the first tone. The refused 'x' must not disturb the '9'
  // already accepted: the frames below still carry event 9.
  sender.SetPayloadType(101);
  ASSERT_TRUE(sender.SendTone('9', 60));
  EXPECT_FALSE(sender.SendTone('x', 60));
  std::vector<RTP_DataFrame> sent;
  RTP_DataFrame frame;
  // The timestamp passed in moves on by 160 each time, one 20 ms packet at 8 kHz, until
  // GetEventFrame has nothing left. The frames themselves all keep timestamp 0, the start of the
  // tone, because receivers tell events apart by it.
  for (DWORD ts = 0; sender.GetEventFrame(frame, ts, 160); ts += 160)
    sent.push_back(frame);
  ASSERT_EQ(sent.size(), 5u);  // 20, 40, 60 ms, then two more end packets
  // 60 ms is 480 samples, or three packets of 160. The third, index 2, is the first with the end
  // bit, and it goes out three times in all so that the loss of one does not hide the end. Only
  // the first frame has the marker.
  for (size_t i = 0; i < sent.size(); i++) {
    EXPECT_EQ(sent[i].GetTimestamp(), 0u);
    EXPECT_EQ(sent[i].GetMarker(), i == 0);
    EXPECT_EQ(sent[i].GetPayloadPtr()[0], 9);
    EXPECT_EQ((sent[i].GetPayloadPtr()[1] & 0x80) != 0, i >= 2);
  }
  // A fresh receiver hears what our sender made, so the two must agree on one tone for the five
  // packets.
  RFC2833_Receiver check;
  PString heard;
  for (const auto& f : sent) {
    unsigned duration;
    if (char tone = check.OnPacket(f, duration))
      heard += tone;
  }
  EXPECT_EQ(heard, "9");
}

// Only the negotiated peer's packets come through, and only sound ones.
TEST(RTP_UDP, PacketsFromOthersOrMalformedOnesAreDroppedAndCounted) {
  // Gives a process 20 ports of its own, chosen by its id: 1234 % 500 = 234 gives 44680 to 44699.
  // The highest range ends at 49999. Processes whose ids differ modulo 500 do not get in each
  // other's way.
  RTP_PortRange ports(WORD(40000 + (getpid() % 500) * 20), WORD(40019 + (getpid() % 500) * 20));
  RTP_UDP session(1);
  ASSERT_TRUE(session.Open(PIPSocket::Address::GetLoopback(), ports, 0, "test@127.0.0.1"));
  PUDPSocket peer, stranger;
  ASSERT_TRUE(peer.Listen(PIPSocket::Address::GetLoopback(), 0));
  ASSERT_TRUE(stranger.Listen(PIPSocket::Address::GetLoopback(), 0));
  ASSERT_TRUE(session.SetRemoteSocketInfo(PIPSocket::Address::GetLoopback(), peer.GetPort(), true));
  // With the peer set to the loopback address, a change to another IP address is refused.
  EXPECT_FALSE(session.SetRemoteSocketInfo(PIPSocket::Address(10, 0, 0, 1), 5000, true));
  // Only payload type 0 is let in, which is why the packet with type 8 below is dropped although
  // it is otherwise well formed.
  session.AllowPayloadType(0);

  auto send = [&](PUDPSocket& from, std::initializer_list<int> bytes) {
    PBYTEArray data = Bytes(bytes);
    from.WriteTo(data.data(), data.size(), PIPSocket::Address::GetLoopback(), session.GetLocalDataPort());
  };
  // The order matters: the peer's packet has to arrive before the stranger's, since both have the
  // same IP address and only the port locked here tells them apart.
  send(peer, {0x80, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 7, 0xaa});     // the first: locks the peer's port
  send(stranger, {0x80, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 7, 0xbb});  // same IP, other port
  send(peer, {0x40, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 7, 0xcc});      // version 1
  send(peer, {0x80, 8, 0, 4, 0, 0, 0, 4, 0, 0, 0, 7, 0xdd});      // payload type not negotiated
  send(peer, {0x80, 0, 0});                                      // too short
  send(peer, {0x80, 0, 0, 6, 0, 0, 0, 6, 0, 0, 0, 7, 0xee});     // sound again

  RTP_DataFrame frame;
  std::vector<int> payloads;
  // ReadData passes over rejected packets by itself, so the loop sees just the sound ones. It ends
  // when 300 ms bring no more.
  while (session.ReadData(frame, PTimeInterval(300)))
    payloads.push_back(frame.GetPayloadPtr()[0]);
  EXPECT_EQ(payloads, (std::vector<int>{0xaa, 0xee}));
  // The four are the stranger's, the one of version 1, the one with payload type 8 and the short
  // one.
  EXPECT_EQ(session.GetPacketsRejected(), 4u);
  EXPECT_EQ(session.GetPacketsReceived(), 2u);
  // Sequence numbers 1 to 6 make 6 expected packets, less the 2 received. Rejected packets do not
  // count as arrived, so their numbers are among the lost.
  EXPECT_EQ(session.GetPacketsLost(), 4);  // sequence numbers 2 to 5 never came
  session.Close();
  EXPECT_FALSE(session.ReadData(frame, PTimeInterval(10)));
  EXPECT_FALSE(session.IsOpen());
}

// Follows a capability set from our table into a PDU, through the coder and into the remote side's
// table, with the counts checked at each step.
TEST(Capabilities, OurSetOffersWhatWeCanUseAndTheRemoteSetIsUnderstood) {
  H323Capabilities ours;
  // No codec for 56 kbit/s G.711: not offered.
  ours.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::ALaw, H323_G711Capability::At56k));
  ours.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::ALaw));
  ours.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw));
  H323_UserInputCapability::AddAllCapabilities(ours, 0, 0);
  // Three G.711 entries and six kinds of user input. The 56 kbit/s entry is in our set but is left
  // out of the PDU below, which therefore has 8 entries.
  ASSERT_EQ(ours.GetSize(), 9u);

  H245::TerminalCapabilitySet tcs;
  ours.BuildPDU(tcs);
  ASSERT_TRUE(tcs.capabilityTable);
  ASSERT_EQ(tcs.capabilityTable->size(), 8u);
  EXPECT_EQ((*tcs.capabilityTable)[0].capability->audio.tag, H245::AudioCapability::Tag::g711Alaw64k);
  EXPECT_EQ((*tcs.capabilityTable)[7].capability->tag, H245::Capability::Tag::receiveRTPAudioTelephonyEventCapability);
  // The codecs are alternatives of each other; each kind of user input goes with any of them.
  ASSERT_TRUE(tcs.capabilityDescriptors);
  // Entry numbers are not closed up when one is left out: the 56 kbit/s entry had 1, so the codecs
  // offered are 2 and 3. They share one alternative set, and the six user inputs have a set each,
  // which makes 7.
  const auto& sets = *(*tcs.capabilityDescriptors)[0].simultaneousCapabilities;
  ASSERT_EQ(sets.size(), 7u);
  EXPECT_EQ(sets[0], (H245::AlternativeCapabilitySet{2, 3}));
  for (size_t i = 1; i < sets.size(); i++)
    EXPECT_EQ(sets[i].size(), 1u);

  // Through the coder and back, as the remote side's set.
  auto msg = H245::MultimediaSystemControlMessage::Request(H245::RequestMessage::Tag::terminalCapabilitySet);
  msg.request.terminalCapabilitySet = tcs;
  std::vector<uint8_t> encoded;
  ASSERT_TRUE(H245::Encode(msg, encoded));
  H245::MultimediaSystemControlMessage decoded;
  ASSERT_TRUE(H245::Decode(encoded.data(), encoded.size(), decoded));
  H323Capabilities remote;
  // Our own set goes in with the remote one. All 8 entries are understood, and the telephone-event
  // entry keeps its payload type, 101.
  ASSERT_TRUE(remote.OnReceivedPDU(decoded.request.terminalCapabilitySet, ours));
  EXPECT_EQ(remote.GetSize(), 8u);
  H323Capability* events = remote.FindCapability(H323Capability::e_UserInput, H323_UserInputCapability::SignalToneRFC2833);
  ASSERT_NE(events, nullptr);
  EXPECT_EQ(events->GetPayloadType(), 101u);
  unsigned frames = 0;
  // A lookup by the capability of a channel being opened: it finds the mu-law entry and gives back
  // the 30 frames that were asked for.
  H245::AudioCapability ulaw(H245::AudioCapability::Tag::g711Ulaw64k, 30);
  ASSERT_NE(remote.FindAudioCapability(ulaw, frames), nullptr);
  EXPECT_EQ(frames, 30u);

  // A descriptor naming an entry the table does not have is refused.
  (*tcs.capabilityDescriptors)[0].simultaneousCapabilities->push_back({999});
  EXPECT_FALSE(remote.OnReceivedPDU(tcs, ours));
}

// Without a port the default is 1720, a star means any address, and a trailing plus marks the
// address as reusable. Port 0 is accepted here; 65536 does not fit a port, and "12a" has something
// left over after the digits.
TEST(TransportAddress, TextFormsGiveAddressAndPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* ip;
    WORD port;
    bool reusable;
  } cases[] = {
      {"*:1720+", true, "0.0.0.0", 1720, true},
      {"127.0.0.1:1721", true, "127.0.0.1", 1721, false},
      {"ip$127.0.0.1:99", true, "127.0.0.1", 99, false},
      {"127.0.0.1", true, "127.0.0.1", 1720, false},
      {"127.0.0.1:0", true, "127.0.0.1", 0, false},
      {"127.0.0.1:65536", false, "", 0, false},
      {"127.0.0.1:12a", false, "", 0, false},
      {"", false, "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    H323TransportAddress address(c.text);
    PIPSocket::Address ip;
    WORD port = 0;
    EXPECT_EQ(address.GetIpAndPort(ip, port), c.ok);
    EXPECT_EQ(address.IsReusable(), c.reusable);
    if (c.ok) {
      EXPECT_EQ(ip.AsString(), c.ip);
      EXPECT_EQ(port, c.port);
    }
  }
}

namespace {

// 600 ms of near silence, 200 ms of sound, then near silence again.
class StepChannel : public PChannel {
 public:
  // The length is in octets, two per sample. At 8 kHz samples 4800 to 6399 are the 200 ms of
  // sound. The sign changes with each sample, so the average level is 4000 in the sound and 3 in
  // the quiet, with no offset.
  bool Read(void* buffer, PINDEX length) override {
    short* pcm = static_cast<short*>(buffer);
    for (PINDEX i = 0; i < length / 2; i++, sample++)
      pcm[i] = sample >= 4800 && sample < 6400 ? short(i % 2 == 0 ? 4000 : -4000) : short(i % 2 == 0 ? 3 : -3);
    // The PChannel interface reports how much was read through lastReadCount, so an override that
    // fills the buffer must set it too.
    lastReadCount = length;
    return true;
  }
  bool IsOpen() const override { return true; }
  // Counts on over reads, so the step comes at the same instant however the reader cuts the stream
  // into packets.
  unsigned sample = 0;
};

}  // namespace

// Encodes 80 packets of 20 ms, 1600 ms in all, in each mode, and writes down which of them carried
// audio. Quiet fills packets 1 to 30, sound 31 to 40 and quiet the rest.
TEST(AudioCodec, SilenceDetectionSendsNothingBetweenTalkBursts) {
  struct Case {
    const char* name;
    H323AudioCodec::SilenceDetectionMode mode;
    unsigned threshold;
    std::string expected;  // per 20 ms packet: '.' sent nothing, 'x' sent audio
  } cases[] = {
      {"off", H323AudioCodec::NoSilenceDetection, 0, std::string(80, 'x')},
      // Talk ends 400 ms (the silence deadband) into the quiet, and starts
      // with the first packet of sound.
      {"fixed", H323AudioCodec::FixedSilenceDetection, 100,
       std::string(19, 'x') + std::string(11, '.') + std::string(29, 'x') + std::string(21, '.')},
      // The threshold starts at nothing and learns the quiet over 600 ms.
      {"adaptive", H323AudioCodec::AdaptiveSilenceDetection, 0, std::string(59, 'x') + std::string(21, '.')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H323_G711Codec codec(H323_G711Codec::MuLaw, H323Codec::Encoder, 20);
    StepChannel source;
    ASSERT_TRUE(codec.AttachChannel(&source, false));
    // The last three values are samples at 8 kHz. 3200 is 400 ms or 20 packets, so the 20th quiet
    // packet is the first held back and 19 go out; after the sound it is 10 + 19 = 29. The
    // adaptive mode treats all as talk for its first 4800 samples, 30 packets, so its run is 30 +
    // 10 + 19 = 59.
    codec.SetSilenceDetectionMode(c.mode, c.threshold, 80, 3200, 4800);
    std::string sent;
    RTP_DataFrame frame;
    BYTE buffer[1024];
    for (int packet = 0; packet < 80; packet++) {
      // Read takes the size of the buffer here and writes back the octets produced, 0 for silence,
      // so the length must be set anew for each packet.
      unsigned length = sizeof(buffer);
      ASSERT_TRUE(codec.Read(buffer, length, frame));
      sent += length > 0 ? 'x' : '.';
    }
    EXPECT_EQ(sent, c.expected);
  }
}
