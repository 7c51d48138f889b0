// A call whose audio is a VoiceXML session: the caller hears the prompt of
// the document, and the end of the document clears the call.
#include <telvane/vxml/tarnvxml.h>

#include <barrier>
#include <thread>

#include "call_harness.h"

using namespace CallTest;

namespace {

// Answers a call with a VoiceXML session as the source and sink of its audio. Both directions
// share the one session, and the document starts when the second of them is attached.
class VXMLConnection : public H323Connection {
 public:
  VXMLConnection(H323EndPoint& ep, unsigned ref, const PString& document)
      : H323Connection(ep, ref), session(this), document(document) {}

  // Mu-law is the only codec offered, so the audio the caller records can be compared sample by
  // sample with the companded prompt.
  void OnBuildLocalCapabilities() override {
    localCapabilities.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw));
    H323_UserInputCapability::AddAllCapabilities(localCapabilities, 0, 0);
  }

  // Called once for each direction. The lock covers the whole body, so the second direction cannot
  // attach to a session that the first is still opening.
  bool OnOpenAudioChannel(bool, unsigned, H323AudioCodec& codec) override {
    PWaitAndSignal lock(mutex);
    // The count goes up on each call, but only the first one, which finds 0, opens the session.
    // The second finds 1 and goes straight on to attach its codec.
    if (channels++ == 0 && !session.Open(!codec.IsRawDataChannelNative()))
      return false;
    // Without this the codec would hold back quiet packets, and the recording would lack the
    // silence that the prompt test counts.
    codec.SetSilenceDetectionMode(H323AudioCodec::NoSilenceDetection, 0, 80, 3200, 4800);
    if (!codec.AttachChannel(&session, false))
      return false;
    // After the first direction the count is 1 and the call just succeeds. After the second it is
    // 2 and the document is loaded, so no part of the prompt plays before both directions are
    // attached. A document that fails to load makes the opening of the channel fail.
    return channels < 2 || session.LoadVXML(document);
  }

  bool OnCallerInput(const PString& text) override { return session.OnUserInput(text); }

  PMutex mutex;
  unsigned channels = 0;
  TarnVXMLSession session;
  PString document;
};

// Listens on a loopback port the system picks, so tests ask for it with GetListenerPort. Its media
// uses the first 100 ports from RtpBase; the dialler gets the next 100.
class VXMLEndPoint : public H323EndPoint {
 public:
  explicit VXMLEndPoint(const PString& document) : document(document) {
    SetRtpIpPorts(RtpBase(), WORD(RtpBase() + 99));
    StartListener("127.0.0.1:0");
  }
  // Listeners go first, so that no new call arrives while the others are cleared. Both steps
  // belong in this destructor: once it has run, document and the override of CreateConnection are
  // gone, and a call must not need them any more.
  ~VXMLEndPoint() override {
    RemoveListeners();
    ClearAllCalls();
  }
  H323Connection* CreateConnection(unsigned ref) override { return new VXMLConnection(*this, ref, document); }
  PString document;
};

// An alias cut down to what the tests compare: whether it went out as dialled digits or as an
// H.323 ID, and its text.
struct Alias {
  bool digits;
  std::string text;
};

// Digits are stored as plain text and an H.323 ID as UCS-2, so the latter is converted to make
// both comparable with the literals in the table.
std::vector<Alias> Aliases(const H225::AliasAddresses& aliases) {
  std::vector<Alias> out;
  for (const auto& alias : aliases)
    out.push_back({alias.tag == H225::AliasAddress::Tag::dialledDigits,
                   alias.tag == H225::AliasAddress::Tag::dialledDigits ? alias.text
                                                                        : PString::FromUCS2(alias.h323_ID).str()});
  return out;
}

// Gives an empty string for no address as well as for one that is not IPv4.
std::string AddressText(const std::optional<H225::TransportAddress>& address) {
  std::array<uint8_t, 4> ip;
  uint16_t port;
  if (!address || !address->GetIPv4(ip, port))
    return "";
  return PString::Printf("%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], unsigned(port)).str();
}


// Transfer destinations as documents write them, and those refused with
// the event a document can catch.
}  // namespace

