/*
 * Wraps payloads in TPKT frames and cuts a byte stream back into them. Writing builds the whole
 * frame in memory and sends it with one channel write. Reading loops over the bytes kept in the
 * reader's buffer: it tries to extract a frame first, and goes to the channel only when the buffer
 * holds no whole one.
 */
#include "telvane/tpkt.h"

#include <algorithm>
#include <cerrno>

TPKT::HeaderResult TPKT::ParseHeader(const BYTE* header, PINDEX& payloadLength) {
  payloadLength = 0;
  if (header[0] != Version)
    return HeaderBadVersion;
  // The length is big-endian: 03 00 01 04 gives a total of 260, so a payload of 256.
  PINDEX total = (PINDEX(header[2]) << 8) | header[3];
  if (total < HeaderSize)
    return HeaderBadLength;
  payloadLength = total - HeaderSize;
  return HeaderOK;
}

bool TPKT::Encode(const BYTE* payload, PINDEX length, PBYTEArray& frame) {
  if (length > MaxPayloadSize)
    return false;
  PINDEX total = length + HeaderSize;
  frame.push_back(Version);
  frame.push_back(0);
  frame.push_back(BYTE(total >> 8));
  frame.push_back(BYTE(total));
  frame.insert(frame.end(), payload, payload + length);
  return true;
}

PINDEX TPKT::Extract(const BYTE* data, PINDEX length, PBYTEArray& payload, HeaderResult& result) {
  payload.clear();
  result = HeaderOK;
  if (length < HeaderSize)
    return 0;
  PINDEX payloadLength;
  result = ParseHeader(data, payloadLength);
  if (result != HeaderOK)
    return 0;
  // The length is known to cover the header here, so the subtraction cannot wrap. Returning 0 with
  // HeaderOK means a frame still in part.
  if (length - HeaderSize < payloadLength)
    return 0;
  payload.assign(data + HeaderSize, data + HeaderSize + payloadLength);
  return HeaderSize + payloadLength;
}

bool TPKT::Write(PChannel& channel, const BYTE* payload, PINDEX length) {
  PBYTEArray frame;
  if (!Encode(payload, length, frame))
    return false;
  return channel.Write(frame.data(), frame.size());
}

TPKTReader::Result TPKTReader::Read(PChannel& channel, PBYTEArray& payload, const PTimeInterval& timeout) {
  const bool forever = timeout.IsInfinite();
  // Fixed once, before the loop: neither keep-alives nor a trickle of bytes can move it.
  const PTimeInterval deadline = forever ? PTimeInterval() : PTimer::Tick() + timeout;
  for (;;) {
    TPKT::HeaderResult header;
    const PINDEX used = TPKT::Extract(buffer.data(), buffer.size(), payload, header);
    // Fewer than four bytes leave HeaderOK, so the trace can index the buffer. The bad bytes stay
    // in it, and a later Read ends here again.
    if (header != TPKT::HeaderOK) {
      PTRACE(2, "TPKT\tBad header " << PString::Printf("%02x %02x %02x %02x", buffer[0], buffer[1], buffer[2], buffer[3]));
      channel.SetErrorValues(PChannel::ProtocolFailure, 0, PChannel::LastReadError);
      return Broken;
    }
    if (used > 0) {
      buffer.erase(buffer.begin(), buffer.begin() + used);
      if (!payload.empty())
        return Frame;
      PTRACE(5, "TPKT\tKeep-alive");
      continue;
    }
    // Only what the frame still needs is read: what follows it stays in the channel.
    PINDEX needed = TPKT::HeaderSize - buffer.size();
    // The header passed Extract above. With 6 bytes held of a 260-byte frame, 254 are needed;
    // larger frames come in chunks of up to 4096.
    if (buffer.size() >= TPKT::HeaderSize) {
      PINDEX payloadLength;
      TPKT::ParseHeader(buffer.data(), payloadLength);
      needed = TPKT::HeaderSize + payloadLength - buffer.size();
    }
    PTimeInterval left = PTimeInterval::Max();
    if (!forever) {
      left = deadline - PTimer::Tick();
      if (left <= PTimeInterval(0)) {
        channel.SetErrorValues(PChannel::Timeout, ETIMEDOUT, PChannel::LastReadError);
        return TimedOut;
      }
    }
    channel.SetReadTimeout(left);
    BYTE chunk[4096];
    if (!channel.Read(chunk, std::min<PINDEX>(needed, sizeof(chunk))))
      return channel.GetErrorCode(PChannel::LastReadError) == PChannel::Timeout ? TimedOut : Ended;
    const PINDEX count = channel.GetLastReadCount();
    if (count == 0)
      return Ended;
    buffer.insert(buffer.end(), chunk, chunk + count);
  }
}
