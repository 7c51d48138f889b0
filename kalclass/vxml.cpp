// The VoiceXML session, its grammars, play queue and audio channels.
#include "kalclass/vxml.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <list>
#include <memory>

#include "kalclass/cypher.h"
#include "kalclass/httpclient.h"
#include "kalclass/memfile.h"

namespace {

// ---------------------------------------------------------------- cache state

using CacheList = std::list<std::unique_ptr<PVXMLCacheItem>>;

struct CacheState {
  PMutex cacheMutex;
  std::unique_ptr<CacheList> cacheList;
  PINDEX sessionCount = 0;
  PVXMLSession::Clock clock;
  PTimeInterval fetchTimeout{0, 10};
  std::unique_ptr<PRandomGenerator> random;

  PTime Now() const { return clock ? clock() : PTime(); }
};

// Shared by every session of the process and never destroyed, so that
// sessions destroyed while the process exits still find it.
CacheState& Cache()
{
  static CacheState* state = new CacheState;
  return *state;
}

const char* const CacheIndexName = "cache.txt";

// Relative to the current directory, which the process makes its own.
PDirectory CacheDirectory()
{
  return PDirectory(".");
}

bool IsDigitsOnly(const PString& text)
{
  for (PINDEX i = 0; i < text.GetLength(); ++i)
    if (text[i] < '0' || text[i] > '9')
      return false;
  return true;
}

// Only names we make ourselves are taken back from an index: an edited
// index must not make the cache serve some other file.
bool IsCacheFileName(const PString& name)
{
  return name.GetLength() > 8 && name.Left(4) == "url_" && (name.Right(4) *= ".wav") &&
         IsDigitsOnly(name.Mid(4, name.GetLength() - 8));
}

// Reads back what an earlier run downloaded. A file keeps its age: its
// modification time stands for the end of its download, so the 60-second
// rule applies as if the process had never stopped. Failed fetches and
// entries whose file is gone are dropped.
void ReadCacheIndex(CacheList& list)
{
  const PDirectory dir = CacheDirectory();
  PTextFile index;
  if (!index.Open(PFilePath(dir, CacheIndexName), PFile::ReadOnly))
    return;

  PString line;
  while (index.ReadLine(line)) {
    PStringArray fields = line.Tokenise("|", true);
    if (fields.GetSize() < 4)
      continue;
    // Only the URL can hold a '|', so the other fields count from the end.
    const PINDEX n = fields.GetSize();
    if (fields[n - 1] != "Y")
      continue;
    const PString fileName = fields[n - 3];
    if (!IsCacheFileName(fileName))
      continue;
    PString urlText = fields[0];
    for (PINDEX i = 1; i < n - 3; ++i)
      urlText += "|" + fields[i];

    PFileInfo info;
    const PFilePath path(dir, fileName);
    if (!PFile::GetInfo(path, info) || info.type != PFileInfo::RegularFile)
      continue;

    auto item = std::make_unique<PVXMLCacheItem>(PURL(urlText));
    item->fileName = path;
    item->contentType = fields[n - 2];
    item->loadTime = info.modified;
    item->ok = true;
    list.push_back(std::move(item));
  }
  PTRACE(4, "PVXML\tRead " << list.size() << " cache entries from " << CacheIndexName);
}

void WriteCacheIndex(const CacheList& list)
{
  PTextFile index;
  if (!index.Open(PFilePath(CacheDirectory(), CacheIndexName), PFile::WriteOnly)) {
    PTRACE(2, "PVXML\tCannot write cache index " << CacheIndexName);
    return;
  }
  for (const auto& item : list)
    index.WriteLine(item->AsString(PURL::FullURL) + "|" + PFilePath(item->fileName).GetFileName() + "|" +
                    item->contentType + "|" + (item->ok ? "Y" : "N"));
}

PString GrammarEventName(PVXMLGrammar::GrammarState state)
{
  switch (state) {
    case PVXMLGrammar::Filled:
      return "filled";
    case PVXMLGrammar::NoMatch:
      return "nomatch";
    case PVXMLGrammar::NoInput:
      break;
  }
  return "noinput";
}

// A duration attribute: milliseconds, or seconds when it says "s" but not "ms".
int ParseDuration(const PString& text)
{
  int value = int(text.AsInteger());
  if (text.Find('s') != P_MAX_INDEX && text.Find("ms") == P_MAX_INDEX)
    value *= 1000;
  return value;
}

PINDEX G7231FrameLength(BYTE first)
{
  static constexpr PINDEX lengths[4] = {24, 20, 4, 1};
  return lengths[first & 3];
}

}  // namespace

// ---------------------------------------------------------------- grammars

PVXMLGrammar::PVXMLGrammar(PXMLElement* field)
    : field(field), state(NoInput)
{
}

bool PVXMLGrammar::OnUserInput(const PString& /*input*/)
{
  return true;
}

void PVXMLGrammar::OnTimeout()
{
}

PVXMLDigitsGrammar::PVXMLDigitsGrammar(PXMLElement* field, PINDEX minDigits, PINDEX maxDigits,
                                       const PString& terminators)
    : PVXMLGrammar(field), minDigits(minDigits), maxDigits(maxDigits), terminators(terminators)
{
  PAssert(maxDigits >= minDigits, "Error - invalid grammar parameter");
}

bool PVXMLDigitsGrammar::OnUserInput(const PString& input)
{
  if (state == Filled || state == NoMatch)
    return true;

  const PINDEX pos = terminators.IsEmpty() ? P_MAX_INDEX : input.FindOneOf(terminators.c_str());
  if (pos == P_MAX_INDEX) {
    value += input;
    if (value.GetLength() == maxDigits) {
      state = Filled;
      return true;
    }
    return false;
  }

  value += input.Left(pos);
  state = (value.GetLength() < minDigits || value.GetLength() > maxDigits) ? NoMatch : Filled;
  return true;
}

void PVXMLDigitsGrammar::OnTimeout()
{
  if (!value.IsEmpty())
    state = NoMatch;
}

// ---------------------------------------------------------------- session

PVXMLSession::PVXMLSession(PTextToSpeech* tts, bool autoDelete)
    : textToSpeech(tts), autoDeleteTextToSpeech(autoDelete)
{
  CacheState& cache = Cache();
  PWaitAndSignal m(cache.cacheMutex);
  if (cache.sessionCount++ == 0 || cache.cacheList == nullptr) {
    cache.cacheList = std::make_unique<CacheList>();
    ReadCacheIndex(*cache.cacheList);
  }
}

