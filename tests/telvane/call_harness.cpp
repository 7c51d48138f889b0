/*
 * Supplies both sides of the call tests: known audio and exact comparison, an endpoint that notes
 * what happens to its calls, and runners for the outside programs whose output is checked. A call
 * enters at OnIncomingSetup, which opens its CallState; later callbacks add formats, ports,
 * packets and digits, and OnCleared stores the audio heard. Stack threads write these states while
 * the test thread reads, so they are guarded by the endpoint's mutex and tests work on copies.
 * SignalRelay sits between caller and endpoint, and DecodeCall joins its segments with the
 * recorded RTP into one capture for tshark.
 */
#include "call_harness.h"

#include "test_ports.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include <kalclass/pwavfile.h>
#include <telvane/tpkt.h>
#include <spandsp.h>

namespace CallTest {

namespace {
// TELVANE_TRACE=level shows the stack's trace of a failing test on stderr.
const bool traceSet = [] {
  if (const char* level = std::getenv("TELVANE_TRACE"))
    PTrace::SetLevel(unsigned(std::atoi(level)));
  // The value just gives the constant an initialiser, so that the level is set during static
  // initialisation, ahead of main.
  return true;
}();
}  // namespace

// The same seed gives the same samples, and a shorter pattern is the start of a longer one. The
// tone changes every 80 samples, 10 ms at 8000 Hz.
std::vector<short> Pattern(size_t samples, unsigned seed) {
  std::vector<short> pcm(samples);
  uint32_t state = seed * 2654435761u + 1;
  double phase = 0, step = 0.3;
  for (size_t i = 0; i < samples; i++) {
    if (i % 80 == 0) {
      state = state * 1664525u + 1013904223u;
      // The top byte picks the step in radians per sample: 128 gives 0.05 + 0.5 * 1.2 = 0.65,
      // about 828 Hz at 8000 samples a second.
      step = 0.05 + double(state >> 24) / 256.0 * 1.2;  // 60 Hz to 1.6 kHz
    }
    // The phase runs on across tone changes, so a new tone starts without a jump.
    phase += step;
    // The two sines peak at 15000 together, so the sum fits a short without clipping.
    pcm[i] = short(std::lround(12000 * std::sin(phase) + 3000 * std::sin(phase * 3.1)));
  }
  return pcm;
}

// G.711 loses precision, so received audio has to be compared with this and not with the source.
// An undisturbed path then matches exactly, with no tolerance needed.
std::vector<short> Companded(const std::vector<short>& pcm, bool aLaw) {
  std::vector<short> out(pcm.size());
  for (size_t i = 0; i < pcm.size(); i++)
    out[i] = aLaw ? alaw_to_linear(linear_to_alaw(pcm[i])) : ulaw_to_linear(linear_to_ulaw(pcm[i]));
  return out;
}

long FindExact(const std::vector<short>& heard, const std::vector<short>& expected, size_t searchLimit) {
  // The length check also keeps the unsigned subtraction below from wrapping round.
  if (expected.empty() || heard.size() < expected.size())
    return -1;
  // The limit is inclusive: 1000 samples heard, 800 expected and a limit of 500 give min(500,
  // 200), so offsets 0 to 200 are tried.
  size_t last = std::min(searchLimit, heard.size() - expected.size());
  for (size_t offset = 0; offset <= last; offset++)
    if (std::equal(expected.begin(), expected.end(), heard.begin() + long(offset)))
      return long(offset);
  return -1;
}

AudioMatch CompareAudio(const std::vector<short>& heard, const std::vector<short>& expected, size_t searchLimit,
                        size_t prefix) {
  AudioMatch match;
  std::vector<short> head(expected.begin(), expected.begin() + long(std::min(prefix, expected.size())));
  match.offset = FindExact(heard, head, searchLimit);
  // Without a match both counts stay 0, so a caller must look at offset before it trusts them.
  if (match.offset < 0)
    return match;
  // The offset stays fixed from here on: a lost or added stretch makes what follows count as
  // wrong, as do samples missing at the end. A zero counts as replaced only where something else
  // was expected.
  for (size_t i = 0; i < expected.size(); i++) {
    size_t at = size_t(match.offset) + i;
    if (at >= heard.size())
      match.wrong++;
    else if (heard[at] != expected[i])
      (heard[at] == 0 ? match.replaced : match.wrong)++;
  }
  return match;
}

bool WriteWAV(const std::string& path, const std::vector<short>& pcm) {
  PWAVFile file;
  if (!file.Open(PString(path), PFile::WriteOnly))
    return false;
  bool ok = file.Write(pcm.data(), pcm.size() * 2);
  // Close stands first so that it runs even after a failed write; either failure gives false.
  return file.Close() && ok;
}

bool ReadWAV(const std::string& path, std::vector<short>& pcm) {
  PWAVFile file;
  if (!file.Open(PString(path), PFile::ReadOnly) || !file.IsValid() || file.GetSampleSize() != 16 ||
      file.GetChannels() != 1 || file.GetSampleRate() != 8000)
    return false;
  // The size in the header is a starting point: the loop below gathers short reads, and the last
  // resize trims what the file did not hold. A truncated file therefore still returns true, with
  // fewer samples.
  pcm.resize(size_t(file.GetDataLength() / 2));
  size_t done = 0;
  while (done < pcm.size() && file.Read(pcm.data() + done, (pcm.size() - done) * 2) && file.GetLastReadCount() > 0)
    done += file.GetLastReadCount() / 2;
  pcm.resize(done);
  return true;
}

// The process id keeps parallel test processes apart, but the same name twice in one process gives
// the same path.
std::string TempPath(const std::string& name) {
  return (PFilePath::GetTempDirectory() + PString::Printf("telvane_%d_", int(getpid())) + name).str();
}

// Slots 0 to 59 give bases 20000 to 31800, the last block ending at 31999. The static keeps one
// base for the whole process. The endpoint uses the first 100 ports, which leaves the upper 100
// for a caller.
WORD RtpBase() {
  // Test processes capture their own RTP by port: each holds a block of 200
  // ports of its own, below the ephemeral range.
  static const WORD base = WORD(20000 + test_ports::HoldSlot("rtp", 60) % 60 * 200);
  return base;
}

///////////////////////////////////////////////////////////////////////////////

bool PatternSource::Read(void* buffer, PINDEX length) {
  // Cleared first, so that a read refused after Close does not report the previous count.
  lastReadCount = 0;
  if (closed)
    return false;
  short* out = static_cast<short*>(buffer);
  PINDEX samples = length / 2;
  for (PINDEX i = 0; i < samples; i++)
    out[i] = position < pcm.size() ? pcm[position++] : 0;
  // The full count is reported even past the end of the pattern, so the reader gets silence and no
  // end of stream. An odd length is rounded down: 321 bytes give 160 samples, reported as 320.
  lastReadCount = samples * 2;
  return true;
}

bool CaptureSink::Write(const void* buffer, PINDEX length) {
  lastWriteCount = 0;
  if (closed)
    return false;
  PWaitAndSignal lock(mutex);
  const short* in = static_cast<const short*>(buffer);
  samples.insert(samples.end(), in, in + length / 2);
  lastWriteCount = length;
  return true;
}

// Copies under the lock, since the codec may still be writing. Closing the sink does not discard
// its samples, so this also works afterwards.
std::vector<short> CaptureSink::Samples() const {
  PWaitAndSignal lock(mutex);
  return samples;
}

///////////////////////////////////////////////////////////////////////////////

TestConnection::TestConnection(TestEndPoint& ep, unsigned callReference)
    : H323Connection(ep, callReference), test(ep) {}

bool TestConnection::OnIncomingSetup(const H323SignalPDU& setupPDU) {
  {
    // The block ends the lock before the base class handles the Setup, so that work does not run
    // under the test's mutex.
    PWaitAndSignal lock(test.mutex);
    CallState& state = test.StateOf(*this);
    setupPDU.GetDestinationE164(state.calledNumber);
    state.callerName = setupPDU.GetSourceName();
  }
  // A refused call is already recorded by now and still shows in Calls().
  return !test.refuseSetup && H323Connection::OnIncomingSetup(setupPDU);
}

void TestConnection::OnBuildLocalCapabilities() {
  localCapabilities.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::ALaw, H323_G711Capability::At64k));
  localCapabilities.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw, H323_G711Capability::At64k));
  // The list is read as each connection builds its set, so a test must fill it before the call
  // comes in.
  if (test.userInputTypes.empty())
    H323_UserInputCapability::AddAllCapabilities(localCapabilities, 0, 0);
  for (auto type : test.userInputTypes)
    localCapabilities.SetCapability(0, P_MAX_INDEX, new H323_UserInputCapability(type));
}

