// Documents and prompts over HTTP from a real server on loopback, the
// process-wide cache and its index.
#include <filesystem>
#include <fstream>

#include <kalcore/pmetrics.h>

#include "vxml_fixture.h"

using namespace vxmltest;
namespace fs = std::filesystem;

// Gives each test its own web directory, a server for it and a cache clock that moves only when
// told to. The clock and the fetch time-out are static settings of PVXMLSession, so whatever a
// test changes has to be put back in TearDown.
class HTTPTest : public VXMLTest {
 protected:
  void SetUp() override
  {
    VXMLTest::SetUp();
    web = std::make_unique<TempDir>("web");
    server = std::make_unique<HTTPServer>(web->Path());
    // A fatal failure here makes the test framework skip the test body, but TearDown still runs.
    ASSERT_TRUE(server->IsRunning());
    now = PTime();
    // The lambda reads the member at each call, so a change to it takes effect at once, without
    // sleeping.
    PVXMLSession::SetCacheClock([this] { return now; });
  }

  void TearDown() override
  {
    // The clock holds a pointer to this fixture and must be gone before the fixture is destroyed.
    PVXMLSession::SetCacheClock(nullptr);
    // Back to ten seconds, as some tests set a much shorter or longer limit.
    PVXMLSession::SetFetchTimeout(PTimeInterval(0, 10));
    // The server stops while its directory still exists; the directory goes later, with the
    // fixture's members.
    server.reset();
    VXMLTest::TearDown();
  }

  // Moves the cache's clock only. PTimer::Tick, used below to measure how long calls take, keeps
  // running in real time.
  void Advance(int64_t ms) { now = now + PTimeInterval(ms); }

  std::unique_ptr<TempDir> web;
  std::unique_ptr<HTTPServer> server;
  PTime now;
};

TEST_F(HTTPTest, DocumentsPromptsAndGotoNextOverHTTP)
{
  WritePCMWAV(web->File("prompt.wav"), Pattern(60, 2 * SamplesPerFrame));
  // The path through this block: the prompt plays, the first goto fails and execution carries on,
  // "still here" is spoken, and the second goto leaves the document before "lost" is reached.
  web->Write("root.vxml", Doc("<form><block><audio src=\"prompt.wav\">no prompt</audio>"
                              "<goto next=\"missing.vxml\"/>still here<goto next=\"second.vxml\"/>lost</block></form>"));
  web->Write("second.vxml", Doc("<form><block>second document</block></form>"));

  TraceCapture traces(2);
  auto session = MakeSession();
  ASSERT_TRUE(session->Load(server->URL("root.vxml")));
  EXPECT_EQ(session->GetRootURL().AsString(), server->URL("root.vxml"));
  CodecHarness codec(*session);
  codec.Run(1000);
  EXPECT_TRUE(codec.Ended());

  // The samples are looked for in the output itself, which shows the audio was played. The exact
  // list of texts below then rules out its fallback, "no prompt".
  EXPECT_NE(codec.Find(Pattern(60, 2 * SamplesPerFrame)), CodecHarness::npos);
  // A 404 leaves the old document in place; the second one replaces it.
  std::vector<std::string> texts;
  for (const auto& spoken : RecordingEngine::Log())
    texts.push_back(spoken.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"still here", "second document"}));
  EXPECT_TRUE(traces.Contains("PVXML\tCannot load resource " + server->URL("missing.vxml")));
  EXPECT_TRUE(traces.Contains("PVXML\tCannot load document " + server->URL("missing.vxml")));
  EXPECT_EQ(session->GetRootURL().AsString(), server->URL("second.vxml"));
  EXPECT_EQ(server->Requests("/prompt.wav"), 1u);
}

