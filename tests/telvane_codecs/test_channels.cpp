// Logical channels between an RTP session and the codecs: which raw channel
// each codec ends up with, and what a receiver lets through to its codec.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "codec_support.h"
#include "telvane/channel.h"
#include "telvane/connection.h"
#include "telvane/dtmf_inband.h"
#include "telvane/endpoint.h"

using namespace codectest;

namespace {

// Hands the receiver the packets a test puts in, as a UDP session would
// once they passed its own checks.
class QueuedSession : public RTP_Session {
 public:
  QueuedSession() : RTP_Session(1) {}
  void Push(const RTP_DataFrame& frame) {
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(frame);
    ready.notify_all();
  }
  // Blocks until a packet arrives, the session closes or the timeout passes; the last two return
  // false. A close wins over packets still queued, which are then not delivered.
  bool ReadData(RTP_DataFrame& frame, const PTimeInterval& timeout) override {
    std::unique_lock<std::mutex> lock(mutex);
    ready.wait_for(lock, std::chrono::milliseconds(timeout.GetMilliSeconds()),
                   [this] { return closed || !queue.empty(); });
    if (closed || queue.empty())
      return false;
    frame = queue.front();
    queue.pop_front();
    return true;
  }
  // Reports success and drops the packet, which is enough for the transmit cases.
  bool WriteData(RTP_DataFrame&) override { return true; }
  void Close() override {
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex so that a reader which has just found the queue empty cannot miss the
    // wake-up. The flag is atomic as well because IsOpen reads it without the lock.
    closed = true;
    ready.notify_all();
  }
  bool IsOpen() const override { return !closed; }
  // True once the last packet has been taken out, which is earlier than the moment its audio
  // reaches the sink.
  bool Drained() {
    std::lock_guard<std::mutex> lock(mutex);
    return queue.empty();
  }

 private:
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<RTP_DataFrame> queue;
  std::atomic<bool> closed{false};
};

// Gives every codec the test's channels.
class ChannelConnection : public H323Connection {
 public:
  explicit ChannelConnection(H323EndPoint& endpoint) : H323Connection(endpoint, 1) {}
  bool OnOpenAudioChannel(bool isEncoding, unsigned, H323AudioCodec& codec) override {
    // False leaves ownership here: both channels are members of the connection, so the connection
    // has to outlive the codec.
    return isEncoding ? codec.AttachChannel(&source, false) : codec.AttachChannel(&sink, false);
  }
  // 4800 zero bytes are 2400 samples of silence, 300 ms at 8 kHz.
  MemorySource source{std::vector<BYTE>(4800, 0)};
  MemorySink sink;
};

RTP_DataFrame Packet(unsigned payloadType, DWORD timestamp, const std::vector<BYTE>& payload) {
  RTP_DataFrame frame(PINDEX(payload.size()));
  frame.SetPayloadType(payloadType);
  frame.SetTimestamp(timestamp);
  std::copy(payload.begin(), payload.end(), frame.GetPayloadPtr());
  return frame;
}

struct RawChannelCase {
  const char* name;
  // A function and not an object, so each case builds its own capability when its turn comes.
  std::function<H323Capability*()> make;
  H323Channel::Directions direction;
  bool listensForTones;
};

TEST(ChannelCodecs, DecodersOfPCMListenForTonesAndCodedFramesGoStraightThrough) {
  const RawChannelCase cases[] = {
      {"G.711 receive", [] { return new H323_G711Capability(H323_G711Capability::ALaw); }, H323Channel::IsReceiver, true},
      {"GSM receive", [] { return new H323_GSM0610Capability; }, H323Channel::IsReceiver, true},
      {"G.729A receive", [] { return new H323_G729Capability(true); }, H323Channel::IsReceiver, true},
      {"G.723.1 receive", [] { return new H323_G7231Capability; }, H323Channel::IsReceiver, false},
      {"GSM transmit", [] { return new H323_GSM0610Capability; }, H323Channel::IsTransmitter, false},
      {"G.723.1 transmit", [] { return new H323_G7231Capability; }, H323Channel::IsTransmitter, false},
  };
  H323EndPoint endpoint;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the channel, the connection, session and capability are destroyed after it,
    // so the references it was given stay valid.
    ChannelConnection connection(endpoint);
    QueuedSession session;
    std::unique_ptr<H323Capability> capability(c.make());
    H323_RTPChannel channel(connection, *capability, c.direction, session, 1);
    ASSERT_TRUE(channel.Open());
    PChannel* raw = channel.GetCodec()->GetRawDataChannel();
    // Both arms are cast to PChannel* because pointers to two different classes have no common
    // type in a conditional expression.
    PChannel* own = c.direction == H323Channel::IsReceiver ? static_cast<PChannel*>(&connection.sink)
                                                           : static_cast<PChannel*>(&connection.source);
    if (c.listensForTones) {
      auto* tap = dynamic_cast<H323InBandDTMFChannel*>(raw);
      ASSERT_NE(tap, nullptr);
      // Finding the tap is not enough: it must also pass its writes on to the connection's sink,
      // or the decoded audio would go elsewhere.
      EXPECT_EQ(tap->GetWriteChannel(), own);
    } else
      EXPECT_EQ(raw, own);
    channel.Close();
  }
}

TEST(ChannelReceive, PacketsOfAnotherPayloadTypeNeverReachTheCodec) {
  H323EndPoint endpoint;
  ChannelConnection connection(endpoint);
  QueuedSession session;
  H323_RTPChannel channel(connection, H323_GSM0610Capability(), H323Channel::IsReceiver, session, 1);
  ASSERT_TRUE(channel.Open());
  ASSERT_TRUE(channel.Start());

  // 33 bytes each: a GSM frame whichever type the header names. The
  // intruder carries the timestamp of the frame after it, so that taking it
  // would add a frame of audio rather than fill a gap.
  std::vector<BYTE> frame(33, 0x55);
  // The high nibble d is the signature that opens a GSM 06.10 frame, so the payload itself gives
  // no reason to reject a packet.
  frame[0] = 0xd5;
  session.Push(Packet(RTP_DataFrame::GSM, 0, frame));
  session.Push(Packet(RTP_DataFrame::PCMU, 160, frame));
  session.Push(Packet(RTP_DataFrame::G729, 160, frame));
  session.Push(Packet(RTP_DataFrame::GSM, 160, frame));
  // Waits at most 200 times 10 ms, about two seconds, so a receiver that stops reading fails the
  // test instead of hanging it.
  for (int i = 0; i < 200 && !session.Drained(); i++)
    PThread::Sleep(PTimeInterval(10));
  // An empty queue still leaves the last packet to be decoded, and an intruder needs the same time
  // to show up in the sink.
  PThread::Sleep(PTimeInterval(50));
  channel.Close();

  // Two GSM frames of 160 samples each make two writes and 320 samples. One accepted intruder
  // decoded as a frame would make it three writes and 480.
  EXPECT_EQ(connection.sink.writes.size(), 2u);
  EXPECT_EQ(connection.sink.Samples().size(), 320u);
}

}  // namespace
