// The VoiceXML session of one call: documents and the fetch cache, the
// interpreter that walks a document one node per step, variables, digit
// grammars, the play queue and the audio channels that the codec reads and
// writes.
#pragma once

#include <atomic>
#include <functional>

#include <kalcore/kalcore.h>

#include "kalclass/adaptdelay.h"
#include "kalclass/ptts.h"
#include "kalclass/pwavfile.h"
#include "kalclass/pxml.h"
#include "kalclass/url.h"

class PVXMLSession;
class PVXMLChannel;
class PVXMLOutgoingChannel;
class PVXMLIncomingChannel;
class PHTTPClient;

// ---------------------------------------------------------------- grammars

class PVXMLGrammar : public PObject {
  PCLASSINFO(PVXMLGrammar, PObject)

 public:
  enum GrammarState {
    Filled,   // a complete input was collected
    NoInput,  // nothing complete yet
    NoMatch,  // input was collected that does not fit
  };

  explicit PVXMLGrammar(PXMLElement* field);

  // True when the grammar is complete after the input.
  virtual bool OnUserInput(const PString& input);
  // The field's no-input time has run out.
  virtual void OnTimeout();

  PString GetValue() const { return value; }
  GrammarState GetState() const { return state; }
  PXMLElement* GetField() const { return field; }
  // The element goes away with its document.
  void SetField(PXMLElement* element) { field = element; }

 protected:
  PXMLElement* field;
  PString value;
  GrammarState state;
};

class PVXMLDigitsGrammar : public PVXMLGrammar {
  PCLASSINFO(PVXMLDigitsGrammar, PVXMLGrammar)

 public:
  PVXMLDigitsGrammar(PXMLElement* field, PINDEX minDigits, PINDEX maxDigits, const PString& terminators);

  bool OnUserInput(const PString& input) override;
  void OnTimeout() override;

 protected:
  PINDEX minDigits;
  PINDEX maxDigits;
  PString terminators;
};

// ---------------------------------------------------------------- the cache

class PVXMLCacheItem : public PURL {
  PCLASSINFO(PVXMLCacheItem, PURL)

 public:
  explicit PVXMLCacheItem(const PURL& url) : PURL(url) {}

  PFilePath fileName;
  PString contentType;
  PTime loadTime;
  bool ok = false;
};

// ---------------------------------------------------------------- the session

class PVXMLSession : public PIndirectChannel {
  PCLASSINFO(PVXMLSession, PIndirectChannel)

 public:
  // The session owns `tts` when `autoDelete` is set.
  explicit PVXMLSession(PTextToSpeech* tts = nullptr, bool autoDelete = false);
  ~PVXMLSession() override;

  // Documents.
  virtual bool Load(const PString& source);
  virtual bool LoadFile(const PFilePath& file);
  virtual bool LoadURL(const PURL& url);
  virtual bool LoadVXML(const PString& text);

  // Opens the outgoing and incoming channels: 16-bit PCM or G.723.1.
  virtual bool Open(bool isPCM);

  // Play queue.
  virtual bool PlayText(const PString& text, PTextToSpeech::TextType type = PTextToSpeech::Default,
                        PINDEX repeat = 1, PINDEX delay = 0);
  virtual bool PlayFile(const PFilePath& file, PINDEX repeat = 1, PINDEX delay = 0, bool autoDelete = false);
  virtual bool PlayData(const PBYTEArray& data, PINDEX repeat = 1, PINDEX delay = 0);
  virtual bool PlayResource(const PURL& url, PINDEX repeat = 1, PINDEX delay = 0);
  virtual bool PlaySilence(PINDEX msecs = 0);

  // Recording of what the caller sends.
  virtual bool StartRecording(const PFilePath& file);
  virtual bool EndRecording();

  virtual bool IsPlaying() const;
  virtual bool IsRecording() const;

  // Every WAV file the channels play or record is made here.
  virtual PWAVFile* CreateWAVFile(const PFilePath& path, PFile::OpenMode mode, int opts, unsigned format);

  virtual void HoldExecution(const PString& text, int value1, int value2, int value3);
  virtual bool OnUserInput(const PString& input);
  // Hooks for derived classes.
  virtual bool IsFinishedHook();
  virtual void OnEndSession();

  // Variables.
  virtual PString GetVar(const PString& name) const;
  virtual void SetVar(const PString& name, const PString& value);
  virtual PString EvaluateExpr(const PString& expr);

