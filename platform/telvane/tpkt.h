// TPKT framing of call signalling and H.245 over TCP (RFC 1006, H.225.0 7.1):
// a 4-byte header (version 3, reserved, 16-bit length including the header).
#pragma once

#include <kalcore/kalcore.h>

class TPKT {
 public:
  static constexpr PINDEX HeaderSize = 4;
  static constexpr BYTE Version = 3;
  static constexpr PINDEX MaxFrameSize = 65535;
  static constexpr PINDEX MaxPayloadSize = MaxFrameSize - HeaderSize;

  enum HeaderResult {
    HeaderOK,
    HeaderBadVersion,  // not a TPKT stream; the stream cannot be resynchronised
    HeaderBadLength,   // length below the header size
  };

  // Checks a 4-byte header and gives the payload length that follows it.
  // A payload length of 0 is a keep-alive.
  static HeaderResult ParseHeader(const BYTE* header, PINDEX& payloadLength);

  // Appends one frame carrying `payload` to `frame`; false when the payload
  // does not fit in one frame.
  static bool Encode(const BYTE* payload, PINDEX length, PBYTEArray& frame);

  // Splits the first whole frame off the front of a byte stream. Returns the
  // bytes consumed (0 when more input is needed); `payload` is set when a
  // whole frame was taken. `result` tells a broken stream.
  static PINDEX Extract(const BYTE* data, PINDEX length, PBYTEArray& payload, HeaderResult& result);

  static bool Write(PChannel& channel, const BYTE* payload, PINDEX length);
  static bool Write(PChannel& channel, const PBYTEArray& payload) {
    return Write(channel, payload.data(), payload.size());
  }
};

// Reads the frames of one stream channel. A frame that has come in part
// is kept across reads, so that a read can give up at its time and its
// caller see to its deadlines, however slowly a peer sends, and
// keep-alives do not keep a read going.
class TPKTReader {
 public:
  enum Result { Frame, TimedOut, Ended, Broken };
  // One frame (keep-alives skipped) within `timeout` in all. Broken: a
  // header that is no TPKT; the channel's read error is then ProtocolFailure.
  Result Read(PChannel& channel, PBYTEArray& payload, const PTimeInterval& timeout);

 private:
  PBYTEArray buffer;
};
