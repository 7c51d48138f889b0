// The audio channels that the codec reads and writes.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "kalclass/vxml.h"

namespace {

PINDEX G7231FrameLength(BYTE first)
{
  static constexpr PINDEX lengths[4] = {24, 20, 4, 1};
  return lengths[first & 3];
}

// The feeder threads of driven channels: they do what may wait (reading a
// prompt, fetching one, the session's lock, writing a recording) so that
// the media clock's threads never do. There are always a few; when every
// one is busy and work waits, another is started, up to a limit, and those
// beyond the few end after a while without work.
class AudioFeeder {
 public:
  static AudioFeeder& Instance()
  {
    // Lives as long as the process, as the calls it serves may.
    static AudioFeeder* feeder = new AudioFeeder;
    return *feeder;
  }

  // False, and nothing queued, when the lock is taken: a driven reader
  // must not wait for a feeder thread that may be preempted holding it.
  bool Post(PVXMLChannel* channel)
  {
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock())
      return false;
    // A thread at work takes what was queued meanwhile before it waits:
    // only a queue that was empty needs one woken.
    const bool wake = queue.empty();
    queue.push_back(channel);
    if (wake)
      ready.notify_one();
    return true;
  }

  // Forgets the channel's requests and waits until no thread serves it.
  void Cancel(PVXMLChannel* channel)
  {
    std::unique_lock<std::mutex> lock(mutex);
    std::erase(queue, channel);
    done.wait(lock, [this, channel] {
      return std::find(serving.begin(), serving.end(), channel) == serving.end() ||
             std::find(serving.begin(), serving.end(), channel) - serving.begin() == Self();
    });
  }

 private:
  static constexpr unsigned KeptThreads = 2;
  static constexpr unsigned MaxThreads = 64;
  static constexpr PINDEX StackSize = 256 * 1024;
  static constexpr std::chrono::seconds IdleLife{30};

  AudioFeeder()
  {
    serving.reserve(MaxThreads);
    std::lock_guard<std::mutex> lock(mutex);
    for (unsigned i = 0; i < KeptThreads; i++)
      StartThread();
  }

  // The index of the calling feeder thread, or -1.
  static std::ptrdiff_t& SelfIndex()
  {
    static thread_local std::ptrdiff_t index = -1;
    return index;
  }
  static std::ptrdiff_t Self() { return SelfIndex(); }

  // Under `mutex`.
  void StartThread()
  {
    if (serving.size() >= MaxThreads)
      return;
    const size_t index = serving.size();
    serving.push_back(nullptr);
    threads++;
    PThread* thread = PThread::Create(PNotifier([this, index](PObject&, INT) { Main(index); }), 0,
                                      PThread::AutoDeleteThread, PThread::NormalPriority, "VXML Feeder", StackSize);
    if (thread == nullptr) {
      serving.pop_back();
      threads--;
    }
  }

  void Main(size_t index)
  {
    SelfIndex() = std::ptrdiff_t(index);
    std::unique_lock<std::mutex> lock(mutex);
    idle++;
    auto idleSince = std::chrono::steady_clock::now();
    for (;;) {
      if (queue.empty()) {
        // Threads started for a rush end when it has been over for a while;
        // the last one started goes first, so that the indices stay dense,
        // and wakes the one before it, which may have waited long enough
        // too: a rush of any size is gone together.
        const auto expiry = idleSince + IdleLife;
        const unsigned seen = endings;
        const auto wanted = [this, seen] { return !queue.empty() || endings != seen; };
        if (std::chrono::steady_clock::now() < expiry)
          ready.wait_until(lock, expiry, wanted);
        else if (index < KeptThreads || index + 1 != serving.size())
          ready.wait(lock, wanted);
        if (queue.empty() && index >= KeptThreads && index + 1 == serving.size() &&
            std::chrono::steady_clock::now() >= expiry) {
          serving.pop_back();
          threads--;
          idle--;
          endings++;
          ready.notify_all();
          return;
        }
        continue;
      }
      PVXMLChannel* channel = queue.front();
      queue.pop_front();
      idle--;
      if (idle == 0 && !queue.empty())
        StartThread();
      serving[index] = channel;
      lock.unlock();
      channel->ServeFeed();
      lock.lock();
      serving[index] = nullptr;
      idle++;
      idleSince = std::chrono::steady_clock::now();
      done.notify_all();
    }
  }