PVXMLSession::~PVXMLSession()
{
  PAssert(PThread::Current() == nullptr || PThread::Current() != stepThread,
          "PVXMLSession destroyed by its own step");
  PVXMLSession::Close();
  if (channelsPendingDelete) {
    PIndirectChannel::Close();
    channelsPendingDelete = false;
  }

  {
    PWaitAndSignal t(ttsMutex);
    if (autoDeleteTextToSpeech)
      delete textToSpeech;
    textToSpeech = nullptr;
  }

  {
    CacheState& cache = Cache();
    PWaitAndSignal m(cache.cacheMutex);
    if (cache.sessionCount > 0 && --cache.sessionCount == 0) {
      if (cache.cacheList != nullptr)
        WriteCacheIndex(*cache.cacheList);
      cache.cacheList.reset();
    }
  }

  delete grammar;
  grammar = nullptr;
}

void PVXMLSession::SetCacheClock(Clock clock)
{
  CacheState& cache = Cache();
  PWaitAndSignal m(cache.cacheMutex);
  cache.clock = std::move(clock);
}

void PVXMLSession::SetFetchTimeout(const PTimeInterval& fetchTimeout)
{
  CacheState& cache = Cache();
  PWaitAndSignal m(cache.cacheMutex);
  cache.fetchTimeout = fetchTimeout;
}

PTimeInterval PVXMLSession::GetFetchTimeout()
{
  CacheState& cache = Cache();
  PWaitAndSignal m(cache.cacheMutex);
  return cache.fetchTimeout;
}

PINDEX PVXMLSession::GetSessionCount()
{
  CacheState& cache = Cache();
  PWaitAndSignal m(cache.cacheMutex);
  return cache.sessionCount;
}

// ---------------------------------------------------------------- documents

bool PVXMLSession::Load(const PString& source)
{
  if (PFile::Exists(source))
    return LoadFile(source);

  const PINDEX colon = source.Find(':');
  if (colon != P_MAX_INDEX) {
    const PCaselessString scheme = source.Left(colon);
    if (scheme == "http" || scheme == "https" || scheme == "file")
      return LoadURL(PURL(source));
  }

  if (PCaselessString(source).Find("<vxml") != P_MAX_INDEX)
    return LoadVXML(source);

  return false;
}

bool PVXMLSession::LoadFile(const PFilePath& file)
{
  return LoadURL(PURL(file));
}

bool PVXMLSession::LoadURL(const PURL& url)
{
  PBYTEArray data;
  PString contentType;
  if (!RetrieveResource(url, data, contentType)) {
    PTRACE(1, "PVXML\tCannot load document " << url);
    return false;
  }

  if (!LoadVXML(PString(reinterpret_cast<const char*>(data.data()), data.size()))) {
    PTRACE(1, "PVXML\tCannot load VXML in " << url);
    return false;
  }

  PWaitAndSignal m(sessionMutex);
  rootURL = url;
  return true;
}

bool PVXMLSession::LoadVXML(const PString& text)
{
  PWaitAndSignal m(sessionMutex);

  loaded = false;
  rootURL = PURL();
  xml.RemoveAll();
  currentForm = nullptr;
  currentNode = nullptr;
  // Both pointed into the document that has just gone.
  currentField = nullptr;
  if (grammar != nullptr)
    grammar->SetField(nullptr);

  if (!xml.Load(text)) {
    PTRACE(1, "PVXML\tCannot parse root document: " << GetXMLError());
    return false;
  }

  if (xml.GetRootElement() == nullptr)
    return false;

  currentForm = FindForm(PString());
  if (currentForm == nullptr)
    return false;

  loaded = true;
  currentNode = currentForm;
  return true;
}

PString PVXMLSession::GetXMLError() const
{
  return PString::Printf("(%i:%i) ", xml.GetErrorLine(), xml.GetErrorColumn()) + xml.GetErrorString();
}

PXMLElement* PVXMLSession::FindForm(const PString& id)
{
  PXMLElement* root = xml.GetRootElement();
  if (root == nullptr)
    return nullptr;

  for (PINDEX i = 0; i < root->GetSize(); ++i) {
    PXMLObject* node = root->GetElement(i);
    if (node == nullptr || !node->IsElement())
      continue;
    auto* element = static_cast<PXMLElement*>(node);
    if (element->GetName() != "form")
      continue;
    if (id.IsEmpty() || (PCaselessString(element->GetAttribute("id")) == id))
      return element;
  }
  return nullptr;
}

PURL PVXMLSession::MakeURL(const PString& reference)
{
  const PINDEX colon = reference.Find(':');
  if (colon != P_MAX_INDEX && colon < 6)
    return PURL(reference);

  PURL url = rootURL;
  const PStringArray& path = url.GetPath();
  if (path.IsEmpty())
    return url;

  // The segments are kept unescaped; they go back in as URL text.
  PString pathStr;
  for (PINDEX i = 0; i + 1 < path.GetSize(); ++i)
    pathStr += PURL::TranslateString(path[i], PURL::PathTranslation) + "/";
  pathStr += reference;
  url.SetPathStr(pathStr);
  return url;
}

// ---------------------------------------------------------------- fetching

bool PVXMLSession::RetrieveResource(const PURL& url, PBYTEArray& data, PString& contentType, PFilePath& fileName)
{
  data.clear();

  const PCaselessString scheme = url.GetScheme();
  if (scheme == "file") {
    fileName = url.AsFilePath();
    return true;
  }
  if (scheme != "http" && scheme != "https")
    return false;

  CacheState& cache = Cache();
  PWaitAndSignal m(cache.cacheMutex);
  if (cache.cacheList == nullptr)
    cache.cacheList = std::make_unique<CacheList>();
  CacheList& list = *cache.cacheList;

  const PTime now = cache.Now();
  for (auto it = list.begin(); it != list.end(); ++it) {
    PVXMLCacheItem& item = **it;
    if (static_cast<const PURL&>(item) != url)
      continue;
    if ((now - item.loadTime).GetMilliSeconds() <= CacheLifetime) {
      if (!item.ok)
        return false;
      if (!contentType.IsEmpty() && contentType != item.contentType)
        return false;
      fileName = item.fileName;
      contentType = item.contentType;
      return true;
    }
    list.erase(it);
    break;
  }

  // Remembered at once, so that a failure answers for the URL too.
  list.push_back(std::make_unique<PVXMLCacheItem>(url));
  PVXMLCacheItem& item = *list.back();
  item.loadTime = now;

  if (!DownloadResource(url, item, data))
    return false;

  if (!contentType.IsEmpty() && contentType != item.contentType)
    return false;
  fileName = item.fileName;
  contentType = item.contentType;
  return true;
}

