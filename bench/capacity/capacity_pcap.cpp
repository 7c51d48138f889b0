// The analyser of the capacity benchmark's loopback capture (a pcap file
// written by tcpdump or dumpcap, micro- or nanosecond stamps).
//
//   capacity_pcap FILE [--rtp NAME:LOW-HIGH]... [--signal PORT]
//
// For each --rtp group, the RTP streams sent from UDP source ports LOW to
// HIGH (a stream: source port, destination port and SSRC): the send pacing
// error of every packet (how far its gap to the one before differs from the
// time its timestamps say), and the streams with holes (a sequence number
// missing) or bursts (two packets closer than a quarter of their time).
// With --signal, the H.225.0 call signalling to that TCP port: per
// connection, the time from the caller's Setup to our Connect, or to our
// Release Complete and its cause. One line of JSON.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace {

// The packets of one --rtp port range, both ends included, summed over all its streams. errors
// holds one absolute pacing error in milliseconds for each measured pair of packets, so it grows
// with the capture. holes counts missing sequence numbers, not the places where they are missing.
struct Group {
  std::string name;
  unsigned low, high;
  std::vector<double> errors;
  uint64_t packets = 0;
  uint64_t holes = 0;
  uint64_t bursts = 0;
};

// What is kept of a stream between packets: the arrival, sequence number and timestamp of the last
// one, which the next is measured against. faulty is never cleared, so a stream counts once
// however many holes or bursts it has.
struct Stream {
  size_t group;
  bool started = false;
  int64_t last = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  bool faulty = false;
};

// Capture times in nanoseconds, where -1 means not seen. Each is set once, so a message that
// appears again does not move it.
struct Call {
  int64_t setup = -1;
  int64_t connect = -1;
  int64_t release = -1;
  int cause = -1;
};

// Big-endian reads put together byte by byte, so p may have any alignment. The caller must have
// checked that the bytes are there.
uint16_t Get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t Get32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// Summarises the values as a JSON object. It takes a copy because it sorts, and an empty list
// gives only a count, as there is no value to pick from.
std::string Spread(std::vector<double> v) {
  if (v.empty())
    return "{\"count\":0}";
  std::sort(v.begin(), v.end());
  // Nearest rank: of 5 values the median has rank ceil(2.5) = 3, which is index 2, and q = 0.999
  // gives rank 5, index 4. The min keeps the index inside the list.
  auto at = [&v](double q) { return v[std::min(v.size() - 1, size_t(std::ceil(q * double(v.size()))) - (q > 0 ? 1 : 0))]; };
  char text[256];
  std::snprintf(text, sizeof(text), "{\"count\":%zu,\"p50\":%.4f,\"p99\":%.4f,\"p999\":%.4f,\"max\":%.4f}", v.size(),
                at(0.5), at(0.99), at(0.999), v.back());
  return text;
}

