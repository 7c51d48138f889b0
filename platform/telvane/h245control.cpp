/*
 * Runs the H.245 control procedures of one call: capability exchange, master-slave determination,
 * logical channel signalling, user input and the end of the session. Received bytes go through
 * HandlePDUs into HandleMessage, which answers directly or passes the message to an On... handler;
 * what matters to the call is then reported to the connection. Each procedure's progress is kept
 * in flags, states and deadlines under one mutex, which is released before a message is sent or
 * the connection is called. Deadlines have no timer of their own: they take effect when
 * CheckTimers is called, so it must be polled while a procedure is open.
 */
#include "telvane/h245control.h"

#include "telvane/connection.h"

#include <algorithm>

namespace {

// Every capability type the stack knows, to recognise the remote side's.
const H323Capabilities& KnownCapabilities() {
  // Built on the first call and shared by all control channels afterwards; C++ makes the
  // initialisation of a local static happen once even when several threads arrive together.
  static const H323Capabilities known = [] {
    H323Capabilities set;
    set.Add(new H323_G711Capability(H323_G711Capability::ALaw, H323_G711Capability::At64k));
    set.Add(new H323_G711Capability(H323_G711Capability::muLaw, H323_G711Capability::At64k));
    set.Add(new H323_G711Capability(H323_G711Capability::ALaw, H323_G711Capability::At56k));
    set.Add(new H323_G711Capability(H323_G711Capability::muLaw, H323_G711Capability::At56k));
    set.Add(new H323_G7231Capability());
    set.Add(new H323_G729Capability(true));
    set.Add(new H323_G729Capability(false));
    set.Add(new H323_GSM0610Capability());
    for (auto kind : {H323VideoCapability::H261, H323VideoCapability::H263, H323VideoCapability::H264})
      set.Add(new H323VideoCapability(kind));
    // Goes through the subtypes by number, so a new one placed before NumSubTypes is recognised
    // without a change here.
    for (int i = 0; i < H323_UserInputCapability::NumSubTypes; i++)
      set.Add(new H323_UserInputCapability(H323_UserInputCapability::SubTypes(i)));
    return set;
  }();
  return known;
}

}  // namespace

// The determination number is drawn at random so that two endpoints of the same terminal type are
// unlikely to tie. It is cut to 24 bits, the range in which Determine does its arithmetic.
H245Control::H245Control(H323Connection& conn) : connection(conn), random(std::random_device{}()) {
  statusDeterminationNumber = random() & 0xffffff;
}

// The way out for every message of this class. False when the message cannot be encoded, in which
// case nothing is written; otherwise the result is that of the connection's write.
bool H245Control::Send(const H245::MultimediaSystemControlMessage& msg) {
  std::vector<uint8_t> encoded;
  if (!H245::Encode(msg, encoded)) {
    PTRACE(1, "H245\tCannot encode " << msg.Name());
    return false;
  }
  PTRACE(4, "H245\tSending " << msg.Name());
  return connection.WriteControlPDU(encoded);
}

// Both procedures are started without waiting for the first to finish; they keep separate state
// and may complete in either order.
void H245Control::StartProcedures() {
  SendTerminalCapabilitySet();
  SendMasterSlaveDetermination();
}

// Also used to repeat the set when the remote side commands it. Each sending takes a new sequence
// number and clears tcsAcked, so IsCapabilityExchangeDone turns false again until this very set is
// acknowledged.
void H245Control::SendTerminalCapabilitySet() {
  auto msg = H245::MultimediaSystemControlMessage::Request(H245::RequestMessage::Tag::terminalCapabilitySet);
  connection.GetLocalCapabilities().BuildPDU(msg.request.terminalCapabilitySet);
  {
    // The state is written before the message leaves: an ack handled on another thread right after
    // the send must already find the new sequence number and tcsSent.
    PWaitAndSignal lock(mutex);
    // Sequence numbers run 0..255 and wrap.
    msg.request.terminalCapabilitySet.sequenceNumber = ++outgoingSequence;
    tcsSent = true;
    tcsAcked = false;
    tcsDeadline = PTimer::Tick() + PTimeInterval(ResponseTimeoutMs);
  }
  Send(msg);
}

