// <transfer>: the call is handed to another destination. Only blind
// transfers are made: the item's prompts play, the telephony beneath the
// session (TransferCall) asks the caller's endpoint to call the destination
// itself, and connection.disconnect.transfer ends the dialog. Bridge and
// consultation transfers are error.unsupported.transfer.bridge and
// .consultation. A transfer that cannot be made counts as visited (its
// variable true), so that a dialog whose handler does not leave goes on
// rather than trying it again for ever.
#include "kalclass/vxml.h"

namespace {

// The longest the transfer's prompts are waited for.
constexpr int MaxPromptWaitMs = 120000;
// The outgoing channel makes up to 8 frames (of 30 ms at most) ahead of
// the media clock: once the queue is done, that long again until the last
// of the prompts has left, before the caller is sent on and hangs up.
constexpr int FramesAheadMs = 8 * 30 + 60;
constexpr int PromptPollMs = 20;

}  // namespace

bool PVXMLSession::TransferCall(const PString& destination, PString& error)
{
  PTRACE(2, "PVXML\tNo call to transfer to " << destination);
  error = "error.unsupported.transfer.blind";
  return false;
}

void PVXMLSession::CollectTransfer(PXMLElement& item)
{
  // VoiceXML 2.1 says which kind by type; 2.0 by bridge (false: blind).
  PCaselessString type = item.GetAttribute("type").Trim();
  const bool hasType = item.HasAttribute("type");
  if (hasType && item.HasAttribute("bridge")) {
    MarkItemDone(item, "true");
    Throw("error.badfetch", "<transfer> with both type and bridge");
    return;
  }
  if (!hasType)
    type = PCaselessString(item.GetAttribute("bridge").Trim()) == "true" ? "bridge" : "blind";
  if (type != "blind") {
    MarkItemDone(item, "true");
    if (type == "bridge" || type == "consultation")
      Throw("error.unsupported.transfer." + PString(type.ToLower()), "only blind transfers are made");
    else
      Throw("error.badfetch", "<transfer> of type \"" + type + "\"");
    return;
  }
  if (item.HasAttribute("dest") == item.HasAttribute("destexpr")) {
    MarkItemDone(item, "true");
    Throw("error.badfetch", "<transfer> needs one of dest and destexpr");
    return;
  }
  PString destination;
  if (!GetAttributeOrExpr(item, "dest", "destexpr", destination)) {
    MarkItemDone(item, "true");
    return;  // error.semantic is thrown
  }
  transferItem = &item;
  transferDestination = destination.Trim();
  GetScript().ResetScope(PVXMLScript::Anonymous);
  QueuePrompts(&item, After::TransferPrompts);
}

void PVXMLSession::BeginTransfer()
{
  PXMLElement* item = transferItem;
  transferItem = nullptr;
  if (item == nullptr)
    return;

  // The caller hears the prompts before being sent on: they are queued,
  // and this step waits (off the media threads) until they have played.
  for (int waited = 0; IsPlaying() && !closing && waited < MaxPromptWaitMs; waited += PromptPollMs)
    PThread::Sleep(PTimeInterval(PromptPollMs));
  PThread::Sleep(PTimeInterval(FramesAheadMs));
  if (closing)
    return;

  PString error;
  if (!TransferCall(transferDestination, error)) {
    MarkItemDone(*item, "true");
    Throw(error, "cannot transfer to " + transferDestination);
    return;
  }
  // Blind: whether the far end answers is not known here.
  MarkItemDone(*item, "'unknown'");
  Throw("connection.disconnect.transfer", transferDestination);
}