  // Fetching: to a local file (`data` receives the body when it is
  // downloaded now), and to bytes.
  virtual bool RetrieveResource(const PURL& url, PBYTEArray& data, PString& contentType, PFilePath& fileName);
  virtual bool RetrieveResource(const PURL& url, PBYTEArray& data, PString& contentType);

  // One interpretation step (the body of a step thread).
  virtual void ExecuteStep();

  // Stops the step, drops the channels. Safe from any thread, including a
  // channel's reader (which gets its channels closed, deleted later).
  bool Close() override;

  // Starts the next step when there is work; false once the session has
  // finished. Called with sessionMutex held.
  bool Execute();

  void SetTextToSpeech(PTextToSpeech* tts, bool autoDelete = false);
  PTextToSpeech* GetTextToSpeech() const { return textToSpeech; }

  PXMLElement* FindForm(const PString& id);
  PURL MakeURL(const PString& reference);
  PString GetXMLError() const;
  void SayAs(const PString& className, const PString& text);

  // Observers, mostly for tests and monitors.
  bool IsLoaded() const { return loaded; }
  bool IsFinished() const { return finished; }
  bool IsHeld() const { return held; }
  const PURL& GetRootURL() const { return rootURL; }
  PVXMLGrammar::GrammarState GetGrammarState(bool& hasGrammar);
  PVXMLOutgoingChannel* GetOutgoingChannel() const { return outgoingChannel; }
  PVXMLIncomingChannel* GetIncomingChannel() const { return incomingChannel; }
  PMutex& GetSessionMutex() { return sessionMutex; }

  // Process-wide settings of the cache and fetches.
  using Clock = std::function<PTime()>;
  // The clock of the cache's 60-second rules (tests move time on).
  static void SetCacheClock(Clock clock);
  // Read time-out of every HTTP fetch.
  static void SetFetchTimeout(const PTimeInterval& timeout);
  static PTimeInterval GetFetchTimeout();
  static PINDEX GetSessionCount();
  // Bytes of a step thread's stack.
  static constexpr PINDEX StepThreadStackSize = 512 * 1024;
  // How long a cached fetch, or a failed one, answers for its URL.
  static constexpr int64_t CacheLifetime = 60000;

 protected:
  bool LoadGrammar();
  PXMLElement* FindHandler(const PString& event);
  bool ProcessGotoElement();
  void ProcessOutputNode();
  void ProcessBreak(PXMLElement* element);
  void ProcessAudio(PXMLElement* element);
  bool StepThreadMain();
  void OnStepThread(PThread& thread, INT);
  // Makes an empty "tts_%i.wav" of our own in the temporary directory.
  bool CreateSpeechFile(PFilePath& path);
  // The fetch of one cache item, with cacheMutex held.
  bool DownloadResource(const PURL& url, PVXMLCacheItem& item, PBYTEArray& data);
  // The calling thread is inside a Read or Write of one of our channels.
  bool InsideChannel() const;

  PMutex sessionMutex;
  PXML xml;
  PVXMLGrammar* grammar = nullptr;
  std::atomic<bool> listening{false};
  int timeout = 10000;
  PStringToString sessionVars;
  PStringToString documentVars;
  std::atomic<bool> held{false};
  PString heldText;
  int heldValues[3] = {0, 0, 0};
  std::atomic<bool> loaded{false};
  PURL rootURL;
  PThread* stepThread = nullptr;
  std::atomic<bool> finished{false};
  PVXMLIncomingChannel* incomingChannel = nullptr;
  PVXMLOutgoingChannel* outgoingChannel = nullptr;
  PTextToSpeech* textToSpeech = nullptr;
  bool autoDeleteTextToSpeech = false;
  PXMLElement* currentForm = nullptr;
  PXMLElement* currentField = nullptr;
  PXMLObject* currentNode = nullptr;

  // Set by Close: no step starts, a running one stops at its next fetch.
  std::atomic<bool> closing{false};
  // Channels closed from inside their own Read, deleted at the next Close
  // (which may run on a media thread and the application's at once).
  std::atomic<bool> channelsPendingDelete{false};
  // Speech is synthesised under this lock, so that the engine is not
  // replaced meanwhile.
  PMutex ttsMutex;
  // The HTTP fetch in progress on the step thread, closed by Close.
  PMutex fetchMutex;
  PHTTPClient* activeFetch = nullptr;
};

// ---------------------------------------------------------------- play queue

class PVXMLQueueItem : public PObject {
  PCLASSINFO(PVXMLQueueItem, PObject)

 public:
  PVXMLQueueItem(PINDEX repeat = 1, PINDEX delay = 0) : repeat(int(repeat)), delay(int(delay)) {}

