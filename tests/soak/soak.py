#!/usr/bin/python3
"""Soak with outages: the real program under a pseudo-terminal against real peers while alerts flow.

    tests/soak/soak.py [--build-dir build] [--short] [--transport ws] [--million]

For each transport it prints one table: alerts sent, alerts shown, lost, outages, reconnects, the
time from the peer's return to the program's reconnect, peak memory, and whether the terminal came
back clean. --short is the CI form (a few outages); without it, the full form. --million adds a
1,000,000-alert run per transport whose resident memory must stay flat after warm-up (within 1 MB)
and whose table count must be right.

How alerts are counted: the feed numbers every alert in its symbol ("Q000001", ...) and writes one
"seq send_time_ns" line per alert handed to its socket (--stamp); a restarted feed starts its numbers
again. Every accepted alert is drawn once at the top of a frame (one redraw per alert, no
coalescing), so the script reads the terminal and counts the frames whose top row shows a number
other than the frame before: that is the number of alerts shown. Lost = sent - shown. A feed killed
between writing an alert and recording it can leave one alert per kill shown but not counted.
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
import time

FRAME_START = re.compile(rb"\x1b\[\d+A\r\x1b\[K\n")
FIRST_ROW = re.compile(rb"\(ALRT\)[^\n]*\n[^\n]*?(Q\d{6})")
STATUS = re.compile(rb"(\d+) alerts \((?:compact|standard)\)")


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

    def __init__(self, binary, config_text, workdir):
        self.config = os.path.join(workdir, "orlenta.toml")
        with open(self.config, "w") as f:
            f.write(config_text)
        self.log_path = os.path.join(workdir, "orlenta.log")
        self.master, self.slave = pty.openpty()
        self.initial_settings = termios.tcgetattr(self.slave)
        self.initial_flags = fcntl.fcntl(self.slave, fcntl.F_GETFL)
        env = {k: v for k, v in os.environ.items()
               if k not in ("VEMBROLIX_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL")}
        env.update({"ORLENTA_LOG_FILE": self.log_path, "TERM": "xterm-256color", "NO_COLOR": "1"})
        self.proc = subprocess.Popen([binary, "-c", self.config], stdin=self.slave, stdout=self.slave,
                                     stderr=self.slave, env=env, cwd=workdir, start_new_session=True,
                                     preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        self.pending = b""
        self.shown = 0
        self.last_top = None
        self.last_count = None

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
        # followed by the next frame's start) are looked at.
        frames = FRAME_START.split(self.pending + chunk)
        self.pending = frames.pop()
        for frame in frames:
            top = FIRST_ROW.search(frame)
            if top and top.group(1) != self.last_top:
                self.shown += 1
                self.last_top = top.group(1)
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


class WsFeed:
    """orlenta-feed ws on a fixed port, restartable; each start writes its own stamp file."""

    def __init__(self, binary, port, workdir, rate):
        self.binary, self.port, self.workdir, self.rate = binary, port, workdir, rate
        self.proc = None
        self.starts = 0

    def start(self):
        self.starts += 1
        stamp = os.path.join(self.workdir, f"stamps.{self.starts}")
        for _ in range(100):  # the port may still be held for a moment after a kill
            self.proc = subprocess.Popen(
                [self.binary, "ws", "--listen", f"127.0.0.1:{self.port}", "--rate", f"{self.rate}/s", "--stamp", stamp],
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
        total = 0
        for i in range(1, self.starts + 1):
            try:
                with open(os.path.join(self.workdir, f"stamps.{i}")) as f:
                    total += sum(1 for _ in f)
            except FileNotFoundError:
                pass
        return total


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


def soak_ws(bins, outages, flow_seconds, down_seconds):
    with tempfile.TemporaryDirectory(prefix="orlenta-soak-") as workdir:
        port = free_port()
        feed = WsFeed(bins["feed"], port, workdir, rate=500)
        feed.start()
        config = ("[agent]\n[display]\ndisplay_lines = 3\nupdate_interval_ms = 1000\n"
                  f'[connection]\nwebsocket_url = "ws://127.0.0.1:{port}/alerts"\n')
        program = Program(bins["orlenta"], config, workdir)
        try:
            program.pump(flow_seconds)
            reconnect_times = []
            for _ in range(outages):
                feed.kill()
                program.pump(down_seconds)
                back = feed.start()
                connected_before = len(program.log_lines("WebSocket connected"))
                deadline = time.monotonic() + 15
                while len(program.log_lines("WebSocket connected")) == connected_before:
                    if time.monotonic() > deadline:
                        fail("the program did not reconnect within 15 s of the feed's return")
                    program.pump(0.05)
                reconnect_times.append(log_time(program.log_lines("WebSocket connected")[-1]) - back)
                program.pump(flow_seconds)
            # One more outage: a server that takes the connection and never answers.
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
            back = feed.start()
            connected_before = len(program.log_lines("WebSocket connected"))
            deadline = time.monotonic() + 15
            while len(program.log_lines("WebSocket connected")) == connected_before:
                if time.monotonic() > deadline:
                    fail("the program did not come back after the silent server")
                program.pump(0.05)
            reconnect_times.append(log_time(program.log_lines("WebSocket connected")[-1]) - back)
            program.pump(flow_seconds)
            feed.kill()
            program.pump(1.0)  # whatever was still on its way is drawn
            peak = program.proc_status("VmHWM")
            clean = program.quit()
            sent = feed.sent()
            return {
                "transport": "WebSocket",
                "sent": sent,
                "shown": program.shown,
                "lost": max(0, sent - program.shown),
                "kills": feed.starts,
                "outages": outages + 1,
                "reconnects": len(program.log_lines("WebSocket connected")) - 1,
                "reconnect_s": reconnect_times,
                "peak_mb": peak,
                "terminal_clean": clean,
            }
        finally:
            program.close()
            if feed.proc and feed.proc.poll() is None:
                feed.kill()


def million_ws(bins):
    """1,000,000 alerts at a steady rate; resident memory sampled after warm-up."""
    with tempfile.TemporaryDirectory(prefix="orlenta-soak-") as workdir:
        port = free_port()
        feed = WsFeed(bins["feed"], port, workdir, rate=20000)
        feed.start()
        config = ("[agent]\n[display]\ndisplay_lines = 3\n"
                  f'[connection]\nwebsocket_url = "ws://127.0.0.1:{port}/alerts"\n')
        program = Program(bins["orlenta"], config, workdir)
        try:
            samples = []
            while feed.sent() < 1_000_000:
                program.pump(1.0)
                if program.shown > 50_000:
                    samples.append(program.proc_status("VmRSS"))
            subprocess.run(["kill", "-STOP", str(feed.proc.pid)])
            program.pump(2.0)
            sent = feed.sent()
            feed.kill()
            clean = program.quit()
            return {
                "transport": "WebSocket", "sent": sent, "shown": program.shown, "lost": sent - program.shown,
                "rss_min_mb": min(samples), "rss_max_mb": max(samples), "table_count": program.last_count,
                "terminal_clean": clean,
            }
        finally:
            program.close()
            if feed.proc and feed.proc.poll() is None:
                feed.kill()


def print_soak(result):
    times = result["reconnect_s"]
    print(f"\n{result['transport']}: soak with outages")
    rows = [
        ("alerts sent", result["sent"]),
        ("alerts shown", result["shown"]),
        ("lost", result["lost"]),
        ("shown but not yet recorded by the feed when it was killed", max(0, result["shown"] - result["sent"])),
        ("outages", result["outages"]),
        ("reconnects", result["reconnects"]),
        ("time to reconnect after the peer's return (s)",
         f"median {sorted(times)[len(times) // 2]:.2f}, max {max(times):.2f}" if times else "-"),
        ("peak memory (MB)", f"{result['peak_mb']:.1f}"),
        ("terminal came back clean", "yes" if result["terminal_clean"] else "NO"),
    ]
    for name, value in rows:
        print(f"  {name:<58} {value}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=os.path.join(os.path.dirname(__file__), "../../build"))
    parser.add_argument("--short", action="store_true", help="the CI form: a few outages")
    parser.add_argument("--transport", action="append", choices=["ws"], help="only these transports")
    parser.add_argument("--million", action="store_true", help="add the 1,000,000-alert run")
    args = parser.parse_args()
    bins = {"orlenta": os.path.join(args.build_dir, "orlenta"), "feed": os.path.join(args.build_dir, "orlenta-feed")}
    transports = args.transport or ["ws"]
    outages, flow, down = (3, 1.0, 0.5) if args.short else (20, 3.0, 2.0)
    failed = False
    for transport in transports:
        result = soak_ws(bins, outages, flow, down)
        print_soak(result)
        # A feed killed between handing an alert to its socket and recording it leaves at most one
        # alert per kill shown but not counted as sent.
        failed |= (result["lost"] != 0 or result["shown"] - result["sent"] > result["kills"]
                   or not result["terminal_clean"] or result["reconnects"] != result["outages"])
        if args.million:
            big = million_ws(bins)
            print(f"\n{big['transport']}: 1,000,000 alerts")
            print(f"  sent {big['sent']}, shown {big['shown']}, lost {big['lost']}, "
                  f"resident memory after warm-up {big['rss_min_mb']:.1f}-{big['rss_max_mb']:.1f} MB, "
                  f"table count {big['table_count']}, terminal clean: {'yes' if big['terminal_clean'] else 'NO'}")
            failed |= (big["lost"] != 0 or big["rss_max_mb"] - big["rss_min_mb"] > 1.0 or big["table_count"] != 1000
                       or not big["terminal_clean"])
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
