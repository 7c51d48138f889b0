// One IVR call: the stack's connection joined to the call's VoiceXML session.
#pragma once

#include <kalcore/kalcore.h>
#include <telvane/connection.h>
#include <telvane/vxml/tarnvxml.h>

#include <memory>

#include "vocarta/callrecord.h"

class MyH323EndPoint;
class Vocarta;

// The call's VoiceXML session, speaking through the first text-to-speech
// engine there is.
class IVRVXMLSession : public TarnVXMLSession {
  PCLASSINFO(IVRVXMLSession, TarnVXMLSession)

 public:
  IVRVXMLSession(Vocarta& process, H323Connection& connection);

  // The call's record, told of each dialog entered.
  void SetLiveCall(std::shared_ptr<LiveCall> call) { live = std::move(call); }
  void OnDialogEntered(const PURL& url, const PString& id) override;
  // A document as the operator named it: a file by its path, relative to
  // the program directory when it lies there; anything else by its URL.
  static PString DocumentName(const PURL& url, const PString& home);

 protected:
  Vocarta& process;
  std::shared_ptr<LiveCall> live;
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
  bool OnCallerInputFrom(const PString& text, UserInputSources source) override;
  void OnEstablished() override;
  void OnCleared() override;

  // What is known of the call so far.
  CallRecord GetRecord() const { return live->Snapshot(); }
  // The name of a way digits come, as records and metrics give it.
  static const char* WayName(UserInputSources source);
  // How the call is signalled: "Fast Connect, H.245 tunnelled", ...
  static PString SignallingStyle(bool fastStart, bool tunnelled, bool separateH245);

  // Whole seconds, rounded to the nearest (half a second rounds up).
  static int RoundedSeconds(int64_t milliseconds);

 protected:
  MyH323EndPoint& endpoint;
  Vocarta& process;
  PMutex connMutex;
  int audioChannelCount = 0;
  PString destinationDN;
  PString originAddress;
  // The session's connection variables that the Setup gives (connection.*).
  PStringToString setupVars;
  IVRVXMLSession vxmlSession;
  PTime startTime;
  PString codecName;
  // Registered with the endpoint's calls from construction to destruction.
  std::shared_ptr<LiveCall> live;
};