  std::mutex mutex;
  std::condition_variable ready;
  std::condition_variable done;
  std::deque<PVXMLChannel*> queue;
  std::vector<PVXMLChannel*> serving;  // by thread index
  unsigned threads = 0;
  unsigned idle = 0;
  unsigned endings = 0;  // threads ended since start: wakes the one before
};

}  // namespace

// ---------------------------------------------------------------- channels

PVXMLChannel::PVXMLChannel(PVXMLSession& vxml, bool isIncoming)
    : vxml(vxml), isIncoming(isIncoming)
{
}

PVXMLChannel::~PVXMLChannel() = default;

void PVXMLChannel::RequestFeed()
{
  // Not posted now: asked again at the next frame.
  if (!feedRequested.exchange(true) && !AudioFeeder::Instance().Post(this))
    feedRequested = false;
}

void PVXMLChannel::ServeFeed()
{
  feedRequested = false;
  PWaitAndSignal m(channelMutex);
  if (!closed)
    FeedLocked();
}

void PVXMLChannel::StopFeeding()
{
  {
    PWaitAndSignal m(channelMutex);
    closed = true;
  }
  if (driven)
    AudioFeeder::Instance().Cancel(this);
}

bool PVXMLChannel::Close()
{
  PWaitAndSignal m(channelMutex);
  PIndirectChannel::Close();
  closed = true;
  return true;
}

PVXMLOutgoingChannel::PVXMLOutgoingChannel(PVXMLSession& vxml)
    : PVXMLChannel(vxml, false)
{
  frameBuffer.SetSize(1024);
}

PVXMLOutgoingChannel::~PVXMLOutgoingChannel()
{
  FlushQueue();
}

bool PVXMLOutgoingChannel::Close()
{
  PWaitAndSignal m(channelMutex);
  closed = true;
  playing = false;
  pauseRemaining = 0;
  DropReadAhead();
  PIndirectChannel::Close();
  return true;
}

PWAVFile* PVXMLOutgoingChannel::OpenWAVFile(const PFilePath& name)
{
  const PFilePath path = MakeCodecFileName(name);
  PWAVFile* file = vxml.CreateWAVFile(path, PFile::ReadOnly, PFile::ModeDefault, GetWAVFormatTag());
  if (!CheckWAVFile(file)) {
    delete file;
    return nullptr;
  }
  return file;
}

bool PVXMLOutgoingChannel::CopyFrame(void* buffer, PINDEX amount)
{
  if (frameOffs + amount > frameLen) {
    std::cerr << "Reading past end of frame:offs=" << frameOffs << ",amt=" << amount << ",len=" << frameLen
              << std::endl;
    copiedCount = 0;
    return true;
  }
  std::memcpy(buffer, frameBuffer.data() + frameOffs, amount);
  frameOffs += amount;
  copiedCount = amount;
  return frameOffs == frameLen;
}

bool PVXMLOutgoingChannel::ExecuteSession()
{
  PWaitAndSignal m(vxml.GetSessionMutex());
  return vxml.Execute();
}

PINDEX PVXMLOutgoingChannel::ReadAttached(BYTE* buffer, PINDEX length)
{
  if (readAhead.size() < size_t(ReadAheadSize))
    readAhead.SetSize(ReadAheadSize);
  PINDEX done = 0;
  while (done < length) {
    if (readAheadPos < readAheadLen) {
      const PINDEX n = std::min(length - done, readAheadLen - readAheadPos);
      std::memcpy(buffer + done, readAhead.data() + readAheadPos, size_t(n));
      readAheadPos += n;
      done += n;
      continue;
    }
    // The attached audio is read directly: this channel's own last count
    // is its reader's, who may be on another thread.
    PINDEX got = 0;
    {
      PReadWaitAndSignal lock(channelPointerMutex);
      if (readChannel != nullptr && readChannel->Read(readAhead.data(), ReadAheadSize))
        got = readChannel->GetLastReadCount();
    }
    if (got <= 0)
      break;
    readAheadLen = got;
    readAheadPos = 0;
  }
  return done;
}

