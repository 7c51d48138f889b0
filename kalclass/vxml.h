// The VoiceXML session of one call: documents and the fetch cache, the
// interpreter that walks a document one node per step, variables, digit
// grammars, the play queue and the audio channels that the codec reads and
// writes. Each part has a header of its own; this one brings them all.
#pragma once

#include <atomic>
#include <functional>

#include <kalcore/kalcore.h>

#include "kalclass/ptts.h"
#include "kalclass/pwavfile.h"
#include "kalclass/pxml.h"
#include "kalclass/url.h"
#include "kalclass/vxmlcache.h"
#include "kalclass/vxmlchannel.h"
#include "kalclass/vxmlgrammar.h"
#include "kalclass/vxmlqueue.h"

class PHTTPClient;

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
  // Blind transfer: the caller is to call `destination` (a URL) instead,
  // and the session ends. False, with `error` the event to throw, when it
  // cannot be done (by default: there is no call to transfer).
  virtual bool TransferCall(const PString& destination, PString& error);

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
