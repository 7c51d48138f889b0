// The VoiceXML session's documents and the fetch cache that every session
// of the process shares.
#include <algorithm>
#include <list>
#include <memory>

#include <kalcore/pmetrics.h>

#include "kalclass/cypher.h"
#include "kalclass/httpclient.h"
#include "kalclass/vxml.h"
#include "kalclass/vxmlutil.h"

using PVXMLUtil::IsDigitsOnly;

namespace {

// ---------------------------------------------------------------- cache state

using CacheList = std::list<std::unique_ptr<PVXMLCacheItem>>;

// Everything here is read and written under cacheMutex. The list is null while no session exists:
// the first session fills it from the index and the last one writes it back and drops it.
struct CacheState {
  PMutex cacheMutex;
  std::unique_ptr<CacheList> cacheList;
  PINDEX sessionCount = 0;
  PVXMLSession::Clock clock;
  PTimeInterval fetchTimeout{0, 10};
  std::unique_ptr<PRandomGenerator> random;

  // Without a clock set through SetCacheClock this is the system's time. Entry ages and load times
  // both come from here, so a replaced clock moves them together.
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

// Only names we make ourselves are taken back from an index: an edited
// index must not make the cache serve some other file.
bool IsCacheFileName(const PString& name)
{
  // A name longer than 8 characters has at least one character between the prefix and the suffix:
  // "url_42.wav" has 10, so Mid(4, 2) gives "42". Accepting digits alone there also keeps path
  // separators out, so the name cannot lead out of the cache directory.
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
    // WriteCacheIndex marks a failed fetch "N". Such an entry has no file to serve, so the URL is
    // fetched afresh in the new run.
    if (fields[n - 1] != "Y")
      continue;
    const PString fileName = fields[n - 3];
    if (!IsCacheFileName(fileName))
      continue;
    PString urlText = fields[0];
    // Puts a URL that was split at its own '|' together again. The line
    // "a|b|url_7.wav|audio/x-wav|Y" gives n = 5, so the file name is field 2 and fields 0 and 1
    // join to "a|b".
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

// Called by the last session's destructor with cacheMutex held. One line per entry, in the field
// order ReadCacheIndex expects: URL, bare file name, content type, and Y or N. The directory is
// left out because the reader looks in its own cache directory.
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

}  // namespace

// ---------------------------------------------------------------- session

PVXMLSession::PVXMLSession(PTextToSpeech* tts, bool autoDelete)
    : textToSpeech(tts), autoDeleteTextToSpeech(autoDelete)
{
  CacheState& cache = Cache();
  PWaitAndSignal m(cache.cacheMutex);
  // The count goes up whichever half of the condition decides. Coming from zero, the list is built
  // anew from the index, which replaces a list that RetrieveResource may have made for itself.
  if (cache.sessionCount++ == 0 || cache.cacheList == nullptr) {
    cache.cacheList = std::make_unique<CacheList>();
    ReadCacheIndex(*cache.cacheList);
  }
}

PVXMLSession::~PVXMLSession()
{
  // A step still running on stepThread would go on using members that this destructor is about to
  // release.
  PAssert(PThread::Current() == nullptr || PThread::Current() != stepThread,
          "PVXMLSession destroyed by its own step");
  PVXMLSession::Close();
  // The base class's Close, put off while channelsPendingDelete is set, is made up for here, while
  // the session's own members still exist.
  if (channelsPendingDelete) {
    PIndirectChannel::Close();
    channelsPendingDelete = false;
  }

  {
    // The pointer is cleared under the same lock as the delete, so whoever takes ttsMutex next
    // finds null and not a deleted engine. An engine passed in without autoDelete stays with its
    // owner.
    PWaitAndSignal t(ttsMutex);
    if (autoDeleteTextToSpeech)
      delete textToSpeech;
    textToSpeech = nullptr;
  }

  {
    CacheState& cache = Cache();
    PWaitAndSignal m(cache.cacheMutex);
    // The last session to go saves the index and drops the list. A session created later in the
    // same process reads it back from the file, as after a restart.
    if (cache.sessionCount > 0 && --cache.sessionCount == 0) {
      if (cache.cacheList != nullptr)
        WriteCacheIndex(*cache.cacheList);
      cache.cacheList.reset();
    }
  }

  delete grammar;
  grammar = nullptr;

  // Recordings are remembered as URLs, so each is turned back into a path before its file is
  // removed.
  if (!keepRecordings)
    for (const PString& url : recordings)
      PFile::Remove(PURL(url).AsFilePath());
}

void PVXMLSession::SetCacheClock(Clock clock)
{
  // The clock is shared by the whole process: setting it changes the age of entries for every
  // session. An empty Clock brings the system time back.
  CacheState& cache = Cache();
  PWaitAndSignal m(cache.cacheMutex);
  cache.clock = std::move(clock);
}

void PVXMLSession::SetFetchTimeout(const PTimeInterval& fetchTimeout)
{
  // Applies to all sessions, from the next download on, as DownloadResource reads it once at its
  // start. RetrieveResource holds cacheMutex while it downloads, so this call can wait for a
  // running fetch.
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
  // The source may be a file's path, a URL or the document's own text, tried in that order. An
  // existing file wins, whatever its name looks like.
  if (PFile::Exists(source))
    return LoadFile(source);

  const PINDEX colon = source.Find(':');
  if (colon != P_MAX_INDEX) {
    // Document text often holds a colon too, as in an xmlns attribute. What stands before it is
    // then no known scheme, so the source falls through to the search for "<vxml".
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
  // A failed fetch returns before LoadVXML is called and leaves the current document in place. A
  // document that arrives but does not load has already replaced it. The empty contentType means
  // that any type is accepted.
  if (!RetrieveResource(url, data, contentType)) {
    PTRACE(1, "PVXML\tCannot load document " << url);
    return false;
  }

  if (!LoadVXML(PString(reinterpret_cast<const char*>(data.data()), data.size()))) {
    PTRACE(1, "PVXML\tCannot load VXML in " << url);
    return false;
  }

  // Has to follow LoadVXML, which resets rootURL. MakeURL resolves the document's relative
  // references against it.
  PWaitAndSignal m(sessionMutex);
  rootURL = url;
  return true;
}

bool PVXMLSession::LoadVXML(const PString& text)
{
  PWaitAndSignal m(sessionMutex);

  // Stays false on each early return below, so text that does not parse or has no form leaves the
  // session without a loaded document.
  loaded = false;
  rootURL = PURL();
  // Frees the old tree, so every pointer into it is reset below before the new text is parsed.
  xml.RemoveAll();
  currentForm = nullptr;
  currentNode = nullptr;
  // Both pointed into the document that has just gone.
  currentField = nullptr;
  if (grammar != nullptr)
    grammar->SetField(nullptr);
  // The interpreter's pointers into the old document go with it.
  ++documentGeneration;
  walk.clear();
  afterWalk = After::Nothing;
  currentItem = nullptr;
  nextItem = nullptr;
  promptCounts.clear();
  eventCounts.clear();
  itemNames.clear();
  visitedItems.clear();
  documentEntered = false;
  dialogEntered = false;
  reprompt = true;
  exiting = false;

  documentText = text;
  if (!xml.Load(text)) {
    PTRACE(1, "PVXML\tCannot parse root document: " << GetXMLError());
    return false;
  }

  if (xml.GetRootElement() == nullptr)
    return false;

  // An empty id matches the first form or menu of the document, which is where the dialog starts.
  // A document with neither is refused even though it parsed.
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

// Looks at the direct children of the root, forms and menus alike, and compares ids without regard
// to case. The element returned belongs to the document and is gone with the next LoadVXML.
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
    if (!element->IsNamed("form") && !element->IsNamed("menu"))
      continue;
    if (id.IsEmpty() || (PCaselessString(element->GetAttribute("id")) == id))
      return element;
  }
  return nullptr;
}

PURL PVXMLSession::MakeURL(const PString& reference)
{
  // A colon within the first six characters marks an absolute URL: "https:" has it at index 5. In
  // "prompts/a:b.wav" it stands at 9, so that reference is relative.
  const PINDEX colon = reference.Find(':');
  if (colon != P_MAX_INDEX && colon < 6)
    return PURL(reference);

  // The reference replaces the last segment of the document's path: "a.wav" in a document at
  // docs/main.vxml becomes docs/a.wav. Scheme and host stay those of the document.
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
  // Filled by a fresh download alone. A cache hit or a file URL leaves it empty and gives just
  // fileName, so callers who need the bytes use the overload that reads the file. A contentType
  // that is not empty on entry is the type an HTTP answer must have.
  data.clear();

  const PCaselessString scheme = url.GetScheme();
  if (scheme == "file") {
    fileName = url.AsFilePath();
    return true;
  }
  if (scheme != "http" && scheme != "https")
    return false;

  CacheState& cache = Cache();
  // Held through the download as well. Sessions asking for the same URL at once thus cause one
  // fetch: the later ones find its entry, good or failed.
  PWaitAndSignal m(cache.cacheMutex);
  if (cache.cacheList == nullptr)
    cache.cacheList = std::make_unique<CacheList>();
  CacheList& list = *cache.cacheList;

  const PTime now = cache.Now();
  for (auto it = list.begin(); it != list.end(); ++it) {
    PVXMLCacheItem& item = **it;
    if (static_cast<const PURL&>(item) != url)
      continue;
    const int64_t age = (now - item.loadTime).GetMilliSeconds();
    // A negative fetchMaxAge sets no limit beyond the lifetime. With 30000, an entry 45000 ms old
    // is fetched again even if its lifetime has not run out.
    if (age <= CacheLifetime && (fetchMaxAge < 0 || age <= fetchMaxAge)) {
      static PMetrics::Counter& hits = PMetrics::Registry::Default().AddCounter(
          "vocarta_document_cache_hits_total", "Documents and resources answered from the fetch cache");
      hits.Increment();
      // A remembered failure counts as a hit and is answered without asking the server again until
      // the entry is too old.
      if (!item.ok)
        return false;
      if (!contentType.IsEmpty() && contentType != item.contentType)
        return false;
      fileName = item.fileName;
      contentType = item.contentType;
      return true;
    }
    // The stale entry goes before its successor is added, which keeps one entry per URL. The
    // iterator and item are invalid from here, so the loop has to end.
    list.erase(it);
    break;
  }

  // Remembered at once, so that a failure answers for the URL too.
  list.push_back(std::make_unique<PVXMLCacheItem>(url));
  PVXMLCacheItem& item = *list.back();
  // The age of a failed fetch counts from here. A successful download sets the time again when it
  // ends.
  item.loadTime = now;

  bool fetched = DownloadResource(url, item, data);
  static PMetrics::Counter& fetches = PMetrics::Registry::Default().AddCounter(
      "vocarta_document_fetches_total", "Documents and resources fetched over HTTP(S), by result", "result=\"ok\"");
  static PMetrics::Counter& failures = PMetrics::Registry::Default().AddCounter(
      "vocarta_document_fetches_total", "Documents and resources fetched over HTTP(S), by result",
      "result=\"failed\"");
  (fetched ? fetches : failures).Increment();
  if (!fetched)
    return false;

  // The entry stays good despite the wrong type, so a later request for its real type, or for none
  // in particular, can be served from it.
  if (!contentType.IsEmpty() && contentType != item.contentType)
    return false;
  fileName = item.fileName;
  contentType = item.contentType;
  return true;
}

// Runs with the caller holding cacheMutex, hence the unlocked use of the shared timeout and random
// generator. The item is changed at the very end, so a failure leaves it as the caller made it.
bool PVXMLSession::DownloadResource(const PURL& url, PVXMLCacheItem& item, PBYTEArray& data)
{
  CacheState& cache = Cache();

  PHTTPClient client;
  client.SetReadTimeout(cache.fetchTimeout);
  {
    // Testing closing and setting activeFetch under one lock leaves no gap: a thread that sets
    // closing and then takes fetchMutex either finds the client there or has its flag seen here.
    PWaitAndSignal f(fetchMutex);
    if (closing)
      return false;
    activeFetch = &client;
  }
  // Declared after client and so destroyed before it: on every return activeFetch is cleared while
  // the client still exists.
  struct Unregister {
    PVXMLSession& session;
    ~Unregister()
    {
      PWaitAndSignal f(session.fetchMutex);
      session.activeFetch = nullptr;
    }
  } unregister{*this};

  PMIMEInfo outMIME, replyMIME;
  PURL target = url;
  for (int redirects = 0;; ++redirects) {
    outMIME.clear();
    if (client.GetDocument(target, outMIME, replyMIME, true))
      break;
    const int code = client.GetLastResponseCode();
    // The count is tested before the next hop, so a MaxRedirects of 2 would allow three requests
    // in all.
    if (!PVXMLUtil::IsRedirect(code) || !replyMIME.Contains("Location") || redirects >= MaxRedirects || closing) {
      PTRACE(2, "PVXML\tCannot load resource " << url);
      return false;
    }
    // The next address may be another server's.
    target = PVXMLUtil::ResolveLocation(target, replyMIME["Location"].Trim());
    PTRACE(3, "PVXML\tRedirected (" << code << ") to " << target);
    client.Close();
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
  // An existing file leads to another number. Any other error, such as a directory that cannot be
  // written, would repeat, so it ends the search at once.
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
      // Stops at the body's end instead of waiting for more on an open connection. A length of
      // 1500 asks for 1024 bytes and then, if they all came, for 476.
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

  // A body cut short must not be cached, so its file and the bytes gathered so far are both
  // discarded.
  if (failed || closing) {
    PTRACE(2, "PVXML\tCannot load resource " << url << ": body incomplete after " << copied << " bytes");
    PFile::Remove(path);
    data.clear();
    return false;
  }

  item.ok = true;
  item.fileName = path;
  // The time the download ended, so a slow transfer does not use up the entry's lifetime. It
  // matches the file's modification time that ReadCacheIndex goes by.
  item.loadTime = cache.Now();
  item.contentType = replyMIME(PHTTP::ContentTypeTag, "");
  return true;
}

bool PVXMLSession::RetrieveResource(const PURL& url, PBYTEArray& data, PString& contentType)
{
  PFilePath fileName;
  if (!RetrieveResource(url, data, contentType, fileName))
    return false;

  // Empty after a cache hit, for a file URL and for an empty body. In each case the file has the
  // content.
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

  // Neither the caller nor the server named a type, so the file's extension decides. With another
  // extension it stays empty, which is not a failure.
  if (contentType.IsEmpty()) {
    const PCaselessString type = fileName.GetType();
    if (type == ".vxml")
      contentType = "text/vxml";
    else if (type == ".wav")
      contentType = "audio/x-wav";
  }
  return true;
}
