/*
 * Turns RTP and RTCP between wire bytes and structures, and keeps one session's sending and
 * receiving books. Outgoing audio is stamped and counted before it reaches the data socket;
 * incoming datagrams pass address, format, payload type and sequence checks before a reader gets
 * them. Reports are built from those same counters, which statsMutex guards, while remoteMutex
 * guards the peer's address and ports. A session must be opened and told its remote address before
 * media can flow, and it cannot be opened again after it is closed.
 */
#include "telvane/rtp.h"

#include "telvane/mediaengine.h"

#include <cmath>
#include <sys/time.h>

namespace {

// Both limits are distances in sequence numbers, applied modulo 65536 in CheckReceived.
constexpr DWORD MaxDropout = 3000;   // RFC 3550 A.1
constexpr DWORD MaxMisorder = 100;
constexpr DWORD NTPEpochOffset = 2208988800u;  // 1900 to 1970

// The bytes are widened to DWORD before the shift, since shifting a promoted int by 24 could reach
// its sign bit. The caller must have checked that four bytes are there.
inline DWORD Get32(const BYTE* p) { return (DWORD(p[0]) << 24) | (DWORD(p[1]) << 16) | (DWORD(p[2]) << 8) | p[3]; }
inline WORD Get16(const BYTE* p) { return WORD((p[0] << 8) | p[1]); }
inline void Put32(BYTE* p, DWORD v) {
  p[0] = BYTE(v >> 24);
  p[1] = BYTE(v >> 16);
  p[2] = BYTE(v >> 8);
  p[3] = BYTE(v);
}
inline void Append32(PBYTEArray& a, DWORD v) {
  BYTE b[4];
  Put32(b, v);
  a.insert(a.end(), b, b + 4);
}

// Gives wall-clock time in NTP form, seconds since 1900 plus a fraction in units of 1/2^32 second.
// The microseconds go to 64 bits before the shift, which would overflow 32; 500000 us becomes
// 0x80000000.
void NTPNow(DWORD& seconds, DWORD& fraction) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  seconds = DWORD(tv.tv_sec) + NTPEpochOffset;
  fraction = DWORD((uint64_t(tv.tv_usec) << 32) / 1000000);
}

// Starts an RTCP packet; the length word is filled in by EndPacket.
PINDEX BeginPacket(PBYTEArray& packet, unsigned count, unsigned type) {
  // The start is kept as an index, not a pointer, because appending may move the buffer, and
  // because a compound packet may already hold other packets before this one.
  PINDEX start = packet.size();
  packet.push_back(BYTE(0x80 | (count & 0x1f)));
  packet.push_back(BYTE(type));
  packet.push_back(0);
  packet.push_back(0);
  return start;
}

// Must follow the last append of the packet begun at `start`, before another packet is begun, as
// it measures to the end of the buffer.
void EndPacket(PBYTEArray& packet, PINDEX start) {
  while ((packet.size() - start) % 4 != 0)
    packet.push_back(0);
  // RTCP counts length in 32-bit words less one: a sender report without a block is 28 bytes, so
  // the word holds 6.
  PINDEX words = (packet.size() - start) / 4 - 1;
  packet[start + 2] = BYTE(words >> 8);
  packet[start + 3] = BYTE(words);
}

void AppendBlock(PBYTEArray& packet, const RTCP_Packet::ReportBlock& block) {
  Append32(packet, block.ssrc);
  // The wire field has 24 bits, so the count is held at its limits instead of wrapping to the
  // opposite sign. Masking then keeps the two's complement form: -1 goes out as 0xffffff.
  int32_t lost = std::clamp<int32_t>(block.cumulativeLost, -0x800000, 0x7fffff);
  Append32(packet, (DWORD(block.fractionLost) << 24) | (DWORD(lost) & 0xffffff));
  Append32(packet, block.extendedSequence);
  Append32(packet, block.jitter);
  Append32(packet, block.lastSR);
  Append32(packet, block.delaySinceLastSR);
}

// Reads 24 bytes without a length check; Parse tests the body length against the block count
// first.
RTCP_Packet::ReportBlock ParseBlock(const BYTE* p) {
  RTCP_Packet::ReportBlock block;
  block.ssrc = Get32(p);
  block.fractionLost = p[4];
  DWORD lost = Get32(p + 4) & 0xffffff;
  // Extends the sign of the 24-bit count: 0xffffff becomes -1, which a peer may report when it
  // received more packets than it expected.
  block.cumulativeLost = (lost & 0x800000) != 0 ? int32_t(lost | 0xff000000) : int32_t(lost);
  block.extendedSequence = Get32(p + 8);
  block.jitter = Get32(p + 12);
  block.lastSR = Get32(p + 16);
  block.delaySinceLastSR = Get32(p + 20);
  return block;
}

}  // namespace

///////////////////////////////////////////////////////////////////////////////

RTP_DataFrame::RTP_DataFrame(PINDEX size) {
  // The buffer must get its size first, since the header bytes set after this do not exist before.
  SetPayloadSize(size);
  (*this)[0] = 0x80;
}

