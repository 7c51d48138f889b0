// A call's user input, its logical channels over H.245 and its separate
// H.245 connection; the signalling and the call's life are in connection.cpp.
#include "telvane/connection.h"

#include "telvane/connection_shared.h"
#include "telvane/endpoint.h"
#include "telvane/h245control.h"

using namespace connection_shared;

// ---- User input ----

namespace {

// The tone as reported, or '\0' when it is no DTMF.
char NormalTone(char tone) {
  if (RFC2833::ToEvent(tone) < 0)
    return '\0';
  // Letters a to d become capitals so that one press compares equal in recentInput however each
  // way spells it: 'b' from one source and 'B' from another both end up as 'B'.
  return (tone >= 'a' && tone <= 'd') ? char(tone - 'a' + 'A') : tone;
}

}  // namespace

// Filters the tones under inputMutex and passes on what is left in a single string once the lock
// is released, so OnCallerInputFrom does not run with inputMutex held. When every tone turns out
// to be a duplicate, the handler is not called at all.
void H323Connection::ReportUserInput(const PString& tones, UserInputSources source) {
  PString report;
  {
    PWaitAndSignal lock(inputMutex);
    const PTimeInterval now = PTimer::Tick();
    const PTimeInterval window(UserInputDuplicateWindowMs);
    // Only entries older than the window go; one exactly as old as the window still counts.
    // Without this step a real second press of the same digit, arriving much later by another way,
    // would be taken for a copy of the first.
    std::erase_if(recentInput, [&](const RecentInput& r) { return now - r.at > window; });
    for (PINDEX i = 0; i < tones.GetLength(); i++) {
      // Only a different source makes a duplicate. The string "11" reports both digits: the first
      // adds an entry and the second merely refreshes its time. A 5 from a telephone-event
      // followed within the window by a 5 from an H.245 signal is dropped, and that drop neither
      // adds an entry nor refreshes the old one, so the way that came first stays the one that is
      // reported.
      char tone = tones[i];
      // The same press sent two ways at once (H.245 and RTP, or in-band too).
      if (std::any_of(recentInput.begin(), recentInput.end(),
                      [&](const RecentInput& r) { return r.tone == tone && r.source != source; })) {
        PTRACE(4, "H323\tUser input '" << tone << "' already came another way; dropped");
        continue;
      }
      // One entry per tone and way, so that a long string costs no more per digit.
      auto same = std::find_if(recentInput.begin(), recentInput.end(),
                               [&](const RecentInput& r) { return r.tone == tone && r.source == source; });
      if (same != recentInput.end())
        same->at = now;
      else
        recentInput.push_back({tone, source, now});
      report += tone;
    }
  }
  if (!report.IsEmpty())
    OnCallerInputFrom(report, source);
}

void H323Connection::ReportUserInputTone(char tone, UserInputSources source, const char* way, unsigned durationMs) {
  char normal = NormalTone(tone);
  if (normal == '\0') {
    // Printed as a number, since a character that is no DTMF may not be printable.
    PTRACE(2, "H323\t" << way << ' ' << int(tone) << " is no DTMF; ignored");
    return;
  }
  PTRACE(3, "H323\t" << way << " '" << normal << "' (" << durationMs << " ms) on " << callToken);
  ReportUserInput(PString(normal), source);
}

void H323Connection::OnUserInputTone(char tone, unsigned durationMs, unsigned, DWORD) {
  ReportUserInputTone(tone, InputFromRFC2833, "Telephone-event", durationMs);
}

void H323Connection::OnUserInputSignal(char tone, unsigned durationMs) {
  ReportUserInputTone(tone, InputFromH245Signal, "User input signal", durationMs);
}

// This way reports no length, so 0 is passed; the duration goes no further than the trace.
void H323Connection::OnUserInputInBand(char tone) { ReportUserInputTone(tone, InputFromInBand, "In-band tone", 0); }

// Drops single characters instead of the whole string: if "1x2" comes in and x has no event, "12"
// is reported in one call. A string with nothing usable in it reports nothing.
void H323Connection::OnUserInputString(const PString& value) {
  PString tones;
  for (PINDEX i = 0; i < value.GetLength(); i++)
    if (char c = NormalTone(value[i]); c != '\0')
      tones += c;
  if (tones.GetLength() != value.GetLength())
    PTRACE(2, "H323\tUser input \"" << value << "\" had characters that are no DTMF; kept \"" << tones << '"');
  if (!tones.IsEmpty())
    ReportUserInput(tones, InputFromH245String);
}

