/*
 * Turns 16-bit PCM from a raw channel into RTP payloads and back, with one codec object per
 * direction. The base class holds the raw channel and moves bytes through it, either blocking or
 * in driven mode, where a missing frame becomes silence. The framed codec builds on that with
 * silence detection and gap filling, and leaves the conversion to EncodeFrames and DecodeFrames. A
 * channel has to be attached during Open, before StartDriven and the first transfer. Transfers
 * take no lock, so the channel must not be replaced while one is running.
 */
#include "telvane/codec.h"

#include <spandsp.h>

#include "telvane/connection.h"
#include "telvane/dtmf_inband.h"
#include "telvane/mediaengine.h"

H323Codec::H323Codec(const PString& format, Direction dir) : mediaFormat(format), direction(dir) {}

H323Codec::~H323Codec() {
  // Tone reports still queued for this codec are cancelled before its channel goes.
  H323MediaEngine::CancelOffPool(this);
  if (deleteChannel)
    delete rawDataChannel;
}

void H323Codec::Close() {
  // Set before the channel is closed, so that a transfer woken by the closing finds the flag and
  // reports the end.
  closing = true;
  PWaitAndSignal lock(rawChannelMutex);
  if (rawDataChannel != nullptr)
    rawDataChannel->Close();
}

bool H323Codec::AttachChannel(PChannel* channel, bool autoDelete) {
  PWaitAndSignal lock(rawChannelMutex);
  if (channel == nullptr)
    return false;
  // A channel that is attached again must not be deleted, or the codec would keep a dangling
  // pointer. This is also the way to change only who owns it.
  if (deleteChannel && rawDataChannel != channel)
    delete rawDataChannel;
  rawDataChannel = channel;
  deleteChannel = autoDelete;
  return true;
}

// Ownership passes to the caller, whatever autoDelete said. After Open on a decoder this can be
// the in-band DTMF wrapper instead of the channel that was attached.
PChannel* H323Codec::DetachChannel() {
  PWaitAndSignal lock(rawChannelMutex);
  PChannel* channel = rawDataChannel;
  rawDataChannel = nullptr;
  deleteChannel = false;
  return channel;
}

bool H323Codec::StartDriven() {
  PWaitAndSignal lock(rawChannelMutex);
  // The flag belongs to the codec and outlives a change of channel, so a channel attached later is
  // not asked whether it can be driven.
  if (driven)
    return true;
  if (rawDataChannel == nullptr || !rawDataChannel->StartDriven(direction == Encoder))
    return false;
  driven = true;
  return true;
}

// No lock around the transfer itself: Close must be able to end a blocked one.
H323Codec::RawResult H323Codec::ReadRawFrame(void* buffer, PINDEX length) {
  PChannel* channel = rawDataChannel;
  if (closing || channel == nullptr)
    return RawEnded;
  if (driven) {
    switch (channel->ReadDriven(buffer, length)) {
      case PChannel::DrivenDone:
        // A short frame is treated like a missing one: if 300 of 320 bytes come, the caller makes
        // the whole packet silence and stays on time.
        if (channel->GetLastReadCount() == length)
          return RawOK;
        [[fallthrough]];
      case PChannel::DrivenNoFrame:
        silenceFills.fetch_add(1, std::memory_order_relaxed);
        H323MediaEngine::GetCounters().silenceFills.Increment();
        return RawSilence;
      case PChannel::DrivenEnded:
        break;
    }
    return RawEnded;
  }
  BYTE* p = static_cast<BYTE*>(buffer);
  PINDEX done = 0;
  // A blocking channel may deliver a packet in pieces. A successful read of no bytes counts as the
  // end, since the loop would otherwise spin for ever.
  while (done < length) {
    if (!channel->Read(p + done, length - done) || closing)
      return RawEnded;
    PINDEX count = channel->GetLastReadCount();
    if (count == 0)
      return RawEnded;
    done += count;
  }
  return RawOK;
}

