#!/usr/bin/python3
"""A trading desk on one RabbitMQ cluster: N real terminals (build/orlenta under pseudo-terminals) on
a three-node cluster (scripts/broker cluster 3), a publisher with confirms in flight at a given rate,
and what every terminal received.

    bench/desk.py [--build-dir build] [--terminals 10] [--rate 1000] [--seconds 60]
                  [--source queue|stream] [--queue-type classic|quorum] [--together] [--repeat K]

Each terminal runs with every node's URL, `--record` to a file of its own, standard input and error on
a pseudo-terminal of its own (raw mode, the key reader) and standard output on /dev/null (--stdout-pty
puts it on the terminal too, read and thrown away by this script). The queue source's terminals share
a consumer name, so at most ten can use one exchange: past ten, each further ten get an exchange of
the platform's list of their own, bound to the first one (an exchange-to-exchange binding: one
publish reaches every queue). They are started one after another within each ten (the next once the
one before is consuming) unless --together, which starts all at once (as a desk that boots together
does). The stream source's terminals all read the first exchange's stream.

The publisher (bench/desk_publisher.py, a process of its own) numbers its alerts in their symbols and
keeps its confirms in flight. For the queue source a drain process consumes the terminals'
dead-letter queues and counts what reached them.

Figures, per run:
- broker CPU: user + system time of each node's processes (its session) over the publishing, as cores.
- publish confirm p50/p99: from an alert's publish to the broker's confirm (the publisher's summary).
- delivery delay p50/p99: from an alert's first publish (wall clock, just before it goes to the socket)
  to the time stamp of its line in the terminal's recording (when the consumer received it); per
  terminal, and the worst terminal's shown.
- per terminal: received (distinct alerts), missing (published and never received), duplicates
  (received more than once), dead-lettered (found in its dead-letter queue).
- terminals' CPU: user + system of every terminal over the whole run, as cores.

With --kill AT:DOWN[:HOW] (repeatable; HOW stop, kill or freeze, default kill) the node with the
most terminal connections is stopped AT seconds into the publishing and brought back DOWN seconds
later (scripts/soak --desk uses this); the time from each outage to every terminal it cut off
consuming again is reported.
"""

import argparse
import calendar
import contextlib
import ctypes
import fcntl
import json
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
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
from test_cluster import Cluster  # noqa: E402  the e2e tests' cluster: nodes stopped, killed, frozen
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import whole_program  # noqa: E402  the whole-program benchmark's program helpers

PUBLISHER = os.path.join(REPO, "bench", "desk_publisher.py")
MAIN_EXCHANGE = "vembrolix.alerts.evaluated"
# Whitelisted exchanges for the queue source's groups of ten, the main one first.
GROUP_EXCHANGES = [MAIN_EXCHANGE, "vembrolix.alerts", "vembrolix.alerts.enriched", "vembrolix.api.commands",
                   "vembrolix.bars", "vembrolix.candles", "vembrolix.config.updates", "vembrolix.market-data",
                   "vembrolix.news", "vembrolix.news.context"]
PER_EXCHANGE = 10
CONSUMING = "Connected to RabbitMQ, consuming from "
QUEUE_LINE = re.compile(r"Consuming from queue: (\S+)")
# The symbol's key and value as any JSON writer spaces them (json.dumps writes ": ").
RECORD_LINE = re.compile(rb'^\{"received":"(\d{4}-\d\d-\d\dT\d\d:\d\d):(\d\d\.\d+)Z".*?\\"symbol\\": ?\\"Q(\d+)\\"', re.M)
LOG_TIME = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d):(\d\d\.\d+)Z")
START_PATIENCE_S = 60.0
QUIT_PATIENCE_S = 10.0
SETTLE_S = 3.0  # no terminal received anything for this long: the run is over
SETTLE_PATIENCE_S = 90.0


LIBC = ctypes.CDLL("libc.so.6", use_errno=True)
LIBC.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_long, ctypes.c_long]
FALLOC_FL_KEEP_SIZE, FALLOC_FL_PUNCH_HOLE = 1, 2
TAKE_EVERY_S = 5.0