// Before the remote capabilities arrive, the configured mode is used as it is. Afterwards it stays
// if the remote side lists it; otherwise the first listed mode in the order of the loop below is
// taken. With tones configured and only BasicString listed, the result is SendUserInputAsString.
// If nothing matches, the configured mode comes back, so a caller cannot tell from the result that
// the remote side supports it.
H323Connection::SendUserInputModes H323Connection::ChooseUserInputMode(char tone) const {
  if (!h245->HasReceivedCapabilities())
    return sendUserInputMode;  // nothing told us otherwise
  const H323Capabilities remote = h245->GetRemoteCapabilities();
  auto has = [&](H323_UserInputCapability::SubTypes type) {
    return remote.FindCapability(H323Capability::e_UserInput, type) != nullptr;
  };
  auto supported = [&](SendUserInputModes mode) {
    switch (mode) {
      case SendUserInputAsString:
        return has(H323_UserInputCapability::BasicString);
      case SendUserInputAsIA5String:
        return has(H323_UserInputCapability::IA5String);
      case SendUserInputAsGeneralString:
        return has(H323_UserInputCapability::GeneralString);
      case SendUserInputAsTone:
        // The hook flash has a capability of its own, so a remote side may get digits as signal
        // tones while '!' has to go another way. That is why the choice depends on the tone.
        return has(tone == '!' ? H323_UserInputCapability::HookFlashH245 : H323_UserInputCapability::SignalToneH245);
      case SendUserInputAsRFC2833:
        return has(H323_UserInputCapability::SignalToneRFC2833);
      default:
        return false;
    }
  };
  if (supported(sendUserInputMode))
    return sendUserInputMode;
  for (SendUserInputModes mode : {SendUserInputAsTone, SendUserInputAsRFC2833, SendUserInputAsString,
                                  SendUserInputAsIA5String, SendUserInputAsGeneralString})
    if (supported(mode)) {
      PTRACE(3, "H323\tThe remote side takes no user input the way set; sending another way (" << int(mode) << ')');
      return mode;
    }
  return sendUserInputMode;
}

// The mode is chosen afresh for each tone. RFC2833 needs an open transmit channel and fails
// without one; the other modes need H.245. Each mode that is neither RFC2833 nor a signal tone
// goes out as a string of one character, and the duration is then lost.
bool H323Connection::SendUserInputTone(char tone, unsigned durationMs) {
  if (!established || clearing)
    return false;
  SendUserInputModes mode = ChooseUserInputMode(tone);
  if (mode == SendUserInputAsRFC2833) {
    // Held until the tone is handed to the sender: channels leave the list under this lock, so the
    // channel cannot be taken out and destroyed in the middle of the call.
    PWaitAndSignal lock(connectionMutex);
    for (auto& channel : channels) {
      if (channel->GetDirection() != H323Channel::IsTransmitter)
        continue;
      auto& rtp = static_cast<H323_RTPChannel&>(*channel);
      // Read again at each tone, as the remote side may have announced its payload type after the
      // channel was made. A value above MaxPayloadType means there is none to use, and the channel
      // keeps what MakeChannel gave it.
      unsigned remoteEvents = h245->GetRemoteTelephoneEventPayloadType();
      if (remoteEvents <= RTP_DataFrame::MaxPayloadType)
        rtp.SetTelephoneEventPayloadType(remoteEvents);
      return rtp.GetRFC2833Sender().SendTone(tone, durationMs);
    }
    return false;
  }
  if (!HasH245())
    return false;
  if (mode != SendUserInputAsTone)
    return h245->SendUserInputString(PString(tone));
  return h245->SendUserInputTone(tone, durationMs);
}

bool H323Connection::SendUserInput(const PString& value) {
  // The first character decides between one string and single tones. In the second case
  // SendUserInputTone chooses again for each character, so a '!' further on may still travel
  // differently from the digits around it.
  SendUserInputModes mode = value.IsEmpty() ? sendUserInputMode : ChooseUserInputMode(value[0]);
  if (mode != SendUserInputAsTone && mode != SendUserInputAsRFC2833)
    return established && !clearing && HasH245() && h245->SendUserInputString(value);
  // An empty value fails here, as there is no tone to send. In the loop the call stands before "&&
  // ok" on purpose: the other way round, one failed tone would keep the rest from being sent.
  bool ok = !value.IsEmpty();
  for (PINDEX i = 0; i < value.GetLength(); i++)
    ok = SendUserInputTone(value[i], 100) && ok;
  return ok;
}

// ---- Logical channels over H.245 ----

