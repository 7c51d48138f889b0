// One IVR call: the stack's connection joined to the call's VoiceXML session.
#pragma once

#include <kalcore/kalcore.h>
#include <telvane/connection.h>
#include <telvane/vxml/tarnvxml.h>

class MyH323EndPoint;
class Vocarta;

// The call's VoiceXML session, speaking through the first text-to-speech
// engine there is.
class IVRVXMLSession : public TarnVXMLSession {
  PCLASSINFO(IVRVXMLSession, TarnVXMLSession)

 public:
  IVRVXMLSession(Vocarta& process, H323Connection& connection);

 protected:
  Vocarta& process;
};

class MyH323Connection : public H323Connection {
  PCLASSINFO(MyH323Connection, H323Connection)

 public:
  MyH323Connection(MyH323EndPoint& endpoint, unsigned callReference, Vocarta& process);
  // Writes the call's line to the call log.
  ~MyH323Connection() override;

  bool OnIncomingSetup(const H323SignalPDU& setupPDU) override;
  void OnBuildLocalCapabilities() override;
  bool OnOpenAudioChannel(bool isEncoding, unsigned bufferSize, H323AudioCodec& codec) override;
  bool OnCallerInput(const PString& text) override;

  // Whole seconds, rounded to the nearest (half a second rounds up).
  static int RoundedSeconds(int64_t milliseconds);

 protected:
  MyH323EndPoint& endpoint;
  Vocarta& process;
  PMutex connMutex;
  int audioChannelCount = 0;
  PString destinationDN;
  PString originAddress;
  IVRVXMLSession vxmlSession;
  PTime startTime;
  PString codecName;
};