void RTP_DataFrame::SetMarker(bool marker) {
  if (marker)
    (*this)[1] |= 0x80;
  else
    (*this)[1] &= 0x7f;
}

// The marker shares this byte, so its top bit is kept and the type is cut to seven bits.
void RTP_DataFrame::SetPayloadType(unsigned type) { (*this)[1] = BYTE(((*this)[1] & 0x80) | (type & 0x7f)); }

WORD RTP_DataFrame::GetSequenceNumber() const { return Get16(data() + 2); }

void RTP_DataFrame::SetSequenceNumber(WORD number) {
  (*this)[2] = BYTE(number >> 8);
  (*this)[3] = BYTE(number);
}

DWORD RTP_DataFrame::GetTimestamp() const { return Get32(data() + 4); }
void RTP_DataFrame::SetTimestamp(DWORD timestamp) { Put32(data() + 4, timestamp); }
DWORD RTP_DataFrame::GetSyncSource() const { return Get32(data() + 8); }
void RTP_DataFrame::SetSyncSource(DWORD ssrc) { Put32(data() + 8, ssrc); }

// Resizing may move the buffer, so a payload pointer taken earlier must be fetched again. Marker,
// payload type, sequence number and timestamp keep their values.
void RTP_DataFrame::SetPayloadSize(PINDEX size) {
  // An empty buffer needs its header bytes before the next step can read byte 0.
  if (this->size() < MinHeaderSize)
    resize(MinHeaderSize, 0);
  // Outgoing packets carry no CSRCs, extension or padding.
  (*this)[0] = BYTE(((*this)[0] & 0xc0));
  headerSize = MinHeaderSize;
  payloadSize = size;
  packetSize = headerSize + size;
  resize(packetSize);
}

// Works on bytes already in the buffer and does not shrink it, so after a receive GetPacketSize,
// not size(), tells where the packet ends. The sizes are cleared first, so a refused packet shows
// no payload.
bool RTP_DataFrame::SetPacketSize(PINDEX length) {
  headerSize = MinHeaderSize;
  payloadSize = 0;
  packetSize = 0;
  if (length < MinHeaderSize || length > size())
    return false;
  const BYTE* p = data();
  if ((p[0] >> 6) != 2)
    return false;
  // Each CSRC adds four bytes, and an extension adds a four-byte header plus the words it
  // announces. Two CSRCs and a one-word extension give 12 + 8 + 4 + 4 = 28.
  PINDEX header = MinHeaderSize + 4 * (p[0] & 0x0f);
  if ((p[0] & 0x10) != 0) {
    // The extension's own length field must lie inside the packet before it is read.
    if (header + 4 > length)
      return false;
    header += 4 + 4 * PINDEX(Get16(p + header + 2));
  }
  // This also keeps `length - header` below from going under zero.
  if (header > length)
    return false;
  PINDEX padding = 0;
  if ((p[0] & 0x20) != 0) {
    // The last byte counts the padding including itself, so zero is invalid. Padding may fill
    // everything after the header, which leaves an empty payload.
    padding = p[length - 1];
    if (padding == 0 || padding > length - header)
      return false;
  }
  headerSize = header;
  payloadSize = length - header - padding;
  packetSize = length;
  return true;
}

///////////////////////////////////////////////////////////////////////////////

