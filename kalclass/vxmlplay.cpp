// The session's side of playing: speech synthesis, and audio handed to the
// play queue of the outgoing channel.
#include "kalclass/cypher.h"
#include "kalclass/vxml.h"

// ---------------------------------------------------------------- playing

bool PVXMLSession::CreateSpeechFile(PFilePath& path)
{
  // Creating the file is what claims the name, so a clash among the million possible names just
  // draws again, up to 100 times. The caller then has to remove the file or hand it on.
  const PString dir = PFilePath::GetTempDirectory();
  PRandomGenerator random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path = PFilePath(dir, PString::Printf("tts_%i.wav", int(random.Generate() % 1000000)));
    PFile file;
    // Set before Open, so that the file is created with access for its owner alone.
    file.SetPermissions(0600);
    if (file.Open(path, PFile::WriteOnly, PFile::Create | PFile::Exclusive))
      return true;
    // Only a taken name is worth another draw; other errors would most likely repeat.
    if (file.GetErrorCode() != PChannel::FileExists)
      return false;
  }
  return false;
}

// Speaks the text into a temporary file and queues that. Failures return true as well, so the
// result does not tell whether anything was queued.
bool PVXMLSession::PlayText(const PString& text, PTextToSpeech::TextType type, PINDEX repeat, PINDEX delay)
{
  // Nobody hears it once the caller has hung up.
  if (hungUp)
    return true;
  PWaitAndSignal t(ttsMutex);
  if (textToSpeech == nullptr)
    return true;

  PFilePath path;
  if (!CreateSpeechFile(path)) {
    PTRACE(2, "PVXML\tcannot open file " << path);
    return true;
  }
  if (!textToSpeech->OpenFile(path)) {
    PTRACE(2, "PVXML\tcannot open file " << path);
    // CreateSpeechFile has already made the file, so each way out before PlayFile removes it.
    PFile::Remove(path);
    return true;
  }

  const bool spoken = textToSpeech->Speak(text, type);
  // Called even after a failed Speak, so that the engine is closed before the file is removed.
  const bool synthesised = textToSpeech->Close();
  if (!synthesised)
    PTRACE(2, "PVXML\tcannot close TTS engine");
  if (!spoken)
    PTRACE(2, "PVXML\tcannot speak text using TTS engine");
  if (!spoken || !synthesised) {
    PFile::Remove(path);
    return true;
  }

  // Checked here because PlayFile without a channel queues nothing and still returns true, which
  // would leave the file behind.
  if (outgoingChannel == nullptr || closing) {
    PTRACE(2, "PVXML\tCannot play " << path);
    PFile::Remove(path);
    return true;
  }
  PlayFile(path, repeat, delay, true);
  PTRACE(2, "PVXML\tText queued");
  return true;
}

bool PVXMLSession::PlayFile(const PFilePath& file, PINDEX repeat, PINDEX delay, bool autoDelete)
{
  if (outgoingChannel != nullptr) {
    outgoingChannel->QueueFile(file, repeat, delay, autoDelete);
    loaded = true;
  }
  return true;
}

bool PVXMLSession::PlayData(const PBYTEArray& data, PINDEX repeat, PINDEX delay)
{
  if (outgoingChannel != nullptr) {
    outgoingChannel->QueueData(data, repeat, delay);
    loaded = true;
  }
  return true;
}

bool PVXMLSession::PlayResource(const PURL& url, PINDEX repeat, PINDEX delay)
{
  if (outgoingChannel != nullptr) {
    outgoingChannel->QueueResource(url, repeat, delay);
    loaded = true;
  }
  return true;
}

bool PVXMLSession::PlaySilence(PINDEX msecs)
{
  if (outgoingChannel != nullptr) {
    // Silence is an item without bytes whose delay does the work: 100 queues an empty array, once,
    // with a delay of 100 ms.
    outgoingChannel->QueueData(PBYTEArray(), 1, msecs);
    loaded = true;
  }
  return true;
}

bool PVXMLSession::StartRecording(const PFilePath& file)
{
  return incomingChannel != nullptr && incomingChannel->StartRecording(file);
}

bool PVXMLSession::EndRecording()
{
  return incomingChannel != nullptr && incomingChannel->EndRecording();
}

bool PVXMLSession::IsPlaying() const
{
  return outgoingChannel != nullptr && outgoingChannel->IsPlaying();
}

bool PVXMLSession::IsRecording() const
{
  return incomingChannel != nullptr && incomingChannel->IsRecording();
}

PWAVFile* PVXMLSession::CreateWAVFile(const PFilePath& path, PFile::OpenMode mode, int opts, unsigned format)
{
  return new PWAVFile(path, mode, opts, int(format));
}