std::unique_ptr<H323_RTPChannel> H323Connection::MakeChannel(const H323Capability& capability,
                                                             H323Channel::Directions direction, unsigned number,
                                                             unsigned payloadType, unsigned frames) {
  // The session is dereferenced here, so rtpSession must be set before this is called. The new
  // channel is opened but neither listed nor started: the caller adds it to channels and then
  // calls StartChannel. Null means that Open failed, and the callers turn that into a close or a
  // refusal.
  auto channel = std::make_unique<H323_RTPChannel>(*this, capability, direction, *rtpSession, number);
  channel->SetPayloadType(payloadType);
  if (direction == H323Channel::IsTransmitter) {
    channel->SetTxFramesInPacket(frames);
    // Each direction uses the receiver's numbering for telephone-events. Sending follows the type
    // the remote side announced, or the default when it announced none; receiving follows the type
    // in our own capabilities, or an illegal one when we list no such capability, so that no valid
    // payload type is taken for events.
    unsigned remoteEvents = h245->GetRemoteTelephoneEventPayloadType();
    channel->SetTelephoneEventPayloadType(remoteEvents <= RTP_DataFrame::MaxPayloadType ? remoteEvents
                                                                                         : RFC2833::DefaultPayloadType);
  } else {
    H323Capability* events =
        localCapabilities.FindCapability(H323Capability::e_UserInput, H323_UserInputCapability::SignalToneRFC2833);
    channel->SetTelephoneEventPayloadType(events != nullptr ? events->GetPayloadType()
                                                            : unsigned(RTP_DataFrame::IllegalPayloadType));
  }
  if (!channel->Open())
    return nullptr;
  return channel;
}

// The channel must already be in channels, because the loop below looks at the list and not at the
// argument. With only a transmit channel listed, channelsStarted stays as it was; the receive
// channel that joins later sets it.
void H323Connection::StartChannel(H323Channel& channel) {
  channel.Start();
  bool transmit = false, receive = false;
  for (const auto& c : channels)
    (c->GetDirection() == H323Channel::IsTransmitter ? transmit : receive) = true;
  if (transmit && receive)
    channelsStarted = true;
}

// May be called at each step of the H.245 procedures. The gates hold until both the capability
// exchange and the master/slave decision are done, and repeated calls do no harm:
// OpenTransmitChannel stops at a pending or open channel, OpenVideoChannel at a number already
// given.
void H323Connection::OnControlProgress() {
  CheckEstablished();
  if (clearing || !NeedsH245Channels() || !h245->IsCapabilityExchangeDone() || !h245->IsMasterSlaveDone())
    return;
  // Our Fast Connect proposals may still be answered until the far end says no.
  if (originating && fastStartProposed && !fastStartRefused)
    return;
  OpenTransmitChannel();
  OpenVideoChannel();
}

PString H323Connection::GetVideoOutcome() const {
  PWaitAndSignal lock(connectionMutex);
  // Worked out on each read, while the stored outcome stays "proposed". A video proposal made with
  // Fast Connect has had its chance once the proposals are accepted or the Connect is in; a later
  // H.245 answer can still overwrite videoOutcome.
  if (videoOutcome == "proposed" && fastStartProposed && (fastStartAccepted || connectReceived))
    return "not answered";
  return videoOutcome;
}

void H323Connection::OpenVideoChannel() {
  H245::OpenLogicalChannel olc;
  {
    PWaitAndSignal lock(connectionMutex);
    // A number other than 0 means video was already proposed. Neither an ack nor a reject sets it
    // back, so this function does not propose it a second time.
    if (clearing || videoChannelNumber != 0 || rtpSession == nullptr)
      return;
    const H323VideoCapability* video = nullptr;
    // Takes the first video entry of our own list without comparing it with the remote
    // capabilities; the remote side's ack or reject decides.
    for (PINDEX c = 0; c < localCapabilities.GetSize() && video == nullptr; c++)
      if (localCapabilities[c].GetMainType() == H323Capability::e_Video)
        video = static_cast<const H323VideoCapability*>(&localCapabilities[c]);
    if (video == nullptr)
      return;
    videoChannelNumber = nextChannelNumber++;
    videoOutcome = "proposed";
    olc.forwardLogicalChannelNumber = uint16_t(videoChannelNumber);
    auto& forward = olc.forwardLogicalChannelParameters;
    forward.dataType.tag = H245::DataType::Tag::videoData;
    video->OnSendingPDU(forward.dataType.videoData);
    forward.multiplexParameters.tag = H245::MultiplexParameters::Tag::h2250LogicalChannelParameters;
    auto& h2250 = forward.multiplexParameters.h2250LogicalChannelParameters;
    h2250.sessionID = 2;
    h2250.mediaControlChannel = OurMediaAddress(true);
    // Lies in the dynamic range and differs from the 96 that OpenTransmitChannel may give the
    // audio.
    h2250.dynamicRTPPayloadType = 97;
  }
  PTRACE(3, "H323\tOpening video channel " << olc.forwardLogicalChannelNumber << " beside the audio");
  h245->OpenLogicalChannel(olc);
}