TEST(TarnVXMLSession, CallerHearsThePromptAndTheEndOfTheDocumentClearsTheCall) {
  const std::vector<short> prompt = Pattern(8000, 5);
  const std::string promptFile = TempPath("prompt.wav");
  const std::string heardFile = TempPath("heard.wav");
  ASSERT_TRUE(WriteWAV(promptFile, prompt));
  VXMLEndPoint ep("<?xml version=\"1.0\"?><vxml version=\"1.0\"><form><block><audio src=\"file://" + PString(promptFile) +
                  "\"/></block></form></vxml>");
  ASSERT_NE(ep.GetListenerPort(), 0);

  WORD rtp = WORD(RtpBase() + 100);
  DialResult dial = RunDial({"127.0.0.1:" + std::to_string(ep.GetListenerPort()), "--record", heardFile, "--duration",
                             "20", "--rtp-ports", std::to_string(rtp) + "-" + std::to_string(rtp + 99)});
  ASSERT_EQ(dial.lines.size(), 1u);
  EXPECT_EQ(dial.Field("answered"), "true");
  // The dialler sees the clearing come from the other side. Together with a duration well below
  // the 20 s limit it was given, this shows that the end of the document ended the call.
  EXPECT_EQ(dial.Field("clear_reason"), "remote user");
  EXPECT_LT(std::stod(dial.Field("duration_s")), 10.0);

  std::vector<short> heard;
  // 20 frames of 160 samples are 3200 samples or 400 ms. The prompt may start later than that in
  // the recording but not earlier.
  ASSERT_TRUE(ReadWAV(heardFile, heard));
  // The session's 20 frames of silence come first, then the prompt.
  long at = FindExact(heard, Companded(prompt, false), 8000);
  EXPECT_GE(at, 20 * 160) << "heard " << heard.size() << " samples";
  ::remove(promptFile.c_str());
  ::remove(heardFile.c_str());
}

// A prompt file still open makes closing the outgoing channel take a moment
// (its file is closed too); the first close here takes one.
class SlowClosingOutgoing : public PVXMLOutgoingChannelPCM {
 public:
  using PVXMLOutgoingChannelPCM::PVXMLOutgoingChannelPCM;
  // The pause comes after the real close and only the first time, since exchange returns the old
  // value. It keeps the first closer inside the session's Close for 5 ms, long enough for the
  // other thread to enter it.
  bool Close() override {
    bool ok = PVXMLOutgoingChannelPCM::Close();
    if (!slept.exchange(true))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ok;
  }
  std::atomic<bool> slept{false};
};

// A session with the slow channel in the outgoing direction. It sets up the same members that the
// session's own code works with, so Close runs as it does in a call.
class SlowClosingSession : public TarnVXMLSession {
 public:
  SlowClosingSession() : TarnVXMLSession(nullptr) {}
  bool Open(bool) override {
    auto* out = new SlowClosingOutgoing(*this);
    auto* in = new PVXMLIncomingChannelPCM(*this);
    if (!PIndirectChannel::Open(out, in, true, true))
      return false;
    // The pointers are set only when the indirect channel has opened, and the test expects the
    // outgoing one to be null again after closing.
    outgoingChannel = out;
    incomingChannel = in;
    return true;
  }
};

// When a call ends, the codec of each direction closes the session it reads
// or writes, on its own thread and often in the same instant (the media
// thread whose read failed, and the call's end closing the other channel).
// The second Close must leave the channels to the first, which is still
// closing them.
TEST(TarnVXMLSession, BothCodecsClosingTheSessionAtOnce) {
  // Whether the two closes overlap depends on scheduling, so one round proves little; each round
  // starts with a new session and new codecs.
  for (int round = 0; round < 20; round++) {
    SlowClosingSession session;
    ASSERT_TRUE(session.Open(true));
    H323_G711Codec encoder(H323_G711Codec::MuLaw, H323Codec::Encoder);
    H323_G711Codec decoder(H323_G711Codec::MuLaw, H323Codec::Decoder);
    ASSERT_TRUE(encoder.AttachChannel(&session, false));
    ASSERT_TRUE(decoder.AttachChannel(&session, false));
    // Holds both threads until the other has arrived. Without it, starting the thread could take
    // longer than the whole close on this side.
    std::barrier start(2);
    std::thread media([&] {
      start.arrive_and_wait();
      encoder.Close();
    });
    start.arrive_and_wait();
    decoder.Close();
    // The thread must be done before the state is checked and before the session and codecs it
    // uses go out of scope.
    media.join();
    EXPECT_FALSE(session.IsOpen());
    EXPECT_EQ(session.GetOutgoingChannel(), nullptr);
  }
}