bool PVXMLSession::DownloadResource(const PURL& url, PVXMLCacheItem& item, PBYTEArray& data)
{
  CacheState& cache = Cache();

  PHTTPClient client;
  client.SetReadTimeout(cache.fetchTimeout);
  {
    PWaitAndSignal f(fetchMutex);
    if (closing)
      return false;
    activeFetch = &client;
  }
  struct Unregister {
    PVXMLSession& session;
    ~Unregister()
    {
      PWaitAndSignal f(session.fetchMutex);
      session.activeFetch = nullptr;
    }
  } unregister{*this};

  PMIMEInfo outMIME, replyMIME;
  if (!client.GetDocument(url, outMIME, replyMIME, true)) {
    PTRACE(2, "PVXML\tCannot load resource " << url);
    return false;
  }

  bool lengthKnown = false;
  uint64_t length = 0;
  if (replyMIME.Contains(PHTTP::ContentLengthTag)) {
    const PString text = replyMIME[PHTTP::ContentLengthTag].Trim();
    if (!text.IsEmpty() && IsDigitsOnly(text)) {
      lengthKnown = true;
      length = text.AsUInt64();
    }
  }

  const PDirectory dir = CacheDirectory();
  if (!dir.Exists())
    dir.Create();
  if (cache.random == nullptr)
    cache.random = std::make_unique<PRandomGenerator>();

  // Created exclusively: another process may share the directory.
  PFile file;
  PFilePath path;
  bool created = false;
  for (int attempt = 0; attempt < 1000 && !created; ++attempt) {
    path = PFilePath(dir, PString::Printf("url_%i.wav", int(cache.random->Generate() % 1000000)));
    if (PFile::Exists(path))
      continue;
    created = file.Open(path, PFile::WriteOnly, PFile::Create | PFile::Exclusive);
    if (!created && file.GetErrorCode() != PChannel::FileExists)
      break;
  }
  if (!created) {
    PTRACE(2, "PVXML\tCannot create temporary cache file " << path);
    return false;
  }

  uint64_t copied = 0;
  bool failed = false;
  BYTE buffer[1024];
  for (;;) {
    PINDEX want = sizeof(buffer);
    if (lengthKnown) {
      if (copied >= length)
        break;
      want = PINDEX(std::min<uint64_t>(want, length - copied));
    }
    if (!client.Read(buffer, want) || client.GetLastReadCount() == 0) {
      // Without a length the body ends with the connection; anything else
      // that stops the reading leaves it incomplete.
      failed = lengthKnown || client.GetErrorCode(PChannel::LastReadError) != PChannel::NoError;
      break;
    }
    const PINDEX count = client.GetLastReadCount();
    data.insert(data.end(), buffer, buffer + count);
    copied += count;
    if (!file.Write(buffer, count)) {
      failed = true;
      break;
    }
  }
  file.Close();

  if (failed || closing) {
    PTRACE(2, "PVXML\tCannot load resource " << url << ": body incomplete after " << copied << " bytes");
    PFile::Remove(path);
    data.clear();
    return false;
  }

  item.ok = true;
  item.fileName = path;
  item.loadTime = cache.Now();
  item.contentType = replyMIME(PHTTP::ContentTypeTag, "");
  return true;
}

bool PVXMLSession::RetrieveResource(const PURL& url, PBYTEArray& data, PString& contentType)
{
  PFilePath fileName;
  if (!RetrieveResource(url, data, contentType, fileName))
    return false;

  if (data.empty()) {
    PFile file;
    if (!file.Open(fileName, PFile::ReadOnly))
      return false;
    const off_t length = file.GetLength();
    if (length < 0)
      return false;
    data.resize(size_t(length));
    if (length > 0 && !file.ReadBlock(data.data(), PINDEX(length)))
      return false;
  }

  if (contentType.IsEmpty()) {
    const PCaselessString type = fileName.GetType();
    if (type == ".vxml")
      contentType = "text/vxml";
    else if (type == ".wav")
      contentType = "audio/x-wav";
  }
  return true;
}

// ---------------------------------------------------------------- open, close

bool PVXMLSession::Open(bool isPCM)
{
  PWaitAndSignal m(sessionMutex);

  if (outgoingChannel != nullptr || incomingChannel != nullptr) {
    PTRACE(2, "PVXML\tSession is already open");
    return false;
  }
  if (channelsPendingDelete && !InsideChannel()) {
    PIndirectChannel::Close();
    channelsPendingDelete = false;
  }

  PVXMLOutgoingChannel* out;
  PVXMLIncomingChannel* in;
  if (isPCM) {
    out = new PVXMLOutgoingChannelPCM(*this);
    in = new PVXMLIncomingChannelPCM(*this);
  }
  else {
    out = new PVXMLOutgoingChannelG7231(*this);
    in = new PVXMLIncomingChannelG7231(*this);
  }

  closing = false;
  // The indirect channel owns both from here on.
  if (!PIndirectChannel::Open(out, in, true, true))
    return false;

  outgoingChannel = out;
  incomingChannel = in;
  return true;
}

bool PVXMLSession::InsideChannel() const
{
  return (outgoingChannel != nullptr && outgoingChannel->GetChannelMutex().IsLockedByCurrentThread()) ||
         (incomingChannel != nullptr && incomingChannel->GetChannelMutex().IsLockedByCurrentThread());
}

bool PVXMLSession::Close()
{
  // No lock is held while waiting: a step may want sessionMutex (a goto
  // loads a document) or a channel's lock (a flush), and a channel's reader
  // holds its lock while it waits for sessionMutex.
  PThread* thread = nullptr;
  {
    PWaitAndSignal m(sessionMutex);
    closing = true;
    if (stepThread != nullptr && stepThread != PThread::Current()) {
      thread = stepThread;
      stepThread = nullptr;
    }
  }

  {
    PWaitAndSignal f(fetchMutex);
    if (activeFetch != nullptr)
      activeFetch->Close();
  }

  if (thread != nullptr) {
    thread->WaitForTermination();
    delete thread;
  }

  PVXMLOutgoingChannel* out;
  PVXMLIncomingChannel* in;
  bool inside;
  {
    PWaitAndSignal m(sessionMutex);
    inside = InsideChannel();
    out = outgoingChannel;
    in = incomingChannel;
    outgoingChannel = nullptr;
    incomingChannel = nullptr;
  }

  if (out != nullptr)
    out->Close();
  if (in != nullptr)
    in->Close();

  if (inside) {
    // Called from within a Read or Write of our own channels: they refuse
    // all further work now and are deleted by the next Close or Open.
    if (out != nullptr || in != nullptr)
      channelsPendingDelete = true;
    return true;
  }

  channelsPendingDelete = false;
  return PIndirectChannel::Close();
}

void PVXMLSession::SetTextToSpeech(PTextToSpeech* tts, bool autoDelete)
{
  // A synthesis in progress finishes first; the session's lock is taken
  // only then, so that the audio does not wait for it.
  PWaitAndSignal t(ttsMutex);
  PWaitAndSignal m(sessionMutex);
  if (autoDeleteTextToSpeech && textToSpeech != tts)
    delete textToSpeech;
  textToSpeech = tts;
  autoDeleteTextToSpeech = autoDelete;
}

// ---------------------------------------------------------------- steps

