/*
 * Carries one IVR call from its Setup to its records. The constructor registers a LiveCall with
 * the endpoint, OnIncomingSetup fills in who calls whom, and OnOpenAudioChannel joins the audio to
 * the VoiceXML session and loads the document once the second channel is open. Digits from the
 * caller are recorded, counted and passed to that session. OnCleared stores how the call ended,
 * and the destructor writes the call log line and the detail record. connMutex guards the
 * connection's own fields during setup, while the live record has its own lock.
 */
#include "vocarta/connection.h"

#include <kalcore/pmetrics.h>
#include <kalclass/ptts.h>
#include <kalclass/ttscache.h>
#include <telvane/capability.h>
#include <telvane/codec.h>
#include <telvane/rtp.h>

#include "vocarta/endpoint.h"
#include "vocarta/main.h"

namespace {

const char* const TimeFormat = "yyyy/MM/dd hh:mm:ss";

// Every call's speech goes through one cache in the program directory (the
// current directory), so that what each call says is synthesised once.
std::shared_ptr<PSpeechCache> SpeechCache() {
  // The static is initialised once, on first use, even when several calls start together, so the
  // two gauges are registered once as well.
  static const std::shared_ptr<PSpeechCache> cache = [] {
    auto made = std::make_shared<PSpeechCache>("tts-cache");
    // The gauges hold only a weak pointer, so the metrics registry does not keep the cache alive.
    // Once the cache is gone they read 0.
    std::weak_ptr<PSpeechCache> kept = made;
    PMetrics::Registry::Default().AddGaugeFunction("vocarta_speech_cache_files", "Files in the speech cache", "", [kept] {
      auto c = kept.lock();
      return c != nullptr ? double(c->GetStatistics().files) : 0.0;
    });
    PMetrics::Registry::Default().AddGaugeFunction("vocarta_speech_cache_bytes", "Bytes in the speech cache", "", [kept] {
      auto c = kept.lock();
      return c != nullptr ? double(c->GetStatistics().bytes) : 0.0;
    });
    return made;
  }();
  return cache;
}

// Hyphens go before bytes 4, 6, 8 and 10, which splits 16 bytes into the usual groups of 8, 4, 4,
// 4 and 12 hex digits.
PString GUIDText(const H225::GloballyUniqueID& guid) {
  PString text;
  for (size_t i = 0; i < guid.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      text += '-';
    text += PString::Printf("%02x", unsigned(guid[i]));
  }
  return text;
}

PMetrics::Registry& Metrics() {
  return PMetrics::Registry::Default();
}

// How calls ended: answered and cleared by one side, answered and lost to
// a failure, or never answered.
PMetrics::Counter& CallsBy(const char* result) {
  return Metrics().AddCounter("vocarta_calls_total", "Calls that ended, by result", std::string("result=\"") + result + "\"");
}

PTextToSpeech* MakeTextToSpeech(const Vocarta& process) {
  auto* tts = new PTextToSpeech;
  PStringArray engines = PTextToSpeech::GetEngineNames();
  if (engines.GetSize() > 0)
    tts->SetEngine(engines[0]);
  else
    PTRACE(1, "Vocarta\tNo text-to-speech engine: prompts to be spoken stay silent");
  // A voice that is not installed was reported when the parameters were
  // read; the call then speaks with the default.
  std::shared_ptr<const Parameters::Values> parameters = process.GetParameters();
  // Without parameters the name is empty. A name that is not among the installed voices is also
  // replaced by an empty one.
  const PString voice = parameters != nullptr ? parameters->GetString("Voice") : PString();
  tts->SetVoice(PTextToSpeech_Festival::GetInstalledVoices().GetStringsIndex(voice) != P_MAX_INDEX ? voice : PString());
  tts->SetCache(SpeechCache());
  return tts;
}

// The label comes from WayName, so the metric and the call record use the same words for a way.
PMetrics::Counter& DigitsBy(H323Connection::UserInputSources source) {
  return Metrics().AddCounter("vocarta_digits_total", "DTMF digits taken from callers, by the way they came",
                              std::string("way=\"") + MyH323Connection::WayName(source) + "\"");
}

// The first address of a list that AliasesToString made.
PString FirstAlias(const PString& aliases) {
  const PINDEX comma = aliases.Find(", ");
  // "100, 200" gives "100", and a text without the separator is returned whole.
  return comma == P_MAX_INDEX ? aliases : aliases.Left(comma);
}

// The digits of a Q.931 number element: its type, presentation and reason
// octets come first, the last of them with the top bit set.
PString NumberOfIE(const PBYTEArray& ie) {
  // Finds the octet that ends the prefix. With the octets 0x21 0x01 0x83 '5' '5' it stops at index
  // 2, and the digits are read from index 3 as "55". The limit of three keeps the search from
  // running on through the number when no octet has the top bit set. An empty element gives an
  // empty text.
  size_t i = 0;
  while (i < ie.size() && i < 3 && (ie[i] & 0x80) == 0)
    ++i;
  PString digits;
  for (++i; i < ie.size(); ++i)
    if ((ie[i] >= '0' && ie[i] <= '9') || ie[i] == '*' || ie[i] == '#' || ie[i] == '+')
      digits += char(ie[i]);
  return digits;
}

}  // namespace

