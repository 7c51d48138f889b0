// Text to speech: a front object over a registry of synthesiser engines, and
// the Festival engine, which runs text2wave to write a WAV file.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <kalcore/kalcore.h>

class PSpeechCache;

class PTextToSpeech_Base : public PObject {
  PCLASSINFO(PTextToSpeech_Base, PObject)

 public:
  // How a text is to be read; engines may use it as a hint.
  enum TextType {
    Default,
    Literal,
    Digits,
    Number,
    Currency,
    Time,
    Date,
    Phone,
    IPAddress,
    Duration,
    NumTextTypes
  };

  virtual PStringArray GetVoiceList() = 0;
  virtual bool SetVoice(const PString& voice) = 0;
  virtual bool SetSampleRate(unsigned rate) = 0;
  virtual unsigned GetSampleRate() = 0;
  virtual bool SetVolume(unsigned volume) = 0;
  virtual unsigned GetVolume() = 0;
  virtual bool OpenFile(const PFilePath& path) = 0;
  virtual bool OpenChannel(PChannel* channel) = 0;
  virtual bool IsOpen() = 0;
  virtual bool Close() = 0;
  virtual bool Speak(const PString& text, TextType hint = Default) = 0;
  // The voice that speaks; empty for the engine's own default.
  virtual PString GetVoice() { return PString(); }
};

class PTextToSpeechEngine : public PTextToSpeech_Base {
  PCLASSINFO(PTextToSpeechEngine, PTextToSpeech_Base)
};

// Runs text2wave once per file: the texts spoken between OpenFile and Close
// are synthesised together when the engine is closed.
class PTextToSpeech_Festival : public PTextToSpeechEngine {
  PCLASSINFO(PTextToSpeech_Festival, PTextToSpeechEngine)

 public:
  PTextToSpeech_Festival();
  ~PTextToSpeech_Festival() override;

  PStringArray GetVoiceList() override;
  bool SetVoice(const PString& voice) override;
  bool SetSampleRate(unsigned rate) override;
  unsigned GetSampleRate() override;
  bool SetVolume(unsigned volume) override;
  unsigned GetVolume() override;
  bool OpenFile(const PFilePath& path) override;
  bool OpenChannel(PChannel* channel) override;
  bool IsOpen() override;
  bool Close() override;
  bool Speak(const PString& text, TextType hint = Default) override;
  PString GetVoice() override;

  // The voices installed for Festival (the names of their directories in
  // the voice directories), sorted. SetVoice takes one of them; an empty
  // name or "default" is DefaultVoice(), and so is a name not installed
  // (traced, and SetVoice returns false).
  static PStringArray GetInstalledVoices();
  // Debian's HTS voice when it is installed, else Festival's own default ("").
  static PString DefaultVoice();
  static constexpr const char* PreferredVoice = "cmu_us_slt_arctic_hts";
  // Where voices are looked for (by default /usr/share/festival/voices).
  static void SetVoiceDirectories(const PStringArray& directories);

  // The synthesiser program; empty (the default) looks for text2wave in the
  // program's directory, then on the PATH.
  static void SetProgram(const PString& program);
  static PString GetProgram();
  // The program found by the look-up above, or empty.
  static PString FindProgram();
  // A synthesis that runs longer than this is killed and fails.
  static void SetSynthesisTimeout(const PTimeInterval& timeout);

  // The text as it is handed to the synthesiser: line feeds and backslashes
  // become spaces, double quotes single quotes.
  static PString CleanText(const PString& text);

 protected:
  // Writes `text` to the synthesiser, which writes `path`; true when it
  // exited normally with status 0 and left a non-empty file.
  bool Invoke(const PString& text, const PFilePath& path);

  PMutex mutex;
  bool opened = false;
  bool usingFile = false;
  PString text;
  PString path;
  unsigned volume = 100;
  unsigned sampleRate = 8000;
  PString voice;
};

class PTextToSpeechEngineDef : public PObject {
  PCLASSINFO(PTextToSpeechEngineDef, PObject)

 public:
  using Factory = std::function<PTextToSpeechEngine*()>;
  explicit PTextToSpeechEngineDef(Factory factory) : factory(std::move(factory)) {}
  // A new engine owned by the caller, or null.
  PTextToSpeechEngine* CreateEngine() const { return factory ? factory() : nullptr; }

 private:
  Factory factory;
};

// The object applications use: owns one engine, selected by name. Text
// spoken with a type is read as that type (see PSayAs) before the engine
// gets it, and with a cache a synthesis already made is taken from there.
class PTextToSpeech : public PTextToSpeech_Base {
  PCLASSINFO(PTextToSpeech, PTextToSpeech_Base)

 public:
  PTextToSpeech();
  ~PTextToSpeech() override;

  static PStringArray GetEngineNames();
  // Adds (or replaces) an engine kind under `name`.
  static void RegisterEngine(const PString& name, PTextToSpeechEngineDef::Factory factory);

  bool SetEngine(const PString& name);

  // The cache that syntheses to files go through (none by default).
  void SetCache(std::shared_ptr<PSpeechCache> cache);

  // The most text one synthesis takes, in bytes (as read, after the types'
  // rewriting): more would hold the synthesiser, and the caller in
  // silence, for minutes. Longer text is refused with an error trace.
  static constexpr PINDEX MaxSpeechText = 64 * 1024;

  PStringArray GetVoiceList() override;
  bool SetVoice(const PString& voice) override;
  bool SetSampleRate(unsigned rate) override;
  unsigned GetSampleRate() override;
  bool SetVolume(unsigned volume) override;
  unsigned GetVolume() override;
  bool OpenFile(const PFilePath& path) override;
  bool OpenChannel(PChannel* channel) override;
  bool IsOpen() override;
  bool Close() override;
  bool Speak(const PString& text, TextType hint = Default) override;
  PString GetVoice() override;

 protected:
  // Runs the engine on the texts collected since OpenFile, into `output`.
  bool Synthesise(const PFilePath& output);
  void Reset();

  PMutex mutex;
  std::unique_ptr<PTextToSpeechEngine> engine;
  PString engineName;
  std::shared_ptr<PSpeechCache> cache;
  unsigned volume = 100;
  unsigned sampleRate = 8000;

  // What is being spoken: into a file (collected until Close), into a
  // channel (forwarded), or nothing.
  enum class Mode { Closed, File, Channel };
  Mode mode = Mode::Closed;
  PFilePath path;
  std::vector<std::pair<PString, TextType>> pieces;
  PINDEX pendingBytes = 0;
  bool tooLong = false;
};
