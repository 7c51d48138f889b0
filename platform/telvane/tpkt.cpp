#include "telvane/tpkt.h"

TPKT::HeaderResult TPKT::ParseHeader(const BYTE* header, PINDEX& payloadLength) {
  payloadLength = 0;
  if (header[0] != Version)
    return HeaderBadVersion;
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
  if (length - HeaderSize < payloadLength)
    return 0;
  payload.assign(data + HeaderSize, data + HeaderSize + payloadLength);
  return HeaderSize + payloadLength;
}

bool TPKT::Read(PChannel& channel, PBYTEArray& payload) {
  for (;;) {
    BYTE header[HeaderSize];
    if (!channel.ReadBlock(header, sizeof(header)))
      return false;
    PINDEX payloadLength;
    HeaderResult result = ParseHeader(header, payloadLength);
    if (result != HeaderOK) {
      PTRACE(2, "TPKT\tBad header " << PString::Printf("%02x %02x %02x %02x", header[0], header[1],
                                                        header[2], header[3]));
      channel.SetErrorValues(PChannel::ProtocolFailure, 0, PChannel::LastReadError);
      return false;
    }
    if (payloadLength == 0) {
      PTRACE(5, "TPKT\tKeep-alive");
      continue;
    }
    payload.resize(payloadLength);
    return channel.ReadBlock(payload.data(), payloadLength);
  }
}

bool TPKT::Write(PChannel& channel, const BYTE* payload, PINDEX length) {
  PBYTEArray frame;
  if (!Encode(payload, length, frame))
    return false;
  return channel.Write(frame.data(), frame.size());
}
