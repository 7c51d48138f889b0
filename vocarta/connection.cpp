#include "vocarta/connection.h"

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
  static const std::shared_ptr<PSpeechCache> cache = std::make_shared<PSpeechCache>("tts-cache");
  return cache;
}

PTextToSpeech* MakeTextToSpeech() {
  auto* tts = new PTextToSpeech;
  PStringArray engines = PTextToSpeech::GetEngineNames();
  if (engines.GetSize() > 0)
    tts->SetEngine(engines[0]);
  else
    PTRACE(1, "Vocarta\tNo text-to-speech engine: prompts to be spoken stay silent");
  tts->SetCache(SpeechCache());
  return tts;
}

}  // namespace

IVRVXMLSession::IVRVXMLSession(Vocarta& proc, H323Connection& connection)
    : TarnVXMLSession(connection), process(proc) {
  SetTextToSpeech(MakeTextToSpeech(), true);
}

MyH323Connection::MyH323Connection(MyH323EndPoint& ep, unsigned callReference, Vocarta& proc)
    : H323Connection(ep, callReference, 0), endpoint(ep), process(proc), vxmlSession(proc, *this) {}

MyH323Connection::~MyH323Connection() {
  PTime now;
  int64_t milliseconds = (now - startTime).GetMilliSeconds();
  process.WriteCallLog(startTime, originAddress, destinationDN, RoundedSeconds(milliseconds), codecName);
  // The session's step thread and channels end before the call's fields go.
  vxmlSession.Close();
}

int MyH323Connection::RoundedSeconds(int64_t milliseconds) {
  return static_cast<int>((milliseconds + 500) / 1000);
}

bool MyH323Connection::OnIncomingSetup(const H323SignalPDU& setupPDU) {
  PString number;
  if (setupPDU.GetDestinationE164(number)) {
    PWaitAndSignal lock(connMutex);
    destinationDN = number;
  }
  return H323Connection::OnIncomingSetup(setupPDU);
}

void MyH323Connection::OnBuildLocalCapabilities() {
  if (process.GetAllowG7231())
    localCapabilities.SetCapability(0, 0, new H323_G7231Capability);
  localCapabilities.SetCapability(0, 0, new H323_GSM0610Capability);
  localCapabilities.SetCapability(0, 0, new H323_G729Capability);
  localCapabilities.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::ALaw, H323_G711Capability::At64k));
  localCapabilities.SetCapability(0, 0, new H323_G711Capability(H323_G711Capability::muLaw, H323_G711Capability::At64k));
  H323_UserInputCapability::AddAllCapabilities(localCapabilities, 0, 0);
}

bool MyH323Connection::OnOpenAudioChannel(bool isEncoding, unsigned bufferSize, H323AudioCodec& codec) {
  int channelNumber;
  {
    PWaitAndSignal lock(connMutex);
    if (audioChannelCount == 0) {
      if (!vxmlSession.Open(!codec.IsRawDataChannelNative())) {
        PTRACE(1, "Cannot open VXML engine");
        return false;
      }
      codecName = codec.GetMediaFormat();
    }
    // The session's pacing is the call's: the codec must not drop its silence.
    codec.SetSilenceDetectionMode(H323AudioCodec::NoSilenceDetection, 0, 80, 3200, 4800);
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
    RTP_Session* session = GetSession(1);
    if (session == nullptr)
      PTRACE(4, "H323VOICE\tNo RTP session found");
    else if (auto* udp = dynamic_cast<RTP_UDP*>(session); udp == nullptr)
      PTRACE(4, "H323VOICE\tRTP session is not descendant of RTP_UDP");
    else
      originAddress = udp->GetRemoteAddress().AsString();
    dn = destinationDN;
    origin = originAddress;
    codecText = codecName;
  }

  vxmlSession.SetVar("session.telephone.dnis", dn);
  vxmlSession.SetVar("session.starttime", startTime.AsString(TimeFormat));
  vxmlSession.SetVar("session.h323.source", origin);
  vxmlSession.SetVar("session.h323.codec", codecText);

  PString document = process.GetVXMLFile();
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