bool H323Codec::WriteRaw(const void* buffer, PINDEX length) {
  PChannel* channel = rawDataChannel;
  if (closing || channel == nullptr)
    return false;
  // Only the end of the channel is a failure here; with any other result the media goes on.
  if (driven)
    return channel->WriteDriven(buffer, length) != PChannel::DrivenEnded;
  return channel->Write(buffer, length);
}

///////////////////////////////////////////////////////////////////////////////

H323AudioCodec::H323AudioCodec(const PString& format, Direction dir, unsigned samples, unsigned frames)
    : H323Codec(format, dir), frameSamples(std::max(samples, 1u)), framesInPacket(std::max(frames, 1u)) {}

bool H323AudioCodec::Open(H323Connection& connection) {
  if (!connection.OnOpenAudioChannel(direction == Encoder, GetRawBufferSize(), *this))
    return false;
  // Tones left in the audio by the caller's side are its input too; coded
  // frames passed through carry no audio to listen to.
  if (direction == Decoder && !IsRawDataChannelNative()) {
    PWaitAndSignal lock(rawChannelMutex);
    if (rawDataChannel != nullptr) {
      // The wrapper is given the present ownership flag for the inner channel, and only then does
      // the codec mark the wrapper as its own. Tones are found while audio is being written, so
      // the connection is told off the pool.
      rawDataChannel = new H323InBandDTMFChannel(rawDataChannel, deleteChannel, [this, &connection](char tone) {
        H323MediaEngine::RunOffPool(this, [&connection, tone] { connection.OnUserInputInBand(tone); });
      });
      deleteChannel = true;
    }
  }
  return true;
}

// Zero is raised to one frame, as in the constructor: WriteSilence steps by the packet size and
// would never finish with a size of zero.
void H323AudioCodec::SetFramesInPacket(unsigned frames) { framesInPacket = std::max(frames, 1u); }

void H323AudioCodec::SetSilenceDetectionMode(SilenceDetectionMode mode, unsigned threshold, unsigned signal,
                                             unsigned silence, unsigned period) {
  std::lock_guard<std::mutex> lock(silenceMutex);
  silenceMode = mode;
  silenceThreshold = threshold;
  signalDeadband = signal;
  silenceDeadband = silence;
  adaptivePeriod = std::max(period, 1u);
  // Detection starts inside a talk burst, so audio is sent until enough silence has been heard. An
  // adaptive threshold begins at the given one and holds until the first period is over.
  inTalkBurst = true;
  signalRun = silenceRun = 0;
  adaptiveSamples = 0;
  adaptiveMinimum = UINT_MAX;
  adaptiveThreshold = threshold;
}

H323AudioCodec::SilenceDetectionMode H323AudioCodec::GetSilenceDetectionMode(bool* isInTalkBurst,
                                                                             unsigned* currentThreshold) const {
  std::lock_guard<std::mutex> lock(silenceMutex);
  if (isInTalkBurst != nullptr)
    *isInTalkBurst = inTalkBurst;
  if (currentThreshold != nullptr)
    *currentThreshold = silenceMode == AdaptiveSilenceDetection ? adaptiveThreshold : silenceThreshold;
  return silenceMode;
}

bool H323AudioCodec::DetectSilence(const short* pcm, unsigned samples) {
  // An empty packet has no level, and the mean below would divide by zero.
  if (silenceMode == NoSilenceDetection || samples == 0)
    return false;
  std::lock_guard<std::mutex> lock(silenceMutex);
  uint64_t sum = 0;
  for (unsigned i = 0; i < samples; i++)
    sum += unsigned(std::abs(int(pcm[i])));
  unsigned level = unsigned(sum / samples);

  unsigned threshold = silenceThreshold;
  if (silenceMode == AdaptiveSilenceDetection) {
    // Follow the noise floor: twice the quietest packet of each period.
    adaptiveMinimum = std::min(adaptiveMinimum, level);
    adaptiveSamples += samples;
    if (adaptiveSamples >= adaptivePeriod) {
      // A quietest level of 50 gives 50 * 2 + 8 = 108. Pure silence gives 8, and 5000 is held at
      // 8192 so that a loud period cannot push the threshold out of reach.
      adaptiveThreshold = std::clamp(adaptiveMinimum * 2 + 8, 8u, 8192u);
      adaptiveSamples = 0;
      adaptiveMinimum = UINT_MAX;
    }
    threshold = adaptiveThreshold;
  }

  // The state changes only after an unbroken run. With a silence deadband of 400 and 160-sample
  // packets, the third quiet packet (480) ends the burst, and one loud packet before that starts
  // the count again. A level equal to the threshold is quiet.
  if (level > threshold) {
    signalRun += samples;
    silenceRun = 0;
    if (!inTalkBurst && signalRun >= signalDeadband)
      inTalkBurst = true;
  } else {
    silenceRun += samples;
    signalRun = 0;
    if (inTalkBurst && silenceRun >= silenceDeadband)
      inTalkBurst = false;
  }
  return !inTalkBurst;
}

