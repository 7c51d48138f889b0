/*
 * Carries H.323 calls that play a prompt, record the far end and measure packet timing, then
 * describes them in JSON. The endpoint gives each connection a CallRecord; the connection offers
 * one audio codec, plus video if asked, and attaches a source channel for sending and a record
 * channel for receiving. The packet observer and the connection's callbacks write to the record
 * under its mutex, and clearing sets its done flag last. The summaries take the same mutex and
 * turn one record, or the whole run, into a line of text. Prompt data is loaded once per file and
 * kind and shared between calls.
 */
#include "dialer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include <kalclass/pwavfile.h>
#include <spandsp.h>
#include <telvane/codec_g7231.h>

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

PString JSONString(const PString& text) {
  PString out = "\"";
  for (PINDEX i = 0; i < text.GetLength(); i++) {
    char c = text[i];
    if (c == '"' || c == '\\')
      out += '\\', out += c;
    else if (static_cast<unsigned char>(c) < 0x20)
      out += PString::Printf("\\u%04x", unsigned(c));
    else
      out += c;
  }
  return out + "\"";
}

// JSON has no notation for infinity or NaN, so those become null and the line stays parseable.
PString Number(double v) { return std::isfinite(v) ? PString::Num(v, 3) : PString("null"); }

struct Spread {
  double mean = 0, p99 = 0, max = 0;
};

// Takes the list by value because sorting reorders it. An empty list gives all zeros, and
// returning early also keeps size() - 1 from wrapping around below.
Spread SpreadOf(std::vector<double> values) {
  Spread s;
  if (values.empty())
    return s;
  std::sort(values.begin(), values.end());
  double sum = 0;
  for (double v : values)
    sum += v;
  s.mean = sum / double(values.size());
  // Nearest-rank percentile: 150 values give ceil(148.5) - 1 = 148, the second largest. With 10
  // values it gives ceil(9.9) - 1 = 9, which is the maximum, so short lists report p99 equal to
  // max.
  s.p99 = values[std::min(values.size() - 1, size_t(std::ceil(0.99 * double(values.size()))) - 1)];
  s.max = values.back();
  return s;
}

}  // namespace

// Makes a new capability on every call, and returns null for a codec name that is not listed here.
H323AudioCapability* MakeDialCapability(const PString& codec, unsigned packetMs) {
  H323AudioCapability* capability;
  if (codec == "pcmu" || codec == "pcma")
    capability = new H323_G711Capability(codec == "pcma" ? H323_G711Capability::ALaw : H323_G711Capability::muLaw);
  else if (codec == "g729" || codec == "g729a")
    capability = new H323_G729Capability(codec == "g729a");
  else if (codec == "gsm")
    capability = new H323_GSM0610Capability;
  else if (codec == "g7231")
    capability = new H323_G7231Capability;
  else
    return nullptr;
  // The packet time both ways: what we send and the most we take.
  unsigned frames = std::max(1u, packetMs / capability->GetFrameTime());
  // The division rounds down and the result is at least one frame: with 10 ms frames a packetMs of
  // 25 gives 2 frames, and with 30 ms frames a packetMs of 20 gives 0, raised to 1.
  capability->SetTxFramesInPacket(frames);
  capability->SetRxFramesInPacket(frames);
  return capability;
}

// Each digit sounds for durationMs, followed by a pause of 100 ms. If spandsp cannot make the
// generator, state stays null and the other methods check for that.
DialToneMixer::DialToneMixer(unsigned durationMs) : state(dtmf_tx_init(nullptr)) {
  if (state != nullptr)
    dtmf_tx_set_timing(state, int(durationMs), 100);
}

DialToneMixer::~DialToneMixer() {
  if (state != nullptr)
    dtmf_tx_free(state);
}

// Only puts the digit in the generator's queue; the sound comes out later, as MixInto is called.
// The mutex keeps the two from using the generator at once.
bool DialToneMixer::Queue(char tone) {
  PWaitAndSignal lock(mutex);
  // It answers the count of digits that did not fit: 0 is success.
  return state != nullptr && dtmf_tx_put(state, &tone, 1) == 0;
}

