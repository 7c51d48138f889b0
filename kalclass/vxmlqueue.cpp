// The items of the play queue.
#include <memory>

#include "kalclass/httpclient.h"
#include "kalclass/memfile.h"
#include "kalclass/vxml.h"

// ---------------------------------------------------------------- queue items

bool PVXMLQueueFilenameItem::Play(PVXMLOutgoingChannel& outgoingChannel)
{
  // The last four characters decide: "a.wav" is opened as a WAV file, while the bytes of "a.raw"
  // go to the channel as they are.
  if (!(filename.Right(4) *= ".wav")) {
    auto file = std::make_unique<PFile>();
    if (!file->Open(filename, PFile::ReadOnly)) {
      PTRACE(3, "PVXML\tCannot open file \"" << filename << '"');
      return false;
    }
    PTRACE(3, "PVXML\tPlaying file \"" << filename << '"');
    // release() gives the file up to the channel; on the failing paths the unique_ptr still
    // deletes it.
    return outgoingChannel.SetReadChannel(file.release(), true);
  }

  std::unique_ptr<PWAVFile> file(outgoingChannel.OpenWAVFile(filename));
  if (file == nullptr) {
    PTRACE(3, "PVXML\tCannot open outgoing WAV file");
    return false;
  }
  if (!file->IsOpen()) {
    PTRACE(3, "PVXML\tCannot open file \"" << filename << '"');
    return false;
  }
  PTRACE(3, "PVXML\tPlaying file \"" << filename << '"');
  return outgoingChannel.SetReadChannel(file.release(), true);
}

void PVXMLQueueFilenameItem::OnStop()
{
  // OnFlush comes through here too, so the file may already be gone.
  if (autoDelete && PFile::Exists(filename)) {
    PTRACE(3, "PVXML\tDeleting file \"" << filename << '"');
    PFile::Remove(filename);
  }
}

bool PVXMLQueueDataItem::Play(PVXMLOutgoingChannel& outgoingChannel)
{
  PTRACE(3, "PVXML\tPlaying " << data.size() << " bytes");
  // A new memory file for each Play, so a repeated item is read from its start again.
  return outgoingChannel.SetReadChannel(new PMemoryFile(data), true);
}

bool PVXMLQueueURLItem::Play(PVXMLOutgoingChannel& outgoingChannel)
{
  auto client = std::make_unique<PHTTPClient>();
  // Set before GetDocument, which waits for the server.
  client->SetReadTimeout(PVXMLSession::GetFetchTimeout());
  PMIMEInfo outMIME, replyMIME;
  if (!client->GetDocument(url, outMIME, replyMIME, false)) {
    PTRACE(3, "PVXML\tCannot load resource " << url);
    return false;
  }
  // The client itself becomes the read channel, so the body is played as it arrives; with chunked
  // encoding the chunk sizes would be mixed into the audio.
  if (PCaselessString(replyMIME(PHTTP::TransferEncodingTag, "")) == PHTTP::ChunkedTag) {
    PTRACE(3, "PVXML\tCannot play chunked resource " << url);
    return false;
  }
  return outgoingChannel.SetReadChannel(client.release(), true);
}