bool RTCP_Packet::Parse(const BYTE* data, PINDEX length, const Handler& handler) {
  if (data == nullptr || length < 4 || length % 4 != 0)
    return false;
  // First packet of a compound: version 2, no padding, SR or RR.
  if ((data[0] & 0xe0) != 0x80 || (data[1] != SenderReport && data[1] != ReceiverReport))
    return false;

  // One thing to report, held back until the whole compound has passed. `ssrc` is the reporter for
  // a Block and the described or leaving source for CName and Bye; an SR carries its source in
  // `info`.
  struct Event {
    enum Kind { SR, Block, CName, Bye } kind;
    SenderInfo info;
    DWORD ssrc;
    ReportBlock block;
    PString text;
  };
  // Collecting first and calling the handlers afterwards is what keeps a packet with a bad tail
  // from being reported in part.
  std::vector<Event> events;

  PINDEX pos = 0;
  while (pos < length) {
    if (length - pos < 4)
      return false;
    const BYTE* p = data + pos;
    if ((p[0] >> 6) != 2)
      return false;
    // The length word excludes the header word, so 6 means 28 bytes. The result is at least 4,
    // which guarantees that the loop moves on.
    PINDEX packetLength = (PINDEX(Get16(p + 2)) + 1) * 4;
    if (packetLength > length - pos)
      return false;
    PINDEX bodyLength = packetLength;
    bool last = pos + packetLength == length;
    if ((p[0] & 0x20) != 0) {
      // Padding may stand only on the last packet of a compound, and its count byte is the final
      // byte.
      if (!last)
        return false;
      BYTE padding = p[packetLength - 1];
      if (padding == 0 || padding > packetLength - 4)
        return false;
      // From here the checks use the length without padding, so padding bytes cannot pass for
      // report blocks or items.
      bodyLength -= padding;
    }
    unsigned count = p[0] & 0x1f;
    switch (p[1]) {
      case SenderReport: {
        // A sender report has 28 fixed bytes and 24 for each block, so one block needs 52. Bytes
        // beyond that are accepted and ignored.
        if (bodyLength < 28 + 24 * PINDEX(count))
          return false;
        Event e{Event::SR, {}, 0, {}, {}};
        e.info.ssrc = Get32(p + 4);
        e.info.ntpSeconds = Get32(p + 8);
        e.info.ntpFraction = Get32(p + 12);
        e.info.rtpTimestamp = Get32(p + 16);
        e.info.packetCount = Get32(p + 20);
        e.info.octetCount = Get32(p + 24);
        events.push_back(e);
        for (unsigned i = 0; i < count; i++)
          events.push_back(Event{Event::Block, {}, e.info.ssrc, ParseBlock(p + 28 + 24 * i), {}});
        break;
      }
      case ReceiverReport: {
        if (bodyLength < 8 + 24 * PINDEX(count))
          return false;
        DWORD reporter = Get32(p + 4);
        for (unsigned i = 0; i < count; i++)
          events.push_back(Event{Event::Block, {}, reporter, ParseBlock(p + 8 + 24 * i), {}});
        break;
      }
      case SourceDescription: {
        // Offsets of chunks and items count from the start of this packet, whose header takes the
        // first four bytes.
        PINDEX chunk = 4;
        for (unsigned i = 0; i < count; i++) {
          if (bodyLength < chunk + 4)
            return false;
          DWORD ssrc = Get32(p + chunk);
          PINDEX item = chunk + 4;
          // Walks type, length, text items up to the null that ends the chunk. Running out of body
          // before that null rejects the whole compound.
          for (;;) {
            if (item >= bodyLength)
              return false;
            BYTE type = p[item];
            if (type == SDES_END) {
              item++;
              break;
            }
            // The first test makes sure that the length byte can be read before the second one
            // uses it.
            if (item + 2 > bodyLength || item + 2 + p[item + 1] > bodyLength)
              return false;
            if (type == SDES_CNAME) {
              PString cname;
              for (PINDEX k = 0; k < p[item + 1]; k++) {
                char c = char(p[item + 2 + k]);
                // Keeps printable ASCII and drops other bytes without rejecting the packet. Bytes
                // from 0x80 up fail the test whether char is signed or not.
                if (c >= 0x20 && c < 0x7f)
                  cname += c;
              }
              events.push_back(Event{Event::CName, {}, ssrc, {}, cname});
            }
            item += 2 + p[item + 1];
          }
          // The next chunk starts on a 32-bit boundary. A six-character CNAME in the first chunk
          // has its null at offset 16, so `item` is 17 and the next chunk begins at 20.
          chunk = (item + 3) & ~PINDEX(3);
        }
        break;
      }
      case Goodbye: {
        // Any text giving the reason for leaving follows the sources and is not read.
        if (bodyLength < 4 + 4 * PINDEX(count))
          return false;
        for (unsigned i = 0; i < count; i++)
          events.push_back(Event{Event::Bye, {}, Get32(p + 4 + 4 * i), {}, {}});
        break;
      }
      default:
        break;  // APP and newer types are skipped
    }
    pos += packetLength;
  }

  // Handlers run in packet order on the caller's thread; an empty one means that the caller does
  // not want that kind.
  for (const Event& e : events) {
    switch (e.kind) {
      case Event::SR:
        if (handler.onSenderReport)
          handler.onSenderReport(e.info);
        break;
      case Event::Block:
        if (handler.onReportBlock)
          handler.onReportBlock(e.ssrc, e.block);
        break;
      case Event::CName:
        if (handler.onCName)
          handler.onCName(e.ssrc, e.text);
        break;
      case Event::Bye:
        if (handler.onGoodbye)
          handler.onGoodbye(e.ssrc);
        break;
    }
  }
  return true;
}

// A compound must begin with this or a receiver report, so one of them has to be appended to the
// empty buffer before the CNAME or goodbye. A null `block` gives a report with a count of 0.
void RTCP_Packet::AppendSenderReport(PBYTEArray& packet, const SenderInfo& info, const ReportBlock* block) {
  PINDEX start = BeginPacket(packet, block != nullptr ? 1 : 0, SenderReport);
  Append32(packet, info.ssrc);
  Append32(packet, info.ntpSeconds);
  Append32(packet, info.ntpFraction);
  Append32(packet, info.rtpTimestamp);
  Append32(packet, info.packetCount);
  Append32(packet, info.octetCount);
  if (block != nullptr)
    AppendBlock(packet, *block);
  EndPacket(packet, start);
}

