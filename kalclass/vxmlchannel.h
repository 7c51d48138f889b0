// The audio channels of a VoiceXML session: the outgoing one plays the
// queue to the codec, the incoming one takes the caller's audio.
#pragma once

#include <atomic>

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

 protected:
  PVXMLSession& vxml;
  bool isIncoming;
  PMutex channelMutex;
  PAdaptiveDelay delay;
  std::atomic<bool> closed{false};
};

class PVXMLOutgoingChannel : public PVXMLChannel {
  PCLASSINFO(PVXMLOutgoingChannel, PVXMLChannel)

 public:
  explicit PVXMLOutgoingChannel(PVXMLSession& vxml);
  ~PVXMLOutgoingChannel() override;

  bool Read(void* buffer, PINDEX amount) override;
  bool Close() override;

  // A prompt file opened for playing, or null when it is refused.
  virtual PWAVFile* OpenWAVFile(const PFilePath& name);
  // True when the current frame is completely delivered.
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
  // Reads from the attached audio until `length` bytes or a failure.
  PINDEX ReadAttached(BYTE* buffer, PINDEX length);
  // Playing of the head item ends: repeats, removal, the pause after it.
  void FinishItem();
  // Milliseconds of audio in a frame of `amount` bytes.
  virtual int FrameTime(PINDEX amount) const = 0;
  // Calls the session's Execute under its lock.
  bool ExecuteSession();
  // The checks every prompt file gets before its format is looked at.
  enum HeaderCheck { HeaderRefused, HeaderNotOpen, HeaderParsed };
  static HeaderCheck CheckWAVHeader(PWAVFile* file);

  mutable PMutex queueMutex;
  PQueue<PVXMLQueueItem> playQueue;
  std::atomic<bool> playing{false};

  PBYTEArray frameBuffer;
  PINDEX frameLen = 0;
  PINDEX frameOffs = 0;
  int silentCount = 20;
  int64_t totalData = 0;
  // The pause after an item, counted in audio sent rather than wall-clock
  // time, so that a late codec does not shorten it.
  int pauseRemaining = 0;
};

class PVXMLOutgoingChannelPCM : public PVXMLOutgoingChannel {
  PCLASSINFO(PVXMLOutgoingChannelPCM, PVXMLOutgoingChannel)

 public:
  explicit PVXMLOutgoingChannelPCM(PVXMLSession& vxml) : PVXMLOutgoingChannel(vxml) {}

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

  virtual PWAVFile* OpenWAVFile(const PFilePath& name);
  virtual bool WriteFrame(const void* buffer, PINDEX length) = 0;

  bool StartRecording(const PFilePath& name);
  bool EndRecording();
  bool IsRecording();

 protected:
  PWAVFile* wavFile = nullptr;
};

class PVXMLIncomingChannelPCM : public PVXMLIncomingChannel {
  PCLASSINFO(PVXMLIncomingChannelPCM, PVXMLIncomingChannel)

 public:
  explicit PVXMLIncomingChannelPCM(PVXMLSession& vxml) : PVXMLIncomingChannel(vxml) {}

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

  void PaceFrame(PINDEX amount) override;
  unsigned GetWAVFormatTag() const override { return PWAVFile::WAVFormatMSG7231; }
  bool IsPCM() const override { return false; }
  PString MakeCodecFileName(const PString& name) const override;
  bool WriteFrame(const void* buffer, PINDEX length) override;
};