// Proposes one audio channel and leaves the rest to the answer: pendingTransmit and its number
// stay set until the ack, a reject or a close. At most one proposal is under way, and none is made
// while a transmit channel is open. Refused codecs are remembered by format name, so each further
// call moves down our list until nothing is left, which ends the call.
void H323Connection::OpenTransmitChannel() {
  H245::OpenLogicalChannel olc;
  bool found = false;
  {
    PWaitAndSignal lock(connectionMutex);
    if (clearing || pendingTransmit || rtpSession == nullptr)
      return;
    for (const auto& channel : channels)
      if (channel->GetDirection() == H323Channel::IsTransmitter)
        return;
    const H323Capabilities remote = h245->GetRemoteCapabilities();
    // Ours in our order, the first the remote side can receive.
    H323AudioCapability* chosen = nullptr;
    unsigned frames = 0;
    for (PINDEX c = 0; c < localCapabilities.GetSize() && chosen == nullptr; c++) {
      H323Capability& capability = localCapabilities[c];
      if (capability.GetMainType() != H323Capability::e_Audio || !capability.HasCodec() ||
          std::find(refusedTransmit.begin(), refusedTransmit.end(), capability.GetFormatName()) != refusedTransmit.end())
        continue;
      for (PINDEX r = 0; r < remote.GetSize(); r++) {
        const H323Capability& theirs = remote[r];
        // An entry the remote side can only transmit says nothing about what it can receive, so it
        // is no match even with the same format name.
        if (theirs.GetMainType() != H323Capability::e_Audio || theirs.GetFormatName() != capability.GetFormatName() ||
            theirs.GetCapabilityDirection() == H323Capability::e_Transmit)
          continue;
        chosen = &static_cast<H323AudioCapability&>(capability);
        // The smaller limit wins, so that neither side is overrun: if we may send 3 frames in a
        // packet and they take 2, the result is 2. Should either side give 0, the std::max further
        // down makes it 1.
        frames = std::min(chosen->GetTxFramesInPacket(), static_cast<const H323AudioCapability&>(theirs).GetRxFramesInPacket());
        break;
      }
    }
    found = chosen != nullptr;
    if (found) {
      // A copy, because the frame count agreed for this channel must not change the entry in
      // localCapabilities, which later proposals start from.
      pendingTransmit.reset(chosen->Clone());
      static_cast<H323AudioCapability&>(*pendingTransmit).SetTxFramesInPacket(std::max(frames, 1u));
      pendingTransmitNumber = nextChannelNumber++;
      olc.forwardLogicalChannelNumber = uint16_t(pendingTransmitNumber);
      auto& forward = olc.forwardLogicalChannelParameters;
      forward.dataType.tag = H245::DataType::Tag::audioData;
      chosen->OnSendingPDU(forward.dataType.audioData, std::max(frames, 1u));
      forward.multiplexParameters.tag = H245::MultiplexParameters::Tag::h2250LogicalChannelParameters;
      auto& h2250 = forward.multiplexParameters.h2250LogicalChannelParameters;
      h2250.sessionID = 1;
      h2250.mediaControlChannel = OurMediaAddress(true);
      h2250.silenceSuppression = false;
      // Codecs without a static payload type take one of the dynamic range.
      if (chosen->GetPayloadType() > RTP_DataFrame::MaxPayloadType)
        h2250.dynamicRTPPayloadType = 96;
    }
  }
  if (!found) {
    PTRACE(2, "H323\tCall " << callToken << ": the remote side can receive none of our codecs");
    // Called after the block above has released connectionMutex. This is reached at the first
    // attempt when no codec matches, or after the last matching one was refused.
    ClearCall(EndedByCapabilityExchange, Q931::IncompatibleDestination);
    return;
  }
  PTRACE(3, "H323\tOpening transmit channel " << olc.forwardLogicalChannelNumber << " ("
                                              << pendingTransmit->GetFormatName() << ')');
  h245->OpenLogicalChannel(olc);
}

// Sorts the ack by number: one for video is recorded and the channel closed again, one for the
// pending audio becomes a running transmit channel, and any other is ignored. A channel that
// cannot be set up is closed towards the remote side, which already counts it as open.
void H323Connection::OnOpenLogicalChannelAck(const H245::OpenLogicalChannelAck& ack) {
  bool failed = false;
  unsigned number = ack.forwardLogicalChannelNumber;
  {
    PWaitAndSignal lock(connectionMutex);
    failed = videoChannelNumber != 0 && number == videoChannelNumber;
    if (failed)
      videoOutcome = "accepted";
  }
  if (failed) {
    h245->CloseLogicalChannel(number);  // we have no video to send on it
    return;
  }
  {
    PWaitAndSignal lock(connectionMutex);
    if (!pendingTransmit || number != pendingTransmitNumber || clearing)
      return;
    // Taken out before anything can fail, so no path below leaves a proposal pending that has been
    // answered, and a second ack with this number is ignored.
    std::unique_ptr<H323Capability> capability = std::move(pendingTransmit);
    PIPSocket::Address ip;
    WORD port;
    const auto& params = ack.forwardMultiplexAckParameters;
    // The media address is required and must not be the any-address, which FromH245 turns down;
    // there would be nowhere to send to. The control address further down is optional, and without
    // it the session keeps what it had.
    if (!params || !FromH245(params->mediaChannel, ip, port) || !rtpSession->SetRemoteSocketInfo(ip, port, true)) {
      PTRACE(2, "H245\tAck of logical channel " << number << " without a usable media address");
      failed = true;
    } else {
      if (FromH245(params->mediaControlChannel, ip, port))
        rtpSession->SetRemoteSocketInfo(ip, port, false);
      unsigned payloadType = params->dynamicRTPPayloadType ? *params->dynamicRTPPayloadType : capability->GetPayloadType();
      unsigned frames = static_cast<H323AudioCapability&>(*capability).GetTxFramesInPacket();
      auto channel = MakeChannel(*capability, H323Channel::IsTransmitter, number, payloadType, frames);
      if (channel == nullptr)
        failed = true;
      else {
        // Listed before it is started, as StartChannel counts the list to see whether both
        // directions exist.
        channels.push_back(std::move(channel));
        StartChannel(*channels.back());
      }
    }
  }
  if (failed) {
    h245->CloseLogicalChannel(number);
    return;
  }
  CheckEstablished();
}