// Adds queued tones to the samples already in pcm, in place. Work goes through a buffer of 160
// samples, so 400 samples take turns of 160, 160 and 80.
void DialToneMixer::MixInto(short* pcm, size_t samples) {
  PWaitAndSignal lock(mutex);
  if (state == nullptr)
    return;
  int16_t tone[160];
  for (size_t done = 0; done < samples;) {
    int n = dtmf_tx(state, tone, int(std::min(samples - done, std::size(tone))));
    // The generator gives nothing once its queue is empty. Without this exit done would stop
    // growing and the loop would never end.
    if (n <= 0)
      break;
    // The sum is formed as int and then limited to 16 bits: 30000 + 5000 becomes 32767 instead of
    // wrapping to a negative sample.
    for (int i = 0; i < n; i++)
      pcm[done + size_t(i)] = short(std::clamp(int(pcm[done + size_t(i)]) + tone[i], -32768, 32767));
    done += size_t(n);
  }
}

// A connection always gets a record, a fresh one if nextRecord is not set, so its methods use the
// record without a null check. nextRecord is not cleared here, so it has to be replaced before the
// next call if that call is to have its own record.
H323Connection* DialEndPoint::CreateConnection(unsigned callReference) {
  return new DialConnection(*this, callReference, nextRecord ? nextRecord : std::make_shared<CallRecord>());
}

DialConnection::DialConnection(DialEndPoint& ep, unsigned callReference, std::shared_ptr<CallRecord> r)
    : H323Connection(ep, callReference), options(ep.options), record(std::move(r)) {
  if (options.dtmfInBand)
    tones = std::make_shared<DialToneMixer>(options.dtmfDuration);
}

void DialConnection::OnBuildLocalCapabilities() {
  localCapabilities.SetCapability(0, 0, MakeDialCapability(options.codec, options.packetMs));
  // Video goes with the audio: a simultaneous set of its own.
  if (options.video)
    for (auto kind : {H323VideoCapability::H261, H323VideoCapability::H263, H323VideoCapability::H264})
      localCapabilities.SetCapability(0, 1, new H323VideoCapability(kind));
  H323_UserInputCapability::AddAllCapabilities(localCapabilities, 0, 0);
}

// True means that the digit was queued, not that it has been sent. It is false before the call is
// established and when in-band tones are not enabled, as there is no mixer then.
bool DialConnection::SendInBandTone(char tone) { return IsEstablished() && tones != nullptr && tones->Queue(tone); }

bool DialConnection::OnOpenAudioChannel(bool isEncoding, unsigned, H323AudioCodec& codec) {
  {
    // The channels for both directions come through here, and the first one opened names the
    // codec. The block ends the lock before the rest of the method runs.
    PWaitAndSignal lock(record->mutex);
    if (record->codec.IsEmpty())
      record->codec = codec.GetMediaFormat();
  }
  const bool frames = codec.IsRawDataChannelNative();
  if (isEncoding) {
    if (frames)
      return codec.AttachChannel(new DialG7231SourceChannel(options.playFile), true);
    // The mixer goes to this source only, since it adds 16-bit samples and cannot work on encoded
    // frames.
    return codec.AttachChannel(new DialSourceChannel(options.playFile, tones), true);
  }

  if (RTP_Session* session = GetSession(1)) {
    // The observer holds its own share of the record, so the record stays alive as long as the
    // observer does, whatever becomes of the connection.
    std::shared_ptr<CallRecord> r = record;
    session->SetPacketObserver([r](bool received, const RTP_DataFrame& frame) {
      if (!received || frame.GetPayloadType() > RTP_DataFrame::G729 || frame.GetPayloadType() == 13)
        return;
      // The time is taken before the lock, so that waiting for the mutex does not count as network
      // delay.
      auto now = Clock::now();
      PWaitAndSignal lock(r->mutex);
      r->framesReceived++;
      r->bytesReceived += frame.GetPayloadSize();
      if (r->haveLast) {
        // Timestamps run at 8 ticks per millisecond. The subtraction is cut to 32 bits, so it
        // stays right when the timestamp wraps. A step of 160 ticks means 20 ms; if the packet
        // came 23.5 ms after the last one, the deviation is 3.5.
        double expected = double(DWORD(frame.GetTimestamp() - r->lastTimestamp)) / 8.0;
        double actual = Milliseconds(now - r->lastArrival);
        // Drops a repeated timestamp, which gives 0, and gaps of a second or more. A packet that
        // arrives out of order is dropped too, as its backward step wraps to a huge value.
        if (expected > 0 && expected < 1000)
          r->deviations.push_back(std::fabs(actual - expected));
      }
      // Updated even when no deviation was stored, so after a long gap the measuring starts again
      // from this packet.
      r->haveLast = true;
      r->lastArrival = now;
      r->lastTimestamp = frame.GetTimestamp();
    });
  }
  PString file = options.recordFile;
  // With several calls each one writes a file of its own: for index 3, out.wav becomes out-3.wav,
  // and a name without a dot gets -3 at its end.
  if (!file.IsEmpty() && options.calls > 1) {
    PINDEX dot = file.FindLast('.');
    PString suffix = PString::Printf("-%u", record->index);
    file = dot == P_MAX_INDEX ? file + suffix : file.Left(dot) + suffix + file.Mid(dot);
  }
  return codec.AttachChannel(
      new DialRecordChannel(file, frames ? PWAVFile::WAVFormatMSG7231 : PWAVFile::WAVFormatPCM), true);
}

