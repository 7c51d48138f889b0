/*
 * Carries audio between a codec and an RTP session, one direction per channel. Open makes the
 * codec and settles packet size and payload types, and Start then hands the channel to the media
 * engine or runs Transmit or Receive on a thread of its own. PrepareFrame and HandlePacket each
 * deal with a single packet and keep the timestamp state between calls, while the thread loops add
 * only waiting and pacing. Close can come from another thread: it raises closing, which the loops
 * test, and closes the codec to release a blocked transfer.
 */
#include "telvane/channel.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "telvane/connection.h"
#include "telvane/mediaengine.h"

namespace {
// Gaps in the received timestamps up to this are filled with silence, so
// that what is written keeps time with what was sent; bigger jumps resync.
constexpr int32_t MaxGapSamples = RTP_Session::ClockRate;
// A sender this far behind its schedule starts a new one instead of bursting.
constexpr std::chrono::milliseconds MaxLag(200);
// A read that comes back this close to its due time came from a paced channel.
constexpr std::chrono::microseconds MaxEarly(500);
// Threads of channels the engine cannot drive: deep enough for the codecs.
constexpr PINDEX MediaThreadStackSize = 256 * 1024;
}  // namespace

H323Channel::H323Channel(H323Connection& conn, const H323Capability& cap, Directions dir, unsigned num)
    : connection(conn), capability(cap.Clone()), direction(dir), number(num) {}

// Closing comes before waiting, because a media thread may be blocked in the raw channel and would
// not end by itself.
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
    // The codec is dropped on refusal, so opened stays false, Start refuses to run, and another
    // Open begins with a fresh codec.
    codec.reset();
    return false;
  }
  opened = true;
  return true;
}

void H323Channel::Close() {
  // The first caller does the closing and later ones return at once. The flag is never lowered
  // again, so a closed channel cannot be started anew.
  if (closing.exchange(true))
    return;
  if (codec != nullptr)
    codec->Close();
}

void H323Channel::WaitForThread() {
  if (thread == nullptr)
    return;
  thread->WaitForTermination();
  // The thread is created without auto-delete so that it can be waited for and deleted here. The
  // null pointer lets Close and the base destructor both call this.
  delete thread;
  thread = nullptr;
}

///////////////////////////////////////////////////////////////////////////////

H323_RTPChannel::H323_RTPChannel(H323Connection& conn, const H323Capability& cap, Directions dir, RTP_Session& rtp,
                                 unsigned num)
    : H323Channel(conn, cap, dir, num), session(rtp), payloadType(cap.GetPayloadType()) {
  rfc2833Sender.SetPayloadType(eventPayloadType);
}

H323_RTPChannel::~H323_RTPChannel() { H323_RTPChannel::Close(); }

// On a receiver, call this before Open, which is where the session is told to let the type in.
void H323_RTPChannel::SetTelephoneEventPayloadType(unsigned type) {
  eventPayloadType = type;
  rfc2833Sender.SetPayloadType(type);
}

bool H323_RTPChannel::Open() {
  // A capability with no static type reports 128 and is refused here, so a dynamic type has to be
  // set with SetPayloadType before Open.
  if (payloadType > RTP_DataFrame::MaxPayloadType) {
    PTRACE(2, "H323\tNo payload type for " << capability->GetFormatName());
    return false;
  }
  if (direction == IsTransmitter) {
    // Zero means that no packet size was set, and the capability's own is used: 20 for G.711 with
    // its 1 ms frames, which makes 20 ms packets.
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
    // An event type above the maximum turns telephone-events off for this channel; HandlePacket
    // makes the same test.
    if (eventPayloadType <= RTP_DataFrame::MaxPayloadType)
      session.AllowPayloadType(eventPayloadType);
  }
  return true;
}

