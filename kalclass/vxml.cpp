// The VoiceXML session: opening and closing its channels, input and hooks.
#include "kalclass/vxml.h"

#include "kalclass/httpclient.h"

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

  if (out == nullptr && in == nullptr) {
    // Channels another Close has taken are closed and deleted by that one:
    // deleting them here too would free them under its feet (both codecs of
    // a call close the session at once when it ends). What a Close from
    // inside a channel left is deleted now.
    if (inside || !channelsPendingDelete.exchange(false))
      return SetErrorValues(NotOpen, EBADF);
    return PIndirectChannel::Close();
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

// ---------------------------------------------------------------- input, hooks

bool PVXMLSession::OnUserInput(const PString& input)
{
  PWaitAndSignal m(sessionMutex);
  if (grammar == nullptr) {
    // A key ends a recording that dtmfterm lets it end.
    if (recordPhase != RecordPhase::Recording || input.IsEmpty() || recordItem == nullptr ||
        PCaselessString(recordItem->GetAttribute("dtmfterm")) == "false" || !recordKey.IsEmpty())
      return false;
    recordKey = input.Left(1);
    inputArrived = true;
    Execute();
    return true;
  }
  if (!grammar->OnUserInput(input)) {
    // Keys that do not complete it yet: the step restarts the timers.
    inputArrived = true;
    Execute();
    return false;
  }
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

void PVXMLSession::OnDialogEntered(const PURL&, const PString&)
{
}
