// G.723.1 frames between the codec and a VoiceXML session's G.723.1 channels.
#include <gtest/gtest.h>

#include <kalclass/pwavfile.h>
#include <kalclass/vxml.h>

#include <memory>

#include "telvane/codec_g7231.h"
#include "vxml_harness.h"

using namespace vxmltest;

namespace {

TEST(G7231Session, PromptFramesGoIntoPayloadsUnchangedAndReceivedOnesAreRecorded) {
  TempDir dir("g7231codec");
  RecordingEngine::Register();
  auto session = std::make_unique<PVXMLSession>(RecordingEngine::MakeFront(), true);
  ASSERT_TRUE(session->Open(false));
  session->HoldExecution("", 0, 0, 0);
  std::vector<std::vector<uint8_t>> frames = {std::vector<uint8_t>(24, 0x10), std::vector<uint8_t>(20, 0x21),
                                              {0x22, 0x33, 0x44, 0x55}};
  // G.723.1 marks a frame's kind in the low two bits of its first byte: 0 is a 24-byte frame, 1 a
  // 20-byte one, 2 a 4-byte silence frame. These bytes must agree with the vector sizes above.
  frames[0][0] = 0x00;
  frames[1][0] = 0x01;
  frames[2][0] = 0x02;
  ASSERT_TRUE(WriteG7231WAV(dir.File("menu_g7231.wav"), frames));
  // Named without the _g7231 that the file on disk carries; the recording below is likewise
  // started as heard.wav and found as heard_g7231.wav.
  session->PlayFile(dir.File("menu.wav"));

  H323_G7231Codec encoder(H323Codec::Encoder);
  ASSERT_TRUE(encoder.AttachChannel(session.get(), false));
  BYTE buffer[RTP_DataFrame::MaxPacketSize];
  RTP_DataFrame frame;
  std::vector<std::vector<uint8_t>> sent;
  // The session's opening silence, then the prompt.
  for (int i = 0; i < 30 && sent.size() < 3; i++) {
    // Goes in as the room in the buffer and comes back as the payload's size, so it is set afresh
    // for each read.
    unsigned length = sizeof(buffer);
    ASSERT_TRUE(encoder.Read(buffer, length, frame));
    std::vector<uint8_t> payload(buffer, buffer + length);
    // Silence is dropped only until the first prompt frame is in; a silence payload after that is
    // kept and would count in the comparison.
    if (payload != std::vector<uint8_t>{0x02, 0x00, 0x00, 0x00} || !sent.empty())
      sent.push_back(payload);
  }
  EXPECT_EQ(sent, frames);
  encoder.DetachChannel();

  H323_G7231Codec decoder(H323Codec::Decoder);
  ASSERT_TRUE(decoder.AttachChannel(session.get(), false));
  ASSERT_TRUE(session->StartRecording(dir.File("heard.wav")));
  std::vector<uint8_t> payload = frames[0];
  payload.insert(payload.end(), frames[2].begin(), frames[2].end());
  payload.insert(payload.end(), {0x01, 0x02, 0x03});  // a 5.3k frame cut short
  unsigned written = 0;
  ASSERT_TRUE(decoder.Write(payload.data(), unsigned(payload.size()), frame, written));
  // 24 + 4 bytes: the last three start with 0x01, which calls for 20, so they are left unused.
  EXPECT_EQ(written, 28u);
  // Two frames of 240 samples, 30 ms each at 8 kHz.
  EXPECT_EQ(decoder.GetLastSamples(), 480u);
  ASSERT_TRUE(session->EndRecording());
  decoder.DetachChannel();

  PWAVFile recording(dir.File("heard_g7231.wav"), PFile::ReadOnly);
  ASSERT_TRUE(recording.IsValid());
  // A record per frame.
  EXPECT_EQ(recording.GetDataLength(), 2 * PWAVFile::G7231RecordSize);
  session->Close();
}

}  // namespace