void H323Connection::OnOpenLogicalChannelReject(unsigned number, H245::OpenLogicalChannelRejectCause cause) {
  {
    PWaitAndSignal lock(connectionMutex);
    if (videoChannelNumber != 0 && number == videoChannelNumber) {
      PTRACE(3, "H245\tVideo channel " << number << " refused, cause " << unsigned(cause));
      // A refused video channel only leaves its cause for GetVideoOutcome; the audio and the call
      // go on.
      videoOutcome = PString::Printf("refused, cause %u", unsigned(cause));
      return;
    }
    if (!pendingTransmit || number != pendingTransmitNumber)
      return;
    PTRACE(2, "H245\tLogical channel " << number << " (" << pendingTransmit->GetFormatName() << ") refused, cause "
                                       << unsigned(cause));
    // Noted before the next attempt, or OpenTransmitChannel would pick the same codec again. Each
    // refusal adds one name, so the retries end at the latest when our list is used up.
    refusedTransmit.push_back(pendingTransmit->GetFormatName());
    pendingTransmit.reset();
  }
  OpenTransmitChannel();  // the next codec the remote side can take
}

// Decides on a channel the remote side wants to send on. False comes with the cause set and the
// ack untouched; true means the channel is listed and running and the ack is complete. What the
// message alone can settle is checked first, and the state of the call only after that, under
// connectionMutex.
bool H323Connection::OnReceivedOpenLogicalChannel(const H245::OpenLogicalChannel& olc, H245::OpenLogicalChannelAck& ack,
                                                  H245::OpenLogicalChannelRejectCause& cause) {
  using Cause = H245::OpenLogicalChannelRejectCause;
  const unsigned number = olc.forwardLogicalChannelNumber;
  const auto& forward = olc.forwardLogicalChannelParameters;
  const H245::H2250LogicalChannelParameters* h2250 = H2250Of(forward.multiplexParameters);
  auto refuse = [&](Cause c, const char* why) {
    PTRACE(2, "H245\tLogical channel " << number << " refused: " << why);
    cause = c;
    return false;
  };
  if (forward.dataType.tag != H245::DataType::Tag::audioData)
    return refuse(Cause::dataTypeNotSupported, "not audio");
  if (olc.reverseLogicalChannelParameters)
    return refuse(Cause::unsuitableReverseParameters, "audio goes one way per channel");
  if (h2250 == nullptr)
    return refuse(Cause::unspecified, "no H.225.0 parameters");
  // Session 0 passes as well as 1; the ack names session 1 in both cases.
  if (h2250->sessionID > 1)
    return refuse(Cause::invalidSessionID, "audio is session 1");

  PWaitAndSignal lock(connectionMutex);
  if (clearing || rtpSession == nullptr)
    return refuse(Cause::unspecified, "the call is ending");
  if (!NeedsH245Channels())
    return refuse(Cause::dataTypeNotAvailable, "the audio runs on the Fast Connect channels");
  bool receiving = false;
  for (const auto& channel : channels) {
    if (channel->GetDirection() != H323Channel::IsReceiver)
      continue;
    // Only receive channels are compared. Each side numbers the channels it opens itself, so one
    // of our transmit channels may rightly carry the same number.
    if (channel->GetNumber() == number)
      return refuse(Cause::unspecified, "its number is already in use");
    receiving = true;
  }
  unsigned frames = 0;
  H323AudioCapability* capability = localCapabilities.FindAudioCapability(forward.dataType.audioData, frames);
  if (capability == nullptr || !capability->HasCodec())
    return refuse(Cause::dataTypeNotSupported, "a codec we did not offer");
  if (receiving)
    return refuse(Cause::dataTypeNotAvailable, "an audio channel is already open");

  PIPSocket::Address ip;
  WORD port;
  // With no control address in the request, the signalling peer's address with port 0 stands in,
  // but only while the session has no usable remote address; one learned earlier, for instance
  // from the ack of our own channel, is not overwritten.
  if (FromH245(h2250->mediaControlChannel, ip, port))
    rtpSession->SetRemoteSocketInfo(ip, port, false);
  else if (!rtpSession->GetRemoteAddress().IsValid() || rtpSession->GetRemoteAddress().IsAny())
    rtpSession->SetRemoteSocketInfo(signallingChannel->GetRemoteAddress(), 0, false);
  unsigned payloadType = h2250->dynamicRTPPayloadType ? *h2250->dynamicRTPPayloadType : capability->GetPayloadType();
  auto channel = MakeChannel(*capability, H323Channel::IsReceiver, number, payloadType, frames);
  if (channel == nullptr)
    return refuse(Cause::unspecified, "the connection did not take it");

  // OnControlProgress waits for this flag on the calling side before it opens our transmit
  // channel.
  if (originating)
    fastStartRefused = true;  // a channel opened by H.245 says no to our proposals
  ack.forwardLogicalChannelNumber = uint16_t(number);
  auto& params = ack.forwardMultiplexAckParameters.emplace();
  params.sessionID = 1;
  params.mediaChannel = OurMediaAddress(false);
  params.mediaControlChannel = OurMediaAddress(true);
  // Repeats the sender's choice, or leaves the field out if the request had none; the receive
  // channel was set up with the same value above.
  params.dynamicRTPPayloadType = h2250->dynamicRTPPayloadType;
  PTRACE(3, "H245\tReceive channel " << number << " (" << capability->GetFormatName() << ") open");
  channels.push_back(std::move(channel));
  StartChannel(*channels.back());
  return true;
}