IVRVXMLSession::IVRVXMLSession(Vocarta& proc, H323Connection& connection)
    : TarnVXMLSession(connection), process(proc) {
  SetTextToSpeech(MakeTextToSpeech(proc), true);
}

// With the home "/srv/ivr", the file "/srv/ivr/menu.vxml" is named "menu.vxml". The slash is added
// to the home first, so that "/srv/ivr2/menu.vxml" is not taken to lie inside it and keeps its
// full path.
PString IVRVXMLSession::DocumentName(const PURL& url, const PString& home) {
  if (url.GetScheme() != "file")
    return url.AsString();
  PString path = url.AsFilePath();
  PString dir = home;
  if (!dir.IsEmpty() && dir[dir.GetLength() - 1] != '/')
    dir += "/";
  return !dir.IsEmpty() && path.Find(dir) == 0 ? path.Mid(dir.GetLength()) : path;
}

void IVRVXMLSession::OnDialogEntered(const PURL& url, const PString& id) {
  // There is no record until SetLiveCall has been called, so a dialog entered before that is not
  // noted.
  if (live == nullptr)
    return;
  PString document = DocumentName(url, process.GetHomeDirectory());
  // Both fields change in one update, so a snapshot cannot pair the new document with the form of
  // the old one.
  live->Update([&](CallRecord& r) {
    r.document = document;
    r.form = id;
  });
}

// The call is registered with an empty token, since the token is stored only when OnIncomingSetup
// runs. `live` is the last member to be initialised, after the session, so the session is given it
// in the body.
MyH323Connection::MyH323Connection(MyH323EndPoint& ep, unsigned callReference, Vocarta& proc)
    : H323Connection(ep, callReference, 0),
      endpoint(ep),
      process(proc),
      vxmlSession(proc, *this),
      live(ep.GetCalls().Add(PString())) {
  live->Update([](CallRecord& r) { r.setupTime = PTime(); });
  vxmlSession.SetLiveCall(live);
}

MyH323Connection::~MyH323Connection() {
  PTime now;
  // startTime is set anew when the second audio channel opens, so for a call with audio the logged
  // duration counts from there and not from the Setup.
  int64_t milliseconds = (now - startTime).GetMilliSeconds();
  process.WriteCallLog(startTime, originAddress, destinationDN, RoundedSeconds(milliseconds), codecName);
  // A connection the stack never finished (OnCleared) ends here.
  live->Update([&](CallRecord& r) {
    // An end time that OnCleared has stored is kept, as it is closer to the real end than the
    // destruction of this object.
    if (!r.IsEnded())
      r.endTime = now;
  });
  // The snapshot is taken after the end time is filled in, so the detail record always describes
  // an ended call. The call leaves the registry only after that.
  process.WriteCallDetail(live->Snapshot());
  endpoint.GetCalls().Remove(live);
  // The session's step thread and channels end before the call's fields go.
  vxmlSession.Close();
}