bool PVXMLSession::Execute()
{
  PWaitAndSignal m(sessionMutex);

  if (stepThread != nullptr && stepThread->IsTerminated()) {
    stepThread->WaitForTermination();
    delete stepThread;
    stepThread = nullptr;
  }

  if (finished) {
    OnEndSession();
    return false;
  }

  if (loaded && stepThread == nullptr && !held && outgoingChannel != nullptr && !closing)
    stepThread = PThread::Create(PNotifier::Make(this, &PVXMLSession::OnStepThread), 0, PThread::NoAutoDeleteThread,
                                 PThread::NormalPriority, "", StepThreadStackSize);

  return true;
}

void PVXMLSession::OnStepThread(PThread&, INT)
{
  ExecuteStep();
}

void PVXMLSession::ExecuteStep()
{
  if (closing)
    return;

  // Phase 1: the outcome of the active grammar. The grammar is shared with
  // the thread that delivers input, so it is read and deleted under the
  // session's lock; the queue is looked at before taking it.
  const bool playingNow = IsPlaying();
  PString event;
  PXMLElement* grammarField = nullptr;
  {
    PWaitAndSignal m(sessionMutex);
    if (grammar != nullptr) {
      bool settled = grammar->GetState() != PVXMLGrammar::NoInput;
      if (!settled && listening) {
        if (playingNow)
          return;
        grammar->OnTimeout();
        settled = true;
      }
      if (settled) {
        event = GrammarEventName(grammar->GetState());
        grammarField = grammar->GetField();
        delete grammar;
        grammar = nullptr;
        listening = false;
      }
    }
  }

  if (!event.IsEmpty()) {
    if (outgoingChannel != nullptr)
      outgoingChannel->FlushQueue();
    // The walk may have passed the end of the document, or stand on text:
    // the handlers are then looked for from the field, or the text's parent.
    PXMLObject* saved = currentNode;
    if (currentNode == nullptr)
      currentNode = grammarField;
    else if (!currentNode->IsElement())
      currentNode = currentNode->GetParent();
    PXMLElement* handler = currentNode != nullptr ? FindHandler(event) : nullptr;
    PTRACE(3, "PVXML\tGrammar outcome \"" << event << "\"" << (handler != nullptr ? "" : ", no handler"));
    currentNode = handler != nullptr ? handler : saved;
  }

  // Phase 2: the current node.
  if (currentNode != nullptr) {
    if (currentNode->IsElement()) {
      auto* element = static_cast<PXMLElement*>(currentNode);
      const PCaselessString name = element->GetName();
      PTRACE(3, "PVXML\t**** Processing VoiceXML element: <" << name << "> ***");
      if (name == "audio" || name == "break" || name == "value")
        ProcessOutputNode();
      else if (name == "disconnect")
        currentNode = nullptr;
      else if (name == "field") {
        currentField = element;
        timeout = 10000;
        LoadGrammar();
      }
      else if (name == "form") {
        currentForm = element;
        currentField = nullptr;
      }
      else if (name == "goto") {
        ProcessGotoElement();
        // A document that was fetched but did not load has taken the old
        // one with it: nothing is left to walk.
        if (!loaded)
          return;
      }
      else if (name == "grammar")
        LoadGrammar();
      else if (name == "prompt") {
        if (element->HasAttribute("timeout"))
          timeout = ParseDuration(element->GetAttribute("timeout"));
      }
    }
    else
      ProcessOutputNode();
  }

  if (closing)
    return;

  // Phase 3: moving on.
  if (currentNode == nullptr) {
    if (IsPlaying())
      return;
  }
  else if (currentNode->IsElement() && static_cast<PXMLElement*>(currentNode)->GetSize() > 0)
    currentNode = static_cast<PXMLElement*>(currentNode)->GetElement(0);
  else {
    while (currentNode != nullptr && currentNode->GetNextObject() == nullptr) {
      currentNode = currentNode->GetParent();
      if (currentNode != nullptr && static_cast<PXMLElement*>(currentNode)->GetName() == "field") {
        listening = true;
        PlaySilence(timeout);
      }
    }
    if (currentNode != nullptr)
      currentNode = currentNode->GetNextObject();
  }

  bool hasGrammar;
  {
    PWaitAndSignal m(sessionMutex);
    hasGrammar = grammar != nullptr;
  }
  if (currentNode == nullptr && !hasGrammar && !IsPlaying() && !IsRecording() && IsFinishedHook())
    finished = true;
}

PXMLElement* PVXMLSession::FindHandler(const PString& event)
{
  if (!PAssert(currentNode != nullptr && currentNode->IsElement(), "Expected 'PXMLElement' in PVXMLSession::FindHandler"))
    return nullptr;

  for (auto* node = static_cast<PXMLElement*>(currentNode); node != nullptr; node = node->GetParent()) {
    if (PXMLElement* handler = node->GetElement(PCaselessString(event)))
      return handler;
    PXMLElement* handler = node->GetElement(PCaselessString("catch"));
    if (handler != nullptr && handler->GetAttribute("cond").Find(event) != P_MAX_INDEX)
      return handler;
  }
  return nullptr;
}

bool PVXMLSession::ProcessGotoElement()
{
  if (!PAssert(currentNode != nullptr, "ProcessGotoElement(): Expected valid node"))
    return false;
  if (!PAssert(currentNode->IsElement(), "ProcessGotoElement(): Expected element"))
    return false;

  auto* element = static_cast<PXMLElement*>(currentNode);

  const PString nextItem = element->GetAttribute("nextitem");
  if (!nextItem.IsEmpty()) {
    currentForm = FindForm(nextItem);
    currentNode = currentForm;
    return currentForm != nullptr;
  }

  const PString next = element->GetAttribute("next");
  if (!next.IsEmpty()) {
    if (!LoadURL(MakeURL(next)))
      return false;
    currentNode = currentForm;
    return currentForm != nullptr;
  }

  return false;
}

void PVXMLSession::ProcessOutputNode()
{
  if (currentNode == nullptr)
    return;

  if (!currentNode->IsElement()) {
    PlayText(static_cast<PXMLData*>(currentNode)->GetString());
    return;
  }

  auto* element = static_cast<PXMLElement*>(currentNode);
  const PCaselessString name = element->GetName();
  if (name == "value")
    SayAs(element->GetAttribute("class"), EvaluateExpr(element->GetAttribute("expr")));
  else if (name == "break")
    ProcessBreak(element);
  else if (name == "audio")
    ProcessAudio(element);
}

void PVXMLSession::ProcessBreak(PXMLElement* element)
{
  if (element->HasAttribute("msecs"))
    PlaySilence(PINDEX(std::max<long>(element->GetAttribute("msecs").AsInteger(), 0)));
  else if (element->HasAttribute("time"))
    PlaySilence(PINDEX(std::max(ParseDuration(element->GetAttribute("time")), 0)));
  else if (element->HasAttribute("size")) {
    const PCaselessString size = element->GetAttribute("size");
    if (size == "none")
      return;
    PlaySilence(size == "small" ? 1000 : size == "large" ? 5000 : 2500);
  }
  else
    PlaySilence(2500);
}

