#!/usr/bin/env python3
"""Capacity benchmark of the IVR service.

The service runs pinned to two cores with a document that plays a long
prompt while it waits for DTMF (in-band detection on); vocarta-dial
processes pinned to other cores call it, 100, 250, 500, 1000 and 2000 calls
at a time, stopping at the first rung that misses the pacing goal. For each
rung: failed calls, CPU per call-second and its ratio to the bare program
(capacity_bare: one thread, absolute-time sleeps, sendmmsg/recvmmsg) sending
and receiving as many streams in the same window (and, for reference, the
same program with a socket pair per stream, as calls have), the send pacing
error on
the wire (tcpdump on loopback, analysed by capacity_pcap), streams with
holes or bursts, RSS per added call, threads, descriptors and RSS after the
calls end. Then Fast Connect Setup-to-Connect on the wire at 50 and 100
calls per second with 500 calls in progress, and 2000 calls offered to the
default Maximum Calls. The goal lines come last; everything also goes to
build/bench/capacity.json.

Options: --rungs 100,250 --window SECONDS --overload N --limit MAXIMUM_CALLS
--keep (keeps the work directory).
"""

import argparse
import json
import math
import os
import random
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import wave

# This script and its helpers are in build/bench, the service and the caller in build/bin.
HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.dirname(HERE)
BIN = os.path.join(BUILD, "bin")
# Below the ports the tests take (10000 on). The callers' RTP ports lie in
# the kernel's ephemeral range (32768 on): one taken there is skipped.
H323_PORT = 9720
HTTP_PORT = 9443
DIALER_PORTS = [(40000, 43999), (44000, 47399), (36000, 39999)]
SERVICE_RTP = (16384, 32767)
BARE_SEND, BARE_RECEIVE = 52000, 52001
# Only what the service sends its callers: other programs on this machine
# may use loopback RTP too.
SERVICE_TO_CALLERS = "src portrange %d-%d and dst portrange %d-%d" % (SERVICE_RTP[0], SERVICE_RTP[1],
                                                                      DIALER_PORTS[2][0], DIALER_PORTS[1][1])
CLK_TCK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")

GOAL_CALLS = 1000


def log(text):
    print(text, flush=True)


def usable_cores():
    return sorted(os.sched_getaffinity(0))


def raise_files():
    resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))


def write_wav(path, seconds, make):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        samples = [make(i) for i in range(int(seconds * 8000))]
        w.writeframes(struct.pack("<%dh" % len(samples), *samples))


def speech_like(i):
    t = i / 8000.0
    envelope = 0.5 + 0.5 * math.sin(2 * math.pi * 3 * t)
    return int(6000 * envelope * (math.sin(2 * math.pi * 220 * t) + 0.5 * math.sin(2 * math.pi * 660 * t)) / 1.5)


class Process:
    """A child pinned to cores, its output in a file."""

    def __init__(self, args, cores, output, cwd=None):
        self.output = output
        with open(output, "wb") as out:
            self.popen = subprocess.Popen(["taskset", "-c", ",".join(map(str, cores))] + args, cwd=cwd,
                                          stdout=out, stderr=subprocess.STDOUT, preexec_fn=raise_files)

    @property
    def pid(self):
        return self.popen.pid

    def text(self):
        with open(self.output, "r", errors="replace") as f:
            return f.read()

    def stop(self, sig=signal.SIGTERM, wait=20):
        if self.popen.poll() is None:
            self.popen.send_signal(sig)
            try:
                self.popen.wait(wait)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def rss_kib(pid):
    with open("/proc/%d/statm" % pid) as f:
        return int(f.read().split()[1]) * PAGE // 1024


def threads(pid):
    names = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


def descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def load():
    return os.getloadavg()[0]


