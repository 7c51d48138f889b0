// G.723.1 passed through as coded frames: the raw channel carries the
// frames themselves (from "_g7231" prompt files, into recordings), one frame
// per read and per write. We have no G.723.1 coder and need none.
#pragma once

#include "telvane/codec.h"

class H323_G7231Codec : public H323AudioCodec {
  PCLASSINFO(H323_G7231Codec, H323AudioCodec)

 public:
  // 30 ms per frame, whatever its size.
  static constexpr unsigned FrameSamples = 240;
  static constexpr unsigned MaxFrameBytes = 24;
  // Bytes of the frame that starts with `first`: its low two bits tell
  // 6.3k (24), 5.3k (20), a silence descriptor (4) or an untransmitted frame (1).
  static unsigned FrameLength(BYTE first);

  explicit H323_G7231Codec(Direction direction, unsigned framesInPacket = 1);

  // Encoder: reads framesInPacket frames from the raw channel, a first byte
  // and then the rest of each. Untransmitted frames are not sent; a packet
  // of nothing else has length 0.
  bool Read(BYTE* buffer, unsigned& length, RTP_DataFrame& frame) override;
  // Decoder: writes each whole frame of the payload to the raw channel; a
  // frame cut short by the end of the payload is dropped.
  bool Write(const BYTE* buffer, unsigned length, const RTP_DataFrame& frame, unsigned& written) override;
  // Decoder: silence descriptors for the gap, one per 30 ms.
  bool WriteSilence(unsigned samples) override;

  unsigned GetRawBufferSize() const override { return MaxFrameBytes * framesInPacket; }
  bool IsRawDataChannelNative() const override { return true; }
};
