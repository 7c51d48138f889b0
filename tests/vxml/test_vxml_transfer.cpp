// <transfer>: a blind transfer hands the destination to the telephony once
// the item's prompts have played, then connection.disconnect.transfer ends
// the dialog; the kinds of transfer not made, a missing destination and a
// refused one are events a document catches.
#include "vxml_fixture.h"

using namespace vxmltest;

namespace {

// Runs small VoiceXML documents through a session whose telephony is replaced by a recorder, then
// compares two traces: the destinations handed over and the texts given to the speech engine.
// TransferSession supplies the first, and Texts reads the second from the engine's shared log,
// which has to be cleared before each session. A codec harness drives the dialog frame by frame,
// so nothing can be checked until it has run.
std::vector<std::string> Texts()
{
  std::vector<std::string> texts;
  for (const auto& spoken : RecordingEngine::Log())
    texts.push_back(spoken.text);
  return texts;
}

// A session whose telephony takes note of transfers, or refuses them.
class TransferSession : public PVXMLSession {
 public:
  // The fixture's MakeSession builds a plain PVXMLSession, which would bypass the override below,
  // so the tests construct this class themselves and must call Open on their own.
  TransferSession() : PVXMLSession(RecordingEngine::MakeFront(), true) {}

  bool TransferCall(const PString& destination, PString& error) override
  {
    // Falls through to the base class before anything is noted, so destinations stays empty; the
    // table expects error.unsupported.transfer.blind from this path.
    if (noTelephony)
      return PVXMLSession::TransferCall(destination, error);
    // Noted before the refusal is looked at, so a refused transfer still shows its destination:
    // the "sip:x@y" case expects both the entry and the error event.
    destinations.push_back(destination.str());
    // Sampled during the call itself, because by the end of the run playback is over in either
    // case.
    playingAtTransfer = IsPlaying();
    if (!refusal.empty()) {
      error = refusal;
      return false;
    }
    return true;
  }

  std::vector<std::string> destinations;
  bool playingAtTransfer = false;
  std::string refusal;
  bool noTelephony = false;
};

// An aggregate filled by position: a case that sets noTelephony must also give refusal, if only as
// "".
struct Case {
  const char* what;
  const char* form;  // the form's content
  std::vector<std::string> destinations;  // what reached the telephony
  std::vector<std::string> texts;         // what was spoken, in order
  const char* refusal = "";
  bool noTelephony = false;
};

// Text and value reach the log as separate entries, so a blind transfer yields "transferred" and
// then "unknown", the spoken value of t. The refused handler speaks _event to show which
// error.connection event arrived.
const char* const Caught =
    "<catch event=\"connection.disconnect.transfer\">transferred <value expr=\"t\"/></catch>"
    "<catch event=\"error.unsupported.transfer.bridge\">no bridge</catch>"
    "<catch event=\"error.unsupported.transfer.consultation\">no consultation</catch>"
    "<catch event=\"error.unsupported.transfer.blind\">no telephony</catch>"
    "<catch event=\"error.badfetch\">bad transfer</catch>"
    "<catch event=\"error.connection\">refused <value expr=\"_event\"/></catch>";

}  // namespace

class TransferTest : public VXMLTest {};

TEST_F(TransferTest, BlindTransfersAreMadeAfterTheirPromptsAndOthersAreEvents)
{
  const Case cases[] = {
      {"blind, prompts first", "<transfer name=\"t\" dest=\"h323:sales@10.0.0.1\" type=\"blind\">"
                               "<prompt>please hold</prompt></transfer>",
       {"h323:sales@10.0.0.1"}, {"please hold", "transferred", "unknown"}},
      {"destination from an expression, VoiceXML 2.0 style", "<var name=\"d\" expr=\"'tel:+' + '15551234'\"/>"
                                                             "<transfer name=\"t\" destexpr=\"d\" bridge=\"false\"/>",
       {"tel:+15551234"}, {"transferred", "unknown"}},
      {"bridge", "<transfer name=\"t\" dest=\"tel:+1\" type=\"bridge\"><prompt>not heard</prompt></transfer>", {},
       {"no bridge"}},
      {"bridge, VoiceXML 2.0 style", "<transfer name=\"t\" dest=\"tel:+1\" bridge=\"true\"/>", {}, {"no bridge"}},
      {"consultation", "<transfer name=\"t\" dest=\"tel:+1\" type=\"consultation\"/>", {}, {"no consultation"}},
      {"no destination", "<transfer name=\"t\" type=\"blind\"/>", {}, {"bad transfer"}},
      {"two destinations", "<transfer name=\"t\" dest=\"tel:+1\" destexpr=\"'tel:+2'\"/>", {}, {"bad transfer"}},
      {"unknown kind", "<transfer name=\"t\" dest=\"tel:+1\" type=\"sideways\"/>", {}, {"bad transfer"}},
      {"refused by the telephony", "<transfer name=\"t\" dest=\"sip:x@y\"/>", {"sip:x@y"},
       {"refused", "error.connection.baddestination"}, "error.connection.baddestination"},
      {"no telephony beneath", "<transfer name=\"t\" dest=\"tel:+1\"/>", {}, {"no telephony"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingEngine::ClearLog();
    TransferSession session;
    // Both switches must be set before the codec runs, since the transfer is made during the walk.
    session.refusal = c.refusal;
    session.noTelephony = c.noTelephony;
    ASSERT_TRUE(session.Open(true));
    ASSERT_TRUE(session.LoadVXML(Doc(std::string("<form>") + c.form + Caught + "</form>")));
    CodecHarness codec(session);
    codec.Run(3000);
    EXPECT_TRUE(codec.Ended());
    EXPECT_EQ(session.destinations, c.destinations);
    EXPECT_EQ(Texts(), c.texts);
    EXPECT_FALSE(session.playingAtTransfer) << "the transfer went before its prompts had played";
  }
}

// The prompt is heard in full before the transfer, and nothing after it
// when no catch keeps the dialog going: the session ends.
TEST_F(TransferTest, UncaughtTransferEndsTheSessionAfterThePrompt)
{
  RecordingEngine::ClearLog();
  TransferSession session;
  ASSERT_TRUE(session.Open(true));
  ASSERT_TRUE(session.LoadVXML(Doc("<form><transfer dest=\"h323:@127.0.0.1\"><prompt>hold on</prompt></transfer>"
                                   "<block>never</block></form>")));
  CodecHarness codec(session);
  codec.Run(3000);
  EXPECT_TRUE(codec.Ended());
  EXPECT_EQ(session.destinations, std::vector<std::string>{"h323:@127.0.0.1"});
  EXPECT_EQ(Texts(), std::vector<std::string>{"hold on"});
  // Looks for the whole pattern of text 1 in the samples heard, as the log alone shows only that
  // it was synthesised.
  const size_t at = Spoken(codec, 1);
  ASSERT_NE(at, CodecHarness::npos);
  EXPECT_GE(codec.Samples().size(), at + RecordingEngine::SamplesPerText);
}