bool H323_RTPChannel::Start() {
  if (!opened || closing || thread != nullptr || engineDriven)
    return false;
  // The codec goes into driven mode before the engine gets the channel, as the pool may use it
  // from then on. If the engine declines, the codec stays driven and the thread below works with
  // it that way.
  if (auto* udp = dynamic_cast<RTP_UDP*>(&session); udp != nullptr && codec->StartDriven()) {
    engineDriven = H323MediaEngine::Instance().AttachChannel(*udp, *this);
    if (engineDriven) {
      PTRACE(4, "H323\t" << (direction == IsTransmitter ? "Transmit" : "Receive") << " channel " << number << " ("
                          << codec->GetMediaFormat() << ") served by the media engine");
      return true;
    }
  }
  bool transmit = direction == IsTransmitter;
  thread = PThread::Create(PNotifier::Make(this, transmit ? &H323_RTPChannel::Transmit : &H323_RTPChannel::Receive),
                           0, PThread::NoAutoDeleteThread, PThread::HighPriority,
                           transmit ? "Media Transmit" : "Media Receive", MediaThreadStackSize);
  return thread != nullptr;
}

void H323_RTPChannel::Close() {
  // The flag stays set after detaching, so the Close made by the destructor detaches a second
  // time.
  if (engineDriven) {
    // The pool lets go of the channel before its codec closes.
    if (auto* udp = dynamic_cast<RTP_UDP*>(&session); udp != nullptr)
      H323MediaEngine::Instance().DetachChannel(*udp, *this);
  }
  H323Channel::Close();
  WaitForThread();
  // Queued work is cancelled last: until the thread has ended, HandlePacket can still queue tasks
  // that hold this channel.
  if (codec != nullptr)
    H323MediaEngine::CancelOffPool(codec.get());
  H323MediaEngine::CancelOffPool(this);
}

// With a clock of 8000, a packet of 160 samples gives 160 * 1000000 / 8000 = 20000 microseconds.
int64_t H323_RTPChannel::GetPacketMicros() const {
  return int64_t(codec->GetPacketSamples()) * 1000000 / RTP_Session::ClockRate;
}

void H323_RTPChannel::OnRawChannelEnded() {
  // Closing the raw channel tells the application its audio is over (a
  // VoiceXML session ends its call then), which must not run on the pool.
  H323MediaEngine::RunOffPool(this, [this] {
    // The task runs later, so Close may have come first and closed the codec already.
    if (!closing) {
      PTRACE(3, "H323\tRaw channel of " << (direction == IsTransmitter ? "transmit" : "receive") << " channel "
                                        << number << " ended");
      codec->Close();
    }
  });
}

H323_RTPChannel::TransmitResult H323_RTPChannel::PrepareFrame(RTP_DataFrame& frame) {
  const unsigned packetSamples = codec->GetPacketSamples();
  // The previous packet shrank the payload, so the full room is restored before each read. length
  // goes in as that room and comes back as the bytes encoded.
  frame.SetPayloadSize(RTP_DataFrame::MaxPacketSize - RTP_DataFrame::MinHeaderSize);
  unsigned length = unsigned(frame.GetPayloadSize());
  if (!codec->Read(frame.GetPayloadPtr(), length, frame))
    return TransmitEnded;
  if (closing)
    return TransmitEnded;
  TransmitResult result = TransmitPacket;
  // A telephone-event takes the place of the audio of this packet time. The codec has been read
  // all the same, which keeps the raw channel moving while a tone is sent.
  if (rfc2833Sender.GetEventFrame(frame, txTimestamp, packetSamples))
    txSilent = false;
  else if (length > 0) {
    frame.SetPayloadSize(length);
    frame.SetPayloadType(payloadType);
    // The marker shows the start of a talk burst. txSilent begins as true, so the first audio
    // packet carries it unless an event went out before.
    frame.SetMarker(txSilent);
    frame.SetTimestamp(txTimestamp);
    txSilent = false;
  } else {
    txSilent = true;
    result = TransmitNothing;
  }
  // Time advances in silence too. With 160-sample packets sent at 0 and 160 and two silent ones
  // after them, the next goes out at 640, and the receiver sees how long the pause was.
  txTimestamp += packetSamples;
  return result;
}