void RTCP_Packet::AppendReceiverReport(PBYTEArray& packet, DWORD ssrc, const ReportBlock* block) {
  PINDEX start = BeginPacket(packet, block != nullptr ? 1 : 0, ReceiverReport);
  Append32(packet, ssrc);
  if (block != nullptr)
    AppendBlock(packet, *block);
  EndPacket(packet, start);
}

void RTCP_Packet::AppendCName(PBYTEArray& packet, DWORD ssrc, const PString& cname) {
  PINDEX start = BeginPacket(packet, 1, SourceDescription);
  Append32(packet, ssrc);
  // The item's length is a single byte, so longer names are cut at 255 characters.
  PString text = cname.Left(255);
  packet.push_back(SDES_CNAME);
  packet.push_back(BYTE(text.GetLength()));
  packet.insert(packet.end(), text.c_str(), text.c_str() + text.GetLength());
  // The item list ends with at least one null octet, then pads to 32 bits.
  packet.push_back(SDES_END);
  EndPacket(packet, start);
}

void RTCP_Packet::AppendGoodbye(PBYTEArray& packet, DWORD ssrc) {
  PINDEX start = BeginPacket(packet, 1, Goodbye);
  Append32(packet, ssrc);
  EndPacket(packet, start);
}

///////////////////////////////////////////////////////////////////////////////

RTP_PortRange::RTP_PortRange(WORD b, WORD m) : base(0), max(0), next(0) { Set(b, m); }

void RTP_PortRange::Set(WORD b, WORD m) {
  PWaitAndSignal lock(mutex);
  // RTP takes the even port, so an odd base moves down by one: 5001 becomes 5000.
  b = WORD(b & ~1u);
  // The constructor comes through here with all fields at zero, so a refused range there leaves no
  // ports at all and Open fails without trying any.
  if (b == 0 || m <= b)
    return;
  base = b;
  max = m;
  next = base;
}

// Starts where the previous call stopped. The lock covers only the choice of a port, not the
// binding, so concurrent calls try different pairs without waiting on each other's sockets.
bool RTP_PortRange::Open(PUDPSocket& data, PUDPSocket& control, const PIPSocket::Address& bind) {
  unsigned attempts;
  {
    PWaitAndSignal lock(mutex);
    // Counts whole pairs, so one call tries about one full round: 16384 to 32767 gives 8192
    // attempts.
    attempts = (unsigned(max) - base + 1) / 2;
  }
  for (unsigned i = 0; i < attempts; i++) {
    WORD port;
    {
      PWaitAndSignal lock(mutex);
      port = next;
      next = WORD(next + 2);
      // The first test catches the wrap of a 16-bit port, as 65534 + 2 becomes 0; the second
      // catches a pair whose odd port would pass the end of the range.
      if (next < base || next + 1 > max)
        next = base;
    }
    if (data.Listen(bind, port)) {
      if (control.Listen(bind, WORD(port + 1)))
        return true;
      // A pair is taken whole or not at all, so the even port is given back when its odd neighbour
      // is in use.
      data.Close();
    }
    control.Close();
  }
  PTRACE(1, "RTP\tNo free port pair in " << base << '-' << max);
  return false;
}

///////////////////////////////////////////////////////////////////////////////

RTP_Session::RTP_Session(unsigned id) : sessionID(id), random(std::random_device{}()) {
  // The stream starts at random values, while callers count timestamps from 0. The SSRC stays
  // fixed from here on, which is why it is read without a lock.
  syncSourceOut = DWORD(random());
  sequenceOut = WORD(random());
  timestampBase = DWORD(random());
}

RTP_Session::~RTP_Session() = default;

void RTP_Session::AllowPayloadType(unsigned type) {
  // No type is allowed at first, so received data is rejected until this has been called. Types
  // from 128 up are ignored.
  std::lock_guard<std::mutex> lock(statsMutex);
  if (type < allowedPayloadTypes.size())
    allowedPayloadTypes.set(type);
}

void RTP_Session::SetPacketObserver(PacketObserver o) {
  std::lock_guard<std::mutex> lock(statsMutex);
  // The flag lets the packet path skip the lock when there is no observer.
  hasObserver = bool(o);
  observer = std::move(o);
}

void RTP_Session::NotifyObserver(bool received, const RTP_DataFrame& frame) {
  if (!hasObserver)
    return;
  // The observer runs from a copy with statsMutex released, so it may call the statistics getters.
  // A call already under way can outlast its replacement by SetPacketObserver, so whatever it
  // captured must live long enough.
  PacketObserver copy;
  {
    std::lock_guard<std::mutex> lock(statsMutex);
    copy = observer;
  }
  if (copy)
    copy(received, frame);
}

bool RTP_Session::IsPayloadTypeAllowed(unsigned type) const {
  std::lock_guard<std::mutex> lock(statsMutex);
  return type < allowedPayloadTypes.size() && allowedPayloadTypes.test(type);
}