namespace {

// Takes the channel of that direction and number out of the list; it is
// closed and destroyed by the caller, outside the lock.
std::unique_ptr<H323Channel> TakeChannel(std::vector<std::unique_ptr<H323Channel>>& channels,
                                         H323Channel::Directions direction, unsigned number) {
  for (auto it = channels.begin(); it != channels.end(); ++it)
    if ((*it)->GetDirection() == direction && (*it)->GetNumber() == number) {
      // Moved out first, so that erase destroys only an empty pointer and not the channel.
      std::unique_ptr<H323Channel> channel = std::move(*it);
      channels.erase(it);
      return channel;
    }
  return nullptr;
}

}  // namespace

// Handles the remote side's channels only: a transmit channel with the same number is left alone,
// because TakeChannel also matches the direction.
void H323Connection::OnClosedLogicalChannel(unsigned number) {
  std::unique_ptr<H323Channel> channel;
  {
    PWaitAndSignal lock(connectionMutex);
    channel = TakeChannel(channels, H323Channel::IsReceiver, number);
  }
  if (channel == nullptr) {
    PTRACE(2, "H245\tClose of logical channel " << number << ", which is not open");
    return;
  }
  PTRACE(3, "H245\tReceive channel " << number << " closed by the remote side");
  channel->Close();
}

void H323Connection::OnClosedTransmitChannel(unsigned number) {
  std::unique_ptr<H323Channel> channel;
  {
    PWaitAndSignal lock(connectionMutex);
    // The number may belong to a proposal still unanswered. Dropping it makes a late ack for it
    // fall through in OnOpenLogicalChannelAck and lets OpenTransmitChannel propose again.
    if (pendingTransmit && pendingTransmitNumber == number)
      pendingTransmit.reset();
    channel = TakeChannel(channels, H323Channel::IsTransmitter, number);
  }
  if (channel != nullptr) {
    PTRACE(3, "H245\tTransmit channel " << number << " closed");
    channel->Close();
  }
}

// A proposal still waiting for its ack does not count; only channels in the list do.
bool H323Connection::HasTransmitChannel(unsigned number) const {
  PWaitAndSignal lock(connectionMutex);
  for (const auto& channel : channels)
    if (channel->GetDirection() == H323Channel::IsTransmitter && channel->GetNumber() == number)
      return true;
  return false;
}

// ---- The separate H.245 connection ----

bool H323Connection::HasSeparateH245() const { return controlConnected; }

// The port of the established connection, not of the listener: it is 0 until ControlMain has
// published controlChannel.
WORD H323Connection::GetH245LocalPort() const {
  PWaitAndSignal lock(controlMutex);
  return controlChannel != nullptr ? controlChannel->GetLocalPort() : 0;
}

