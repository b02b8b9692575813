#!/usr/bin/python3
"""Soak with outages: the real program under a pseudo-terminal against real peers while alerts flow.

    tests/soak/soak.py [--build-dir build] [--short] [--transport ws|quic|amqp ...] [--million]
    tests/soak/soak.py --cluster [--short]
    tests/soak/soak.py --desk N [--short] [--source stream|queue] [--queue-type quorum|classic] [--workdir DIR]

For each transport it prints one table: alerts sent, alerts shown, lost, outages, reconnects, the
time from the peer's return to the program's reconnect, peak memory, and whether the terminal came
back clean. --short is the CI form (a few outages); without it, the full form. --million adds a
1,000,000-alert run per transport whose resident memory must stay flat after warm-up (within 1 MB)
and whose table count must be right.

The outages: WebSocket, the feed killed and started again 20 times, then a server that takes the
connection and never answers; QUIC, the feed killed 20 times, then frozen (SIGSTOP) until the idle
time-out fires; AMQP, the broker's connections closed 10 times and the broker restarted 10 times
(the feed publishes throughout, started again after each outage with numbers that go on). For AMQP
every published alert must be received or dead-lettered (its queue's messages live 5 s): the
dead-letter queue is read, not only counted, since an alert received and then returned unacknowledged
with its dropped connection is dead-lettered too; lost = published - received - dead-lettered, less the
feed's last publish before the broker closed its connection (handed to the socket, perhaps never
routed), and an alert received again is counted as shown twice. The dead-letter queue keeps a
message 60 s and does not outlive a restart, so its messages are read out before every outage, while the program is consuming and nothing expires. The
program declares its queues at start and after a restart only, and a queue unused for 120 s expires
(its "x-expires"), the dead-letter queue too: closes and restarts take turns, so that it is never that
old when an outage sends it alerts.

--cluster runs the AMQP soak on a three-node cluster (scripts/broker cluster) instead, once with quorum
queues and once with classic ones: alerts are published throughout by a publisher that waits for each
confirm and fails over itself; every node in turn is stopped and started again (10 rounds, 3 with
--short; the second round kills its node with SIGKILL). Quorum queues must lose nothing; for classic
queues the table shows what a node's loss costs.

--desk N runs a desk of N terminals on a three-node cluster (bench/desk.py: each terminal's recording
counted against what a publisher with confirms in flight sent) while nodes fail: the node that leads
the stream (for the queue source, the node with the most terminals) stopped, then killed (SIGKILL),
then frozen (SIGSTOP), each for 20 s, at 1,000 alerts/s (--short: one kill for 15 s, at 200 alerts/s
for 50 s). It prints the desk's figures and per outage the longest
time a terminal took to consume again. The stream source must show every alert on every terminal
exactly once and every terminal cut off by a stopped or killed node must consume again within 10 s;
the queue source's figures are shown as they come.

How alerts are counted: the feed numbers every alert in its symbol ("Q000001", ...) and writes one
"seq send_time_ns" line per alert handed to its socket (--stamp; the QUIC feed once the client has
acknowledged the alert's stream, since a killed QUIC server may never have got all of it across); a
restarted WebSocket or QUIC feed starts its numbers again. The program records every message it
receives (--record), and each alert in the recording is one alert received, held and drawn: a terminal
that falls behind gets only the newest frame, so the frames alone cannot count a burst's alerts. For
WebSocket and QUIC every alert line counts; for AMQP, whose numbers go on across the feed's restarts,
the distinct numbers count and a number received again is an alert shown twice. Lost = sent - shown. A
feed killed between handing over an alert and recording it leaves that alert shown but not counted
(one at most per kill of the WebSocket feed; for QUIC the alerts the client had not yet acknowledged).
"""

import argparse
import datetime
import fcntl
import os
import pty
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time

FRAME_START = re.compile(rb"\x1b\[\d+A\r\x1b\[K\n")
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(REPO, "bench"))
import desk  # noqa: E402  (the recordings are read as the desk benchmark reads them)

STATUS = re.compile(rb"(\d+) alerts \((?:compact|standard)\)")
STAMP = re.compile(rb'"symbol": ?"Q(\d+)"')


def fail(message):
    print(f"soak: {message}", file=sys.stderr)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def log_time(line):
    """The UTC time stamp at the start of a log line, as seconds since the epoch."""
    stamp = line.split(" ", 1)[0].replace("\x1b[2m", "").replace("\x1b[0m", "")
    return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
        tzinfo=datetime.timezone.utc).timestamp()