const char* MyH323Connection::WayName(UserInputSources source) {
  switch (source) {
    case InputFromH245String: return "h245-string";
    case InputFromH245Signal: return "h245-signal";
    case InputFromRFC2833: return "rfc2833";
    case InputFromInBand: return "in-band";
  }
  return "unknown";
}

// A separate H.245 channel takes precedence over tunnelling when both are given. Fast start with
// tunnelling gives "Fast Connect, H.245 tunnelled", and none of the three gives "no H.245".
PString MyH323Connection::SignallingStyle(bool fastStart, bool tunnelled, bool separateH245) {
  PString h245 = separateH245 ? "separate H.245" : tunnelled ? "H.245 tunnelled" : PString();
  if (fastStart)
    return h245.IsEmpty() ? PString("Fast Connect") : "Fast Connect, " + h245;
  return h245.IsEmpty() ? PString("no H.245") : h245;
}

void MyH323Connection::OnEstablished() {
  PTime connected = GetConnectionStartTime();
  PTime setup = GetSetupTime();
  // Known by now for the calls page; the call's end writes it again.
  PString style = SignallingStyle(IsFastStartAccepted(), IsH245Tunnelling(), HasSeparateH245());
  // connectTime is what makes IsConnected true, and with it the duration in both records and the
  // "answered" test in OnCleared.
  live->Update([&](CallRecord& r) {
    r.connectTime = connected;
    r.signalling = style;
  });
  static PMetrics::Histogram& setupTimes = Metrics().AddHistogram(
      "vocarta_call_setup_seconds", "Time from a call's Setup to its answer",
      {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10});
  // The histogram is in seconds, so 300 ms from Setup to answer is observed as 0.3.
  setupTimes.Observe(double((connected - setup).GetMilliSeconds()) / 1000);
  H323Connection::OnEstablished();
}

void MyH323Connection::OnCleared() {
  CallEndReason reason = GetCallEndReason();
  RTP_Session* session = GetSession(1);
  // A call counts as answered if the stack still says so or if OnEstablished has stored a connect
  // time. Either is enough, so the result does not hang on the state the stack is in by now.
  bool established = IsEstablished() || live->Snapshot().IsConnected();
  live->Update([&](CallRecord& r) {
    r.endTime = PTime();
    r.clearReason = GetCallEndReasonText(reason);
    r.q931Cause = static_cast<unsigned>(GetQ931Cause());
    // These three reasons are put down to the caller's side, and every other reason to the IVR.
    bool byCaller = reason == EndedByRemoteUser || reason == EndedByRefusal || reason == EndedByTransportFail;
    r.clearedBy = byCaller ? "caller" : "ivr";
    r.signalling = SignallingStyle(IsFastStartAccepted(), IsH245Tunnelling(), HasSeparateH245());
    if (session != nullptr) {
      r.rtpPacketsSent = session->GetPacketsSent();
      r.rtpPacketsReceived = session->GetPacketsReceived();
      r.rtpPacketsLost = session->GetPacketsLost();
      // Jitter is turned from RTP clock units into milliseconds: at a clock rate of 8000, 160
      // units are 20 ms.
      r.jitterMs = double(session->GetJitter()) * 1000 / RTP_Session::ClockRate;
    }
  });
  // The document may still have things to do, a last submit of what it has.
  if (reason == EndedByRemoteUser)
    vxmlSession.OnHangUp();
  // The result is a separate judgement from clearedBy: an answered call that ends by a transport
  // failure is "failed" here, though its record says "caller".
  if (!established)
    CallsBy("unanswered").Increment();
  else if (reason == EndedByLocalUser || reason == EndedByRemoteUser)
    CallsBy("completed").Increment();
  else
    CallsBy("failed").Increment();
  H323Connection::OnCleared();
}

// Adding 500 before the integer division does the rounding: 1499 ms gives 1 and 1500 ms gives 2.
int MyH323Connection::RoundedSeconds(int64_t milliseconds) {
  return static_cast<int>((milliseconds + 500) / 1000);
}

