// DTMF as RTP telephone-events (RFC 4733, formerly RFC 2833).
#pragma once

#include <atomic>
#include <mutex>

#include <deque>

#include "telvane/rtp.h"

class RFC2833 {
 public:
  // Events 0-9, *, #, A-D, then flash.
  static int ToEvent(char tone);        // -1 for a character that is no event
  static char ToTone(unsigned event);   // 0 for an event that is no DTMF
  static constexpr unsigned DefaultPayloadType = 101;
  static constexpr BYTE Volume = 10;    // -10 dBm0
  static constexpr unsigned EndRepeats = 3;  // RFC 4733 2.5.1.4
};

// Turns a stream of telephone-event packets into tones, once per event
// however often the sender repeats its packets.
class RFC2833_Receiver {
 public:
  // Returns the tone when this packet starts a new event, else 0; `duration`
  // is the event's duration so far, in timestamp units.
  char OnPacket(const RTP_DataFrame& frame, unsigned& duration);
  void Reset() { haveEvent = false; }

 private:
  bool haveEvent = false;
  DWORD eventTimestamp = 0;
  unsigned eventCode = 0;
  bool eventEnded = false;
};

// Makes telephone-event packets in place of audio packets, on the audio
// sender's clock.
class RFC2833_Sender {
 public:
  void SetPayloadType(unsigned type);
  unsigned GetPayloadType() const;
  // Queues a tone; false for a character that is no event.
  bool SendTone(char tone, unsigned durationMs);
  bool IsActive() const;
  // For each packet time of the audio sender: true with `frame` made into an
  // event packet for `timestamp` (relative, as the sender counts), or false
  // when the audio goes out as usual.
  bool GetEventFrame(RTP_DataFrame& frame, DWORD timestamp, unsigned packetSamples);

 private:
  struct Tone {
    unsigned event;
    unsigned samples;
  };
  mutable std::mutex mutex;
  // Set while an event is queued or being sent: the packet path looks here first.
  std::atomic<bool> busy{false};
  unsigned payloadType = RFC2833::DefaultPayloadType;
  std::deque<Tone> queue;
  bool active = false;
  Tone current{0, 0};
  DWORD startTimestamp = 0;
  unsigned elapsed = 0;
  unsigned endPacketsLeft = 0;
  bool first = false;
};
