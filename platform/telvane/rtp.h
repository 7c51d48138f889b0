// RTP and RTCP (RFC 3550) over UDP: packets, the receive and send
// bookkeeping of one session, and the UDP session, whose reports the media
// engine sends (mediaengine.h).
#pragma once

#include <atomic>
#include <bitset>
#include <functional>
#include <memory>
#include <mutex>
#include <random>

#include <kalcore/kalcore.h>

// One RTP packet in a buffer: header, payload and padding.
class RTP_DataFrame : public PBYTEArray {
 public:
  enum PayloadTypes {
    PCMU = 0,
    GSM = 3,
    G7231 = 4,
    PCMA = 8,
    G729 = 18,
    DynamicBase = 96,
    MaxPayloadType = 127,
    IllegalPayloadType = 128,
  };
  static constexpr PINDEX MinHeaderSize = 12;
  // Biggest datagram read: an Ethernet MTU and then some.
  static constexpr PINDEX MaxPacketSize = 2048;

  explicit RTP_DataFrame(PINDEX payloadSize = 0);

  unsigned GetVersion() const { return (*this)[0] >> 6; }
  bool GetMarker() const { return ((*this)[1] & 0x80) != 0; }
  void SetMarker(bool marker);
  unsigned GetPayloadType() const { return (*this)[1] & 0x7f; }
  void SetPayloadType(unsigned type);
  WORD GetSequenceNumber() const;
  void SetSequenceNumber(WORD number);
  DWORD GetTimestamp() const;
  void SetTimestamp(DWORD timestamp);
  DWORD GetSyncSource() const;
  void SetSyncSource(DWORD ssrc);
  PINDEX GetContribSrcCount() const { return (*this)[0] & 0x0f; }

  PINDEX GetHeaderSize() const { return headerSize; }
  PINDEX GetPayloadSize() const { return payloadSize; }
  // Sizes an outgoing packet: a plain 12-byte header and this much payload.
  void SetPayloadSize(PINDEX size);
  BYTE* GetPayloadPtr() { return data() + headerSize; }
  const BYTE* GetPayloadPtr() const { return data() + headerSize; }
  PINDEX GetPacketSize() const { return packetSize; }

  // Checks a packet of `length` bytes received into the buffer: version 2,
  // room for the CSRCs and the header extension, and sane padding. Sets the
  // header and payload sizes; false leaves the frame unusable.
  bool SetPacketSize(PINDEX length);

 private:
  PINDEX headerSize = MinHeaderSize;
  PINDEX payloadSize = 0;
  PINDEX packetSize = MinHeaderSize;
};

// RTCP compound packets (RFC 3550 6.4-6.6, checks of A.2).
class RTCP_Packet {
 public:
  enum PacketTypes { SenderReport = 200, ReceiverReport = 201, SourceDescription = 202, Goodbye = 203, Application = 204 };
  enum { SDES_END = 0, SDES_CNAME = 1 };

  struct ReportBlock {
    DWORD ssrc = 0;
    BYTE fractionLost = 0;
    int32_t cumulativeLost = 0;  // 24-bit signed on the wire
    DWORD extendedSequence = 0;
    DWORD jitter = 0;
    DWORD lastSR = 0;
    DWORD delaySinceLastSR = 0;
  };
  struct SenderInfo {
    DWORD ssrc = 0;
    DWORD ntpSeconds = 0;
    DWORD ntpFraction = 0;
    DWORD rtpTimestamp = 0;
    DWORD packetCount = 0;
    DWORD octetCount = 0;
  };

  // What a parsed compound packet reports, in order.
  struct Handler {
    std::function<void(const SenderInfo&)> onSenderReport;
    std::function<void(DWORD reporter, const ReportBlock&)> onReportBlock;
    std::function<void(DWORD ssrc, const PString& cname)> onCName;
    std::function<void(DWORD ssrc)> onGoodbye;
  };

  // Validates a whole compound packet and reports its parts; false (nothing
  // reported) when any part is malformed.
  static bool Parse(const BYTE* data, PINDEX length, const Handler& handler);

