#!/usr/bin/env python3
"""Reliability run of the IVR service (make soak).

Starts the service as make run does (build/bin/vocarta --home DIR), in a run
directory of its own with its own installation settings and ports, and puts
it through three proofs, each ending in a PASS or FAIL line:

  churn   SECONDS of calls, CONCURRENT at a time, of every signalling style
          (Fast Connect, tunnelled H.245 without it, separate H.245 offered
          by the caller or by us, Facility startH245, H.225.0 version 1) and
          every DTMF way (H.245 signal and alphanumeric, RFC 2833, in-band),
          5% of them reset by the caller at a random moment: no failed call,
          one call-log line and one detail record per call, digits heard
          the way they were sent, threads and descriptors flat, RSS levelled.
  flood   10,000 administration connections opened and closed from
          127.0.0.2 and 1000 silent connections held on the H.323 port from
          127.0.0.3, while 127.0.0.1 fetches the welcome page (under 1 s)
          and places calls (answered in under 100 ms).
  reload  100 SIGHUPs and 20 accepted System Parameters forms (HTTPS posts
          with the administrator's login) during 100 calls: none dropped.

Options: --time SECONDS (the churn's length, default 3600), --concurrent N,
--proofs churn,flood,reload, --dir DIR (the run directory, made anew),
--build DIR (where bin/vocarta and bin/vocarta-dial are).
The exit code is 0 when every proof passed.
"""

import argparse
import collections
import csv
import http.client
import json
import math
import os
import random
import re
import resource
import secrets
import selectors
import shutil
import signal
import socket
import ssl
import statistics
import struct
import subprocess
import sys
import threading
import time
import urllib.parse
import wave

# Ports of its own: below the tests' (10000 on) and apart from the capacity
# benchmark's (9720, 9443 and RTP 16384-32767, 36000-47399).
H323_PORT = 9731
HTTP_PORT = 9454
SERVICE_RTP = (50000, 53999)
DIALER_RTP_BASE = 54000  # each dialer process takes 160 ports from here on
PAGE = os.sysconf("SC_PAGE_SIZE")

# (name, vocarta-dial options, the CDR's "signalling", its "h225_version")
STYLES = [
    ("fast", [], "Fast Connect, H.245 tunnelled", 4),
    ("tunnelled", ["--no-fast-start"], "H.245 tunnelled", 4),
    ("listen", ["--separate-h245", "listen"], "Fast Connect, separate H.245", 4),
    # Without Fast Connect, so that we offer an H.245 address to connect to.
    ("connect", ["--no-fast-start", "--separate-h245", "connect"], "separate H.245", 4),
    ("facility", ["--separate-h245", "facility"], "Fast Connect, separate H.245", 4),
    ("v1", ["--h225-version", "1"], "separate H.245", 1),
]
# (vocarta-dial --dtmf-mode, the CDR's digit way)
DTMF = [("uii", "h245-signal"), ("alphanumeric", "h245-string"), ("rfc2833", "rfc2833"), ("inband", "in-band")]
DIGITS = "12"


def log(text=""):
    print(text, flush=True)


def raise_files():
    resource.setrlimit(resource.RLIMIT_NOFILE, (20000, 20000))


def verdict(name, ok, why):
    log("%s: %s (%s)" % ("PASS" if ok else "FAIL", name, why))
    return ok


def summary(values, digits=1):
    if not values:
        return "none"
    s = sorted(values)
    pick = lambda q: s[min(len(s) - 1, int(q * len(s)))]
    f = "%%.%df" % digits
    return ("min %s, median %s, p99 %s, max %s (%%d)" % (f, f, f, f)) % (s[0], pick(0.5), pick(0.99), s[-1], len(s))


