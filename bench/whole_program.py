#!/usr/bin/python3
"""Whole-program benchmark: the real `orlenta` against the real `orlenta-feed` over loopback WebSocket,
over loopback QUIC, and over AMQP through a private RabbitMQ broker.

Run with /usr/bin/python3 (it needs nothing outside the standard library, and the openssl tool for
QUIC's throw-away certificates):

    bench/whole_program.py [--build-dir build] [--runs 3] [--transport ws|quic|amqp|all]

Every run starts a fresh feed (`orlenta-feed ws --listen 127.0.0.1:0 ...`, or `orlenta-feed quic` with a
certificate of a throw-away CA that the program trusts through SSL_CERT_FILE) and a fresh program with
its standard input on a pseudo-terminal (as a person would run it: raw mode, key reader), standard
error on that terminal too, a configuration file with [agent], [display] and [connection]
(websocket_url, or protocol "quic" and quic_url), and ORLENTA_LOG_FILE in a temporary directory. It
prints one table per transport: the median of each figure over the runs, every run's value, and the
target (throughput: 300,000 alerts/s over WebSocket, 200,000 over QUIC; CPU per 100,000 alerts: 0.3 s
over WebSocket, 0.4 s over QUIC; the rest alike for both). The machine is
shared and the numbers are noisy: read the medians, and rerun when a figure is near its target.

What each figure means, and how it is taken:

- throughput, stdout to /dev/null: 200,000 alerts sent as fast as the feed can
  (`--max --count 200000 --close-after`), the program's standard output on /dev/null, so this is the
  program's own cost. Start: the time stamp of the log line "WebSocket connected" or "QUIC alerts:
  authenticated" (the feed starts sending the moment the upgrade, or the authentication, is done). End: the last write of the program's last frame. The feed
  closes the connection after the last alert; the consumer reads the close frame only after it has
  queued every alert before it, and logs "WebSocket error: Connection closed by server" (over QUIC:
  "QUIC uni stream error: closed by the server"). At that moment
  up to 1,000 events may still wait in the event channel, so the close line alone would flatter the
  figure; the script therefore samples the program's written bytes (`wchar` in /proc/PID/io) every
  2 ms and takes the time of the last change before a 100 ms quiet spell that follows the close line.
  The redraw timer is set to an hour so no tick can be mistaken for a frame (the first tick, at start,
  happens before the feed connects). The error of the end time is the 2 ms sampling step.
- throughput, stdout on the pty: the same with standard output on the pseudo-terminal, which this script
  reads in a tight loop (a real terminal emulator also parses and paints, so it would be slower still).
  End: the time the script read the last bytes. The frames read are counted: a flood draws a frame
  per alert far faster than any terminal reads, so while the terminal is behind the program sends
  only the newest frame once it has room (the figure then falls far below one frame per alert; the
  program is no longer held at the terminal's pace, which the throughput row shows).
- latency p50/p99/max: the feed sends 1,000 alerts per second (`--rate 1000/s --stamp FILE`), each with
  a sequence number as its symbol ("Q000123"), and writes "seq send_time_ns" (CLOCK_MONOTONIC, taken
  just before the alert is written to its socket). The script notes, with time.monotonic_ns() (the same
  clock), when each sequence number first appears in the bytes it reads from the terminal. So a latency
  is wire (loopback) + decode + event channel + main loop + render + write + the pty + this script's
  select/read (a few microseconds). The first 200 alerts of a run are left out (connection warm-up).
  Per run: p50, p99, max over about 5,000 alerts; the table shows the medians over the runs.
- bare pty hop: right after each latency run, the pseudo-terminal alone at the same rate: a process of
  its own writes a 1.2 KB text holding "Q000123" on the slave side of a fresh pseudo-terminal (raw
  mode), stamping each write just before it, and this script reads the master side as above. The
  program's latency is shown as a ratio to it (p50 to p50, p99 to p99, run by run), since a fixed
  figure on a shared machine says more about the machine than about the program.
- relay hop: right after the bare hop, the same texts at the same rate through the same hops as an
  alert: the writer process sends them over loopback TCP to `relay_hop` (built next to the
  micro-benchmarks), a C++ program that waits for its socket with poll, reads and writes what came to
  its standard output, the pseudo-terminal; this script reads it as above. It is the floor that the
  machine's hops and wake-ups set for any program between a feed and a terminal, and the program's
  latency is shown as a ratio to it too.
- every read of a pseudo-terminal's master side asks for 64 KiB: Python allocates a buffer of the size
  asked for each read, and a 1 MiB one cost 60-70 us more per read at the median.
- CPU per 100,000 alerts: user + system CPU of the program (its rusage at exit, all threads) in the
  /dev/null throughput runs, scaled to 100,000 alerts. It includes start-up and shutdown (30-50 ms, up
  to a tenth of a run's CPU in a fast hour), so a second row gives the cost of the alerts alone: each
  /dev/null run is followed by one without alerts (the feed sends none and closes; the program starts,
  connects and ends the same way), and the median CPU of those is taken off each run's.
- idle CPU: connected to a feed that sends no alerts (`--count 0`), redraw every 500 ms, stdout on the
  pty; the program's on-CPU time over 10 s, summed over its threads from /proc/PID/task/*/schedstat
  (nanoseconds; /proc/PID/stat's ticks are too coarse for this), as a share of one core.
- peak memory: VmHWM of the program at the end of a /dev/null throughput run, i.e. with 1,000 rows held
  (max_alerts 1000) after a flood that also kept the event channel full: the worst case, not a quiet
  table.
- memory after 1,000,000 alerts: VmRSS and VmHWM of the program at the end of one /dev/null flood of
  1,000,000 alerts (one run). Over QUIC every alert is a stream of its own, so this shows that the
  memory does not grow with the number of streams: compare it with the 200,000-alert peak above.
- start to first frame: from just before the program is spawned (fork and exec included) to the moment
  the script reads the first frame's top border on the terminal.
- AMQP, acknowledged deliveries shown per second: a private broker (`scripts/broker start` in a
  temporary directory, stopped at the end), the program configured with its URL (standard output on
  /dev/null, redraw timer at an hour), and once the program logs "Connected to RabbitMQ, consuming
  from", `orlenta-feed amqp --max --count 60000` publishing evaluated alerts to the exchange as fast as
  it can. The program acknowledges a delivery only after the main loop's channel has taken its event,
  so an acknowledged delivery is one handed to the main loop, which draws every one. Start: the feed's
  line "publishing to ..." (it publishes right after). End: the last change of the program's written
  bytes (sampled every 2 ms, as above) after the feed has finished and the output has been quiet for
  200 ms. Shown = published minus what expired into the dead-letter queue meanwhile (the queue's
  message TTL is 5 s; the DLQ's count is read with rabbitmqctl before and after the run); the
  figure is shown / (end - start). The count is kept small enough that a consumer at the target rate
  empties the backlog within the TTL; expired alerts are shown as a row of their own. Runs with
  `prefetch_count` 10 (the configuration's default) and 1000: at most that many deliveries are
  unacknowledged at once, so with 10 the rate is bound by the round trip through the broker (each
  acknowledgement lets the broker send one more), not by the program.
"""