bool PVXMLOutgoingChannel::Read(void* buffer, PINDEX amount)
{
  PWaitAndSignal m(channelMutex);
  bool frameDone = false;
  bool idle = false;
  const bool ok = ReadLocked(buffer, amount, frameDone, idle);
  lastReadCount = copiedCount;
  if (!ok)
    return false;
  if (frameDone)
    PaceFrame(amount);
  return true;
}

bool PVXMLOutgoingChannel::ReadLocked(void* buffer, PINDEX amount, bool& frameDone, bool& idle)
{
  frameDone = false;
  idle = false;
  copiedCount = 0;
  if (closed) {
    SetErrorValues(NotOpen, 0, LastReadError);
    return false;
  }
  if (amount == 0)
    return true;
  if (amount > MaxFrameSize) {
    PTRACE(2, "PVXML\tRefused read of " << amount << " bytes");
    SetErrorValues(BadParameter, 0, LastReadError);
    return false;
  }
  if (frameBuffer.size() < std::max<PINDEX>(1024, amount))
    frameBuffer.SetSize(std::max<PINDEX>(1024, amount));

  bool done = false;
  if (frameOffs < frameLen)
    done = CopyFrame(buffer, amount);
  else {
    bool silence = false;
    if (pauseRemaining > 0) {
      pauseRemaining -= FrameTime(amount);
      silence = true;
    }
    else if (silentCount > 0) {
      --silentCount;
      silence = true;
    }
    else {
      if (GetReadChannel() == nullptr) {
        queueMutex.Wait();
        PVXMLQueueItem* item = playQueue.Peek();
        if (item == nullptr) {
          queueMutex.Signal();
          if (!ExecuteSession())
            return false;
          silence = true;
          idle = true;
        }
        else {
          item->OnStart();
          DropReadAhead();
          item->Play(*this);
          totalData = 0;
          playing = true;
          queueMutex.Signal();
        }
      }

      if (!silence) {
        if (FillFrame(amount)) {
          frameDone = CopyFrame(buffer, amount);
          totalData += frameLen;
          return true;
        }
        FinishItem();
        // This frame's silence is the first of the pause, if there is one.
        if (pauseRemaining > 0)
          pauseRemaining -= FrameTime(amount);
        bool nowIdle;
        {
          PWaitAndSignal q(queueMutex);
          nowIdle = pauseRemaining <= 0 && playQueue.IsEmpty();
        }
        if (nowIdle && !ExecuteSession())
          return false;
        silence = true;
        idle = nowIdle;
      }
    }
    MakeSilenceFrame(amount);
    done = CopyFrame(buffer, amount);
  }

  frameDone = done;
  return true;
}

bool PVXMLOutgoingChannel::StartDriven(bool reading)
{
  if (!reading)
    return false;
  PWaitAndSignal m(channelMutex);
  if (closed)
    return false;
  if (ring == nullptr)
    ring = std::make_unique<FrameRing>();
  // Made here rather than by the first request, on the media clock's thread.
  AudioFeeder::Instance();
  driven = true;
  return true;
}

