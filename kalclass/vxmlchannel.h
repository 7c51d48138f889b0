// The audio channels of a VoiceXML session: the outgoing one plays the
// queue to the codec, the incoming one takes the caller's audio.
//
// Read by a thread of its own, each channel paces itself with its adaptive
// delay. Driven (StartDriven, see PChannel), a clock outside paces it and
// the channels never make it wait:
//  - the outgoing channel plays the queue a few frames ahead, on a feeder
//    thread, into a ring of frames; ReadDriven hands out the next frame or,
//    when none is ready (nothing is playing), nothing, and the clock sends
//    silence in its place. The dialog goes on as before: when nothing plays,
//    the feeder calls the session's Execute at the frame rate. Flushing the
//    queue drops the frames made ahead too.
//  - the incoming channel drops the caller's audio at once while no
//    recording runs; while one runs, WriteDriven puts the frame in a ring
//    that a feeder thread writes into the recording file.
// Feeder threads are shared by all sessions; one waiting for a slow prompt
// (a fetch) holds up only its own call, as more are started when all are busy.
#pragma once

#include <array>
#include <atomic>
#include <memory>

#include <kalcore/kalcore.h>

#include "kalclass/adaptdelay.h"
#include "kalclass/pwavfile.h"
#include "kalclass/vxmlqueue.h"

class PVXMLSession;

class PVXMLChannel : public PIndirectChannel {
  PCLASSINFO(PVXMLChannel, PIndirectChannel)

 public:
  PVXMLChannel(PVXMLSession& vxml, bool isIncoming);
  ~PVXMLChannel() override;

  bool IsOpen() const override { return !closed; }
  bool Close() override;

  virtual void PaceFrame(PINDEX amount) = 0;
  virtual unsigned GetWAVFormatTag() const = 0;
  virtual bool IsPCM() const = 0;
  virtual PString MakeCodecFileName(const PString& name) const = 0;

  PMutex& GetChannelMutex() { return channelMutex; }

  // Driven use: the work a feeder thread does for the channel, under its
  // lock; nothing once the channel is closed.
  void ServeFeed();

 protected:
  // Asks a feeder thread to serve the channel (once until it does).
  void RequestFeed();
  // Closes the channel and waits until no feeder thread is in it: the first
  // thing every concrete channel's destructor does.
  void StopFeeding();
  virtual void FeedLocked() {}

  // Frames made ahead by one thread and taken by another, without a lock.
  struct FrameRing {
    static constexpr unsigned Slots = 8;
    static constexpr PINDEX SlotSize = 1024;
    static constexpr PINDEX EndMark = -1;
    std::array<std::array<BYTE, SlotSize>, Slots> data;
    std::array<PINDEX, Slots> lengths{};
    std::atomic<uint32_t> head{0};  // next to take
    std::atomic<uint32_t> tail{0};  // next to fill
    // Frames before this are dropped by the taker (a flush).
    std::atomic<uint32_t> dropBefore{0};
    unsigned Count() const { return tail.load(std::memory_order_acquire) - head.load(std::memory_order_acquire); }
  };

  PVXMLSession& vxml;
  bool isIncoming;
  PMutex channelMutex;
  PAdaptiveDelay delay;
  std::atomic<bool> closed{false};
  std::atomic<bool> driven{false};
  std::atomic<bool> feedRequested{false};
  std::unique_ptr<FrameRing> ring;
};

class PVXMLOutgoingChannel : public PVXMLChannel {
  PCLASSINFO(PVXMLOutgoingChannel, PVXMLChannel)

 public:
  explicit PVXMLOutgoingChannel(PVXMLSession& vxml);
  ~PVXMLOutgoingChannel() override;

  bool Read(void* buffer, PINDEX amount) override;
  bool Close() override;
  bool StartDriven(bool reading) override;
  DrivenResult ReadDriven(void* buffer, PINDEX amount) override;

  // A prompt file opened for playing, or null when it is refused.
  virtual PWAVFile* OpenWAVFile(const PFilePath& name);
  // True when the current frame is completely delivered; Read tells how
  // much was copied in its last count.
  virtual bool CopyFrame(void* buffer, PINDEX amount);