void H245Control::SendMasterSlaveDetermination() {
  auto msg = H245::MultimediaSystemControlMessage::Request(H245::RequestMessage::Tag::masterSlaveDetermination);
  {
    PWaitAndSignal lock(mutex);
    // Does nothing while a determination is running, whichever side began it, or once one has
    // completed. Callers can therefore call it again without starting a second exchange.
    if (msdState != MSD_Idle || msdDone)
      return;
    msdState = MSD_Outgoing;
    msdDeadline = PTimer::Tick() + PTimeInterval(ResponseTimeoutMs);
    msg.request.masterSlaveDetermination.terminalType = TerminalType;
    msg.request.masterSlaveDetermination.statusDeterminationNumber = statusDeterminationNumber;
  }
  Send(msg);
}

// Takes a buffer that may hold several messages back to back and handles them in order. False
// means the rest from the first undecodable message was dropped; the messages before it have
// already taken effect. An empty buffer gives true.
bool H245Control::HandlePDUs(const BYTE* data, PINDEX length) {
  PINDEX pos = 0;
  while (pos < length) {
    H245::MultimediaSystemControlMessage msg;
    size_t used = 0;
    // A decode that consumes nothing counts as malformed too, since pos would otherwise stay where
    // it is and the loop would not end.
    if (!H245::Decode(data + pos, length - pos, msg, &used) || used == 0) {
      PWaitAndSignal lock(mutex);
      // Counts abandoned buffers, not messages: whatever follows the bad spot is lost with it and
      // adds one in total.
      malformed++;
      PTRACE(2, "H245\tMalformed message of " << (length - pos) << " bytes ignored");
      return false;
    }
    pos += used;
    HandleMessage(msg);
    // What is left may be the padding of the last message.
    if (length - pos < 2)
      break;
  }
  return true;
}

