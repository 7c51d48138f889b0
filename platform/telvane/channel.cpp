#include "telvane/channel.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "telvane/connection.h"

namespace {
// Gaps in the received timestamps up to this are filled with silence, so
// that what is written keeps time with what was sent; bigger jumps resync.
constexpr int32_t MaxGapSamples = RTP_Session::ClockRate;
// A sender this far behind its schedule starts a new one instead of bursting.
constexpr std::chrono::milliseconds MaxLag(200);
// A read that comes back this close to its due time came from a paced channel.
constexpr std::chrono::microseconds MaxEarly(500);
}  // namespace

H323Channel::H323Channel(H323Connection& conn, const H323Capability& cap, Directions dir, unsigned num)
    : connection(conn), capability(cap.Clone()), direction(dir), number(num) {}

H323Channel::~H323Channel() {
  H323Channel::Close();
  WaitForThread();
}

bool H323Channel::Open() {
  if (opened)
    return true;
  codec.reset(capability->CreateCodec(direction == IsTransmitter ? H323Codec::Encoder : H323Codec::Decoder));
  if (codec == nullptr) {
    PTRACE(2, "H323\tNo codec for " << capability->GetFormatName());
    return false;
  }
  if (!codec->Open(connection)) {
    PTRACE(2, "H323\t" << (direction == IsTransmitter ? "Transmit" : "Receive") << " channel " << number << " ("
                       << codec->GetMediaFormat() << ") refused by the connection");
    codec.reset();
    return false;
  }
  opened = true;
  return true;
}

void H323Channel::Close() {
  if (closing.exchange(true))
    return;
  if (codec != nullptr)
    codec->Close();
}

void H323Channel::WaitForThread() {
  if (thread == nullptr)
    return;
  thread->WaitForTermination();
  delete thread;
  thread = nullptr;
}

///////////////////////////////////////////////////////////////////////////////

H323_RTPChannel::H323_RTPChannel(H323Connection& conn, const H323Capability& cap, Directions dir, RTP_Session& rtp,
                                 unsigned num)
    : H323Channel(conn, cap, dir, num), session(rtp), payloadType(cap.GetPayloadType()) {
  rfc2833Sender.SetPayloadType(eventPayloadType);
}

void H323_RTPChannel::SetTelephoneEventPayloadType(unsigned type) {
  eventPayloadType = type;
  rfc2833Sender.SetPayloadType(type);
}

bool H323_RTPChannel::Open() {
  if (payloadType > RTP_DataFrame::MaxPayloadType) {
    PTRACE(2, "H323\tNo payload type for " << capability->GetFormatName());
    return false;
  }
  if (direction == IsTransmitter) {
    unsigned frames = txFrames;
    if (frames == 0 && capability->GetMainType() == H323Capability::e_Audio)
      frames = static_cast<const H323AudioCapability&>(*capability).GetTxFramesInPacket();
    txFrames = frames;
  }
  if (!H323Channel::Open())
    return false;
  if (direction == IsTransmitter) {
    if (auto* audio = dynamic_cast<H323AudioCodec*>(codec.get()); audio != nullptr && txFrames > 0)
      audio->SetFramesInPacket(txFrames);
  } else {
    session.AllowPayloadType(payloadType);
    if (eventPayloadType <= RTP_DataFrame::MaxPayloadType)
      session.AllowPayloadType(eventPayloadType);
  }
  return true;
}

bool H323_RTPChannel::Start() {
  if (!opened || closing || thread != nullptr)
    return false;
  bool transmit = direction == IsTransmitter;
  thread = PThread::Create(PNotifier::Make(this, transmit ? &H323_RTPChannel::Transmit : &H323_RTPChannel::Receive),
                           0, PThread::NoAutoDeleteThread, PThread::HighPriority,
                           transmit ? "Media Transmit" : "Media Receive");
  return thread != nullptr;
}

void H323_RTPChannel::Close() {
  H323Channel::Close();
  WaitForThread();
}