DWORD RTP_Session::GetSyncSourceIn() const {
  std::lock_guard<std::mutex> lock(statsMutex);
  return syncSourceIn;
}
DWORD RTP_Session::GetPacketsSent() const {
  std::lock_guard<std::mutex> lock(statsMutex);
  return packetsSent;
}
DWORD RTP_Session::GetOctetsSent() const {
  std::lock_guard<std::mutex> lock(statsMutex);
  return octetsSent;
}
DWORD RTP_Session::GetPacketsReceived() const {
  std::lock_guard<std::mutex> lock(statsMutex);
  return packetsReceived;
}
DWORD RTP_Session::GetOctetsReceived() const {
  std::lock_guard<std::mutex> lock(statsMutex);
  return octetsReceived;
}
DWORD RTP_Session::GetPacketsOutOfOrder() const {
  std::lock_guard<std::mutex> lock(statsMutex);
  return packetsOutOfOrder;
}
DWORD RTP_Session::GetPacketsRejected() const {
  std::lock_guard<std::mutex> lock(statsMutex);
  return packetsRejected;
}
DWORD RTP_Session::GetJitter() const {
  std::lock_guard<std::mutex> lock(statsMutex);
  return DWORD(jitter);
}
bool RTP_Session::HasReceivedGoodbye() const {
  std::lock_guard<std::mutex> lock(statsMutex);
  return goodbyeReceived;
}

int RTP_Session::GetPacketsLost() const {
  std::lock_guard<std::mutex> lock(statsMutex);
  if (!haveSource)
    return 0;
  // Both ends count, hence the + 1: a base of 10 and a highest of 19 make 10 expected, and with 8
  // received 2 are lost. Late packets and duplicates are not in the received count.
  DWORD expected = sequenceCycles + maxSequence - baseSequence + 1;
  return int(int64_t(expected) - int64_t(packetsReceived));
}

// Changes the frame in place by adding the random base to its timestamp, so a frame used again
// needs its relative timestamp set anew.
void RTP_Session::PrepareSend(RTP_DataFrame& frame) {
  std::lock_guard<std::mutex> lock(statsMutex);
  frame[0] = BYTE(0x80 | (frame[0] & 0x3f));
  frame.SetSyncSource(syncSourceOut);
  frame.SetSequenceNumber(sequenceOut++);
  DWORD timestamp = frame.GetTimestamp() + timestampBase;
  frame.SetTimestamp(timestamp);
  packetsSent++;
  H323MediaEngine::GetCounters().packetsSent.Increment();
  octetsSent += DWORD(frame.GetPayloadSize());
  // Kept with the tick as a pair, from which BuildSenderInfo works out the RTP time at the moment
  // of a report.
  lastSentTimestamp = timestamp;
  lastSentTick = PTimer::Tick();
}

// Takes statsMutex itself, so it must not be called with that lock held.
void RTP_Session::CountRejected(const char* why) {
  std::lock_guard<std::mutex> lock(statsMutex);
  packetsRejected++;
  // Say it for the first few, then only now and then: a flood must not flood the trace.
  if (rejectTraces < 5 || packetsRejected % 1000 == 0) {
    rejectTraces++;
    PTRACE(3, "RTP\tSession " << sessionID << " dropped packet (" << why << "), " << packetsRejected << " so far");
  }
}

bool RTP_Session::CheckReceived(const RTP_DataFrame& frame) {
  std::lock_guard<std::mutex> lock(statsMutex);
  DWORD ssrc = frame.GetSyncSource();
  WORD seq = frame.GetSequenceNumber();
  if (!haveSource || ssrc != syncSourceIn) {
    if (haveSource)
      PTRACE(3, "RTP\tSession " << sessionID << " source changed from " << syncSourceIn << " to " << ssrc);
    // A new source begins fresh sequence and jitter records, since its numbers bear no relation to
    // the old ones. Octet, out-of-order and rejected counts run on for the whole session.
    haveSource = true;
    syncSourceIn = ssrc;
    baseSequence = seq;
    maxSequence = seq;
    sequenceCycles = 0;
    packetsReceived = 0;
    expectedPrior = receivedPrior = 0;
    haveTransit = false;
    jitter = 0;
  } else {
    // The 16-bit difference is the distance ahead modulo 65536: from 65534 to 1 is 3, while one
    // step back is 65535. Small values are progress, values above 65436 are up to 99 late, and
    // those between count as a restart.
    WORD delta = WORD(seq - maxSequence);
    if (delta == 0) {
      packetsOutOfOrder++;
      return false;  // duplicate
    }
    if (delta < MaxDropout) {
      // A step of 3 means that two packets were skipped. They stay in the global loss counter even
      // if they turn up later.
      if (delta > 1)
        H323MediaEngine::GetCounters().packetsLost.Increment(delta - 1);
      // Moving ahead to a smaller number means that the 16-bit counter wrapped, so the extended
      // sequence gains 65536.
      if (seq < maxSequence)
        sequenceCycles += 0x10000;
      maxSequence = seq;
    } else if (delta <= 0x10000 - MaxMisorder) {
      // A big jump: the sender restarted its numbering.
      PTRACE(4, "RTP\tSession " << sessionID << " sequence jumped to " << seq);
      baseSequence = seq;
      maxSequence = seq;
      sequenceCycles = 0;
      packetsReceived = 0;
      expectedPrior = receivedPrior = 0;
    } else {
      packetsOutOfOrder++;
      return false;  // late: the stream has moved past it
    }
  }
  packetsReceived++;
  H323MediaEngine::GetCounters().packetsReceived.Increment();
  octetsReceived += DWORD(frame.GetPayloadSize());

  // Arrival is put in timestamp units, 8 per millisecond. The two clocks have different origins,
  // so a transit value means something only when compared with another.
  int64_t arrival = PTimer::Tick().GetMilliSeconds() * (ClockRate / 1000);
  int64_t transit = arrival - int64_t(frame.GetTimestamp());
  if (haveTransit) {
    // Timestamps wrap at 32 bits; the difference of two transits does not care.
    int64_t d = int32_t(uint32_t(transit - lastTransit));
    // Moves a sixteenth of the way to the newest deviation. Packets stamped 160 apart that arrive
    // 25 ms apart deviate by 200 - 160 = 40, which lifts a jitter of 0 to 2.5.
    jitter += (std::fabs(double(d)) - jitter) / 16.0;
  }
  lastTransit = transit;
  haveTransit = true;
  return true;
}

