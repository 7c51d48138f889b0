/*
 * Keeps the data of running calls and turns it into text when they end. CallRegistry::Add creates
 * a LiveCall for each call, whose record is changed under that call's own mutex and copied out by
 * Snapshot. AsJSON and AsLogLine work on such a plain copy and take no lock. CallDetail::Append
 * writes the JSON form as one line through CallLog::AppendWhole.
 */
#include "vocarta/callrecord.h"

#include <algorithm>

#include <kalcore/pjson.h>

#include "vocarta/calllog.h"

namespace {

// ISO 8601 in UTC with milliseconds; null before the moment came.
PString TimeText(const PTime& t) {
  if (t.GetTimeInSeconds() == 0)
    return PString();
  // Microseconds are cut, not rounded, to milliseconds: 45678 gives ".045Z".
  return t.AsString("yyyy-MM-dd'T'hh:mm:ss", PTime::UTC) + PString::Printf(".%03ldZ", t.GetMicrosecond() / 1000);
}

// A moment that never came is written as JSON null, so a reader can tell it from a real time.
void AddTime(PJSONObject& json, const char* name, const PTime& t) {
  if (t.GetTimeInSeconds() == 0)
    json.AddNull(name);
  else
    json.Add(name, TimeText(t));
}

}  // namespace

PString CallRecord::AsJSON() const {
  PString ways = "[";
  // The array is put together by hand and added raw, so each entry must be quoted here. Two digits
  // may give ["rfc2833","in-band"], and no digits give [].
  for (size_t i = 0; i < digitWays.size(); ++i)
    ways += (i == 0 ? "" : ",") + PJSONQuote(digitWays[i]);
  ways += "]";
  PJSONObject json;
  json.Add("call_id", callIdentifier)
      .Add("conference_id", conferenceIdentifier)
      .Add("call_token", callToken);
  AddTime(json, "setup_time", setupTime);
  AddTime(json, "connect_time", connectTime);
  AddTime(json, "end_time", endTime);
  // The duration runs from answer to end, so 2500 ms gives 2.5. It is 0 for a call that was never
  // answered or has not ended.
  double duration = IsEnded() && IsConnected() ? double((endTime - connectTime).GetMilliSeconds()) / 1000 : 0;
  json.Add("duration_s", duration)
      .Add("caller_alias", callerAlias)
      .Add("caller_number", callerNumber)
      .Add("dialled_number", dialledNumber)
      .Add("origin_address", originAddress)
      .Add("origin_port", unsigned(originPort))
      .Add("media_address", mediaAddress)
      .Add("codec", codec)
      .Add("signalling", signalling)
      .Add("h225_version", h225Version)
      .Add("digits", digits)
      .AddRaw("digit_ways", ways)
      .Add("document", document)
      .Add("clear_reason", clearReason)
      .Add("q931_cause", q931Cause)
      .Add("cleared_by", clearedBy)
      .Add("rtp_packets_sent", rtpPacketsSent)
      .Add("rtp_packets_received", rtpPacketsReceived)
      .Add("rtp_packets_lost", rtpPacketsLost)
      .Add("jitter_ms", jitterMs, 1);
  return json.AsString();
}

// Parts that are unknown are left out or replaced by a phrase such as "no audio", so the line
// stays readable for a call that ended early. The port is shown only when it is not 0.
PString CallRecord::AsLogLine() const {
  double seconds = IsEnded() && IsConnected() ? double((endTime - connectTime).GetMilliSeconds()) / 1000 : 0;
  PString line = "Vocarta\tCall " + callToken + " ended: from \"" + callerAlias + "\"";
  if (!callerNumber.IsEmpty())
    line += " number " + callerNumber;
  line += " at " + originAddress + (originPort != 0 ? ":" + PString::Num(unsigned(originPort)) : PString());
  line += " to " + (dialledNumber.IsEmpty() ? PString("(no number)") : dialledNumber);
  line += ", " + (codec.IsEmpty() ? PString("no audio") : codec);
  if (!signalling.IsEmpty())
    line += ", " + signalling;
  line += ", " + PString::Num(seconds, 1) + " s, " + clearReason + ", cause " + PString::Num(q931Cause);
  if (!clearedBy.IsEmpty())
    line += ", cleared by " + clearedBy;
  return line;
}

LiveCall::LiveCall(const PString& callToken) {
  record.callToken = callToken;
}

void LiveCall::AddDigits(const PString& digits, const char* way) {
  PWaitAndSignal lock(mutex);
  // A caller may press keys for as long as the call lasts: keep a bounded tail.
  const size_t Keep = 256;
  for (PINDEX i = 0; i < digits.GetLength(); ++i) {
    record.digits += digits[i];
    // The way is stored once per digit, so that entry n of digitWays belongs to digit n.
    record.digitWays.emplace_back(way);
  }
  if (record.digitWays.size() > Keep) {
    // Both sequences lose the same number from the front and stay in step: with 250 held and 10
    // added, the size is 260 and the oldest 4 go.
    size_t drop = record.digitWays.size() - Keep;
    record.digits = record.digits.Mid(static_cast<PINDEX>(drop));
    record.digitWays.erase(record.digitWays.begin(), record.digitWays.begin() + static_cast<long>(drop));
  }
}

CallRecord LiveCall::Snapshot() const {
  PWaitAndSignal lock(mutex);
  return record;
}

std::shared_ptr<LiveCall> CallRegistry::Add(const PString& callToken) {
  auto call = std::make_shared<LiveCall>(callToken);
  PWaitAndSignal lock(mutex);
  calls.push_back(call);
  ++total;
  return call;
}

// Removing a call that is not in the list changes nothing. `total` is left alone, as it counts
// every call ever added.
void CallRegistry::Remove(const std::shared_ptr<LiveCall>& call) {
  PWaitAndSignal lock(mutex);
  calls.remove(call);
}

std::vector<CallRecord> CallRegistry::Snapshot() const {
  std::vector<std::shared_ptr<LiveCall>> copy;
  {
    // Only the pointers are copied under the registry's lock. Each call's own lock is taken
    // afterwards, so a busy call does not hold up Add or Remove, and the shared pointers keep a
    // call alive even if it is removed meanwhile. The records are therefore not all from the same
    // instant.
    PWaitAndSignal lock(mutex);
    copy.assign(calls.begin(), calls.end());
  }
  std::vector<CallRecord> records;
  records.reserve(copy.size());
  for (const auto& call : copy)
    records.push_back(call->Snapshot());
  return records;
}

size_t CallRegistry::GetActiveCount() const {
  PWaitAndSignal lock(mutex);
  return calls.size();
}

uint64_t CallRegistry::GetTotalCount() const {
  PWaitAndSignal lock(mutex);
  return total;
}

namespace CallDetail {

bool Append(const PFilePath& file, const CallRecord& record, PString& error) {
  // No header is passed, so each line of the file is a JSON object. AsJSON gives no line end, so
  // it is added here.
  return CallLog::AppendWhole(file, PString(), record.AsJSON() + "\n", error);
}

}  // namespace CallDetail