void PVXMLSession::ProcessAudio(PXMLElement* element)
{
  if (!element->HasAttribute("src"))
    return;

  const PURL url = MakeURL(element->GetAttribute("src"));
  const PCaselessString scheme = url.GetScheme();
  PFilePath fileName;
  if (scheme == "http" || scheme == "https") {
    PBYTEArray data;
    PString contentType;
    if (!RetrieveResource(url, data, contentType, fileName))
      return;
  }
  else if (scheme == "file")
    fileName = url.AsFilePath();
  else
    return;

  if (outgoingChannel == nullptr)
    return;
  PWAVFile* file = outgoingChannel->OpenWAVFile(fileName);
  if (file == nullptr) {
    PTRACE(3, "PVXML\tCannot create audio file " << fileName);
    return;
  }
  const bool opened = file->IsOpen();
  delete file;
  if (!opened)
    return;

  PlayFile(fileName, 1, 0, false);
  // The content is the alternative for a file that cannot be played.
  if (element->GetSize() > 0)
    currentNode = element->GetElement(element->GetSize() - 1);
}

bool PVXMLSession::LoadGrammar()
{
  {
    PWaitAndSignal m(sessionMutex);
    if (grammar != nullptr) {
      PTRACE(2, "PVXML\tWarning: can only process one grammar at a time, ignoring previous grammar");
      delete grammar;
      grammar = nullptr;
    }
  }

  if (currentNode == nullptr || !currentNode->IsElement())
    return false;
  auto* element = static_cast<PXMLElement*>(currentNode);

  const PString type = element->GetAttribute("type");
  if (type.IsEmpty())
    return false;

  const PStringArray tokens = type.Tokenise("?;", true);
  if (tokens.IsEmpty() || !(tokens[0] *= "digits"))
    return false;

  PINDEX minDigits = 1;
  PINDEX maxDigits = 100;
  for (PINDEX i = 1; i < tokens.GetSize(); ++i) {
    const PStringArray parts = tokens[i].Tokenise("=", true);
    if (parts.GetSize() != 2)
      continue;
    // Negative lengths read as 0, like any other non-number.
    const PINDEX number = PINDEX(std::max<long>(parts[1].AsInteger(), 0));
    const PCaselessString key = parts[0];
    if (key == "minlength")
      minDigits = number;
    else if (key == "maxlength")
      maxDigits = number;
    else if (key == "length")
      minDigits = maxDigits = number;
  }

  auto* newGrammar = new PVXMLDigitsGrammar(element, minDigits, maxDigits, PString());
  PWaitAndSignal m(sessionMutex);
  delete grammar;
  grammar = newGrammar;
  return true;
}

PVXMLGrammar::GrammarState PVXMLSession::GetGrammarState(bool& hasGrammar)
{
  PWaitAndSignal m(sessionMutex);
  hasGrammar = grammar != nullptr;
  return hasGrammar ? grammar->GetState() : PVXMLGrammar::NoInput;
}

// ---------------------------------------------------------------- input, hooks

bool PVXMLSession::OnUserInput(const PString& input)
{
  PWaitAndSignal m(sessionMutex);
  if (grammar == nullptr || !grammar->OnUserInput(input))
    return false;
  Execute();
  return true;
}

void PVXMLSession::HoldExecution(const PString& text, int value1, int value2, int value3)
{
  PWaitAndSignal m(sessionMutex);
  heldText = text;
  heldValues[0] = value1;
  heldValues[1] = value2;
  heldValues[2] = value3;
  held = true;
}

bool PVXMLSession::IsFinishedHook()
{
  return true;
}

void PVXMLSession::OnEndSession()
{
}

// ---------------------------------------------------------------- variables

PString PVXMLSession::GetVar(const PString& name) const
{
  const PINDEX dot = name.Find('.');
  const PCaselessString scope = dot == P_MAX_INDEX ? PString() : name.Left(dot);
  const PString key = dot == P_MAX_INDEX ? name : name.Mid(dot + 1);

  const bool sessionScope = scope.IsEmpty() || scope == "session";
  if (sessionScope) {
    if (const PString* value = sessionVars.GetAt(key))
      return *value;
  }
  if (const PString* value = documentVars.GetAt(key))
    return *value;
  // A dotted name need not carry a scope: "telephone.dnis" is the session's
  // "telephone.dnis" when no document variable "dnis" exists.
  if (!sessionScope) {
    if (const PString* value = sessionVars.GetAt(name))
      return *value;
  }
  return PString();
}

void PVXMLSession::SetVar(const PString& name, const PString& value)
{
  const PINDEX dot = name.Find('.');
  const PCaselessString scope = dot == P_MAX_INDEX ? PString() : name.Left(dot);
  const PString key = dot == P_MAX_INDEX ? name : name.Mid(dot + 1);

  if (scope.IsEmpty() || scope == "session") {
    sessionVars.SetAt(key, value);
    return;
  }
  PTRACE(3, "PVXML\tDocument: " << key << " = \"" << value << '"');
  documentVars.SetAt(key, value);
}

PString PVXMLSession::EvaluateExpr(const PString& expr)
{
  const PString trimmed = expr.Trim();
  if (IsDigitsOnly(trimmed))
    return trimmed;
  return GetVar(trimmed);
}

void PVXMLSession::SayAs(const PString& className, const PString& text)
{
  if (text.IsEmpty())
    return;

  static const struct {
    const char* name;
    PTextToSpeech::TextType type;
  } classes[] = {
      {"digits", PTextToSpeech::Digits},     {"number", PTextToSpeech::Number},
      {"currency", PTextToSpeech::Currency}, {"time", PTextToSpeech::Time},
      {"date", PTextToSpeech::Date},         {"phone", PTextToSpeech::Phone},
      {"ipaddress", PTextToSpeech::IPAddress}, {"duration", PTextToSpeech::Duration},
  };

  PTextToSpeech::TextType type = PTextToSpeech::Literal;
  for (const auto& entry : classes)
    if (className *= entry.name)
      type = entry.type;

  PlayText(text, type, 1, 0);
}

// ---------------------------------------------------------------- playing

bool PVXMLSession::CreateSpeechFile(PFilePath& path)
{
  const PString dir = PFilePath::GetTempDirectory();
  PRandomGenerator random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = PFilePath(dir, PString::Printf("tts_%i.wav", int(random.Generate() % 1000000)));
    PFile file;
    file.SetPermissions(0600);
    if (file.Open(path, PFile::WriteOnly, PFile::Create | PFile::Exclusive))
      return true;
    if (file.GetErrorCode() != PChannel::FileExists)
      return false;
  }
  return false;
}

