/*
 * Adapts bcg729 to the framed codec base. The constructor creates just the coder state its
 * direction needs, and the two frame hooks run that state over consecutive frames. The state
 * carries over from packet to packet, so frames have to be passed in stream order.
 */
#include "telvane/codec_g729.h"

// bcg729's headers declare C functions without saying so.
extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

H323_G729Codec::H323_G729Codec(bool annexA, Direction dir, unsigned frames)
    : H323FramedAudioCodec(annexA ? "G.729A" : "G.729", dir, FrameSamples, frames) {
  if (dir == Encoder)
    encoder = initBcg729EncoderChannel(0);
  else
    decoder = initBcg729DecoderChannel();
}

H323_G729Codec::~H323_G729Codec() {
  if (encoder != nullptr)
    closeBcg729EncoderChannel(encoder);
  if (decoder != nullptr)
    closeBcg729DecoderChannel(decoder);
}

unsigned H323_G729Codec::EncodeFrames(const short* pcm, unsigned samples, BYTE* out, unsigned room) {
  if (encoder == nullptr)
    return 0;
  unsigned length = 0;
  // Both limits are tested for a whole frame: 200 samples give two frames and leave 40 uncoded,
  // while room for 19 bytes gives one.
  for (unsigned done = 0; done + FrameSamples <= samples && length + FrameBytes <= room; done += FrameSamples) {
    uint8_t produced = 0;
    bcg729Encoder(encoder, pcm + done, out + length, &produced);
    // Without VAD every frame is a whole one.
    length += produced;
  }
  return length;
}

bool H323_G729Codec::DecodeFrames(const BYTE* payload, unsigned length, std::vector<short>& pcm) {
  pcm.clear();
  // Whole frames, optionally ended by one Annex B comfort noise frame (RFC 3551 4.5.6).
  const unsigned frames = length / FrameBytes;
  // A payload of 22 bytes is two frames and a comfort noise frame, 240 samples in all; 25 bytes
  // are refused.
  const unsigned rest = length % FrameBytes;
  if (decoder == nullptr || (rest != 0 && rest != SIDFrameBytes))
    return false;
  pcm.resize(size_t(frames + (rest != 0)) * FrameSamples);
  for (unsigned i = 0; i < frames; i++)
    bcg729Decoder(decoder, payload + i * FrameBytes, FrameBytes, 0, 0, 0, pcm.data() + i * FrameSamples);
  if (rest != 0)
    bcg729Decoder(decoder, payload + frames * FrameBytes, SIDFrameBytes, 0, 1, 0, pcm.data() + frames * FrameSamples);
  return true;
}
