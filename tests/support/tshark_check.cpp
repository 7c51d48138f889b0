// Capture files through text2pcap, decoded by tshark as PDML.
#include "tshark_check.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace TsharkCheck {

namespace {

std::string Quote(const std::string& text)
{
  std::string quoted = "'";
  for (char ch : text) {
    if (ch == '\'')
      quoted += "'\\''";
    else
      quoted += ch;
  }
  return quoted + "'";
}

int Run(const std::string& command)
{
  return std::system(command.c_str());
}

std::string ReadFile(const std::filesystem::path& path)
{
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of attribute `name` in one PDML element line, unescaped.
bool Attribute(const std::string& line, const char* name, std::string& value)
{
  const std::string key = std::string(" ") + name + "=\"";
  const size_t start = line.find(key);
  if (start == std::string::npos)
    return false;
  const size_t from = start + key.size();
  const size_t end = line.find('"', from);
  if (end == std::string::npos)
    return false;
  value.clear();
  for (size_t i = from; i < end; ++i) {
    if (line[i] != '&') {
      value += line[i];
      continue;
    }
    static const struct {
      const char* entity;
      char ch;
    } entities[] = {{"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&apos;", '\''}};
    bool matched = false;
    for (const auto& e : entities) {
      const std::string entity = e.entity;
      if (line.compare(i, entity.size(), entity) == 0) {
        value += e.ch;
        i += entity.size() - 1;
        matched = true;
        break;
      }
    }
    if (!matched)
      value += '&';
  }
  return true;
}

// Expert information of this severity and above is a failure.
constexpr long ErrorSeverity = 0x00800000;

class TempDir {
 public:
  TempDir()
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "tshark_check.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr)
      path = pattern;
  }
  ~TempDir()
  {
    if (!path.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  }
  const std::filesystem::path& Path() const { return path; }

 private:
  std::filesystem::path path;
};

}  // namespace

bool Available()
{
  static const bool available = Run("command -v tshark >/dev/null 2>&1 && command -v text2pcap >/dev/null 2>&1 && "
                                    "command -v mergecap >/dev/null 2>&1") == 0;
  return available;
}

std::vector<uint8_t> Tpkt(const std::vector<uint8_t>& payload)
{
  const size_t length = payload.size() + 4;
  std::vector<uint8_t> frame = {3, 0, uint8_t(length >> 8), uint8_t(length)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

std::vector<uint8_t> Q931(uint8_t messageType, uint16_t callReference, bool fromDestination,
                          const std::vector<uint8_t>& uuie, const std::string& calledNumber)
{
  std::vector<uint8_t> message = {0x08, 2, uint8_t(((callReference >> 8) & 0x7f) | (fromDestination ? 0x80 : 0)),
                                  uint8_t(callReference), messageType};
  if (messageType == Q931Setup) {
    // Speech, circuit mode 64 kbit/s, G.711 mu-law.
    const uint8_t bearer[] = {0x04, 3, 0x80, 0x90, 0xa2};
    for (uint8_t octet : bearer)  // insert() here trips a GCC 12 -Warray-bounds false positive
      message.push_back(octet);
  }
  if (!calledNumber.empty()) {
    message.push_back(0x70);
    message.push_back(uint8_t(calledNumber.size() + 1));
    message.push_back(0x81);  // unknown type of number, ISDN numbering plan
    message.insert(message.end(), calledNumber.begin(), calledNumber.end());
  }
  const size_t length = uuie.size() + 1;
  message.push_back(0x7e);
  message.push_back(uint8_t(length >> 8));
  message.push_back(uint8_t(length));
  message.push_back(0x05);  // X.208 and X.209 coded user information
  message.insert(message.end(), uuie.begin(), uuie.end());
  return message;
}

std::string Result::Problems() const
{
  if (!ran)
    return "tshark not run: " + error;
  std::string text;
  for (const auto& problem : problems)
    text += problem + "\n";
  return text;
}

bool Result::Has(const std::string& name, int packet) const
{
  for (const auto& field : fields)
    if (field.name == name && (packet == 0 || field.packet == packet))
      return true;
  return false;
}

std::vector<std::string> Result::Values(const std::string& name, int packet) const
{
  std::vector<std::string> values;
  for (const auto& field : fields)
    if (field.name == name && (packet == 0 || field.packet == packet))
      values.push_back(field.show);
  return values;
}

Result DecodeFile(const std::string& path, const std::vector<std::string>& decodeAs)
{
  Result result;
  if (!Available()) {
    result.error = "tshark missing";
    return result;
  }
  TempDir dir;
  if (dir.Path().empty()) {
    result.error = "no temporary directory";
    return result;
  }
  std::string options;
  for (const auto& d : decodeAs)
    options += " -d " + Quote(d);
  const auto pdml = dir.Path() / "capture.pdml";
  const auto verbose = dir.Path() / "capture.txt";
  const std::string tshark = "tshark -n -r " + Quote(path) + options;
  if (Run(tshark + " -T pdml > " + Quote(pdml.string()) + " 2>/dev/null") != 0 ||
      Run(tshark + " -V > " + Quote(verbose.string()) + " 2>/dev/null") != 0) {
    result.error = "tshark failed: " + tshark;
    return result;
  }
  result.verbose = ReadFile(verbose);

  std::istringstream in(ReadFile(pdml));
  std::string line;
  std::string name, message;
  while (std::getline(in, line)) {
    if (line.find("<packet>") != std::string::npos) {
      ++result.packets;
      continue;
    }
    const bool isField = line.find("<field ") != std::string::npos;
    const bool isProto = line.find("<proto ") != std::string::npos;
    if (!isField && !isProto)
      continue;
    if (!Attribute(line, "name", name))
      continue;
    Field field;
    field.packet = result.packets;
    field.name = name;
    Attribute(line, "show", field.show);
    Attribute(line, "showname", field.showname);
    if (name == "_ws.malformed" && line.find("hide=\"yes\"") == std::string::npos)
      result.problems.push_back("packet " + std::to_string(field.packet) + ": " + field.showname);
    if (name == "_ws.expert.message")
      message = field.show;
    if (name == "_ws.expert.severity" && std::strtol(field.show.c_str(), nullptr, 10) >= ErrorSeverity)
      result.problems.push_back("packet " + std::to_string(field.packet) + ": " + message);
    result.fields.push_back(std::move(field));
  }
  result.ran = true;
  return result;
}

int Capture::AddTcpFlow(uint16_t clientPort, uint16_t serverPort, const std::string& clientIp,
                        const std::string& serverIp)
{
  flows.push_back({false, clientPort, serverPort, clientIp, serverIp});
  return int(flows.size()) - 1;
}

int Capture::AddUdpFlow(uint16_t clientPort, uint16_t serverPort, const std::string& clientIp,
                        const std::string& serverIp)
{
  flows.push_back({true, clientPort, serverPort, clientIp, serverIp});
  return int(flows.size()) - 1;
}

void Capture::Add(int flow, Direction direction, const std::vector<uint8_t>& payload)
{
  packets.push_back({flow, direction, payload});
}

Result Capture::Decode(const std::vector<std::string>& decodeAs) const
{
  Result result;
  if (!Available()) {
    result.error = "tshark, text2pcap or mergecap missing";
    return result;
  }
  TempDir dir;
  if (dir.Path().empty()) {
    result.error = "no temporary directory";
    return result;
  }

  // One text2pcap input per flow; the time of day orders packets across
  // flows when mergecap joins them.
  std::vector<std::string> parts;
  for (size_t f = 0; f < flows.size(); ++f) {
    std::ostringstream dump;
    bool any = false;
    for (size_t p = 0; p < packets.size(); ++p) {
      if (packets[p].flow != int(f))
        continue;
      any = true;
      const unsigned micros = unsigned(p + 1) * 1000;
      char stamp[64];
      std::snprintf(stamp, sizeof(stamp), "%c 10:%02u:%02u.%06u", packets[p].direction == FromClient ? 'I' : 'O',
                    (micros / 60000000) % 60, (micros / 1000000) % 60, micros % 1000000);
      dump << stamp << "\n";
      const auto& bytes = packets[p].payload;
      for (size_t i = 0; i < bytes.size(); i += 16) {
        char line[32];
        std::snprintf(line, sizeof(line), "%06zx", i);
        dump << line;
        for (size_t j = i; j < bytes.size() && j < i + 16; ++j) {
          std::snprintf(line, sizeof(line), " %02x", bytes[j]);
          dump << line;
        }
        dump << "\n";
      }
    }
    if (!any)
      continue;
    const auto text = dir.Path() / ("flow" + std::to_string(f) + ".txt");
    const auto pcap = dir.Path() / ("flow" + std::to_string(f) + ".pcapng");
    std::ofstream(text) << dump.str();
    const Flow& flow = flows[f];
    const std::string ports = std::to_string(flow.clientPort) + "," + std::to_string(flow.serverPort);
    const std::string command = "text2pcap -q -D -t '%H:%M:%S.%f' " + std::string(flow.udp ? "-u " : "-T ") + ports +
                                " -4 " + flow.clientIp + "," + flow.serverIp + " " + Quote(text.string()) + " " +
                                Quote(pcap.string()) + " >/dev/null 2>&1";
    if (Run(command) != 0) {
      result.error = "text2pcap failed: " + command;
      return result;
    }
    parts.push_back(pcap.string());
  }
  if (parts.empty()) {
    result.error = "no packets";
    return result;
  }
  const auto capture = dir.Path() / "capture.pcapng";
  std::string merge = "mergecap -w " + Quote(capture.string());
  for (const auto& part : parts)
    merge += " " + Quote(part);
  if (Run(merge + " >/dev/null 2>&1") != 0) {
    result.error = "mergecap failed";
    return result;
  }

  return DecodeFile(capture.string(), decodeAs);
}

}  // namespace TsharkCheck
