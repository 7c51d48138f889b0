// The media engine: a fixed pool of threads that sends and receives the RTP
// and RTCP of every call, so that the cost of media is the packets and not
// the threads.
//
// Each RTP_UDP session belongs to one pool thread for its whole life: its
// sending channel, its receiving channel and its reports all run there, so
// one session's work is never done by two threads at once. While a pool
// thread has streams it wakes once a millisecond, on a grid of absolute
// times of the monotonic clock (one periodic timer file descriptor): every
// send deadline lies on that grid (a stream keeps its place on it, so its
// packets are a packet time apart to the precision of the wake-up), and on
// each tick the thread first sends every packet due (a heap of deadlines),
// then takes in what every socket received. What changes (a session added
// or removed, a stream started or stopped) is changed by the pool thread
// itself between two ticks: callers queue it without a lock and wait, so
// that a pool thread at real-time priority never waits for a thread it may
// have preempted.
//
// Where the kernel allows io_uring (see MediaRing), a tick's packets go to
// the kernel in one call whatever their sockets, and every receiving socket
// keeps a standing receive whose packets are taken in by the enter that
// follows the sends: a tick costs the timer's wake-up and two system calls.
// Elsewhere, or with VOCARTA_MEDIA_IO=sockets in the environment, the thread
// uses one epoll_wait on its sockets, recvmmsg on each readable one and
// sendmmsg per socket. A thread without streams sleeps until a report is due
// or a socket is readable (with the ring, it looks at its sockets every
// 20 ms).
//
// The pacing contract with the application: a sending channel is driven when
// its codec's raw channel accepts StartDriven (see PChannel and codec.h).
// At each packet deadline the pool thread reads one frame from it; the raw
// channel answers at once from what it prepared ahead, or with nothing, and
// the codec then sends its silence for that packet time. A receiving channel
// hands each accepted packet to its codec at once; the raw channel takes the
// frame without waiting, and does any slow work (recording to a file) on a
// thread of its own. Nothing on a pool thread waits for a file, the network
// beyond its own non-blocking sockets, a synthesis or a lock that signalling
// or the application may hold for long: caller input found in the media
// (telephone-events, in-band tones) and the end of a raw channel are handed
// to the engine's event thread (RunOffPool), which calls the connection.
//
// Raw channels that cannot be driven, and sessions that are not RTP_UDP, keep
// a thread per direction (H323_RTPChannel does that itself).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include <kalcore/kalcore.h>
#include <kalcore/pmetrics.h>

class RTP_UDP;
class H323_RTPChannel;

class H323MediaEngine {
 public:
  // Process-wide counters in the metrics registry (one relaxed atomic
  // increment each, no lock): vocarta_rtp_packets_sent_total,
  // vocarta_rtp_packets_received_total, vocarta_rtp_packets_lost_total
  // (gaps in the sequence numbers received), vocarta_media_late_frames_total
  // (packets sent more than LateMicros after their deadline) and
  // vocarta_media_silence_fills_total (packet times for which a driven raw
  // channel had nothing ready: silence went instead).
  struct Counters {
    PMetrics::Counter& packetsSent;
    PMetrics::Counter& packetsReceived;
    PMetrics::Counter& packetsLost;
    PMetrics::Counter& lateFrames;
    PMetrics::Counter& silenceFills;
  };
  static constexpr int64_t LateMicros = 1000;
  // Deadlines this close ahead are served in the same wake-up.
  static constexpr int64_t BatchWindowMicros = 100;

  static H323MediaEngine& Instance();
  static Counters& GetCounters();

  // Pool size: set before the engine is first used (0: one thread per core
  // this process may run on). Later calls change nothing.
  static void SetThreadCount(unsigned count);
  // Whether the pool threads ask for the lowest real-time priority (the
  // default; without the right to it they keep a raised ordinary one). Set
  // before the engine is first used.
  static void SetRealTime(bool realTime);
  // The cores the process may run on (sched_getaffinity), at least 1.
  static unsigned GetUsableCores();
  unsigned GetThreadCount() const;
  // Streams (sending and receiving channels) being served now.
  unsigned GetStreamCount() const;

  // A session's reports and control socket; it is given a pool thread.
  bool AddSession(RTP_UDP& session);
  // After this returns no pool thread touches the session or its channels.
  void RemoveSession(RTP_UDP& session);
  // The channel's direction of the session is served from now on; false
  // when the session is not in the engine.
  bool AttachChannel(RTP_UDP& session, H323_RTPChannel& channel);
  // After this returns the channel is not served any more.
  void DetachChannel(RTP_UDP& session, H323_RTPChannel& channel);

  // Runs `work` at once when not called on a pool thread, else later on the
  // event thread. `owner` tags it for CancelOffPool.
  static void RunOffPool(const void* owner, std::function<void()> work);
  // Drops the owner's work not yet run and waits for the one running, unless
  // that is the caller itself.
  static void CancelOffPool(const void* owner);
  static bool OnPoolThread();

  H323MediaEngine(const H323MediaEngine&) = delete;
  H323MediaEngine& operator=(const H323MediaEngine&) = delete;

 private:
  H323MediaEngine();
  ~H323MediaEngine();
  struct Worker;
  struct Impl;
  Impl* impl;
};