// Each successful call closes a reporting interval by moving the prior counts on, so it belongs to
// report building and not to plain statistics.
bool RTP_Session::BuildReportBlock(RTCP_Packet::ReportBlock& block) {
  std::lock_guard<std::mutex> lock(statsMutex);
  if (!haveSource)
    return false;
  DWORD extendedMax = sequenceCycles + maxSequence;
  DWORD expected = extendedMax - baseSequence + 1;
  block.ssrc = syncSourceIn;
  block.cumulativeLost = int32_t(int64_t(expected) - int64_t(packetsReceived));
  DWORD expectedInterval = expected - expectedPrior;
  DWORD receivedInterval = packetsReceived - receivedPrior;
  expectedPrior = expected;
  receivedPrior = packetsReceived;
  int64_t lostInterval = int64_t(expectedInterval) - int64_t(receivedInterval);
  // The fraction is in 1/256: 10 lost of 100 gives 2560 / 100 = 25. The expected count advances
  // only with an accepted packet, so an interval with losses also has a receipt and the result
  // stays below 256.
  block.fractionLost = expectedInterval == 0 || lostInterval <= 0 ? 0 : BYTE((lostInterval << 8) / expectedInterval);
  block.extendedSequence = extendedMax;
  block.jitter = DWORD(jitter);
  block.lastSR = lastSenderReportNTP;
  if (lastSenderReportNTP != 0) {
    int64_t ms = (PTimer::Tick() - lastSenderReportTick).GetMilliSeconds();
    // The delay is in 1/65536 second, so 1500 ms becomes 98304. With the echoed NTP value it lets
    // the peer work out the round trip.
    block.delaySinceLastSR = DWORD(ms * 65536 / 1000);
  } else
    block.delaySinceLastSR = 0;
  return true;
}

void RTP_Session::OnSenderReportReceived(const RTCP_Packet::SenderInfo& info) {
  std::lock_guard<std::mutex> lock(statsMutex);
  // Keeps the low 16 bits of the seconds and the high 16 of the fraction, the form in which a
  // report block echoes it. BuildReportBlock takes 0 as no sender report yet.
  lastSenderReportNTP = (info.ntpSeconds << 16) | (info.ntpFraction >> 16);
  lastSenderReportTick = PTimer::Tick();
}

void RTP_Session::OnGoodbyeReceived(DWORD ssrc) {
  std::lock_guard<std::mutex> lock(statsMutex);
  // A goodbye for another source, or one that comes before any data was accepted, has no effect.
  if (haveSource && ssrc == syncSourceIn)
    goodbyeReceived = true;
}

bool RTP_Session::BuildSenderInfo(RTCP_Packet::SenderInfo& info) {
  std::lock_guard<std::mutex> lock(statsMutex);
  // No new packets since the last report means that SendReport falls back to a receiver report.
  if (packetsSent == packetsSentAtLastReport)
    return false;
  packetsSentAtLastReport = packetsSent;
  info.ssrc = syncSourceOut;
  NTPNow(info.ntpSeconds, info.ntpFraction);
  int64_t sinceLast = (PTimer::Tick() - lastSentTick).GetMilliSeconds();
  // Carries the last packet's timestamp forward to now, so that it matches the NTP time beside it:
  // 250 ms after the packet adds 2000 units.
  info.rtpTimestamp = lastSentTimestamp + DWORD(sinceLast * (ClockRate / 1000));
  info.packetCount = packetsSent;
  info.octetCount = octetsSent;
  return true;
}

///////////////////////////////////////////////////////////////////////////////