import argparse
import contextlib
import datetime
import fcntl
import os
import pty
import re
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import termios
import time
import tty

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

FLOOD_COUNT = 200_000
LATENCY_RATE = 1000
LATENCY_COUNT = 5_200
LATENCY_WARMUP = 200
IDLE_SECONDS = 10.0
STARTUP_RUNS = 5

MEMORY_COUNT = 1_000_000

CONNECTED = re.compile(r"^(\S+) +INFO (?:WebSocket connected|QUIC alerts: authenticated)", re.M)
CLOSED_LINES = ("WebSocket error: Connection closed by server", "QUIC uni stream error: closed by the server")
TOP_BORDER = "┌─ ALERTS".encode()
SEQUENCE = re.compile(rb"Q(\d{6})")


def fail(message):
    raise RuntimeError(message)


class Pki:
    """A throw-away CA and a certificate of it for localhost, for the QUIC feed."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="orlenta-bench-pki-")
        d = self.tmp.name

        def openssl(*args):
            subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
                "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=bench CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        with open(os.path.join(d, "feed.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "feed.key",
                "-out", "feed.csr", "-subj", "/CN=localhost")
        openssl("x509", "-req", "-in", "feed.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "1", "-days",
                "1", "-extfile", "feed.ext", "-out", "feed.pem")
        self.ca, self.cert, self.key = (os.path.join(d, n) for n in ("ca.pem", "feed.pem", "feed.key"))


class Feed:
    """orlenta-feed on a free loopback port, over WebSocket or (with a Pki) over QUIC."""

    def __init__(self, binary, *args, pki=None):
        transport = ["quic", "--tls-cert", pki.cert, "--tls-key", pki.key] if pki else ["ws"]
        self.proc = subprocess.Popen([binary, *transport, "--listen", "127.0.0.1:0", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if "listening on" not in line:
            self.proc.kill()
            fail(f"the feed did not start: {line!r}")
        port = int(line.strip().rsplit(':', 1)[1])
        self.url = f"quic://localhost:{port}" if pki else f"ws://127.0.0.1:{port}/api/ws/alerts"
        self.pki = pki

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()


class Program:
    """orlenta with stdin (and stderr) on a pseudo-terminal; stdout on the terminal or /dev/null."""

    def __init__(self, binary, feed, stdout_on_pty, update_interval_ms=500, max_alerts=1000, prefetch=10):
        """`feed`: a Feed (WebSocket, or QUIC with its Pki), or a Broker (AMQP, consumed with `prefetch`)."""
        self.tmp = tempfile.TemporaryDirectory(prefix="orlenta-bench-")
        config = os.path.join(self.tmp.name, "orlenta.toml")
        if feed.url.startswith("amqp"):
            connection = f"[rabbitmq]\nurl = \"{feed.url}\"\nprefetch_count = {prefetch}\n" + os.environ.get("BENCH_RABBITMQ_EXTRA", "")
        elif feed.pki:
            connection = f"[connection]\nprotocol = \"quic\"\nquic_url = \"{feed.url}\"\n"
        else:
            connection = f"[connection]\nwebsocket_url = \"{feed.url}\"\n"
        with open(config, "w") as f:
            f.write(f"[agent]\n[display]\nmax_alerts = {max_alerts}\nupdate_interval_ms = {update_interval_ms}\n"
                    + connection)
        self.log_path = os.path.join(self.tmp.name, "orlenta.log")
        env = {k: v for k, v in os.environ.items()
               if k not in ("VEMBROLIX_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL")}
        env.update({"ORLENTA_LOG_FILE": self.log_path, "TERM": "xterm-256color", "NO_COLOR": "1"})
        if feed.pki:
            env["SSL_CERT_FILE"] = feed.pki.ca
        self.master, self.slave = pty.openpty()
        self.devnull = open(os.devnull, "wb")
        self.spawned_at = time.monotonic()
        self.proc = subprocess.Popen(
            [binary, "-c", config, *PROGRAM_ARGS], stdin=self.slave, stdout=self.slave if stdout_on_pty else self.devnull,
            stderr=self.slave, env=env, cwd=self.tmp.name, start_new_session=True,
            preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        self.rusage = None

    def read(self, timeout):
        """Bytes from the terminal within `timeout` seconds (b"" if none)."""
        ready, _, _ = select.select([self.master], [], [], timeout)
        if not ready:
            return b""
        try:
            # The pseudo-terminal hands over a few kilobytes per read; a larger buffer costs Python a
            # fresh allocation of its size per read (a 1 MiB one took 60-70 us more at the median), which
            # would count against the program's latency.
            return os.read(self.master, READ_SIZE)
        except OSError:
            return b""

    def log_text(self):
        try:
            with open(self.log_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def connected_at(self, timeout=10):
        """The wall-clock time of the "WebSocket connected" (or "QUIC alerts: authenticated") log line."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            match = CONNECTED.search(self.log_text())
            if match:
                stamp = datetime.datetime.strptime(match.group(1), "%Y-%m-%dT%H:%M:%S.%fZ")
                return stamp.replace(tzinfo=datetime.timezone.utc).timestamp()
            self.read(0.01)
            if self.proc.poll() is not None:
                break
        fail("the program never logged that it was connected")

    def proc_file(self, name):
        with open(f"/proc/{self.proc.pid}/{name}") as f:
            return f.read()

    def written_bytes(self):
        return int(re.search(r"^wchar: (\d+)", self.proc_file("io"), re.M).group(1))

    def peak_rss_mb(self):
        return int(re.search(r"^VmHWM:\s+(\d+) kB", self.proc_file("status"), re.M).group(1)) / 1024

    def rss_mb(self):
        return int(re.search(r"^VmRSS:\s+(\d+) kB", self.proc_file("status"), re.M).group(1)) / 1024

    def cpu_ns(self):
        total = 0
        for task in os.listdir(f"/proc/{self.proc.pid}/task"):
            try:
                with open(f"/proc/{self.proc.pid}/task/{task}/schedstat") as f:
                    total += int(f.read().split()[0])
            except (FileNotFoundError, ProcessLookupError):
                pass
        return total

    def quit(self, timeout=10):
        """Presses q and waits for the exit; keeps the program's rusage."""
        os.write(self.master, b"q")
        deadline = time.monotonic() + timeout
        while True:
            pid, status, rusage = os.wait4(self.proc.pid, os.WNOHANG)
            if pid:
                self.proc.returncode = os.waitstatus_to_exitcode(status)
                self.rusage = rusage
                return
            if time.monotonic() > deadline:
                self.proc.kill()
                fail("the program did not quit in time")
            self.read(0.01)

    def close(self):
        if self.proc.returncode is None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.devnull.close()
        os.close(self.master)
        os.close(self.slave)
        self.tmp.cleanup()