TEST_F(HTTPTest, CacheServesFor60SecondsThenFetchesAgain)
{
  web->Write("doc.vxml", Doc("<form/>"));
  PVXMLSession session;
  const PURL url(server->URL("doc.vxml"));

  PBYTEArray data;
  PString type;
  PFilePath first;
  // The type is both input and output: passed in empty it accepts anything and receives the type
  // found, passed in filled it is a requirement. That is why the calls here use fresh strings.
  ASSERT_TRUE(session.RetrieveResource(url, data, type, first));
  EXPECT_EQ(type, "text/vxml");
  EXPECT_EQ(PString(reinterpret_cast<const char*>(data.data()), data.size()), Doc("<form/>"));
  EXPECT_EQ(PFilePath(first).GetFileName().Left(4), "url_");
  // The cache file is named .wav whatever it holds, here a document, so the extension says nothing
  // about the content.
  EXPECT_EQ(first.GetType(), ".wav");
  EXPECT_TRUE(fs::exists(first.str()));

  // Exactly 60 seconds is still within the lifetime: the request count stays at one and the same
  // path comes back.
  Advance(60000);
  PString again;
  PFilePath second;
  ASSERT_TRUE(session.RetrieveResource(url, data, again, second));
  EXPECT_EQ(server->Requests("/doc.vxml"), 1u);
  EXPECT_EQ(second, first);
  EXPECT_EQ(again, "text/vxml");
  EXPECT_TRUE(data.empty());  // served from the file, not downloaded now

  // A required type that differs is refused without a fetch.
  PString wanted = "audio/x-wav";
  EXPECT_FALSE(session.RetrieveResource(url, data, wanted, second));
  EXPECT_EQ(server->Requests("/doc.vxml"), 1u);

  // Together with the first step the copy is now 61001 ms old, past the limit, so the server is
  // asked a second time.
  Advance(1001);
  PString later;
  ASSERT_TRUE(session.RetrieveResource(url, data, later, second));
  EXPECT_EQ(server->Requests("/doc.vxml"), 2u);
  // A new download gets a new file name instead of overwriting, so a path handed out earlier keeps
  // its content.
  EXPECT_NE(second, first);
  EXPECT_TRUE(fs::exists(first.str()));  // the old file stays on disk

  // The bytes form reads the cached file.
  PBYTEArray bytes;
  PString bytesType;
  ASSERT_TRUE(session.RetrieveResource(url, bytes, bytesType));
  EXPECT_EQ(bytes.size(), Doc("<form/>").size());
}

TEST_F(HTTPTest, FailedFetchesAreRememberedFor60Seconds)
{
  TraceCapture traces(2);
  // The metrics count each fetch by its result, and what the cache answered.
  PMetrics::Registry& metrics = PMetrics::Registry::Default();
  // Asking the registry for a name and label it already has gives the same counter that the fetch
  // code increments, so the test can read it.
  const PMetrics::Counter& failed = metrics.AddCounter("vocarta_document_fetches_total", "", "result=\"failed\"");
  const PMetrics::Counter& fetched = metrics.AddCounter("vocarta_document_fetches_total", "", "result=\"ok\"");
  const PMetrics::Counter& hits = metrics.AddCounter("vocarta_document_cache_hits_total", "");
  // The registry is shared by the whole process and earlier tests may have counted already, so
  // only differences from these values are compared.
  const uint64_t failedBefore = failed.Value(), fetchedBefore = fetched.Value(), hitsBefore = hits.Value();
  PVXMLSession session;
  const PURL url(server->URL("nothere.wav"));
  PBYTEArray data;
  PString type;
  PFilePath file;
  EXPECT_FALSE(session.RetrieveResource(url, data, type, file));
  EXPECT_TRUE(traces.Contains("PVXML\tCannot load resource " + server->URL("nothere.wav")));
  EXPECT_EQ(server->Requests("/nothere.wav"), 1u);

  // The file exists from now on, yet at 59 seconds the remembered failure still answers and no
  // request is made. Two seconds later, at 61, the server is asked again and the call succeeds.
  web->Write("nothere.wav", "now it is");
  Advance(59000);
  EXPECT_FALSE(session.RetrieveResource(url, data, type, file));
  EXPECT_EQ(server->Requests("/nothere.wav"), 1u);

  Advance(2000);
  EXPECT_TRUE(session.RetrieveResource(url, data, type, file));
  EXPECT_EQ(server->Requests("/nothere.wav"), 2u);
  // Three calls give one count each: the first a failed fetch, the second a cache answer, the
  // third a successful fetch. A remembered failure therefore counts as a cache hit.
  EXPECT_EQ(failed.Value() - failedBefore, 1u);
  EXPECT_EQ(fetched.Value() - fetchedBefore, 1u);
  EXPECT_EQ(hits.Value() - hitsBefore, 1u);
}

