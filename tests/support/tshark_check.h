// Wireshark's dissectors as the independent judge of what we put on the wire.
//
// Tests write the PDUs they produced (or exchanged) into a capture file with
// text2pcap and decode it with tshark; nothing is sent anywhere. A capture
// holds any number of TCP and UDP flows between a client and a server
// address; packets are kept in the order they were added.
//
//   if (!TsharkCheck::Available()) GTEST_SKIP() << "tshark/text2pcap not installed";
//   TsharkCheck::Capture capture;
//   int signalling = capture.AddTcpFlow(40000, 1720);
//   capture.Add(signalling, TsharkCheck::FromClient,
//               TsharkCheck::Tpkt(TsharkCheck::Q931(TsharkCheck::Q931Setup, 1, false, uuieBytes, "1234")));
//   int control = capture.AddTcpFlow(40001, 30000);      // a separate H.245 connection
//   capture.Add(control, TsharkCheck::FromServer, TsharkCheck::Tpkt(h245Bytes));
//   int media = capture.AddUdpFlow(5004, 6000);          // RTP, if wanted
//   auto result = capture.Decode({"tcp.port==30000,h245", "udp.port==6000,rtp"});
//   EXPECT_TRUE(result.Clean()) << result.Problems();     // no malformed packet, no expert error
//   EXPECT_TRUE(result.Has("h225.fastStart"));
//   EXPECT_EQ(result.Values("h245.tsapIdentifier"), (std::vector<std::string>{"5004"}));
//   result.Verbose()                                      // tshark -V, for failure messages
//   TsharkCheck::DecodeFile("call.pcapng", {...})         // a capture made by dumpcap
//
// Port 1720 is decoded as H.225.0 call signalling without being told. Field
// names are tshark's (`tshark -G fields`); Values gives their "show" texts,
// of every packet or of one packet (numbered from 1).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace TsharkCheck {

enum Direction { FromClient, FromServer };

// True when tshark, text2pcap and mergecap can be run.
bool Available();

// RFC 1006 framing of one PDU.
std::vector<uint8_t> Tpkt(const std::vector<uint8_t>& payload);

// Q.931 message types that H.225.0 uses.
enum Q931Type : uint8_t {
  Q931Alerting = 0x01,
  Q931CallProceeding = 0x02,
  Q931Progress = 0x03,
  Q931Setup = 0x05,
  Q931Connect = 0x07,
  Q931ReleaseComplete = 0x5a,
  Q931Facility = 0x62,
  Q931StatusEnquiry = 0x75,
  Q931Information = 0x7b,
  Q931Status = 0x7d,
};

// A minimal Q.931 message carrying an H.225.0 User-user element: protocol
// discriminator 8, a two-octet call reference (flag set when sent by the
// called side), the message type, a speech bearer capability for Setup, a
// Called Party Number when `calledNumber` is given, then the User-user
// element (protocol discriminator 5) holding `uuie`.
std::vector<uint8_t> Q931(uint8_t messageType, uint16_t callReference, bool fromDestination,
                          const std::vector<uint8_t>& uuie, const std::string& calledNumber = "");

struct Field {
  int packet = 0;  // from 1
  std::string name;
  std::string show;
  std::string showname;
};

class Result {
 public:
  // False when the tools could not be run or the capture not written; see Error.
  bool Ran() const { return ran; }
  const std::string& Error() const { return error; }
  // Ran, and no malformed packet and no expert information of error level.
  bool Clean() const { return ran && problems.empty(); }
  // One line per problem, with the packet number; empty when clean.
  std::string Problems() const;
  bool Has(const std::string& name, int packet = 0) const;
  std::vector<std::string> Values(const std::string& name, int packet = 0) const;
  const std::vector<Field>& Fields() const { return fields; }
  const std::string& Verbose() const { return verbose; }
  int Packets() const { return packets; }

 private:
  friend Result DecodeFile(const std::string& path, const std::vector<std::string>& decodeAs);
  friend class Capture;
  bool ran = false;
  std::string error;
  std::vector<std::string> problems;
  std::vector<Field> fields;
  std::string verbose;
  int packets = 0;
};

// Decodes a capture file made elsewhere (dumpcap on loopback, say).
Result DecodeFile(const std::string& path, const std::vector<std::string>& decodeAs = {});

class Capture {
 public:
  static constexpr const char* ClientAddress = "127.0.0.1";
  static constexpr const char* ServerAddress = "127.0.0.2";

  // Flows between ClientAddress:clientPort and ServerAddress:serverPort, or
  // the addresses given.
  int AddTcpFlow(uint16_t clientPort, uint16_t serverPort, const std::string& clientIp = ClientAddress,
                 const std::string& serverIp = ServerAddress);
  int AddUdpFlow(uint16_t clientPort, uint16_t serverPort, const std::string& clientIp = ClientAddress,
                 const std::string& serverIp = ServerAddress);
  // One TCP segment or UDP datagram.
  void Add(int flow, Direction direction, const std::vector<uint8_t>& payload);

  // Writes the capture and decodes it; `decodeAs` are tshark -d arguments.
  Result Decode(const std::vector<std::string>& decodeAs = {}) const;

 private:
  struct Flow {
    bool udp = false;
    uint16_t clientPort = 0, serverPort = 0;
    std::string clientIp, serverIp;
  };
  struct Packet {
    int flow = 0;
    Direction direction = FromClient;
    std::vector<uint8_t> payload;
  };
  std::vector<Flow> flows;
  std::vector<Packet> packets;
};

}  // namespace TsharkCheck