bool PVXMLSession::PlayText(const PString& text, PTextToSpeech::TextType type, PINDEX repeat, PINDEX delay)
{
  PWaitAndSignal t(ttsMutex);
  if (textToSpeech == nullptr)
    return true;

  PFilePath path;
  if (!CreateSpeechFile(path)) {
    PTRACE(2, "PVXML\tcannot open file " << path);
    return true;
  }
  if (!textToSpeech->OpenFile(path)) {
    PTRACE(2, "PVXML\tcannot open file " << path);
    PFile::Remove(path);
    return true;
  }

  const bool spoken = textToSpeech->Speak(text, type);
  const bool synthesised = textToSpeech->Close();
  if (!synthesised)
    PTRACE(2, "PVXML\tcannot close TTS engine");
  if (!spoken)
    PTRACE(2, "PVXML\tcannot speak text using TTS engine");
  if (!spoken || !synthesised) {
    PFile::Remove(path);
    return true;
  }

  if (outgoingChannel == nullptr || closing) {
    PTRACE(2, "PVXML\tCannot play " << path);
    PFile::Remove(path);
    return true;
  }
  PlayFile(path, repeat, delay, true);
  PTRACE(2, "PVXML\tText queued");
  return true;
}

bool PVXMLSession::PlayFile(const PFilePath& file, PINDEX repeat, PINDEX delay, bool autoDelete)
{
  if (outgoingChannel != nullptr) {
    outgoingChannel->QueueFile(file, repeat, delay, autoDelete);
    loaded = true;
  }
  return true;
}

bool PVXMLSession::PlayData(const PBYTEArray& data, PINDEX repeat, PINDEX delay)
{
  if (outgoingChannel != nullptr) {
    outgoingChannel->QueueData(data, repeat, delay);
    loaded = true;
  }
  return true;
}

bool PVXMLSession::PlayResource(const PURL& url, PINDEX repeat, PINDEX delay)
{
  if (outgoingChannel != nullptr) {
    outgoingChannel->QueueResource(url, repeat, delay);
    loaded = true;
  }
  return true;
}

bool PVXMLSession::PlaySilence(PINDEX msecs)
{
  if (outgoingChannel != nullptr) {
    outgoingChannel->QueueData(PBYTEArray(), 1, msecs);
    loaded = true;
  }
  return true;
}

bool PVXMLSession::StartRecording(const PFilePath& file)
{
  return incomingChannel != nullptr && incomingChannel->StartRecording(file);
}

bool PVXMLSession::EndRecording()
{
  return incomingChannel != nullptr && incomingChannel->EndRecording();
}

bool PVXMLSession::IsPlaying() const
{
  return outgoingChannel != nullptr && outgoingChannel->IsPlaying();
}

bool PVXMLSession::IsRecording() const
{
  return incomingChannel != nullptr && incomingChannel->IsRecording();
}

PWAVFile* PVXMLSession::CreateWAVFile(const PFilePath& path, PFile::OpenMode mode, int opts, unsigned format)
{
  return new PWAVFile(path, mode, opts, int(format));
}

// ---------------------------------------------------------------- queue items

bool PVXMLQueueFilenameItem::Play(PVXMLOutgoingChannel& outgoingChannel)
{
  if (!(filename.Right(4) *= ".wav")) {
    auto file = std::make_unique<PFile>();
    if (!file->Open(filename, PFile::ReadOnly)) {
      PTRACE(3, "PVXML\tCannot open file \"" << filename << '"');
      return false;
    }
    PTRACE(3, "PVXML\tPlaying file \"" << filename << '"');
    return outgoingChannel.SetReadChannel(file.release(), true);
  }

  std::unique_ptr<PWAVFile> file(outgoingChannel.OpenWAVFile(filename));
  if (file == nullptr) {
    PTRACE(3, "PVXML\tCannot open outgoing WAV file");
    return false;
  }
  if (!file->IsOpen()) {
    PTRACE(3, "PVXML\tCannot open file \"" << filename << '"');
    return false;
  }
  PTRACE(3, "PVXML\tPlaying file \"" << filename << '"');
  return outgoingChannel.SetReadChannel(file.release(), true);
}

void PVXMLQueueFilenameItem::OnStop()
{
  if (autoDelete && PFile::Exists(filename)) {
    PTRACE(3, "PVXML\tDeleting file \"" << filename << '"');
    PFile::Remove(filename);
  }
}

bool PVXMLQueueDataItem::Play(PVXMLOutgoingChannel& outgoingChannel)
{
  PTRACE(3, "PVXML\tPlaying " << data.size() << " bytes");
  return outgoingChannel.SetReadChannel(new PMemoryFile(data), true);
}

bool PVXMLQueueURLItem::Play(PVXMLOutgoingChannel& outgoingChannel)
{
  auto client = std::make_unique<PHTTPClient>();
  client->SetReadTimeout(PVXMLSession::GetFetchTimeout());
  PMIMEInfo outMIME, replyMIME;
  if (!client->GetDocument(url, outMIME, replyMIME, false)) {
    PTRACE(3, "PVXML\tCannot load resource " << url);
    return false;
  }
  if (PCaselessString(replyMIME(PHTTP::TransferEncodingTag, "")) == PHTTP::ChunkedTag) {
    PTRACE(3, "PVXML\tCannot play chunked resource " << url);
    return false;
  }
  return outgoingChannel.SetReadChannel(client.release(), true);
}

// ---------------------------------------------------------------- channels

PVXMLChannel::PVXMLChannel(PVXMLSession& vxml, bool isIncoming)
    : vxml(vxml), isIncoming(isIncoming)
{
}

PVXMLChannel::~PVXMLChannel() = default;

bool PVXMLChannel::Close()
{
  PWaitAndSignal m(channelMutex);
  PIndirectChannel::Close();
  closed = true;
  return true;
}

PVXMLOutgoingChannel::PVXMLOutgoingChannel(PVXMLSession& vxml)
    : PVXMLChannel(vxml, false)
{
  frameBuffer.SetSize(1024);
}

PVXMLOutgoingChannel::~PVXMLOutgoingChannel()
{
  FlushQueue();
}

bool PVXMLOutgoingChannel::Close()
{
  PWaitAndSignal m(channelMutex);
  closed = true;
  playing = false;
  pauseRemaining = 0;
  PIndirectChannel::Close();
  return true;
}

PWAVFile* PVXMLOutgoingChannel::OpenWAVFile(const PFilePath& name)
{
  const PFilePath path = MakeCodecFileName(name);
  PWAVFile* file = vxml.CreateWAVFile(path, PFile::ReadOnly, PFile::ModeDefault, GetWAVFormatTag());
  if (!CheckWAVFile(file)) {
    delete file;
    return nullptr;
  }
  return file;
}

bool PVXMLOutgoingChannel::CopyFrame(void* buffer, PINDEX amount)
{
  if (frameOffs + amount > frameLen) {
    std::cerr << "Reading past end of frame:offs=" << frameOffs << ",amt=" << amount << ",len=" << frameLen
              << std::endl;
    lastReadCount = 0;
    return true;
  }
  std::memcpy(buffer, frameBuffer.data() + frameOffs, amount);
  frameOffs += amount;
  lastReadCount = amount;
  return frameOffs == frameLen;
}

