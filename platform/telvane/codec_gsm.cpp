/*
 * Codes and decodes GSM 06.10 packets frame by frame with one libgsm state per codec object, whose
 * history links each frame to the one before it.
 */
#include "telvane/codec_gsm.h"

#include <algorithm>
#include <cstring>

#include <gsm.h>

H323_GSM0610Codec::H323_GSM0610Codec(Direction dir, unsigned frames)
    : H323FramedAudioCodec("GSM-06.10", dir, FrameSamples, frames), state(gsm_create()) {}

H323_GSM0610Codec::~H323_GSM0610Codec() {
  if (state != nullptr)
    gsm_destroy(state);
}

unsigned H323_GSM0610Codec::EncodeFrames(const short* pcm, unsigned samples, BYTE* out, unsigned room) {
  if (state == nullptr)
    return 0;
  unsigned length = 0;
  // libgsm takes its input as non-const.
  gsm_signal frame[FrameSamples];
  // Stops before a partial frame and before overrunning the buffer: 400 samples with 70 bytes of
  // room give two frames, 66 bytes.
  for (unsigned done = 0; done + FrameSamples <= samples && length + FrameBytes <= room; done += FrameSamples) {
    std::memcpy(frame, pcm + done, sizeof(frame));
    gsm_encode(state, frame, out + length);
    length += FrameBytes;
  }
  return length;
}

bool H323_GSM0610Codec::DecodeFrames(const BYTE* payload, unsigned length, std::vector<short>& pcm) {
  pcm.clear();
  // 66 bytes give 320 samples and 65 bytes are refused; an empty payload succeeds with no samples.
  if (state == nullptr || length % FrameBytes != 0)
    return false;
  const unsigned frames = length / FrameBytes;
  pcm.resize(size_t(frames) * FrameSamples);
  gsm_frame frame;
  for (unsigned i = 0; i < frames; i++) {
    std::memcpy(frame, payload + i * FrameBytes, FrameBytes);
    // A frame without the GSM signature decodes to silence, the rest of the payload still plays.
    if (gsm_decode(state, frame, pcm.data() + i * FrameSamples) < 0)
      std::fill_n(pcm.begin() + i * FrameSamples, FrameSamples, short(0));
  }
  return true;
}
