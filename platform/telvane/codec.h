// Codecs: between the application's raw audio channel and RTP payloads.
// The encoder reads the raw channel when a packet is due, the decoder writes
// it with each packet received.
//
// Two ways of driving the raw channel:
//  - Driven (StartDriven succeeded): the media engine's pool threads call
//    Read and Write at the packet deadlines; the raw channel's ReadDriven and
//    WriteDriven answer at once (see PChannel). When it has no frame ready
//    the encoder sends the codec's silence for that packet time (counted in
//    GetSilenceFills), so the stream keeps its rate and has no holes.
//  - Otherwise the logical channel gives each direction a thread of its own
//    that calls the raw channel's blocking Read and Write, as a channel that
//    paces itself (or not at all) expects.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include <kalcore/kalcore.h>

#include "telvane/rtp.h"

class H323Connection;

class H323Codec : public PObject {
  PCLASSINFO(H323Codec, PObject)

 public:
  enum Direction { Encoder, Decoder };

  H323Codec(const PString& mediaFormat, Direction direction);
  // Deletes the raw channel when it was attached with auto-delete.
  ~H323Codec() override;

  // Has the connection attach a raw channel; false refuses the channel.
  virtual bool Open(H323Connection& connection) = 0;
  // Ends the codec's use of the raw channel: it is closed, so that a media
  // thread blocked on it returns.
  virtual void Close();

  // Encoder: fills `buffer` (room for `length` bytes) with the payload of one
  // packet and sets `length`; a length of 0 sends nothing for this packet
  // time (silence). False when the raw channel has ended.
  virtual bool Read(BYTE* buffer, unsigned& length, RTP_DataFrame& frame) = 0;
  // Decoder: one packet's payload; `written` is what was taken. False when
  // the raw channel has ended.
  virtual bool Write(const BYTE* buffer, unsigned length, const RTP_DataFrame& frame, unsigned& written) = 0;
  // Decoder: fills a gap of this many samples (lost packets, the sender's silence).
  virtual bool WriteSilence(unsigned samples) = 0;

  // Samples produced by the last Write or WriteSilence (decoder).
  unsigned GetLastSamples() const { return lastSamples; }

  // Samples (timestamp units) in one packet sent by the encoder.
  virtual unsigned GetPacketSamples() const = 0;
  // Bytes the encoder reads from the raw channel per packet.
  virtual unsigned GetRawBufferSize() const = 0;

  const PString& GetMediaFormat() const { return mediaFormat; }
  Direction GetDirection() const { return direction; }
  bool IsEncoder() const { return direction == Encoder; }

  // The channel the encoder reads and the decoder writes. Without auto-delete
  // the caller keeps ownership.
  bool AttachChannel(PChannel* channel, bool autoDelete = true);
  PChannel* GetRawDataChannel() const { return rawDataChannel; }
  // Releases the channel without closing or deleting it.
  PChannel* DetachChannel();
  // True when the raw channel carries encoded frames rather than 16-bit PCM.
  virtual bool IsRawDataChannelNative() const { return false; }

  // Switches the raw channel to driven use (see above); false when it cannot
  // be driven, and nothing changes.
  bool StartDriven();
  bool IsDriven() const { return driven; }
  // Packet times for which a driven raw channel had nothing ready.
  uint64_t GetSilenceFills() const { return silenceFills.load(std::memory_order_relaxed); }

 protected:
  enum RawResult { RawOK, RawSilence, RawEnded };
  // Reads `length` bytes; RawSilence when a driven channel had none ready
  // (the caller sends silence), RawEnded when the channel has ended.
  RawResult ReadRawFrame(void* buffer, PINDEX length);
  bool ReadRaw(void* buffer, PINDEX length) { return ReadRawFrame(buffer, length) == RawOK; }
  bool WriteRaw(const void* buffer, PINDEX length);

  PString mediaFormat;
  Direction direction;
  PMutex rawChannelMutex;
  PChannel* rawDataChannel = nullptr;
  bool deleteChannel = false;
  std::atomic<bool> closing{false};
  bool driven = false;
  std::atomic<uint64_t> silenceFills{0};
  unsigned lastSamples = 0;
};

