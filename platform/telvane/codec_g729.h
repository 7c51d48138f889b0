// G.729 over bcg729: 10 ms frames of 80 samples in 10 bytes. We send
// without Annex B (no voice activity detection, no SID frames); the
// comfort noise frames of peers that use it are decoded.
#pragma once

#include "telvane/codec.h"

struct bcg729EncoderChannelContextStruct_struct;
struct bcg729DecoderChannelContextStruct_struct;

class H323_G729Codec : public H323FramedAudioCodec {
  PCLASSINFO(H323_G729Codec, H323FramedAudioCodec)

 public:
  static constexpr unsigned FrameSamples = 80;
  static constexpr unsigned FrameBytes = 10;
  // An Annex B comfort noise frame.
  static constexpr unsigned SIDFrameBytes = 2;

  // `annexA` only names the media format: the bit streams are the same.
  H323_G729Codec(bool annexA, Direction direction, unsigned framesInPacket = 2);
  ~H323_G729Codec() override;
  H323_G729Codec(const H323_G729Codec&) = delete;
  H323_G729Codec& operator=(const H323_G729Codec&) = delete;

 protected:
  unsigned EncodeFrames(const short* pcm, unsigned samples, BYTE* out, unsigned room) override;
  bool DecodeFrames(const BYTE* payload, unsigned length, std::vector<short>& pcm) override;

  bcg729EncoderChannelContextStruct_struct* encoder = nullptr;
  bcg729DecoderChannelContextStruct_struct* decoder = nullptr;
};
