// Speech over real calls: values spoken in their class are heard as their
// words (the caller's audio holds, sample for sample, a synthesis of the
// words written out), and the service synthesises a sentence once however
// many calls speak it.
#include <kalclass/ptts.h>

#include "ivr_run.h"

using namespace ivr_test;

namespace {

const char* const SpeechDocument = R"(<?xml version="1.0"?>
<vxml version="2.0">
  <form>
    <block>
      <value class="digits" expr="session.telephone.dnis"/>
      <break time="500ms"/>
      <value class="ipaddress" expr="session.h323.source"/>
    </block>
  </form>
</vxml>
)";

// `words` spoken by Festival in `voice` (the default when empty), as a
// G.711 caller hears them.
std::vector<short> Spelled(const fs::path& dir, const std::string& words, const std::string& voice = "") {
  const std::string wav = (dir / "spelled.wav").string();
  PTextToSpeech tts;
  EXPECT_TRUE(tts.SetEngine("Festival"));
  EXPECT_TRUE(tts.SetVoice(voice));
  EXPECT_TRUE(tts.OpenFile(wav));
  EXPECT_TRUE(tts.Speak(words));
  EXPECT_TRUE(tts.Close()) << words;
  std::vector<short> pcm;
  EXPECT_TRUE(CallTest::ReadWAV(wav, pcm)) << words;
  return CallTest::Companded(pcm, false);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    n++;
  return n;
}

}  // namespace

TEST(IVRSpeech, ValuesAreHeardAsTheWordsOfTheirClassAndSynthesisedOnce) {
  IVRDir dir;
  service_test::WriteFile(dir / "speech.vxml", SpeechDocument);
  dir.WriteConfig("Voice Document File=speech.vxml\n");
  IVRRun ivr(dir);
  ASSERT_TRUE(ivr.started) << ivr.Output();

  const std::vector<short> digits = Spelled(dir.Path(), "five five five one two three four");
  const std::vector<short> address = Spelled(dir.Path(), "one two seven dot zero dot zero dot one");
  for (int call = 1; call <= 2; call++) {
    SCOPED_TRACE(call);
    Call c = Dial(dir, "5551234", {"--duration", "0"});
    ASSERT_EQ(c.dial.lines.size(), 1u) << ivr.Output();
    const long digitsAt = FindPrompt(c.heard, digits);
    EXPECT_GE(digitsAt, 0) << "the number is not heard digit by digit";
    EXPECT_GT(FindPrompt(c.heard, address, size_t(std::max(digitsAt, 0L))), digitsAt)
        << "the address is not heard with its dots";
  }
  // Two texts, each synthesised by the first call only.
  const std::string output = ivr.Output();
  EXPECT_EQ(Count(output, "TTS\tSynthesised"), 2u) << output;
  size_t kept = 0;
  for (const auto& entry : fs::directory_iterator(dir / "tts-cache"))
    kept += entry.path().extension() == ".wav" ? 1 : 0;
  EXPECT_EQ(kept, 2u);
}

// "Voice" chooses among the installed voices; one not installed is reported
// once and the default speaks.
TEST(IVRSpeech, VoiceParameterChoosesTheVoice) {
  const struct {
    const char* setting;
    const char* heard;  // the voice the caller hears
    bool warned;
  } cases[] = {
      {"Voice=kal_diphone\n", "kal_diphone", false},
      {"Voice=no_such_voice\n", "", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    IVRDir dir;
    service_test::WriteFile(dir / "speech.vxml", SpeechDocument);
    dir.WriteConfig(std::string("Voice Document File=speech.vxml\n") + c.setting);
    IVRRun ivr(dir);
    ASSERT_TRUE(ivr.started) << ivr.Output();
    Call call = Dial(dir, "5551234", {"--duration", "0"});
    ASSERT_EQ(call.dial.lines.size(), 1u) << ivr.Output();
    EXPECT_GE(FindPrompt(call.heard, Spelled(dir.Path(), "five five five one two three four", c.heard)), 0)
        << "not heard in the voice " << c.heard;
    const std::string output = ivr.Output();
    EXPECT_EQ(output.find("Voice \"no_such_voice\" is not installed") != std::string::npos, c.warned) << output;
  }
}