RTP_UDP::RTP_UDP(unsigned id) : RTP_Session(id) {}

// Makes sure that an opened session has left the engine before its sockets and mutexes are
// destroyed.
RTP_UDP::~RTP_UDP() { Close(); }

bool RTP_UDP::Open(const PIPSocket::Address& local, RTP_PortRange& ports, BYTE typeOfService,
                   const PString& cname) {
  // `opened` stays set after Close, so a session serves once. A failed bind leaves it clear, and
  // Open may be tried again.
  if (opened)
    return false;
  dataSocket = std::make_unique<PUDPSocket>();
  controlSocket = std::make_unique<PUDPSocket>();
  if (!ports.Open(*dataSocket, *controlSocket, local))
    return false;
  localAddress = local;
  localDataPort = dataSocket->GetPort();
  localControlPort = controlSocket->GetPort();
  if (typeOfService != 0) {
    dataSocket->SetTypeOfService(typeOfService);
    controlSocket->SetTypeOfService(typeOfService);
  }
  // The name and the sockets must be in place before AddSession, because the engine may use the
  // session from then on.
  canonicalName = cname;
  opened = true;
  inEngine = H323MediaEngine::Instance().AddSession(*this);
  if (!inEngine)
    PTRACE(1, "RTP\tSession " << sessionID << " sends no reports: the media engine refused it");
  PTRACE(4, "RTP\tSession " << sessionID << " on " << localAddress.AsString() << ':' << localDataPort << '/'
                            << localControlPort);
  return true;
}

bool RTP_UDP::SetRemoteSocketInfo(const PIPSocket::Address& address, WORD port, bool isDataPort) {
  if (!address.IsValid() || address.IsAny() || port == 0)
    return false;
  std::lock_guard<std::mutex> lock(remoteMutex);
  // The address given first stays for the session and holds for both RTP and RTCP; the ports may
  // still be changed by a later call.
  if (remoteAddressSet && !(remoteAddress == address)) {
    // One peer per session: a second address would open the door to anyone.
    PTRACE(2, "RTP\tSession " << sessionID << " remote " << address.AsString() << " refused, already "
                              << remoteAddress.AsString());
    return false;
  }
  remoteAddress = address;
  remoteAddressSet = true;
  if (isDataPort)
    remoteDataPort = port;
  else
    remoteControlPort = port;
  return true;
}

PIPSocket::Address RTP_UDP::GetRemoteAddress() const {
  std::lock_guard<std::mutex> lock(remoteMutex);
  return remoteAddress;
}

WORD RTP_UDP::GetRemoteDataPort() const {
  std::lock_guard<std::mutex> lock(remoteMutex);
  return remoteDataPort;
}

WORD RTP_UDP::GetRemoteControlPort() const {
  std::lock_guard<std::mutex> lock(remoteMutex);
  return remoteControlPort;
}

// Refuses everything until the remote address is known. It only compares: the callers store the
// source port after their format checks, so a malformed datagram cannot claim it.
bool RTP_UDP::AcceptSource(const PIPSocket::Address& from, WORD port, bool isData) {
  std::lock_guard<std::mutex> lock(remoteMutex);
  if (!remoteAddressSet || !(from == remoteAddress))
    return false;
  WORD locked = isData ? remoteDataSourcePort : remoteControlSourcePort;
  return locked == 0 || locked == port;
}

bool RTP_UDP::ReadData(RTP_DataFrame& frame, const PTimeInterval& timeout) {
  if (!opened)
    return false;
  bool forever = timeout == PMaxTimeInterval;
  // One deadline spans all the retries, so a run of rejected packets cannot stretch the caller's
  // timeout.
  PTimeInterval deadline = forever ? PTimeInterval() : PTimer::Tick() + timeout;
  while (!closed) {
    if (forever)
      dataSocket->SetReadTimeout(PMaxTimeInterval);
    else {
      PTimeInterval now = PTimer::Tick();
      if (now >= deadline)
        return false;
      dataSocket->SetReadTimeout(deadline - now);
    }
    // Gives the read full room whatever size the caller's frame had.
    frame.resize(RTP_DataFrame::MaxPacketSize);
    PIPSocket::Address from;
    WORD port = 0;
    if (!dataSocket->ReadFrom(frame.data(), frame.size(), from, port)) {
      if (closed || !dataSocket->IsOpen())
        return false;
      PChannel::Errors error = dataSocket->GetErrorCode(PChannel::LastReadError);
      if (error == PChannel::BufferTooSmall) {
        CountRejected("oversized");
        continue;
      }
      if (error == PChannel::Timeout)
        return false;
      if (error == PChannel::Interrupted)
        continue;
      // An ICMP error from an earlier send shows up here; it is not fatal.
      PTRACE(4, "RTP\tSession " << sessionID << " read error " << dataSocket->GetErrorText(PChannel::LastReadError));
      // Keeps an error that persists from turning this loop into a busy spin.
      PThread::Sleep(PTimeInterval(5));
      continue;
    }
    if (OnDataPacket(frame, dataSocket->GetLastReadCount(), from, port))
      return true;
  }
  return false;
}

