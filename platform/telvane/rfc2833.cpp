/*
 * Carries telephone tones as RTP event packets, both ways. The receiver folds the many packets of
 * one event into a single tone, returned at the first packet it sees. The sender queues tones, and
 * each GetEventFrame call fills one packet of the tone in progress or starts the next; a mutex
 * guards the queue and that progress.
 */
#include "telvane/rfc2833.h"

namespace {
// A tone's position is its event code ('*' is 10, 'A' 12, '!' 16), so the order matters.
const char EventTones[] = "0123456789*#ABCD!";
}

int RFC2833::ToEvent(char tone) {
  char upper = (tone >= 'a' && tone <= 'd') ? char(tone - 'a' + 'A') : tone;
  for (int i = 0; EventTones[i] != '\0'; i++)
    if (EventTones[i] == upper)
      return i;
  return -1;
}

char RFC2833::ToTone(unsigned event) { return event < sizeof(EventTones) - 1 ? EventTones[event] : '\0'; }

char RFC2833_Receiver::OnPacket(const RTP_DataFrame& frame, unsigned& duration) {
  duration = 0;
  if (frame.GetPayloadSize() < 4)
    return '\0';
  const BYTE* payload = frame.GetPayloadPtr();
  unsigned code = payload[0];
  bool end = (payload[1] & 0x80) != 0;
  duration = (unsigned(payload[2]) << 8) | payload[3];
  DWORD timestamp = frame.GetTimestamp();
  // Packets of one event share its timestamp. A new timestamp starts a new
  // event, except the next segment of one that is still going on (4733 2.5.1.3).
  bool isNew = !haveEvent || (timestamp != eventTimestamp &&
                              (frame.GetMarker() || eventEnded || code != eventCode));
  // Once the end was seen, the same code at a new timestamp is a new press, even if the packet
  // with the marker was lost. Repeated end packets keep their timestamp and report nothing.
  if (!isNew) {
    if (timestamp == eventTimestamp && code == eventCode)
      eventEnded = eventEnded || end;
    else
      eventTimestamp = timestamp;  // continuation segment
    return '\0';
  }
  haveEvent = true;
  eventTimestamp = timestamp;
  eventCode = code;
  eventEnded = end;
  return RFC2833::ToTone(code);
}

void RFC2833_Sender::SetPayloadType(unsigned type) {
  std::lock_guard<std::mutex> lock(mutex);
  payloadType = type & 0x7f;
}

unsigned RFC2833_Sender::GetPayloadType() const {
  std::lock_guard<std::mutex> lock(mutex);
  return payloadType;
}

bool RFC2833_Sender::SendTone(char tone, unsigned durationMs) {
  int event = RFC2833::ToEvent(tone);
  if (event < 0)
    return false;
  // At least 40 ms so that even 30 ms packets carry a start and an end apart.
  unsigned samples = std::clamp(durationMs, 40u, 8000u) * (RTP_Session::ClockRate / 1000);
  std::lock_guard<std::mutex> lock(mutex);
  queue.push_back(Tone{unsigned(event), samples});
  busy = true;
  return true;
}

bool RFC2833_Sender::IsActive() const {
  std::lock_guard<std::mutex> lock(mutex);
  return active || !queue.empty();
}

bool RFC2833_Sender::GetEventFrame(RTP_DataFrame& frame, DWORD timestamp, unsigned packetSamples) {
  if (!busy)
    return false;
  std::lock_guard<std::mutex> lock(mutex);
  if (!active) {
    if (queue.empty()) {
      // Cleared under the mutex with the queue seen empty, so a tone being queued is not
      // overlooked.
      busy = false;
      return false;
    }
    current = queue.front();
    queue.pop_front();
    active = true;
    first = true;
    startTimestamp = timestamp;
    elapsed = 0;
    endPacketsLeft = RFC2833::EndRepeats;
  }
  // With 480 samples and packets of 160, the frames say 160, 320 and 480; the last is then
  // repeated with the end bit until `endPacketsLeft` runs out.
  elapsed = std::min(elapsed + packetSamples, current.samples);
  bool end = elapsed >= current.samples;
  frame.SetPayloadSize(4);
  BYTE* payload = frame.GetPayloadPtr();
  payload[0] = BYTE(current.event);
  payload[1] = BYTE((end ? 0x80 : 0) | RFC2833::Volume);
  payload[2] = BYTE(elapsed >> 8);
  payload[3] = BYTE(elapsed);
  frame.SetPayloadType(payloadType);
  frame.SetMarker(first);
  // Every packet keeps the tone's start time, by which the receiver groups them.
  frame.SetTimestamp(startTimestamp);
  first = false;
  if (end && --endPacketsLeft == 0)
    active = false;
  return true;
}
