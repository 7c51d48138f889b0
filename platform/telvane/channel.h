// Logical channels: one direction of media and its codec, moved between the
// codec and RTP by the media engine's pool (mediaengine.h) or, when the raw
// channel cannot be driven or the session is not RTP over UDP, by a thread
// of the channel's own.
#pragma once

#include <memory>

#include <kalcore/kalcore.h>

#include "telvane/capability.h"
#include "telvane/rfc2833.h"
#include "telvane/rtp.h"

class H323Connection;

class H323Channel : public PObject {
  PCLASSINFO(H323Channel, PObject)

 public:
  enum Directions { IsTransmitter, IsReceiver };

  // The capability is copied.
  H323Channel(H323Connection& connection, const H323Capability& capability, Directions direction, unsigned number);
  // Closes the channel and waits for its thread.
  ~H323Channel() override;

  // Makes the codec and lets the connection attach its raw channel; false
  // when the connection refuses or the capability has no codec.
  virtual bool Open();
  // Starts the media.
  virtual bool Start() = 0;
  // Stops the media: the codec's raw channel is closed and the media ends.
  virtual void Close();

  Directions GetDirection() const { return direction; }
  unsigned GetNumber() const { return number; }
  const H323Capability& GetCapability() const { return *capability; }
  H323Codec* GetCodec() const { return codec.get(); }
  bool IsOpen() const { return opened && !closing; }

 protected:
  // Waits for the media thread after Close.
  void WaitForThread();

  H323Connection& connection;
  std::unique_ptr<H323Capability> capability;
  Directions direction;
  unsigned number;
  std::unique_ptr<H323Codec> codec;
  PThread* thread = nullptr;
  bool opened = false;
  std::atomic<bool> closing{false};
};

// Audio over an RTP session (shared by both directions of a session).
class H323_RTPChannel : public H323Channel {
  PCLASSINFO(H323_RTPChannel, H323Channel)

 public:
  H323_RTPChannel(H323Connection& connection, const H323Capability& capability, Directions direction,
                  RTP_Session& session, unsigned number);
  // Lets go of the engine before the members go.
  ~H323_RTPChannel() override;

  // Payload type of the audio; the capability's static one by default.
  void SetPayloadType(unsigned type) { payloadType = type; }
  unsigned GetPayloadType() const { return payloadType; }
  // Frames per packet the encoder sends (transmitter).
  void SetTxFramesInPacket(unsigned frames) { txFrames = frames; }
  // Telephone-events: sent with this payload type (transmitter), taken in
  // with it (receiver).
  void SetTelephoneEventPayloadType(unsigned type);
  unsigned GetTelephoneEventPayloadType() const { return eventPayloadType; }
  RFC2833_Sender& GetRFC2833Sender() { return rfc2833Sender; }

  bool Open() override;
  // Hands the channel to the media engine when the session is RTP_UDP and
  // the raw channel can be driven, else starts a thread for it.
  bool Start() override;
  void Close() override;

  RTP_Session& GetSession() const { return session; }
  // Served by the media engine's pool (not by a thread of its own).
  bool IsEngineDriven() const { return engineDriven; }

  // One packet time of sending: reads the codec and fills `frame` (payload
  // type, marker, timestamp counted from 0; the session stamps the rest).
  enum TransmitResult { TransmitPacket, TransmitNothing, TransmitEnded };
  TransmitResult PrepareFrame(RTP_DataFrame& frame);
  // A packet the session accepted; false once the raw channel has ended.
  bool HandlePacket(RTP_DataFrame& frame);
  // Packet time of the sending codec, in microseconds.
  int64_t GetPacketMicros() const;
  // The engine saw the raw channel end: closes the codec, off the pool.
  void OnRawChannelEnded();

 protected:
  void Transmit(PThread&, INT);
  void Receive(PThread&, INT);

  RTP_Session& session;
  unsigned payloadType;
  unsigned txFrames = 0;
  unsigned eventPayloadType = RFC2833::DefaultPayloadType;
  RFC2833_Sender rfc2833Sender;
  RFC2833_Receiver rfc2833Receiver;
  bool engineDriven = false;

  // Sending state.
  DWORD txTimestamp = 0;
  bool txSilent = true;
  // Receiving state.
  bool haveExpected = false;
  DWORD expectedTimestamp = 0;
  unsigned foreignPackets = 0;
};