// A false result is not an error for ReadData, which goes on reading until its deadline.
bool RTP_UDP::OnDataPacket(RTP_DataFrame& frame, PINDEX length, const PIPSocket::Address& from, WORD port) {
  if (!AcceptSource(from, port, true)) {
    CountRejected("foreign source");
    return false;
  }
  if (!frame.SetPacketSize(length)) {
    CountRejected("malformed");
    return false;
  }
  if (!IsPayloadTypeAllowed(frame.GetPayloadType())) {
    CountRejected("payload type");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(remoteMutex);
    if (remoteDataSourcePort == 0) {
      // The first well-formed packet of an allowed type fixes the source port; later data from
      // another port of the same address is refused.
      remoteDataSourcePort = port;
      PTRACE(4, "RTP\tSession " << sessionID << " data from " << from.AsString() << ':' << port);
    }
  }
  // Late packets and duplicates are dropped here and appear in the out-of-order count, not among
  // the rejected.
  if (!CheckReceived(frame))
    return false;
  NotifyObserver(true, frame);
  return true;
}

bool RTP_UDP::GetSendAddress(bool isData, PIPSocket::Address& address, WORD& port) const {
  std::lock_guard<std::mutex> lock(remoteMutex);
  address = remoteAddress;
  port = isData ? remoteDataPort : remoteControlPort;
  // The port stays 0 until SetRemoteSocketInfo has been given that side, so RTP may be ready while
  // RTCP is not.
  return port != 0;
}

bool RTP_UDP::WriteData(RTP_DataFrame& frame) {
  PIPSocket::Address address;
  WORD port;
  if (!opened || closed || !GetSendAddress(true, address, port))
    return false;
  // Held from stamping to writing, so that packets leave in the order of their sequence numbers.
  // The observer runs under this lock and must not call WriteData on the same session.
  std::lock_guard<std::mutex> lock(writeMutex);
  // The number is used up even if the write then fails, which the peer sees as a lost packet.
  PrepareSend(frame);
  NotifyObserver(false, frame);
  if (dataSocket->WriteTo(frame.data(), frame.GetPacketSize(), address, port))
    return true;
  // A peer that has gone away answers with ICMP; keep going, the call decides.
  PTRACE(5, "RTP\tSession " << sessionID << " write failed: " << dataSocket->GetErrorText(PChannel::LastWriteError));
  return !closed;
}

bool RTP_UDP::SendReport(bool goodbye) {
  PIPSocket::Address address;
  WORD port;
  if (!GetSendAddress(false, address, port))
    return false;
  // Each report consumes interval counts, so two must not be built at once.
  PWaitAndSignal lock(reportMutex);
  PBYTEArray packet;
  RTCP_Packet::ReportBlock block;
  bool haveBlock = BuildReportBlock(block);
  RTCP_Packet::SenderInfo info;
  if (BuildSenderInfo(info))
    RTCP_Packet::AppendSenderReport(packet, info, haveBlock ? &block : nullptr);
  else
    RTCP_Packet::AppendReceiverReport(packet, syncSourceOut, haveBlock ? &block : nullptr);
  // The CNAME goes into every compound, and the goodbye, when there is one, comes last.
  RTCP_Packet::AppendCName(packet, syncSourceOut, canonicalName);
  if (goodbye)
    RTCP_Packet::AppendGoodbye(packet, syncSourceOut);
  return controlSocket->WriteTo(packet.data(), packet.size(), address, port);
}

void RTP_UDP::OnControlPacket(const BYTE* data, PINDEX length, const PIPSocket::Address& from, WORD port) {
  if (!AcceptSource(from, port, false)) {
    CountRejected("foreign RTCP source");
    return;
  }
  RTCP_Packet::Handler handler;
  handler.onSenderReport = [this](const RTCP_Packet::SenderInfo& info) { OnSenderReportReceived(info); };
  handler.onGoodbye = [this](DWORD ssrc) { OnGoodbyeReceived(ssrc); };
  // Parse runs before remoteMutex is taken, since its handlers lock statsMutex and the two locks
  // are not nested here.
  if (!RTCP_Packet::Parse(data, length, handler)) {
    CountRejected("malformed RTCP");
    return;
  }
  std::lock_guard<std::mutex> lock(remoteMutex);
  if (remoteControlSourcePort == 0)
    remoteControlSourcePort = port;
}

void RTP_UDP::Close() {
  // The exchange lets one caller through. The flag is set before the sockets close, so a reader
  // whose read then fails ends instead of retrying.
  if (!opened || closed.exchange(true))
    return;
  // The session leaves the engine first, and the goodbye goes out while the control socket is
  // still open.
  if (inEngine)
    H323MediaEngine::Instance().RemoveSession(*this);
  inEngine = false;
  SendReport(true);
  controlSocket->Close();
  dataSocket->Close();
}
