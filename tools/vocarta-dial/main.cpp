// vocarta-dial [options] HOST[:PORT] [NUMBER]
// vocarta-dial --gatekeeper GK[:PORT] [options] [HOST[:PORT]] NUMBER
//
// Places H.323 calls with Fast Connect, plays a WAV file or silence, records
// what it hears, sends DTMF, and prints a line of JSON per call (and one for
// all of them when there are several).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <random>
#include <thread>

#include "dialer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Goes to stdout for --help, with exit status 0, and to stderr after an error. The defaults named
// in it repeat the initial values in DialOptions, so a change to one needs the same change in the
// other.
const char Usage[] =
    "usage: vocarta-dial [options] HOST[:PORT] [NUMBER]\n"
    "       vocarta-dial --gatekeeper GK[:PORT] [options] [HOST[:PORT]] NUMBER\n"
    "  --gatekeeper GK[:PORT]   register with this gatekeeper (* discovers one) and ask it to admit\n"
    "                           each call; it tells where NUMBER is when HOST is not given\n"
    "  --codec NAME             codec offered: pcmu, pcma, g729, g729a, gsm or g7231 (default pcmu)\n"
    "  --alias NAME             caller's alias (h323-ID and display name)\n"
    "  --play FILE.wav          send this 16-bit mono 8 kHz file (G.723.1 file for g7231), then silence\n"
    "  --record FILE.wav        record what is heard (with --calls, FILE-<n>.wav)\n"
    "  --dtmf LIST              digits to send, e.g. \"1@2.0,2@3.5\" (seconds after answer)\n"
    "  --dtmf-mode MODE         uii (H.245 signal), alphanumeric, ia5, general, rfc2833 or inband\n"
    "                           (default uii); several joined by + send each digit each way\n"
    "  --dtmf-duration MS       tone length (default 100)\n"
    "  --duration SECONDS       hang up after this (default 10; 0 = when the far end clears)\n"
    "  --timeout SECONDS        give up when not answered in this (default 30)\n"
    "  --ptime MS               milliseconds of audio per packet (default 20)\n"
    "  --calls N                place N calls (default 1)\n"
    "  --rate R                 calls per second (default 1)\n"
    "  --rtp-ports MIN-MAX      UDP ports for RTP and RTCP\n"
    "  --no-tunnelling          no H.245 tunnelling\n"
    "  --no-fast-start          no Fast Connect: H.245 opens the channels\n"
    "  --separate-h245 [HOW]    H.245 on a connection of its own (no tunnelling): listen (our\n"
    "                           address in the Setup, default), connect (to the far end's), facility\n"
    "  --h225-version N         H.225.0 version 1 to 4 (1: no Fast Connect, no tunnelling)\n"
    "  --video                  offer H.261, H.263 and H.264 video beside the audio (in the\n"
    "                           capability set, Fast Connect, and a video channel by H.245);\n"
    "                           no video is sent: the line tells what became of the offer\n"
    "  --clear-after MIN[-MAX]  clear each call this many seconds after placing it, whatever\n"
    "                           it is doing (a moment drawn per call between MIN and MAX);\n"
    "                           several ranges joined by commas: one drawn per call\n"
    "  --clear-by WAYS          how we clear: endsession (endSessionCommand, Release Complete\n"
    "                           once the far end answers it; the default), both (the two at\n"
    "                           once), release (Release Complete alone), reset (the TCP\n"
    "                           connections reset); several joined by commas: one drawn per call\n"
    "  --seed N                 seed of the draws (default: a random one, printed in the total)\n"
    "  --trace-level N, --trace-file FILE\n";


// Returns the exit status 2, so main can end with `return Fail(...)`. That sets bad arguments
// apart from status 1, which means a registration or a call that did not come about.
int Fail(const char* text) {
  std::fprintf(stderr, "vocarta-dial: %s\n%s", text, Usage);
  return 2;
}