TEST_F(HTTPTest, StallingServersFailAfterTheTimeout)
{
  PVXMLSession::SetFetchTimeout(PTimeInterval(800));
  PVXMLSession session;
  for (const char* path : {"stall/doc.vxml", "stallbody/prompt.wav"}) {
    PBYTEArray data;
    PString type;
    PFilePath file;
    const PTimeInterval start = PTimer::Tick();
    EXPECT_FALSE(session.RetrieveResource(PURL(server->URL(path)), data, type, file)) << path;
    // Ten times the set limit leaves room for a slow machine, but is still below the usual ten
    // seconds, so a session that ignored the 800 ms would fail here.
    EXPECT_LT((PTimer::Tick() - start).GetMilliSeconds(), 8000) << path;
    EXPECT_TRUE(data.empty()) << path;
  }
  // Nothing incomplete is left in the cache directory.
  for (const auto& entry : fs::directory_iterator(dir->Path()))
    EXPECT_NE(entry.path().filename().string().rfind("url_", 0), 0u) << entry.path();
}

TEST_F(HTTPTest, CloseDuringAStalledFetchReturnsPromptly)
{
  // Sixty seconds is far beyond the five allowed for Close below, so the time-out cannot be what
  // ends the fetch.
  PVXMLSession::SetFetchTimeout(PTimeInterval(0, 60));
  web->Write("root.vxml", Doc("<form><block><goto next=\"stall/next.vxml\"/></block></form>"));
  auto session = MakeSession();
  ASSERT_TRUE(session->Load(server->URL("root.vxml")));
  CodecHarness codec(*session);
  codec.StartThreads();
  // Wait until the step is inside the fetch.
  for (int i = 0; i < 200 && server->Requests("/stall/next.vxml") == 0; ++i)
    PThread::Sleep(PTimeInterval(20));
  // The wait above gives up after 200 rounds of 20 ms, about four seconds. Without a request under
  // way, Close would have nothing to interrupt and the test would prove nothing.
  ASSERT_EQ(server->Requests("/stall/next.vxml"), 1u);
  const PTimeInterval start = PTimer::Tick();
  // Close is called from this thread while the harness threads are still running the session; they
  // are stopped only afterwards.
  WithWatchdog(PTimeInterval(0, 30), "close during a fetch", [&] { session->Close(); });
  EXPECT_LT((PTimer::Tick() - start).GetMilliSeconds(), 5000);
  codec.StopThreads();
}

TEST_F(HTTPTest, FetchedDocumentThatDoesNotLoadLeavesSilence)
{
  web->Write("root.vxml", Doc("<form><block>before<goto next=\"broken.vxml\"/>after</block></form>"));
  // This fetch succeeds and only the parsing fails. Unlike a 404, which keeps the old document
  // running, it leaves the session with no document at all.
  web->Write("broken.vxml", "this is not a document");
  TraceCapture traces(1);
  auto session = MakeSession();
  ASSERT_TRUE(session->Load(server->URL("root.vxml")));
  CodecHarness codec(*session);
  // All 200 frames are delivered although nothing is loaded: the session goes on giving silence
  // and does not report an end.
  EXPECT_EQ(codec.Run(200), 200u);
  EXPECT_FALSE(codec.Ended());
  EXPECT_FALSE(session->IsLoaded());
  // Only "before" was spoken. The text after the goto is not reached, because the old document is
  // not resumed.
  EXPECT_EQ(RecordingEngine::Log().size(), 1u);
  EXPECT_TRUE(traces.Contains("PVXML\tCannot load VXML in " + server->URL("broken.vxml")));
}

TEST_F(HTTPTest, IndexIsWrittenByTheLastSessionAndReadBack)
{
  web->Write("a.vxml", Doc("<form/>"));
  PBYTEArray data;
  PString type;
  PFilePath file;
  {
    // Two sessions overlap so that destroying the first can be shown to write nothing; the index
    // appears when the second one goes.
    auto one = std::make_unique<PVXMLSession>();
    auto two = std::make_unique<PVXMLSession>();
    ASSERT_TRUE(one->RetrieveResource(PURL(server->URL("a.vxml")), data, type, file));
    // The failed fetch is made on purpose, to put a failure row into the index as well.
    EXPECT_FALSE(one->RetrieveResource(PURL(server->URL("b.vxml")), data, type, file));
    one.reset();
    EXPECT_FALSE(fs::exists("cache.txt"));
    two.reset();
  }
  ASSERT_TRUE(fs::exists("cache.txt"));
  std::ifstream index("cache.txt");
  std::string line1, line2, extra;
  std::getline(index, line1);
  std::getline(index, line2);
  EXPECT_FALSE(std::getline(index, extra));
  // A row holds the URL, the bare file name without its directory, the type and Y. For a failure
  // the name and type are empty and the flag is N.
  EXPECT_EQ(line1, server->URL("a.vxml") + "|" + PFilePath(file).GetFileName().str() + "|text/vxml|Y");
  EXPECT_EQ(line2, server->URL("b.vxml") + "|||N");

  // The next process's first session finds the download again; its age is
  // its file's.
  PVXMLSession again;
  PFilePath reused;
  PString reusedType;
  ASSERT_TRUE(again.RetrieveResource(PURL(server->URL("a.vxml")), data, reusedType, reused));
  // Still one request in total: the new session answered from the index and the file on disk.
  EXPECT_EQ(server->Requests("/a.vxml"), 1u);
  EXPECT_EQ(reused.GetFileName(), file.GetFileName());
  EXPECT_EQ(reusedType, "text/vxml");
  // The failure was not kept.
  web->Write("b.vxml", Doc("<form/>"));
  // The clock has not moved, so a failure taken over from the index would still be in force and
  // this call would return false.
  EXPECT_TRUE(again.RetrieveResource(PURL(server->URL("b.vxml")), data, type, file));
}

