// Test support for the VoiceXML engine.
#include "vxml_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

// Lets tests drive a VoiceXML session and check what it played, logged and downloaded.
// CodecHarness pulls audio frames from the session and keeps them for searching, while
// RecordingEngine turns spoken text into WAV files whose samples encode an id, so a prompt can be
// found in the heard audio by building the same Pattern. The engine's log is one process-wide
// record shared by its instances. HTTPServer runs a Python script as a child process, learns its
// port through a pipe and counts requests from a log file the script appends to. WithWatchdog
// aborts the process when work hangs.
extern char** environ;

namespace vxmltest {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- files

std::string TempPath(const std::string& tag)
{
  // The process id keeps parallel test processes apart and the counter separates calls within one
  // process, giving names such as vxml_httplog_4711_0.
  static std::atomic<int> counter{0};
  return (fs::temp_directory_path() /
          ("vxml_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(counter++)))
      .string();
}

TempDir::TempDir(const std::string& tag)
    : path(TempPath(tag))
{
  fs::create_directories(path);
}

TempDir::~TempDir()
{
  // A test may have taken permissions away from the directory, which would stop its removal, so
  // the owner's are added back first. The error_code overloads keep the destructor from throwing.
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& text) const
{
  const std::string file = File(name);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the caller gets the path.
  std::ofstream(file, std::ios::binary) << text;
  return file;
}

namespace {

// Low byte first, as RIFF requires, whatever the host's byte order: 0xFFFE is stored as FE FF.
void Put16(std::vector<uint8_t>& out, unsigned v)
{
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v)
{
  for (int i = 0; i < 4; ++i)
    out.push_back(uint8_t(v >> (8 * i)));
}

void PutTag(std::vector<uint8_t>& out, const char* tag)
{
  out.insert(out.end(), tag, tag + 4);
}

uint32_t Get32(const uint8_t* p)
{
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

unsigned Get16(const uint8_t* p)
{
  return unsigned(p[0]) | (unsigned(p[1]) << 8);
}

}  // namespace

bool WriteWAV(const std::string& path, const std::vector<uint8_t>& data, int format, int channels, int sampleRate,
              int bitsPerSample)
{
  // Both format tags get the longer G.723.1 header. Its 24-byte blocks last 30 ms each, which
  // gives 24 * 1000 / 30 = 800 bytes per second; 16-bit mono PCM at 8000 Hz gives a block of 2 and
  // 16000 bytes per second.
  const bool g7231 = format == 0x42 || format == 0x111;
  const int blockAlign = g7231 ? 24 : channels * bitsPerSample / 8;
  const int bytesPerSecond = g7231 ? 800 : sampleRate * blockAlign;
  std::vector<uint8_t> out;
  PutTag(out, "RIFF");
  // The RIFF size counts what follows this field: 4 for WAVE, 8 + 16 for fmt and 8 for the data
  // header make 36. G.723.1 has 4 more bytes in fmt and a 12-byte fact chunk, hence 52.
  Put32(out, uint32_t((g7231 ? 52 : 36) + data.size()));
  PutTag(out, "WAVE");
  PutTag(out, "fmt ");
  Put32(out, g7231 ? 20 : 16);
  Put16(out, unsigned(format));
  Put16(out, unsigned(channels));
  Put32(out, uint32_t(sampleRate));
  Put32(out, uint32_t(bytesPerSecond));
  Put16(out, unsigned(blockAlign));
  Put16(out, unsigned(g7231 ? 0 : bitsPerSample));
  if (g7231) {
    // Size of the format extension: the one 16-bit value after it. Together these 4 bytes bring
    // the fmt chunk from 16 to the 20 announced above.
    Put16(out, 2);
    Put16(out, 480);
    PutTag(out, "fact");
    Put32(out, 4);
    Put32(out, 0);
  }
  PutTag(out, "data");
  Put32(out, uint32_t(data.size()));
  out.insert(out.end(), data.begin(), data.end());

  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(out.data()), std::streamsize(out.size()));
  return bool(file);
}

bool WritePCMWAV(const std::string& path, const std::vector<int16_t>& samples)
{
  std::vector<uint8_t> data;
  for (int16_t s : samples)
    Put16(data, uint16_t(s));
  return WriteWAV(path, data);
}

bool WriteG7231WAV(const std::string& path, const std::vector<std::vector<uint8_t>>& frames, int format)
{
  std::vector<uint8_t> data;
  for (const auto& frame : frames) {
    // Fixed-size records: a 20-byte frame is followed by 4 zero bytes, and a frame longer than 24
    // bytes is cut.
    std::vector<uint8_t> record(24, 0);
    std::copy_n(frame.begin(), std::min<size_t>(frame.size(), 24), record.begin());
    data.insert(data.end(), record.begin(), record.end());
  }
  return WriteWAV(path, data, format, 1, 8000, 0);
}

bool ReadPCMWAV(const std::string& path, std::vector<int16_t>& samples, int* sampleRate, int* channels, int* bits)
{
  std::ifstream file(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
    return false;

  // Walks the chunks after the 12-byte RIFF header. The fmt chunk must come before data, because
  // the walk ends at the first data chunk and its result depends on the format seen by then.
  // Output arguments may already be filled in when the result is false.
  size_t pos = 12;
  int format = 0;
  bool haveFormat = false;
  while (pos + 8 <= bytes.size()) {
    const uint32_t length = Get32(bytes.data() + pos + 4);
    const uint8_t* body = bytes.data() + pos + 8;
    if (std::memcmp(bytes.data() + pos, "fmt ", 4) == 0 && length >= 16 && pos + 8 + 16 <= bytes.size()) {
      format = int(Get16(body));
      if (channels != nullptr)
        *channels = int(Get16(body + 2));
      if (sampleRate != nullptr)
        *sampleRate = int(Get32(body + 4));
      if (bits != nullptr)
        *bits = int(Get16(body + 14));
      haveFormat = true;
    }
    else if (std::memcmp(bytes.data() + pos, "data", 4) == 0) {
      // The length in the header may exceed what the file holds, as in a truncated recording, so
      // it is limited to the bytes present. An odd last byte is dropped.
      const size_t available = std::min<size_t>(length, bytes.size() - pos - 8);
      samples.clear();
      for (size_t i = 0; i + 1 < available; i += 2)
        samples.push_back(int16_t(Get16(body + i)));
      return haveFormat && format == 1;
    }
    // Chunks are padded to an even size and the pad byte is not counted in the length, so a chunk
    // of length 5 moves the position by 8 + 5 + 1 = 14.
    pos += 8 + length + (length & 1);
  }
  return false;
}

std::vector<int16_t> Pattern(int id, size_t count)
{
  std::vector<int16_t> samples(count);
  // The id sets the range and the index a ramp that repeats after 97 samples: id 2 gives 513 to
  // 609, id 3 gives 769 to 865. The ranges do not overlap because 97 is less than 256, and the + 1
  // keeps id 0 away from zero. Ids up to 127 stay within 16 bits.
  for (size_t i = 0; i < count; ++i)
    samples[i] = int16_t(id * 256 + int(i % 97) + 1);
  return samples;
}

// ---------------------------------------------------------------- codec

CodecHarness::CodecHarness(PVXMLSession& session, bool pcm, PINDEX frameBytes)
    : session(session), pcm(pcm), frameBytes(frameBytes)
{
}

CodecHarness::~CodecHarness()
{
  // Destroying a std::thread that is still joinable ends the process, so both are joined here.
  // They use the session by reference, which therefore has to outlive this object.
  StopThreads();
}

bool CodecHarness::ReadFrame()
{
  // The end is remembered: after one refused read, later calls return false without touching the
  // session again.
  if (ended)
    return false;

  if (pcm) {
    std::vector<uint8_t> buffer(frameBytes);
    if (!session.Read(buffer.data(), frameBytes)) {
      ended = true;
      return false;
    }
    // The session may deliver fewer bytes than were asked for, so just the reported count is
    // turned into samples, low byte first.
    const PINDEX count = session.GetLastReadCount();
    for (PINDEX i = 0; i + 1 < count; i += 2)
      samples.push_back(int16_t(buffer[i] | (buffer[i + 1] << 8)));
    ++framesRead;
    return true;
  }

  // A coded frame announces its length in the low bits of its first byte.
  uint8_t first = 0;
  if (!session.Read(&first, 1)) {
    ended = true;
    return false;
  }
  // Indexed by the low two bits of the first byte and counting that byte itself: a first byte of
  // 0x01 means 20 bytes, so 19 more are read. If that second read fails, the partial frame is not
  // kept.
  static constexpr PINDEX lengths[4] = {24, 20, 4, 1};
  std::vector<uint8_t> frame(lengths[first & 3]);
  frame[0] = first;
  if (frame.size() > 1 && !session.Read(frame.data() + 1, PINDEX(frame.size() - 1))) {
    ended = true;
    return false;
  }
  frames.push_back(std::move(frame));
  ++framesRead;
  return true;
}

size_t CodecHarness::Run(size_t maxFrames)
{
  size_t count = 0;
  while (count < maxFrames && ReadFrame())
    ++count;
  return count;
}

bool CodecHarness::RunUntil(const std::function<bool()>& done, size_t maxFrames)
{
  // The condition is tested after a frame, not before, so one that already holds still consumes a
  // frame, and a maxFrames of 0 returns false.
  for (size_t i = 0; i < maxFrames; ++i) {
    if (!ReadFrame())
      return false;
    if (done())
      return true;
  }
  return false;
}

bool CodecHarness::WriteFrame(const void* data, PINDEX length)
{
  return session.Write(data, length);
}

bool CodecHarness::WriteSilenceFrames(size_t count)
{
  // A zero first byte has length code 0, which stands for 24 bytes in the table in ReadFrame, so
  // the G.723.1 buffer is one whole frame.
  std::vector<uint8_t> frame(pcm ? frameBytes : 24, 0);
  for (size_t i = 0; i < count; ++i)
    if (!session.Write(frame.data(), PINDEX(frame.size())))
      return false;
  return true;
}

bool CodecHarness::SendDTMF(const PString& digits)
{
  return session.OnUserInput(digits);
}

int64_t CodecHarness::HeardMilliseconds() const
{
  // PCM is counted as 8 samples per millisecond, so a 480-byte frame of 240 samples is 30 ms. A
  // coded frame counts as 30 ms whatever its length in bytes.
  return pcm ? int64_t(samples.size() / 8) : int64_t(frames.size() * 30);
}

size_t CodecHarness::Find(const std::vector<int16_t>& pattern, size_t from) const
{
  // An empty pattern would match at once in std::search; here it counts as not found.
  if (pattern.empty() || samples.size() < pattern.size())
    return npos;
  // Limiting the start to the sample count keeps the iterator within the vector. The result is an
  // index into all samples, not relative to the start.
  const auto it = std::search(samples.begin() + std::ptrdiff_t(std::min(from, samples.size())), samples.end(),
                              pattern.begin(), pattern.end());
  return it == samples.end() ? npos : size_t(it - samples.begin());
}

size_t CodecHarness::SilenceFrom(size_t from) const
{
  size_t i = from;
  while (i < samples.size() && samples[i] == 0)
    ++i;
  // With samples 10 to 13 zero and 14 not, a start of 10 gives 4. A start beyond the end gives 0.
  return i - std::min(from, i);
}

size_t CodecHarness::NextSound(size_t from) const
{
  for (size_t i = from; i < samples.size(); ++i)
    if (samples[i] != 0)
      return i;
  return npos;
}

void CodecHarness::StartThreads(bool writer)
{
  // Cleared before the threads start, or they would leave their loops at once after an earlier
  // StopThreads. Call StopThreads before starting again, since assigning to a thread that is still
  // joinable ends the process.
  stop = false;
  // What this thread reads is thrown away: samples, frames and the counters belong to ReadFrame
  // and stay unchanged here.
  readerThread = std::thread([this] {
    std::vector<uint8_t> buffer(pcm ? frameBytes : 24);
    while (!stop) {
      if (pcm) {
        if (!session.Read(buffer.data(), frameBytes))
          break;
      }
      else {
        if (!session.Read(buffer.data(), 1))
          break;
        static constexpr PINDEX lengths[4] = {24, 20, 4, 1};
        const PINDEX rest = lengths[buffer[0] & 3] - 1;
        if (rest > 0 && !session.Read(buffer.data() + 1, rest))
          break;
      }
    }
  });
  if (writer)
    writerThread = std::thread([this] {
      std::vector<uint8_t> frame(pcm ? frameBytes : 24, 0);
      while (!stop)
        if (!session.Write(frame.data(), PINDEX(frame.size())))
          break;
    });
}

void CodecHarness::StopThreads()
{
  // The flag is looked at between session calls, so a join waits until a Read or Write in progress
  // returns. The joinable tests allow repeated calls, including the one from the destructor.
  stop = true;
  if (readerThread.joinable())
    readerThread.join();
  if (writerThread.joinable())
    writerThread.join();
}

// ---------------------------------------------------------------- speech

namespace {

// Shared by the engine's instances and the static methods, and accessed under its mutex. Tests see
// the entries through the copy that Log returns.
struct EngineLog {
  std::mutex mutex;
  std::vector<RecordingEngine::Spoken> spoken;
  int nextId = 1;
  bool failing = false;
};

EngineLog& TheLog()
{
  static EngineLog log;
  return log;
}

}  // namespace

void RecordingEngine::Register()
{
  PTextToSpeech::RegisterEngine("Recording", [] { return new RecordingEngine; });
  ClearLog();
}

std::vector<RecordingEngine::Spoken> RecordingEngine::Log()
{
  std::lock_guard<std::mutex> lock(TheLog().mutex);
  return TheLog().spoken;
}

void RecordingEngine::ClearLog()
{
  std::lock_guard<std::mutex> lock(TheLog().mutex);
  TheLog().spoken.clear();
  TheLog().nextId = 1;
  TheLog().failing = false;
}

void RecordingEngine::SetFailing(bool failing)
{
  std::lock_guard<std::mutex> lock(TheLog().mutex);
  TheLog().failing = failing;
}

PTextToSpeech* RecordingEngine::MakeFront()
{
  // Registering also clears the log and the failing flag, so read the log of an earlier front
  // before making a new one. The object comes from new and no pointer to it is kept here.
  Register();
  auto* tts = new PTextToSpeech;
  tts->SetEngine("Recording");
  return tts;
}

bool RecordingEngine::OpenFile(const PFilePath& newPath)
{
  // Finishes a file still open, writing its pattern and log entry. This must come before path and
  // text are replaced, since Close uses both.
  Close();
  path = newPath.str();
  text.clear();
  opened = true;
  return true;
}

bool RecordingEngine::Speak(const PString& str, TextType hint)
{
  if (!opened)
    return false;
  // Several calls for one file become one text joined by spaces, so "one" and "two" are logged as
  // "one two". The last hint is the type that gets logged.
  text += (text.empty() ? "" : " ") + str.str();
  type = hint;
  return true;
}

bool RecordingEngine::Close()
{
  // Closing twice is harmless: the second call writes and logs nothing.
  if (!opened)
    return true;
  opened = false;

  int id;
  {
    // Taking the id and adding the entry under one lock keeps ids in log order. A simulated
    // failure returns before either, so it uses no id and leaves no file. The lock is released
    // before the file is written.
    std::lock_guard<std::mutex> lock(TheLog().mutex);
    if (TheLog().failing)
      return false;
    id = TheLog().nextId++;
    TheLog().spoken.push_back({text, type, path, id});
  }
  return WritePCMWAV(path, Pattern(id, SamplesPerText));
}

// ---------------------------------------------------------------- traces

TraceCapture::TraceCapture(unsigned level)
    : oldLevel(PTrace::GetLevel())
{
  PTrace::SetLevel(level);
  // The callback holds a pointer to this object, so the destructor has to remove it. The mutex is
  // there because trace lines can come from several threads.
  PTrace::SetCapture([this](unsigned, const PString& line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.push_back(line.str());
  });
}

TraceCapture::~TraceCapture()
{
  PTrace::SetCapture(nullptr);
  PTrace::SetLevel(oldLevel);
}

bool TraceCapture::Contains(const std::string& text) const
{
  // Count takes the mutex, which is not recursive, so it must not be locked here as well.
  return Count(text) > 0;
}

size_t TraceCapture::Count(const std::string& text) const
{
  std::lock_guard<std::mutex> lock(mutex);
  size_t count = 0;
  for (const auto& line : lines)
    if (line.find(text) != std::string::npos)
      ++count;
  return count;
}

std::vector<std::string> TraceCapture::Lines() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return lines;
}

// ---------------------------------------------------------------- HTTP

namespace {

// Binds to port 0 so that the system picks a free port, then prints that port as its first line,
// flushed because stdout is a pipe. Requests are logged without their query and before the answer
// is sent, so a client that has its answer can already count the request. The stall paths hold the
// connection for 300 * 0.1 = 30 seconds. A watcher thread checks twice a second whether the parent
// process has changed and exits if so, which keeps the server from outliving a crashed test.
const char* const ServerScript = R"PY(
import email.parser, email.policy, os, sys, threading, time, urllib.parse
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler

root = os.path.abspath(sys.argv[1])
log = sys.argv[2]
parent = os.getppid()
lock = threading.Lock()
types = {'.vxml': 'text/vxml', '.wav': 'audio/x-wav', '.txt': 'text/plain'}

def stall():
    for _ in range(300):
        time.sleep(0.1)

def fields_of(handler, body):
    # name -> value; uploaded files are written beside and named by size
    out = []
    query = handler.path.split('?', 1)[1] if '?' in handler.path else ''
    pairs = urllib.parse.parse_qsl(query, keep_blank_values=True)
    ctype = handler.headers.get('Content-Type', '')
    if ctype.startswith('application/x-www-form-urlencoded'):
        pairs += urllib.parse.parse_qsl(body.decode('latin-1'), keep_blank_values=True)
    for k, v in pairs:
        out.append((k, v, None))
    if ctype.startswith('multipart/form-data'):
        msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
            b'Content-Type: ' + ctype.encode() + b'\r\n\r\n' + body)
        for part in msg.iter_parts():
            name = part.get_param('name', header='content-disposition')
            data = part.get_payload(decode=True) or b''
            if part.get_filename():
                out.append((name, None, data))
            else:
                out.append((name, data.decode('latin-1'), None))
    return out

def application(handler, method):
    # /app/NAME: NAME.fields gets the request, NAME.answer is the reply.
    path = handler.path.split('?')[0]
    name = path[len('/app/'):]
    length = int(handler.headers.get('Content-Length', '0'))
    body = handler.rfile.read(length) if length > 0 else b''
    if name == 'redirect':
        target = urllib.parse.parse_qs(handler.path.split('?', 1)[1])['to'][0]
        handler.send_response(302)
        handler.send_header('Location', '/app/' + target + '?via=redirect&' + handler.path.split('?', 1)[1])
        handler.send_header('Content-Length', '0')
        handler.end_headers()
        return
    lines = ['method=' + method, 'cookie=' + handler.headers.get('Cookie', '')]
    for k, v, data in fields_of(handler, body):
        if data is not None:
            with open(os.path.join(root, name + '.' + k + '.wav'), 'wb') as f:
                f.write(data)
            lines.append(k + '=@' + str(len(data)))
        else:
            lines.append(k + '=' + v)
    with open(os.path.join(root, name + '.fields'), 'w') as f:
        f.write('\n'.join(lines) + '\n')
    answer = os.path.join(root, name + '.answer')
    data = open(answer, 'rb').read() if os.path.isfile(answer) else b'<vxml version="2.1"><form><block/></form></vxml>'
    handler.send_response(200)
    handler.send_header('Content-Type', 'text/xml')
    cookie = os.path.join(root, name + '.cookie')
    if os.path.isfile(cookie):
        handler.send_header('Set-Cookie', open(cookie).read().strip())
    handler.send_header('Content-Length', str(len(data)))
    handler.end_headers()
    handler.wfile.write(data)

class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def do_POST(self):
        with lock:
            with open(log, 'a') as f:
                f.write(self.path.split('?')[0] + '\n')
        application(self, 'POST')
    def do_GET(self):
        path = self.path.split('?')[0]
        with lock:
            with open(log, 'a') as f:
                f.write(path + '\n')
        if path.startswith('/app/'):
            application(self, 'GET')
            return
        if path.startswith('/stall/'):
            stall()
            return
        if path.startswith('/stallbody/'):
            self.send_response(200)
            self.send_header('Content-Type', 'audio/x-wav')
            self.send_header('Content-Length', '100000')
            self.end_headers()
            self.wfile.flush()
            stall()
            return
        full = os.path.normpath(os.path.join(root, path.lstrip('/')))
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            body = b'not found'
            self.send_response(404)
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        with open(full, 'rb') as f:
            data = f.read()
        self.send_response(200)
        self.send_header('Content-Type', types.get(os.path.splitext(full)[1].lower(), 'application/octet-stream'))
        self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        self.wfile.write(data)

def orphan_watch():
    while os.getppid() == parent:
        time.sleep(0.5)
    os._exit(0)

server = ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.daemon_threads = True
threading.Thread(target=orphan_watch, daemon=True).start()
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

}  // namespace

HTTPServer::HTTPServer(const std::string& rootDirectory)
    : logFile(TempPath("httplog")), scriptFile(TempPath("httpserver") + ".py")
{
  // Closed at the end of the statement, so the script is complete before Python starts.
  std::ofstream(scriptFile) << ServerScript;
  std::ofstream(logFile).flush();

  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copy that dup2 makes as
  // its standard output stays open. A failure here or at the spawn leaves port at 0, which
  // IsRunning reports as false.
  if (::pipe2(out, O_CLOEXEC) != 0)
    return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const char* argv[] = {"python3", scriptFile.c_str(), rootDirectory.c_str(), logFile.c_str(), nullptr};
  const int error = posix_spawnp(&pid, "python3", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (error != 0) {
    // The pid is unspecified after a failed spawn; -1 keeps the destructor from signalling some
    // other process.
    pid = -1;
    ::close(out[0]);
    return;
  }

  // Blocks until the script has printed its port, by which time it is listening. If it dies
  // earlier, the read sees end of file, because the parent's write end is closed above, and the
  // empty line converts to port 0.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n')
    line += c;
  ::close(out[0]);
  port = unsigned(std::atoi(line.c_str()));
}

HTTPServer::~HTTPServer()
{
  // The child is reaped before the files are removed; a server still running could create the log
  // again by appending to it.
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
  }
  std::error_code ec;
  fs::remove(logFile, ec);
  fs::remove(scriptFile, ec);
}

std::string HTTPServer::URL(const std::string& path) const
{
  // Takes the path without a leading slash, whereas Requests compares whole log lines that start
  // with one: URL("a.vxml") is counted by Requests("/a.vxml").
  return "http://127.0.0.1:" + std::to_string(port) + "/" + path;
}

size_t HTTPServer::Requests(const std::string& path) const
{
  std::ifstream file(logFile);
  std::string line;
  size_t count = 0;
  while (std::getline(file, line))
    if (line == path)
      ++count;
  return count;
}

// ---------------------------------------------------------------- watchdog

void WithWatchdog(const PTimeInterval& limit, const std::string& what, const std::function<void()>& work)
{
  // The watchdog thread uses these locals by reference, so it is joined before they go out of
  // scope. The work itself runs on the calling thread.
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers spurious wakeups and work that finishes before the wait begins. Work
    // that is stuck cannot be interrupted from here, so the process is aborted.
    if (!finished.wait_for(lock, std::chrono::milliseconds(limit.GetMilliSeconds()), [&] { return done; })) {
      std::fprintf(stderr, "watchdog: %s did not finish within %lld ms\n", what.c_str(),
                   (long long)limit.GetMilliSeconds());
      std::fflush(stderr);
      std::abort();
    }
  });
  work();
  {
    // Setting the flag under the mutex prevents a lost wakeup between the watchdog's test of it
    // and its going to sleep.
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  finished.notify_one();
  watchdog.join();
}

}  // namespace vxmltest