// Transfer destinations as documents write them, and those refused with
// the event a document can catch.
TEST(TarnVXMLSession, TransferDestinations) {
  // The scheme is matched in either case, and the port defaults to 1720. A name made of dial
  // characters becomes dialled digits, anything else an H.323 ID. Escapes are decoded after the
  // split at the at sign, so %40 stays part of the name. For tel the plus, the dashes and the
  // parameters after the semicolon are dropped.
  const struct {
    const char* url;
    std::vector<Alias> aliases;
    const char* address;
  } good[] = {
      {"h323:sales@127.0.0.1:1820", {{false, "sales"}}, "127.0.0.1:1820"},
      {"h323:5551234@127.0.0.1", {{true, "5551234"}}, "127.0.0.1:1720"},
      {"H323:Sales Desk", {{false, "Sales Desk"}}, ""},
      {"h323:@127.0.0.1:1721", {}, "127.0.0.1:1721"},
      {"h323://*99#@localhost", {{true, "*99#"}}, "127.0.0.1:1720"},
      {"h323:J%C3%BCrgen%40home@127.0.0.2", {{false, "J\xC3\xBCrgen@home"}}, "127.0.0.2:1720"},
      {"h323:100%@127.0.0.1", {{false, "100%"}}, "127.0.0.1:1720"},  // no escape: as it stands
      {"tel:+1-555-123-4567", {{true, "15551234567"}}, ""},
      {"tel:5551234;phone-context=example.com", {{true, "5551234"}}, ""},
  };
  for (const auto& c : good) {
    H225::AliasAddresses aliases;
    std::optional<H225::TransportAddress> address;
    PString error;
    ASSERT_TRUE(TarnVXMLSession::ParseTransferDestination(c.url, aliases, address, error)) << c.url;
    const std::vector<Alias> parsed = Aliases(aliases);
    ASSERT_EQ(parsed.size(), c.aliases.size()) << c.url;
    for (size_t i = 0; i < parsed.size(); ++i) {
      EXPECT_EQ(parsed[i].digits, c.aliases[i].digits) << c.url;
      EXPECT_EQ(parsed[i].text, c.aliases[i].text) << c.url;
    }
    EXPECT_EQ(AddressText(address), c.address) << c.url;
  }

  // One more than an alias holds: 256 characters for an H.323 ID, 128 for dialled digits. The long
  // number is refused under h323 too, although it would fit as an H.323 ID.
  const std::string longName(257, 'n');
  const std::string longNumber(129, '5');
  for (const std::string& url :
       {std::string(""), std::string("sales"), std::string("h323:"),
        std::string("h323:@"), std::string("tel:"), std::string("tel:+1a2"), std::string("tel:+"),
        std::string("h323:a@127.0.0.1:0"), std::string("h323:a@127.0.0.1:99999"), std::string("h323:a@0.0.0.0"),
        std::string("h323:a@[::1]:1720"), std::string("h323:a%00b"),
        "h323:" + longName, "h323:" + longNumber, "tel:" + longNumber}) {
    H225::AliasAddresses aliases;
    std::optional<H225::TransportAddress> address;
    PString error;
    EXPECT_FALSE(TarnVXMLSession::ParseTransferDestination(url, aliases, address, error)) << url;
    EXPECT_EQ(error, "error.connection.baddestination") << url;
  }
  // These are refused for their scheme, not for a bad destination, so the document gets a
  // different event.
  for (const char* url : {"sip:sales@127.0.0.1", "http://127.0.0.1/", "mailto:a@b"}) {
    H225::AliasAddresses aliases;
    std::optional<H225::TransportAddress> address;
    PString error;
    EXPECT_FALSE(TarnVXMLSession::ParseTransferDestination(url, aliases, address, error)) << url;
    EXPECT_EQ(error, "error.unsupported.uri") << url;
  }
}