def utc_seconds(minute, seconds, cache={}):
    """"2027-01-05T02:26" and "08.123456" as seconds since the epoch."""
    base = cache.get(minute)
    if base is None:
        base = cache[minute] = calendar.timegm(time.strptime(minute, "%Y-%m-%dT%H:%M"))
    return base + float(seconds)


def log_seconds(line):
    found = LOG_TIME.match(line.replace("\x1b[2m", "").replace("\x1b[0m", ""))
    return utc_seconds(found.group(1), found.group(2)) if found else None


def percentile(values, share):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


class Terminal:
    """One orlenta of the desk in a directory of its own."""

    def __init__(self, binary, workdir, config, stdout_on_pty):
        os.makedirs(workdir, exist_ok=True)
        self.dir = workdir
        self.record = os.path.join(workdir, "record")
        self.log_path = os.path.join(workdir, "orlenta.log")
        config_path = os.path.join(workdir, "orlenta.toml")
        with open(config_path, "w") as f:
            f.write(config)
        env = {k: v for k, v in os.environ.items()
               if k not in ("VEMBROLIX_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL")}
        env.update({"ORLENTA_LOG_FILE": self.log_path, "TERM": "xterm-256color", "NO_COLOR": "1"})
        self.master, slave = pty.openpty()
        with open(os.devnull, "wb") as devnull:
            self.proc = subprocess.Popen(
                [binary, "-c", config_path, "--record", self.record], stdin=slave,
                stdout=slave if stdout_on_pty else devnull, stderr=slave, env=env, cwd=workdir,
                start_new_session=True, preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.cpu_s = None
        self.quit_s = None
        self.lines = []  # (seq, received unix seconds) of the recording, in order
        self.taken = 0  # bytes of the recording parsed so far

    log_text = whole_program.Program.log_text  # reads `log_path`

    def record_size(self):
        try:
            return os.path.getsize(self.record)
        except FileNotFoundError:
            return 0

    def cpu_now(self):
        """User + system seconds of the running program (all threads)."""
        try:
            with open(f"/proc/{self.proc.pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
        except (FileNotFoundError, ProcessLookupError, IndexError):
            return self.cpu_s or 0.0

    def send_quit(self):
        self.cpu_s = self.cpu_now()
        self.quit_sent = time.monotonic()
        with contextlib.suppress(OSError):
            os.write(self.master, b"q")

    def reap(self):
        if self.proc.poll() is not None and self.quit_s is None:
            self.quit_s = time.monotonic() - self.quit_sent
        return self.proc.returncode

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        with contextlib.suppress(OSError):
            os.close(self.master)

    def take_recording(self):
        """Parses the recording's whole lines written since the last look, and gives their disk blocks
        back (a hole punched where they were: the terminal goes on appending). A hundred terminals at
        1,000 alerts/s write 9 GB a minute."""
        try:
            fd = os.open(self.record, os.O_RDWR)
        except FileNotFoundError:
            return
        try:
            size = os.fstat(fd).st_size
            data = os.pread(fd, size - self.taken, self.taken) if size > self.taken else b""
            end = data.rfind(b"\n") + 1
            if end == 0:
                return
            self.lines += [(int(m.group(3)), utc_seconds(m.group(1).decode(), m.group(2).decode()))
                           for m in RECORD_LINE.finditer(data, 0, end)]
            self.taken += end
            LIBC.fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, self.taken)
        finally:
            os.close(fd)

    def received(self):
        """(seq, received unix seconds) for every line of the recording, in order."""
        self.take_recording()
        return self.lines


class PtyDrain:
    """Reads every terminal's pseudo-terminal on a thread of its own, so that none ever blocks."""

    def __init__(self):
        self.masters = []
        self.stopping = False
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stopping:
            masters = list(self.masters)
            if not masters:
                time.sleep(0.05)
                continue
            ready, _, _ = select.select(masters, [], [], 0.1)
            for fd in ready:
                try:
                    os.read(fd, 65536)
                except OSError:
                    self.masters.remove(fd)

    def stop(self):
        self.stopping = True
        self.thread.join()


class NodeCpu:
    """CPU seconds per node, summed over the processes of the node's session, across its restarts."""

    def __init__(self, cluster):
        self.cluster = cluster
        self.seen = {}  # node -> (pid, seconds at the last look)
        self.total = [0.0] * 3

    @staticmethod
    def session_cpu(sid):
        tick = os.sysconf("SC_CLK_TCK")
        total = 0.0
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (FileNotFoundError, ProcessLookupError):
                continue
            if int(fields[3]) == sid:
                total += (int(fields[11]) + int(fields[12])) / tick
        return total

    def sample(self):
        for k in range(3):
            try:
                pid = self.cluster.pid(k)
            except (FileNotFoundError, ValueError):
                continue
            now = self.session_cpu(pid)
            before = self.seen.get(k)
            if before and before[0] == pid:
                self.total[k] += max(0.0, now - before[1])
            self.seen[k] = (pid, now)


def exchange_setup(cluster, groups):
    """Declares the groups' exchanges and binds each to the main one (its messages go to all)."""
    import pika
    connection = pika.BlockingConnection(pika.URLParameters(cluster.urls[cluster.up()[0]]))
    channel = connection.channel()
    channel.exchange_declare(MAIN_EXCHANGE, "fanout", durable=True)
    for exchange in GROUP_EXCHANGES[1:groups]:
        channel.exchange_declare(exchange, "fanout", durable=True)
        channel.exchange_bind(destination=exchange, source=MAIN_EXCHANGE)
    connection.close()


def terminal_config(cluster, exchange, options):
    urls = ", ".join(f'"{url}"' for url in cluster.urls)
    extra = f'source = "{options.source}"\n' if options.source != "queue" else ""
    return (f"[agent]\n[display]\ndisplay_lines = 3\nupdate_interval_ms = 1000\n"
            f'[rabbitmq]\nurl = [{urls}]\nalerts_exchange = "{exchange}"\nqueue_type = "{options.queue_type}"\n'
            f"prefetch_count = {options.prefetch}\nheartbeat_s = {options.heartbeat}\n{extra}")


def wait_consuming(terminals, deadline):
    for t in terminals:
        while CONSUMING not in t.log_text():
            if t.proc.poll() is not None:
                raise RuntimeError(f"a terminal ended ({t.proc.returncode}) before consuming: {t.log_text()[-2000:]}")
            if time.monotonic() > deadline:
                raise RuntimeError(f"a terminal did not consume within {START_PATIENCE_S:.0f} s: {t.log_text()[-2000:]}")
            time.sleep(0.05)


def start_terminals(options, cluster, workdir, drain):
    groups = 1 if options.source == "stream" else (options.terminals + PER_EXCHANGE - 1) // PER_EXCHANGE
    if groups > len(GROUP_EXCHANGES):
        raise RuntimeError(f"at most {PER_EXCHANGE * len(GROUP_EXCHANGES)} terminals on queues")
    exchange_setup(cluster, groups)
    terminals = [None] * options.terminals
    deadline = time.monotonic() + START_PATIENCE_S
    # Terminal i uses exchange i % groups; the k-th terminals of all groups start together, once the
    # ones before them are consuming (all at once with --together, and for the stream).
    if options.together or options.source == "stream":
        waves = [range(options.terminals)]
    else:
        waves = [range(k * groups, min((k + 1) * groups, options.terminals)) for k in range(PER_EXCHANGE)]
    for wave in waves:
        for i in wave:
            exchange = MAIN_EXCHANGE if options.source == "stream" else GROUP_EXCHANGES[i % groups]
            terminals[i] = Terminal(options.orlenta, os.path.join(workdir, f"t{i:03d}"),
                                    terminal_config(cluster, exchange, options), options.stdout_pty)
            drain.masters.append(terminals[i].master)
        wait_consuming([terminals[i] for i in wave], deadline)
    return terminals


def stream_leader(cluster):
    """The node that leads the main exchange's history stream (or None)."""
    for line in cluster.ctl("list_queues", "-q", "--no-table-headers", "name", "leader").splitlines():
        name, _, leader = line.partition("\t")
        found = re.match(r"rabbit(\d+)@", leader.strip())
        if name == MAIN_EXCHANGE + ".history" and found:
            return int(found.group(1)) - 1
    return None


def nodes_by_terminals(cluster):
    """Node indices, the one with the most client connections first."""
    listing = cluster.ctl("list_connections", "-q", "--no-table-headers", "name")
    counts = {k: 0 for k in cluster.up()}
    for port in re.findall(r"-> 127\.0\.0\.1:(\d+)", listing):
        for k in cluster.up():
            if cluster.port(k) == int(port):
                counts[k] += 1
    return sorted(counts, key=lambda k: -counts[k])


def run_desk(options, cluster, workdir):
    """One desk run on a running cluster; returns its figures."""
    pty_drain = PtyDrain()
    terminals = []
    publisher = dead_drain = None
    try:
        pub_dir = os.path.join(workdir, "publisher")
        publish = ["/usr/bin/python3", PUBLISHER, "publish", "--urls", ",".join(cluster.urls), "--exchange",
                   MAIN_EXCHANGE, "--rate", str(options.rate), "--seconds", str(options.seconds), "--out", pub_dir]
        if options.late_start:
            # Terminals that join a desk whose alerts flow already.
            exchange_setup(cluster, 1)
            publisher = subprocess.Popen(publish)
            time.sleep(options.late_start)
        terminals = start_terminals(options, cluster, workdir, pty_drain)
        dlqs = []
        if options.source == "queue":
            for t in terminals:
                found = QUEUE_LINE.search(t.log_text())
                dlqs.append(found.group(1) + ".dlq" if found else "")
            dead_file = os.path.join(workdir, "dead.json")
            dead_drain = subprocess.Popen(["/usr/bin/python3", PUBLISHER, "drain", "--urls", ",".join(cluster.urls),
                                           "--queues", ",".join(sorted(set(dlqs))), "--out", dead_file])
        cpu = NodeCpu(cluster)
        cpu.sample()
        terminal_cpu_before = sum(t.cpu_now() for t in terminals)
        if publisher is None:
            publisher = subprocess.Popen(publish)
        started = time.monotonic()
        started_wall = time.time()
        kills = sorted(options.kill)
        outages = []  # (wall time of the outage, node, how)
        back_at = None
        restarting = None
        next_take = time.monotonic() + TAKE_EVERY_S
        while publisher.poll() is None:
            time.sleep(0.5)
            cpu.sample()
            if time.monotonic() >= next_take:
                next_take = time.monotonic() + TAKE_EVERY_S
                for t in terminals:
                    t.take_recording()
            elapsed = time.monotonic() - started
            if kills and restarting is None and back_at is None and elapsed >= kills[0][0]:
                at, down, how = kills.pop(0)
                victim = nodes_by_terminals(cluster)[0]
                if options.victim == "stream-leader":
                    victim = stream_leader(cluster) if stream_leader(cluster) is not None else victim
                outages.append((time.time(), victim, how))
                getattr(cluster, how)(victim)
                back_at = (time.monotonic() + down, victim)
            if back_at and time.monotonic() >= back_at[0]:
                victim = back_at[1]
                back_at = None
                if cluster.down[victim] == "frozen":
                    cluster.thaw(victim)
                else:
                    restarting = (subprocess.Popen([os.path.join(REPO, "scripts", "broker"), "start",
                                                    cluster.node_dir(victim)], stdout=subprocess.DEVNULL), victim)
            if restarting and restarting[0].poll() is not None:
                if restarting[0].returncode != 0:
                    raise RuntimeError(f"node {restarting[1] + 1} did not start again")
                del cluster.down[restarting[1]]
                restarting = None
        if back_at or restarting:
            raise RuntimeError("the publisher ended while a node was down; give it more --seconds")
        publish_s = time.monotonic() - started
        cpu.sample()
        with open(os.path.join(pub_dir, "summary.json")) as f:
            summary = json.load(f)
        # The terminals take what is still on its way (or it expires into the dead-letter queues).
        sizes, quiet_since, give_up = None, time.monotonic(), time.monotonic() + SETTLE_PATIENCE_S
        while time.monotonic() - quiet_since < SETTLE_S and time.monotonic() < give_up:
            time.sleep(0.5)
            now = [t.record_size() for t in terminals]
            if now != sizes:
                sizes, quiet_since = now, time.monotonic()
        for t in terminals:
            t.send_quit()
        deadline = time.monotonic() + QUIT_PATIENCE_S
        while any(t.reap() is None for t in terminals) and time.monotonic() < deadline:
            time.sleep(0.02)
        exits = [t.reap() for t in terminals]
        dead = {}
        if dead_drain is not None:
            dead_drain.send_signal(signal.SIGTERM)
            dead_drain.wait(30)
            with open(dead_file) as f:
                dead = json.load(f)
        published = {}
        with open(os.path.join(pub_dir, "published")) as f:
            for line in f:
                seq, ns = line.split()
                published[int(seq)] = int(ns) / 1e9
        per_terminal = []
        for i, t in enumerate(terminals):
            lines = t.received()
            seen, duplicates, delays = set(), 0, []
            for seq, at in lines:
                if seq in seen:
                    duplicates += 1
                    continue
                seen.add(seq)
                if seq in published:
                    delays.append((at - published[seq]) * 1000)
            # A terminal that joined late misses what came before its first alert, as it should.
            expected = set(published) if not options.late_start else {
                seq for seq in published if seq >= min(seen, default=0)}
            missing = sorted(expected - seen)
            dead_seqs = set(dead.get(dlqs[i], [])) if dlqs else set()
            per_terminal.append({
                "received": len(seen & set(published)), "missing": len(missing), "duplicates": duplicates,
                "dead_lettered": len(dead_seqs & set(missing)) if dlqs else 0,
                "missing_ranges": ranges(missing)[:10],
                "delay_p50_ms": percentile(delays, 0.5), "delay_p99_ms": percentile(delays, 0.99),
                "exit": exits[i], "quit_s": t.quit_s,
                "back_s": reconnects(t, [o[0] for o in outages]),
            })
        return {
            "terminals": options.terminals, "source": options.source,
            "queue_type": options.queue_type if options.source == "queue" else "stream",
            "rate": options.rate, "seconds": options.seconds, "publish_s": publish_s,
            "broker_cores": [c / publish_s for c in cpu.total], "publisher": summary,
            "terminal_cores": (sum(t.cpu_s for t in terminals) - terminal_cpu_before) / publish_s,
            "outages": [(at - started_wall, node, how) for at, node, how in outages],
            "load_average": os.getloadavg()[1],  # the machine's, over the last 5 minutes
            "per_terminal": per_terminal,
        }
    finally:
        for process in (publisher, dead_drain):
            if process is not None and process.poll() is None:
                process.kill()
                process.wait()
        for t in terminals:
            if t is not None:
                t.close()
        pty_drain.stop()


def ranges(numbers):
    """[3, 4, 5, 9] as [[3, 5], [9, 9]]."""
    out = []
    for n in numbers:
        if out and out[-1][1] == n - 1:
            out[-1][1] = n
        else:
            out.append([n, n])
    return out


def reconnects(terminal, outage_times):
    """Per outage, the seconds from it to the terminal's first consuming line after it when the outage
    cut the terminal off (infinity when it never consumed again), None when it did not."""
    consuming = [log_seconds(line) for line in terminal.log_text().splitlines() if CONSUMING in line]
    lost = [log_seconds(line) for line in terminal.log_text().splitlines()
            if "Consumer error" in line or "Consumer stream ended" in line or "Failed to connect consumer" in line]
    out = []
    for k, at in enumerate(outage_times):
        until = outage_times[k + 1] if k + 1 < len(outage_times) else float("inf")
        if not any(at <= t < until for t in lost if t is not None):
            out.append(None)
            continue
        back = [t for t in consuming if t is not None and t > at]
        out.append(back[0] - at if back else float("inf"))
    return out


def summarize(result):
    per = result["per_terminal"]
    pub = result["publisher"]
    worst = lambda key: max((p[key] for p in per if p[key] is not None), default=None)
    fmt = lambda v, spec=".1f": "-" if v is None else format(v, spec)
    received = sorted(p["received"] for p in per)
    backs = [b for p in per for b in p["back_s"] if b is not None]
    return {
        "N": result["terminals"], "source": result["queue_type"],
        "broker cores": f"{sum(result['broker_cores']):.2f} ({' / '.join(f'{c:.2f}' for c in result['broker_cores'])})",
        "confirm p50/p99 ms": f"{fmt(pub['confirm_p50_ms'], '.2f')} / {fmt(pub['confirm_p99_ms'], '.1f')}",
        "rate /s": f"{pub['rate']:.0f}",
        "delay p50/p99 ms (worst terminal)": f"{fmt(worst('delay_p50_ms'))} / {fmt(worst('delay_p99_ms'))}",
        "received min/median of sent": f"{received[0]}/{received[len(received) // 2]} of {pub['sent']}",
        "missing": sum(p["missing"] for p in per), "duplicates": sum(p["duplicates"] for p in per),
        "dead-lettered": sum(p["dead_lettered"] for p in per),
        "terminal cores": f"{result['terminal_cores']:.2f}",
        "back after outage s (max)": fmt(max(backs) if backs else None),
        "load 5 min": f"{result['load_average']:.1f}",
        "quit": "ok" if all(p["exit"] == 0 for p in per) else f"exits {[p['exit'] for p in per]}",
    }


def parse_kill(text):
    parts = text.split(":")
    how = parts[2] if len(parts) > 2 else "kill"
    if how not in ("stop", "kill", "freeze"):
        raise argparse.ArgumentTypeError("HOW is stop, kill or freeze")
    return float(parts[0]), float(parts[1]), how


def arguments(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build"))
    parser.add_argument("--terminals", type=int, default=10)
    parser.add_argument("--rate", type=float, default=1000.0)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--source", choices=("queue", "stream"), default="queue")
    parser.add_argument("--queue-type", choices=("classic", "quorum"), default="classic")
    parser.add_argument("--prefetch", type=int, default=10)
    parser.add_argument("--heartbeat", type=int, default=5)
    parser.add_argument("--together", action="store_true", help="start every terminal at once")
    parser.add_argument("--late-start", type=float, default=0.0, metavar="S",
                        help="start the terminals S seconds after the publisher")
    parser.add_argument("--stdout-pty", action="store_true", help="standard output on the terminal too")
    parser.add_argument("--kill", type=parse_kill, action="append", default=[], metavar="AT:DOWN[:HOW]")
    parser.add_argument("--victim", choices=("most-terminals", "stream-leader"), default="most-terminals",
                        help="which node --kill takes")
    parser.add_argument("--repeat", type=int, default=1, help="runs on the same cluster, its queues deleted before each")
    parser.add_argument("--cluster-dir", help="a cluster running there already (scripts/broker cluster 3 DIR)")
    parser.add_argument("--keep-queues", action="store_true", help="with --repeat: the queues stay for the next run")
    parser.add_argument("--workdir", help="the runs' files (terminals' logs and recordings) here, kept")
    parser.add_argument("--json", help="append each run's figures to this file, one JSON line each")
    options = parser.parse_args(argv)
    options.orlenta = os.path.join(os.path.abspath(options.build_dir), "orlenta")
    return options


def delete_queues(cluster):
    listing = cluster.ctl("list_queues", "-q", "--no-table-headers", "name")
    for name in listing.split():
        if ".orlenta-" in name:
            cluster.ctl("delete_queue", name)


def main():
    options = arguments()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    with tempfile.TemporaryDirectory(prefix="orlenta-desk-") as scratch:
        workdir = os.path.abspath(options.workdir) if options.workdir else scratch
        cluster = Cluster(options.cluster_dir, start=False) if options.cluster_dir else Cluster(
            os.path.join(workdir, "cluster"))
        failed = False
        try:
            for run in range(options.repeat):
                if (run or options.cluster_dir) and not options.keep_queues:
                    delete_queues(cluster)
                result = run_desk(options, cluster, os.path.join(workdir, f"run{run}"))
                if options.json:
                    with open(options.json, "a") as f:
                        f.write(json.dumps(result) + "\n")
                row = summarize(result)
                print(" | ".join(f"{k}: {v}" for k, v in row.items()), flush=True)
                gaps = [p["missing_ranges"] for p in result["per_terminal"] if p["missing_ranges"]]
                if gaps:
                    print(f"  missing: {gaps[:5]}", flush=True)
                failed |= row["quit"] != "ok"
        finally:
            if not options.cluster_dir:
                cluster.close()
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
