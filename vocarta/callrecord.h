// What the service knows about each call: a live record kept up to date
// while the call runs, snapshots of every call in progress, and the call
// detail record (one JSON line) written from it when the call ends.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include <kalcore/kalcore.h>

// The data of one call. Times are invalid (IsValid false) until they happen.
struct CallRecord {
  PString callToken;
  PString callIdentifier;        // H.225.0 call identifier, as a GUID text
  PString conferenceIdentifier;  // likewise
  PString callerAlias;           // the Setup's source aliases
  PString callerNumber;          // the Q.931 calling party number
  PString dialledNumber;
  PString originAddress;  // the caller's signalling address
  WORD originPort = 0;
  PString mediaAddress;  // the caller's RTP address (the call log's origin)
  PString codec;
  PString signalling;  // "Fast Connect, H.245 tunnelled", "separate H.245", ...
  unsigned h225Version = 0;
  PTime setupTime{0};
  PTime connectTime{0};
  PTime endTime{0};
  PString digits;                  // in the order they came
  std::vector<PString> digitWays;  // one per digit: "h245-string", "h245-signal", "rfc2833", "in-band"
  PString document;                // the voice document running
  PString form;                    // its form running, where the session tells
  PString clearReason;
  unsigned q931Cause = 0;
  PString clearedBy;  // "caller" or "ivr"
  uint64_t rtpPacketsSent = 0;
  uint64_t rtpPacketsReceived = 0;
  int64_t rtpPacketsLost = 0;
  double jitterMs = 0;

  bool IsConnected() const { return connectTime.GetTimeInSeconds() != 0; }
  bool IsEnded() const { return endTime.GetTimeInSeconds() != 0; }

  // The call detail record: one JSON object, without a line end.
  PString AsJSON() const;
  // The Info line of the system log at the call's end.
  PString AsLogLine() const;
};

// The record of a call in progress; any thread of the call updates it, any
// other takes a copy.
class LiveCall {
 public:
  explicit LiveCall(const PString& callToken);

  template <typename Change>
  void Update(Change change) {
    PWaitAndSignal lock(mutex);
    change(record);
  }
  void AddDigits(const PString& digits, const char* way);

  CallRecord Snapshot() const;

 private:
  mutable PMutex mutex;
  CallRecord record;
};

// The calls in progress on an endpoint.
class CallRegistry {
 public:
  std::shared_ptr<LiveCall> Add(const PString& callToken);
  void Remove(const std::shared_ptr<LiveCall>& call);

  // A copy of every call in progress, oldest first.
  std::vector<CallRecord> Snapshot() const;
  size_t GetActiveCount() const;
  // Calls taken in since the start.
  uint64_t GetTotalCount() const;

 private:
  mutable PMutex mutex;
  std::list<std::shared_ptr<LiveCall>> calls;
  uint64_t total = 0;
};

namespace CallDetail {

// Appends `record` (one JSON line) to `file`, whole or not at all, as the
// call log does. False with the reason in `error` when it could not.
bool Append(const PFilePath& file, const CallRecord& record, PString& error);

}  // namespace CallDetail