  // Builders append to a compound packet being made.
  static void AppendSenderReport(PBYTEArray& packet, const SenderInfo& info, const ReportBlock* block);
  static void AppendReceiverReport(PBYTEArray& packet, DWORD ssrc, const ReportBlock* block);
  static void AppendCName(PBYTEArray& packet, DWORD ssrc, const PString& cname);
  static void AppendGoodbye(PBYTEArray& packet, DWORD ssrc);
};

// Hands out pairs of UDP ports (even RTP, odd RTCP) from a range, round robin.
class RTP_PortRange {
 public:
  RTP_PortRange(WORD base = 16384, WORD max = 32767);
  // The range is made even-aligned; an empty range keeps the old one.
  void Set(WORD base, WORD max);
  WORD GetBase() const { return base; }
  WORD GetMax() const { return max; }
  // Binds both sockets to `bind`; false when no pair of the range is free.
  bool Open(PUDPSocket& data, PUDPSocket& control, const PIPSocket::Address& bind);

 private:
  mutable PMutex mutex;
  WORD base;
  WORD max;
  WORD next;
};

class RTP_Session : public PObject {
  PCLASSINFO(RTP_Session, PObject)

 public:
  // Audio clock rate, timestamp units per second.
  static constexpr unsigned ClockRate = 8000;

  explicit RTP_Session(unsigned sessionID);
  ~RTP_Session() override;

  unsigned GetSessionID() const { return sessionID; }

  // Waits up to `timeout` for the next accepted data packet; false on
  // time-out or once the session is closed (IsOpen tells which).
  virtual bool ReadData(RTP_DataFrame& frame, const PTimeInterval& timeout = PMaxTimeInterval) = 0;
  // Stamps version, SSRC and sequence number, and offsets the frame's
  // timestamp (counted from 0 by the sender) by the session's random base.
  virtual bool WriteData(RTP_DataFrame& frame) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;

  // Payload types the receive side lets through; others are dropped and counted.
  void AllowPayloadType(unsigned type);
  bool IsPayloadTypeAllowed(unsigned type) const;

  // Sees every data packet as it is sent and every one accepted on receipt
  // (statistics, diagnostics); runs on the media threads and must be quick.
  using PacketObserver = std::function<void(bool received, const RTP_DataFrame& frame)>;
  void SetPacketObserver(PacketObserver observer);

  DWORD GetSyncSourceOut() const { return syncSourceOut; }
  DWORD GetSyncSourceIn() const;
  DWORD GetPacketsSent() const;
  DWORD GetOctetsSent() const;
  DWORD GetPacketsReceived() const;
  DWORD GetOctetsReceived() const;
  // Expected minus received since the first packet (RFC 3550 A.3).
  int GetPacketsLost() const;
  DWORD GetPacketsOutOfOrder() const;
  // Packets dropped: foreign source, malformed, payload type not allowed.
  DWORD GetPacketsRejected() const;
  // Interarrival jitter in timestamp units (RFC 3550 A.8).
  DWORD GetJitter() const;
  bool HasReceivedGoodbye() const;

 protected:
  // Stamps an outgoing frame and counts it.
  void PrepareSend(RTP_DataFrame& frame);
  // Receive bookkeeping of a packet that passed the address and format
  // checks; false when it is to be dropped (late or duplicate).
  bool CheckReceived(const RTP_DataFrame& frame);
  void CountRejected(const char* why);
  // Report block about the source we receive from; false when none.
  bool BuildReportBlock(RTCP_Packet::ReportBlock& block);
  void OnSenderReportReceived(const RTCP_Packet::SenderInfo& info);
  void OnGoodbyeReceived(DWORD ssrc);
  void NotifyObserver(bool received, const RTP_DataFrame& frame);
  // Sender info for an SR; false when nothing was sent since the last report.
  bool BuildSenderInfo(RTCP_Packet::SenderInfo& info);

  unsigned sessionID;
  DWORD syncSourceOut;
  // Plain mutexes: taken for every packet, held for a few instructions.
  mutable std::mutex statsMutex;

 private:
  std::atomic<bool> hasObserver{false};
  std::mt19937 random;
  WORD sequenceOut;
  DWORD timestampBase;
  std::bitset<128> allowedPayloadTypes;
  PacketObserver observer;

