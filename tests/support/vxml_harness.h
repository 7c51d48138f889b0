// Test support for the VoiceXML engine: a codec stand-in that reads and
// writes a session's channels frame by frame, WAV writers with known sample
// patterns, a speech engine that records what it was asked to say, trace
// capture, and a real HTTP server on loopback.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kalclass/vxml.h"

namespace vxmltest {

// ---------------------------------------------------------------- files

// A unique path under the temporary directory (not created).
std::string TempPath(const std::string& tag);

// A directory of its own, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& tag);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path; }
  std::string File(const std::string& name) const { return path + "/" + name; }
  // Writes `text` into the named file and returns its path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  std::string path;
};

// Writes a RIFF WAVE file with the header values given and `data` as the
// samples. The header is made here, not by PWAVFile, so that any format
// can be produced.
bool WriteWAV(const std::string& path, const std::vector<uint8_t>& data, int format = 1, int channels = 1,
              int sampleRate = 8000, int bitsPerSample = 16);
// 16-bit mono 8 kHz.
bool WritePCMWAV(const std::string& path, const std::vector<int16_t>& samples);
// G.723.1 frames, each in a 24-byte record.
bool WriteG7231WAV(const std::string& path, const std::vector<std::vector<uint8_t>>& frames, int format = 0x111);
// The samples of a 16-bit PCM WAV file and its header values; false when
// it is not one.
bool ReadPCMWAV(const std::string& path, std::vector<int16_t>& samples, int* sampleRate = nullptr,
                int* channels = nullptr, int* bits = nullptr);

// `count` samples that identify prompt `id` and are never zero, so that
// silence around them is told apart.
std::vector<int16_t> Pattern(int id, size_t count);

// ---------------------------------------------------------------- codec

class CodecHarness {
 public:
  static constexpr size_t npos = size_t(-1);

  // PCM reads `frameBytes` at a time; G.723.1 reads coded frames.
  explicit CodecHarness(PVXMLSession& session, bool pcm = true, PINDEX frameBytes = 480);
  ~CodecHarness();
  CodecHarness(const CodecHarness&) = delete;
  CodecHarness& operator=(const CodecHarness&) = delete;

  // One frame, as the sending codec reads it; false once the session's
  // audio has ended.
  bool ReadFrame();
  // Frames until the audio ends or `maxFrames` have been read; the count.
  size_t Run(size_t maxFrames);
  // Frames until `done` holds (checked after each frame); false when the
  // audio ended or `maxFrames` passed first.
  bool RunUntil(const std::function<bool()>& done, size_t maxFrames);

  // Into the incoming channel, as the receiving codec writes.
  bool WriteFrame(const void* data, PINDEX length);
  bool WriteSilenceFrames(size_t count);
  // Caller input, as the stack reports it.
  bool SendDTMF(const PString& digits);

  // What was heard: PCM samples, or G.723.1 frames.
  const std::vector<int16_t>& Samples() const { return samples; }
  const std::vector<std::vector<uint8_t>>& Frames() const { return frames; }
  size_t FramesRead() const { return framesRead; }
  bool Ended() const { return ended; }
  // Milliseconds of audio heard so far.
  int64_t HeardMilliseconds() const;

  // Sample index where `pattern` occurs from `from` on, or npos.
  size_t Find(const std::vector<int16_t>& pattern, size_t from = 0) const;
  // Zero samples in a row from `from` on.
  size_t SilenceFrom(size_t from) const;
  // Index of the first non-zero sample from `from` on, or npos.
  size_t NextSound(size_t from) const;

  // Readers and writers on threads of their own, as the stack's media
  // threads would run them; they stop when the session refuses them.
  void StartThreads(bool writer = true);
  void StopThreads();

 private:
  PVXMLSession& session;
  bool pcm;
  PINDEX frameBytes;
  std::vector<int16_t> samples;
  std::vector<std::vector<uint8_t>> frames;
  size_t framesRead = 0;
  bool ended = false;
  std::atomic<bool> stop{false};
  std::thread readerThread;
  std::thread writerThread;
};

// ---------------------------------------------------------------- speech

// A speech engine that writes a short PCM file of a pattern unique to each
// text (Pattern(index, samplesPerText)) and records the text and its type.
class RecordingEngine : public PTextToSpeechEngine {
  PCLASSINFO(RecordingEngine, PTextToSpeechEngine)

 public:
  struct Spoken {
    std::string text;
    PTextToSpeech::TextType type;
    std::string path;
    int id;
  };

  // Installs the engine under the name "Recording" and clears the log.
  static void Register();
  static std::vector<Spoken> Log();
  static void ClearLog();
  // Makes every synthesis fail (or succeed again).
  static void SetFailing(bool failing);
  // Samples written per text: 120 ms, four whole 480-byte frames.
  static constexpr size_t SamplesPerText = 960;
  // A front object with this engine selected.
  static PTextToSpeech* MakeFront();

  PStringArray GetVoiceList() override { return PStringArray{"default"}; }
  bool SetVoice(const PString&) override { return true; }
  bool SetSampleRate(unsigned) override { return true; }
  unsigned GetSampleRate() override { return 8000; }
  bool SetVolume(unsigned) override { return true; }
  unsigned GetVolume() override { return 100; }
  bool OpenFile(const PFilePath& path) override;
  bool OpenChannel(PChannel*) override { return false; }
  bool IsOpen() override { return opened; }
  bool Close() override;
  bool Speak(const PString& text, TextType hint) override;

 private:
  bool opened = false;
  std::string path;
  std::string text;
  TextType type = Default;
};

// ---------------------------------------------------------------- traces

// Collects trace lines at `level` and below while it exists.
class TraceCapture {
 public:
  explicit TraceCapture(unsigned level = 4);
  ~TraceCapture();
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;
  bool Contains(const std::string& text) const;
  size_t Count(const std::string& text) const;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mutex;
  std::vector<std::string> lines;
  unsigned oldLevel;
};

// ---------------------------------------------------------------- HTTP

// Python's http.server on 127.0.0.1 at a free port, serving a directory.
// Paths under /stall/ never answer; under /stallbody/ the headers come
// with a Content-Length but the body never does. Under /app/ a small web
// application answers GET and POST: /app/NAME writes what it was sent to
// NAME.fields ("method=", "cookie=", then name=value lines; an uploaded
// file is written to NAME.FIELD.wav and listed as FIELD=@size) and answers
// NAME.answer, with the Set-Cookie field of NAME.cookie if there is one;
// /app/redirect?to=NAME answers 302 to /app/NAME?via=redirect and the query. Every request's path is
// logged, so tests can count the downloads.
class HTTPServer {
 public:
  explicit HTTPServer(const std::string& rootDirectory);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  bool IsRunning() const { return port != 0; }
  unsigned Port() const { return port; }
  // "http://127.0.0.1:port/" + path.
  std::string URL(const std::string& path) const;
  // How many requests asked for `path` (starting with "/").
  size_t Requests(const std::string& path) const;

 private:
  pid_t pid = -1;
  unsigned port = 0;
  std::string logFile;
  std::string scriptFile;
};

// Fails the process if `work` has not returned within `limit`.
void WithWatchdog(const PTimeInterval& limit, const std::string& what, const std::function<void()>& work);

}  // namespace vxmltest
