// <record>: the caller's audio into a WAV file, after the item's prompts
// and a beep, until a key (dtmfterm), the final silence after speech, or
// the maximum time. The file's URL is the item's value; name$ has the
// duration, size, termchar and maxtime. The session removes its
// recordings when it goes, unless the application keeps them.
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "kalclass/cypher.h"
#include "kalclass/vxml.h"
#include "kalclass/vxmlutil.h"

namespace {

// How often a running recording is looked at.
constexpr int RecordTick = 100;
// Sample magnitude above which the caller counts as speaking.
constexpr int SoundLevel = 1000;

PBYTEArray Beep()
{
  PBYTEArray data(2 * 2000);
  for (size_t i = 0; i < data.size() / 2; ++i) {
    const auto sample = int16_t(8000 * std::sin(2 * M_PI * 880.0 * double(i) / 8000.0));
    data[2 * i] = BYTE(sample & 0xff);
    data[2 * i + 1] = BYTE((sample >> 8) & 0xff);
  }
  return data;
}

// The largest magnitude among the last `msecs` of a PCM recording still
// being written, or -1 when there is not that much yet.
int TailLevel(const PFilePath& path, int msecs)
{
  std::ifstream file(path.c_str(), std::ios::binary | std::ios::ate);
  if (!file)
    return -1;
  const std::streamoff size = file.tellg();
  const std::streamoff bytes = std::streamoff(msecs) * 16;
  if (size < 44 + bytes)
    return -1;
  std::vector<char> tail(static_cast<size_t>(bytes));
  file.seekg(size - bytes);
  if (!file.read(tail.data(), bytes))
    return -1;
  int level = 0;
  for (size_t i = 0; i + 1 < tail.size(); i += 2) {
    const auto sample = int16_t(uint8_t(tail[i]) | (uint8_t(tail[i + 1]) << 8));
    level = std::max(level, std::abs(int(sample)));
  }
  return level;
}

}  // namespace

void PVXMLSession::CollectRecord(PXMLElement& item)
{
  const PCaselessString type = item.GetAttribute("type").Trim();
  if (!type.IsEmpty() && type != "audio/wav" && type != "audio/x-wav") {
    MarkItemDone(item, "undefined");
    Throw("error.unsupported.format", "recording type " + type);
    return;
  }
  if (incomingChannel == nullptr) {
    Throw("error.noresource", "no audio to record");
    return;
  }
  recordItem = &item;
  GetScript().ResetScope(PVXMLScript::Anonymous);
  QueuePrompts(&item, After::RecordPrompts);
}

void PVXMLSession::BeginRecording()
{
  if (recordItem == nullptr)
    return;
  const PCaselessString beep = recordItem->GetAttribute("beep");
  if ((beep == "true") && outgoingChannel != nullptr && outgoingChannel->IsPCM())
    PlayData(Beep());
  // The recording starts in the next step, once the beep has been heard.
  recordPhase = RecordPhase::Beep;
}