void DialConnection::OnEstablished() {
  PWaitAndSignal lock(record->mutex);
  record->established = Clock::now();
  // Tells later readers whether the established time means anything; the summaries test it before
  // using that time.
  record->isEstablished = true;
}

bool DialConnection::OnCallerInput(const PString& text) {
  PWaitAndSignal lock(record->mutex);
  record->digitsReceived += text;
  return true;
}

void DialConnection::OnCallForwarded(const H225::Facility_UUIE& facility) {
  // As "h323:alias,alias@ip:port": what the far end asked us to call.
  PString aliases;
  // A facility without aliases gives an empty list and no turns, which leaves just the h323:
  // prefix.
  for (const H225::AliasAddress& alias : facility.alternativeAliasAddress.value_or(H225::AliasAddresses())) {
    PString text;
    switch (alias.tag) {
      case H225::AliasAddress::Tag::h323_ID:
        text = PString::FromUCS2(alias.h323_ID);
        break;
      case H225::AliasAddress::Tag::partyNumber:
        text = "+" + PString(alias.partyNumber.digits);
        break;
      default:
        text = alias.text;
        break;
    }
    aliases += (aliases.IsEmpty() ? "" : ",") + text;
  }
  PString to = "h323:" + aliases;
  std::array<uint8_t, 4> ip;
  uint16_t port;
  if (facility.alternativeAddress && facility.alternativeAddress->GetIPv4(ip, port))
    to += PString::Printf("@%u.%u.%u.%u:%u", ip[0], ip[1], ip[2], ip[3], unsigned(port));
  {
    // The lock covers only this assignment, so that the base class handles the forwarding without
    // the record being held.
    PWaitAndSignal lock(record->mutex);
    record->forwardedTo = to;
  }
  H323Connection::OnCallForwarded(facility);
}

void DialConnection::OnCleared() {
  RTP_Session* session = GetSession(1);
  PWaitAndSignal lock(record->mutex);
  record->cleared = Clock::now();
  record->endReason = GetCallEndReasonText(GetCallEndReason());
  record->video = GetVideoOutcome();
  record->q931Cause = int(GetQ931Cause());
  if (session != nullptr)
    record->packetsRejected = session->GetPacketsRejected();
  // Set under the same lock as the fields above, so whoever sees done while holding the mutex also
  // sees the final values.
  record->done = true;
}

///////////////////////////////////////////////////////////////////////////////