void H323_RTPChannel::Transmit(PThread&, INT) {
  PTRACE(4, "H323\tTransmitting " << codec->GetMediaFormat() << " on channel " << number);
  using Clock = std::chrono::steady_clock;
  const auto packetTime = std::chrono::microseconds(GetPacketMicros());
  RTP_DataFrame frame(RTP_DataFrame::MaxPacketSize - RTP_DataFrame::MinHeaderSize);
  Clock::time_point scheduleStart;
  uint64_t packets = 0;

  while (!closing) {
    TransmitResult result = PrepareFrame(frame);
    if (result == TransmitEnded) {
      // The application's audio is over: closing its channel tells it so
      // (a VoiceXML session ends its call then).
      if (!closing) {
        PTRACE(3, "H323\tRaw channel of transmit channel " << number << " ended");
        codec->Close();
      }
      break;
    }

    // A raw channel normally paces itself, and then its reads come due; one
    // that does not is held to real time here.
    Clock::time_point now = Clock::now();
    if (packets == 0)
      scheduleStart = now;
    else {
      // Due times count from the start of the schedule, so small errors do not add up. With 20 ms
      // packets, number 50 is due at 1000 ms: at 990 it waits, at 1100 it goes at once to catch
      // up, and at 1300 the start moves on by 300 ms.
      Clock::time_point due = scheduleStart + packetTime * int64_t(packets);
      if (now + MaxEarly < due)
        std::this_thread::sleep_until(due);
      else if (now > due + MaxLag)
        scheduleStart = now - packetTime * int64_t(packets);
    }
    // Silent packet times count as well, since the due time is worked out from this number.
    packets++;
    if (result == TransmitPacket)
      session.WriteData(frame);
  }
  PTRACE(4, "H323\tTransmit channel " << number << " done, " << packets << " packets");
}

// Returning true means carry on, also for packets that were dropped or were events; false is kept
// for a raw channel that has ended.
bool H323_RTPChannel::HandlePacket(RTP_DataFrame& frame) {
  unsigned type = frame.GetPayloadType();
  if (eventPayloadType <= RTP_DataFrame::MaxPayloadType && type == eventPayloadType) {
    unsigned duration;
    char tone = rfc2833Receiver.OnPacket(frame, duration);
    if (tone != '\0') {
      const DWORD timestamp = frame.GetTimestamp();
      // The duration is in timestamp units: 800 at a clock of 8000 is 100 ms.
      const unsigned ms = duration / (RTP_Session::ClockRate / 1000);
      H323MediaEngine::RunOffPool(
          this, [this, tone, ms, timestamp] { connection.OnUserInputTone(tone, ms, number, timestamp); });
    }
    // Events leave expectedTimestamp alone, so the audio they replaced shows up as a gap at the
    // next audio packet and is filled with silence.
    return true;
  }
  if (type != payloadType) {
    // Not what was negotiated for this channel: the codec would take it for its own.
    if (foreignPackets++ < 5 || foreignPackets % 1000 == 0)
      PTRACE(2, "H323\tReceive channel " << number << " dropped a packet of payload type " << type << ", expecting "
                                           << payloadType << "; " << foreignPackets << " so far");
    return true;
  }

  DWORD timestamp = frame.GetTimestamp();
  if (haveExpected) {
    // The signed difference survives the wrap of the 32-bit timestamp: 0x90 after an expected
    // 0xFFFFFFF0 is a gap of 160. A late or repeated packet gives a negative or zero gap and is
    // written without silence.
    int32_t gap = int32_t(timestamp - expectedTimestamp);
    if (gap > 0 && gap <= MaxGapSamples && !codec->WriteSilence(unsigned(gap)))
      return false;
  }
  unsigned written;
  if (!codec->Write(frame.GetPayloadPtr(), unsigned(frame.GetPayloadSize()), frame, written))
    return false;
  // This must follow Write, because WriteSilence sets the sample count too. A broken payload
  // counts as 0 samples, so the next packet's gap covers its time with silence.
  expectedTimestamp = timestamp + codec->GetLastSamples();
  haveExpected = true;
  return true;
}

void H323_RTPChannel::Receive(PThread&, INT) {
  PTRACE(4, "H323\tReceiving " << codec->GetMediaFormat() << " on channel " << number);
  RTP_DataFrame frame;

  while (!closing) {
    // The session is shared with the other direction and Close leaves it open, so the wait is cut
    // to 500 ms for closing to be noticed. A failed read ends the loop only when the session
    // itself is closed.
    if (!session.ReadData(frame, PTimeInterval(500))) {
      if (!session.IsOpen())
        break;
      continue;
    }
    if (!HandlePacket(frame)) {
      if (!closing) {
        PTRACE(3, "H323\tRaw channel of receive channel " << number << " ended");
        codec->Close();
      }
      break;
    }
  }
  PTRACE(4, "H323\tReceive channel " << number << " done");
}