// Runs for each direction as its channel opens, and both directions share session 1. The port data
// and the packet observer are set up by whichever comes first.
bool TestConnection::OnOpenAudioChannel(bool isEncoding, unsigned, H323AudioCodec& codec) {
  PWaitAndSignal lock(test.mutex);
  CallState& state = test.StateOf(*this);
  state.audioChannelsOpened++;
  auto* rtp = dynamic_cast<RTP_UDP*>(GetSession(1));
  // Without Fast Connect the receive channel may open before the remote address is known.
  if (rtp != nullptr && state.remoteRtpPort == 0)
    state.remoteRtpPort = rtp->GetRemoteDataPort();
  // A zero local port marks the first channel of the call, so the observer is installed once and
  // packets are not recorded twice.
  if (rtp != nullptr && state.localRtpPort == 0) {
    state.localRtpPort = rtp->GetLocalDataPort();
    state.remoteRtpPort = rtp->GetRemoteDataPort();
    state.remoteRtpAddress = rtp->GetRemoteAddress();
    TestEndPoint* ep = &test;
    // The observer keeps an index because a later call can make the vector grow and move its
    // elements, which would leave a reference dangling. Entries are not removed, so the index
    // stays right.
    size_t index = size_t(&state - ep->calls.data());
    rtp->SetPacketObserver([ep, index](bool received, const RTP_DataFrame& frame) {
      // Every packet of every call comes here: a plain mutex of its own.
      std::lock_guard<std::mutex> packetLock(ep->packetMutex);
      PWaitAndSignal lock(ep->mutex);
      // Recording stops at 2000 packets for both directions together: 20 seconds of two-way audio
      // at 20 ms a packet.
      auto& packets = ep->calls[index].rtp;
      if (packets.size() < 2000)
        packets.push_back({received, std::vector<uint8_t>(frame.begin(), frame.begin() + long(frame.GetPacketSize()))});
    });
  }
  if (isEncoding) {
    state.transmitFormat = codec.GetMediaFormat();
    // The codec takes over this channel, as the true says. It has its own copy of the pattern, so
    // every transmit channel starts at the first sample.
    return codec.AttachChannel(new PatternSource(test.playPattern), true);
  }
  state.receiveFormat = codec.GetMediaFormat();
  sink = std::make_unique<CaptureSink>();
  // Here false leaves ownership with the connection, because OnCleared reads the sink after the
  // codec may be gone.
  return codec.AttachChannel(sink.get(), false);
}