std::shared_ptr<const std::vector<BYTE>> LoadDialPrompt(const PString& file, bool g7231) {
  // The cache lasts as long as the process and is keyed by path and kind. The mutex is held
  // through the loading as well, so calls starting together read a file once and then share the
  // same bytes.
  static PMutex mutex;
  static std::map<std::pair<std::string, bool>, std::shared_ptr<const std::vector<BYTE>>> loaded;
  if (file.IsEmpty())
    return nullptr;
  PWaitAndSignal lock(mutex);
  auto key = std::make_pair(std::string(file.c_str()), g7231);
  if (auto it = loaded.find(key); it != loaded.end())
    return it->second;
  std::shared_ptr<std::vector<BYTE>> data;
  PWAVFile wav;
  bool usable = wav.Open(file, PFile::ReadOnly) && wav.IsValid();
  if (usable && g7231)
    usable = wav.GetFormat() == PWAVFile::WAVFormatMSG7231 || wav.GetFormat() == PWAVFile::WAVFormatVivoG7231;
  else if (usable)
    usable = wav.GetFormat() == PWAVFile::WAVFormatPCM && wav.GetChannels() == 1 && wav.GetSampleRate() == 8000 &&
             wav.GetSampleSize() == 16;
  if (!usable)
    PTRACE(1, "Dial\t" << file << " is no " << (g7231 ? "G.723.1" : "16-bit mono 8 kHz") << " WAV file; sending silence");
  else {
    data = std::make_shared<std::vector<BYTE>>();
    BYTE chunk[4096];
    while (wav.Read(chunk, sizeof(chunk)) && wav.GetLastReadCount() > 0)
      data->insert(data->end(), chunk, chunk + wav.GetLastReadCount());
  }
  // A failed load is stored too, as null. Later calls for that file get silence at once, without
  // another attempt or trace message.
  loaded[key] = data;
  return data;
}

DialSourceChannel::DialSourceChannel(const PString& file, std::shared_ptr<DialToneMixer> t)
    : samples(LoadDialPrompt(file, false)), tones(std::move(t)) {}

bool DialSourceChannel::Read(void* buffer, PINDEX length) {
  return ReadDriven(buffer, length) == DrivenDone;
}

// Fills the whole buffer: what is left of the prompt, then zeros. With 100 bytes left and 320
// asked for, 100 are copied and 220 cleared. The prompt plays once, and silence goes on until
// Close.
PChannel::DrivenResult DialSourceChannel::ReadDriven(void* buffer, PINDEX length) {
  lastReadCount = 0;
  if (closed)
    return DrivenEnded;
  size_t got = 0;
  if (samples != nullptr && position < samples->size()) {
    got = std::min(size_t(length), samples->size() - position);
    std::memcpy(buffer, samples->data() + position, got);
    position += got;
  }
  std::memset(static_cast<BYTE*>(buffer) + got, 0, size_t(length) - got);
  // Mixed in after the padding, so tones are heard during the prompt and also after its end.
  if (tones != nullptr)
    tones->MixInto(static_cast<short*>(buffer), size_t(length / 2));
  lastReadCount = length;
  return DrivenDone;
}

bool DialSourceChannel::Close() {
  closed = true;
  return true;
}

DialG7231SourceChannel::DialG7231SourceChannel(const PString& file) : records(LoadDialPrompt(file, true)) {
  // Loads the first frame now, so that frameOffset and frameLength are set before the first read.
  NextFrame();
}

// A record holds one frame at its start, as long as its first byte says.
void DialG7231SourceChannel::NextFrame() {
  // Records have the fixed size of the frame buffer, so position moves by a full record even when
  // the frame inside is shorter. An incomplete record at the end of the data is not sent.
  frameOffset = 0;
  if (records != nullptr && position + sizeof(frame) <= records->size()) {
    std::memcpy(frame, records->data() + position, sizeof(frame));
    position += sizeof(frame);
    frameLength = PINDEX(H323_G7231Codec::FrameLength(frame[0]));
    return;
  }
  // Letting go of the records makes each later call take this path too, so silence frames follow
  // until the channel is closed.
  records.reset();
  static const BYTE silence[4] = {0x02, 0x00, 0x00, 0x00};
  std::memcpy(frame, silence, sizeof(silence));
  frameLength = sizeof(silence);
}

bool DialG7231SourceChannel::Read(void* buffer, PINDEX length) {
  return ReadDriven(buffer, length) == DrivenDone;
}