class Service:
    def __init__(self, work, cores):
        self.work = work
        self.cores = cores
        self.dir = os.path.join(work, "service")
        os.makedirs(self.dir, exist_ok=True)
        shutil.copy(os.path.join(BIN, "vocarta"), self.dir)
        log("  making a 150 s prompt")
        write_wav(os.path.join(self.dir, "long.wav"), 150, speech_like)
        with open(os.path.join(self.dir, "root.vxml"), "w") as f:
            f.write("""<?xml version="1.0"?>
<vxml version="2.0">
 <form id="main">
  <field name="choice">
   <grammar mode="dtmf" src="builtin:dtmf/digits?minlength=1;maxlength=4"/>
   <prompt><audio src="long.wav"/></prompt>
   <filled><disconnect/></filled>
  </field>
 </form>
</vxml>
""")
        self.configure(100000)
        # Warnings traced (refused connections, timeouts), nothing per call.
        self.process = Process(["./vocarta", "--config", os.path.join(self.dir, "vocarta.ini"), "--log-level", "3",
                                "--trace-level", "2"],
                               cores, os.path.join(self.dir, "output.txt"), cwd=self.dir)
        deadline = time.time() + 20
        while "Service Telvane IVR Started" not in self.process.text():
            if time.time() > deadline or self.process.popen.poll() is not None or "Fatal" in self.process.text():
                self.process.stop()
                raise SystemExit("the service did not start:\n" + self.process.text())
            time.sleep(0.2)
        time.sleep(1)

    def configure(self, maximum_calls):
        lines = ["[Parameters]", "HTTP Port=%d" % HTTP_PORT, "H.323 Port=%d" % H323_PORT, "Log Level=3"]
        if maximum_calls is not None:
            lines.append("Maximum Calls=%d" % maximum_calls)
        with open(os.path.join(self.dir, "vocarta.ini"), "w") as f:
            f.write("\n".join(lines) + "\n")

    def reconfigure(self, maximum_calls):
        self.configure(maximum_calls)
        mark = self.process.text().count("Restarted")
        self.process.popen.send_signal(signal.SIGHUP)
        deadline = time.time() + 10
        while self.process.text().count("Restarted") <= mark and time.time() < deadline:
            time.sleep(0.2)


class Capture:
    def __init__(self, path, core, expression, snaplen=256):
        self.path = path
        self.process = Process(["tcpdump", "-i", "lo", "-n", "-s", str(snaplen), "-B", "131072",
                                "--time-stamp-precision=nano", "-w", path, expression], [core], path + ".log")
        deadline = time.time() + 10
        while "listening on" not in self.process.text() and time.time() < deadline:
            time.sleep(0.05)

    def stop(self):
        time.sleep(0.2)
        self.process.stop(signal.SIGINT)
        return self.process.text()


