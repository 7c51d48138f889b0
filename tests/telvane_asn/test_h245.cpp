// H.245 control messages: round trips, a peer's capability set with video and
// data capabilities built bit by bit, unknown alternatives, and Wireshark's
// dissector as the judge of our encodings.
#include "asn_fixtures.h"
#include "tests/support/tshark_check.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace AsnFixtures;
using H245::MultimediaSystemControlMessage;
using Msg = MultimediaSystemControlMessage;
using Req = H245::RequestMessage::Tag;
using Rsp = H245::ResponseMessage::Tag;
using Cmd = H245::CommandMessage::Tag;
using Ind = H245::IndicationMessage::Tag;

// H.245 has no fixed port, so the Wireshark tests pass this one in a decode-as rule that tells
// tshark to read its traffic as H.245.
constexpr uint16_t H245Port = 30000;

// Reports a failure with the message's name and goes on, since EXPECT does not end the test. The
// functionNotSupported entry below also uses it, to encode one message inside another.
std::vector<uint8_t> Encoded(const Msg& msg)
{
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(H245::Encode(msg, bytes)) << msg.Name();
  return bytes;
}

// The name serves as trace text and as the key by which the Wireshark test finds a message's
// packet, so it has to be unique.
struct Message {
  const char* name;
  std::function<Msg()> build;
};