void PVXMLSession::RecordStep()
{
  PXMLElement& item = *recordItem;
  if (recordPhase == RecordPhase::Beep) {
    const PString dir = PFilePath::GetTempDirectory();
    PRandomGenerator random;
    bool created = false;
    for (int attempt = 0; attempt < 100 && !created; ++attempt) {
      recordFile = PFilePath(dir, PString::Printf("rec_%i.wav", int(random.Generate() % 1000000)));
      PFile file;
      file.SetPermissions(0600);
      created = file.Open(recordFile, PFile::WriteOnly, PFile::Create | PFile::Exclusive);
    }
    const PFilePath actual = incomingChannel != nullptr ? PFilePath(incomingChannel->MakeCodecFileName(recordFile))
                                                        : recordFile;
    if (actual != recordFile)
      PFile::Remove(recordFile);
    recordFile = actual;
    if (!created || !StartRecording(recordFile)) {
      PFile::Remove(recordFile);
      recordPhase = RecordPhase::None;
      recordItem = nullptr;
      MarkItemDone(item, "undefined");
      Throw("error.noresource", "cannot record");
      return;
    }
    recordings.insert(PURL(recordFile).AsString());
    PTRACE(3, "PVXML\tRecording " << GetItemName(item) << " into " << recordFile);
    recordStart = PTime();
    recordKey.MakeEmpty();
    recordHeardSound = false;
    recordPhase = RecordPhase::Recording;
    PlaySilence(RecordTick);
    return;
  }

  const int64_t elapsed = (PTime() - recordStart).GetMilliSeconds();
  const int maxTime = item.HasAttribute("maxtime") ? std::max(1, PVXMLUtil::ParseDuration(item.GetAttribute("maxtime")))
                                                   : 60000;
  const int finalSilence = item.HasAttribute("finalsilence")
                               ? std::max(1, PVXMLUtil::ParseDuration(item.GetAttribute("finalsilence")))
                               : 4000;
  const int noInput = GetPropertyDuration("timeout", 10000);
  PString key;
  {
    PWaitAndSignal m(sessionMutex);
    key = recordKey;
  }
  if (!key.IsEmpty()) {
    FinishRecording(false, key, false);
    return;
  }
  if (elapsed >= maxTime) {
    FinishRecording(true, PString(), false);
    return;
  }
  // Speech, then the final silence; or nothing at all for the no-input time.
  if (outgoingChannel != nullptr && outgoingChannel->IsPCM()) {
    const int recent = TailLevel(recordFile, RecordTick);
    if (recent > SoundLevel)
      recordHeardSound = true;
    if (recordHeardSound && elapsed > finalSilence) {
      const int level = TailLevel(recordFile, finalSilence);
      if (level >= 0 && level <= SoundLevel) {
        FinishRecording(false, PString(), false);
        return;
      }
    }
    if (!recordHeardSound && elapsed >= noInput) {
      FinishRecording(false, PString(), true);
      return;
    }
  }
  PlaySilence(PINDEX(std::min<int64_t>(RecordTick, maxTime - elapsed)));
}

void PVXMLSession::FinishRecording(bool maxTime, const PString& termChar, bool heardNothing)
{
  PXMLElement& item = *recordItem;
  EndRecording();
  recordPhase = RecordPhase::None;
  recordItem = nullptr;
  const PString url = PURL(recordFile).AsString();
  if (heardNothing) {
    PTRACE(3, "PVXML\tNothing heard for " << GetItemName(item));
    PFile::Remove(recordFile);
    recordings.erase(url);
    Throw("noinput");
    return;
  }

  PFileInfo info;
  const int64_t size = PFile::GetInfo(recordFile, info) ? int64_t(info.size) : 0;
  const bool pcm = outgoingChannel == nullptr || outgoingChannel->IsPCM();
  // 16 bytes a millisecond in PCM; G.723.1 keeps a 24-byte record per 30 ms.
  const int64_t data = std::max<int64_t>(0, size - 44);
  const int64_t duration = pcm ? data / 16 : data / 24 * 30;
  const PString name = GetItemName(item);
  PTRACE(3, "PVXML\tRecorded " << name << ": " << duration << " ms, " << size << " bytes"
                               << (maxTime ? ", maximum time" : "") << (termChar.IsEmpty() ? "" : ", key " + termChar));
  MarkItemDone(item, PVXMLScript::Quote(url));
  PString error;
  PVXMLScript& engine = GetScript();
  if (!engine.Declare(name + "$", PString::Printf("({duration: %lld, size: %lld, termchar: %s, maxtime: %s})",
                                                  (long long)duration, (long long)size,
                                                  termChar.IsEmpty() ? "null" : PVXMLScript::Quote(termChar).c_str(),
                                                  maxTime ? "true" : "false"),
                      PVXMLScript::Dialog, error))
    PTRACE(2, "PVXML\tCannot set " << name << "$: " << error);
  RunFilled(&item);
}