bool PVXMLOutgoingChannel::ExecuteSession()
{
  PWaitAndSignal m(vxml.GetSessionMutex());
  return vxml.Execute();
}

PINDEX PVXMLOutgoingChannel::ReadAttached(BYTE* buffer, PINDEX length)
{
  PINDEX done = 0;
  while (done < length) {
    if (!PIndirectChannel::Read(buffer + done, length - done) || GetLastReadCount() == 0)
      break;
    done += GetLastReadCount();
  }
  lastReadCount = 0;
  return done;
}

bool PVXMLOutgoingChannel::Read(void* buffer, PINDEX amount)
{
  PWaitAndSignal m(channelMutex);

  lastReadCount = 0;
  if (closed) {
    SetErrorValues(NotOpen, 0, LastReadError);
    return false;
  }
  if (amount == 0)
    return true;
  if (amount > MaxFrameSize) {
    PTRACE(2, "PVXML\tRefused read of " << amount << " bytes");
    SetErrorValues(BadParameter, 0, LastReadError);
    return false;
  }
  if (frameBuffer.size() < std::max<PINDEX>(1024, amount))
    frameBuffer.SetSize(std::max<PINDEX>(1024, amount));

  bool done = false;
  if (frameOffs < frameLen)
    done = CopyFrame(buffer, amount);
  else {
    bool silence = false;
    if (pauseRemaining > 0) {
      pauseRemaining -= FrameTime(amount);
      silence = true;
    }
    else if (silentCount > 0) {
      --silentCount;
      silence = true;
    }
    else {
      if (GetReadChannel() == nullptr) {
        queueMutex.Wait();
        PVXMLQueueItem* item = playQueue.Peek();
        if (item == nullptr) {
          queueMutex.Signal();
          if (!ExecuteSession())
            return false;
          silence = true;
        }
        else {
          item->OnStart();
          item->Play(*this);
          totalData = 0;
          playing = true;
          queueMutex.Signal();
        }
      }

      if (!silence) {
        if (FillFrame(amount)) {
          done = CopyFrame(buffer, amount);
          totalData += frameLen;
          if (done)
            PaceFrame(amount);
          return true;
        }
        FinishItem();
        // This frame's silence is the first of the pause, if there is one.
        if (pauseRemaining > 0)
          pauseRemaining -= FrameTime(amount);
        bool idle;
        {
          PWaitAndSignal q(queueMutex);
          idle = pauseRemaining <= 0 && playQueue.IsEmpty();
        }
        if (idle && !ExecuteSession())
          return false;
        silence = true;
      }
    }
    MakeSilenceFrame(amount);
    done = CopyFrame(buffer, amount);
  }

  if (done)
    PaceFrame(amount);
  return true;
}

void PVXMLOutgoingChannel::FinishItem()
{
  playing = false;
  PTRACE(3, "PVXML\tFinished playing " << totalData << " bytes");
  if (PChannel* audio = Detach(ShutdownRead)) {
    audio->Close();
    delete audio;
  }

  int itemDelay = 0;
  {
    PWaitAndSignal q(queueMutex);
    PVXMLQueueItem* item = playQueue.Peek();
    if (!PAssert(item != nullptr, "Finished an item that is not queued"))
      return;
    // A repeat count of 0 plays like 1: the item has been played once now.
    --item->repeat;
    itemDelay = item->delay;
    if (item->repeat <= 0) {
      item->OnStop();
      delete playQueue.Dequeue();
    }
  }

  if (itemDelay > 0) {
    PTRACE(3, "PVXML\tDelaying for " << itemDelay);
    pauseRemaining = itemDelay;
  }
}

void PVXMLOutgoingChannel::QueueFile(const PFilePath& filename, PINDEX repeat, PINDEX delay, bool autoDelete)
{
  PTRACE(3, "PVXML\tEnqueueing file " << filename << " for playing");
  QueueItem(new PVXMLQueueFilenameItem(filename, repeat, delay, autoDelete));
}

void PVXMLOutgoingChannel::QueueResource(const PURL& url, PINDEX repeat, PINDEX delay)
{
  PTRACE(3, "PVXML\tEnqueueing resource " << url << " for playing");
  QueueItem(new PVXMLQueueURLItem(url, repeat, delay));
}

void PVXMLOutgoingChannel::QueueData(const PBYTEArray& data, PINDEX repeat, PINDEX delay)
{
  PTRACE(3, "PVXML\tEnqueueing " << data.size() << " bytes for playing");
  QueueItem(new PVXMLQueueDataItem(data, repeat, delay));
}

void PVXMLOutgoingChannel::QueueItem(PVXMLQueueItem* item)
{
  PWaitAndSignal q(queueMutex);
  playQueue.Enqueue(item);
}

void PVXMLOutgoingChannel::FlushQueue()
{
  PWaitAndSignal m(channelMutex);

  if (PChannel* audio = Detach(ShutdownRead)) {
    audio->Close();
    delete audio;
  }
  playing = false;
  // The pause after the last item goes too: what follows a flush is meant
  // to be heard at once.
  pauseRemaining = 0;
  frameOffs = frameLen = 0;

  PWaitAndSignal q(queueMutex);
  while (PVXMLQueueItem* item = playQueue.Dequeue()) {
    item->OnFlush();
    delete item;
  }
}

bool PVXMLOutgoingChannel::IsPlaying() const
{
  PWaitAndSignal q(queueMutex);
  return !playQueue.IsEmpty() || playing;
}

void PVXMLOutgoingChannelPCM::PaceFrame(PINDEX amount)
{
  delay.Delay(int(amount / 16));
}

bool PVXMLOutgoingChannelPCM::FillFrame(PINDEX amount)
{
  frameOffs = 0;
  frameLen = amount;
  const PINDEX got = ReadAttached(frameBuffer.data(), amount);
  if (got < amount)
    std::memset(frameBuffer.data() + got, 0, amount - got);
  return got > 0;
}

void PVXMLOutgoingChannelPCM::MakeSilenceFrame(PINDEX amount)
{
  frameOffs = 0;
  frameLen = amount;
  std::memset(frameBuffer.data(), 0, amount);
}

PVXMLOutgoingChannel::HeaderCheck PVXMLOutgoingChannel::CheckWAVHeader(PWAVFile* file)
{
  if (file == nullptr)
    return HeaderRefused;
  // A file that did not open is left to the caller, which says so.
  if (!file->IsOpen())
    return HeaderNotOpen;
  if (!file->IsValid()) {
    PTRACE(1, "PVXML\t" << file->GetFilePath() << " wav file header invalid");
    return HeaderRefused;
  }
  return HeaderParsed;
}