  virtual void QueueFile(const PFilePath& filename, PINDEX repeat = 1, PINDEX delay = 0, bool autoDelete = false);
  virtual void QueueResource(const PURL& url, PINDEX repeat = 1, PINDEX delay = 0);
  virtual void QueueData(const PBYTEArray& data, PINDEX repeat = 1, PINDEX delay = 0);
  virtual void QueueItem(PVXMLQueueItem* item);
  virtual void FlushQueue();
  virtual bool IsPlaying() const;

  virtual bool FillFrame(PINDEX amount) = 0;
  virtual void MakeSilenceFrame(PINDEX amount) = 0;
  virtual bool CheckWAVFile(PWAVFile* file) = 0;

  // Largest read the channel serves; larger ones are refused.
  static constexpr PINDEX MaxFrameSize = 16000;

 protected:
  // Reads from the attached audio until `length` bytes or a failure. The
  // audio is read in blocks (a file read per block, not per frame).
  PINDEX ReadAttached(BYTE* buffer, PINDEX length);
  // Forgets what was read ahead of the attached audio (it is changing).
  void DropReadAhead() { readAheadPos = readAheadLen = 0; }
  // Playing of the head item ends: repeats, removal, the pause after it.
  void FinishItem();
  // Milliseconds of audio in a frame of `amount` bytes.
  virtual int FrameTime(PINDEX amount) const = 0;
  // Calls the session's Execute under its lock.
  bool ExecuteSession();
  // Read without its pacing, under the channel lock: false when the audio
  // has ended; `frameDone` when the current frame is completely delivered,
  // `idle` when this was silence because nothing is playing.
  bool ReadLocked(void* buffer, PINDEX amount, bool& frameDone, bool& idle);
  // Plays the queue ahead into the ring (feeder thread).
  void FeedLocked() override;
  // The checks every prompt file gets before its format is looked at.
  enum HeaderCheck { HeaderRefused, HeaderNotOpen, HeaderParsed };
  static HeaderCheck CheckWAVHeader(PWAVFile* file);

  mutable PMutex queueMutex;
  PQueue<PVXMLQueueItem> playQueue;
  std::atomic<bool> playing{false};

  static constexpr PINDEX ReadAheadSize = 4096;
  PBYTEArray readAhead;
  PINDEX readAheadPos = 0;
  PINDEX readAheadLen = 0;

  PBYTEArray frameBuffer;
  PINDEX frameLen = 0;
  PINDEX frameOffs = 0;
  // What the last CopyFrame delivered, for the holder of the channel lock
  // (the feeder when driven). The last read count is the reader's own: set
  // by Read, or by ReadDriven on the clock's thread.
  PINDEX copiedCount = 0;
  int silentCount = 20;
  int64_t totalData = 0;
  // The pause after an item, counted in audio sent rather than wall-clock
  // time, so that a late codec does not shorten it.
  int pauseRemaining = 0;

  // Driven: the size of the frames the codec reads, and the frame being
  // handed out (G.723.1 reads follow a frame in parts), which only the
  // reader touches.
  std::atomic<PINDEX> drivenAmount{0};
  std::atomic<bool> dropCurrent{false};
  std::array<BYTE, FrameRing::SlotSize> current{};
  PINDEX currentLength = 0;
  PINDEX currentOffset = 0;
  bool drivenEnded = false;
};

class PVXMLOutgoingChannelPCM : public PVXMLOutgoingChannel {
  PCLASSINFO(PVXMLOutgoingChannelPCM, PVXMLOutgoingChannel)

 public:
  explicit PVXMLOutgoingChannelPCM(PVXMLSession& vxml) : PVXMLOutgoingChannel(vxml) {}
  ~PVXMLOutgoingChannelPCM() override { StopFeeding(); }

  void PaceFrame(PINDEX amount) override;
  unsigned GetWAVFormatTag() const override { return PWAVFile::WAVFormatPCM; }
  bool IsPCM() const override { return true; }
  PString MakeCodecFileName(const PString& name) const override { return name; }