// Fills the live record and collects the session variables before the base class handles the
// Setup. A Setup without an E.164 destination leaves destinationDN as it was and the dialled
// number empty.
bool MyH323Connection::OnIncomingSetup(const H323SignalPDU& setupPDU) {
  PString number;
  if (setupPDU.GetDestinationE164(number)) {
    PWaitAndSignal lock(connMutex);
    destinationDN = number;
  }
  PString callingNumber;
  setupPDU.GetQ931().GetCallingPartyNumber(callingNumber);
  const H225::H323_MessageBody& body = setupPDU.GetBody();
  const H225::CallIdentifier* callId = setupPDU.GetCallIdentifier();
  PString peer = GetRemotePartyAddress();
  // "ip:port" or "[IPv6]:port".
  PIPSocket::Address peerIP;
  WORD peerPort = 0;
  // If the address cannot be split, the record keeps the peer's whole text as the address and 0 as
  // the port, and AsLogLine then shows no port.
  const bool peerKnown = H323TransportAddress(peer).GetIpAndPort(peerIP, peerPort, 0);
  live->Update([&](CallRecord& r) {
    r.callToken = GetCallToken();
    r.dialledNumber = number;
    r.callerAlias = setupPDU.GetSourceAliases();
    r.callerNumber = callingNumber;
    r.h225Version = setupPDU.GetProtocolVersion();
    if (callId != nullptr)
      r.callIdentifier = GUIDText(callId->guid);
    // The conference identifier is read only when the message body really is a Setup, because the
    // tag says which member of the body holds data.
    if (body.tag == H225::H323_MessageBody::Tag::setup)
      r.conferenceIdentifier = GUIDText(body.setup.conferenceID);
    r.originAddress = peerKnown ? peerIP.AsString() : peer;
    r.originPort = peerKnown ? peerPort : 0;
  });
  {
    // The caller is named by the first alias, else by the calling number, and the address follows
    // after "@". With neither, the URI is "h323:" and the address alone.
    PString remote = FirstAlias(setupPDU.GetSourceAliases());
    if (remote.IsEmpty())
      remote = callingNumber;
    PString local = FirstAlias(setupPDU.GetDestinationAliases());
    if (local.IsEmpty())
      local = number;
    // The variables are only kept here. OnOpenAudioChannel hands them to the session later, with
    // "session." put before each name.
    PWaitAndSignal lock(connMutex);
    setupVars.SetAt("connection.remote.uri", "h323:" + (remote.IsEmpty() ? peer : remote + "@" + peer));
    setupVars.SetAt("connection.local.uri", "h323:" + local);
    setupVars.SetAt("connection.protocol.name", "h323");
    setupVars.SetAt("connection.protocol.version", PString::Num(setupPDU.GetProtocolVersion()));
    if (setupPDU.GetQ931().HasIE(Q931::RedirectingNumberIE)) {
      const PString redirecting = NumberOfIE(setupPDU.GetQ931().GetIE(Q931::RedirectingNumberIE));
      // The variable is set only when the element holds digits, so a document does not see an
      // empty "tel:" URI.
      if (!redirecting.IsEmpty())
        setupVars.SetAt("connection.redirect.0.uri", "tel:" + redirecting);
    }
  }
  return H323Connection::OnIncomingSetup(setupPDU);
}

// G.723.1 is added only when the process allows it, and the other codecs are added for every call.
// All of them go into the same entry, 0 and 0, as do the user input capabilities.
void MyH323Connection::OnBuildLocalCapabilities() {
  if (process.GetAllowG7231())
    localCapabilities.SetCapability(0, 0, new H323_G7231Capability);
  localCapabilities.SetCapability(0, 0, new H323_GSM0610Capability);
  localCapabilities.SetCapability(0, 0, new H323_G729Capability);
  localCapabilities.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::ALaw, H323_G711Capability::At64k));
  localCapabilities.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw, H323_G711Capability::At64k));
  H323_UserInputCapability::AddAllCapabilities(localCapabilities, 0, 0);
}