  // Send side.
  DWORD packetsSent = 0;
  DWORD octetsSent = 0;
  DWORD packetsSentAtLastReport = 0;
  DWORD lastSentTimestamp = 0;
  PTimeInterval lastSentTick;

  // Receive side (RFC 3550 A.1).
  bool haveSource = false;
  DWORD syncSourceIn = 0;
  WORD maxSequence = 0;
  DWORD sequenceCycles = 0;
  DWORD baseSequence = 0;
  DWORD packetsReceived = 0;
  DWORD octetsReceived = 0;
  DWORD packetsOutOfOrder = 0;
  DWORD packetsRejected = 0;
  DWORD expectedPrior = 0;
  DWORD receivedPrior = 0;
  double jitter = 0;
  int64_t lastTransit = 0;
  bool haveTransit = false;
  DWORD lastSenderReportNTP = 0;  // middle 32 bits
  PTimeInterval lastSenderReportTick;
  bool goodbyeReceived = false;
  unsigned rejectTraces = 0;
};


// RTP over a pair of UDP ports, accepting packets only from the remote
// address negotiated for the call: its IP, and for each port the source port
// of the first packet that came from there.
class RTP_UDP : public RTP_Session {
  PCLASSINFO(RTP_UDP, RTP_Session)
  friend class H323MediaEngine;

 public:
  // Nominal RTCP report interval.
  static constexpr int ReportIntervalMs = 5000;

  explicit RTP_UDP(unsigned sessionID);
  ~RTP_UDP() override;

  // Binds the port pair and hands the reports to the media engine.
  bool Open(const PIPSocket::Address& localAddress, RTP_PortRange& ports, BYTE typeOfService,
            const PString& canonicalName);
  // The remote side's RTP (isDataPort) or RTCP address: where we send, and
  // the only IP packets are taken from.
  bool SetRemoteSocketInfo(const PIPSocket::Address& address, WORD port, bool isDataPort);

  bool ReadData(RTP_DataFrame& frame, const PTimeInterval& timeout = PMaxTimeInterval) override;
  bool WriteData(RTP_DataFrame& frame) override;
  // Takes the session out of the media engine, sends a goodbye and closes
  // both sockets.
  void Close() override;
  bool IsOpen() const override { return opened && !closed; }

  PIPSocket::Address GetLocalAddress() const { return localAddress; }
  WORD GetLocalDataPort() const { return localDataPort; }
  WORD GetLocalControlPort() const { return localControlPort; }
  PIPSocket::Address GetRemoteAddress() const;
  WORD GetRemoteDataPort() const;
  WORD GetRemoteControlPort() const;

 private:
  bool SendReport(bool goodbye);
  // A datagram read from the control socket (on the engine's thread).
  void OnControlPacket(const BYTE* data, PINDEX length, const PIPSocket::Address& from, WORD port);
  // A datagram read from the data socket into `frame`; true when accepted.
  bool OnDataPacket(RTP_DataFrame& frame, PINDEX length, const PIPSocket::Address& from, WORD port);
  // Where RTP (isData) or RTCP goes; false while that is not known.
  bool GetSendAddress(bool isData, PIPSocket::Address& address, WORD& port) const;
  // Address check of a datagram; locks the source port on first use.
  bool AcceptSource(const PIPSocket::Address& from, WORD port, bool isData);

  std::unique_ptr<PUDPSocket> dataSocket;
  std::unique_ptr<PUDPSocket> controlSocket;
  PIPSocket::Address localAddress;
  WORD localDataPort = 0;
  WORD localControlPort = 0;
  PString canonicalName;

  mutable std::mutex remoteMutex;
  PIPSocket::Address remoteAddress;
  bool remoteAddressSet = false;
  WORD remoteDataPort = 0;
  WORD remoteControlPort = 0;
  WORD remoteDataSourcePort = 0;  // locked by the first data packet
  WORD remoteControlSourcePort = 0;

  std::mutex writeMutex;
  // The engine's reports and the goodbye sent by Close share the socket.
  PMutex reportMutex;
  std::atomic<bool> closed{false};
  bool opened = false;
  bool inEngine = false;
  // The engine's place for the session: pool thread and slot.
  int engineWorker = -1;
  unsigned engineSlot = 0;
};