  bool FillFrame(PINDEX amount) override;
  void MakeSilenceFrame(PINDEX amount) override;
  bool CheckWAVFile(PWAVFile* file) override;

 protected:
  int FrameTime(PINDEX amount) const override { return int(amount / 16); }
};

class PVXMLOutgoingChannelG7231 : public PVXMLOutgoingChannel {
  PCLASSINFO(PVXMLOutgoingChannelG7231, PVXMLOutgoingChannel)

 public:
  explicit PVXMLOutgoingChannelG7231(PVXMLSession& vxml) : PVXMLOutgoingChannel(vxml) {}
  ~PVXMLOutgoingChannelG7231() override { StopFeeding(); }

  void PaceFrame(PINDEX amount) override;
  unsigned GetWAVFormatTag() const override { return PWAVFile::WAVFormatVivoG7231; }
  bool IsPCM() const override { return false; }
  PString MakeCodecFileName(const PString& name) const override;

  bool FillFrame(PINDEX amount) override;
  void MakeSilenceFrame(PINDEX amount) override;
  bool CheckWAVFile(PWAVFile* file) override;

 protected:
  int FrameTime(PINDEX) const override { return 30; }
};

class PVXMLIncomingChannel : public PVXMLChannel {
  PCLASSINFO(PVXMLIncomingChannel, PVXMLChannel)

 public:
  explicit PVXMLIncomingChannel(PVXMLSession& vxml);
  // Closes the recording.
  ~PVXMLIncomingChannel() override;

  bool Write(const void* buffer, PINDEX length) override;
  bool Close() override;
  bool StartDriven(bool reading) override;
  DrivenResult WriteDriven(const void* buffer, PINDEX length) override;

  virtual PWAVFile* OpenWAVFile(const PFilePath& name);
  virtual bool WriteFrame(const void* buffer, PINDEX length) = 0;

  bool StartRecording(const PFilePath& name);
  bool EndRecording();
  bool IsRecording();

 protected:
  // Writes the frames waiting in the ring into the recording (under the lock).
  void FeedLocked() override;
  // Whether WriteDriven keeps frames: a recording file is open.
  void UpdateRecording() { recording = wavFile != nullptr && wavFile->IsOpen(); }

  PWAVFile* wavFile = nullptr;
  std::atomic<bool> recording{false};
  // What the last WriteFrame wrote, for the holder of the channel lock (the
  // feeder when driven); the last write count is the writer's own.
  PINDEX frameWritten = 0;
};

class PVXMLIncomingChannelPCM : public PVXMLIncomingChannel {
  PCLASSINFO(PVXMLIncomingChannelPCM, PVXMLIncomingChannel)

 public:
  explicit PVXMLIncomingChannelPCM(PVXMLSession& vxml) : PVXMLIncomingChannel(vxml) {}
  // The frames of a recording still in the ring are written while this
  // class's WriteFrame is there to write them.
  ~PVXMLIncomingChannelPCM() override {
    StopFeeding();
    EndRecording();
  }

  void PaceFrame(PINDEX amount) override;
  unsigned GetWAVFormatTag() const override { return PWAVFile::WAVFormatPCM; }
  bool IsPCM() const override { return true; }
  PString MakeCodecFileName(const PString& name) const override { return name; }
  bool WriteFrame(const void* buffer, PINDEX length) override;
};

class PVXMLIncomingChannelG7231 : public PVXMLIncomingChannel {
  PCLASSINFO(PVXMLIncomingChannelG7231, PVXMLIncomingChannel)

 public:
  explicit PVXMLIncomingChannelG7231(PVXMLSession& vxml) : PVXMLIncomingChannel(vxml) {}
  // The frames of a recording still in the ring are written while this
  // class's WriteFrame is there to write them.
  ~PVXMLIncomingChannelG7231() override {
    StopFeeding();
    EndRecording();
  }

  void PaceFrame(PINDEX amount) override;
  unsigned GetWAVFormatTag() const override { return PWAVFile::WAVFormatMSG7231; }
  bool IsPCM() const override { return false; }
  PString MakeCodecFileName(const PString& name) const override;
  bool WriteFrame(const void* buffer, PINDEX length) override;
};
