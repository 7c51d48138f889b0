// Text to speech: a front object over a registry of synthesiser engines, and
// the Festival engine, which runs text2wave to write a WAV file.
#pragma once

#include <functional>
#include <memory>

#include <kalcore/kalcore.h>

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

// The object applications use: owns one engine, selected by name.
class PTextToSpeech : public PTextToSpeech_Base {
  PCLASSINFO(PTextToSpeech, PTextToSpeech_Base)

 public:
  PTextToSpeech();
  ~PTextToSpeech() override;

  static PStringArray GetEngineNames();
  // Adds (or replaces) an engine kind under `name`.
  static void RegisterEngine(const PString& name, PTextToSpeechEngineDef::Factory factory);

  bool SetEngine(const PString& name);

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

 protected:
  PMutex mutex;
  std::unique_ptr<PTextToSpeechEngine> engine;
  unsigned volume = 100;
  unsigned sampleRate = 8000;
};
