// I/O channels: the common read/write interface with time-outs and
// per-direction error values, and the indirect (forwarding) channel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "kalcore/psync.h"
#include "kalcore/ptime.h"

class PChannel : public PObject {
  PCLASSINFO(PChannel, PObject)

 public:
  enum Errors {
    NoError,
    NotFound,
    FileExists,
    DiskFull,
    AccessDenied,
    DeviceInUse,
    BadParameter,
    NoMemory,
    NotOpen,
    Timeout,
    Interrupted,
    BufferTooSmall,
    Miscellaneous,
    ProtocolFailure,
    NumNormalisedErrors
  };
  enum ErrorGroup { LastReadError, LastWriteError, LastGeneralError, NumErrorGroups };
  enum ShutdownValue { ShutdownRead, ShutdownWrite, ShutdownReadAndWrite };

  PChannel();
  PChannel(const PChannel&) = delete;
  PChannel& operator=(const PChannel&) = delete;
  // Closes the handle.
  ~PChannel() override;

  // Reads what is available (at least one byte), waiting up to the read
  // time-out. False on end of input (error NoError, count 0), time-out
  // (Timeout) or error.
  virtual bool Read(void* buf, PINDEX len);
  // Writes everything, waiting up to the write time-out for each part.
  virtual bool Write(const void* buf, PINDEX len);
  PINDEX GetLastReadCount() const { return lastReadCount; }
  PINDEX GetLastWriteCount() const { return lastWriteCount; }

  // Loops until len bytes have arrived or a read fails.
  bool ReadBlock(void* buf, PINDEX len);
  // Up to len bytes (stops early at end of input or failure).
  PString ReadString(PINDEX len);
  // -1 on failure.
  int ReadChar();
  bool WriteString(const PString& str);
  bool WriteChar(int c);

  void SetReadTimeout(const PTimeInterval& t) { readTimeout = t; }
  PTimeInterval GetReadTimeout() const { return readTimeout; }
  void SetWriteTimeout(const PTimeInterval& t) { writeTimeout = t; }
  PTimeInterval GetWriteTimeout() const { return writeTimeout; }

  // Safe to call from another thread: blocked reads, writes and accepts on
  // this channel return false promptly (Interrupted).
  virtual bool Close();
  virtual bool IsOpen() const { return os_handle.load() >= 0; }
  int GetHandle() const { return os_handle.load(); }
  virtual PString GetName() const { return channelName; }
  virtual bool Shutdown(ShutdownValue value);

  // Adopts an open descriptor (closing any previous one).
  bool Open(int handle);

  Errors GetErrorCode(ErrorGroup group = LastGeneralError) const;
  int GetErrorNumber(ErrorGroup group = LastGeneralError) const;
  virtual PString GetErrorText(ErrorGroup group = LastGeneralError) const;
  static PString GetErrorText(Errors code, int osError = 0);
  // Sets the group's values and the general ones; true when code is NoError.
  bool SetErrorValues(Errors code, int osError, ErrorGroup group = LastGeneralError);
  // libcResult -1 maps errno; true when there was no error.
  virtual bool ConvertOSError(int libcResult, ErrorGroup group = LastGeneralError);
  static Errors MapOSError(int osError);

  virtual PChannel* GetBaseReadChannel() { return this; }
  virtual PChannel* GetBaseWriteChannel() { return this; }

  // Driven use. A clock outside the channel (the H.323 stack's media engine)
  // takes one frame from it, or gives it one, at each frame deadline, from a
  // thread that serves many calls and must never wait. A channel that can be
  // driven switches to it in StartDriven: from then on it stops pacing
  // itself, and ReadDriven and WriteDriven answer at once, without waiting
  // for a lock, a file, the network or another thread; work that may block
  // is done ahead (reads) or after (writes) on threads of the channel's
  // own. Read and Write keep working as before for other users.
  //   DrivenDone: the whole frame was given or taken (last count set).
  //   DrivenNoFrame: nothing ready this time (the clock sends silence), or a
  //     frame written was dropped; not an error, ask again at the next deadline.
  //   DrivenEnded: the channel's audio is over or it is closed.
  enum DrivenResult { DrivenDone, DrivenNoFrame, DrivenEnded };
  // `reading`: the read side is driven, else the write side. False: this
  // channel cannot be driven (the default); the caller then reads or writes
  // it from a thread of its own as before.
  virtual bool StartDriven(bool reading);
  virtual DrivenResult ReadDriven(void* buf, PINDEX len);
  virtual DrivenResult WriteDriven(const void* buf, PINDEX len);