// Dispatches one decoded message by its kind and then by its type. Requests get an answer even
// when we cannot serve them, so that the remote side need not wait for its own timeout. The result
// is true on every path, also for messages that are ignored.
bool H245Control::HandleMessage(const H245::MultimediaSystemControlMessage& msg) {
  using MSG = H245::MultimediaSystemControlMessage;
  PTRACE(4, "H245\tReceived " << msg.Name());

  if (!msg.Understood()) {
    H245::MultimediaSystemControlMessage reply;
    // MakeFunctionNotUnderstood says whether there is a reply to give; when it returns false the
    // message is dropped silently.
    if (H245::MakeFunctionNotUnderstood(msg, reply))
      Send(reply);
    return true;
  }

  switch (msg.tag) {
    case MSG::Tag::request: {
      const H245::RequestMessage& request = msg.request;
      using T = H245::RequestMessage::Tag;
      switch (request.tag) {
        case T::masterSlaveDetermination:
          OnMasterSlaveDetermination(request.masterSlaveDetermination);
          return true;
        case T::terminalCapabilitySet:
          OnTerminalCapabilitySet(request.terminalCapabilitySet);
          return true;
        case T::openLogicalChannel:
          OnOpenLogicalChannel(request.openLogicalChannel);
          return true;
        // The ack follows whatever the connection makes of the number, so a repeated close for the
        // same channel is acknowledged again.
        case T::closeLogicalChannel: {
          // The remote side ends a channel it opened to us.
          connection.OnClosedLogicalChannel(request.closeLogicalChannel.forwardLogicalChannelNumber);
          auto reply = MSG::Response(H245::ResponseMessage::Tag::closeLogicalChannelAck);
          reply.response.closeLogicalChannelAck.forwardLogicalChannelNumber =
              request.closeLogicalChannel.forwardLogicalChannelNumber;
          Send(reply);
          return true;
        }
        case T::requestChannelClose:
          OnRequestChannelClose(request.requestChannelClose);
          return true;
        case T::roundTripDelayRequest: {
          auto reply = MSG::Response(H245::ResponseMessage::Tag::roundTripDelayResponse);
          reply.response.roundTripDelayResponse.sequenceNumber = request.roundTripDelayRequest.sequenceNumber;
          Send(reply);
          return true;
        }
        // We do not change mode on request: each such request is refused, with its sequence number
        // copied so that the remote side can match the answer.
        case T::requestMode: {
          auto reply = MSG::Response(H245::ResponseMessage::Tag::requestModeReject);
          reply.response.requestModeReject.sequenceNumber = request.requestMode.sequenceNumber;
          reply.response.requestModeReject.cause = H245::RequestModeRejectCause::modeUnavailable;
          Send(reply);
          return true;
        }
        case T::maintenanceLoopRequest: {
          auto reply = MSG::Response(H245::ResponseMessage::Tag::maintenanceLoopReject);
          reply.response.maintenanceLoopReject.type = request.maintenanceLoopRequest.type;
          reply.response.maintenanceLoopReject.cause = H245::MaintenanceLoopRejectCause::canNotPerformLoop;
          Send(reply);
          return true;
        }
        default: {
          H245::MultimediaSystemControlMessage reply;
          if (H245::MakeFunctionNotUnderstood(msg, reply))
            Send(reply);
          return true;
        }
      }
    }

    case MSG::Tag::response: {
      const H245::ResponseMessage& response = msg.response;
      using T = H245::ResponseMessage::Tag;
      switch (response.tag) {
        case T::terminalCapabilitySetAck: {
          {
            PWaitAndSignal lock(mutex);
            // An ack counts just for the latest set. With sets 4 and 5 sent in a row, the ack of 4
            // leaves tcsAcked false and the ack of 5 sets it. After a timeout or a reject tcsSent
            // is false, and a late ack changes nothing.
            if (tcsSent && response.terminalCapabilitySetAck.sequenceNumber == outgoingSequence)
              tcsAcked = true;
          }
          connection.OnControlProgress();
          return true;
        }
        case T::terminalCapabilitySetReject: {
          PWaitAndSignal lock(mutex);
          PTRACE(2, "H245\tCapability set rejected by the remote side");
          // Ends the wait, so CheckTimers does not also report a timeout for this set. The set is
          // not sent again from here.
          tcsSent = false;
          return true;
        }
        case T::masterSlaveDeterminationAck:
          OnMasterSlaveDeterminationAck(response.masterSlaveDeterminationAck);
          return true;
        // The numbers tied. A new number is drawn before the next attempt, because repeating the
        // old one could tie again.
        case T::masterSlaveDeterminationReject: {
          bool retry;
          {
            PWaitAndSignal lock(mutex);
            msdState = MSD_Idle;
            // The counter is raised before the test: the first and second reject lead to another
            // attempt, the third makes it 3 and we give up.
            retry = ++msdRetries < 3;  // N100
            statusDeterminationNumber = random() & 0xffffff;
          }
          // Called outside the block above because SendMasterSlaveDetermination takes the mutex
          // itself; it needs msdState back at idle, or it would return at once.
          if (retry)
            SendMasterSlaveDetermination();
          return true;
        }
        case T::openLogicalChannelAck:
        case T::openLogicalChannelReject: {
          bool ack = response.tag == T::openLogicalChannelAck;
          unsigned number = ack ? response.openLogicalChannelAck.forwardLogicalChannelNumber
                                : response.openLogicalChannelReject.forwardLogicalChannelNumber;
          {
            PWaitAndSignal lock(mutex);
            // An answer is accepted once per request. Its number leaves the list here, so a
            // duplicate answer, or one for a channel we did not ask for, does not reach the
            // connection.
            auto it = std::find(pendingChannels.begin(), pendingChannels.end(), number);
            if (it == pendingChannels.end()) {
              PTRACE(2, "H245\tAnswer for logical channel " << number << ", which we did not ask for; ignored");
              return true;
            }
            pendingChannels.erase(it);
          }
          if (ack)
            connection.OnOpenLogicalChannelAck(response.openLogicalChannelAck);
          else
            connection.OnOpenLogicalChannelReject(number, response.openLogicalChannelReject.cause.index);
          return true;
        }
        default:
          return true;  // answers to nothing we asked (close acks and the like): nothing to do
      }
    }

    case MSG::Tag::command: {
      using T = H245::CommandMessage::Tag;
      switch (msg.command.tag) {
        case T::endSessionCommand:
          {
            PWaitAndSignal lock(mutex);
            // Set before the connection is told, so HasReceivedEndSession is already true inside
            // the callback.
            endSessionReceived = true;
          }
          connection.OnEndSessionReceived();
          return true;
        case T::sendTerminalCapabilitySet:
          SendTerminalCapabilitySet();
          return true;
        default:
          return true;  // flow control and the like do not apply to us
      }
    }

    case MSG::Tag::indication: {
      using T = H245::IndicationMessage::Tag;
      switch (msg.indication.tag) {
        case T::userInput:
          OnUserInput(msg.indication.userInput);
          return true;
        // The remote side has given up its determination. Returning to idle cancels our deadline
        // and lets a new determination start, unless one has already completed.
        case T::masterSlaveDeterminationRelease: {
          PWaitAndSignal lock(mutex);
          if (msdState != MSD_Idle)
            msdState = MSD_Idle;
          return true;
        }
        default:
          return true;
      }
    }
  }
  return true;
}