def analyse(path, *args):
    result = subprocess.run([os.path.join(HERE, "capacity_pcap"), path] + list(args), capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit("capacity_pcap failed: " + result.stderr)
    return json.loads(result.stdout)


def dial(work, name, core, ports, calls, rate, duration, extra=()):
    args = [os.path.join(BIN, "vocarta-dial"), "--calls", str(calls), "--rate", "%.3f" % rate, "--duration",
            "%.1f" % duration, "--timeout", "30", "--trace-level", "2", "--rtp-ports", "%d-%d" % ports, "--play",
            os.path.join(work, "caller.wav")] + list(extra) + ["127.0.0.1:%d" % H323_PORT, "1000"]
    return Process(args, [core], os.path.join(work, name + ".txt"))


def dial_results(process, timeout):
    try:
        process.popen.wait(timeout)
    except subprocess.TimeoutExpired:
        process.stop(signal.SIGTERM)
    calls, total = [], None
    for line in process.text().splitlines():
        line = line.strip()
        if not line.startswith("{"):
            continue
        try:
            value = json.loads(line)
        except ValueError:
            continue
        if "total" in value:
            total = value["total"]
        elif "call" in value:
            calls.append(value)
    return calls, total


def failed_calls(calls, expected):
    failed = expected - len(calls)
    for c in calls:
        if not c.get("answered") or c.get("clear_reason") != "local user":
            failed += 1
    return failed


def run_rung(args, work, service, cores, calls, fast_connect=False):
    window = args.window
    rate = max(50.0, calls / 10.0)
    ramp = calls / rate
    settle = 3.0
    fc_time = 2 * (args.fc_seconds + 4) if fast_connect else 0
    duration = ramp + settle + window + fc_time + 3
    pid = service.process.pid
    before_rss = rss_kib(pid)
    half = [calls - calls // 2, calls // 2]
    dialers = [dial(work, "dial-%d-%d" % (calls, i), cores["dial"][i], DIALER_PORTS[i], half[i], rate / 2, duration)
               for i in range(2) if half[i] > 0]
    time.sleep(ramp + settle)
    rung = {"calls": calls, "load_at_start": load()}
    pcap = os.path.join(work, "rtp-%d.pcap" % calls)
    capture = Capture(pcap, cores["capture"], "udp and ((%s) or src port %d)" % (SERVICE_TO_CALLERS, BARE_SEND))
    # At the real-time priority the service's media threads take when they may.
    realtime = ["chrt", "-f", "1"] if os.geteuid() == 0 and shutil.which("chrt") else []
    bare = subprocess.Popen(realtime + ["taskset", "-c", str(cores["bare"]), os.path.join(HERE, "capacity_bare"),
                                        str(calls), str(window), str(BARE_SEND), str(BARE_RECEIVE)],
                            stdout=subprocess.PIPE, text=True)
    # The same streams with a socket pair each, as the service's calls have,
    # on a core of its own where there is one (not captured).
    separate = None
    if cores.get("bare_separate") is not None:
        separate = subprocess.Popen(["taskset", "-c", str(cores["bare_separate"]), os.path.join(HERE, "capacity_bare"),
                                     str(calls), str(window), "0", "0", "--socket-per-stream"],
                                    stdout=subprocess.PIPE, text=True)
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(window / 2)
    rung["rss_kib"] = rss_kib(pid)
    names = threads(pid)
    rung["threads"] = len(names)
    rung["media_threads"] = sum(1 for n in names if n.startswith("Media"))
    rung["descriptors"] = descriptors(pid)
    time.sleep(window / 2)
    cpu1, t1 = cpu_seconds(pid), time.monotonic()
    bare_out, _ = bare.communicate()
    capture.stop()
    rung["load_at_end"] = load()
    rung["service_cpu_percent_of_2_cores"] = 100.0 * (cpu1 - cpu0) / (t1 - t0) / 2
    rung["cpu_ms_per_call_second"] = 1000.0 * (cpu1 - cpu0) / (calls * (t1 - t0))
    rung["bare"] = json.loads(bare_out)
    rung["cpu_ratio_to_bare"] = rung["cpu_ms_per_call_second"] / max(1e-9, rung["bare"]["cpu_ms_per_stream_second"])
    if separate is not None:
        separate_out, _ = separate.communicate()
        rung["bare_separate_sockets"] = json.loads(separate_out)
    wire = analyse(pcap, "--rtp", "service:%d-%d" % SERVICE_RTP, "--rtp", "bare:%d-%d" % (BARE_SEND, BARE_SEND))
    if not args.keep:
        os.remove(pcap)
    rung["wire"] = wire["service"]
    rung["bare_wire"] = wire["bare"]
    rung["rss_per_added_call_kib"] = (rung["rss_kib"] - service.fresh_rss) / calls

    if fast_connect:
        rung["fast_connect"] = {}
        for cps in (50, 100):
            sig = os.path.join(work, "signal-%d.pcap" % cps)
            capture = Capture(sig, cores["capture"], "tcp port %d" % H323_PORT, snaplen=1024)
            extra = dial(work, "fast-%d" % cps, cores["dial"][0], DIALER_PORTS[2], int(cps * args.fc_seconds), cps, 1.0)
            dial_results(extra, args.fc_seconds + 40)
            capture.stop()
            rung["fast_connect"][str(cps)] = analyse(sig, "--signal", str(H323_PORT))["signal"]
            if not args.keep:
                os.remove(sig)

    results = [dial_results(d, duration + 60) for d in dialers]
    rung["failed"] = sum(failed_calls(c, half[i]) for i, (c, _) in enumerate(results))
    time.sleep(3)
    rung["rss_after_kib"] = rss_kib(pid)
    rung["threads_after"] = len(threads(pid))
    w = rung["wire"]
    e = w["pacing_error_ms"]
    rung["pacing_ok"] = (rung["failed"] == 0 and w["streams_with_holes_or_bursts"] == 0 and e.get("count", 0) > 0
                         and e["p99"] <= 1.0 and e["p999"] <= 2.0 and e["max"] <= 5.0)
    return rung


def run_overload(args, work, service, cores, offered):
    service.reconfigure(args.limit)  # None: the default Maximum Calls
    rate = max(50.0, offered / 10.0)
    ramp = offered / rate
    duration = ramp + 3 + args.window + 3
    pcap = os.path.join(work, "overload.pcap")
    capture = Capture(pcap, cores["capture"], "(tcp port %d) or (udp and %s)" % (H323_PORT, SERVICE_TO_CALLERS))
    half = [offered - offered // 2, offered // 2]
    dialers = [dial(work, "over-%d" % i, cores["dial"][i], DIALER_PORTS[i], half[i], rate / 2, duration)
               for i in range(2)]
    time.sleep(ramp + 3 + args.window)
    capture.stop()
    result = {"offered": offered, "load": load()}
    wire = analyse(pcap, "--rtp", "service:%d-%d" % SERVICE_RTP, "--signal", str(H323_PORT))
    if not args.keep:
        os.remove(pcap)
    results = [dial_results(d, duration + 60) for d in dialers]
    calls = [c for r, _ in results for c in r]
    result["answered"] = sum(1 for c in calls if c.get("answered"))
    result["refused_cause_42"] = sum(1 for c in calls if not c.get("answered") and c.get("q931_cause") == 42)
    result["other_failures"] = offered - result["answered"] - result["refused_cause_42"]
    result["wire"] = wire["service"]
    result["signal"] = wire["signal"]
    service.reconfigure(100000)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rungs", default="100,250,500,1000,2000")
    parser.add_argument("--window", type=float, default=20.0)
    parser.add_argument("--fc-seconds", type=float, default=4.0)
    parser.add_argument("--overload", type=int, default=2000)
    parser.add_argument("--limit", type=int, default=None, help="Maximum Calls for the overload (default: the service's)")
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()

    for tool in ("taskset", "tcpdump"):
        if shutil.which(tool) is None:
            log("capacity benchmark skipped: %s is not installed (scripts/setup installs it)" % tool)
            return 0
    cores = usable_cores()
    if len(cores) < 6:
        log("capacity benchmark skipped: it needs 6 cores to pin the service (2), the callers (2), the bare "
            "program and the capture apart; this machine gives %d" % len(cores))
        return 0
    # The service and its callers on the last cores, away from whatever runs on the first ones.
    plan = {"service": cores[-2:], "dial": cores[-4:-2], "bare": cores[-5], "capture": cores[-6],
            "bare_separate": cores[-7] if len(cores) >= 7 else None}
    work = tempfile.mkdtemp(prefix="vocarta-capacity-")
    report = {"machine": {"cpu": open("/proc/cpuinfo").read().split("model name")[1].split("\n")[0].strip(": \t"),
                          "cores": os.cpu_count(), "kernel": os.uname().release},
              "pinning": plan, "window_s": args.window, "rungs": []}
    log("Capacity benchmark: service on cores %s, callers on %s, bare program on %d, capture on %d; work in %s"
        % (plan["service"], plan["dial"], plan["bare"], plan["capture"], work))
    write_wav(os.path.join(work, "caller.wav"), 60, lambda i: int(800 * math.sin(2 * math.pi * 440 * i / 8000.0)))
    service = Service(work, plan["service"])
    try:
        pid = service.process.pid
        service.fresh_rss = rss_kib(pid)
        report["fresh_rss_kib"] = service.fresh_rss
        report["fresh_threads"] = len(threads(pid))
        log("  fresh service: RSS %d KiB, %d threads" % (service.fresh_rss, report["fresh_threads"]))
        header = ("%6s %6s %9s %8s %7s %14s %8s %8s %6s %5s %6s %9s %9s" %
                  ("calls", "failed", "CPU%/2c", "ms/c·s", "×bare", "p50/p99/p99.9", "max", "holes+b", "KiB/c",
                   "thr", "media", "fds", "RSSafter"))
        for calls in [int(c) for c in args.rungs.split(",") if c]:
            log("  rung of %d calls (load %.1f)" % (calls, load()))
            rung = run_rung(args, work, service, plan, calls, fast_connect=(calls == 500))
            report["rungs"].append(rung)
            e = rung["wire"]["pacing_error_ms"]
            log(header)
            log("%6d %6d %8.0f%% %8.3f %7.2f %4.2f/%4.2f/%4.2f %8.2f %8d %6.0f %5d %6d %9d %9d" %
                (calls, rung["failed"], rung["service_cpu_percent_of_2_cores"], rung["cpu_ms_per_call_second"],
                 rung["cpu_ratio_to_bare"], e.get("p50", -1), e.get("p99", -1), e.get("p999", -1), e.get("max", -1),
                 rung["wire"]["streams_with_holes_or_bursts"], rung["rss_per_added_call_kib"], rung["threads"],
                 rung["media_threads"], rung["descriptors"], rung["rss_after_kib"]))
            b = rung["bare"]
            be = rung["bare_wire"]["pacing_error_ms"]
            log("         bare program: %.3f ms per stream-second, pacing p99 %.2f ms max %.2f ms; load %.1f to %.1f"
                % (b["cpu_ms_per_stream_second"], be.get("p99", -1), be.get("max", -1), rung["load_at_start"],
                   rung["load_at_end"]))
            if "bare_separate_sockets" in rung:
                sep = rung["bare_separate_sockets"]["cpu_ms_per_stream_second"]
                log("         bare program with a socket pair per stream: %.3f ms per stream-second (the service %.2fx)"
                    % (sep, rung["cpu_ms_per_call_second"] / max(1e-9, sep)))
            for cps, fc in rung.get("fast_connect", {}).items():
                s = fc["setup_to_connect_ms"]
                log("         Fast Connect at %s calls/s with %d in progress: Setup to Connect p50 %.2f ms, p99 %.2f ms "
                    "(%d calls)" % (cps, calls, s.get("p50", -1), s.get("p99", -1), s.get("count", 0)))
            if not rung["pacing_ok"]:
                log("  the rung of %d calls misses the pacing goal: stopping here" % calls)
                break
        if not any("fast_connect" in r for r in report["rungs"]):
            # The ladder stopped below 500: the setup times are still wanted with 500 in progress.
            log("  Fast Connect with 500 calls in progress (load %.1f)" % load())
            phase = run_rung(args, work, service, plan, 500, fast_connect=True)
            report["fast_connect_phase"] = phase
            for cps, fc in phase["fast_connect"].items():
                s = fc["setup_to_connect_ms"]
                log("         Fast Connect at %s calls/s with 500 in progress: Setup to Connect p50 %.2f ms, p99 %.2f ms "
                    "(%d calls)" % (cps, s.get("p50", -1), s.get("p99", -1), s.get("count", 0)))
        if args.overload > 0:
            log("  overload: %d calls offered to %s (load %.1f)"
                % (args.overload, "the default Maximum Calls" if args.limit is None else "Maximum Calls=%d" % args.limit,
                   load()))
            over = run_overload(args, work, service, plan, args.overload)
            report["overload"] = over
            r = over["signal"]["setup_to_release_ms"]
            e = over["wire"]["pacing_error_ms"]
            log("         answered %d, refused with cause 42 %d (on the wire %d), other failures %d; refusal p50 %.2f ms "
                "p99 %.2f ms max %.2f ms; admitted pacing p99 %.2f / p99.9 %.2f / max %.2f ms, %d streams with holes "
                "or bursts" % (over["answered"], over["refused_cause_42"], over["signal"]["released_cause_42"],
                               over["other_failures"], r.get("p50", -1), r.get("p99", -1), r.get("max", -1),
                               e.get("p99", -1), e.get("p999", -1), e.get("max", -1),
                               over["wire"]["streams_with_holes_or_bursts"]))
        time.sleep(2)
        report["rss_end_kib"] = rss_kib(pid)
    finally:
        service.process.stop()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)

    goals = goal_lines(report)
    log("")
    for line in goals:
        log(line)
    report["goals"] = goals
    os.makedirs(os.path.join(BUILD, "bench"), exist_ok=True)
    with open(os.path.join(BUILD, "bench", "capacity.json"), "w") as f:
        json.dump(report, f, indent=1)
    log("(also in %s)" % os.path.join(BUILD, "bench", "capacity.json"))
    return 0


def goal_lines(report):
    lines = []

    def goal(ok, text):
        lines.append("goal %s: %s" % ("met   " if ok else "MISSED", text))

    rungs = {r["calls"]: r for r in report["rungs"]}
    r = rungs.get(GOAL_CALLS)
    if r:
        e = r["wire"]["pacing_error_ms"]
        goal(r["pacing_ok"], "%d calls on two cores: %d failed, %d streams with holes or bursts, pacing p99 %.2f ms "
             "(<= 1), p99.9 %.2f ms (<= 2), max %.2f ms (<= 5)" % (GOAL_CALLS, r["failed"],
                                                                    r["wire"]["streams_with_holes_or_bursts"],
                                                                    e["p99"], e["p999"], e["max"]))
        separate = ""
        if "bare_separate_sockets" in r:
            sep = r["bare_separate_sockets"]["cpu_ms_per_stream_second"]
            separate = "; with a socket pair per stream it takes %.3f ms/s, the service %.2fx that" % (
                sep, r["cpu_ms_per_call_second"] / max(1e-9, sep))
        goal(r["cpu_ratio_to_bare"] <= 2, "CPU per call %.3f ms/s = %.2fx the bare program's %.3f ms/s per stream (<= 2x)%s"
             % (r["cpu_ms_per_call_second"], r["cpu_ratio_to_bare"], r["bare"]["cpu_ms_per_stream_second"], separate))
        goal(r["rss_per_added_call_kib"] <= 256, "RSS per added call at %d calls %.0f KiB (<= 256)"
             % (GOAL_CALLS, r["rss_per_added_call_kib"]))
    else:
        goal(False, "%d calls on two cores: not reached" % GOAL_CALLS)
    afters = [x["rss_after_kib"] for x in report["rungs"]]
    end = report.get("rss_end_kib", afters[-1] if afters else 0)
    growth = max([b - a for a, b in zip(afters, afters[1:])] + [0])
    goal(end <= 2 * report["fresh_rss_kib"] and growth <= 0.1 * report["fresh_rss_kib"] + 2048,
         "RSS after the calls %d KiB, fresh %d KiB (<= 2x); largest growth from one rung to the next %d KiB"
         % (end, report["fresh_rss_kib"], growth))
    media = [x["media_threads"] for x in report["rungs"]]
    goal(len(set(media)) <= 1, "media threads by rung %s (do not grow with calls)" % media)
    fc = rungs.get(500, report.get("fast_connect_phase", {})).get("fast_connect", {})
    for cps in ("50", "100"):
        s = fc.get(cps, {}).get("setup_to_connect_ms", {})
        goal(s.get("count", 0) > 0 and s["p99"] <= 10, "Fast Connect Setup to Connect at %s calls/s with 500 in "
             "progress p99 %.2f ms (<= 10), p50 %.2f ms" % (cps, s.get("p99", -1), s.get("p50", -1)))
    over = report.get("overload")
    if over:
        r = over["signal"]["setup_to_release_ms"]
        e = over["wire"]["pacing_error_ms"]
        ok = (over["refused_cause_42"] > 0 and r.get("max", 99) <= 5 and over["other_failures"] == 0 and
              e.get("p99", 99) <= 1 and e.get("p999", 99) <= 2 and e.get("max", 99) <= 5 and
              over["wire"]["streams_with_holes_or_bursts"] == 0)
        goal(ok, "%d offered to the limit: %d refused with cause 42 within max %.2f ms (<= 5), admitted %d paced p99 "
             "%.2f / p99.9 %.2f / max %.2f ms, %d streams with holes or bursts" %
             (over["offered"], over["refused_cause_42"], r.get("max", -1), over["answered"], e.get("p99", -1),
              e.get("p999", -1), e.get("max", -1), over["wire"]["streams_with_holes_or_bursts"]))
    return lines


if __name__ == "__main__":
    sys.exit(main())