// A document's blind transfer over a real call: the caller hears the
// transfer's prompt, then gets a Facility that tshark reads as callForwarded
// with the alias and address asked for, and clears the call itself.
TEST(TarnVXMLSession, BlindTransferForwardsTheCaller) {
  const std::vector<short> prompt = Pattern(4000, 9);
  const std::string promptFile = TempPath("transfer_prompt.wav");
  const std::string heardFile = TempPath("transfer_heard.wav");
  ASSERT_TRUE(WriteWAV(promptFile, prompt));
  // The transfer holds the prompt, so the prompt must be played out before the Facility is sent.
  // The block after it stands for what a document would do if a blind transfer came back.
  VXMLEndPoint ep("<?xml version=\"1.0\"?><vxml version=\"2.1\"><form>"
                  "<transfer name=\"t\" dest=\"h323:sales@127.0.0.1:1820\" type=\"blind\"><prompt><audio src=\"file://" +
                  PString(promptFile) + "\"/></prompt></transfer>"
                  "<block>not reached</block></form></vxml>");
  ASSERT_NE(ep.GetListenerPort(), 0);
  // The caller dials the relay instead of the endpoint, so the signalling passes through it and
  // can be decoded afterwards.
  SignalRelay relay(ep.GetListenerPort());

  WORD rtp = WORD(RtpBase() + 100);
  DialResult dial = RunDial({"127.0.0.1:" + std::to_string(relay.Port()), "--record", heardFile, "--duration", "20",
                             "--rtp-ports", std::to_string(rtp) + "-" + std::to_string(rtp + 99)});
  ASSERT_EQ(dial.lines.size(), 1u);
  EXPECT_EQ(dial.Field("answered"), "true");
  EXPECT_EQ(dial.Field("forwarded_to"), "h323:sales@127.0.0.1:1820");
  EXPECT_EQ(dial.Field("clear_reason"), "call forwarded");

  std::vector<short> heard;
  ASSERT_TRUE(ReadWAV(heardFile, heard));
  // Searches the whole recording. The offset says where the prompt starts, and no wrong or
  // replaced sample is allowed: a transfer that cut the prompt short would show here.
  AudioMatch match = CompareAudio(heard, Companded(prompt, false), heard.size());
  EXPECT_GE(match.offset, 0) << "the prompt was not heard; heard " << heard.size() << " samples";
  EXPECT_EQ(match.wrong + match.replaced, 0u) << "the prompt was not heard whole; heard " << heard.size() << " samples from "
                                               << match.offset;

  // This endpoint keeps no record of its calls, so the decoder is given an empty state.
  CallState none;
  TsharkCheck::Result wire = DecodeCall(relay, none);
  if (!wire.Ran())
    GTEST_SKIP() << wire.Error();
  EXPECT_TRUE(wire.Clean()) << wire.Problems();
  std::vector<std::vector<TsharkCheck::Field>> forwards;
  // A call may have other Facility messages, so only those with an alternative alias count, and
  // there must be exactly one.
  for (auto& facility : MessageFields(wire, "0x62"))
    if (HasField(facility, "h225.alternativeAliasAddress"))
      forwards.push_back(facility);
  ASSERT_EQ(forwards.size(), 1u) << wire.Verbose();
  EXPECT_EQ(FieldValues(forwards[0], "h225.reason"), std::vector<std::string>{"1"});  // callForwarded
  EXPECT_EQ(FieldValues(forwards[0], "h225.h323_ID"), std::vector<std::string>{"sales"});
  EXPECT_EQ(FieldValues(forwards[0], "h225.ipV4"), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(FieldValues(forwards[0], "h225.ipV4_port"), std::vector<std::string>{"1820"});
  ::remove(promptFile.c_str());
  ::remove(heardFile.c_str());
}