PChannel::DrivenResult PVXMLOutgoingChannel::ReadDriven(void* buffer, PINDEX amount)
{
  lastReadCount = 0;
  if (closed || drivenEnded || !driven)
    return DrivenEnded;
  if (amount <= 0 || amount > FrameRing::SlotSize)
    return DrivenNoFrame;
  FrameRing& frames = *ring;
  if (dropCurrent.exchange(false))
    currentOffset = currentLength;
  if (currentOffset >= currentLength) {
    drivenAmount = amount;
    uint32_t head = frames.head.load(std::memory_order_relaxed);
    const uint32_t drop = frames.dropBefore.load(std::memory_order_acquire);
    if (int32_t(drop - head) > 0)
      head = drop;
    const uint32_t tail = frames.tail.load(std::memory_order_acquire);
    if (head == tail) {
      frames.head.store(head, std::memory_order_release);
      RequestFeed();
      return DrivenNoFrame;
    }
    const unsigned slot = head % FrameRing::Slots;
    const PINDEX length = frames.lengths[slot];
    if (length == FrameRing::EndMark) {
      drivenEnded = true;
      return DrivenEnded;
    }
    std::memcpy(current.data(), frames.data[slot].data(), size_t(length));
    currentLength = length;
    currentOffset = 0;
    frames.head.store(head + 1, std::memory_order_release);
    // Refill in batches, while half is still ahead.
    if (tail - (head + 1) <= FrameRing::Slots / 2)
      RequestFeed();
  }
  if (currentOffset + amount > currentLength) {
    // The codec does not follow the frames: this one is dropped.
    currentOffset = currentLength;
    return DrivenNoFrame;
  }
  std::memcpy(buffer, current.data() + currentOffset, size_t(amount));
  currentOffset += amount;
  lastReadCount = amount;
  return DrivenDone;
}

void PVXMLOutgoingChannel::FeedLocked()
{
  FrameRing& frames = *ring;
  const PINDEX amount = drivenAmount.load();
  if (amount <= 0)
    return;
  for (;;) {
    const uint32_t tail = frames.tail.load(std::memory_order_relaxed);
    // Counted from the taker's place, not from a flush's: it may still be
    // copying a slot that is being dropped.
    const uint32_t head = frames.head.load(std::memory_order_acquire);
    if (tail - head >= FrameRing::Slots)
      return;
    const unsigned slot = tail % FrameRing::Slots;
    BYTE* data = frames.data[slot].data();
    bool frameDone = false;
    bool idle = false;
    // A PCM frame is what the codec reads at once; a G.723.1 frame is read
    // from its first byte on, its length told by that byte.
    if (!ReadLocked(data, IsPCM() ? amount : 1, frameDone, idle)) {
      frames.lengths[slot] = FrameRing::EndMark;
      frames.tail.store(tail + 1, std::memory_order_release);
      return;
    }
    PINDEX length = copiedCount;
    if (!frameDone && frameOffs < frameLen && frameLen - frameOffs <= FrameRing::SlotSize - length) {
      const PINDEX rest = frameLen - frameOffs;
      CopyFrame(data + length, rest);
      length += rest;
    }
    frameOffs = frameLen;
    copiedCount = 0;
    // Silence because nothing plays is not made ahead: the clock's own
    // silence covers it, and a prompt queued now is heard at once.
    if (idle || length == 0)
      return;
    frames.lengths[slot] = length;
    frames.tail.store(tail + 1, std::memory_order_release);
  }
}

void PVXMLOutgoingChannel::FinishItem()
{
  playing = false;
  PTRACE(3, "PVXML\tFinished playing " << totalData << " bytes");
  DropReadAhead();
  if (PChannel* audio = Detach(ShutdownRead)) {
    audio->Close();
    delete audio;
  }

  int itemDelay = 0;
  {
    PWaitAndSignal q(queueMutex);
    PVXMLQueueItem* item = playQueue.Peek();
    if (!PAssert(item != nullptr, "Finished an item that is not queued"))
      return;
    // A repeat count of 0 plays like 1: the item has been played once now.
    --item->repeat;
    itemDelay = item->delay;
    if (item->repeat <= 0) {
      item->OnStop();
      delete playQueue.Dequeue();
    }
  }

  if (itemDelay > 0) {
    PTRACE(3, "PVXML\tDelaying for " << itemDelay);
    pauseRemaining = itemDelay;
  }
}

void PVXMLOutgoingChannel::QueueFile(const PFilePath& filename, PINDEX repeat, PINDEX delay, bool autoDelete)
{
  PTRACE(3, "PVXML\tEnqueueing file " << filename << " for playing");
  QueueItem(new PVXMLQueueFilenameItem(filename, repeat, delay, autoDelete));
}