# Options given to every run of the program (--program-arg), e.g. an opt-in mode to compare.
PROGRAM_ARGS = []


def flood(bins, stdout_on_pty, pki, count=FLOOD_COUNT):
    """One throughput run: alerts/s, CPU s per 100k alerts, peak MB, frames read (pty only), MB at the end,
    CPU s of the whole run. With a count of 0 the program starts, connects, sees the feed close and ends."""
    feed = Feed(bins["feed"], "--max", "--count", str(count), "--close-after", pki=pki)
    program = Program(bins["orlenta"], feed, stdout_on_pty, update_interval_ms=3_600_000)
    try:
        start = program.connected_at()
        last_output = time.time()
        last_written = -1
        frames = 0
        tail = b""
        closed = False
        next_log_check = 0.0
        deadline = time.monotonic() + 120 * max(1, count // FLOOD_COUNT)
        while time.monotonic() < deadline:
            if stdout_on_pty:
                chunk = program.read(0.002)
                if chunk:
                    last_output = time.time()
                    data = tail + chunk
                    frames += data.count(TOP_BORDER)
                    tail = data[-(len(TOP_BORDER) - 1):]
            else:
                time.sleep(0.002)
                written = program.written_bytes()
                if written != last_written:
                    last_written, last_output = written, time.time()
                program.read(0)  # stderr on the terminal: keep it drained
            now = time.monotonic()
            if not closed and now >= next_log_check:
                text = program.log_text()
                closed = any(line in text for line in CLOSED_LINES)
                next_log_check = now + 0.01
            if closed and time.time() - last_output > 0.1:
                break
        else:
            fail("the flood did not finish in time")
        peak, rss = program.peak_rss_mb(), program.rss_mb()
        program.quit()
        cpu = program.rusage.ru_utime + program.rusage.ru_stime
        per_100k = cpu / count * 100_000 if count else 0.0
        return count / (last_output - start), per_100k, peak, frames, rss, cpu
    finally:
        program.close()
        feed.close()


def latency(bins, pki):
    """One latency run: p50, p99, max in microseconds, and how many stamped alerts never showed."""
    with tempfile.TemporaryDirectory(prefix="orlenta-bench-") as tmp:
        stamps = os.path.join(tmp, "stamps")
        feed = Feed(bins["feed"], "--rate", f"{LATENCY_RATE}/s", "--count", str(LATENCY_COUNT), "--stamp", stamps,
                    pki=pki)
        program = Program(bins["orlenta"], feed, stdout_on_pty=True)
        seen = {}
        try:
            tail = b""
            deadline = time.monotonic() + LATENCY_COUNT / LATENCY_RATE + 10
            quiet_since = None
            while time.monotonic() < deadline and len(seen) < LATENCY_COUNT:
                chunk = program.read(0.5)
                now_ns = time.monotonic_ns()
                if not chunk:
                    # All sent and nothing new for a while: the rest will not come.
                    if seen and quiet_since is not None and time.monotonic() - quiet_since > 2:
                        break
                    quiet_since = quiet_since or time.monotonic()
                    continue
                quiet_since = None
                data = tail + chunk
                for match in SEQUENCE.finditer(data):
                    seen.setdefault(int(match.group(1)), now_ns)
                tail = data[-7:]
            program.quit()
        finally:
            program.close()
            feed.close()  # SIGTERM: the feed writes out its stamps
        sent = {}
        with open(stamps) as f:
            for line in f:
                seq, ns = line.split()
                sent[int(seq)] = int(ns)
    samples = sorted((seen[seq] - ns) / 1000 for seq, ns in sent.items() if seq > LATENCY_WARMUP and seq in seen)
    missing = sum(1 for seq in sent if seq > LATENCY_WARMUP and seq not in seen)
    if not samples:
        fail("no stamped alert was seen on the terminal")
    p99 = samples[min(len(samples) - 1, int(len(samples) * 0.99))]
    return statistics.median(samples), p99, samples[-1], missing


# One read of a pseudo-terminal's master side, the same for the program's terminal and the bare hops.
READ_SIZE = 65536

# The bare hop: a process of its own writes a 1.2 KB text holding a sequence number on the slave side of
# a fresh pseudo-terminal (raw mode) 1,000 times a second, stamping each write just before it, and this
# script reads the master side as it reads the program's terminal. Given a port instead, it sends the
# texts to it over loopback TCP (the relay hop below).
BARE_HOP_WRITER = r"""
import os, socket, sys, time, tty
if sys.argv[1].isdigit():
    sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    send = sock.sendall
else:
    fd = os.open(sys.argv[1], os.O_WRONLY | os.O_NOCTTY)
    tty.setraw(fd)
    send = lambda text: os.write(fd, text)
count, rate, stamps = int(sys.argv[2]), int(sys.argv[3]), []
out = sys.argv[4]
filler = b"x" * 1193
start = time.monotonic_ns()
for seq in range(1, count + 1):
    due = start + seq * 1_000_000_000 // rate
    while (now := time.monotonic_ns()) < due:
        time.sleep(max(0, (due - now) / 1e9 - 0.0002))
    text = b"Q%06d" % seq + filler
    stamps.append((seq, time.monotonic_ns()))
    send(text)
with open(out, "w") as f:
    f.write("\n".join(f"{seq} {ns}" for seq, ns in stamps))
"""


def bare_pty_hop(relay=None):
    """The pseudo-terminal alone at the latency runs' rate: p50, p99, max in microseconds. With `relay`
    (the relay_hop program), the writer sends over loopback TCP to the relay, which writes to the
    pseudo-terminal: the same hops and wake-ups as the feed, the program and the terminal, without the
    program's work."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    stamps = tempfile.NamedTemporaryFile(prefix="orlenta-bench-hop-")
    relay_process = None
    target = os.ttyname(slave)
    if relay:
        relay_process = subprocess.Popen([relay], stdout=slave, stderr=subprocess.PIPE, text=True)
        target = relay_process.stderr.readline().strip()
        if not target.isdigit():
            fail("the relay hop did not start")
    writer = subprocess.Popen([sys.executable, "-c", BARE_HOP_WRITER, target, str(LATENCY_COUNT),
                               str(LATENCY_RATE), stamps.name])
    seen, tail = {}, b""
    try:
        while writer.poll() is None or select.select([master], [], [], 0.2)[0]:
            if not select.select([master], [], [], 0.5)[0]:
                continue
            try:
                chunk = os.read(master, READ_SIZE)
            except OSError:
                break
            now_ns = time.monotonic_ns()
            data = tail + chunk
            for match in SEQUENCE.finditer(data):
                seen.setdefault(int(match.group(1)), now_ns)
            tail = data[-7:]
        writer.wait()
        with open(stamps.name) as f:
            sent = [line.split() for line in f.read().splitlines()]
    finally:
        if relay_process:
            relay_process.wait(timeout=10)
        os.close(master)
        os.close(slave)  # open until the end: the master side reads an error once no slave is open
        stamps.close()
        for process in (writer, relay_process):
            if process and process.poll() is None:
                process.kill()
    samples = sorted((seen[int(seq)] - int(ns)) / 1000 for seq, ns in sent
                     if int(seq) > LATENCY_WARMUP and int(seq) in seen)
    if not samples:
        fail("the bare pseudo-terminal hop delivered nothing")
    return statistics.median(samples), samples[min(len(samples) - 1, int(len(samples) * 0.99))], samples[-1]


def start_and_idle(bins, measure_idle, pki):
    """Start to first frame (ms) and, when asked, the idle CPU share of one core (%)."""
    feed = Feed(bins["feed"], "--rate", "1/s", "--count", "0", pki=pki)
    program = Program(bins["orlenta"], feed, stdout_on_pty=True)
    try:
        screen = b""
        deadline = time.monotonic() + 10
        while TOP_BORDER not in screen:
            if time.monotonic() > deadline:
                fail("no frame within 10 s of the start")
            screen += program.read(0.5)
        first_frame_ms = (time.monotonic() - program.spawned_at) * 1000
        idle = None
        if measure_idle:
            program.connected_at()
            settle = time.monotonic() + 1.0
            while time.monotonic() < settle:
                program.read(0.2)
            cpu0, t0 = program.cpu_ns(), time.monotonic_ns()
            end = time.monotonic() + IDLE_SECONDS
            while time.monotonic() < end:
                program.read(max(0.0, end - time.monotonic()))
            cpu1, t1 = program.cpu_ns(), time.monotonic_ns()
            idle = (cpu1 - cpu0) / (t1 - t0) * 100
        program.quit()
        return first_frame_ms, idle
    finally:
        program.close()
        feed.close()


AMQP_COUNT = 60_000
# The configuration's default, and a window wide enough that the broker's round trip does not set the pace.
AMQP_PREFETCH = (10, 1000)
AMQP_CONSUMING = "Connected to RabbitMQ, consuming from"
AMQP_DLQ = "vembrolix.alerts.evaluated.orlenta-terminal.dlq"


class Broker:
    """A private RabbitMQ broker (scripts/broker) in a temporary directory."""

    pki = None

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="orlenta-bench-broker-")
        self.script = os.path.join(REPO, "scripts", "broker")
        subprocess.run([self.script, "start", self.tmp.name], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(self.tmp.name, "url")) as f:
            self.url = f.read().strip()

    def dead_letters(self):
        """Messages in the terminal's DLQ (0 before it exists)."""
        listing = subprocess.run([self.script, "ctl", self.tmp.name, "list_queues", "-q", "--no-table-headers",
                                  "name", "messages"], capture_output=True, text=True).stdout
        for line in listing.splitlines():
            name, _, count = line.partition("\t")
            if name == AMQP_DLQ:
                return int(count)
        return 0

    def close(self):
        subprocess.run([self.script, "stop", self.tmp.name], stdout=subprocess.DEVNULL)
        self.tmp.cleanup()


def amqp_flood(bins, broker, prefetch):
    """One AMQP run: acknowledged deliveries shown per second, and how many expired instead."""
    program = Program(bins["orlenta"], broker, stdout_on_pty=False, update_interval_ms=3_600_000,
                      prefetch=prefetch)
    feed = None
    try:
        deadline = time.monotonic() + 30
        while AMQP_CONSUMING not in program.log_text():
            if time.monotonic() > deadline or program.proc.poll() is not None:
                fail("the program never started consuming from the broker")
            program.read(0.01)
        expired_before = broker.dead_letters()
        feed = subprocess.Popen([bins["feed"], "amqp", "--max", "--count", str(AMQP_COUNT)],
                                env=dict(os.environ, RABBITMQ_URL=broker.url), stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        line = feed.stdout.readline()
        start = time.time()
        if not line.startswith("publishing to"):
            fail(f"the AMQP feed did not start: {line!r}")
        last_output, last_written = start, -1
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            time.sleep(0.002)
            written = program.written_bytes()
            if written != last_written:
                last_written, last_output = written, time.time()
            program.read(0)  # stderr on the terminal: keep it drained
            if feed.poll() is not None and time.time() - last_output > 0.2:
                break
        else:
            fail("the AMQP flood did not finish in time")
        if feed.returncode != 0:
            fail(f"the AMQP feed failed with status {feed.returncode}")
        program.quit()
        expired = broker.dead_letters() - expired_before
        return (AMQP_COUNT - expired) / (last_output - start), expired
    finally:
        if feed is not None:
            if feed.poll() is None:
                feed.kill()
            feed.wait()
            feed.stdout.close()
        program.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build"),
                        help="where orlenta and orlenta-feed are (default: build/, the release preset)")
    parser.add_argument("--runs", type=int, default=3, help="runs of each long figure (default 3)")
    parser.add_argument("--transport", choices=("ws", "quic", "amqp", "all"), default="all",
                        help="which transport to measure (default all)")
    parser.add_argument("--program-arg", action="append", default=[],
                        help="an option for every run of orlenta, e.g. --program-arg=--interactive (repeatable)")
    args = parser.parse_args()
    PROGRAM_ARGS.extend(args.program_arg)
    build_dir = os.path.abspath(args.build_dir)
    bins = {"orlenta": os.path.join(build_dir, "orlenta"), "feed": os.path.join(build_dir, "orlenta-feed"),
            "relay": os.path.join(build_dir, "bench", "relay_hop")}
    for path in bins.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"not built: {path}")

    transports = ["ws", "quic", "amqp"] if args.transport == "all" else [args.transport]
    with contextlib.ExitStack() as cleanup:
        for n, transport in enumerate(transports):
            if n:
                print()
            if transport == "amqp":
                print("AMQP")
                measure_amqp(bins, args.runs)
                continue
            pki = None
            if transport == "quic":
                pki = Pki()
                cleanup.callback(pki.tmp.cleanup)
            print("WebSocket" if transport == "ws" else "QUIC")
            measure(bins, args.runs, pki)