// The builders run when a test calls them, not when the table is initialised.
// terminalCapabilitySet must stay first, because the Wireshark test looks for it in packet 1; the
// others are found by name and may move.
const Message Messages[] = {
    {"terminalCapabilitySet", TerminalCapabilitySet},
    {"terminalCapabilitySetAck",
     [] {
       auto m = Msg::Response(Rsp::terminalCapabilitySetAck);
       m.response.terminalCapabilitySetAck.sequenceNumber = 1;
       return m;
     }},
    {"terminalCapabilitySetReject",
     [] {
       auto m = Msg::Response(Rsp::terminalCapabilitySetReject);
       m.response.terminalCapabilitySetReject.sequenceNumber = 2;
       m.response.terminalCapabilitySetReject.cause = H245::TerminalCapabilitySetReject::Cause::tableEntryCapacityExceeded;
       // H.245 nests this number inside tableEntryCapacityExceeded, so it goes with that cause:
       // processing got as far as entry 3.
       m.response.terminalCapabilitySetReject.highestEntryNumberProcessed = 3;
       return m;
     }},
    {"masterSlaveDetermination", MasterSlaveDetermination},
    {"masterSlaveDeterminationAck",
     [] {
       auto m = Msg::Response(Rsp::masterSlaveDeterminationAck);
       m.response.masterSlaveDeterminationAck.decision = H245::MasterSlaveDeterminationAck::Decision::slave;
       return m;
     }},
    {"masterSlaveDeterminationReject", [] { return Msg::Response(Rsp::masterSlaveDeterminationReject); }},
    {"openLogicalChannel", OpenLogicalChannel},
    {"openLogicalChannelAck", OpenLogicalChannelAck},
    {"openLogicalChannelReject",
     [] {
       auto m = Msg::Response(Rsp::openLogicalChannelReject);
       m.response.openLogicalChannelReject.forwardLogicalChannelNumber = 102;
       m.response.openLogicalChannelReject.cause = H245::OpenLogicalChannelRejectCause::dataTypeNotSupported;
       return m;
     }},
    {"closeLogicalChannel",
     [] {
       auto m = Msg::Request(Req::closeLogicalChannel);
       m.request.closeLogicalChannel.forwardLogicalChannelNumber = 101;
       m.request.closeLogicalChannel.reason = H245::CloseReason::reopen;
       return m;
     }},
    {"closeLogicalChannelAck",
     [] {
       auto m = Msg::Response(Rsp::closeLogicalChannelAck);
       m.response.closeLogicalChannelAck.forwardLogicalChannelNumber = 101;
       return m;
     }},
    {"requestChannelClose",
     [] {
       auto m = Msg::Request(Req::requestChannelClose);
       m.request.requestChannelClose.forwardLogicalChannelNumber = 1;
       m.request.requestChannelClose.reason = H245::RequestCloseReason::networkErrorCode;
       m.request.requestChannelClose.networkErrorCode = 17;
       return m;
     }},
    {"requestChannelCloseAck",
     [] {
       auto m = Msg::Response(Rsp::requestChannelCloseAck);
       m.response.requestChannelCloseAck.forwardLogicalChannelNumber = 1;
       return m;
     }},
    {"requestChannelCloseReject",
     [] {
       auto m = Msg::Response(Rsp::requestChannelCloseReject);
       m.response.requestChannelCloseReject.forwardLogicalChannelNumber = 1;
       return m;
     }},
    {"roundTripDelayRequest",
     [] {
       auto m = Msg::Request(Req::roundTripDelayRequest);
       m.request.roundTripDelayRequest.sequenceNumber = 9;
       return m;
     }},
    {"roundTripDelayResponse",
     [] {
       auto m = Msg::Response(Rsp::roundTripDelayResponse);
       m.response.roundTripDelayResponse.sequenceNumber = 9;
       return m;
     }},
    {"requestModeReject",
     [] {
       auto m = Msg::Response(Rsp::requestModeReject);
       m.response.requestModeReject.sequenceNumber = 4;
       m.response.requestModeReject.cause = H245::RequestModeRejectCause::modeUnavailable;
       return m;
     }},
    {"maintenanceLoopReject",
     [] {
       auto m = Msg::Response(Rsp::maintenanceLoopReject);
       m.response.maintenanceLoopReject.type.tag = H245::MaintenanceLoopType::Tag::mediaLoop;
       m.response.maintenanceLoopReject.type.logicalChannelNumber = 5;
       return m;
     }},
    {"sendTerminalCapabilitySet",
     [] {
       auto m = Msg::Command(Cmd::sendTerminalCapabilitySet);
       m.command.sendTerminalCapabilitySet.tag = H245::SendTerminalCapabilitySet::Tag::specificRequest;
       m.command.sendTerminalCapabilitySet.capabilityTableEntryNumbers = std::vector<uint16_t>{1, 2};
       return m;
     }},
    {"flowControlCommand",
     [] {
       auto m = Msg::Command(Cmd::flowControlCommand);
       // scope decides how scopeValue is read: here 101 is a logical channel number. H.245 counts
       // maximumBitRate in units of 100 bit/s, so 640 limits the channel to 64,000 bit/s, the rate
       // of G.711.
       m.command.flowControlCommand.scope = H245::FlowControlCommand::Scope::logicalChannelNumber;
       m.command.flowControlCommand.scopeValue = 101;
       m.command.flowControlCommand.maximumBitRate = 640;
       return m;
     }},
    {"endSessionCommand", [] { return Msg::Command(Cmd::endSessionCommand); }},
    {"userInput alphanumeric", [] { return UserInputAlphanumeric("123#"); }},
    {"userInput signal", [] { return UserInputSignal('5', 160); }},
    {"userInput signalUpdate",
     [] {
       auto m = Msg::Indication(Ind::userInput);
       m.indication.userInput.tag = H245::UserInputIndication::Tag::signalUpdate;
       m.indication.userInput.signalUpdate.duration = 400;
       m.indication.userInput.signalUpdate.rtpLogicalChannelNumber = 101;
       return m;
     }},
    {"userInput extendedAlphanumeric",
     [] {
       auto m = Msg::Indication(Ind::userInput);
       m.indication.userInput.tag = H245::UserInputIndication::Tag::extendedAlphanumeric;
       m.indication.userInput.extendedAlphanumeric.alphanumeric = "*9";
       return m;
     }},
    {"functionNotSupported",
     [] {
       auto m = Msg::Indication(Ind::functionNotSupported);
       m.indication.functionNotSupported.cause = H245::FunctionNotSupportedCause::unknownFunction;
       // A request of a later version, returned whole.
       auto returned = Msg::Request(Req::genericRequest);
       returned.request.contents = {0x00, 0x01, 0x00};
       // returnedFunction is an octet string, so the request is encoded on its own first.
       // functionNotUnderstood is different: it holds the request as a value.
       m.indication.functionNotSupported.returnedFunction = Encoded(returned);
       return m;
     }},
    {"vendorIdentification",
     [] {
       auto m = Msg::Indication(Ind::vendorIdentification);
       m.indication.vendorIdentification.vendor.t35CountryCode = 9;
       m.indication.vendorIdentification.vendor.manufacturerCode = 12345;
       m.indication.vendorIdentification.productNumber = std::vector<uint8_t>{'V', 'o', 'c', 'a', 'r', 't', 'a'};
       return m;
     }},
};