// Turns a --dtmf list into single digits, each with its own time. An entry may hold several tones:
// "12@2,3" gives 1 and 2 at 2 seconds, and 3 at the default of 1 second. New digits are appended
// to what the vector holds, so a second --dtmf adds to the first. On false some may already have
// been appended, and the caller must give up.
bool ParseDigits(const PString& text, std::vector<DialOptions::Digit>& digits) {
  for (const PString& item : text.Tokenise(",", false)) {
    PString entry = item.Trim();
    PINDEX at = entry.Find('@');
    PString tones = at == P_MAX_INDEX ? entry : entry.Left(at);
    double when = at == P_MAX_INDEX ? 1.0 : entry.Mid(at + 1).AsReal();
    if (tones.IsEmpty() || when < 0)
      return false;
    for (PINDEX i = 0; i < tones.GetLength(); i++) {
      // The telephone-event table decides which characters count as digits, whatever --dtmf-mode
      // says, so the order of the two options does not matter.
      if (RFC2833::ToEvent(tones[i]) < 0)
        return false;
      digits.push_back({tones[i], when});
    }
  }
  // The main loop walks this list once with an index and stops at the first digit not yet due, so
  // it must be in order of time. The sort is stable to keep digits of the same moment as typed:
  // "12@2,3@1" goes out as 3, 1, 2.
  std::stable_sort(digits.begin(), digits.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  return true;
}

// Registers and waits for the gatekeeper's answer; false (with a line of
// JSON saying why) when it refused or did not answer in time.
bool RegisterWithGatekeeper(DialEndPoint& endpoint, const DialOptions& options) {
  H323GatekeeperClient::Settings settings;
  settings.gatekeeper = options.gatekeeper;
  PString alias = endpoint.GetLocalUserName();
  // FindSpan finds no character outside the set, so the alias is made of dialling characters alone
  // and is registered as a number too.
  if (!alias.IsEmpty() && alias.FindSpan("0123456789#*,") == P_MAX_INDEX)
    settings.numbers.AppendString(alias);
  H323GatekeeperClient::Status status;
  // Nothing has been asked of a gatekeeper yet when this fails, so the status printed is a fresh
  // one with only the reason filled in.
  if (!endpoint.SetGatekeeper(settings)) {
    status.reason = "no such address";
    std::cout << RegistrationSummary(options.gatekeeper, status) << std::endl;
    return false;
  }
  // The --timeout for answering a call also limits the wait for the registration. The cast is
  // needed because a duration in floating-point seconds does not convert to clock ticks by itself.
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.answerTimeout));
  for (;;) {
    // The state is looked at before the deadline, so a registration seen by the last poll still
    // counts. After a break, `status` holds the answer that the summary reports.
    status = endpoint.GetGatekeeper()->GetStatus();
    if (status.state == H323GatekeeperClient::Registered)
      return true;
    if (status.state == H323GatekeeperClient::Refused || Clock::now() >= until)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::cout << RegistrationSummary(options.gatekeeper, status) << std::endl;
  return false;
}

}  // namespace

