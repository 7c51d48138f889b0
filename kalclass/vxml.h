// The VoiceXML session of one call: documents and the fetch cache, the
// interpreter that walks a document one node per step, variables, digit
// grammars, the play queue and the audio channels that the codec reads and
// writes. Each part has a header of its own; this one brings them all.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <kalcore/kalcore.h>

#include "kalclass/httpclient.h"
#include "kalclass/ptts.h"
#include "kalclass/pwavfile.h"
#include "kalclass/pxml.h"
#include "kalclass/url.h"
#include "kalclass/vxmlcache.h"
#include "kalclass/vxmlchannel.h"
#include "kalclass/vxmlgrammar.h"
#include "kalclass/vxmlqueue.h"
#include "kalclass/vxmlscript.h"

class PHTTPClient;
class PVXMLSession;

// The handler of one element of executable content: true when the walk is
// to go into the element's children next.
using PVXMLElementHandler = bool (*)(PVXMLSession& session, PXMLElement& element);
// The handler of a kind of form item, when the interpreter collects it.
using PVXMLFormItemHandler = void (*)(PVXMLSession& session, PXMLElement& item);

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
  // The caller has hung up: the document's handler for
  // connection.disconnect.hangup runs now, on the calling thread and
  // without audio (its logs and submits happen), for at most HangUpNodes
  // nodes; then the session ends.
  virtual void OnHangUp();
  static constexpr int HangUpNodes = 1000;
  virtual bool OnUserInput(const PString& input);
  // Hooks for derived classes.
  virtual bool IsFinishedHook();
  virtual void OnEndSession();
  // A dialog (form or menu) of the document at `url` is entered, on the
  // interpreting thread; `id` is the dialog's id, empty when it has none.
  virtual void OnDialogEntered(const PURL& url, const PString& id);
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

  // ---- for element handlers (vxmlelements.cpp and elements of their own)

  // A new element, or a new handler for one; names compare without case.
  static void RegisterElement(const char* name, PVXMLElementHandler handler);
  static void RegisterFormItem(const char* name, PVXMLFormItemHandler handler);

  PVXMLScript& GetScript();
  // Expressions; an error throws error.semantic and gives false.
  bool Evaluate(const PString& expr, PVXMLScript::Value& value);
  bool EvaluateString(const PString& expr, PString& value);
  bool EvaluateCondition(PXMLElement& element, bool& result);
  // The value of attribute `name`, or of the expression in `name`+"expr"
  // when that is there instead (src/srcexpr, next/expr...). False after an
  // error (thrown as error.semantic).
  bool GetAttributeOrExpr(PXMLElement& element, const char* name, const char* exprName, PString& value);
  // The scope that an element declares its variables in.
  PVXMLScript::Scope ScopeOf(PXMLElement& element) const;

  // Throws an event: the handler that catches it runs next.
  // `orGoOn`: when nothing catches it, the walk goes on instead of ending.
  void Throw(const PString& event, const PString& message = PString(), bool orGoOn = false);
  // Walks the children [from, to) of `element` next, in a new frame.
  void PushContent(PXMLElement& element, PINDEX from = 0, PINDEX to = P_MAX_INDEX);
  // Walks the content of `element` `count` times, running `setup` first
  // each time ("$i" in it is the round).
  void PushRounds(PXMLElement& element, int count, const std::string& setup);
  // Ends the walk of executable content.
  void ClearWalk();
  // Leaves the dialog: goes to a form item, a dialog, or a document.
  bool GotoItem(const PString& name);
  bool GotoDialog(const PString& id);
  bool GotoURL(const PString& url);
  // Ends the session once what is queued has played.
  void Exit();
  // The next collection of the current form item plays its prompts.
  void Reprompt() { reprompt = true; }
  // Property of the VoiceXML scope that encloses the current position.
  PString GetProperty(const PString& name, const PString& dflt) const;
  // A property read as a duration in milliseconds.
  int GetPropertyDuration(const PString& name, int dflt) const;
  // Sets the no-input time of the field being collected (a prompt's timeout).
  void SetTimeout(int msecs) { timeout = msecs; }
  // The element being executed, or the form item.
  PXMLElement* GetCurrentElement() const;
  PXMLElement* GetCurrentForm() const { return currentForm; }
  PXMLElement* GetCurrentItem() const { return currentItem; }
  // A form item's variable name (its name, or one made up for it).
  PString GetItemName(PXMLElement& item);
  // The text content of an element (its data children).
  static PString GetContent(PXMLElement& element);
  // Plays an <audio>; true when the file is playing (its content is then
  // not needed).
  bool PlayAudio(PXMLElement& element);
  // The parts of a <menu> or of a field's options, for <enumerate>.
  struct Choice {
    PString dtmf;
    PString prompt;
    PXMLElement* element;
  };
  std::vector<Choice> GetChoices(PXMLElement& dialogOrField);
  // <submit>, <data>, <record> (vxmlweb.cpp, vxmlrecord.cpp).
  void ProcessSubmit(PXMLElement& element);
  void ProcessData(PXMLElement& element);
  void CollectRecord(PXMLElement& item);
  void CollectSubdialog(PXMLElement& item);
  // <return>: back to the caller of the subdialog; false when there is none.
  bool ReturnFromSubdialog(const PString& namelist, const PString& event, const PString& message);
  static constexpr size_t MaxSubdialogDepth = 16;
  // <transfer> (vxmltransfer.cpp).
  void CollectTransfer(PXMLElement& item);
  // A fetch that is not cached: with the call's cookies, following at most
  // MaxRedirects redirects; the body is at most MaxFetchSize bytes.
  bool FetchURL(const PString& method, const PURL& url, const PString& contentType, const PString& body,
                int timeoutMs, PString& result, PString& resultType, PURL& finalURL);
  static constexpr int MaxRedirects = 5;
  static constexpr PINDEX MaxFetchSize = 8 * 1024 * 1024;
  // The oldest cached copy an element takes ("maxage", or the property
  // `property`), in milliseconds; -1 for any within the cache's lifetime.
  int GetMaxAgeFor(PXMLElement& element, const char* property) const;
  // Fetches of the cache take copies at most this old while it is set.
  struct MaxAge {
    MaxAge(PVXMLSession& session, int ms) : session(session), saved(session.fetchMaxAge) { session.fetchMaxAge = ms; }
    ~MaxAge() { session.fetchMaxAge = saved; }
    PVXMLSession& session;
    int saved;
  };
  // A document from a web server may not read the files of this machine:
  // file URLs only for documents that are files themselves.
  bool MayFetch(const PURL& url) const;
  // The fetch time-out that applies to an element, in milliseconds.
  int GetFetchTimeoutFor(PXMLElement& element) const;
  // Recordings are removed when the session goes, unless kept.
  void KeepRecordings(bool keep) { keepRecordings = keep; }
  // A <goto> at the current node; a <break>.
  bool ProcessGotoElement();
  void ProcessBreak(PXMLElement* element);
  std::vector<PXMLElement*> GetFormItems(PXMLElement& dialog);
  // A form item counts as visited (with its variable set to the value).
  void MarkItemDone(PXMLElement& item, const PString& valueScript);
  // <clear>: every item may be visited again, or the one of that name.
  void ClearVisited() { visitedItems.clear(); }
  void OnItemCleared(const PString& name);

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
  // The interpreter's parts (vxmlwalk.cpp).
  struct Frame {
    PXMLElement* parent;
    PINDEX next;
    PINDEX end;
    // A frame walked `count` times (<foreach>, <enumerate>): `setup`, with
    // "$i" standing for the round, runs before each round.
    int round = 0;
    int count = 1;
    std::string setup;
  };
  enum class After { Nothing, Block, Prompts, RecordPrompts, TransferPrompts, Handler, Filled, Initial };
  // Executes the next node of the walk; false when the walk is empty.
  bool WalkStep();
  void ExecuteNode(PXMLObject* node);
  bool StartRound(Frame& frame);
  void OnWalkDone();
  // One turn of the form interpretation: selects a form item and collects it.
  void InterpretForm();
  void EnterDialog(PXMLElement* dialog);
  void EnterDocument();
  PXMLElement* SelectItem();
  void CollectItem(PXMLElement* item);
  void CollectInput(PXMLElement* item);
  void OnInputFilled(PXMLElement* item, const PString& value, const PString& valueScript);
  // The item's <filled> and those of the form that it completes.
  void RunFilled(PXMLElement* item);
  // Queues the prompts of `item` for its count; `after` follows them.
  void QueuePrompts(PXMLElement* item, After after);
  // <record> (vxmlrecord.cpp).
  enum class RecordPhase { None, Beep, Recording };
  void BeginRecording();
  void RecordStep();
  void FinishRecording(bool maxTime, const PString& termChar, bool heardNothing);
  // After a <transfer>'s prompts (vxmltransfer.cpp).
  void BeginTransfer();
  // The web server (vxmlweb.cpp).
  struct NamedValue {
    PString name;
    PString value;
    PString file;  // a recording's file URL, sent as a file
  };
  bool CollectNamelist(PXMLElement& element, std::vector<NamedValue>& values, bool defaultAll = true);
  // `defaultAll`: without a namelist, every named input item is sent.
  bool SendToServer(PXMLElement& element, const char* srcName, const char* srcExprName, PString& result,
                    PString& resultType, PURL& finalURL, bool defaultAll = true);
  // The context a subdialog returns to.
  struct Caller {
    PString documentText;
    PURL rootURL;
    std::vector<PINDEX> formPath;
    std::vector<PINDEX> itemPath;
    std::vector<std::vector<PINDEX>> visited;
  };
  bool LoadFetchedDocument(const PString& text, const PURL& url);
  void OnMenuChoice(PXMLElement* menu, const PString& value);
  // True when `item` is a form item, and the list of the dialog's items.
  static bool IsFormItem(PXMLElement& element);
  // Sets up the grammar of the item being collected (vxmlgrammar.cpp).
  bool LoadItemGrammar(PXMLElement& item);
  // Finds the catch for an event thrown at `from` (vxmlevents.cpp).
  PXMLElement* FindCatch(const PString& event, int count, PXMLElement* from);
  void StartListening();
  // Runs the element's handler from the dispatch table (vxmlelements.cpp).
  bool RunElementHandler(PXMLElement& element);
  static std::map<std::string, PVXMLFormItemHandler>& FormItemHandlers();
  bool IsItemDone(PXMLElement& item);

  void ProcessOutputNode();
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

  // The interpreter's state; the step threads use it, one at a time.
  std::vector<Frame> walk;
  After afterWalk = After::Nothing;
  PXMLElement* currentItem = nullptr;
  PXMLElement* nextItem = nullptr;
  bool reprompt = true;
  bool exiting = false;
  bool documentEntered = false;
  bool dialogEntered = false;
  // Counts the documents loaded: pointers into an older one are stale.
  unsigned documentGeneration = 0;
  std::set<PXMLElement*> visitedItems;
  // Input arrived that did not complete the grammar: the timers restart.
  std::atomic<bool> inputArrived{false};
  std::map<PXMLElement*, int> promptCounts;
  std::map<std::pair<PXMLElement*, std::string>, int> eventCounts;
  std::map<PXMLElement*, PString> itemNames;
  // Milliseconds between keys, and after a complete input.
  int interDigitTimeout = 5000;
  int termTimeout = 0;
  PString termChar = "#";
  bool bargeIn = true;
  std::unique_ptr<PVXMLScript> script;

  std::atomic<bool> hungUp{false};

  // The application root document of the loaded one, if it names one:
  // its variables are the application scope's, its handlers and
  // properties apply to every document of the application.
  std::unique_ptr<PXML> appRoot;
  PURL appRootURL;
  bool LoadApplicationRoot(const PString& reference);

  // The text of the loaded document, and the callers of subdialogs.
  PString documentText;
  std::vector<Caller> callers;
  // The next dialog entered takes the values carried by <param>.
  bool carryParams = false;

  int fetchMaxAge = -1;

  // The call's cookies, for fetches of its own.
  PHTTPCookieJar cookies;
  // Files of the recordings made (as file URLs), and the one running.
  std::set<PString> recordings;
  bool keepRecordings = false;
  std::atomic<RecordPhase> recordPhase{RecordPhase::None};
  PXMLElement* recordItem = nullptr;
  PFilePath recordFile;
  PTime recordStart;
  PString recordKey;  // the key that ended it
  bool recordHeardSound = false;
  // The <transfer> whose prompts play, and where it goes.
  PXMLElement* transferItem = nullptr;
  PString transferDestination;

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