// Never passes a frame boundary in one read: a 24-byte frame read 10 bytes at a time comes out as
// 10, 10 and 4, and the next read starts a new frame. Callers have to go by lastReadCount, not by
// the length they asked for.
PChannel::DrivenResult DialG7231SourceChannel::ReadDriven(void* buffer, PINDEX length) {
  lastReadCount = 0;
  if (closed)
    return DrivenEnded;
  if (frameOffset >= frameLength)
    NextFrame();
  PINDEX n = std::min(length, frameLength - frameOffset);
  std::memcpy(buffer, frame + frameOffset, size_t(n));
  frameOffset += n;
  lastReadCount = n;
  return DrivenDone;
}

bool DialG7231SourceChannel::Close() {
  closed = true;
  return true;
}

// With no file name, or a file that cannot be created, wav stays null. Write then accepts the
// audio and drops it, so the call goes on unrecorded.
DialRecordChannel::DialRecordChannel(const PString& file, int format) {
  if (file.IsEmpty())
    return;
  wav = std::make_unique<PWAVFile>(format);
  if (!wav->Open(file, PFile::WriteOnly)) {
    PTRACE(1, "Dial\tCannot create " << file);
    wav.reset();
  }
}

DialRecordChannel::~DialRecordChannel() { Close(); }

bool DialRecordChannel::Write(const void* buffer, PINDEX length) {
  lastWriteCount = 0;
  if (closed)
    return false;
  // Keeps Close from releasing the file between the null test and the write.
  PWaitAndSignal lock(mutex);
  if (wav != nullptr && !wav->Write(buffer, length))
    return false;
  lastWriteCount = length;
  return true;
}

PChannel::DrivenResult DialRecordChannel::WriteDriven(const void*, PINDEX length) {
  lastWriteCount = 0;
  if (closed)
    return DrivenEnded;
  lastWriteCount = length;
  return DrivenDone;
}

// May be called more than once, as the destructor calls it again: after the first time wav is null
// and nothing is left to do. The flag is set before waiting for the mutex, so that new writes are
// turned away early.
bool DialRecordChannel::Close() {
  closed = true;
  PWaitAndSignal lock(mutex);
  if (wav != nullptr) {
    wav->Close();
    wav.reset();
  }
  return true;
}

///////////////////////////////////////////////////////////////////////////////

PString RegistrationSummary(const PString& gatekeeper, const H323GatekeeperClient::Status& status) {
  // The registered field is fixed at false, so this line fits only a registration that did not
  // succeed.
  return "{\"gatekeeper\":" + JSONString(gatekeeper) + ",\"registered\":false,\"state\":" +
         JSONString(H323GatekeeperClient::GetStateName(status.state)) + ",\"reason\":" + JSONString(status.reason) + "}";
}

// Meant for a call that is done, since the duration is counted up to the cleared time that
// OnCleared sets. The mutex is held throughout, so all fields come from one moment.
PString CallSummary(CallRecord& r) {
  PWaitAndSignal lock(r.mutex);
  Spread timing = SpreadOf(r.deviations);
  PString line = "{\"call\":" + PString::Num(r.index);
  line += ",\"token\":" + JSONString(r.token);
  line += ",\"answered\":" + PString(r.isEstablished ? "true" : "false");
  // An unanswered call has no answer time, so its setup time is null and its duration 0.
  line += ",\"setup_ms\":" + (r.isEstablished ? Number(Milliseconds(r.established - r.started)) : PString("null"));
  line += ",\"duration_s\":" + (r.isEstablished ? Number(Milliseconds(r.cleared - r.established) / 1000) : PString("0"));
  line += ",\"codec\":" + JSONString(r.codec);
  line += ",\"frames_received\":" + PString::Num((unsigned long long)r.framesReceived);
  line += ",\"bytes_received\":" + PString::Num((unsigned long long)r.bytesReceived);
  line += ",\"timing_mean_ms\":" + Number(timing.mean);
  line += ",\"timing_p99_ms\":" + Number(timing.p99);
  line += ",\"timing_max_ms\":" + Number(timing.max);
  line += ",\"digits_received\":" + JSONString(r.digitsReceived);
  line += ",\"rtp_rejected\":" + PString::Num((unsigned long long)r.packetsRejected);
  line += ",\"clear_reason\":" + JSONString(r.endReason);
  line += ",\"q931_cause\":" + PString::Num(r.q931Cause);
  line += ",\"forwarded_to\":" + JSONString(r.forwardedTo);
  if (!r.video.IsEmpty())
    line += ",\"video\":" + JSONString(r.video);
  return line + "}";
}