void TestConnection::OnEstablished() {
  PWaitAndSignal lock(test.mutex);
  CallState& state = test.StateOf(*this);
  // Set under the same lock as remoteVersion, so a test that has seen this flag also finds the
  // version.
  state.established = true;
  state.remoteVersion = GetRemoteProtocolVersion();
}

bool TestConnection::OnCallerInput(const PString& text) {
  PWaitAndSignal lock(test.mutex);
  test.StateOf(*this).digits += text;
  return true;
}

void TestConnection::OnCleared() {
  PWaitAndSignal lock(test.mutex);
  CallState& state = test.StateOf(*this);
  state.h245Port = GetH245LocalPort();
  // The flag is set before the audio and counters are stored, but WaitFor reads it under the same
  // mutex, so a test that sees it finds the rest filled in as well.
  state.cleared = true;
  state.endReason = GetCallEndReason();
  state.cause = GetQ931Cause();
  // The sink is null when no receive channel was opened, and heard then stays empty.
  if (sink != nullptr)
    state.heard = sink->Samples();
  if (RTP_Session* session = GetSession(1))
    state.rtpRejected = session->GetPacketsRejected();
}

///////////////////////////////////////////////////////////////////////////////

TestEndPoint::TestEndPoint() {
  SetRtpIpPorts(RtpBase(), WORD(RtpBase() + 99));
  SetLocalUserName("Telvane Test");
  // Port 0 lets the system choose, so parallel tests do not collide; callers ask Port() for the
  // result.
  StartListener("127.0.0.1:0");
}