// Checks a message four ways: the decoder uses up all octets, the value comes back equal, a second
// encoding gives the same octets, and Understood is true for the decoded message.
TEST(H245, EveryMessageRoundTrips)
{
  for (const auto& message : Messages) {
    SCOPED_TRACE(message.name);
    const auto msg = message.build();
    const auto bytes = Encoded(msg);
    Msg back;
    size_t used = 0;
    ASSERT_TRUE(H245::Decode(bytes.data(), bytes.size(), back, &used));
    EXPECT_EQ(used, bytes.size());
    EXPECT_EQ(back, msg);
    EXPECT_EQ(Encoded(back), bytes);
    EXPECT_TRUE(back.Understood());
  }
}

// A fastStart element has no message index in front, so it goes through the Encode and Decode
// overloads for OpenLogicalChannel. The two proposals cover both layouts: audio in the forward
// parameters, and a nullData forward half with audio in the reverse ones.
TEST(H245, FastStartElementsRoundTripAlone)
{
  for (const auto& olc : {FastStartTransmit(), FastStartReceive()}) {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(H245::Encode(olc, bytes));
    H245::OpenLogicalChannel back;
    ASSERT_TRUE(H245::Decode(bytes.data(), bytes.size(), back));
    EXPECT_EQ(back, olc);
  }
}

TEST(H245, WiresharkDecodesOurMessagesAsMeant)
{
  if (!TsharkCheck::Available())
    GTEST_SKIP() << "tshark, text2pcap or mergecap not installed";
  TsharkCheck::Capture capture;
  const int control = capture.AddTcpFlow(40001, H245Port);
  // Sends all messages from the server side of one flow, each in a TPKT frame, which marks where
  // it ends in the TCP stream.
  for (const auto& message : Messages)
    capture.Add(control, TsharkCheck::FromServer, TsharkCheck::Tpkt(Encoded(message.build())));
  const auto result = capture.Decode({"tcp.port==" + std::to_string(H245Port) + ",h245"});
  ASSERT_TRUE(result.Ran()) << result.Error();
  EXPECT_TRUE(result.Clean()) << result.Problems() << result.Verbose();
  ASSERT_EQ(result.Packets(), int(std::size(Messages)));

  // The capability set: our table in our order, one descriptor with the
  // audio and the user input alternatives.
  std::vector<std::string> names;
  // Audio and user input entries give two lines each, the capability choice and the kind inside
  // it; the telephone event entry gives one, as its inner field is not collected. That makes 11 *
  // 2 + 1 = 23 names in table order.
  for (const auto& field : result.Fields())
    if (field.packet == 1 && (field.name == "h245.receiveAudioCapability" || field.name == "h245.receiveAndTransmitUserInputCapability" ||
                              field.name == "h245.capability"))
      names.push_back(field.showname.substr(0, field.showname.find(" (")));
  EXPECT_EQ(names, (std::vector<std::string>{
                       "capability: receiveAudioCapability", "receiveAudioCapability: g7231",
                       "capability: receiveAudioCapability", "receiveAudioCapability: g729AnnexA",
                       "capability: receiveAudioCapability", "receiveAudioCapability: g729",
                       "capability: receiveAudioCapability", "receiveAudioCapability: gsmFullRate",
                       "capability: receiveAudioCapability", "receiveAudioCapability: g711Alaw64k",
                       "capability: receiveAudioCapability", "receiveAudioCapability: g711Ulaw64k",
                       "capability: receiveAndTransmitUserInputCapability", "receiveAndTransmitUserInputCapability: basicString",
                       "capability: receiveAndTransmitUserInputCapability", "receiveAndTransmitUserInputCapability: iA5String",
                       "capability: receiveAndTransmitUserInputCapability", "receiveAndTransmitUserInputCapability: generalString",
                       "capability: receiveAndTransmitUserInputCapability", "receiveAndTransmitUserInputCapability: dtmf",
                       "capability: receiveAndTransmitUserInputCapability", "receiveAndTransmitUserInputCapability: hookflash",
                       "capability: receiveRTPAudioTelephonyEventCapability"}));
  EXPECT_EQ(result.Values("h245.dynamicRTPPayloadType", 1), (std::vector<std::string>{"101"}));
  // In RFC 2833 events 0 to 15 are the DTMF keys and 16 is the hook flash. TelephonyEvents fills
  // in this range; the fixture passes just the payload type.
  EXPECT_EQ(result.Values("h245.audioTelephoneEvent", 1), (std::vector<std::string>{"0-16"}));
  EXPECT_EQ(result.Values("h245.CapabilityTableEntryNumber", 1),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}));
  EXPECT_EQ(result.Values("h245.protocolIdentifier", 1), (std::vector<std::string>{"0.0.8.245.0.7"}));

  // Turns a name into Wireshark's packet number, which counts from 1: openLogicalChannel is the
  // seventh entry and so packet 7. An unknown name gives 0, which is no message's number.
  auto packet = [&](const char* name) {
    for (size_t i = 0; i < std::size(Messages); ++i)
      if (std::string(Messages[i].name) == name)
        return int(i) + 1;
    return 0;
  };
  EXPECT_EQ(result.Values("h245.statusDeterminationNumber", packet("masterSlaveDetermination")),
            (std::vector<std::string>{std::to_string(0x123456)}));
  // The channel we open: A-law, our RTCP address; the caller's answer.
  const int olc = packet("openLogicalChannel");
  EXPECT_EQ(result.Values("h245.g711Alaw64k", olc), (std::vector<std::string>{"20"}));
  EXPECT_EQ(result.Values("h245.ip4_network", olc), (std::vector<std::string>{"127.0.0.2"}));
  // A single port, because OpenLogicalChannel leaves the RTP address out; the acknowledgement
  // supplies it and so shows two.
  EXPECT_EQ(result.Values("h245.tsapIdentifier", olc), (std::vector<std::string>{"6001"}));
  EXPECT_EQ(result.Values("h245.tsapIdentifier", packet("openLogicalChannelAck")),
            (std::vector<std::string>{"5004", "5005"}));
  // User input as sent.
  EXPECT_EQ(result.Values("h245.alphanumeric", packet("userInput alphanumeric")), (std::vector<std::string>{"123#"}));
  EXPECT_EQ(result.Values("h245.signalType", packet("userInput signal")), (std::vector<std::string>{"5"}));
  EXPECT_EQ(result.Values("h245.duration", packet("userInput signal")), (std::vector<std::string>{"160"}));
  EXPECT_EQ(result.Values("h245.networkErrorCode", packet("requestChannelClose")), (std::vector<std::string>{"17"}));
}

}  // namespace