// Handles the remote side's capability set: reject it, or store and acknowledge it. The set is
// decoded into a local object first, so a rejected one leaves the stored capabilities untouched.
void H245Control::OnTerminalCapabilitySet(const H245::TerminalCapabilitySet& pdu) {
  H323Capabilities remote;
  bool valid = remote.OnReceivedPDU(pdu, KnownCapabilities());
  if (!valid) {
    auto reply = H245::MultimediaSystemControlMessage::Response(H245::ResponseMessage::Tag::terminalCapabilitySetReject);
    reply.response.terminalCapabilitySetReject.sequenceNumber = pdu.sequenceNumber;
    reply.response.terminalCapabilitySetReject.cause = H245::TerminalCapabilitySetReject::Cause::undefinedTableEntryUsed;
    PTRACE(2, "H245\tCapability set refers to entries it does not define");
    Send(reply);
    return;
  }
  {
    PWaitAndSignal lock(mutex);
    // An empty set asks us to stop sending (third-party pause); keep what we had.
    if (pdu.capabilityTable) {
      // A new table replaces the former one as a whole; the two are not merged. A set without a
      // table is still acknowledged below, but does not count as having received capabilities.
      remoteCapabilities = remote;
      remoteCapabilitiesReceived = true;
    }
  }
  PTRACE(3, "H245\tRemote capabilities: " << remote);
  auto reply = H245::MultimediaSystemControlMessage::Response(H245::ResponseMessage::Tag::terminalCapabilitySetAck);
  reply.response.terminalCapabilitySetAck.sequenceNumber = pdu.sequenceNumber;
  Send(reply);
  connection.OnControlProgress();
}

// Returns 1 when we are master, 0 when slave and -1 when undecided. The higher terminal type wins;
// the random numbers matter just for equal types. The caller holds the mutex, as
// statusDeterminationNumber can be redrawn.
int H245Control::Determine(uint8_t remoteType, uint32_t remoteNumber) const {
  if (remoteType != TerminalType)
    return TerminalType > remoteType ? 1 : 0;
  // Subtraction on a circle of 2^24, so wrapping does no harm. Ours 0xfffff0 and theirs 0x000010
  // give 0x000020: we are master. The remote side computes 0xffffe0 from the same numbers and
  // becomes slave.
  uint32_t difference = (remoteNumber - statusDeterminationNumber) & 0xffffff;
  // At distance zero or exactly half the circle both ends compute the same value, so both would
  // claim the same role; the numbers have to be drawn again.
  if (difference == 0 || difference == 0x800000)
    return -1;
  // H.245 C.2: we are master when the remote number is ahead of ours by
  // less than half the circle of 2^24.
  return difference < 0x800000 ? 1 : 0;
}