void H323Connection::StartH245Listener() {
  {
    PWaitAndSignal lock(controlMutex);
    // One control thread serves both ways of getting a connection, so an existing thread means
    // that we already listen or connect. After StopControlChannel nothing new is started.
    if (controlThread != nullptr || controlClosing)
      return;
    auto listener = std::make_unique<PTCPSocket>();
    // Port 0 lets the system pick a free port; AddH245Address reads it back from the listener to
    // tell the remote side.
    if (!listener->Listen(BindAddress(), 1, 0, PSocket::AddressIsExclusive)) {
      PTRACE(1, "H245\tCannot listen for the H.245 connection of " << callToken);
      return;
    }
    // Set before the thread is created, since ControlMain looks at controlListener once at its
    // start to decide whether to wait for a connection. The thread does not delete itself:
    // StopControlChannel waits for it and then deletes it.
    controlListener = std::move(listener);
    controlThread = PThread::Create(PNotifier::Make(this, &H323Connection::ControlMain), 0,
                                    PThread::NoAutoDeleteThread, PThread::NormalPriority, "H245 Control");
    PTRACE(3, "H245\tWaiting for the H.245 connection of " << callToken << " on port " << controlListener->GetPort());
  }
  SetMediaDeadline(endpoint.GetH245ConnectTimeout());
}

void H323Connection::ConnectH245(const H225::TransportAddress& address) {
  PIPSocket::Address ip;
  WORD port;
  if (!FromH225Address(address, ip, port)) {
    PTRACE(2, "H245\tH.245 address of " << callToken << " is no IP address; ignored");
    return;
  }
  // The any-address names no host to connect to, so the signalling peer's takes its place. This
  // comes before the peer check, which such an address then passes.
  if (ip.IsAny())
    ip = signallingChannel->GetRemoteAddress();
  if (H245PeerCheck() && !(ip == signallingChannel->GetRemoteAddress())) {
    PTRACE(2, "H245\tH.245 address " << ip.AsString() << ':' << address.port << " of " << callToken
                                     << " is not on the signalling peer " << signallingChannel->GetRemoteAddress().AsString()
                                     << "; we offer ours instead");
    StartH245Listener();
    return;
  }
  {
    PWaitAndSignal lock(controlMutex);
    // The first address wins. A controlTargetPort other than 0 marks one as taken, so an address
    // repeated in a later message changes nothing.
    if (controlClosing || controlConnected || controlTargetPort != 0)
      return;
    controlTargetIP = ip;
    controlTargetPort = address.port;
    // The target is stored before the thread starts or the listener closes. Closing the listener
    // makes the waiting Accept fail; ControlMain then leaves its loop, reads the target and
    // connects to it.
    if (controlThread == nullptr)
      controlThread = PThread::Create(PNotifier::Make(this, &H323Connection::ControlMain), 0,
                                      PThread::NoAutoDeleteThread, PThread::NormalPriority, "H245 Control");
    else if (controlListener != nullptr)
      controlListener->Close();  // both gave an address: we take theirs
  }
  SetMediaDeadline(endpoint.GetH245ConnectTimeout());
}

void H323Connection::HandleH245Address(const H323SignalPDU& pdu) {
  if (h245Tunnelling)
    return;
  const std::optional<H225::TransportAddress>* address = pdu.GetH245Address();
  // Two things can be absent: a null pointer means the message has no such field, an empty
  // optional that the field was not filled in.
  if (address != nullptr && *address)
    ConnectH245(**address);
}

void H323Connection::AddH245Address(H323SignalPDU& pdu) {
  PWaitAndSignal lock(controlMutex);
  std::optional<H225::TransportAddress>* address = pdu.GetH245Address();
  // An address is offered only while something listens on it; ControlMain closes the listener as
  // soon as it has a connection or gives up.
  if (address == nullptr || controlListener == nullptr || !controlListener->IsOpen() || controlConnected)
    return;
  *address = OurSignalAddress(controlListener->GetPort());
}

void H323Connection::SendStartH245Facility() {
  // Must come first, as AddH245Address takes the port from the open listener. If there is none to
  // offer, the message is not sent, because it would ask for a connection without saying where.
  StartH245Listener();
  H323SignalPDU pdu;
  BuildPDU(pdu, Q931::FacilityMsg, H225::H323_MessageBody::Tag::facility);
  pdu.GetBody().facility.reason = H225::FacilityReason::startH245;
  AddH245Address(pdu);
  if (!pdu.GetBody().facility.h245Address)
    return;
  PTRACE(3, "H225\tAsking for H.245 on a connection of its own");
  WriteSignalPDU(pdu);
}