class Service:
    """The service in its run directory, its output in a file."""

    def __init__(self, build, home):
        self.build = build
        self.home = home
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(home)
        self.password = secrets.token_urlsafe(12)
        # The installation's own default password; the service adds its keys.
        with open(os.path.join(home, "vocarta-install.ini"), "w") as f:
            f.write("[Installation]\nAdmin Password=%s\n" % self.password)
        os.chmod(os.path.join(home, "vocarta-install.ini"), 0o600)
        with open(os.path.join(home, "vocarta.ini"), "w") as f:
            f.write("[Parameters]\nHTTP Port=%d\nH.323 Port=%d\nRTP Port Base=%d\nRTP Port Max=%d\nLog Level=3\n"
                    % (HTTP_PORT, H323_PORT, SERVICE_RTP[0], SERVICE_RTP[1]))
        self.output = os.path.join(home, "output.txt")
        with open(self.output, "wb") as out:
            self.popen = subprocess.Popen([os.path.join(build, "bin", "vocarta"), "--home", home],
                                          stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                          preexec_fn=raise_files)
        self.pid = self.popen.pid
        deadline = time.time() + 30
        while "Service Telvane IVR Started" not in self.text():
            if time.time() > deadline or self.popen.poll() is not None:
                self.stop()
                raise SystemExit("the service did not start:\n" + self.text())
            time.sleep(0.2)

    def text(self):
        with open(self.output, "r", errors="replace") as f:
            return f.read()

    def count(self, what):
        return self.text().count(what)

    def size(self):
        return os.path.getsize(self.output)

    def count_from(self, offset, what):
        with open(self.output, "rb") as f:
            f.seek(offset)
            return f.read().decode("utf-8", "replace").count(what)

    def ended(self):
        """The "Call ... ended" lines of the log."""
        return len(re.findall(r"\tCall \S+ ended: ", self.text()))

    def active_calls(self):
        try:
            status, body, _ = https("health", timeout=5)
            return json.loads(body).get("active_calls")
        except (OSError, ssl.SSLError, ValueError):
            return None

    def alive(self):
        return self.popen.poll() is None

    def stop(self):
        if self.popen.poll() is None:
            self.popen.send_signal(signal.SIGTERM)
            try:
                self.popen.wait(10)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait()
        return self.popen.returncode

    def resources(self):
        """Threads, descriptors and RSS (KiB) of the process now."""
        with open("/proc/%d/statm" % self.pid) as f:
            rss = int(f.read().split()[1]) * PAGE // 1024
        return (len(os.listdir("/proc/%d/task" % self.pid)), len(os.listdir("/proc/%d/fd" % self.pid)), rss)

    def thread_names(self):
        names = collections.Counter()
        for task in os.listdir("/proc/%d/task" % self.pid):
            try:
                with open("/proc/%d/task/%s/comm" % (self.pid, task)) as f:
                    names[f.read().strip()] += 1
            except OSError:
                pass
        return names

    def call_log(self):
        path = os.path.join(self.home, "call_log.csv")
        if not os.path.exists(path):
            return []
        with open(path, newline="") as f:
            rows = list(csv.reader(f))
        return rows[1:] if rows and rows[0] and rows[0][0] == "Timestamp" else rows

    def details(self):
        path = os.path.join(self.home, "call_detail.jsonl")
        records = []
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    records.append(json.loads(line))
        return records


class Sampler(threading.Thread):
    """The service's threads, descriptors and RSS every few seconds."""

    def __init__(self, service, every=5.0):
        super().__init__(daemon=True)
        self.service, self.every = service, every
        self.samples = []  # (seconds since start, threads, fds, rss KiB, calls in progress)
        self.done = threading.Event()
        self.start_time = time.monotonic()

    def run(self):
        while not self.done.is_set():
            try:
                self.samples.append((time.monotonic() - self.start_time,) + self.service.resources() +
                                    (self.service.active_calls(),))
            except OSError:
                return
            self.done.wait(self.every)

    def stop(self):
        self.done.set()
        self.join()