void PVXMLOutgoingChannel::QueueResource(const PURL& url, PINDEX repeat, PINDEX delay)
{
  PTRACE(3, "PVXML\tEnqueueing resource " << url << " for playing");
  QueueItem(new PVXMLQueueURLItem(url, repeat, delay));
}

void PVXMLOutgoingChannel::QueueData(const PBYTEArray& data, PINDEX repeat, PINDEX delay)
{
  PTRACE(3, "PVXML\tEnqueueing " << data.size() << " bytes for playing");
  QueueItem(new PVXMLQueueDataItem(data, repeat, delay));
}

void PVXMLOutgoingChannel::QueueItem(PVXMLQueueItem* item)
{
  PWaitAndSignal q(queueMutex);
  playQueue.Enqueue(item);
}

void PVXMLOutgoingChannel::FlushQueue()
{
  PWaitAndSignal m(channelMutex);

  DropReadAhead();
  if (PChannel* audio = Detach(ShutdownRead)) {
    audio->Close();
    delete audio;
  }
  playing = false;
  // The pause after the last item goes too: what follows a flush is meant
  // to be heard at once.
  pauseRemaining = 0;
  frameOffs = frameLen = 0;
  // So do the frames made ahead.
  if (ring != nullptr) {
    ring->dropBefore.store(ring->tail.load(), std::memory_order_release);
    dropCurrent = true;
  }

  PWaitAndSignal q(queueMutex);
  while (PVXMLQueueItem* item = playQueue.Dequeue()) {
    item->OnFlush();
    delete item;
  }
}

bool PVXMLOutgoingChannel::IsPlaying() const
{
  PWaitAndSignal q(queueMutex);
  return !playQueue.IsEmpty() || playing;
}

void PVXMLOutgoingChannelPCM::PaceFrame(PINDEX amount)
{
  delay.Delay(int(amount / 16));
}

bool PVXMLOutgoingChannelPCM::FillFrame(PINDEX amount)
{
  frameOffs = 0;
  frameLen = amount;
  const PINDEX got = ReadAttached(frameBuffer.data(), amount);
  if (got < amount)
    std::memset(frameBuffer.data() + got, 0, amount - got);
  return got > 0;
}

void PVXMLOutgoingChannelPCM::MakeSilenceFrame(PINDEX amount)
{
  frameOffs = 0;
  frameLen = amount;
  std::memset(frameBuffer.data(), 0, amount);
}

PVXMLOutgoingChannel::HeaderCheck PVXMLOutgoingChannel::CheckWAVHeader(PWAVFile* file)
{
  if (file == nullptr)
    return HeaderRefused;
  // A file that did not open is left to the caller, which says so.
  if (!file->IsOpen())
    return HeaderNotOpen;
  if (!file->IsValid()) {
    PTRACE(1, "PVXML\t" << file->GetFilePath() << " wav file header invalid");
    return HeaderRefused;
  }
  return HeaderParsed;
}

bool PVXMLOutgoingChannelPCM::CheckWAVFile(PWAVFile* file)
{
  const HeaderCheck header = CheckWAVHeader(file);
  if (header != HeaderParsed)
    return header == HeaderNotOpen;

  const PFilePath& path = file->GetFilePath();
  if (file->GetFormat() != PWAVFile::WAVFormatPCM) {
    PTRACE(1, "PVXML\t" << path << " is not a PCM format wav file");
    PTRACE(1, "PVXML\tIt is format " << file->GetFormat());
    return false;
  }
  if (file->GetSampleSize() != 16 || file->GetChannels() != 1 || file->GetSampleRate() != 8000) {
    PTRACE(1, "PVXML\t" << path << " is not a 16 Bit, Mono, 8000 Hz (8Khz) PCM wav file");
    PTRACE(1, "PVXML\tIt is " << file->GetSampleSize() << " bits, " << (file->GetChannels() == 1 ? "mono " : "stereo ")
                              << file->GetSampleRate() << " Hz");
    return false;
  }
  return true;
}