def log(text):
    print(text, file=sys.stderr, flush=True)


def measure_amqp(bins, runs):
    """The acknowledged deliveries shown per second through a private broker, and prints its table."""
    amqp_runs = {prefetch: [] for prefetch in AMQP_PREFETCH}
    log("starting a private RabbitMQ broker for the AMQP runs")
    broker = Broker()
    try:
        for i in range(runs):
            for prefetch, results in amqp_runs.items():
                results.append(amqp_flood(bins, broker, prefetch))
                log(f"AMQP flood run {i + 1}, prefetch {prefetch}: {results[-1][0]:,.0f} acknowledged deliveries "
                    f"shown/s, {results[-1][1]} expired")
    finally:
        broker.close()
    rows = []
    for prefetch, results in amqp_runs.items():
        rows.append((f"acknowledged deliveries shown, prefetch {prefetch}", "alerts/s", [r[0] for r in results],
                     ">= 15,000", lambda v: v >= 15_000))
        rows.append((f"alerts expired unshown, prefetch {prefetch}", "", [r[1] for r in results], "0",
                     lambda v: v == 0))
    print_table(rows, runs)


def measure(bins, runs, pki):
    """Runs every figure for one transport (QUIC when given its PKI) and prints its table."""
    rows = []  # (figure, unit, values, target text, target check)

    null_runs = []
    empty_runs = []  # the same runs without alerts: start, connection, the feed's close and the end
    for i in range(runs):
        null_runs.append(flood(bins, stdout_on_pty=False, pki=pki))
        empty_runs.append(flood(bins, stdout_on_pty=False, pki=pki, count=0))
        log(f"flood, stdout to /dev/null, run {i + 1}: {null_runs[-1][0]:,.0f} alerts/s, "
            f"{null_runs[-1][5]:.3f} s of CPU; without alerts {empty_runs[-1][5]:.3f} s")
    fixed_cpu = statistics.median(r[5] for r in empty_runs)
    marginal_cpu = [(r[5] - fixed_cpu) / FLOOD_COUNT * 100_000 for r in null_runs]
    pty_runs = []
    for i in range(runs):
        pty_runs.append(flood(bins, stdout_on_pty=True, pki=pki))
        log(f"flood, stdout on the pty, run {i + 1}: {pty_runs[-1][0]:,.0f} alerts/s, {pty_runs[-1][3]:,} frames")
    latency_runs = []
    hop_runs = []  # the bare pseudo-terminal hop, each right after a latency run
    relay_runs = []  # the do-nothing relay between a TCP sender and the pseudo-terminal, right after
    for i in range(runs):
        latency_runs.append(latency(bins, pki))
        log(f"latency run {i + 1}: p50 {latency_runs[-1][0]:.0f} us, p99 {latency_runs[-1][1]:.0f} us")
        hop_runs.append(bare_pty_hop())
        log(f"bare pty hop, run {i + 1}: p50 {hop_runs[-1][0]:.0f} us, p99 {hop_runs[-1][1]:.0f} us")
        relay_runs.append(bare_pty_hop(bins["relay"]))
        log(f"relay hop, run {i + 1}: p50 {relay_runs[-1][0]:.0f} us, p99 {relay_runs[-1][1]:.0f} us")
    memory_run = flood(bins, stdout_on_pty=False, pki=pki, count=MEMORY_COUNT)
    log(f"flood of {MEMORY_COUNT:,} alerts: {memory_run[0]:,.0f} alerts/s, {memory_run[4]:.1f} MB at the end")
    start_runs = []
    for i in range(max(STARTUP_RUNS, runs)):
        start_runs.append(start_and_idle(bins, measure_idle=i < runs, pki=pki))
        log(f"start run {i + 1}: first frame after {start_runs[-1][0]:.1f} ms")

    least = 200_000 if pki else 300_000
    rows.append(("end to end, stdout to /dev/null", "alerts/s", [r[0] for r in null_runs], f">= {least:,}",
                 lambda v: v >= least))
    rows.append(("end to end, stdout on the pty (read)", "alerts/s", [r[0] for r in pty_runs], "", None))
    rows.append(("frames read per alert (pty runs)", "", [r[3] / FLOOD_COUNT for r in pty_runs], "", None))
    rows.append(("latency p50 at 1,000 alerts/s", "us", [r[0] for r in latency_runs], "", None))
    rows.append(("latency p99 at 1,000 alerts/s", "us", [r[1] for r in latency_runs], "<= 250", lambda v: v <= 250))
    rows.append(("latency max at 1,000 alerts/s", "us", [r[2] for r in latency_runs], "", None))
    rows.append(("bare pty hop p50 (same runs)", "us", [r[0] for r in hop_runs], "", None))
    rows.append(("bare pty hop p99 (same runs)", "us", [r[1] for r in hop_runs], "", None))
    rows.append(("latency p50 / bare hop p50", "x", [r[0] / h[0] for r, h in zip(latency_runs, hop_runs)], "", None))
    rows.append(("latency p99 / bare hop p99", "x", [r[1] / h[1] for r, h in zip(latency_runs, hop_runs)],
                 "<= 1.5", lambda v: v <= 1.5))
    rows.append(("relay hop p50 (same runs)", "us", [r[0] for r in relay_runs], "", None))
    rows.append(("relay hop p99 (same runs)", "us", [r[1] for r in relay_runs], "", None))
    rows.append(("latency p50 / relay hop p50", "x", [r[0] / h[0] for r, h in zip(latency_runs, relay_runs)], "",
                 None))
    rows.append(("latency p99 / relay hop p99", "x", [r[1] / h[1] for r, h in zip(latency_runs, relay_runs)], "",
                 None))
    rows.append(("stamped alerts never seen", "", [r[3] for r in latency_runs], "0", lambda v: v == 0))
    most_cpu = 0.4 if pki else 0.3
    rows.append(("CPU per 100,000 alerts (/dev/null)", "s", [r[1] for r in null_runs], f"<= {most_cpu}",
                 lambda v: v <= most_cpu))
    rows.append(("CPU per 100,000 alerts, start and end left out", "s", marginal_cpu, f"<= {most_cpu}",
                 lambda v: v <= most_cpu))
    rows.append(("CPU per 100,000 alerts (pty)", "s", [r[1] for r in pty_runs], "", None))
    rows.append(("CPU while idle (500 ms redraw)", "% of a core", [r[1] for r in start_runs if r[1] is not None],
                 "<= 0.1", lambda v: v <= 0.1))
    rows.append(("peak memory, 1,000 rows held (VmHWM)", "MB", [r[2] for r in null_runs], "<= 12", lambda v: v <= 12))
    rows.append(("memory after 1,000,000 alerts (VmRSS)", "MB", [memory_run[4]], "", None))
    rows.append(("peak memory after 1,000,000 alerts (VmHWM)", "MB", [memory_run[2]], "", None))
    rows.append(("start to first frame", "ms", [r[0] for r in start_runs], "<= 30", lambda v: v <= 30))
    print_table(rows, runs)


def print_table(rows, runs):
    """One table: (figure, unit, values, target text, target check) per row."""
    def fmt(value):
        if value >= 1000:
            return f"{value:,.0f}"
        if value >= 10:
            return f"{value:.1f}"
        return f"{value:.3g}"

    table = [("figure", "median", "unit", "runs", "target", "")]
    for figure, unit, values, target, check in rows:
        median = statistics.median(values)
        verdict = "" if check is None else ("met" if check(median) else "MISSED")
        table.append((figure, fmt(median), unit, " ".join(fmt(v) for v in values), target, verdict))
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
    for n, row in enumerate(table):
        print("  ".join(cell.ljust(widths[i]) if i != 1 else cell.rjust(widths[i]) for i, cell in enumerate(row)).rstrip())
        if n == 0:
            print("  ".join("-" * w for w in widths))
    print(f"\nMedians of {runs} runs ({max(STARTUP_RUNS, runs)} for the start); the machine is shared, so the "
          "figures are noisy. Method: see the docstring of bench/whole_program.py.")


if __name__ == "__main__":
    main()
