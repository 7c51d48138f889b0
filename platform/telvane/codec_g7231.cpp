/*
 * Passes coded G.723.1 frames between RTP payloads and the raw channel without transcoding.
 * Sending reads a frame's first byte, derives the size from it and reads the remainder; receiving
 * cuts a payload into frames by the same rule. Where a driven channel has nothing ready, a
 * four-byte silence descriptor is sent in its place.
 */
#include "telvane/codec_g7231.h"

#include <cstring>

namespace {
// As the VoiceXML channels make for silence: a silence descriptor of the quietest noise.
const BYTE SilenceFrame[4] = {0x02, 0x00, 0x00, 0x00};
}  // namespace

unsigned H323_G7231Codec::FrameLength(BYTE first) {
  static constexpr unsigned lengths[4] = {24, 20, 4, 1};
  return lengths[first & 3];
}

H323_G7231Codec::H323_G7231Codec(Direction dir, unsigned frames)
    : H323AudioCodec("G.723.1", dir, FrameSamples, frames) {}

bool H323_G7231Codec::Read(BYTE* buffer, unsigned& length, RTP_DataFrame&) {
  const unsigned room = length;
  length = 0;
  for (unsigned i = 0; i < framesInPacket; i++) {
    BYTE frame[MaxFrameBytes];
    RawResult first = ReadRawFrame(frame, 1);
    if (first == RawEnded)
      return false;
    if (first == RawSilence)
      std::memcpy(frame, SilenceFrame, sizeof(SilenceFrame));
    unsigned frameLength = FrameLength(frame[0]);
    // A substituted descriptor is already complete, so the second read follows only a first byte
    // that came from the channel.
    if (first == RawOK && frameLength > 1) {
      RawResult rest = ReadRawFrame(frame + 1, frameLength - 1);
      if (rest == RawEnded)
        return false;
      // The length the first byte announced no longer applies once the descriptor replaces the
      // frame.
      if (rest == RawSilence) {
        std::memcpy(frame, SilenceFrame, sizeof(SilenceFrame));
        frameLength = sizeof(SilenceFrame);
      }
    }
    if (frameLength == 1)
      continue;
    if (length + frameLength > room) {
      PTRACE(2, "H323\tG.723.1 packet buffer of " << room << " bytes too small; frame dropped");
      continue;
    }
    std::memcpy(buffer + length, frame, frameLength);
    length += frameLength;
  }
  return true;
}

bool H323_G7231Codec::Write(const BYTE* buffer, unsigned length, const RTP_DataFrame&, unsigned& written) {
  written = 0;
  lastSamples = 0;
  while (written < length) {
    const unsigned frameLength = FrameLength(buffer[written]);
    // With 24 bytes announced and 20 left, nothing of the frame is written and `written` stays at
    // its start.
    if (frameLength > length - written) {
      PTRACE(2, "H323\tG.723.1 frame announces " << frameLength << " bytes, " << (length - written)
                                                 << " arrived; dropped");
      break;
    }
    if (!WriteRaw(buffer + written, frameLength))
      return false;
    written += frameLength;
    lastSamples += FrameSamples;
  }
  return !closing;
}

bool H323_G7231Codec::WriteSilence(unsigned samples) {
  lastSamples = 0;
  // Rounds to the nearest frame: 360 samples give (360 + 120) / 240 = 2 descriptors, 119 give
  // none.
  for (unsigned frames = (samples + FrameSamples / 2) / FrameSamples; frames > 0; frames--) {
    if (!WriteRaw(SilenceFrame, sizeof(SilenceFrame)))
      return false;
    lastSamples += FrameSamples;
  }
  return true;
}