// The remote side's request: we decide from both numbers, send the decision and wait for its ack.
// If our own request is still out, this replaces the outgoing state, and the ack to ours then
// completes the procedure.
void H245Control::OnMasterSlaveDetermination(const H245::MasterSlaveDetermination& pdu) {
  using MSG = H245::MultimediaSystemControlMessage;
  int result;
  {
    PWaitAndSignal lock(mutex);
    result = Determine(pdu.terminalType, pdu.statusDeterminationNumber);
    if (result >= 0) {
      isMaster = result == 1;
      // msdDone is left alone here; the determination completes with the remote side's ack, for
      // which the deadline starts now.
      msdState = MSD_Incoming;
      msdDeadline = PTimer::Tick() + PTimeInterval(ResponseTimeoutMs);
    } else {
      msdState = MSD_Idle;
      // A fresh number for the next attempt, whichever side starts it.
      statusDeterminationNumber = random() & 0xffffff;
    }
  }
  if (result < 0) {
    auto reply = MSG::Response(H245::ResponseMessage::Tag::masterSlaveDeterminationReject);
    reply.response.masterSlaveDeterminationReject.cause = H245::MasterSlaveRejectCause::identicalNumbers;
    Send(reply);
    return;
  }
  // The decision tells the receiver of the ack what it is.
  auto reply = MSG::Response(H245::ResponseMessage::Tag::masterSlaveDeterminationAck);
  reply.response.masterSlaveDeterminationAck.decision = result == 1 ? H245::MasterSlaveDeterminationAck::Decision::slave
                                                                    : H245::MasterSlaveDeterminationAck::Decision::master;
  Send(reply);
}

// Completes the determination. When we asked first, the remote side's decision is adopted and
// acknowledged; when we had already decided and sent our ack, ours stands and no second ack goes
// out.
void H245Control::OnMasterSlaveDeterminationAck(const H245::MasterSlaveDeterminationAck& pdu) {
  bool remoteSaysMaster = pdu.decision == H245::MasterSlaveDeterminationAck::Decision::master;
  bool answer = false;
  {
    PWaitAndSignal lock(mutex);
    switch (msdState) {
      case MSD_Outgoing:
        // The remote side decided from our numbers; confirm with an ack of ours.
        isMaster = remoteSaysMaster;
        answer = true;
        break;
      case MSD_Incoming:
        if (remoteSaysMaster != isMaster)
          PTRACE(2, "H245\tMaster-slave decisions differ");
        break;
      case MSD_Idle:
        // An ack with no determination open, for example after CheckTimers gave up, changes
        // nothing and is not reported.
        return;
    }
    msdState = MSD_Idle;
    msdDone = true;
  }
  PTRACE(3, "H245\tMaster-slave determination: we are " << (isMaster ? "master" : "slave"));
  if (answer) {
    auto reply = H245::MultimediaSystemControlMessage::Response(H245::ResponseMessage::Tag::masterSlaveDeterminationAck);
    // The decision names the receiver's role, hence the opposite of ours: as master we send slave.
    reply.response.masterSlaveDeterminationAck.decision = isMaster ? H245::MasterSlaveDeterminationAck::Decision::slave
                                                                   : H245::MasterSlaveDeterminationAck::Decision::master;
    Send(reply);
  }
  connection.OnControlProgress();
}

// The connection decides whether to accept the channel. It gets the ack to complete and a cause to
// set; the cause stays unspecified if it refuses without giving one.
void H245Control::OnOpenLogicalChannel(const H245::OpenLogicalChannel& pdu) {
  using MSG = H245::MultimediaSystemControlMessage;
  H245::OpenLogicalChannelAck ack;
  ack.forwardLogicalChannelNumber = pdu.forwardLogicalChannelNumber;
  H245::OpenLogicalChannelRejectCause cause = H245::OpenLogicalChannelRejectCause::unspecified;
  if (connection.OnReceivedOpenLogicalChannel(pdu, ack, cause)) {
    auto reply = MSG::Response(H245::ResponseMessage::Tag::openLogicalChannelAck);
    reply.response.openLogicalChannelAck = ack;
    Send(reply);
    connection.OnControlProgress();
    return;
  }
  auto reply = MSG::Response(H245::ResponseMessage::Tag::openLogicalChannelReject);
  reply.response.openLogicalChannelReject.forwardLogicalChannelNumber = pdu.forwardLogicalChannelNumber;
  reply.response.openLogicalChannelReject.cause = cause;
  Send(reply);
}