class H323AudioCodec : public H323Codec {
  PCLASSINFO(H323AudioCodec, H323Codec)

 public:
  enum SilenceDetectionMode { NoSilenceDetection, FixedSilenceDetection, AdaptiveSilenceDetection };

  // `frameSamples`: samples of one codec frame; `framesInPacket`: frames per packet.
  H323AudioCodec(const PString& mediaFormat, Direction direction, unsigned frameSamples, unsigned framesInPacket);

  // Calls the connection's OnOpenAudioChannel. A PCM decoder then listens
  // to what it writes for DTMF tones, reported to OnUserInputInBand.
  bool Open(H323Connection& connection) override;

  // Threshold in mean absolute sample value (0 = adapt from the start); the
  // deadbands and the adaptive period are in samples: talk starts after
  // `signalDeadband` of sound above the threshold and stops after
  // `silenceDeadband` below it; the adaptive threshold follows the quietest
  // level of the last `adaptivePeriod`.
  void SetSilenceDetectionMode(SilenceDetectionMode mode, unsigned threshold = 0, unsigned signalDeadband = 80,
                               unsigned silenceDeadband = 3200, unsigned adaptivePeriod = 4800);
  SilenceDetectionMode GetSilenceDetectionMode(bool* isInTalkBurst = nullptr, unsigned* currentThreshold = nullptr) const;

  unsigned GetFrameSamples() const { return frameSamples; }
  unsigned GetFramesInPacket() const { return framesInPacket; }
  void SetFramesInPacket(unsigned frames);
  unsigned GetPacketSamples() const override { return frameSamples * framesInPacket; }

 protected:
  // True when this packet of PCM is to be suppressed as silence.
  bool DetectSilence(const short* pcm, unsigned samples);

  unsigned frameSamples;
  unsigned framesInPacket;

  mutable std::mutex silenceMutex;
  std::atomic<SilenceDetectionMode> silenceMode{NoSilenceDetection};
  unsigned silenceThreshold = 0;
  unsigned signalDeadband = 80;
  unsigned silenceDeadband = 3200;
  unsigned adaptivePeriod = 4800;
  bool inTalkBurst = true;
  unsigned signalRun = 0;
  unsigned silenceRun = 0;
  unsigned adaptiveSamples = 0;
  unsigned adaptiveMinimum = 0;
  unsigned adaptiveThreshold = 0;
};

// Audio codecs whose raw channel carries 16-bit PCM, coded a packet at a time.
class H323FramedAudioCodec : public H323AudioCodec {
  PCLASSINFO(H323FramedAudioCodec, H323AudioCodec)

 public:
  using H323AudioCodec::H323AudioCodec;

  bool Read(BYTE* buffer, unsigned& length, RTP_DataFrame& frame) override;
  bool Write(const BYTE* buffer, unsigned length, const RTP_DataFrame& frame, unsigned& written) override;
  bool WriteSilence(unsigned samples) override;
  unsigned GetRawBufferSize() const override { return GetPacketSamples() * 2; }

 protected:
  // Encodes whole frames; returns the bytes produced (at most `room`).
  virtual unsigned EncodeFrames(const short* pcm, unsigned samples, BYTE* out, unsigned room) = 0;
  // Decodes a payload into `pcm`; false for a payload that is no whole frames.
  virtual bool DecodeFrames(const BYTE* payload, unsigned length, std::vector<short>& pcm) = 0;

  std::vector<short> pcmBuffer;
  std::vector<short> silenceBuffer;
};

struct g711_state_s;

class H323_G711Codec : public H323FramedAudioCodec {
  PCLASSINFO(H323_G711Codec, H323FramedAudioCodec)

 public:
  enum Law { ALaw, MuLaw };
  // One frame is a millisecond: 8 samples, 8 bytes.
  H323_G711Codec(Law law, Direction direction, unsigned millisecondsInPacket = 20);
  ~H323_G711Codec() override;

  Law GetLaw() const { return law; }

 protected:
  unsigned EncodeFrames(const short* pcm, unsigned samples, BYTE* out, unsigned room) override;
  bool DecodeFrames(const BYTE* payload, unsigned length, std::vector<short>& pcm) override;

  Law law;
  g711_state_s* state;
};
