// Logical channels: one direction of media, its codec and the media thread
// that moves it between the codec and RTP.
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
  // Starts the media thread.
  virtual bool Start() = 0;
  // Stops the media: the codec's raw channel is closed and the thread ends.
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
  bool Start() override;
  void Close() override;

  RTP_Session& GetSession() const { return session; }

 protected:
  void Transmit(PThread&, INT);
  void Receive(PThread&, INT);

  RTP_Session& session;
  unsigned payloadType;
  unsigned txFrames = 0;
  unsigned eventPayloadType = RFC2833::DefaultPayloadType;
  RFC2833_Sender rfc2833Sender;
  RFC2833_Receiver rfc2833Receiver;
};