namespace {

// welcome.wav -> welcome_g7231.wav; only the file name part is looked at.
PString G7231FileName(const PString& name)
{
  static const PString suffix = "_g7231";
  const PINDEX slash = name.FindLast('/');
  const PINDEX dot = name.FindLast('.');
  if (dot == P_MAX_INDEX || (slash != P_MAX_INDEX && dot < slash)) {
    if (name.GetLength() >= suffix.GetLength() && name.Right(suffix.GetLength()) == suffix)
      return name;
    return name + suffix;
  }
  PString base = name.Left(dot);
  if (!(base.GetLength() >= suffix.GetLength() && base.Right(suffix.GetLength()) == suffix))
    base += suffix;
  return base + name.Mid(dot);
}

}  // namespace

PString PVXMLOutgoingChannelG7231::MakeCodecFileName(const PString& name) const
{
  return G7231FileName(name);
}

PString PVXMLIncomingChannelG7231::MakeCodecFileName(const PString& name) const
{
  return G7231FileName(name);
}

void PVXMLOutgoingChannelG7231::PaceFrame(PINDEX)
{
  delay.Delay(30);
}

bool PVXMLOutgoingChannelG7231::FillFrame(PINDEX)
{
  BYTE first;
  if (ReadAttached(&first, 1) != 1)
    return false;
  frameOffs = 0;
  frameLen = G7231FrameLength(first);
  frameBuffer[0] = first;
  if (frameLen > 1 && ReadAttached(frameBuffer.data() + 1, frameLen - 1) != frameLen - 1)
    return false;
  // WAV files keep every frame in a record of its own; the rest of a
  // short frame's record is padding, not the next frame.
  PChannel* audio = GetReadChannel();
  if (audio != nullptr && audio->InheritsFrom(PWAVFile::Class()) && frameLen < PWAVFile::G7231RecordSize) {
    BYTE padding[PWAVFile::G7231RecordSize];
    ReadAttached(padding, PWAVFile::G7231RecordSize - frameLen);
  }
  return true;
}

void PVXMLOutgoingChannelG7231::MakeSilenceFrame(PINDEX)
{
  frameOffs = 0;
  frameLen = 4;
  static const BYTE silence[4] = {0x02, 0x00, 0x00, 0x00};
  std::memcpy(frameBuffer.data(), silence, sizeof(silence));
}