TEST_F(HTTPTest, EditedIndexCannotPointOutsideTheCache)
{
  const std::string outside = dir->Write("secret.txt", "secret");
  // One row climbs out with "..", one gives an absolute path, and the last has no fields at all.
  // None of them may stop the session from starting or yield a file.
  std::ofstream("cache.txt") << server->URL("x.wav") << "|../secret.txt|audio/x-wav|Y\n"
                             << server->URL("y.wav") << "|" << outside << "|audio/x-wav|Y\n"
                             << "garbage line\n";
  PVXMLSession session;
  PBYTEArray data;
  PString type;
  PFilePath file;
  // The server has neither file, so success could only come from believing the index row.
  EXPECT_FALSE(session.RetrieveResource(PURL(server->URL("x.wav")), data, type, file));
  EXPECT_FALSE(session.RetrieveResource(PURL(server->URL("y.wav")), data, type, file));
  // The request counts show that the rows were dropped and the URLs fetched normally. Without
  // them, the failures above could also come from rows remembered as failed.
  EXPECT_EQ(server->Requests("/x.wav"), 1u);
  EXPECT_EQ(server->Requests("/y.wav"), 1u);
}

// A URL item plays the body as it arrives, header handling and all left out.
TEST_F(HTTPTest, ResourcesPlayTheirBodies)
{
  const auto samples = Pattern(61, 2 * SamplesPerFrame);
  {
    std::ofstream raw(web->File("tone.raw"), std::ios::binary);
    // Bare 16-bit samples without a header, hence two bytes for each; what is played can be
    // compared directly with the same array.
    raw.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
  }
  WritePCMWAV(web->File("after.wav"), Pattern(62, SamplesPerFrame));
  auto session = MakeSession();
  session->HoldExecution("", 0, 0, 0);
  // The missing resource is queued first to show that a failed item does not hold up the one
  // behind it.
  session->PlayResource(PURL(server->URL("missing.raw")));
  session->PlayResource(PURL(server->URL("tone.raw")));
  CodecHarness codec(*session);
  codec.Run(26);
  // The missing one finishes at once; the body follows byte for byte.
  EXPECT_EQ(codec.Find(samples), InitialSilence + SamplesPerFrame);
  EXPECT_EQ(server->Requests("/tone.raw"), 1u);
}

TEST_F(HTTPTest, RedirectsAreFollowedABoundedNumberOfTimes)
{
  TraceCapture traces(3);
  web->Write("moved.answer", Doc("<form/>"));
  PVXMLSession session;
  PBYTEArray data;
  PString type;
  ASSERT_TRUE(session.RetrieveResource(PURL(server->URL("app/redirect?to=moved")), data, type));
  EXPECT_EQ(PString(reinterpret_cast<const char*>(data.data()), data.size()), Doc("<form/>"));
  // The count is taken at the redirect's target, which shows that a second request went out; the
  // caller just receives the final body.
  EXPECT_EQ(server->Requests("/app/moved"), 1u);

  // A redirect to itself ends after the bound.
  type.MakeEmpty();
  // The type was emptied first because the value left by the previous call would act as a required
  // type.
  EXPECT_FALSE(session.RetrieveResource(PURL(server->URL("app/redirect?to=redirect")), data, type));
  // One request comes from the redirect above, one is the first request of this loop, and
  // MaxRedirects more are follow-ups. The count goes by path, whatever the query says.
  EXPECT_EQ(server->Requests("/app/redirect"), 2u + PVXMLSession::MaxRedirects);
}