class Program:
    """orlenta on a pseudo-terminal (stdin, stdout and stderr), its output parsed as it streams."""

    def __init__(self, binary, config_text, workdir, env=None):
        self.config = os.path.join(workdir, "orlenta.toml")
        with open(self.config, "w") as f:
            f.write(config_text)
        self.log_path = os.path.join(workdir, "orlenta.log")
        self.master, self.slave = pty.openpty()
        self.initial_settings = termios.tcgetattr(self.slave)
        self.initial_flags = fcntl.fcntl(self.slave, fcntl.F_GETFL)
        extra_env = env
        env = {k: v for k, v in os.environ.items()
               if k not in ("VEMBROLIX_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL")}
        env.update({"ORLENTA_LOG_FILE": self.log_path, "TERM": "xterm-256color", "NO_COLOR": "1"})
        env.update(extra_env or {})
        self.record = os.path.join(workdir, "received.jsonl")
        self.proc = subprocess.Popen([binary, "-c", self.config, "--record", self.record], stdin=self.slave,
                                     stdout=self.slave,
                                     stderr=self.slave, env=env, cwd=workdir, start_new_session=True,
                                     preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        self.pending = b""
        self.last_count = None
        self.lines = []  # (seq, received unix seconds) of the recording, in order
        self.taken = 0  # bytes of the recording parsed so far

    take_recording = desk.Terminal.take_recording  # reads `record` on from `taken` into `lines`

    def received(self):
        """The alerts' numbers in the recording, in the order received."""
        self.take_recording()
        return [seq for seq, _ in self.lines]

    def shown(self):
        """Every alert received (numbers may repeat across a restarted feed)."""
        return len(self.received())

    def shown_once_and_twice(self):
        """The distinct numbers received, and the receipts of a number already received."""
        seqs = self.received()
        distinct = len(set(seqs))
        return distinct, len(seqs) - distinct

    def pump(self, seconds):
        """Reads and parses the terminal for `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([self.master], [], [], min(left, 0.05))
            if not ready:
                continue
            try:
                chunk = os.read(self.master, 1 << 20)
            except OSError:
                return
            self.parse(chunk)

    def parse(self, chunk):
        # A frame starts by moving the cursor up over the table area; only whole frames (those
        # followed by the next frame's start) are looked at, for the table's count.
        frames = FRAME_START.split(self.pending + chunk)
        self.pending = frames.pop()
        for frame in frames:
            count = STATUS.search(frame)
            if count:
                self.last_count = int(count.group(1))

    def log_lines(self, text):
        try:
            with open(self.log_path) as f:
                return [line for line in f if text in line]
        except FileNotFoundError:
            return []

    def proc_status(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def quit(self):
        os.write(self.master, b"q")
        deadline = time.monotonic() + 10
        while self.proc.poll() is None and time.monotonic() < deadline:
            self.pump(0.05)
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
            return False
        self.pump(0.1)
        return (self.proc.returncode == 0 and termios.tcgetattr(self.slave) == self.initial_settings
                and fcntl.fcntl(self.slave, fcntl.F_GETFL) == self.initial_flags)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        os.close(self.master)
        os.close(self.slave)


def stamps_recorded(workdir, starts):
    """Alerts a feed recorded as sent over its `starts` runs (one stamp file per run, a line per alert)."""
    total = 0
    for i in range(1, starts + 1):
        try:
            with open(os.path.join(workdir, f"stamps.{i}")) as f:
                total += sum(1 for _ in f)
        except FileNotFoundError:
            pass
    return total


class WsFeed:
    """orlenta-feed ws (or quic, given a certificate) on a fixed port, restartable; each start writes
    its own stamp file."""

    def __init__(self, binary, port, workdir, rate, tls=None):
        self.binary, self.port, self.workdir, self.rate = binary, port, workdir, rate
        self.transport = ["quic", "--tls-cert", tls[0], "--tls-key", tls[1]] if tls else ["ws"]
        self.proc = None
        self.starts = 0

    def start(self):
        self.starts += 1
        stamp = os.path.join(self.workdir, f"stamps.{self.starts}")
        for _ in range(100):  # the port may still be held for a moment after a kill
            self.proc = subprocess.Popen(
                [self.binary, *self.transport, "--listen", f"127.0.0.1:{self.port}", "--rate", f"{self.rate}/s",
                 "--stamp", stamp],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            if "listening on" in (self.proc.stdout.readline() or ""):
                return time.time()
            self.proc.wait()
            time.sleep(0.05)
        fail("the feed would not start")

    def kill(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()

    def sent(self):
        return stamps_recorded(self.workdir, self.starts)


class SilentServer:
    """Accepts TCP connections on the port and never says a word."""

    def __init__(self, port):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(8)
        self.sock.setblocking(False)
        self.accepted = []

    def accept_pending(self):
        try:
            while True:
                self.accepted.append(self.sock.accept()[0])
        except BlockingIOError:
            pass

    def close(self):
        for conn in self.accepted:
            conn.close()
        self.sock.close()


def wait_for_new_line(program, text, before, timeout, what):
    deadline = time.monotonic() + timeout
    while len(program.log_lines(text)) == before:
        if time.monotonic() > deadline:
            fail(what)
        program.pump(0.05)


def make_pki(workdir):
    """A throw-away CA and a certificate of it for localhost and 127.0.0.1 (for QUIC)."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=workdir, check=True, capture_output=True)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1",
            "-subj", "/CN=soak CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", "ca.key", "-out", "ca.pem")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=localhost",
            "-keyout", "feed.key", "-out", "feed.csr")
    with open(os.path.join(workdir, "feed.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "feed.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "1", "-days", "1",
            "-extfile", "feed.ext", "-out", "feed.pem")
    return [os.path.join(workdir, name) for name in ("ca.pem", "feed.pem", "feed.key")]


def soak_stream(bins, transport, outages, flow_seconds, down_seconds, freeze):
    """WebSocket or QUIC: the feed killed and started again `outages` times, then the last outage of
    its kind (a silent TCP server, or a frozen QUIC server)."""
    quic = transport == "quic"
    connected = "QUIC alerts: authenticated" if quic else "WebSocket connected"
    # A killed WebSocket feed is noticed at once (the connection is reset); a killed QUIC feed when the
    # program next sends a packet (its keep-alive, within 10 s) and the port is found closed.
    lost_line = "QUIC alert error: " if quic else "WebSocket error: "
    with tempfile.TemporaryDirectory(prefix="orlenta-soak-") as workdir:
        if quic:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
                probe.bind(("127.0.0.1", 0))
                port = probe.getsockname()[1]
            ca, cert, key = make_pki(workdir)
            feed = WsFeed(bins["feed"], port, workdir, rate=500, tls=(cert, key))
            connection = f'protocol = "quic"\nquic_url = "quic://127.0.0.1:{port}"\n'
        else:
            port = free_port()
            feed = WsFeed(bins["feed"], port, workdir, rate=500)
            connection = f'websocket_url = "ws://127.0.0.1:{port}/alerts"\n'
        feed.start()
        config = f"[agent]\n[display]\ndisplay_lines = 3\nupdate_interval_ms = 1000\n[connection]\n{connection}"
        program = None
        try:
            program = Program(bins["orlenta"], config, workdir, env={"SSL_CERT_FILE": ca} if quic else None)
            program.pump(flow_seconds)
            reconnect_times = []

            def back_again(what):
                back = feed.start()
                wait_for_new_line(program, connected, len(program.log_lines(connected)), 15, what)
                reconnect_times.append(log_time(program.log_lines(connected)[-1]) - back)

            for _ in range(outages):
                errors = len(program.log_lines(lost_line))
                feed.kill()
                wait_for_new_line(program, lost_line, errors, 20, "the program did not notice the feed's death")
                program.pump(down_seconds)
                back_again("the program did not reconnect within 15 s of the feed's return")
                program.pump(flow_seconds)
            extra = 0
            if not quic:
                # A server that takes the connection and never answers.
                feed.kill()
                silent = SilentServer(port)
                timed_out_before = len(program.log_lines("Connect timed out"))
                deadline = time.monotonic() + 30
                while len(program.log_lines("Connect timed out")) == timed_out_before:
                    silent.accept_pending()
                    if time.monotonic() > deadline:
                        fail("a silent server held the program for more than 30 s")
                    program.pump(0.1)
                silent.close()
                back_again("the program did not come back after the silent server")
                program.pump(flow_seconds)
                extra = 1
            elif freeze:
                # A server that stops answering: the idle time-out (30 s) must end the connection.
                before = len(program.log_lines("nothing heard from the server"))
                os.kill(feed.proc.pid, signal.SIGSTOP)
                wait_for_new_line(program, "nothing heard from the server", before, 45,
                                  "a frozen QUIC server held the program past its idle time-out")
                os.kill(feed.proc.pid, signal.SIGCONT)
                feed.kill()
                back_again("the program did not come back after the frozen server")
                program.pump(flow_seconds)
                extra = 1
            feed.kill()
            program.pump(1.0)  # whatever was still on its way is drawn
            peak = program.proc_status("VmHWM")
            clean = program.quit()
            sent = feed.sent()
            shown = program.shown()
            return {
                "transport": "QUIC" if quic else "WebSocket",
                "sent": sent,
                "shown": shown,
                "lost": max(0, sent - shown),
                "unrecorded": max(0, shown - sent),
                "kills": feed.starts,
                "outages": outages + extra,
                "reconnects": len(program.log_lines(connected)) - 1,
                "reconnect_s": reconnect_times,
                "peak_mb": peak,
                "terminal_clean": clean,
            }
        finally:
            if program:
                program.close()
            if feed.proc and feed.proc.poll() is None:
                feed.kill()


class Broker:
    """A private RabbitMQ broker (scripts/broker) in a directory of its own."""

    def __init__(self, workdir):
        self.dir = os.path.join(workdir, "broker")
        self.script = os.path.join(REPO, "scripts", "broker")
        subprocess.run([self.script, "start", self.dir], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(self.dir, "url")) as f:
            self.url = f.read().strip()

    def ctl(self, *args):
        done = subprocess.run([self.script, "ctl", self.dir, *args], capture_output=True, text=True)
        if done.returncode != 0:
            fail(f"rabbitmqctl {args[0]} failed: {done.stderr.strip()}")
        return done.stdout

    def restart(self):
        subprocess.run([self.script, "restart", self.dir], check=True, stdout=subprocess.DEVNULL)

    def messages(self, queue):
        for line in self.ctl("list_queues", "-q", "--no-table-headers", "name", "messages").splitlines():
            name, _, count = line.partition("\t")
            if name == queue:
                return int(count)
        return None

    def stop(self):
        subprocess.run([self.script, "stop", self.dir], stdout=subprocess.DEVNULL)


class AmqpFeed:
    """orlenta-feed amqp publishing numbered alerts; started again after each outage, its numbers going on."""

    def __init__(self, binary, broker, workdir, rate):
        self.binary, self.broker, self.workdir, self.rate = binary, broker, workdir, rate
        self.proc = None
        self.starts = 0

    def start(self):
        self.starts += 1
        self.proc = subprocess.Popen(
            [self.binary, "amqp", "--rate", str(self.rate), "--stamp", os.path.join(self.workdir, f"stamps.{self.starts}"),
             "--stamp-after", str(self.sent())],
            env=dict(os.environ, RABBITMQ_URL=self.broker.url), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            text=True)
        if not (self.proc.stdout.readline() or "").startswith("publishing to"):
            fail("the AMQP feed did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait()
        if self.proc:
            self.proc.stdout.close()

    def sent(self):
        return stamps_recorded(self.workdir, self.starts)

    def stamps(self, run):
        """The numbers the feed's `run`-th start published, in order."""
        with open(os.path.join(self.workdir, f"stamps.{run}")) as f:
            return [int(line.split()[0]) for line in f]


def drain_stamps(url, queue):
    """Takes every message out of `queue` and gives the numbers in their symbols: a dead-letter queue
    is counted by which alerts it holds, since some of them were received before their connection
    dropped unacknowledged and are then both received and dead-lettered."""
    import pika
    stamps = []
    connection = pika.BlockingConnection(pika.URLParameters(url))
    try:
        channel = connection.channel()
        while True:
            method, _, body = channel.basic_get(queue, auto_ack=True)
            if method is None:
                return stamps
            found = STAMP.search(body)
            if found:
                stamps.append(int(found.group(1)))
    finally:
        connection.close()


def amqp_counts(received, stamped, dead, in_flight=()):
    """The AMQP tables' counts from sets of numbers: what was published (`stamped`), received by the
    program, dead-lettered, and the publishes that were still in flight when the broker closed the
    publisher's connection (handed to its socket, never routed: no loss of the program's)."""
    missing = stamped - received - dead
    unrouted = missing & set(in_flight)
    return {"shown": len(received & stamped), "dead_lettered": len(dead - received),
            "shown_then_dead": len(received & dead), "unrouted": len(unrouted), "lost": len(missing - unrouted)}


AMQP_CONSUMING = "Connected to RabbitMQ, consuming from"
AMQP_DLQ = "vembrolix.alerts.evaluated.orlenta-terminal.dlq"


def soak_amqp(bins, closes, restarts, flow_seconds):
    with tempfile.TemporaryDirectory(prefix="orlenta-soak-") as workdir:
        broker = Broker(workdir)
        feed = AmqpFeed(bins["feed"], broker, workdir, rate=300)
        program = None
        try:
            config = ("[agent]\n[display]\ndisplay_lines = 3\nupdate_interval_ms = 1000\n"
                      f'[rabbitmq]\nurl = "{broker.url}"\n')
            program = Program(bins["orlenta"], config, workdir)
            wait_for_new_line(program, AMQP_CONSUMING, 0, 30, "the program never started consuming")
            feed.start()
            program.pump(flow_seconds)
            reconnect_times = []
            dead = set()
            cut_runs = []  # the feed's runs whose connection the broker closed

            def count_dead():
                if broker.messages(AMQP_DLQ) is None:
                    fail("the dead-letter queue is gone (expired): its alerts can no longer be counted")
                dead.update(drain_stamps(broker.url, AMQP_DLQ))

            outages = []
            for turn in range(max(closes, restarts)):
                outages += (["close"] if turn < closes else []) + (["restart"] if turn < restarts else [])
            for outage in outages:
                before = len(program.log_lines(AMQP_CONSUMING))
                if outage == "close":
                    count_dead()
                    # Every client goes: the program reconnects after its pause, the feed at once.
                    broker.ctl("close_all_connections", "soak outage")
                    cut_runs.append(feed.starts)
                    feed.stop()
                    dropped = time.time()
                    feed.start()
                else:
                    # The queue does not outlive a restart: let the program drain it first.
                    feed.stop()
                    program.pump(1.0)
                    count_dead()
                    broker.restart()
                    dropped = time.time()
                wait_for_new_line(program, AMQP_CONSUMING, before, 60, "the program did not consume again")
                reconnect_times.append(log_time(program.log_lines(AMQP_CONSUMING)[-1]) - dropped)
                if outage == "restart":
                    feed.start()  # only now is the program's queue bound again
                program.pump(flow_seconds)
            feed.stop()
            program.pump(7.0)  # the queue drains, or its last alerts expire into the dead-letter queue
            count_dead()
            peak = program.proc_status("VmHWM")
            clean = program.quit()
            sent = feed.sent()
            _, shown_twice = program.shown_once_and_twice()
            stamped = set()
            for run in range(1, feed.starts + 1):
                stamped.update(feed.stamps(run))
            # The last publish of a run the broker cut may never have been routed.
            in_flight = [stamps[-1] for stamps in (feed.stamps(run) for run in cut_runs) if stamps]
            return {
                "transport": "AMQP",
                "sent": sent,
                **amqp_counts(set(program.received()), stamped, dead, in_flight),
                "shown_twice": shown_twice,
                "outages": len(outages),
                "reconnects": len(program.log_lines(AMQP_CONSUMING)) - 1,
                "reconnect_s": reconnect_times,
                "peak_mb": peak,
                "terminal_clean": clean,
            }
        finally:
            if program:
                program.close()
            feed.stop()
            broker.stop()


class ClusterPublisher:
    """Numbered alerts published throughout by a publisher that fails over itself (confirmed, so that
    a node lost mid-publish loses nothing on the publisher's side), on a thread of its own."""

    def __init__(self, urls, rate):
        sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
        from confirmed_publisher import ConfirmedPublisher, evaluated_alert
        self.publisher = ConfirmedPublisher(urls, "vembrolix.alerts.evaluated", give_up_after=120.0)
        self.alert = evaluated_alert
        self.interval = 1.0 / rate
        self.sent = 0
        self.stopping = threading.Event()
        self.failure = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            next_due = time.monotonic()
            while not self.stopping.is_set():
                self.publisher.publish(self.alert(f"Q{self.sent + 1:06d}"))
                self.sent += 1
                next_due += self.interval
                time.sleep(max(0.0, next_due - time.monotonic()))
        except Exception as error:  # reported by stop()
            self.failure = error

    def stop(self):
        self.stopping.set()
        self.thread.join()
        self.publisher.close()
        if self.failure:
            fail(f"the cluster publisher gave up: {self.failure}")


def soak_cluster(bins, rounds, flow_seconds, queue_type):
    """Every node of a three-node cluster stopped and started again in turn (one of them killed with
    SIGKILL instead), the program on every node's URL with the given queue type."""
    with tempfile.TemporaryDirectory(prefix="orlenta-soak-cluster-") as workdir:
        script = os.path.join(REPO, "scripts", "broker")
        cluster_dir = os.path.join(workdir, "cluster")
        subprocess.run([script, "cluster", "3", cluster_dir], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(cluster_dir, "urls")) as f:
            urls = f.read().strip().split(",")
        node_dir = lambda k: os.path.join(cluster_dir, f"node{k + 1}")
        down = set()

        def ctl(*args):
            live = next(k for k in range(3) if k not in down)
            return subprocess.run([script, "ctl", node_dir(live), *args], capture_output=True, text=True).stdout

        program = publisher = None
        try:
            url_list = ", ".join(f'"{url}"' for url in urls)
            config = ("[agent]\n[display]\ndisplay_lines = 3\nupdate_interval_ms = 1000\n"
                      f'[rabbitmq]\nurl = [{url_list}]\nqueue_type = "{queue_type}"\nheartbeat_s = 5\n')
            program = Program(bins["orlenta"], config, workdir)
            wait_for_new_line(program, AMQP_CONSUMING, 0, 30, "the program never started consuming")
            publisher = ClusterPublisher(urls, rate=100)
            program.pump(flow_seconds)
            dead = set()

            def count_dead():
                names = [line.partition("\t")[0]
                         for line in ctl("list_queues", "-q", "--no-table-headers", "name").splitlines()]
                if AMQP_DLQ in names:
                    live = next(k for k in range(3) if k not in down)
                    dead.update(drain_stamps(urls[live], AMQP_DLQ))
                # A classic dead-letter queue lost with its node takes its alerts with it: counted as lost.

            reconnect_times = []
            outages = 0
            for turn in range(rounds):
                victim = turn % 3
                before = len(program.log_lines(AMQP_CONSUMING))
                errors_before = len(program.log_lines("Consumer error"))
                program.pump(1.0)
                count_dead()
                if turn == 1:
                    with open(os.path.join(node_dir(victim), "broker.pid")) as f:
                        os.killpg(int(f.read()), signal.SIGKILL)
                else:
                    subprocess.run([script, "stop", node_dir(victim)], check=True, stdout=subprocess.DEVNULL)
                down.add(victim)
                dropped = time.time()
                outages += 1
                program.pump(flow_seconds)
                # The program was on the lost node: it must be consuming from another one.
                if len(program.log_lines("Consumer error")) > errors_before:
                    wait_for_new_line(program, AMQP_CONSUMING, before, 60, "the program did not consume again")
                    reconnect_times.append(log_time(program.log_lines(AMQP_CONSUMING)[-1]) - dropped)
                # Started again while the program is read, so that its output never waits.
                starting = subprocess.Popen([script, "start", node_dir(victim)], stdout=subprocess.DEVNULL)
                while starting.poll() is None:
                    program.pump(0.5)
                if starting.returncode != 0:
                    fail(f"node {victim + 1} did not start again")
                down.discard(victim)
                program.pump(flow_seconds)
            publisher.stop()
            program.pump(7.0)  # the queue drains, or its last alerts expire into the dead-letter queue
            count_dead()
            peak = program.proc_status("VmHWM")
            clean = program.quit()
            sent = publisher.sent
            _, shown_twice = program.shown_once_and_twice()
            return {
                "transport": f"AMQP on a 3-node cluster, {queue_type} queues",
                "sent": sent,
                **amqp_counts(set(program.received()), set(range(1, sent + 1)), dead),
                "shown_twice": shown_twice,
                "outages": outages,
                "reconnects": len(program.log_lines(AMQP_CONSUMING)) - 1,
                "reconnect_s": reconnect_times,
                "peak_mb": peak,
                "terminal_clean": clean,
            }
        finally:
            if publisher and publisher.thread.is_alive():
                publisher.stopping.set()
            if program:
                program.close()
            subprocess.run([script, "stop", cluster_dir], stdout=subprocess.DEVNULL)


def soak_desk(build_dir, terminals, short, source, queue_type, keep_in=None):
    """A desk of terminals on a three-node cluster while its nodes fail (see bench/desk.py); with `keep_in`,
    its files (the terminals' logs and recordings, the nodes' logs) are kept there."""
    sys.path.insert(0, os.path.join(REPO, "bench"))
    import desk
    if short:
        load = ["--rate", "200", "--seconds", "50", "--kill", "10:15:kill"]
    else:
        load = ["--rate", "1000", "--seconds", "150", "--kill", "10:20:stop", "--kill", "55:20:kill",
                "--kill", "100:20:freeze"]
    options = desk.arguments(["--build-dir", build_dir, "--terminals", str(terminals), "--source", source,
                              "--victim", "stream-leader" if source == "stream" else "most-terminals",
                              "--queue-type", queue_type, "--heartbeat", "2", *load])
    with tempfile.TemporaryDirectory(prefix="orlenta-soak-desk-") as scratch:
        workdir = os.path.abspath(keep_in) if keep_in else scratch
        cluster = desk.Cluster(os.path.join(workdir, "cluster"))
        try:
            result = desk.run_desk(options, cluster, os.path.join(workdir, "run"))
        finally:
            cluster.close()
    print(f"\nA desk of {terminals} terminals on a 3-node cluster, {result['queue_type']}: soak with node outages")
    for name, value in desk.summarize(result).items():
        print(f"  {name:<58} {value}")
    per = result["per_terminal"]
    for k, (at, node, how) in enumerate(result["outages"]):
        backs = [p["back_s"][k] for p in per if p["back_s"][k] is not None]
        print(f"  outage {k + 1}: node {node + 1} {how} at {at:.0f}s: {len(backs)} terminals cut off, "
              f"the last consuming again after {max(backs, default=0):.1f}s")
    cut_off_by_loss = [b for p in per for k, b in enumerate(p["back_s"])
                       if b is not None and result["outages"][k][2] != "freeze"]
    ok = all(p["exit"] == 0 for p in per) and all(b != float("inf") for p in per for b in p["back_s"])
    if source == "stream":
        ok &= all(p["missing"] == 0 and p["duplicates"] == 0 for p in per)
        ok &= all(b <= 10.0 for b in cut_off_by_loss)
    return ok


def million(bins, transport):
    """1,000,000 alerts at a steady rate; resident memory sampled after warm-up."""
    with tempfile.TemporaryDirectory(prefix="orlenta-soak-") as workdir:
        broker = None
        env = None
        if transport == "amqp":
            broker = Broker(workdir)
            # Below what the consumer takes with its default prefetch, so that nothing expires unshown.
            feed = AmqpFeed(bins["feed"], broker, workdir, rate=5000)
            config = f'[rabbitmq]\nurl = "{broker.url}"\n'
        elif transport == "quic":
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
                probe.bind(("127.0.0.1", 0))
                port = probe.getsockname()[1]
            ca, cert, key = make_pki(workdir)
            feed = WsFeed(bins["feed"], port, workdir, rate=20000, tls=(cert, key))
            config = f'[connection]\nprotocol = "quic"\nquic_url = "quic://127.0.0.1:{port}"\n'
            env = {"SSL_CERT_FILE": ca}
        else:
            port = free_port()
            feed = WsFeed(bins["feed"], port, workdir, rate=20000)
            config = f'[connection]\nwebsocket_url = "ws://127.0.0.1:{port}/alerts"\n'
        program = None
        try:
            program = Program(bins["orlenta"], "[agent]\n[display]\ndisplay_lines = 3\n" + config, workdir,
                              env=env)
            if broker:
                wait_for_new_line(program, AMQP_CONSUMING, 0, 30, "the program never started consuming")
            feed.start()
            samples = []
            while feed.sent() < 1_000_000:
                program.pump(1.0)
                if program.shown() > 50_000:
                    samples.append(program.proc_status("VmRSS"))
            os.kill(feed.proc.pid, signal.SIGSTOP)
            # Whatever is still queued (socket buffers, the event channel) is drawn first.
            quiet_since, deadline = time.monotonic(), time.monotonic() + 120
            while time.monotonic() - quiet_since < 2.0 and time.monotonic() < deadline:
                shown = program.shown()
                program.pump(0.5)
                if program.shown() != shown:
                    quiet_since = time.monotonic()
            shown = program.shown()
            sent = feed.sent()
            dead = (broker.messages(AMQP_DLQ) or 0) if broker else 0  # gone: it had expired, unused
            os.kill(feed.proc.pid, signal.SIGKILL)
            feed.proc.wait()
            clean = program.quit()
            return {
                "transport": {"ws": "WebSocket", "quic": "QUIC", "amqp": "AMQP"}[transport], "sent": sent,
                # A stopped QUIC feed has not yet recorded the alerts whose acknowledgement it had still
                # to read: shown, not counted as sent.
                "shown": shown, "lost": max(0, sent - shown - dead),
                "unrecorded": max(0, shown + dead - sent),
                "rss_min_mb": min(samples), "rss_max_mb": max(samples), "table_count": program.last_count,
                "terminal_clean": clean,
            }
        finally:
            if program:
                program.close()
            if feed.proc and feed.proc.poll() is None:
                feed.proc.kill()
            if broker:
                broker.stop()


def print_soak(result):
    times = result["reconnect_s"]
    print(f"\n{result['transport']}: soak with outages")
    rows = [("alerts sent", result["sent"]), ("alerts shown", result["shown"])]
    if "dead_lettered" in result:
        rows += [("dead-lettered (expired while the program was away)", result["dead_lettered"]),
                 # Deliveries in flight when a connection dropped go back to the queue unacknowledged,
                 # already past their time to live, and straight on to the dead-letter queue.
                 ("shown, then dead-lettered when their connection dropped unacknowledged",
                  result["shown_then_dead"]),
                 ("published as the broker closed the feed's connection, never routed", result["unrouted"]),
                 ("shown twice", result["shown_twice"])]
    rows += [("lost", result["lost"])]
    if "unrecorded" in result:
        rows += [("shown, not yet acknowledged to the killed feed" if result["transport"] == "QUIC" else
                  "shown, not yet recorded by the feed when it was killed", result["unrecorded"])]
    rows += [
        ("outages", result["outages"]),
        ("reconnects", result["reconnects"]),
        ("time to reconnect after the outage (s)" if "dead_lettered" in result else
         "time to reconnect after the peer's return (s)",
         f"median {sorted(times)[len(times) // 2]:.2f}, max {max(times):.2f}" if times else "-"),
        ("peak memory (MB)", f"{result['peak_mb']:.1f}"),
        ("terminal came back clean", "yes" if result["terminal_clean"] else "NO"),
    ]
    for name, value in rows:
        print(f"  {name:<58} {value}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build"))
    parser.add_argument("--short", action="store_true", help="the CI form: a few outages")
    parser.add_argument("--transport", action="append", choices=["ws", "quic", "amqp"], help="only these transports")
    parser.add_argument("--million", action="store_true", help="add the 1,000,000-alert run")
    parser.add_argument("--cluster", action="store_true",
                        help="instead: the AMQP soak on a three-node cluster, quorum queues then classic ones")
    parser.add_argument("--desk", type=int, metavar="N",
                        help="instead: N terminals on a three-node cluster while its nodes fail")
    parser.add_argument("--source", choices=["queue", "stream"], default="stream", help="with --desk")
    parser.add_argument("--queue-type", choices=["classic", "quorum"], default="quorum", help="with --desk")
    parser.add_argument("--workdir", help="with --desk: its files (terminals' and nodes' logs) here, kept")
    args = parser.parse_args()
    # A terminated soak still stops what it started (brokers, clusters, feeds) on its way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    # Absolute: the program and the feeds run in their own working directories.
    build_dir = os.path.abspath(args.build_dir)
    bins = {"orlenta": os.path.join(build_dir, "orlenta"), "feed": os.path.join(build_dir, "orlenta-feed")}
    transports = args.transport or ["ws", "quic", "amqp"]
    failed = False
    if args.desk:
        sys.exit(0 if soak_desk(build_dir, args.desk, args.short, args.source, args.queue_type, args.workdir) else 1)
    if args.cluster:
        for queue_type in ("quorum", "classic"):
            result = soak_cluster(bins, 3 if args.short else 10, 2.0 if args.short else 3.0, queue_type)
            print_soak(result)
            # Quorum queues must lose nothing; what classic queues lose with their node is the figure.
            if queue_type == "quorum":
                failed |= result["lost"] != 0 or not result["terminal_clean"]
        sys.exit(1 if failed else 0)
    for transport in transports:
        if transport == "amqp":
            result = soak_amqp(bins, *((2, 1, 2.0) if args.short else (10, 10, 3.0)))
            failed |= result["lost"] != 0 or result["shown_twice"] != 0
        else:
            outages, flow, down = (3 if transport == "ws" else 2, 1.0, 0.5) if args.short else (20, 3.0, 2.0)
            # The frozen QUIC server costs the 30 s idle time-out: in the full form only.
            result = soak_stream(bins, transport, outages, flow, down, freeze=not args.short)
            # A WebSocket feed killed between handing an alert to its socket and recording it leaves at
            # most one alert per kill shown but not counted as sent; the QUIC feed counts an alert once
            # the client has acknowledged it, which the client does every few packets.
            per_kill = 50 if transport == "quic" else 1
            failed |= result["lost"] != 0 or result["unrecorded"] > per_kill * result["kills"]
        print_soak(result)
        failed |= not result["terminal_clean"] or result["reconnects"] != result["outages"]
        if args.million:
            big = million(bins, transport)
            print(f"\n{big['transport']}: 1,000,000 alerts")
            print(f"  sent {big['sent']}, shown {big['shown']} ({big['unrecorded']} not yet recorded by the feed), "
                  f"lost {big['lost']}, "
                  f"resident memory after warm-up {big['rss_min_mb']:.1f}-{big['rss_max_mb']:.1f} MB, "
                  f"table count {big['table_count']}, terminal clean: {'yes' if big['terminal_clean'] else 'NO'}")
            failed |= (big["lost"] != 0 or big["rss_max_mb"] - big["rss_min_mb"] > 1.0 or big["table_count"] != 1000
                       or not big["terminal_clean"])
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