TestEndPoint::~TestEndPoint() {
  // The calls use this object: they must be gone before it is.
  RemoveListeners();
  // Listeners went first, so that no new call can arrive while the existing ones are cleared.
  ClearAllCalls();
  RemoveGatekeeper();
}

H323Connection* TestEndPoint::CreateConnection(unsigned callReference) {
  auto* connection = new TestConnection(*this, callReference);
  return connection;
}

// Call with the mutex held, and drop the reference before releasing it: a new call may move the
// elements. An unknown token gets a fresh entry, added to tokens and calls together so that one
// index serves both.
CallState& TestEndPoint::StateOf(const H323Connection& connection) {
  for (size_t i = 0; i < tokens.size(); i++)
    if (tokens[i] == connection.GetCallToken())
      return calls[i];
  tokens.push_back(connection.GetCallToken());
  calls.emplace_back();
  return calls.back();
}

std::vector<CallState> TestEndPoint::Calls() const {
  PWaitAndSignal lock(mutex);
  return calls;
}

std::shared_ptr<H323Connection> TestEndPoint::Connection(size_t index) const {
  PString token;
  {
    PWaitAndSignal lock(mutex);
    if (index >= tokens.size())
      return nullptr;
    // The token is copied out so that the mutex is free again before the stack is searched for the
    // connection.
    token = tokens[index];
  }
  return FindConnection(token);
}

// The flags are not reset, so a call that has since cleared still counts as established.
bool TestEndPoint::WaitFor(unsigned count, int timeoutMs, bool CallState::*flag) {
  // Checks at once and then every 20 ms: a timeout of 100 gives six checks, at 0 to 100, and a
  // timeout of 0 still gives one.
  for (int waited = 0; waited <= timeoutMs; waited += 20) {
    unsigned n = 0;
    {
      PWaitAndSignal lock(mutex);
      for (const auto& call : calls)
        n += call.*flag ? 1 : 0;
    }
    if (n >= count)
      return true;
    PThread::Sleep(PTimeInterval(20));
  }
  return false;
}

///////////////////////////////////////////////////////////////////////////////

SignalRelay::SignalRelay(WORD target, const PIPSocket::Address& address) : targetPort(target), at(address) {
  listener.Listen(at, 5, 0, PSocket::AddressIsExclusive);
  port = listener.GetPort();
  // Started last, because Run accepts on the listener as soon as it begins.
  thread = std::thread([this] { Run(); });
}

SignalRelay::~SignalRelay() {
  // Set before the listener closes, so that Run ends whether its Accept fails or still brings in a
  // client.
  stopping = true;
  listener.Close();
  thread.join();
}

std::vector<SignalRelay::Segment> SignalRelay::Segments() const {
  std::lock_guard<std::mutex> lock(mutex);
  return segments;
}