 protected:
  // Keeps the descriptor alive for one blocking operation and lets Close()
  // from another thread wake it up.
  class IOScope {
   public:
    IOScope(PChannel& channel, ErrorGroup group);
    ~IOScope();
    IOScope(const IOScope&) = delete;
    IOScope& operator=(const IOScope&) = delete;
    bool IsOK() const { return fd >= 0; }
    int GetFD() const { return fd; }
    // Waits for readiness (POLLIN or POLLOUT). False with the error set on
    // time-out, close or poll failure.
    bool WaitFor(short events, const PTimeInterval& timeout);

   private:
    PChannel& channel;
    ErrorGroup group;
    int fd = -1;
    int wakeFd = -1;
  };
  friend class IOScope;

  // Actual close of the descriptor; subclasses add their own clean-up.
  virtual bool InternalClose();

  std::atomic<int> os_handle{-1};
  // Set by subclasses whose descriptor is O_NONBLOCK (sockets): they read and
  // write first and poll on EAGAIN. Others poll first so that time-outs and
  // Close() from another thread work on pipes and terminals too.
  bool nonBlocking = false;
  // Regular files never wait.
  bool neverBlocks = false;
  // Sockets write with send(MSG_NOSIGNAL): a vanished peer is an error, not SIGPIPE.
  bool isSocket = false;
  PString channelName;
  PTimeInterval readTimeout;
  PTimeInterval writeTimeout;
  PINDEX lastReadCount = 0;
  PINDEX lastWriteCount = 0;

 private:
  mutable std::mutex errorMutex;
  Errors lastErrorCode[NumErrorGroups];
  int lastErrorNumber[NumErrorGroups];

  std::mutex ioMutex;
  std::condition_variable ioIdle;
  unsigned ioBusy = 0;
  bool closing = false;
  int wakeHandle = -1;  // eventfd, made by the first blocking operation
};

// Forwards reads and writes to sub-channels, each optionally owned.
class PIndirectChannel : public PChannel {
  PCLASSINFO(PIndirectChannel, PChannel)

 public:
  PIndirectChannel() = default;
  ~PIndirectChannel() override;

  bool Open(PChannel* readAndWrite, bool autoDelete = true);
  bool Open(PChannel* readChannel, PChannel* writeChannel, bool autoDeleteRead = true,
            bool autoDeleteWrite = true);
  PChannel* GetReadChannel() const { return readChannel; }
  PChannel* GetWriteChannel() const { return writeChannel; }
  // Replace the sub-channel (the old one is closed and deleted when owned).
  bool SetReadChannel(PChannel* channel, bool autoDelete = true);
  bool SetWriteChannel(PChannel* channel, bool autoDelete = true);
  // Releases the sub-channel(s) without closing or deleting; returns the
  // read channel for ShutdownRead, otherwise the write channel.
  PChannel* Detach(ShutdownValue option = ShutdownReadAndWrite);

  bool Read(void* buf, PINDEX len) override;
  bool Write(const void* buf, PINDEX len) override;
  // Closes and deletes the owned sub-channels (safe from another thread).
  bool Close() override;
  bool IsOpen() const override;
  PString GetName() const override;
  bool Shutdown(ShutdownValue value) override;
  PChannel* GetBaseReadChannel() override;
  PChannel* GetBaseWriteChannel() override;

  // Forwarded to the sub-channel of that side. The driven calls never wait:
  // while the sub-channels are being changed they answer DrivenNoFrame.
  bool StartDriven(bool reading) override;
  DrivenResult ReadDriven(void* buf, PINDEX len) override;
  DrivenResult WriteDriven(const void* buf, PINDEX len) override;

 protected:
  // Called after Open has set the sub-channels; false fails the Open.
  virtual bool OnOpen() { return true; }

  // Held (with the write lock) while the sub-channel pointers change: shuts
  // out the driven calls, which do not take the read-write lock, and waits
  // for those inside to leave (they never block, so that is brief).
  class DrivenGate {
   public:
    explicit DrivenGate(PIndirectChannel& channel);
    ~DrivenGate();
    DrivenGate(const DrivenGate&) = delete;
    DrivenGate& operator=(const DrivenGate&) = delete;

   private:
    PIndirectChannel& channel;
  };
  // Entered by a driven call; false (nothing entered) while the gate is shut.
  bool EnterDriven();
  void LeaveDriven() { drivenUsers.fetch_sub(1); }
  std::atomic<unsigned> drivenUsers{0};
  std::atomic<unsigned> drivenGateShut{0};

  mutable PReadWriteMutex channelPointerMutex;
  PChannel* readChannel = nullptr;
  bool readAutoDelete = false;
  PChannel* writeChannel = nullptr;
  bool writeAutoDelete = false;
};