class Dialer:
    """One vocarta-dial process placing calls of one kind."""

    count = 0

    def __init__(self, build, work, name, number, calls, rate, duration, options, dtmf=None):
        self.name, self.number, self.calls = name, number, calls
        first = DIALER_RTP_BASE + 160 * Dialer.count
        Dialer.count += 1
        args = [os.path.join(build, "bin", "vocarta-dial"), "--calls", str(calls), "--rate", "%.4f" % rate,
                "--duration", "%.1f" % duration, "--timeout", "30", "--alias", name,
                "--rtp-ports", "%d-%d" % (first, first + 159)]
        if dtmf:
            args += ["--dtmf-mode", dtmf, "--dtmf", "%s@3.0,%s@4.5" % (DIGITS[0], DIGITS[1])]
        args += options + ["127.0.0.1:%d" % H323_PORT, number]
        self.output = os.path.join(work, name + ".txt")
        with open(self.output, "wb") as out:
            self.popen = subprocess.Popen(args, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                          preexec_fn=raise_files)

    def results(self, timeout):
        try:
            self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            self.popen.terminate()
            self.popen.wait()
        lines, total = [], None
        with open(self.output, errors="replace") as f:
            for line in f:
                if not line.startswith("{"):
                    continue
                try:
                    value = json.loads(line)
                except ValueError:
                    continue
                if "total" in value:
                    total = value["total"]
                elif "call" in value:
                    lines.append(value)
        return lines, total


def tone(path, seconds):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        n = int(seconds * 8000)
        w.writeframes(struct.pack("<%dh" % n, *[int(900 * math.sin(2 * math.pi * 440 * i / 8000)) for i in range(n)]))


def check_records(service, dialers, resets, expected_per_dialer, style_of, failures):
    """One call-log line and one detail record per call, per dialled number
    and alias; digits the way they were sent. Adds what is wrong to failures."""
    log_by_number = collections.Counter(row[2] for row in service.call_log() if len(row) >= 3)
    records = collections.defaultdict(list)
    for r in service.details():
        records[r.get("caller_alias", "")].append(r)
    lost_digits = wrong_style = 0
    for d in dialers:
        placed = expected_per_dialer[d.name]
        if log_by_number[d.number] != placed:
            failures.append("%s: %d call-log lines for %d calls" % (d.name, log_by_number[d.number], placed))
        mine = records[d.name]
        if len(mine) != placed:
            failures.append("%s: %d detail records for %d calls" % (d.name, len(mine), placed))
        style, way = style_of[d.name]
        for r in mine:
            if style is not None and (r.get("signalling") != style[2] or r.get("h225_version") != style[3]):
                wrong_style += 1
            if way is not None and d.name not in resets and (r.get("digits") != DIGITS or
                                                             any(w != way for w in r.get("digit_ways", []))):
                lost_digits += 1
    return lost_digits, wrong_style