///////////////////////////////////////////////////////////////////////////////

bool H323FramedAudioCodec::Read(BYTE* buffer, unsigned& length, RTP_DataFrame&) {
  unsigned samples = GetPacketSamples();
  pcmBuffer.resize(samples);
  RawResult result = ReadRawFrame(pcmBuffer.data(), samples * 2);
  if (result == RawEnded) {
    length = 0;
    return false;
  }
  // The zeros still pass through DetectSilence, so without silence detection they are encoded and
  // sent like other audio.
  if (result == RawSilence)
    std::fill(pcmBuffer.begin(), pcmBuffer.end(), short(0));
  if (DetectSilence(pcmBuffer.data(), samples)) {
    // No bytes together with true means there is nothing to send for this packet time, while the
    // channel lives on.
    length = 0;
    return true;
  }
  length = EncodeFrames(pcmBuffer.data(), samples, buffer, length);
  return true;
}

bool H323FramedAudioCodec::Write(const BYTE* buffer, unsigned length, const RTP_DataFrame&, unsigned& written) {
  written = 0;
  // Cleared first, so that a payload that fails to decode counts as no time in the caller's
  // expected timestamp.
  lastSamples = 0;
  if (!DecodeFrames(buffer, length, pcmBuffer))
    return !closing;  // a broken payload is skipped, the call goes on
  written = length;
  lastSamples = unsigned(pcmBuffer.size());
  if (pcmBuffer.empty())
    return !closing;
  return WriteRaw(pcmBuffer.data(), pcmBuffer.size() * 2);
}

bool H323FramedAudioCodec::WriteSilence(unsigned samples) {
  lastSamples = samples;
  unsigned chunk = GetPacketSamples();
  silenceBuffer.resize(chunk, 0);
  while (samples > 0) {
    // A gap need not be a whole number of packets: 400 samples at 160 a packet go out as 160, 160
    // and 80.
    unsigned n = std::min(samples, chunk);
    if (!WriteRaw(silenceBuffer.data(), n * 2))
      return false;
    samples -= n;
  }
  return true;
}

///////////////////////////////////////////////////////////////////////////////

H323_G711Codec::H323_G711Codec(Law l, Direction dir, unsigned ms)
    : H323FramedAudioCodec(l == ALaw ? "G.711-ALaw-64k" : "G.711-uLaw-64k", dir, 8, ms),
      law(l),
      state(g711_init(nullptr, l == ALaw ? G711_ALAW : G711_ULAW)) {}

// The state was allocated by g711_init, which was given no memory of the caller's.
H323_G711Codec::~H323_G711Codec() { g711_free(state); }

unsigned H323_G711Codec::EncodeFrames(const short* pcm, unsigned samples, BYTE* out, unsigned room) {
  // G.711 makes one byte from each sample, so limiting the samples to the room keeps the output
  // inside the buffer.
  return unsigned(g711_encode(state, out, pcm, int(std::min(samples, room))));
}

bool H323_G711Codec::DecodeFrames(const BYTE* payload, unsigned length, std::vector<short>& pcm) {
  // Each byte becomes one sample and every byte value is a valid code, so decoding cannot fail;
  // 160 bytes give 160 samples, or 20 ms.
  pcm.resize(length);
  pcm.resize(size_t(g711_decode(state, pcm.data(), payload, int(length))));
  return true;
}