bool PVXMLOutgoingChannelPCM::CheckWAVFile(PWAVFile* file)
{
  const HeaderCheck header = CheckWAVHeader(file);
  if (header != HeaderParsed)
    return header == HeaderNotOpen;

  const PFilePath& path = file->GetFilePath();
  if (file->GetFormat() != PWAVFile::WAVFormatPCM) {
    PTRACE(1, "PVXML\t" << path << " is not a PCM format wav file");
    PTRACE(1, "PVXML\tIt is format " << file->GetFormat());
    return false;
  }
  if (file->GetSampleSize() != 16 || file->GetChannels() != 1 || file->GetSampleRate() != 8000) {
    PTRACE(1, "PVXML\t" << path << " is not a 16 Bit, Mono, 8000 Hz (8Khz) PCM wav file");
    PTRACE(1, "PVXML\tIt is " << file->GetSampleSize() << " bits, " << (file->GetChannels() == 1 ? "mono " : "stereo ")
                              << file->GetSampleRate() << " Hz");
    return false;
  }
  return true;
}

namespace {

// welcome.wav -> welcome_g7231.wav; only the file name part is looked at.
PString G7231FileName(const PString& name)
{
  static const PString suffix = "_g7231";
  const PINDEX slash = name.FindLast('/');
  const PINDEX dot = name.FindLast('.');
  if (dot == P_MAX_INDEX || (slash != P_MAX_INDEX && dot < slash)) {
    if (name.GetLength() >= suffix.GetLength() && name.Right(suffix.GetLength()) == suffix)
      return name;
    return name + suffix;
  }
  PString base = name.Left(dot);
  if (!(base.GetLength() >= suffix.GetLength() && base.Right(suffix.GetLength()) == suffix))
    base += suffix;
  return base + name.Mid(dot);
}

}  // namespace

PString PVXMLOutgoingChannelG7231::MakeCodecFileName(const PString& name) const
{
  return G7231FileName(name);
}

PString PVXMLIncomingChannelG7231::MakeCodecFileName(const PString& name) const
{
  return G7231FileName(name);
}

void PVXMLOutgoingChannelG7231::PaceFrame(PINDEX)
{
  delay.Delay(30);
}

bool PVXMLOutgoingChannelG7231::FillFrame(PINDEX)
{
  BYTE first;
  if (ReadAttached(&first, 1) != 1)
    return false;
  frameOffs = 0;
  frameLen = G7231FrameLength(first);
  frameBuffer[0] = first;
  if (frameLen > 1 && ReadAttached(frameBuffer.data() + 1, frameLen - 1) != frameLen - 1)
    return false;
  // WAV files keep every frame in a record of its own; the rest of a
  // short frame's record is padding, not the next frame.
  PChannel* audio = GetReadChannel();
  if (audio != nullptr && audio->InheritsFrom(PWAVFile::Class()) && frameLen < PWAVFile::G7231RecordSize) {
    BYTE padding[PWAVFile::G7231RecordSize];
    ReadAttached(padding, PWAVFile::G7231RecordSize - frameLen);
  }
  return true;
}

void PVXMLOutgoingChannelG7231::MakeSilenceFrame(PINDEX)
{
  frameOffs = 0;
  frameLen = 4;
  static const BYTE silence[4] = {0x02, 0x00, 0x00, 0x00};
  std::memcpy(frameBuffer.data(), silence, sizeof(silence));
}

bool PVXMLOutgoingChannelG7231::CheckWAVFile(PWAVFile* file)
{
  const HeaderCheck header = CheckWAVHeader(file);
  if (header != HeaderParsed)
    return header == HeaderNotOpen;

  const PFilePath& path = file->GetFilePath();
  if (file->GetFormat() != PWAVFile::WAVFormatMSG7231 && file->GetFormat() != PWAVFile::WAVFormatVivoG7231) {
    PTRACE(1, "PVXML\t" << path << " is not a G.723.1 format wav file");
    PTRACE(1, "PVXML\tIt is format " << file->GetFormat());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- incoming

PVXMLIncomingChannel::PVXMLIncomingChannel(PVXMLSession& vxml)
    : PVXMLChannel(vxml, true)
{
}

PVXMLIncomingChannel::~PVXMLIncomingChannel()
{
  EndRecording();
}

bool PVXMLIncomingChannel::Close()
{
  PWaitAndSignal m(channelMutex);
  closed = true;
  return true;
}

bool PVXMLIncomingChannel::Write(const void* buffer, PINDEX length)
{
  PWaitAndSignal m(channelMutex);
  lastWriteCount = 0;
  if (closed) {
    SetErrorValues(NotOpen, 0, LastWriteError);
    return false;
  }

  PaceFrame(length);

  if (wavFile != nullptr && wavFile->IsOpen())
    return WriteFrame(buffer, length);

  lastWriteCount = length;
  return true;
}

PWAVFile* PVXMLIncomingChannel::OpenWAVFile(const PFilePath& name)
{
  return vxml.CreateWAVFile(MakeCodecFileName(name), PFile::WriteOnly, PFile::ModeDefault, GetWAVFormatTag());
}

bool PVXMLIncomingChannel::StartRecording(const PFilePath& name)
{
  {
    PWaitAndSignal m(channelMutex);
    if (wavFile != nullptr) {
      wavFile->Close();
      delete wavFile;
      wavFile = nullptr;
    }
  }

  bool opened;
  {
    PWaitAndSignal m(channelMutex);
    wavFile = OpenWAVFile(name);
    PTRACE(3, "PVXML\tStarting recording to " << name);
    opened = wavFile != nullptr && wavFile->IsOpen();
  }

  if (opened)
    return true;
  PTRACE(2, "PVXML\tCannot create record file " << name);
  return false;
}

bool PVXMLIncomingChannel::EndRecording()
{
  PWaitAndSignal m(channelMutex);
  if (wavFile != nullptr) {
    wavFile->Close();
    delete wavFile;
    wavFile = nullptr;
  }
  return true;
}

bool PVXMLIncomingChannel::IsRecording()
{
  PWaitAndSignal m(channelMutex);
  return wavFile != nullptr;
}

void PVXMLIncomingChannelPCM::PaceFrame(PINDEX amount)
{
  delay.Delay(int(amount / 16));
}

bool PVXMLIncomingChannelPCM::WriteFrame(const void* buffer, PINDEX length)
{
  const bool ok = wavFile->Write(buffer, length);
  lastWriteCount = wavFile->GetLastWriteCount();
  return ok;
}

void PVXMLIncomingChannelG7231::PaceFrame(PINDEX)
{
  delay.Delay(30);
}

bool PVXMLIncomingChannelG7231::WriteFrame(const void* buffer, PINDEX length)
{
  if (length == 0)
    return true;
  const PINDEX frameLen = G7231FrameLength(*static_cast<const BYTE*>(buffer));
  if (length < frameLen) {
    // Never read past what the codec handed over.
    PTRACE(2, "PVXML\tDropped short G.723.1 frame of " << length << " bytes, expected " << frameLen);
    lastWriteCount = length;
    return true;
  }
  const bool ok = wavFile->Write(buffer, frameLen);
  lastWriteCount = length;
  return ok;
}