def churn(args, service, work):
    log("== churn: %d s at %d calls at a time, every signalling style and DTMF way, 5%% reset" %
        (args.time, args.concurrent))
    duration = 10.0
    # Normal calls last `duration`, reset ones on average half of it.
    rate = args.concurrent / (0.95 * duration + 0.05 * duration / 2)
    normal = [(s, m) for s in STYLES for m in DTMF]
    dialers, expected, style_of, resets = [], {}, {}, set()
    number = 5552000
    for s, (mode, way) in normal:
        name = "soak-%s-%s" % (s[0], mode)
        calls = max(1, round(0.95 * rate / len(normal) * args.time))
        number += 1
        d = Dialer(args.build, work, name, str(number), calls, calls / args.time, duration, s[1], mode)
        dialers.append(d)
        expected[name], style_of[name] = calls, (s, way)
    for i, s in enumerate(STYLES):
        name = "soak-%s-reset" % s[0]
        calls = max(1, round(0.05 * rate / len(STYLES) * args.time))
        number += 1
        mode = DTMF[i % len(DTMF)][0]
        d = Dialer(args.build, work, name, str(number), calls, calls / args.time, duration,
                   s[1] + ["--clear-after", "0.5-%.1f" % (duration - 0.5), "--clear-by", "reset"], mode)
        dialers.append(d)
        expected[name], style_of[name] = calls, (s, None)
        resets.add(name)
    total_calls = sum(expected.values())
    log("  %d calls from %d callers, %.1f a second, %d of them reset" %
        (total_calls, len(dialers), total_calls / args.time, sum(expected[n] for n in resets)))

    ended_before = service.ended()
    log_before, details_before = len(service.call_log()), len(service.details())
    sampler = Sampler(service)
    sampler.start()
    results = {}
    for d in dialers:
        results[d.name] = d.results(args.time + 120)
    sampler.stop()
    time.sleep(5)  # the last calls' ends are written
    failures = []
    failed = unanswered = 0
    setup = []
    for d in dialers:
        lines, total = results[d.name]
        if len(lines) != expected[d.name]:
            failures.append("%s: %d of %d calls reported" % (d.name, len(lines), expected[d.name]))
        for c in lines:
            setup.append(c.get("setup_ms", 0))
            if not c.get("answered"):
                unanswered += 1
            elif d.name not in resets and c.get("clear_reason") != "local user":
                failed += 1
        if d.name in resets and total and total.get("cleared_by_reset", 0) != expected[d.name]:
            failures.append("%s: %s of %d reset" % (d.name, total.get("cleared_by_reset"), expected[d.name]))
    lost_digits, wrong_style = check_records(service, dialers, resets, expected, style_of, failures)
    ended = service.ended() - ended_before
    log_lines = len(service.call_log()) - log_before
    detail_lines = len(service.details()) - details_before
    log("  calls: %d placed, %d unanswered, %d cleared otherwise than by the caller, %d with digits lost or "
        "heard another way, %d in another signalling style than asked" %
        (total_calls, unanswered, failed, lost_digits, wrong_style))
    log("  setup ms: %s" % summary(setup))
    log("  call-log lines %d, detail records %d, \"Call ... ended\" lines in the log %d, for %d calls" %
        (log_lines, detail_lines, ended, total_calls))
    active = [s[4] for s in sampler.samples if s[4] is not None]
    log("  calls in progress (the health page every 5 s): %s" % summary(active))
    ok = service.alive() and unanswered == 0 and failed == 0 and lost_digits == 0 and wrong_style == 0
    ok = ok and not failures and log_lines == total_calls and detail_lines == total_calls and ended == total_calls
    for f in failures[:20]:
        log("  " + f)
    return ok, sampler.samples


def resources_verdict(samples, concurrent, baseline, final, extra):
    """Threads and descriptors flat, RSS levelled: the series by thirds (of
    the samples at full load, without the ramps), and what the service holds
    once the calls have ended against what it held after its first calls.
    `extra`: the threads it has beyond those then, by name."""
    log("== resources of the service over the churn (every 5 s)")
    samples = [s for s in samples if s[4] is not None and s[4] >= 0.8 * concurrent]
    log("  %d samples at full load (at least %d calls in progress)" % (len(samples), 0.8 * concurrent))
    if len(samples) < 3:
        return verdict("resources", False, "too few samples")
    third = len(samples) // 3
    parts = [samples[:third], samples[third:2 * third], samples[2 * third:]]
    for label, index in (("threads", 1), ("descriptors", 2), ("RSS KiB", 3)):
        row = ["%s %s" % (name, summary([s[index] for s in p], 0))
               for name, p in zip(("first third", "middle third", "last third"), parts)]
        log("  %-11s %s" % (label, "; ".join(row)))
    rss_mid, rss_last = [s[3] for s in parts[1]], [s[3] for s in parts[2]]
    # Levelled: the last third holds no more than the middle third did,
    # within 5% (and 4 MiB of allocator slack).
    rss_ok = max(rss_last) <= max(rss_mid) * 1.05 + 4096
    slope = 0.0
    tail = samples[third:]
    if len(tail) > 2:
        ts = [s[0] for s in tail]
        rs = [s[3] for s in tail]
        mt, mr = statistics.mean(ts), statistics.mean(rs)
        var = sum((t - mt) ** 2 for t in ts)
        slope = sum((t - mt) * (r - mr) for t, r in zip(ts, rs)) / var * 3600 if var else 0.0
    log("  RSS trend over the last two thirds: %+.0f KiB an hour" % slope)
    log("  after the first calls: %d threads, %d descriptors, %d KiB; after the churn's calls ended: %d threads, "
        "%d descriptors, %d KiB" % (baseline + final))
    if extra:
        log("  threads beyond those after the first calls: %s" %
            ", ".join("%s %d" % kv for kv in sorted(extra.items())))
    # The audio feeders started for a rush end one by one after 30 s
    # without work; any other thread left over is a leak.
    leftover = {name: n for name, n in extra.items() if name != "VXML Feeder"}
    thr_mid, thr_last = [s[1] for s in parts[1]], [s[1] for s in parts[2]]
    fd_mid, fd_last = [s[2] for s in parts[1]], [s[2] for s in parts[2]]
    flat = (max(thr_last) <= max(thr_mid) * 1.1 + 4 and max(fd_last) <= max(fd_mid) * 1.1 + 4 and
            not leftover and extra.get("VXML Feeder", 0) <= 64 and final[1] <= baseline[1])
    ok1 = verdict("threads and descriptors flat", flat,
                  "last third's maxima %d threads, %d descriptors against %d, %d in the middle third; %d/%d after "
                  "the calls against %d/%d after the first ones" % (max(thr_last), max(fd_last), max(thr_mid),
                                                                   max(fd_mid), final[0], final[1], baseline[0],
                                                                   baseline[1]))
    ok2 = verdict("RSS levelled", rss_ok, "last third's maximum %d KiB against %d KiB in the middle third" %
                  (max(rss_last), max(rss_mid)))
    return ok1 and ok2