// The Q.931 messages in a TCP payload of whole TPKTs: type and cause (or -1).
void Q931Messages(const uint8_t* p, size_t length, std::vector<std::pair<int, int>>& out) {
  size_t pos = 0;
  // A TPKT starts with the version byte 3, and its length in bytes 2 and 3 includes the four
  // header bytes. Anything else at this place ends the search.
  while (pos + 4 <= length && p[pos] == 3) {
    size_t tpkt = Get16(p + pos + 2);
    // Refusing short lengths keeps tpkt - 4 from wrapping around, and makes sure that pos moves
    // forward on every round.
    if (tpkt < 9)
      return;
    const uint8_t* q = p + pos + 4;
    // A message that runs past the captured bytes is read as far as it goes, so the checks below
    // use qlen and not the stated length.
    size_t qlen = std::min(tpkt - 4, length - pos - 4);
    if (qlen < 3 || q[0] != 0x08)
      return;
    // The low four bits give the length of the call reference, and the message type comes right
    // after it. With a two-byte reference the type is q[4].
    size_t refLength = q[1] & 0x0f;
    size_t i = 2 + refLength;
    if (i >= qlen)
      return;
    int type = q[i++];
    int cause = -1;
    while (i < qlen) {
      uint8_t ie = q[i];
      // An element with the top bit set is a single byte without a length, so only that byte is
      // skipped.
      if (ie & 0x80) {
        i++;
        continue;
      }
      if (i + 1 >= qlen)
        break;
      // The user-user element 0x7e has a two-byte length in H.225.0, the others one byte, hence a
      // body that starts 3 or 2 bytes in. If the long length is cut off, 0 is used and the body
      // offset already lies past the end, which stops the loop.
      size_t ieLength = ie == 0x7e ? (i + 2 < qlen ? Get16(q + i + 1) : 0) : q[i + 1];
      size_t body = i + (ie == 0x7e ? 3 : 2);
      if (ie == 0x08 && ieLength >= 2 && body + 1 < qlen) {
        size_t k = body;
        // A clear top bit in the first byte of the cause element means that one more byte comes
        // before the cause value. For the body 80 90 nothing is skipped, and 0x90 & 0x7f gives
        // cause 16.
        if ((q[k] & 0x80) == 0)
          k++;
        if (k + 1 < qlen + 0)
          cause = q[k + 1] & 0x7f;
      }
      i = body + ieLength;
    }
    // The message is reported even when its elements were cut short, with whatever cause was found
    // by then.
    out.emplace_back(type, cause);
    pos += tpkt;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: capacity_pcap FILE [--rtp NAME:LOW-HIGH]... [--signal PORT]\n");
    return 2;
  }
  std::vector<Group> groups;
  unsigned signalPort = 0;
  for (int i = 2; i < argc; i++) {
    std::string arg = argv[i];
    if (arg == "--rtp" && i + 1 < argc) {
      std::string range = argv[++i];
      // "caller:5000-5999" gives the name caller, low 5000 and high 5999. The dash is looked for
      // only after the colon, so the name may contain one.
      size_t colon = range.find(':'), dash = range.find('-', colon);
      Group g;
      g.name = range.substr(0, colon);
      g.low = unsigned(std::atoi(range.substr(colon + 1, dash - colon - 1).c_str()));
      g.high = unsigned(std::atoi(range.substr(dash + 1).c_str()));
      groups.push_back(g);
    } else if (arg == "--signal" && i + 1 < argc)
      signalPort = unsigned(std::atoi(argv[++i]));
  }
  FILE* file = std::fopen(argv[1], "rb");
  if (file == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  uint8_t header[24];
  if (std::fread(header, 1, 24, file) != 24) {
    std::fprintf(stderr, "not a pcap file\n");
    return 1;
  }
  uint32_t magic;
  // The magic is compared in the byte order of this machine, so a file written in the other order
  // is refused. It also tells whether the fractions of a second are micro- or nanoseconds.
  std::memcpy(&magic, header, 4);
  const bool nanos = magic == 0xa1b23c4d;
  if (!nanos && magic != 0xa1b2c3d4) {
    std::fprintf(stderr, "not a pcap file of this byte order\n");
    return 1;
  }
  uint32_t linkType;
  std::memcpy(&linkType, header + 20, 4);
  // Bytes before the IP header: Ethernet 14, Linux cooked capture 16, BSD loopback 4. For other
  // link types the record is taken to begin with the IP header.
  const size_t linkHeader = linkType == 1 ? 14 : linkType == 113 ? 16 : linkType == 0 ? 4 : 0;

  std::map<std::tuple<unsigned, unsigned, uint32_t>, Stream> streams;
  std::map<unsigned, Call> calls;  // by the caller's port
  std::vector<uint8_t> packet(65536 + 64);
  uint64_t records = 0;
  for (;;) {
    uint8_t record[16];
    if (std::fread(record, 1, 16, file) != 16)
      break;
    uint32_t sec, frac, captured, original;
    std::memcpy(&sec, record, 4);
    std::memcpy(&frac, record + 4, 4);
    std::memcpy(&captured, record + 8, 4);
    std::memcpy(&original, record + 12, 4);
    // A record larger than the buffer or cut off by the end of the file ends the reading, and what
    // came before it is still reported.
    if (captured > packet.size() || std::fread(packet.data(), 1, captured, file) != captured)
      break;
    records++;
    const int64_t at = int64_t(sec) * 1000000000 + (nanos ? int64_t(frac) : int64_t(frac) * 1000);
    if (captured < linkHeader + 20)
      continue;
    const uint8_t* ip = packet.data() + linkHeader;
    if ((ip[0] >> 4) != 4)
      continue;
    // The header length is counted in 32-bit words: 5 means 20 bytes, and more when there are IP
    // options.
    const size_t ipLength = size_t(ip[0] & 0x0f) * 4;
    const size_t available = captured - linkHeader;
    const uint8_t protocol = ip[9];
    if (available < ipLength + 8)
      continue;
    const uint8_t* l4 = ip + ipLength;
    const unsigned source = Get16(l4), destination = Get16(l4 + 2);
    // UDP with room for its 8-byte header and the 12 bytes of the fixed RTP header, which is as
    // far as the code below reads.
    if (protocol == 17 && available >= ipLength + 8 + 12) {
      const uint8_t* rtp = l4 + 8;
      if ((rtp[0] >> 6) != 2)
        continue;
      size_t g = 0;
      // The first group whose range holds the source port takes the packet, so where ranges
      // overlap the order of the arguments decides.
      while (g < groups.size() && !(source >= groups[g].low && source <= groups[g].high))
        g++;
      if (g == groups.size())
        continue;
      Group& group = groups[g];
      // The first packet of a stream creates its entry here with started false, so it is counted
      // but has nothing to be measured against.
      Stream& s = streams[{source, destination, Get32(rtp + 8)}];
      s.group = g;
      const uint16_t sequence = Get16(rtp + 2);
      const uint32_t timestamp = Get32(rtp + 4);
      group.packets++;
      if (s.started) {
        // The cast to 16 bits carries the difference over the wrap: from 65535 to 0 is a step of
        // 1.
        const uint16_t step = uint16_t(sequence - s.sequence);
        // The signed 32-bit difference survives the wrap of the timestamp in the same way. 160
        // units are 20 ms.
        const double expected = double(int32_t(timestamp - s.timestamp)) / 8.0;  // ms at 8 kHz
        const double actual = double(at - s.last) / 1e6;
        if (step == 1 && expected > 0) {
          group.errors.push_back(std::fabs(actual - expected));
          // At 20 ms packets this is a gap of under 5 ms.
          if (actual < expected / 4) {
            group.bursts++;
            s.faulty = true;
          }
        } else if (step != 0 && step < 0x8000) {
          // Number 13 after 10 is a step of 3 and adds two missing packets. A duplicate (step 0)
          // and a packet older than the last one (step 0x8000 or more) do not come here.
          group.holes += step - 1;
          s.faulty = true;
        }
      }
      s.started = true;
      s.last = at;
      s.sequence = sequence;
      s.timestamp = timestamp;
    } else if (protocol == 6 && signalPort != 0 && (source == signalPort || destination == signalPort)) {
      const size_t tcpLength = size_t(l4[12] >> 4) * 4;
      if (available < ipLength + tcpLength)
        continue;
      const uint8_t* payload = l4 + tcpLength;
      const size_t payloadLength = available - ipLength - tcpLength;
      std::vector<std::pair<int, int>> messages;
      // Each segment is parsed by itself, so a message is found only if its TPKT begins the
      // payload or follows complete ones.
      Q931Messages(payload, payloadLength, messages);
      for (auto [type, cause] : messages) {
        // Both directions must reach the same entry, so the key is the port at the other end from
        // the signalling port.
        Call& call = calls[destination == signalPort ? source : destination];
        // The direction counts as well as the type: Setup (0x05) only towards the signalling port,
        // Connect (0x07) and Release Complete (0x5a) only from it. A release by the caller is
        // therefore not recorded.
        if (destination == signalPort && type == 0x05 && call.setup < 0)
          call.setup = at;
        else if (source == signalPort && type == 0x07 && call.connect < 0)
          call.connect = at;
        else if (source == signalPort && type == 0x5a && call.release < 0) {
          call.release = at;
          call.cause = cause;
        }
      }
    }
  }
  std::fclose(file);

  std::string out = "{\"records\":" + std::to_string(records);
  for (size_t g = 0; g < groups.size(); g++) {
    unsigned count = 0, faulty = 0;
    for (const auto& [key, s] : streams)
      if (s.group == g) {
        count++;
        faulty += s.faulty ? 1 : 0;
      }
    const Group& group = groups[g];
    out += ",\"" + group.name + "\":{\"streams\":" + std::to_string(count) + ",\"packets\":" +
           std::to_string(group.packets) + ",\"pacing_error_ms\":" + Spread(group.errors) +
           ",\"holes\":" + std::to_string(group.holes) + ",\"bursts\":" + std::to_string(group.bursts) +
           ",\"streams_with_holes_or_bursts\":" + std::to_string(faulty) + "}";
  }
  if (signalPort != 0) {
    std::vector<double> connect, refused;
    unsigned cause42 = 0, setups = 0;
    for (const auto& [port, call] : calls) {
      // Without the Setup, as when the capture began in the middle of a call, there is no time to
      // measure from.
      if (call.setup < 0)
        continue;
      setups++;
      // A call that was connected and later released counts only as connected, so the release
      // times are those of calls that never got a Connect.
      if (call.connect >= 0)
        connect.push_back(double(call.connect - call.setup) / 1e6);
      else if (call.release >= 0) {
        refused.push_back(double(call.release - call.setup) / 1e6);
        cause42 += call.cause == 42 ? 1 : 0;
      }
    }
    out += ",\"signal\":{\"setups\":" + std::to_string(setups) + ",\"setup_to_connect_ms\":" + Spread(connect) +
           ",\"setup_to_release_ms\":" + Spread(refused) + ",\"released_cause_42\":" + std::to_string(cause42) + "}";
  }
  // The brace closes the object opened with the record count.
  std::printf("%s}\n", out.c_str());
  return 0;
}