namespace {

// One table serves both the printing and the parsing of names, which keeps the two in agreement.
const std::pair<const char*, H323Connection::ClearingStyles> ClearingStyleNames[] = {
    {"endsession", H323Connection::ClearByTheBook},
    {"both", H323Connection::ClearAtOnce},
    {"release", H323Connection::ClearReleaseOnly},
    {"reset", H323Connection::ClearByDropping},
};

}  // namespace

const char* ClearingStyleName(H323Connection::ClearingStyles style) {
  for (const auto& [name, value] : ClearingStyleNames)
    if (value == style)
      return name;
  return "?";
}

// Changes style only when the name is found; on false the caller's value stays as it was.
bool ParseClearingStyle(const PString& name, H323Connection::ClearingStyles& style) {
  for (const auto& [text, value] : ClearingStyleNames)
    if (name == text) {
      style = value;
      return true;
    }
  return false;
}

PString TotalSummary(std::vector<std::shared_ptr<CallRecord>>& records, double elapsed, const DialOptions& options) {
  unsigned answered = 0;
  uint64_t frames = 0, bytes = 0;
  std::vector<double> setups, deviations;
  for (auto& r : records) {
    PWaitAndSignal lock(r->mutex);
    if (r->isEstablished) {
      answered++;
      setups.push_back(Milliseconds(r->established - r->started));
    }
    frames += r->framesReceived;
    bytes += r->bytesReceived;
    // Deviations of all calls go into one list, so the percentile below is taken over packets, not
    // over the calls' own percentiles. A call with many packets therefore weighs more than a short
    // one.
    deviations.insert(deviations.end(), r->deviations.begin(), r->deviations.end());
  }
  Spread setup = SpreadOf(setups);
  Spread timing = SpreadOf(deviations);
  PString line = "{\"total\":{\"calls\":" + PString::Num(unsigned(records.size()));
  line += ",\"answered\":" + PString::Num(answered);
  line += ",\"failed\":" + PString::Num(unsigned(records.size()) - answered);
  line += ",\"elapsed_s\":" + Number(elapsed);
  line += ",\"setup_ms_mean\":" + Number(setup.mean);
  line += ",\"setup_ms_p99\":" + Number(setup.p99);
  line += ",\"setup_ms_max\":" + Number(setup.max);
  line += ",\"frames_received\":" + PString::Num((unsigned long long)frames);
  line += ",\"bytes_received\":" + PString::Num((unsigned long long)bytes);
  line += ",\"timing_mean_ms\":" + Number(timing.mean);
  line += ",\"timing_p99_ms\":" + Number(timing.p99);
  line += ",\"timing_max_ms\":" + Number(timing.max);
  if (!options.clearAfter.empty()) {
    // How many calls were cleared by us at each stage and way, for a stress run to show what it covered.
    unsigned beforeAnswer = 0, afterAnswer = 0;
    // The map keeps the names sorted, so the fields come out in the same order from run to run.
    std::map<PString, unsigned> byStyle;
    for (auto& r : records) {
      PWaitAndSignal lock(r->mutex);
      // Calls that ended without a clearing request from this side are in neither count, so the
      // two stages together may come to less than the number of calls.
      if (!r->clearRequested)
        continue;
      (r->isEstablished ? afterAnswer : beforeAnswer)++;
      byStyle[ClearingStyleName(r->clearStyle)]++;
    }
    line += ",\"seed\":" + PString::Num(options.seed);
    line += ",\"cleared_before_answer\":" + PString::Num(beforeAnswer);
    line += ",\"cleared_after_answer\":" + PString::Num(afterAnswer);
    for (const auto& [style, count] : byStyle)
      line += ",\"cleared_by_" + style + "\":" + PString::Num(count);
  }
  return line + "}}";
}