void H245Control::OnRequestChannelClose(const H245::RequestChannelClose& pdu) {
  using MSG = H245::MultimediaSystemControlMessage;
  unsigned number = pdu.forwardLogicalChannelNumber;
  // Just a channel we transmit on can be closed at the remote side's request; for any other number
  // the request is rejected and nothing changes.
  if (!connection.HasTransmitChannel(number)) {
    auto reply = MSG::Response(H245::ResponseMessage::Tag::requestChannelCloseReject);
    reply.response.requestChannelCloseReject.forwardLogicalChannelNumber = pdu.forwardLogicalChannelNumber;
    reply.response.requestChannelCloseReject.cause = H245::RequestChannelCloseRejectCause::unspecified;
    Send(reply);
    return;
  }
  auto reply = MSG::Response(H245::ResponseMessage::Tag::requestChannelCloseAck);
  reply.response.requestChannelCloseAck.forwardLogicalChannelNumber = pdu.forwardLogicalChannelNumber;
  // The ack answers the request, and the actual closing follows as a closeLogicalChannel message
  // of our own.
  Send(reply);
  CloseLogicalChannel(number);
}

bool H245Control::OpenLogicalChannel(const H245::OpenLogicalChannel& olc) {
  auto msg = H245::MultimediaSystemControlMessage::Request(H245::RequestMessage::Tag::openLogicalChannel);
  msg.request.openLogicalChannel = olc;
  {
    PWaitAndSignal lock(mutex);
    // Recorded before sending, since the answer may be handled on another thread before Send
    // returns and would be ignored if its number were not listed.
    pendingChannels.push_back(olc.forwardLogicalChannelNumber);
  }
  return Send(msg);
}

// Tells the connection first and the remote side second, so the channel is reported closed here
// without waiting for an ack; HandleMessage ignores that ack when it comes.
bool H245Control::CloseLogicalChannel(unsigned number) {
  connection.OnClosedTransmitChannel(number);
  auto msg = H245::MultimediaSystemControlMessage::Request(H245::RequestMessage::Tag::closeLogicalChannel);
  msg.request.closeLogicalChannel.forwardLogicalChannelNumber = uint16_t(number);
  msg.request.closeLogicalChannel.source = H245::CloseSource::user;
  msg.request.closeLogicalChannel.reason = H245::CloseReason::unknown;
  return Send(msg);
}

void H245Control::OnUserInput(const H245::UserInputIndication& pdu) {
  using T = H245::UserInputIndication::Tag;
  switch (pdu.tag) {
    case T::alphanumeric:
      connection.OnUserInputString(PString(pdu.alphanumeric));
      break;
    case T::extendedAlphanumeric:
      connection.OnUserInputString(PString(pdu.extendedAlphanumeric.alphanumeric));
      break;
    case T::signal:
      // The first character is read below, so an empty signal type has to be dropped here.
      if (pdu.signal.signalType.empty())
        break;
      {
        PWaitAndSignal lock(mutex);
        lastSignal = pdu.signal.signalType[0];
      }
      // A signal without a duration is reported with 0.
      connection.OnUserInputSignal(pdu.signal.signalType[0], pdu.signal.duration.value_or(0));
      break;
    case T::signalUpdate:
      // Only lengthens the tone already reported.
      PTRACE(4, "H245\tSignal '" << lastSignal << "' lasts " << pdu.signalUpdate.duration << " ms");
      break;
    default:
      break;
  }
}

bool H245Control::SendUserInputString(const PString& value) {
  auto msg = H245::MultimediaSystemControlMessage::Indication(H245::IndicationMessage::Tag::userInput);
  msg.indication.userInput.tag = H245::UserInputIndication::Tag::alphanumeric;
  msg.indication.userInput.alphanumeric = value.str();
  return Send(msg);
}

// Sends one tone as a signal indication. Lower-case a to d are sent as A to D; any other character
// outside the table gives false and nothing is sent.
bool H245Control::SendUserInputTone(char tone, unsigned durationMs) {
  static const char signalTypes[] = "0123456789#*ABCD!";
  char upper = (tone >= 'a' && tone <= 'd') ? char(tone - 'a' + 'A') : tone;
  // strchr also finds the terminating zero of the table, so a zero character needs its own test to
  // be refused.
  if (std::strchr(signalTypes, upper) == nullptr || upper == '\0')
    return false;
  auto msg = H245::MultimediaSystemControlMessage::Indication(H245::IndicationMessage::Tag::userInput);
  msg.indication.userInput.tag = H245::UserInputIndication::Tag::signal;
  msg.indication.userInput.signal.signalType = std::string(1, upper);
  // A duration of 0 is left out of the message. Longer ones are capped to fit 16 bits: 70000 ms
  // goes out as 65535, where a plain cast would give 4464.
  if (durationMs > 0)
    msg.indication.userInput.signal.duration = uint16_t(std::min(durationMs, 65535u));
  return Send(msg);
}

