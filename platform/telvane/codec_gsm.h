// GSM 06.10 full rate over libgsm: 20 ms frames of 160 samples in 33 bytes.
#pragma once

#include "telvane/codec.h"

// Declared here so that users of this header do not need gsm.h; a pointer is enough.
struct gsm_state;

class H323_GSM0610Codec : public H323FramedAudioCodec {
  PCLASSINFO(H323_GSM0610Codec, H323FramedAudioCodec)

 public:
  static constexpr unsigned FrameSamples = 160;
  static constexpr unsigned FrameBytes = 33;

  explicit H323_GSM0610Codec(Direction direction, unsigned framesInPacket = 1);
  ~H323_GSM0610Codec() override;
  // A copy would destroy the same libgsm state a second time.
  H323_GSM0610Codec(const H323_GSM0610Codec&) = delete;
  H323_GSM0610Codec& operator=(const H323_GSM0610Codec&) = delete;

 protected:
  unsigned EncodeFrames(const short* pcm, unsigned samples, BYTE* out, unsigned room) override;
  bool DecodeFrames(const BYTE* payload, unsigned length, std::vector<short>& pcm) override;

  // Owned: created in the constructor, destroyed in the destructor, null if libgsm could not
  // create it.
  gsm_state* state;
};