  // Attaches the item's audio as the channel's read sub-channel.
  virtual bool Play(PVXMLOutgoingChannel& outgoingChannel) = 0;
  virtual void OnStart() {}
  virtual void OnStop() {}
  // Dropped without having been played to its end.
  virtual void OnFlush() {}

  int repeat;
  int delay;
};

class PVXMLQueueFilenameItem : public PVXMLQueueItem {
  PCLASSINFO(PVXMLQueueFilenameItem, PVXMLQueueItem)

 public:
  PVXMLQueueFilenameItem(const PFilePath& filename, PINDEX repeat = 1, PINDEX delay = 0, bool autoDelete = false)
      : PVXMLQueueItem(repeat, delay), filename(filename), autoDelete(autoDelete) {}

  bool Play(PVXMLOutgoingChannel& outgoingChannel) override;
  void OnStop() override;
  // Temporary files are removed even when they are not played to the end.
  void OnFlush() override { OnStop(); }

  PFilePath filename;
  bool autoDelete;
};

class PVXMLQueueDataItem : public PVXMLQueueItem {
  PCLASSINFO(PVXMLQueueDataItem, PVXMLQueueItem)

 public:
  PVXMLQueueDataItem(const PBYTEArray& data, PINDEX repeat = 1, PINDEX delay = 0)
      : PVXMLQueueItem(repeat, delay), data(data) {}

  bool Play(PVXMLOutgoingChannel& outgoingChannel) override;

  PBYTEArray data;
};

class PVXMLQueueURLItem : public PVXMLQueueItem {
  PCLASSINFO(PVXMLQueueURLItem, PVXMLQueueItem)

 public:
  PVXMLQueueURLItem(const PURL& url, PINDEX repeat = 1, PINDEX delay = 0) : PVXMLQueueItem(repeat, delay), url(url) {}

  bool Play(PVXMLOutgoingChannel& outgoingChannel) override;

  PURL url;
};

// ---------------------------------------------------------------- channels

class PVXMLChannel : public PIndirectChannel {
  PCLASSINFO(PVXMLChannel, PIndirectChannel)

 public:
  PVXMLChannel(PVXMLSession& vxml, bool isIncoming);
  ~PVXMLChannel() override;

  bool IsOpen() const override { return !closed; }
  bool Close() override;

  virtual void PaceFrame(PINDEX amount) = 0;
  virtual unsigned GetWAVFormatTag() const = 0;
  virtual bool IsPCM() const = 0;
  virtual PString MakeCodecFileName(const PString& name) const = 0;

  PMutex& GetChannelMutex() { return channelMutex; }

 protected:
  PVXMLSession& vxml;
  bool isIncoming;
  PMutex channelMutex;
  PAdaptiveDelay delay;
  std::atomic<bool> closed{false};
};

class PVXMLOutgoingChannel : public PVXMLChannel {
  PCLASSINFO(PVXMLOutgoingChannel, PVXMLChannel)

 public:
  explicit PVXMLOutgoingChannel(PVXMLSession& vxml);
  ~PVXMLOutgoingChannel() override;

  bool Read(void* buffer, PINDEX amount) override;
  bool Close() override;

  // A prompt file opened for playing, or null when it is refused.
  virtual PWAVFile* OpenWAVFile(const PFilePath& name);
  // True when the current frame is completely delivered.
  virtual bool CopyFrame(void* buffer, PINDEX amount);

  virtual void QueueFile(const PFilePath& filename, PINDEX repeat = 1, PINDEX delay = 0, bool autoDelete = false);
  virtual void QueueResource(const PURL& url, PINDEX repeat = 1, PINDEX delay = 0);
  virtual void QueueData(const PBYTEArray& data, PINDEX repeat = 1, PINDEX delay = 0);
  virtual void QueueItem(PVXMLQueueItem* item);
  virtual void FlushQueue();
  virtual bool IsPlaying() const;

  virtual bool FillFrame(PINDEX amount) = 0;
  virtual void MakeSilenceFrame(PINDEX amount) = 0;
  virtual bool CheckWAVFile(PWAVFile* file) = 0;

  // Largest read the channel serves; larger ones are refused.
  static constexpr PINDEX MaxFrameSize = 16000;