def https(path, password=None, method="GET", body=None, source="127.0.0.1", timeout=10):
    """One request on a connection of its own; (status, body, seconds)."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    start = time.monotonic()
    conn = http.client.HTTPSConnection("127.0.0.1", HTTP_PORT, context=context, timeout=timeout,
                                       source_address=(source, 0))
    headers = {"Connection": "close"}
    if password is not None:
        import base64
        headers["Authorization"] = "Basic " + base64.b64encode(("admin:" + password).encode()).decode()
    if body is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    try:
        conn.request(method, "/" + path, body=body, headers=headers)
        reply = conn.getresponse()
        data = reply.read().decode("utf-8", "replace")
        return reply.status, data, time.monotonic() - start
    finally:
        conn.close()


FIELD = re.compile(r'<INPUT TYPE=(?:text|number|password|hidden) NAME="([^"]+)"[^>]*?VALUE=(?:"([^"]*)"|([^\s>]*))', re.I)


def post_form(password, changes):
    status, page, _ = https("Parameters", password)
    if status != 200:
        return status, page
    values = {}
    for name, quoted, bare in FIELD.findall(page):
        values.setdefault(name, quoted or bare)  # the hidden default before a checkbox
    values.update(changes)
    values["submit"] = "Accept"
    import html
    body = urllib.parse.urlencode({k: html.unescape(v) for k, v in values.items()})
    status, reply, _ = https("Parameters", password, "POST", body)
    return status, reply


def flood(args, service, work):
    log("== flood: 10,000 administration connections from 127.0.0.2, 1000 silent H.323 connections held from "
        "127.0.0.3; welcome page and calls from 127.0.0.1")
    stop = threading.Event()
    admin = {"next": 0, "opened": 0, "refused": 0}
    lock = threading.Lock()

    # 400 a second, so that the page fetches and calls below all fall within.
    def admin_worker():
        while True:
            with lock:
                ticket = admin["next"]
                admin["next"] += 1
            if ticket >= 10000:
                return
            delay = start + ticket / 400.0 - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            s = socket.socket()
            s.settimeout(5)
            try:
                s.bind(("127.0.0.2", 0))
                s.connect(("127.0.0.1", HTTP_PORT))
                with lock:
                    admin["opened"] += 1
            except OSError:
                with lock:
                    admin["refused"] += 1
            finally:
                s.close()

    held = {"connects": 0, "closed_by_service": 0, "open": [], "failed": 0}

    def holder():
        sel = selectors.DefaultSelector()
        slots = {}

        def open_one():
            s = socket.socket()
            s.setblocking(False)
            s.bind(("127.0.0.3", 0))
            try:
                s.connect_ex(("127.0.0.1", H323_PORT))
            except OSError:
                held["failed"] += 1
                s.close()
                return
            held["connects"] += 1
            sel.register(s, selectors.EVENT_READ)
            slots[s] = True

        for _ in range(1000):
            open_one()
        due = []
        while not stop.is_set():
            for key, _ in sel.select(0.05):
                s = key.fileobj
                try:
                    data = s.recv(64)
                except OSError:
                    data = b""
                if not data:
                    sel.unregister(s)
                    s.close()
                    del slots[s]
                    held["closed_by_service"] += 1
                    due.append(time.monotonic() + 0.2)  # and back again
            now = time.monotonic()
            while due and due[0] <= now:
                due.pop(0)
                open_one()
            held["open"].append(len(slots))
        for s in list(slots):
            s.close()

    workers = [threading.Thread(target=admin_worker, daemon=True) for _ in range(32)]
    hold = threading.Thread(target=holder, daemon=True)
    hold.start()
    time.sleep(1)
    start = time.monotonic()
    for w in workers:
        w.start()

    pages, page_errors = [], []
    dialers = [Dialer(args.build, work, "flood-%s" % s[0], "5553%03d" % i, 10, 2, 2.0, s[1])
               for i, s in enumerate(STYLES)]
    while any(w.is_alive() for w in workers):
        try:
            status, body, seconds = https("welcome.html")
            if status == 200:
                pages.append(seconds)
            else:
                page_errors.append(status)
        except (OSError, ssl.SSLError) as e:
            page_errors.append(str(e))
        time.sleep(0.2)
        if time.monotonic() - start > 300:
            break
    flood_time = time.monotonic() - start
    setup, unanswered = [], 0
    for d in dialers:
        lines, _ = d.results(60)
        unanswered += d.calls - sum(1 for c in lines if c.get("answered"))
        setup += [c["setup_ms"] for c in lines if c.get("answered")]
    stop.set()
    for w in workers:
        w.join()
    hold.join()
    open_counts = held["open"] or [0]
    log("  administration: %d connections opened and closed from 127.0.0.2 in %.1f s (%d failed to connect)"
        % (admin["opened"], flood_time, admin["refused"]))
    log("  H.323: 1000 held from 127.0.0.3, %d connects, %d closed by the service, held open at once: %s"
        % (held["connects"], held["closed_by_service"], summary(open_counts)))
    log("  welcome page from 127.0.0.1, seconds: %s; failures %d" % (summary(pages, 3), len(page_errors)))
    log("  calls from 127.0.0.1 (every style): %d placed, %d unanswered, setup ms: %s" %
        (sum(d.calls for d in dialers), unanswered, summary(setup)))
    ok1 = verdict("welcome page under 1 s during the flood", bool(pages) and not page_errors and max(pages) < 1.0,
                  "%d fetches, slowest %.3f s, %d failed" % (len(pages), max(pages) if pages else 0, len(page_errors)))
    ok2 = verdict("calls answered under 100 ms during the flood", unanswered == 0 and bool(setup) and max(setup) < 100,
                  "%d calls, slowest %.1f ms, %d unanswered" % (len(setup), max(setup) if setup else 0, unanswered))
    return ok1 and ok2 and service.alive()


def reload(args, service, work):
    log("== reload: 100 SIGHUPs and 20 accepted forms during 100 calls")
    duration = 28.0  # the demo says goodbye after about 32 s
    dialers = []
    for i in range(5):
        s = STYLES[i if i < 4 else 5]
        mode = DTMF[i % len(DTMF)][0]
        dialers.append(Dialer(args.build, work, "reload-%s" % s[0], "5554%03d" % i, 20, 4, duration, s[1], mode))
    time.sleep(6)  # all 100 calls are up
    offset = service.size()
    restarts = lambda: service.count_from(offset, "Service Telvane IVR Restart")
    hups = forms = 0
    started = time.monotonic()
    form_failures = []
    reinit = []
    for i in range(100):
        t0 = time.monotonic()
        service.popen.send_signal(signal.SIGHUP)
        hups += 1
        while restarts() < hups + forms and time.monotonic() - t0 < 10:
            time.sleep(0.01)
        reinit.append((time.monotonic() - t0) * 1000)
        if i % 5 == 4:
            t0 = time.monotonic()
            status, reply = post_form(service.password, {"Local User Name": "Soak %d" % (i // 5)})
            if status == 200 and "Accepted New Configuration" in reply:
                forms += 1
                while restarts() < hups + forms and time.monotonic() - t0 < 10:
                    time.sleep(0.01)
            else:
                form_failures.append("%s %s" % (status, re.sub(r"<[^>]+>", " ", reply)[:200]))
        time.sleep(0.1)
    done_at = time.monotonic()
    dropped, lines_all = 0, []
    for d in dialers:
        lines, _ = d.results(duration + 60)
        lines_all += lines
        dropped += d.calls - sum(1 for c in lines if c.get("answered") and c.get("clear_reason") == "local user"
                                 and c.get("duration_s", 0) >= duration - 0.5)
    time.sleep(2)
    after = restarts()
    mine = [r for r in service.details() if r.get("caller_alias", "").startswith("reload-")]
    by_ivr = sum(1 for r in mine if r.get("cleared_by") != "caller")
    frames = [c.get("frames_received", 0) for c in lines_all]
    log("  %d SIGHUPs and %d forms accepted (%d refused), %d re-initialisations logged; re-initialisation ms: %s"
        % (hups, forms, len(form_failures), after, summary(reinit)))
    for f in form_failures[:5]:
        log("  form: " + f)
    log("  calls: %d placed, %d dropped, %d detail records, %d cleared by the service; frames heard a call: %s" %
        (sum(d.calls for d in dialers), dropped, len(mine), by_ivr, summary(frames)))
    log("  the re-initialisations took %.1f s, the calls %.0f s" % (done_at - started, duration))
    return verdict("no call dropped across 100 SIGHUPs and 20 forms",
                   service.alive() and dropped == 0 and forms == 20 and after == 120 and by_ivr == 0 and
                   len(mine) == 100, "%d dropped, %d forms, %d re-initialisations" % (dropped, forms, after))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=os.path.join(os.path.dirname(os.path.dirname(here)), "build"))
    parser.add_argument("--dir", default=None)
    parser.add_argument("--time", type=float, default=3600)
    parser.add_argument("--concurrent", type=int, default=200)
    parser.add_argument("--proofs", default="churn,flood,reload")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    home = os.path.abspath(args.dir or os.path.join(args.build, "soak"))
    work = os.path.join(home, "callers")
    raise_files()
    proofs = args.proofs.split(",")

    service = Service(args.build, home)
    os.makedirs(work)
    log("Soak of %s (pid %d) in %s: H.323 port %d, HTTPS port %d" %
        (os.path.join(args.build, "bin", "vocarta"), service.pid, home, H323_PORT, HTTP_PORT))
    results = {}
    try:
        # A first call of each style starts the pools the calls share.
        warm = [Dialer(args.build, work, "warm-%s" % s[0], "5551000", 1, 1, 3.0, s[1]) for s in STYLES]
        for d in warm:
            d.results(60)
        time.sleep(3)
        baseline = service.resources()
        names = service.thread_names()
        if "churn" in proofs:
            ok, samples = churn(args, service, work)
            results["churn"] = verdict("churn", ok, "%d s at %d calls at a time" % (args.time, args.concurrent))
            # What ends with the calls has a minute to go.
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and any(a > b for a, b in zip(service.resources()[:2], baseline[:2])):
                time.sleep(2)
            final = service.resources()
            results["resources"] = resources_verdict(samples, args.concurrent, baseline, final,
                                                     service.thread_names() - names)
        if "flood" in proofs:
            results["flood"] = flood(args, service, work)
        if "reload" in proofs:
            results["reload"] = reload(args, service, work)
    finally:
        code = service.stop()
    errors = [l for l in service.text().splitlines() if re.match(r"\S+ \S+\s+(Error|Fatal)\s", l)]
    log("service stopped with exit code %s; %d error lines in its log (%s)" %
        (code, len(errors), os.path.join(home, "output.txt")))
    for l in errors[:10]:
        log("  " + l)
    passed = all(results.values()) and code == 0
    log("soak: %s (%s)" % ("PASS" if passed else "FAIL",
                           ", ".join("%s %s" % (k, "passed" if v else "failed") for k, v in results.items())))
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