// Body of the control thread: wait on the listener if there is one, otherwise or failing that
// connect to the target, then flush the queue, start the procedures and read until the connection
// ends or controlClosing is set. It takes controlMutex only for short steps and never while
// waiting for a peer or reading.
void H323Connection::ControlMain(PThread&, INT) {
  const PTimeInterval timeout = endpoint.GetH245ConnectTimeout();
  std::shared_ptr<H323TransportTCP> transport;
  PTCPSocket* listener;
  {
    PWaitAndSignal lock(controlMutex);
    listener = controlListener.get();
  }
  if (listener != nullptr) {
    // One deadline for all attempts: with 10 seconds in total and a connection from a wrong host
    // after 4, the next Accept waits 6 at most. Otherwise connections that are turned away could
    // prolong the wait without end.
    const PTimeInterval giveUp = PTimer::Tick() + timeout;
    while (transport == nullptr && !controlClosing) {
      const PTimeInterval left = giveUp - PTimer::Tick();
      if (left <= PTimeInterval(0))
        break;
      listener->SetReadTimeout(left);
      auto socket = std::make_unique<PTCPSocket>();
      if (!socket->Accept(*listener))
        break;
      PIPSocket::Address peer;
      if (H245PeerCheck() &&
          !(socket->GetPeerAddress(peer) && peer == signallingChannel->GetRemoteAddress())) {
        PTRACE(2, "H245\tH.245 connection from " << socket->GetPeerAddressString() << " for " << callToken
                                                 << " is not from the signalling peer; closed");
        continue;
      }
      transport = std::make_shared<H323TransportTCP>(socket.release());
    }
    PWaitAndSignal lock(controlMutex);
    controlListener->Close();
  }
  PIPSocket::Address ip;
  WORD port;
  {
    // Read only now, because ConnectH245 may have set the target while this thread was waiting in
    // Accept. An accepted connection takes precedence over it.
    PWaitAndSignal lock(controlMutex);
    ip = controlTargetIP;
    port = controlTargetPort;
  }
  if (transport == nullptr && port != 0 && !controlClosing) {
    auto connecting = std::make_shared<H323TransportTCP>();
    if (connecting->Connect(ip, port, timeout))
      transport = connecting;
    else
      PTRACE(2, "H245\tCannot connect to " << ip.AsString() << ':' << port << " for the H.245 of " << callToken);
  }
  if (transport == nullptr) {
    if (!controlClosing && !clearing) {
      PTRACE(2, "H245\tNo H.245 connection for " << callToken);
      // A call whose audio runs on Fast Connect channels can live without H.245, so only one that
      // still needs its channels opened this way is ended.
      if (NeedsH245Channels())
        ClearCall(EndedByTransportFail, Q931::TimerExpiry);
    }
    return;
  }
  {
    PWaitAndSignal lock(controlMutex);
    // Until controlChannel is set, StopControlChannel cannot see this transport and so cannot
    // close it; it has to be done here.
    if (controlClosing) {
      transport->Close();
      return;
    }
    transport->SetWriteTimeout(PeerWriteTimeout);
    // Sent in the order queued, and before the channel is published under the same lock, so a
    // writer that takes controlMutex cannot get ahead of the queue. The write timeout is set first
    // because the lock is held during these writes.
    for (const auto& pdu : pendingControl)
      transport->WritePDU(PBYTEArray(pdu.data(), pdu.size()));
    pendingControl.clear();
    controlChannel = transport;
    controlConnected = true;
  }
  PTRACE(3, "H245\tH.245 connection of " << callToken << " with " << transport->GetRemoteText());
  StartControlProcedures();
  while (!controlClosing) {
    // The short timeout lets the loop look at controlClosing about once a second. A timeout alone
    // does not end the connection; any other read failure does.
    transport->SetReadTimeout(PTimeInterval(1000));
    PBYTEArray raw;
    if (transport->ReadPDU(raw)) {
      h245->HandlePDUs(raw.data(), raw.size());
      continue;
    }
    if (!transport->IsTimedOut())
      break;
  }
  // Losing the connection ends a call that is still up. If the call is already clearing, the
  // release is finished instead of waiting for an answer. With controlClosing set neither is done,
  // as StopControlChannel is already waiting for this thread.
  if (!controlClosing && !clearing) {
    PTRACE(2, "H245\tH.245 connection of " << callToken << " ended");
    ClearCall(EndedByTransportFail, Q931::TemporaryFailure);
  } else if (!controlClosing)
    FinishRelease();  // no answer can come on it any more
}

// The flag is set before the sockets are closed, so that ControlMain, woken by a failing Accept or
// read, sees a wanted end and does not clear the call. It must not be called on the control
// thread, which would wait for itself.
void H323Connection::StopControlChannel() {
  PThread* thread;
  {
    PWaitAndSignal lock(controlMutex);
    controlClosing = true;
    if (controlListener != nullptr)
      controlListener->Close();
    if (controlChannel != nullptr) {
      controlChannel->ShutdownWrite();
      controlChannel->Close();
    }
    // Taken out under the lock, so a second call finds no thread to wait for or delete. The wait
    // itself runs without controlMutex, since ControlMain may still need it on its way out.
    thread = controlThread;
    controlThread = nullptr;
  }
  if (thread != nullptr) {
    thread->WaitForTermination();
    delete thread;
  }
}