// Runs once for each audio channel. The first opens the VoiceXML session, and the second starts
// the document, since by then both channels are attached to it. A false result means that this
// channel could not be set up or that the document did not load.
bool MyH323Connection::OnOpenAudioChannel(bool isEncoding, unsigned bufferSize, H323AudioCodec& codec) {
  int channelNumber;
  {
    PWaitAndSignal lock(connMutex);
    if (audioChannelCount == 0) {
      // On failure the count stays at 0, so a later channel tries to open the session again.
      if (!vxmlSession.Open(!codec.IsRawDataChannelNative())) {
        PTRACE(1, "Cannot open VXML engine");
        return false;
      }
      codecName = codec.GetMediaFormat();
    }
    // The session's pacing is the call's: the codec must not drop its silence.
    codec.SetSilenceDetectionMode(H323AudioCodec::NoSilenceDetection, 0, 80, 3200, 4800);
    // The number is taken under the lock, so exactly one caller gets 2 and the document is loaded
    // once, even if both channels open at the same time.
    channelNumber = ++audioChannelCount;
  }

  if (!codec.AttachChannel(&vxmlSession, false)) {
    PTRACE(1, "Cannot attach VXML channel to codec");
    return false;
  }

  if (channelNumber != 2)
    return true;

  PString dn, origin, codecText;
  {
    PWaitAndSignal lock(connMutex);
    startTime = PTime();
    // Without an RTP session over UDP, originAddress stays as it was, and the call goes on without
    // a known media address.
    RTP_Session* session = GetSession(1);
    if (session == nullptr)
      PTRACE(4, "H323VOICE\tNo RTP session found");
    else if (auto* udp = dynamic_cast<RTP_UDP*>(session); udp == nullptr)
      PTRACE(4, "H323VOICE\tRTP session is not descendant of RTP_UDP");
    else
      originAddress = udp->GetRemoteAddress().AsString();
    // Local copies let the document be loaded below without holding connMutex.
    dn = destinationDN;
    origin = originAddress;
    codecText = codecName;
    for (const auto& [name, value] : setupVars)
      vxmlSession.SetVar("session." + name, value);
  }

  // Variables are set before Load, so the document can read them from its first step.
  vxmlSession.SetVar("session.telephone.dnis", dn);
  vxmlSession.SetVar("session.starttime", startTime.AsString(TimeFormat));
  vxmlSession.SetVar("session.h323.source", origin);
  vxmlSession.SetVar("session.h323.codec", codecText);

  PString document = process.GetVXMLFile();
  // This update comes before Load. After it, it could overwrite the document and form that
  // OnDialogEntered notes while the document runs.
  live->Update([&](CallRecord& r) {
    r.mediaAddress = origin;
    r.codec = codecText;
    r.document = document;
  });
  PTRACE(2, "Vocarta\tCall to dn " << dn << " from " << origin);
  PTRACE(2, "Vocarta\tLoading VXML " << document);
  if (vxmlSession.Load(document))
    return true;
  // The caller would otherwise wait in silence for a document that never comes.
  PTRACE(1, "Vocarta\tCannot run voice document \"" << document << "\" for call " << GetCallToken() << ": "
                                                     << vxmlSession.GetXMLError() << ", clearing it");
  ClearCall(EndedByLocalUser, Q931::TemporaryFailure);
  return false;
}

bool MyH323Connection::OnCallerInput(const PString& text) {
  return vxmlSession.OnUserInput(text);
}

bool MyH323Connection::OnCallerInputFrom(const PString& text, UserInputSources source) {
  const char* way = WayName(source);
  // The digits are recorded before the session sees them, so the record has them even if the
  // session's answer to them ends the call.
  live->AddDigits(text, way);
  // Digits may come on a media thread: the counters are found once.
  static PMetrics::Counter* const byWay[] = {
      &DigitsBy(InputFromH245String), &DigitsBy(InputFromH245Signal), &DigitsBy(InputFromRFC2833),
      &DigitsBy(InputFromInBand)};
  // The source is used as an index, so the table's order must match the enum's values. A value
  // outside the table is recorded as "unknown" by WayName but not counted. The counter grows by
  // the length of the text, so "123" adds 3.
  if (static_cast<size_t>(source) < std::size(byWay))
    byWay[source]->Increment(static_cast<uint64_t>(text.GetLength()));
  return OnCallerInput(text);
}