void SignalRelay::Run() {
  std::vector<std::thread> pumps;
  std::vector<std::unique_ptr<PTCPSocket>> sockets;
  while (!stopping) {
    auto client = std::make_unique<PTCPSocket>();
    if (!client->Accept(listener))
      break;
    auto server = std::make_unique<PTCPSocket>();
    // When the endpoint cannot be reached, leaving this round destroys the client socket, and the
    // relay goes on accepting.
    if (!server->Connect(at, targetPort))
      continue;
    // The plain pointers stay good when the owners move into the vector below, which outlives the
    // pumps because they are joined before Run returns.
    PTCPSocket* c = client.get();
    PTCPSocket* s = server.get();
    // Each TPKT frame is kept as a segment of its own, however TCP cut or
    // joined them, so that a decoded packet is one message.
    auto pump = [this](PTCPSocket* from, PTCPSocket* to, TsharkCheck::Direction direction) {
      BYTE buffer[4096];
      std::vector<uint8_t> stream;
      while (from->Read(buffer, sizeof(buffer)) && from->GetLastReadCount() > 0) {
        stream.insert(stream.end(), buffer, buffer + from->GetLastReadCount());
        PBYTEArray payload;
        TPKT::HeaderResult result;
        // Extract gives the bytes used, or 0 while a frame is incomplete. If a read brings a
        // 20-byte frame and 10 bytes of the next, 20 are recorded and 10 wait in stream.
        while (PINDEX used = TPKT::Extract(stream.data(), stream.size(), payload, result)) {
          std::lock_guard<std::mutex> lock(mutex);
          segments.push_back({direction, std::vector<uint8_t>(stream.begin(), stream.begin() + long(used))});
          stream.erase(stream.begin(), stream.begin() + long(used));
        }
        // Bytes go on exactly as read, and only after their frames are recorded, so a request is
        // stored ahead of the answer it causes.
        if (!to->Write(buffer, from->GetLastReadCount()))
          break;
      }
      // Closes one direction only: the other side learns that the stream has ended but can still
      // send its last messages.
      to->Shutdown(PChannel::ShutdownWrite);
    };
    pumps.emplace_back(pump, c, s, TsharkCheck::FromClient);
    pumps.emplace_back(pump, s, c, TsharkCheck::FromServer);
    sockets.push_back(std::move(client));
    sockets.push_back(std::move(server));
  }
  // Pumps may be blocked in Read, so the sockets are closed before the joins below.
  for (auto& socket : sockets)
    socket->Close();
  for (auto& pump : pumps)
    pump.join();
}

///////////////////////////////////////////////////////////////////////////////

std::string DialResult::Field(const std::string& name, size_t line) const {
  if (line >= lines.size())
    return "";
  const std::string& text = lines[line];
  // The opening quote keeps "port" from matching inside "rtp_port". The value must follow the
  // colon directly, without a space.
  std::string key = "\"" + name + "\":";
  size_t pos = text.find(key);
  if (pos == std::string::npos)
    return "";
  pos += key.size();
  std::string value;
  if (pos < text.size() && text[pos] == '"') {
    for (size_t i = pos + 1; i < text.size() && text[i] != '"'; i++) {
      // Drops the backslash and keeps the next character, so an escaped quote does not end the
      // value; an escaped newline comes out as the letter n.
      if (text[i] == '\\' && i + 1 < text.size())
        i++;
      value += text[i];
    }
    return value;
  }
  // Numbers, true and false run to the next comma or brace, so a nested object or array would be
  // cut short.
  while (pos < text.size() && text[pos] != ',' && text[pos] != '}')
    value += text[pos++];
  return value;
}

