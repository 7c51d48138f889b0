// H.245 procedures of one call, whatever carries the messages (tunnelled in
// H.225.0 or a TCP connection of their own): capability exchange,
// master-slave determination, logical channel signalling, user input,
// round-trip delay and ending the session. The connection sends what this
// makes, hands in what came, and sets up the media of the channels.
#pragma once

#include <random>

#include <kalcore/kalcore.h>

#include "telvane/asn/h245.h"
#include "telvane/capability.h"

class H323Connection;

class H245Control {
 public:
  // Our terminal type in master-slave determination: a terminal (H.245 C.2).
  static constexpr uint8_t TerminalType = 50;
  // Time for the remote side to answer our capability set (T101) and our
  // determination (T106).
  static constexpr int64_t ResponseTimeoutMs = 30000;

  explicit H245Control(H323Connection& connection);

  // Sends our capability set and starts master-slave determination.
  void StartProcedures();
  // One or more encoded messages; false when one would not decode.
  bool HandlePDUs(const BYTE* data, PINDEX length);
  bool HandleMessage(const H245::MultimediaSystemControlMessage& msg);
  // Called now and then: ends procedures whose answer is overdue; false
  // when one was.
  bool CheckTimers();

  // Logical channels we open: the request goes out here, the answer goes to
  // the connection (OnOpenLogicalChannelAck / OnOpenLogicalChannelReject).
  bool OpenLogicalChannel(const H245::OpenLogicalChannel& olc);
  // Closes a channel we opened (CloseLogicalChannel).
  bool CloseLogicalChannel(unsigned number);

  bool SendUserInputString(const PString& value);
  bool SendUserInputTone(char tone, unsigned durationMs);
  // Once; false when it was sent before.
  bool SendEndSession();
  bool HasSentEndSession() const;
  bool HasReceivedEndSession() const;

  bool HasReceivedCapabilities() const;
  H323Capabilities GetRemoteCapabilities() const;
  // The payload type the remote side takes telephone-events on, or 128.
  unsigned GetRemoteTelephoneEventPayloadType() const;
  bool IsCapabilityExchangeDone() const;
  bool IsMasterSlaveDone() const;
  bool IsMaster() const;
  // Messages we could make nothing of.
  unsigned GetMalformedCount() const;

 private:
  bool Send(const H245::MultimediaSystemControlMessage& msg);
  void OnTerminalCapabilitySet(const H245::TerminalCapabilitySet& pdu);
  void OnMasterSlaveDetermination(const H245::MasterSlaveDetermination& pdu);
  void OnMasterSlaveDeterminationAck(const H245::MasterSlaveDeterminationAck& pdu);
  void OnUserInput(const H245::UserInputIndication& pdu);
  void OnOpenLogicalChannel(const H245::OpenLogicalChannel& pdu);
  void OnRequestChannelClose(const H245::RequestChannelClose& pdu);
  void SendTerminalCapabilitySet();
  void SendMasterSlaveDetermination();
  // Compares the numbers (H.245 C.2.2); -1 indeterminate, 1 we are master, 0 slave.
  int Determine(uint8_t remoteType, uint32_t remoteNumber) const;

  H323Connection& connection;
  mutable PMutex mutex;
  std::mt19937 random;

  // Capability exchange.
  uint8_t outgoingSequence = 0;
  bool tcsSent = false;
  bool tcsAcked = false;
  PTimeInterval tcsDeadline;
  bool remoteCapabilitiesReceived = false;
  H323Capabilities remoteCapabilities;

  // Master-slave determination.
  enum MSDStates { MSD_Idle, MSD_Outgoing, MSD_Incoming };
  MSDStates msdState = MSD_Idle;
  bool msdDone = false;
  bool isMaster = false;
  uint32_t statusDeterminationNumber;
  unsigned msdRetries = 0;
  PTimeInterval msdDeadline;

  // Logical channels we asked for and have no answer to yet.
  std::vector<unsigned> pendingChannels;
  // The tone of the last signal, which a signalUpdate lengthens.
  char lastSignal = '\0';

  bool endSessionSent = false;
  bool endSessionReceived = false;
  unsigned malformed = 0;
};