// Reads the options, sets up the endpoint, registers if asked to, then runs one loop that places,
// steers and reports all calls until the last has ended. Exit status: 0 when every call was
// established, 1 when one was not or the registration failed, 2 for bad arguments.
int main(int argc, char** argv) {
  DialOptions options;
  bool seeded = false;
  std::vector<PString> positional;
  for (int i = 1; i < argc; i++) {
    PString arg = argv[i];
    // Takes the next argument as the option's value and moves `i` past it, so the for loop does
    // not see it again. False, with `out` untouched, when the option is the last word. The word is
    // not looked at: one that starts with "--" is taken as well.
    auto value = [&](PString& out) {
      if (i + 1 >= argc)
        return false;
      out = argv[++i];
      return true;
    };
    PString v;
    if (arg == "--help" || arg == "-h") {
      std::fputs(Usage, stdout);
      return 0;
    }
    if (arg == "--no-tunnelling")
      options.noTunnelling = true;
    else if (arg == "--video")
      options.video = true;
    else if (arg == "--no-fast-start")
      options.noFastStart = true;
    else if (arg == "--separate-h245") {
      options.separateH245 = true;
      // Given without a word, the option means listen, which is not the initial value in
      // DialOptions.
      options.separateH245Mode = H323EndPoint::H245AddressInSetup;
      // The way is optional: only these words are taken for it.
      if (i + 1 < argc) {
        PString next = argv[i + 1];
        if (next == "listen" || next == "connect" || next == "facility") {
          i++;
          options.separateH245Mode = next == "listen"    ? H323EndPoint::H245AddressInSetup
                                     : next == "connect" ? H323EndPoint::H245ToRemoteAddress
                                                         : H323EndPoint::H245ByFacility;
        }
      }
    } else if (arg == "--h225-version") {
      if (!value(v) || v.AsInteger() < 1 || v.AsInteger() > 4)
        return Fail("--h225-version takes 1 to 4");
      options.h225Version = unsigned(v.AsInteger());
    }
    else if (arg == "--gatekeeper") {
      if (!value(options.gatekeeper) || options.gatekeeper.IsEmpty())
        return Fail("--gatekeeper needs an address");
    } else if (arg == "--clear-after") {
      if (!value(v))
        return Fail("--clear-after takes MIN[-MAX] seconds");
      // A repeated option replaces the earlier ranges. "5-10,20" gives the ranges 5 to 10 and 20
      // to 20, the second being a fixed moment.
      options.clearAfter.clear();
      for (const PString& range : v.Tokenise(",", false)) {
        PINDEX dash = range.Find('-');
        PString low = (dash == P_MAX_INDEX ? range : range.Left(dash)).Trim();
        PString high = dash == P_MAX_INDEX ? low : range.Mid(dash + 1).Trim();
        // With only digits and dots let through, no moment can be negative, which
        // CallRecord::clearAt uses for "never". "-5" fails for its empty low end and "1-2-3" for
        // the dash left in its high end. High must not be below low, as the distribution that
        // draws the moment requires.
        if (low.IsEmpty() || high.IsEmpty() || low.FindSpan("0123456789.") != P_MAX_INDEX ||
            high.FindSpan("0123456789.") != P_MAX_INDEX || high.AsReal() < low.AsReal())
          return Fail("--clear-after takes MIN[-MAX] seconds, ranges joined by commas");
        options.clearAfter.emplace_back(low.AsReal(), high.AsReal());
      }
      if (options.clearAfter.empty())
        return Fail("--clear-after takes MIN[-MAX] seconds");
    } else if (arg == "--clear-by") {
      if (!value(v))
        return Fail("--clear-by needs a way");
      // Drops the default way, which would otherwise take part in the draw. A way named twice is
      // drawn twice as often. The list is never left empty, so `size() - 1` in the draw below
      // cannot wrap round.
      options.clearStyles.clear();
      for (const PString& part : v.Tokenise(",", false)) {
        H323Connection::ClearingStyles style;
        if (!ParseClearingStyle(part.Trim(), style))
          return Fail("--clear-by takes endsession, both, release or reset, joined by commas");
        options.clearStyles.push_back(style);
      }
      if (options.clearStyles.empty())
        return Fail("--clear-by needs a way");
    } else if (arg == "--seed") {
      if (!value(v))
        return Fail("--seed needs a number");
      options.seed = unsigned(v.AsUnsigned());
      // Kept apart from the value because 0 is a seed like any other.
      seeded = true;
    } else if (arg == "--codec") {
      // Builds a capability only to learn whether the name is known, and deletes it at once. The
      // 20 has no bearing on the calls, since --ptime may still follow.
      if (!value(v) || std::unique_ptr<H323Capability>(MakeDialCapability(v, 20)) == nullptr)
        return Fail("--codec takes pcmu, pcma, g729, g729a, gsm or g7231");
      options.codec = v;
    } else if (arg == "--alias") {
      if (!value(options.alias) || options.alias.IsEmpty())
        return Fail("--alias needs a name");
    } else if (arg == "--play") {
      if (!value(options.playFile))
        return Fail("--play needs a file");
    } else if (arg == "--record") {
      if (!value(options.recordFile))
        return Fail("--record needs a file");
    } else if (arg == "--dtmf") {
      if (!value(v) || !ParseDigits(v, options.digits))
        return Fail("--dtmf takes digits with times, e.g. \"1@2.0,2@3.5\"");
    } else if (arg == "--dtmf-mode") {
      if (!value(v))
        return Fail("--dtmf-mode needs a mode");
      options.dtmfInBand = false;
      options.dtmfAlsoModes.clear();
      // Stays true until a part other than inband is met. That part becomes the main mode and
      // later ones the additional modes: "uii+rfc2833+inband" gives dtmfMode as tone, RFC 2833 in
      // dtmfAlsoModes, and dtmfInBand set.
      bool first = true;
      for (const PString& part : v.Tokenise("+", false)) {
        H323Connection::SendUserInputModes mode;
        if (part == "uii" || part == "signal")
          mode = H323Connection::SendUserInputAsTone;
        else if (part == "alphanumeric")
          mode = H323Connection::SendUserInputAsString;
        else if (part == "ia5")
          mode = H323Connection::SendUserInputAsIA5String;
        else if (part == "general")
          mode = H323Connection::SendUserInputAsGeneralString;
        else if (part == "rfc2833")
          mode = H323Connection::SendUserInputAsRFC2833;
        else if (part == "inband") {
          options.dtmfInBand = true;
          continue;
        } else
          return Fail("--dtmf-mode takes uii, alphanumeric, ia5, general, rfc2833 or inband, joined by +");
        if (first)
          options.dtmfMode = mode;
        else
          options.dtmfAlsoModes.push_back(mode);
        first = false;
      }
      // inband alone sends no H.245 or RTP events besides the tones.
      if (first && !options.dtmfInBand)
        return Fail("--dtmf-mode needs a mode");
      options.dtmfOnlyInBand = first;
    } else if (arg == "--dtmf-duration") {
      if (!value(v) || v.AsInteger() < 40 || v.AsInteger() > 8000)
        return Fail("--dtmf-duration takes 40 to 8000 ms");
      options.dtmfDuration = unsigned(v.AsInteger());
    } else if (arg == "--duration") {
      if (!value(v) || v.AsReal() < 0)
        return Fail("--duration takes seconds");
      options.duration = v.AsReal();
    } else if (arg == "--timeout") {
      if (!value(v) || v.AsReal() <= 0)
        return Fail("--timeout takes seconds");
      options.answerTimeout = v.AsReal();
    } else if (arg == "--ptime") {
      if (!value(v) || v.AsInteger() < 10 || v.AsInteger() > 60)
        return Fail("--ptime takes 10 to 60 ms");
      options.packetMs = unsigned(v.AsInteger());
    } else if (arg == "--calls") {
      if (!value(v) || v.AsInteger() < 1 || v.AsInteger() > 100000)
        return Fail("--calls takes a count");
      options.calls = unsigned(v.AsInteger());
    } else if (arg == "--rate") {
      // The rate divides the call's index in the main loop, so zero must not get through.
      if (!value(v) || v.AsReal() <= 0)
        return Fail("--rate takes calls per second");
      options.rate = v.AsReal();
    } else if (arg == "--rtp-ports") {
      PINDEX dash;
      if (!value(v) || (dash = v.Find('-')) == P_MAX_INDEX)
        return Fail("--rtp-ports takes MIN-MAX");
      long lo = v.Left(dash).AsInteger(), hi = v.Mid(dash + 1).AsInteger();
      // The range must span at least three ports: 5000-5001 is refused, 5000-5002 taken. These
      // bounds also make the casts to WORD lossless, and keep rtpBase away from 0, which stands
      // for no range given.
      if (lo < 1024 || hi > 65535 || hi <= lo + 1)
        return Fail("--rtp-ports takes MIN-MAX within 1024-65535");
      options.rtpBase = WORD(lo);
      options.rtpMax = WORD(hi);
    } else if (arg == "--trace-level") {
      if (!value(v))
        return Fail("--trace-level needs a level");
      // Takes effect while the arguments are still being read, not once they have all proved good.
      PTrace::SetLevel(unsigned(v.AsUnsigned()));
    } else if (arg == "--trace-file") {
      if (!value(v) || !PTrace::SetOutputFile(v))
        return Fail("--trace-file needs a writable file");
    } else if (arg.Left(2) == "--")
      return Fail(("unknown option " + arg).c_str());
    else
      positional.push_back(arg);
  }
  // Can only be judged after the loop, as --codec and --dtmf-mode may come in either order.
  if (options.dtmfInBand && options.codec == "g7231")
    return Fail("--dtmf-mode inband needs a codec we encode: G.723.1 frames are sent as they are");
  if (!options.gatekeeper.IsEmpty()) {
    // Through a gatekeeper the number is what counts; the host is a hint.
    if (positional.empty() || positional.size() > 2)
      return Fail("with --gatekeeper give NUMBER, or HOST[:PORT] and NUMBER");
    // The number is last whether or not a host comes before it.
    options.number = positional.back();
    if (positional.size() == 2)
      options.host = H323TransportAddress(positional[0]);
  } else {
    if (positional.empty() || positional.size() > 2)
      return Fail("give HOST[:PORT] and optionally NUMBER");
    options.host = H323TransportAddress(positional[0]);
    if (positional.size() == 2)
      options.number = positional[1];
  }
  // Filled only to prove that the host resolves to a usable address; the calls are given
  // options.host itself. With a gatekeeper the host may be empty and is then not checked.
  PIPSocket::Address ip;
  WORD port;
  if (!options.host.IsEmpty() && (!options.host.GetIpAndPort(ip, port) || ip.IsAny()))
    return Fail(("cannot resolve " + options.host).c_str());

  // The seed is stored back into the options, from which the total can print it, so that a run can
  // be repeated.
  if (!seeded)
    options.seed = std::random_device{}();
  // All draws come from this one generator, on this thread and in the order the calls are placed.
  // How the calls fare therefore does not change what later ones draw.
  std::mt19937 draw(options.seed);

  // Keeps a reference to `options`, which must outlive it and so is declared first. Its settings
  // below have to be made before the registration and the first call.
  DialEndPoint endpoint(options);
  // Has to come before RegisterWithGatekeeper, which reads this name back to decide whether it is
  // also a number.
  if (!options.alias.IsEmpty())
    endpoint.SetLocalUserName(options.alias);
  if (options.rtpBase != 0)
    endpoint.SetRtpIpPorts(options.rtpBase, options.rtpMax);
  endpoint.SetProtocolVersion(options.h225Version);
  // H.245 on a connection of its own rules out tunnelling, so either option turns it off.
  endpoint.DisableH245Tunnelling(options.noTunnelling || options.separateH245);
  endpoint.DisableFastStart(options.noFastStart);
  endpoint.SetSeparateH245Mode(options.separateH245Mode);
  endpoint.SetAnswerTimeout(PTimeInterval(int64_t(options.answerTimeout * 1000)));

  if (!options.gatekeeper.IsEmpty() && !RegisterWithGatekeeper(endpoint, options))
    return 1;

  std::vector<std::shared_ptr<CallRecord>> records;
  auto start = Clock::now();
  unsigned placed = 0;
  bool anyFailed = false;
  for (;;) {
    // One reading of the clock serves the whole pass. Call k, counted from 0, is due k / rate
    // seconds after `start`: at rate 4 the third is due at 0.5 s. As the times are counted from
    // `start`, a slow pass does not shift the schedule; the next one places all that have fallen
    // due.
    auto now = Clock::now();
    // Place the calls that are due.
    while (placed < options.calls &&
           now >= start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(placed / options.rate))) {
      // Shared between this loop and the call, so the results can still be read after the
      // connection is gone.
      auto record = std::make_shared<CallRecord>();
      record->index = placed + 1;
      // Read afresh, so it is normally a little later than `now`. A call with a clearAt of 0 is
      // therefore usually cleared on the next pass, not on this one.
      record->started = Clock::now();
      if (!options.clearAfter.empty()) {
        // Both ends of the integer distribution are included, hence the `- 1`.
        auto [low, high] = options.clearAfter[std::uniform_int_distribution<size_t>(0, options.clearAfter.size() - 1)(draw)];
        record->clearAt = std::uniform_real_distribution<double>(low, high)(draw);
      }
      record->clearStyle =
          options.clearStyles[std::uniform_int_distribution<size_t>(0, options.clearStyles.size() - 1)(draw)];
      // MakeCall has no parameter for the record, so it is handed over through the endpoint. It is
      // taken back after the call, so that it is not left there for another connection.
      endpoint.nextRecord = record;
      PString token;
      // A call that could not be placed is marked done here. The report below then prints it and
      // counts it as failed, and the loop does not wait for it.
      if (!endpoint.MakeCall(options.host, options.number, token)) {
        record->endReason = "not placed";
        record->done = true;
      }
      record->token = token;
      endpoint.nextRecord.reset();
      records.push_back(record);
      placed++;
    }

    // Stays true only if every call has been placed and the scan below finds each record done. The
    // report comes after the scan in the same pass, so no call is left unreported when the loop
    // ends.
    bool allDone = placed == options.calls;
    for (auto& record : records) {
      PString token;
      bool clear = false;
      std::vector<char> tones;
      {
        // What to do is decided under the lock and copied into locals. The lock is released before
        // the connection is called, so the record is not held during sending or clearing.
        PWaitAndSignal lock(record->mutex);
        if (record->done)
          continue;
        allDone = false;
        token = record->token;
        // Its own moment, answered or not.
        if (record->clearAt >= 0 && std::chrono::duration<double>(now - record->started).count() >= record->clearAt)
          clear = true;
        if (record->isEstablished) {
          // Collects every digit that is due, which may be several after a slow pass. The index
          // moves on before the sending, so a digit that fails is logged but not tried again.
          double up = std::chrono::duration<double>(now - record->established).count();
          while (record->digitsSent < options.digits.size() && options.digits[record->digitsSent].at <= up)
            tones.push_back(options.digits[record->digitsSent++].tone);
          if (options.duration > 0 && up >= options.duration)
            clear = true;
        }
        // The time stays past its limit on every later pass, so without this flag ClearCall would
        // be repeated until the call was done.
        clear = clear && !record->clearRequested;
        if (clear)
          record->clearRequested = true;
        if (!clear && tones.empty())
          continue;
      }
      // The shared pointer keeps the connection alive while it is used here, even if the call ends
      // meanwhile.
      std::shared_ptr<H323Connection> connection = endpoint.FindConnection(token);
      if (connection == nullptr)
        continue;
      connection->SetSendUserInputMode(options.dtmfMode);
      auto* dial = dynamic_cast<DialConnection*>(connection.get());
      for (char tone : tones) {
        bool sent = true;
        if (!options.dtmfOnlyInBand) {
          // The loop over the additional modes leaves the connection in the last of them, so the
          // main mode is set again for each tone.
          connection->SetSendUserInputMode(options.dtmfMode);
          sent = connection->SendUserInputTone(tone, options.dtmfDuration);
          for (auto mode : options.dtmfAlsoModes) {
            connection->SetSendUserInputMode(mode);
            // `sent` stands last so that an earlier failure does not keep the digit from going out
            // in the remaining modes. The in-band tone below follows the same order.
            sent = connection->SendUserInputTone(tone, options.dtmfDuration) && sent;
          }
        }
        if (options.dtmfInBand)
          sent = dial != nullptr && dial->SendInBandTone(tone) && sent;
        if (!sent)
          PTRACE(2, "Dial\tCould not send '" << tone << "' on " << token);
      }
      // Comes after the tones, so a digit due on the same pass as the hang-up is still sent first.
      if (clear)
        connection->ClearCall(H323Connection::EndedByLocalUser, Q931::NormalCallClearing, record->clearStyle);
    }

    // Report the calls that have ended, as they end.
    for (auto& record : records) {
      {
        PWaitAndSignal lock(record->mutex);
        if (!record->done || record->reported)
          continue;
        // Set under the lock so that each call gets one line. A call never established makes the
        // exit status 1, even if we cleared it ourselves through --clear-after.
        record->reported = true;
        if (!record->isEstablished)
          anyFailed = true;
      }
      std::cout << CallSummary(*record) << std::endl;
    }
    if (allDone)
      break;
    // This pause sets how finely placing, digits and clearing are timed: each may come some 10 ms
    // late.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  endpoint.ClearAllCalls();
  endpoint.RemoveGatekeeper();
  // The elapsed time is read after the clean-up above, and so includes it.
  if (options.calls > 1)
    std::cout << TotalSummary(records, std::chrono::duration<double>(Clock::now() - start).count(), options) << std::endl;
  return anyFailed ? 1 : 0;
}
