// A datagram on a call's RTP or RTCP port: the packet checks, the receive
// bookkeeping, telephone-events and RTCP compound packets.
#include <algorithm>

#include <telvane/rfc2833.h>
#include <telvane/rtp.h>

namespace {

// The receive bookkeeping of a session, without sockets.
class Session : public RTP_Session {
 public:
  Session() : RTP_Session(1) {}
  bool ReadData(RTP_DataFrame&, const PTimeInterval&) override { return false; }
  bool WriteData(RTP_DataFrame&) override { return false; }
  void Close() override {}
  bool IsOpen() const override { return true; }
  bool Receive(const RTP_DataFrame& frame) { return CheckReceived(frame); }
  void Report() {
    RTCP_Packet::ReportBlock block;
    BuildReportBlock(block);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Session session;
  static RFC2833_Receiver events;

  // Several packets may be packed into one input: a length octet before each.
  size_t pos = 0;
  while (pos < size) {
    size_t length = data[pos];
    pos++;
    length = std::min(length, size - pos);
    RTP_DataFrame frame;
    frame.assign(data + pos, data + pos + length);
    frame.resize(RTP_DataFrame::MaxPacketSize);
    if (frame.SetPacketSize(length) && session.Receive(frame)) {
      unsigned duration;
      events.OnPacket(frame, duration);
    }
    RTCP_Packet::Handler handler;
    handler.onCName = [](DWORD, const PString& name) { (void)name.GetLength(); };
    RTCP_Packet::Parse(data + pos, length, handler);
    pos += length;
  }
  session.Report();
  return 0;
}