namespace {

// RequestMode asking for G.711 mu-law, as a peer would send it.
std::vector<uint8_t> RequestModeFromPeer()
{
  // Writes the PER fields by hand in the order of the ASN.1 definitions; a bit added or left out
  // would shift all that follows. Index takes a choice's index, the count of its root alternatives
  // and whether the choice can be extended: requestMode is 8 among 11.
  PER::Encoder e;
  unsigned index = 0;
  e.Index(index, 4, true);  // request
  index = 8;
  e.Index(index, 11, true);  // requestMode
  e.PutBit(false);
  int sequence = 7;
  e.Integer(sequence, 0, 255);
  size_t n = 1;
  e.Length(n, 1, 256);  // requestedModes
  // Both lists allow 1 to 256 items, so PER writes the length as an offset from 1, and n = 1 goes
  // out as 0.
  e.Length(n, 1, 256);  // one ModeDescription of one ModeElement
  // ModeElement starts with its extension bit and the presence bit of its optional
  // h223ModeParameters; both are clear.
  e.PutBit(false);
  e.PutBit(false);
  index = 2;
  e.Index(index, 5, true);  // audioMode
  // This 3 is what Wireshark reports as audioMode in the reply at the end of the next test.
  index = 3;
  e.Index(index, 14, true);  // g711Ulaw64k
  return e.Complete();
}

TEST(H245Unknown, RequestsWeDoNotHandleAreReturnedInFunctionNotUnderstood)
{
  // A request kind added after our version, and a RequestMode: both come
  // back inside functionNotUnderstood as they were sent.
  auto generic = Msg::Request(Req::genericRequest);
  generic.request.contents = {0x00, 0x01, 0x00};
  const std::vector<std::vector<uint8_t>> requests = {Encoded(generic), RequestModeFromPeer()};

  TsharkCheck::Capture capture;
  const int control = capture.AddTcpFlow(40001, H245Port);
  // Puts request and reply into the capture in turn, so the replies are packets 2 and 4, which the
  // checks at the end rely on. The reply is decoded again to show that the request inside survived
  // the encoding.
  for (const auto& bytes : requests) {
    Msg msg;
    ASSERT_TRUE(H245::Decode(bytes.data(), bytes.size(), msg));
    Msg reply;
    ASSERT_TRUE(H245::MakeFunctionNotUnderstood(msg, reply));
    const auto replyBytes = Encoded(reply);
    Msg back;
    ASSERT_TRUE(H245::Decode(replyBytes.data(), replyBytes.size(), back));
    EXPECT_EQ(back.indication.functionNotUnderstood.request, msg.request);
    capture.Add(control, TsharkCheck::FromClient, TsharkCheck::Tpkt(bytes));
    capture.Add(control, TsharkCheck::FromServer, TsharkCheck::Tpkt(replyBytes));
  }
  const auto& peerMode = RequestModeFromPeer();
  Msg mode;
  ASSERT_TRUE(H245::Decode(peerMode.data(), peerMode.size(), mode));
  EXPECT_EQ(mode.request.requestMode.sequenceNumber, 7);
  EXPECT_TRUE(mode.Understood());  // answered with requestModeReject
  Msg later;
  const auto genericBytes = Encoded(generic);
  ASSERT_TRUE(H245::Decode(genericBytes.data(), genericBytes.size(), later));
  // The generic request decodes without error and keeps its name although Understood is false, so
  // a receiver has to check Understood and not just the result of Decode.
  EXPECT_FALSE(later.Understood());
  EXPECT_EQ(later.Name(), "request genericRequest");

  // Skipping comes this late so that the checks of the codec run even without the Wireshark tools.
  if (!TsharkCheck::Available())
    GTEST_SKIP() << "tshark, text2pcap or mergecap not installed";
  const auto result = capture.Decode({"tcp.port==" + std::to_string(H245Port) + ",h245"});
  ASSERT_TRUE(result.Ran()) << result.Error();
  EXPECT_TRUE(result.Clean()) << result.Problems() << result.Verbose();
  EXPECT_TRUE(result.Has("h245.functionNotUnderstood", 2));
  EXPECT_TRUE(result.Has("h245.genericRequest_element", 2));
  EXPECT_TRUE(result.Has("h245.functionNotUnderstood", 4));
  EXPECT_EQ(result.Values("h245.audioMode", 4), (std::vector<std::string>{"3"}));
}

TEST(H245Unknown, KeptBitsThatCannotMoveAreRefusedNotGarbled)
{
  // multiplexEntrySend is an H.223 request: kept as bits after its index.
  PER::Encoder e;
  // The two indexes take 3 and 5 bits and make the octet 06, so the ten kept bits begin on an
  // octet boundary. 0x2a5 then gives a9 and 40, the latter with six zero bits of padding.
  unsigned index = 0;
  e.Index(index, 4, true);
  index = 6;
  e.Index(index, 11, true);
  e.PutBits(0x2a5, 10);
  const auto bytes = e.Complete();
  Msg msg;
  ASSERT_TRUE(H245::Decode(bytes.data(), bytes.size(), msg));
  EXPECT_EQ(msg.request.tag, Req::multiplexEntrySend);
  EXPECT_FALSE(msg.Understood());
  EXPECT_EQ(Hex(Encoded(msg)), Hex(bytes));

  // Inside functionNotUnderstood the bits would land at another bit offset,
  // where their alignment would be wrong.
  Msg reply;
  // Making the reply succeeds; it is Encode that refuses it. The genericRequest of the test above
  // can be moved, because PER wraps a choice alternative from an extension in an octet-aligned
  // open type with a length.
  ASSERT_TRUE(H245::MakeFunctionNotUnderstood(msg, reply));
  std::vector<uint8_t> replyBytes;
  EXPECT_FALSE(H245::Encode(reply, replyBytes));
  // A userInput is an indication, and H.245 lets functionNotUnderstood return requests, responses
  // and commands but no indications.
  EXPECT_FALSE(H245::MakeFunctionNotUnderstood(UserInputAlphanumeric("1"), reply));
}

// Joins encodings without any framing, as each fills whole octets, and takes them apart again by
// the length that Decode reports in used.
TEST(H245Unknown, SeveralMessagesInOneBuffer)
{
  std::vector<uint8_t> buffer;
  const Msg messages[] = {MasterSlaveDetermination(), TerminalCapabilitySet(), UserInputSignal('9', 100)};
  for (const auto& msg : messages) {
    const auto bytes = Encoded(msg);
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  }
  size_t offset = 0;
  for (const auto& expected : messages) {
    Msg msg;
    size_t used = 0;
    // Hands over the whole rest of the buffer, so Decode has to stop at the end of its own message
    // while more octets follow.
    ASSERT_TRUE(H245::Decode(buffer.data() + offset, buffer.size() - offset, msg, &used));
    EXPECT_EQ(msg, expected);
    offset += used;
  }
  EXPECT_EQ(offset, buffer.size());
}

}  // namespace