bool PVXMLOutgoingChannelG7231::CheckWAVFile(PWAVFile* file)
{
  const HeaderCheck header = CheckWAVHeader(file);
  if (header != HeaderParsed)
    return header == HeaderNotOpen;

  const PFilePath& path = file->GetFilePath();
  if (file->GetFormat() != PWAVFile::WAVFormatMSG7231 && file->GetFormat() != PWAVFile::WAVFormatVivoG7231) {
    PTRACE(1, "PVXML\t" << path << " is not a G.723.1 format wav file");
    PTRACE(1, "PVXML\tIt is format " << file->GetFormat());
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- incoming

PVXMLIncomingChannel::PVXMLIncomingChannel(PVXMLSession& vxml)
    : PVXMLChannel(vxml, true)
{
}

PVXMLIncomingChannel::~PVXMLIncomingChannel()
{
  EndRecording();
}

bool PVXMLIncomingChannel::Close()
{
  PWaitAndSignal m(channelMutex);
  closed = true;
  return true;
}

bool PVXMLIncomingChannel::Write(const void* buffer, PINDEX length)
{
  PWaitAndSignal m(channelMutex);
  lastWriteCount = 0;
  if (closed) {
    SetErrorValues(NotOpen, 0, LastWriteError);
    return false;
  }

  PaceFrame(length);

  if (wavFile != nullptr && wavFile->IsOpen()) {
    const bool ok = WriteFrame(buffer, length);
    lastWriteCount = frameWritten;
    return ok;
  }

  lastWriteCount = length;
  return true;
}

PWAVFile* PVXMLIncomingChannel::OpenWAVFile(const PFilePath& name)
{
  return vxml.CreateWAVFile(MakeCodecFileName(name), PFile::WriteOnly, PFile::ModeDefault, GetWAVFormatTag());
}

bool PVXMLIncomingChannel::StartDriven(bool reading)
{
  if (reading)
    return false;
  PWaitAndSignal m(channelMutex);
  if (closed)
    return false;
  if (ring == nullptr)
    ring = std::make_unique<FrameRing>();
  // Made here rather than by the first request, on the media clock's thread.
  AudioFeeder::Instance();
  driven = true;
  return true;
}

PChannel::DrivenResult PVXMLIncomingChannel::WriteDriven(const void* buffer, PINDEX length)
{
  lastWriteCount = 0;
  if (closed || !driven)
    return DrivenEnded;
  if (!recording) {
    lastWriteCount = length;
    return DrivenDone;
  }
  FrameRing& frames = *ring;
  const uint32_t tail = frames.tail.load(std::memory_order_relaxed);
  if (length <= 0 || length > FrameRing::SlotSize ||
      tail - frames.head.load(std::memory_order_acquire) >= FrameRing::Slots) {
    // The recording's writer is behind: this frame is lost to it.
    RequestFeed();
    return DrivenNoFrame;
  }
  const unsigned slot = tail % FrameRing::Slots;
  std::memcpy(frames.data[slot].data(), buffer, size_t(length));
  frames.lengths[slot] = length;
  frames.tail.store(tail + 1, std::memory_order_release);
  RequestFeed();
  lastWriteCount = length;
  return DrivenDone;
}

void PVXMLIncomingChannel::FeedLocked()
{
  if (ring == nullptr)
    return;
  FrameRing& frames = *ring;
  for (;;) {
    const uint32_t head = frames.head.load(std::memory_order_relaxed);
    if (head == frames.tail.load(std::memory_order_acquire))
      return;
    const unsigned slot = head % FrameRing::Slots;
    if (wavFile != nullptr && wavFile->IsOpen())
      WriteFrame(frames.data[slot].data(), frames.lengths[slot]);
    frames.head.store(head + 1, std::memory_order_release);
  }
}

bool PVXMLIncomingChannel::StartRecording(const PFilePath& name)
{
  {
    PWaitAndSignal m(channelMutex);
    // What was taken in before goes into the recording it was taken for.
    FeedLocked();
    if (wavFile != nullptr) {
      wavFile->Close();
      delete wavFile;
      wavFile = nullptr;
    }
    UpdateRecording();
  }

  bool opened;
  {
    PWaitAndSignal m(channelMutex);
    wavFile = OpenWAVFile(name);
    PTRACE(3, "PVXML\tStarting recording to " << name);
    opened = wavFile != nullptr && wavFile->IsOpen();
    UpdateRecording();
  }

  if (opened)
    return true;
  PTRACE(2, "PVXML\tCannot create record file " << name);
  return false;
}

bool PVXMLIncomingChannel::EndRecording()
{
  PWaitAndSignal m(channelMutex);
  recording = false;
  FeedLocked();
  if (wavFile != nullptr) {
    wavFile->Close();
    delete wavFile;
    wavFile = nullptr;
  }
  return true;
}

bool PVXMLIncomingChannel::IsRecording()
{
  PWaitAndSignal m(channelMutex);
  return wavFile != nullptr;
}

void PVXMLIncomingChannelPCM::PaceFrame(PINDEX amount)
{
  delay.Delay(int(amount / 16));
}

bool PVXMLIncomingChannelPCM::WriteFrame(const void* buffer, PINDEX length)
{
  const bool ok = wavFile->Write(buffer, length);
  frameWritten = wavFile->GetLastWriteCount();
  return ok;
}

void PVXMLIncomingChannelG7231::PaceFrame(PINDEX)
{
  delay.Delay(30);
}

bool PVXMLIncomingChannelG7231::WriteFrame(const void* buffer, PINDEX length)
{
  if (length == 0)
    return true;
  const PINDEX frameLen = G7231FrameLength(*static_cast<const BYTE*>(buffer));
  if (length < frameLen) {
    // Never read past what the codec handed over.
    PTRACE(2, "PVXML\tDropped short G.723.1 frame of " << length << " bytes, expected " << frameLen);
    frameWritten = length;
    return true;
  }
  const bool ok = wavFile->Write(buffer, frameLen);
  frameWritten = length;
  return ok;
}