// Test and set happen under one lock, so with several threads ending the call just one sends the
// command; the others get false.
bool H245Control::SendEndSession() {
  {
    PWaitAndSignal lock(mutex);
    if (endSessionSent)
      return false;
    endSessionSent = true;
  }
  auto msg = H245::MultimediaSystemControlMessage::Command(H245::CommandMessage::Tag::endSessionCommand);
  msg.command.endSessionCommand.tag = H245::EndSessionCommand::Tag::disconnect;
  return Send(msg);
}

// True while nothing has expired. An expired procedure is reset under the lock, so it is reported
// once, then the remote side gets a release indication and the connection is told which procedure
// failed.
bool H245Control::CheckTimers() {
  const char* expired = nullptr;
  H245::IndicationMessage::Tag release{};
  {
    PWaitAndSignal lock(mutex);
    PTimeInterval now = PTimer::Tick();
    // One expiry is handled per call. If both procedures are overdue, the capability exchange goes
    // first and the determination is found by the next call.
    if (tcsSent && !tcsAcked && now > tcsDeadline) {
      tcsSent = false;
      expired = "capability exchange";
      release = H245::IndicationMessage::Tag::terminalCapabilitySetRelease;
    } else if (msdState != MSD_Idle && now > msdDeadline) {
      msdState = MSD_Idle;
      expired = "master-slave determination";
      release = H245::IndicationMessage::Tag::masterSlaveDeterminationRelease;
    }
  }
  if (expired == nullptr)
    return true;
  PTRACE(2, "H245\tNo answer in time to our " << expired);
  Send(H245::MultimediaSystemControlMessage::Indication(release));
  connection.OnControlProtocolTimeout(expired);
  return false;
}

bool H245Control::HasSentEndSession() const {
  PWaitAndSignal lock(mutex);
  return endSessionSent;
}

bool H245Control::HasReceivedEndSession() const {
  PWaitAndSignal lock(mutex);
  return endSessionReceived;
}

bool H245Control::HasReceivedCapabilities() const {
  PWaitAndSignal lock(mutex);
  return remoteCapabilitiesReceived;
}

// Returns a copy, so the caller can go through it without the lock while a new set from the remote
// side replaces the stored one.
H323Capabilities H245Control::GetRemoteCapabilities() const {
  PWaitAndSignal lock(mutex);
  return remoteCapabilities;
}

// The payload type the remote side gave for RFC 2833 tones, or 128 when it did not offer them. RTP
// payload types have 7 bits, so 128 cannot be mistaken for a real one.
unsigned H245Control::GetRemoteTelephoneEventPayloadType() const {
  PWaitAndSignal lock(mutex);
  // Points into remoteCapabilities, which OnTerminalCapabilitySet may replace; it is therefore
  // used just while the lock is held.
  H323Capability* capability =
      remoteCapabilities.FindCapability(H323Capability::e_UserInput, H323_UserInputCapability::SignalToneRFC2833);
  return capability != nullptr ? capability->GetPayloadType() : 128;
}

// Needs both directions: our latest set acknowledged and a table received from the remote side.
bool H245Control::IsCapabilityExchangeDone() const {
  PWaitAndSignal lock(mutex);
  return tcsAcked && remoteCapabilitiesReceived;
}

bool H245Control::IsMasterSlaveDone() const {
  PWaitAndSignal lock(mutex);
  return msdDone;
}

// Meaningful once IsMasterSlaveDone is true; before that it may hold a decision the remote side
// has not confirmed.
bool H245Control::IsMaster() const {
  PWaitAndSignal lock(mutex);
  return isMaster;
}

unsigned H245Control::GetMalformedCount() const {
  PWaitAndSignal lock(mutex);
  return malformed;
}