 protected:
  // Reads from the attached audio until `length` bytes or a failure.
  PINDEX ReadAttached(BYTE* buffer, PINDEX length);
  // Playing of the head item ends: repeats, removal, the pause after it.
  void FinishItem();
  // Milliseconds of audio in a frame of `amount` bytes.
  virtual int FrameTime(PINDEX amount) const = 0;
  // Calls the session's Execute under its lock.
  bool ExecuteSession();
  // The checks every prompt file gets before its format is looked at.
  enum HeaderCheck { HeaderRefused, HeaderNotOpen, HeaderParsed };
  static HeaderCheck CheckWAVHeader(PWAVFile* file);

  mutable PMutex queueMutex;
  PQueue<PVXMLQueueItem> playQueue;
  std::atomic<bool> playing{false};

  PBYTEArray frameBuffer;
  PINDEX frameLen = 0;
  PINDEX frameOffs = 0;
  int silentCount = 20;
  int64_t totalData = 0;
  // The pause after an item, counted in audio sent rather than wall-clock
  // time, so that a late codec does not shorten it.
  int pauseRemaining = 0;
};

class PVXMLOutgoingChannelPCM : public PVXMLOutgoingChannel {
  PCLASSINFO(PVXMLOutgoingChannelPCM, PVXMLOutgoingChannel)

 public:
  explicit PVXMLOutgoingChannelPCM(PVXMLSession& vxml) : PVXMLOutgoingChannel(vxml) {}

  void PaceFrame(PINDEX amount) override;
  unsigned GetWAVFormatTag() const override { return PWAVFile::WAVFormatPCM; }
  bool IsPCM() const override { return true; }
  PString MakeCodecFileName(const PString& name) const override { return name; }

  bool FillFrame(PINDEX amount) override;
  void MakeSilenceFrame(PINDEX amount) override;
  bool CheckWAVFile(PWAVFile* file) override;

 protected:
  int FrameTime(PINDEX amount) const override { return int(amount / 16); }
};

class PVXMLOutgoingChannelG7231 : public PVXMLOutgoingChannel {
  PCLASSINFO(PVXMLOutgoingChannelG7231, PVXMLOutgoingChannel)

 public:
  explicit PVXMLOutgoingChannelG7231(PVXMLSession& vxml) : PVXMLOutgoingChannel(vxml) {}

  void PaceFrame(PINDEX amount) override;
  unsigned GetWAVFormatTag() const override { return PWAVFile::WAVFormatVivoG7231; }
  bool IsPCM() const override { return false; }
  PString MakeCodecFileName(const PString& name) const override;

  bool FillFrame(PINDEX amount) override;
  void MakeSilenceFrame(PINDEX amount) override;
  bool CheckWAVFile(PWAVFile* file) override;

 protected:
  int FrameTime(PINDEX) const override { return 30; }
};

class PVXMLIncomingChannel : public PVXMLChannel {
  PCLASSINFO(PVXMLIncomingChannel, PVXMLChannel)

 public:
  explicit PVXMLIncomingChannel(PVXMLSession& vxml);
  // Closes the recording.
  ~PVXMLIncomingChannel() override;

  bool Write(const void* buffer, PINDEX length) override;
  bool Close() override;

  virtual PWAVFile* OpenWAVFile(const PFilePath& name);
  virtual bool WriteFrame(const void* buffer, PINDEX length) = 0;

  bool StartRecording(const PFilePath& name);
  bool EndRecording();
  bool IsRecording();

 protected:
  PWAVFile* wavFile = nullptr;
};

class PVXMLIncomingChannelPCM : public PVXMLIncomingChannel {
  PCLASSINFO(PVXMLIncomingChannelPCM, PVXMLIncomingChannel)

 public:
  explicit PVXMLIncomingChannelPCM(PVXMLSession& vxml) : PVXMLIncomingChannel(vxml) {}

  void PaceFrame(PINDEX amount) override;
  unsigned GetWAVFormatTag() const override { return PWAVFile::WAVFormatPCM; }
  bool IsPCM() const override { return true; }
  PString MakeCodecFileName(const PString& name) const override { return name; }
  bool WriteFrame(const void* buffer, PINDEX length) override;
};

class PVXMLIncomingChannelG7231 : public PVXMLIncomingChannel {
  PCLASSINFO(PVXMLIncomingChannelG7231, PVXMLIncomingChannel)

 public:
  explicit PVXMLIncomingChannelG7231(PVXMLSession& vxml) : PVXMLIncomingChannel(vxml) {}

  void PaceFrame(PINDEX amount) override;
  unsigned GetWAVFormatTag() const override { return PWAVFile::WAVFormatMSG7231; }
  bool IsPCM() const override { return false; }
  PString MakeCodecFileName(const PString& name) const override;
  bool WriteFrame(const void* buffer, PINDEX length) override;
};