DialResult RunDial(const std::vector<std::string>& args) {
  std::string command = std::string("'") + VOCARTA_DIAL + "'";
  for (const auto& arg : args) {
    // Each argument is single-quoted so that the shell takes it literally; a quote inside closes,
    // escapes and reopens, turning it's into 'it'\''s'.
    std::string quoted = "'";
    for (char c : arg)
      quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " " + quoted + "'";
  }
  DialResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    return result;
  // Output lines longer than 8191 characters arrive as more than one entry.
  char line[8192];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.pop_back();
    if (!text.empty())
      result.lines.push_back(text);
  }
  int status = ::pclose(pipe);
  // A dialler killed by a signal gives -1, the same as when popen fails.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

LoopbackCapture::~LoopbackCapture() {
  // dumpcap must have ended before its files are removed. They last as long as this object, so
  // read File() before it goes.
  Stop();
  if (!file.empty())
    ::remove(file.c_str());
  if (!log.empty())
    ::remove(log.c_str());
}

bool LoopbackCapture::Start(const std::string& filter) {
  static std::atomic<unsigned> count{0};
  std::string name = "capture" + std::to_string(++count);
  file = TempPath(name + ".pcapng");
  log = TempPath(name + ".log");
  pid = ::fork();
  if (pid < 0)
    return false;
  if (pid == 0) {
    // The child sends both its outputs to the log that the parent polls below. If dumpcap cannot
    // be started, _exit leaves without running the test process's exit handlers, and the parent
    // sees the child end.
    FILE* out = std::freopen(log.c_str(), "w", stderr);
    (void)out;
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::execlp("dumpcap", "dumpcap", "-q", "-i", "lo", "-f", filter.c_str(), "-w", file.c_str(), (char*)nullptr);
    ::_exit(127);
  }
  // dumpcap says when it is capturing, or gives up.
  for (int waited = 0; waited < 5000; waited += 20) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("Capturing on") != std::string::npos) {
      // It says so a little before its filter is in place.
      PThread::Sleep(PTimeInterval(1000));
      return true;
    }
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // The child has been reaped and its number may be reused, so Stop must not signal it.
      pid = -1;
      return false;
    }
    PThread::Sleep(PTimeInterval(20));
  }
  Stop();
  return false;
}

void LoopbackCapture::Stop() {
  // Makes a second call harmless, such as the destructor's after a test has already stopped the
  // capture.
  if (pid <= 0)
    return;
  PThread::Sleep(PTimeInterval(300));
  ::kill(pid, SIGINT);
  int status;
  // Gives dumpcap up to 3 seconds to finish its file after the interrupt.
  for (int waited = 0; waited < 3000 && ::waitpid(pid, &status, WNOHANG) != pid; waited += 20)
    PThread::Sleep(PTimeInterval(20));
  // Signal 0 only asks whether the process exists. It fails once the loop above has reaped the
  // child, so the kill is for one that did not stop in time.
  if (::kill(pid, 0) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  pid = -1;
}

std::vector<std::vector<TsharkCheck::Field>> MessageFields(const TsharkCheck::Result& result, const std::string& type) {
  std::vector<std::vector<TsharkCheck::Field>> messages;
  bool inside = false;
  int packet = 0;
  for (const auto& field : result.Fields()) {
    // One packet may carry several messages, so a new message type ends the previous group just as
    // a new packet does. With types 0x02 and 0x07 in one packet, asking for 0x07 gives the fields
    // after the second.
    if (field.name == "q931.message_type" || field.packet != packet) {
      inside = field.name == "q931.message_type" && field.show == type;
      packet = field.packet;
      if (inside)
        messages.emplace_back();
      continue;
    }
    if (inside)
      messages.back().push_back(field);
  }
  return messages;
}

bool HasField(const std::vector<TsharkCheck::Field>& fields, const std::string& name) {
  return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.name == name; });
}

// Keeps repeated fields, in the order tshark gave them.
std::vector<std::string> FieldValues(const std::vector<TsharkCheck::Field>& fields, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& field : fields)
    if (field.name == name)
      values.push_back(field.show);
  return values;
}

