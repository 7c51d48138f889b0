// A call whose audio is a VoiceXML session: the caller hears the prompt of
// the document, and the end of the document clears the call.
#include <telvane/vxml/tarnvxml.h>

#include <barrier>
#include <thread>

#include "call_harness.h"

using namespace CallTest;

namespace {

class VXMLConnection : public H323Connection {
 public:
  VXMLConnection(H323EndPoint& ep, unsigned ref, const PString& document)
      : H323Connection(ep, ref), session(this), document(document) {}

  void OnBuildLocalCapabilities() override {
    localCapabilities.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw));
    H323_UserInputCapability::AddAllCapabilities(localCapabilities, 0, 0);
  }

  bool OnOpenAudioChannel(bool, unsigned, H323AudioCodec& codec) override {
    PWaitAndSignal lock(mutex);
    if (channels++ == 0 && !session.Open(!codec.IsRawDataChannelNative()))
      return false;
    codec.SetSilenceDetectionMode(H323AudioCodec::NoSilenceDetection, 0, 80, 3200, 4800);
    if (!codec.AttachChannel(&session, false))
      return false;
    return channels < 2 || session.LoadVXML(document);
  }

  bool OnCallerInput(const PString& text) override { return session.OnUserInput(text); }

  PMutex mutex;
  unsigned channels = 0;
  TarnVXMLSession session;
  PString document;
};

class VXMLEndPoint : public H323EndPoint {
 public:
  explicit VXMLEndPoint(const PString& document) : document(document) {
    SetRtpIpPorts(RtpBase(), WORD(RtpBase() + 99));
    StartListener("127.0.0.1:0");
  }
  ~VXMLEndPoint() override {
    RemoveListeners();
    ClearAllCalls();
  }
  H323Connection* CreateConnection(unsigned ref) override { return new VXMLConnection(*this, ref, document); }
  PString document;
};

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
  EXPECT_EQ(dial.Field("clear_reason"), "remote user");
  EXPECT_LT(std::stod(dial.Field("duration_s")), 10.0);

  std::vector<short> heard;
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
  bool Close() override {
    bool ok = PVXMLOutgoingChannelPCM::Close();
    if (!slept.exchange(true))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return ok;
  }
  std::atomic<bool> slept{false};
};

class SlowClosingSession : public TarnVXMLSession {
 public:
  SlowClosingSession() : TarnVXMLSession(nullptr) {}
  bool Open(bool) override {
    auto* out = new SlowClosingOutgoing(*this);
    auto* in = new PVXMLIncomingChannelPCM(*this);
    if (!PIndirectChannel::Open(out, in, true, true))
      return false;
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
  for (int round = 0; round < 20; round++) {
    SlowClosingSession session;
    ASSERT_TRUE(session.Open(true));
    H323_G711Codec encoder(H323_G711Codec::MuLaw, H323Codec::Encoder);
    H323_G711Codec decoder(H323_G711Codec::MuLaw, H323Codec::Decoder);
    ASSERT_TRUE(encoder.AttachChannel(&session, false));
    ASSERT_TRUE(decoder.AttachChannel(&session, false));
    std::barrier start(2);
    std::thread media([&] {
      start.arrive_and_wait();
      encoder.Close();
    });
    start.arrive_and_wait();
    decoder.Close();
    media.join();
    EXPECT_FALSE(session.IsOpen());
    EXPECT_EQ(session.GetOutgoingChannel(), nullptr);
  }
}