void H323_RTPChannel::Transmit(PThread&, INT) {
  PTRACE(4, "H323\tTransmitting " << codec->GetMediaFormat() << " on channel " << number);
  const unsigned packetSamples = codec->GetPacketSamples();
  using Clock = std::chrono::steady_clock;
  const auto packetTime = std::chrono::microseconds(int64_t(packetSamples) * 1000000 / RTP_Session::ClockRate);
  std::vector<BYTE> buffer(RTP_DataFrame::MaxPacketSize);
  RTP_DataFrame frame;
  DWORD timestamp = 0;
  bool silent = true;
  Clock::time_point scheduleStart;
  uint64_t packets = 0;

  while (!closing) {
    unsigned length = unsigned(buffer.size());
    if (!codec->Read(buffer.data(), length, frame)) {
      // The application's audio is over: closing its channel tells it so
      // (a VoiceXML session ends its call then).
      if (!closing) {
        PTRACE(3, "H323\tRaw channel of transmit channel " << number << " ended");
        codec->Close();
      }
      break;
    }
    if (closing)
      break;

    // A raw channel normally paces itself, and then its reads come due; one
    // that does not is held to real time here.
    Clock::time_point now = Clock::now();
    if (packets == 0)
      scheduleStart = now;
    else {
      Clock::time_point due = scheduleStart + packetTime * int64_t(packets);
      if (now + MaxEarly < due)
        std::this_thread::sleep_until(due);
      else if (now > due + MaxLag)
        scheduleStart = now - packetTime * int64_t(packets);
    }
    packets++;

    if (rfc2833Sender.GetEventFrame(frame, timestamp, packetSamples)) {
      session.WriteData(frame);
      silent = false;
    } else if (length > 0) {
      frame.SetPayloadSize(length);
      std::memcpy(frame.GetPayloadPtr(), buffer.data(), length);
      frame.SetPayloadType(payloadType);
      frame.SetMarker(silent);
      frame.SetTimestamp(timestamp);
      session.WriteData(frame);
      silent = false;
    } else
      silent = true;
    timestamp += packetSamples;
  }
  PTRACE(4, "H323\tTransmit channel " << number << " done, " << packets << " packets");
}

void H323_RTPChannel::Receive(PThread&, INT) {
  PTRACE(4, "H323\tReceiving " << codec->GetMediaFormat() << " on channel " << number);
  RTP_DataFrame frame;
  bool haveExpected = false;
  DWORD expectedTimestamp = 0;
  const bool eventsAllowed = eventPayloadType <= RTP_DataFrame::MaxPayloadType;
  unsigned foreignPackets = 0;

  while (!closing) {
    if (!session.ReadData(frame, PTimeInterval(500))) {
      if (!session.IsOpen())
        break;
      continue;
    }
    unsigned type = frame.GetPayloadType();
    if (eventsAllowed && type == eventPayloadType) {
      unsigned duration;
      char tone = rfc2833Receiver.OnPacket(frame, duration);
      if (tone != '\0')
        connection.OnUserInputTone(tone, duration / (RTP_Session::ClockRate / 1000), number, frame.GetTimestamp());
      continue;
    }
    if (type != payloadType) {
      // Not what was negotiated for this channel: the codec would take it for its own.
      if (foreignPackets++ < 5 || foreignPackets % 1000 == 0)
        PTRACE(2, "H323\tReceive channel " << number << " dropped a packet of payload type " << type << ", expecting "
                                             << payloadType << "; " << foreignPackets << " so far");
      continue;
    }

    DWORD timestamp = frame.GetTimestamp();
    if (haveExpected) {
      int32_t gap = int32_t(timestamp - expectedTimestamp);
      if (gap > 0 && gap <= MaxGapSamples && !codec->WriteSilence(unsigned(gap)))
        break;
    }
    unsigned written;
    if (!codec->Write(frame.GetPayloadPtr(), unsigned(frame.GetPayloadSize()), frame, written)) {
      if (!closing) {
        PTRACE(3, "H323\tRaw channel of receive channel " << number << " ended");
        codec->Close();
      }
      break;
    }
    expectedTimestamp = timestamp + codec->GetLastSamples();
    haveExpected = true;
  }
  PTRACE(4, "H323\tReceive channel " << number << " done");
}