TEST_F(HTTPTest, MaxAgeAsksForAFresherCopy)
{
  web->Write("fresh.vxml", Doc("<form/>"));
  PVXMLSession session;
  const PURL url(server->URL("fresh.vxml"));
  PBYTEArray data;
  PString type;
  ASSERT_TRUE(session.RetrieveResource(url, data, type));
  Advance(2000);
  {
    // The limit holds while this object lives, hence the inner block. The copy is 2000 ms old,
    // within 5000, so the cache answers.
    PVXMLSession::MaxAge maxAge(session, 5000);
    // The type still holds the first answer, so it acts as a requirement here, and the cached copy
    // meets it.
    ASSERT_TRUE(session.RetrieveResource(url, data, type));
  }
  EXPECT_EQ(server->Requests("/fresh.vxml"), 1u);
  {
    // Now 2000 ms exceeds the 1000 allowed, so the server is asked again although the copy is well
    // inside its normal 60 seconds.
    PVXMLSession::MaxAge maxAge(session, 1000);
    ASSERT_TRUE(session.RetrieveResource(url, data, type));
  }
  EXPECT_EQ(server->Requests("/fresh.vxml"), 2u);
  // Without it, the copy just fetched serves again.
  ASSERT_TRUE(session.RetrieveResource(url, data, type));
  EXPECT_EQ(server->Requests("/fresh.vxml"), 2u);
}

// A document from a web server cannot read this machine's files: script,
// data, grammar, application root and goto to file URLs are refused as
// error.badfetch; a local document may use them.
TEST_F(HTTPTest, WebDocumentsCannotReadLocalFiles)
{
  // The word "seen" marks content from local files; finding it in any spoken text of the web
  // document means that a file was read.
  const std::string local = dir->Write("local.js", "var secret = 'seen';");
  dir->Write("local.xml", "<secret>seen</secret>");
  dir->Write("local.grxml", "<grammar root=\"r\"><rule id=\"r\">1</rule></grammar>");
  const std::string base = "file://" + dir->Path() + "/";
  // Each block tries one kind of access and then speaks what it obtained. A refusal leaves the
  // block for the catch, which speaks "refused" and the message, and the form then goes on to the
  // next block.
  const std::string body =
      "<form><catch event=\"error.badfetch\">refused<value expr=\"_message\"/></catch>"
      "<block><script src=\"" + base + "local.js\"/><value expr=\"secret\"/></block>"
      "<block><data name=\"d\" src=\"" + base + "local.xml\"/><value expr=\"d.documentElement.nodeName\"/></block>"
      "<block><goto next=\"" + base + "local.vxml\"/></block></form>";
  web->Write("remote.vxml", Doc(body));
  dir->Write("local.vxml", Doc("<form><block>local document</block></form>"));

  auto session = MakeSession();
  ASSERT_TRUE(session->Load(server->URL("remote.vxml")));
  CodecHarness codec(*session);
  codec.Run(1500);
  std::vector<std::string> texts;
  for (const auto& spoken : RecordingEngine::Log())
    texts.push_back(spoken.text);
  // Three refusals with two texts each. The even entries are the fixed word, the odd ones the
  // messages, whose wording is left open apart from the check for leaked content.
  ASSERT_EQ(texts.size(), 6u) << ::testing::PrintToString(texts);
  EXPECT_EQ(texts[0], "refused");
  EXPECT_EQ(texts[2], "refused");
  EXPECT_EQ(texts[4], "refused");
  for (const auto& text : texts)
    EXPECT_EQ(text.find("seen"), std::string::npos);

  // The same document from a file reads them.
  RecordingEngine::ClearLog();
  // The body is unchanged and only its origin differs, so the different outcome can come from
  // nothing else. The log was cleared because it is shared between sessions.
  auto localSession = MakeSession();
  ASSERT_TRUE(localSession->Load(dir->Write("same.vxml", Doc(body))));
  CodecHarness localCodec(*localSession);
  localCodec.Run(1500);
  texts.clear();
  for (const auto& spoken : RecordingEngine::Log())
    texts.push_back(spoken.text);
  // The script's variable, the name of the XML file's top element and the text of the document
  // reached by goto, with no refusal among them.
  EXPECT_EQ(texts, (std::vector<std::string>{"seen", "secret", "local document"}));
}