std::vector<H245Message> H245Messages(const TsharkCheck::Result& result) {
  std::vector<H245Message> messages;
  // Ports are collected in a pass of their own, so that each message can look up its packet's
  // port; a packet without one gives an empty string.
  std::map<int, std::string> sources;
  for (const auto& field : result.Fields())
    if (field.name == "tcp.srcport")
      sources[field.packet] = field.show;
  bool inside = false;
  for (const auto& field : result.Fields()) {
    bool top = field.name == "h245.request" || field.name == "h245.response" || field.name == "h245.command" ||
               field.name == "h245.indication";
    // A message returned in functionNotUnderstood stays with the indication.
    bool nested = inside && !messages.empty() && messages.back().packet == field.packet &&
                  messages.back().index == "1" && messages.back().kind == "h245.indication";
    // A nested message falls through and is stored below as a plain field of the indication.
    if (top && !nested) {
      messages.push_back({field.packet, sources[field.packet], field.name, field.show, {}});
      inside = true;
      continue;
    }
    // Fields of other protocols are not stored. They end the current message when they belong to a
    // later packet, while in the same packet the message stays open.
    if (field.name.rfind("h245.", 0) != 0) {
      if (field.name != "h245" && field.name.rfind("tpkt", 0) != 0)
        inside = inside && !messages.empty() && messages.back().packet == field.packet;
      continue;
    }
    if (inside && !messages.empty() && messages.back().packet == field.packet)
      messages.back().fields.push_back(field);
  }
  return messages;
}

TsharkCheck::Result DecodeCall(const SignalRelay& relay, const CallState& call) {
  TsharkCheck::Capture capture;
  // The ports are made up: 1720 is the standard H.323 signalling port, by which tshark recognises
  // the flow. Everything the relay carried goes into this one flow, so use a relay for a single
  // call.
  int signalling = capture.AddTcpFlow(40000, 1720);
  for (const auto& segment : relay.Segments())
    capture.Add(signalling, segment.direction, segment.bytes);
  std::vector<std::string> decodeAs;
  if (call.localRtpPort != 0 && !call.rtp.empty()) {
    int media = capture.AddUdpFlow(call.remoteRtpPort, call.localRtpPort);
    unsigned audio = 0;
    for (const auto& packet : call.rtp) {
      // The low seven bits of the second RTP byte are the payload type, the top bit being the
      // marker. 0xe5 gives 101 and counts as an event, 0x80 gives 0 and counts as audio.
      bool isEvent = packet.bytes.size() > 1 && (packet.bytes[1] & 0x7f) >= 96;
      if (!isEvent && ++audio > 50)
        continue;  // enough audio to judge; every event packet goes in
      capture.Add(media, packet.received ? TsharkCheck::FromClient : TsharkCheck::FromServer, packet.bytes);
    }
    // Nothing in a UDP header says RTP, so tshark is told by port.
    decodeAs.push_back("udp.port==" + std::to_string(call.localRtpPort) + ",rtp");
  }
  return capture.Decode(decodeAs);
}

void BuildRawSetup(H323SignalPDU& pdu, unsigned callReference, const H225::CallIdentifier& id, const char* number) {
  pdu.GetQ931().BuildSetup(callReference);
  pdu.GetQ931().SetCalledPartyNumber(number);
  // Selects the setup alternative, so it must come before the body's setup is filled in.
  pdu.BuildBody(H225::H323_MessageBody::Tag::setup, id);
  H225::Setup_UUIE& setup = pdu.GetBody().setup;
  setup.sourceInfo.terminal = H225::NodeInfo();
  // Only the low byte is kept: reference 300 gives 301, stored as 45 in each byte. References 256
  // apart therefore share a conference ID.
  setup.conferenceID.fill(uint8_t(callReference + 1));
  setup.conferenceGoal = H225::ConferenceGoal::create;
  setup.callType = H225::CallType::pointToPoint;
}

}  // namespace CallTest
