#!/usr/bin/python3
"""Burst benchmark in a real terminal emulator: the real `orlenta` in a tmux pane, fed a burst of stamped
alerts by the real `orlenta-feed` over loopback WebSocket, the pane's screen read as a person sees it.

Run with /usr/bin/python3 (standard library and the tmux program only):

    bench/tmux_burst.py [--build-dir build] [--runs 1] [--seconds 3] [--rates 2000,10000] [--rows 3,20]
                        [--fps none,60] [--program-arg=...]

For each rate, row count and frame rate (none: the default, every frame drawn; 60: --max-fps 60) it
starts a fresh feed (`orlenta-feed ws --rate R/s --count R*seconds --stamp FILE`: each alert's symbol is
its sequence number, Q000123, and the feed writes "seq send_time_ns" lines, CLOCK_MONOTONIC, taken just
before the alert goes to its socket) and a fresh program in a detached tmux session of 120x50 (the
table fits: its bytes are the table as designed), standard mode with that many rows. While the burst
runs, and for a second after, it reads the pane with `tmux capture-pane -p` every 2 ms (a capture takes
a few milliseconds of its own) and notes, with time.monotonic_ns() (the feed's clock), when each
sequence number first shows. Then it presses q.

Figures per run:
- lag p50 / p99: of the alerts that showed at all, the time from sending to first showing. At 10,000/s
  most alerts are on screen for less than a capture takes, so only some show; those that do tell how
  far the screen is behind the feed.
- last alert: the time from sending the burst's last alert to its first showing (the target with
  --max-fps 60 at 10,000/s and 20 rows: 50 ms).
- never shown: the burst's last alert never showed (the screen stayed behind for good).
- bytes per alert: what the program wrote (wchar of /proc/PID/io, its log included, which writes a few
  lines) over the burst, divided by the alerts sent (the target with --max-fps 60 at 10,000/s and 20
  rows: a twentieth of the default's).

The machine is shared and tmux's own pace varies: read the medians of several runs (--runs).
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SEQUENCE = re.compile(r"Q(\d{6})")
COLUMNS, LINES = 120, 50
CAPTURE_EVERY = 0.002


def tmux(*args, check=True):
    return subprocess.run(["tmux", *args], capture_output=True, text=True, check=check).stdout


def wchar(pid):
    with open(f"/proc/{pid}/io") as f:
        return int(re.search(r"^wchar: (\d+)", f.read(), re.M).group(1))


def one_run(bins, rate, rows, fps, seconds, extra):
    count = rate * seconds
    with tempfile.TemporaryDirectory(prefix="orlenta-bench-tmux-") as tmp:
        stamps = os.path.join(tmp, "stamps")
        feed = subprocess.Popen([bins["feed"], "ws", "--listen", "127.0.0.1:0", "--rate", f"{rate}/s", "--count",
                                 str(count), "--stamp", stamps], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                text=True)
        line = feed.stdout.readline()
        port = int(line.strip().rsplit(":", 1)[1])
        config = os.path.join(tmp, "orlenta.toml")
        with open(config, "w") as f:
            f.write(f"[agent]\n[display]\naudio_alerts = false\nmax_alerts = 1000\ndisplay_lines = {rows}\n"
                    f"[connection]\nwebsocket_url = \"ws://127.0.0.1:{port}/api/ws/alerts\"\n")
        session = f"orlenta-bench-{os.getpid()}"
        args = [bins["orlenta"], "-c", config, *extra] + (["--max-fps", str(fps)] if fps else [])
        pid_file = os.path.join(tmp, "pid")
        command = (f"cd {tmp} && echo $$ > {pid_file} && ORLENTA_LOG_FILE={tmp}/log TERM=tmux-256color "
                   f"exec {' '.join(args)}")
        tmux("new-session", "-d", "-s", session, "-x", str(COLUMNS), "-y", str(LINES), command)
        try:
            deadline = time.monotonic() + 10
            while not os.path.exists(pid_file) or "WebSocket connected" not in read(os.path.join(tmp, "log")):
                if time.monotonic() > deadline:
                    raise RuntimeError("the program did not connect")
                time.sleep(0.01)
            with open(pid_file) as f:
                pid = int(f.read())
            written_before = wchar(pid)
            seen = {}
            end = time.monotonic() + seconds + 1.5
            next_capture = time.monotonic()
            while time.monotonic() < end:
                screen = tmux("capture-pane", "-p", "-t", session)
                now_ns = time.monotonic_ns()
                for match in SEQUENCE.finditer(screen):
                    seen.setdefault(int(match.group(1)), now_ns)
                if count in seen and time.monotonic() > end - 1.0:
                    break
                next_capture += CAPTURE_EVERY
                time.sleep(max(0.0, next_capture - time.monotonic()))
            written = wchar(pid) - written_before
            tmux("send-keys", "-t", session, "q")
            time.sleep(0.3)
        finally:
            tmux("kill-session", "-t", session, check=False)
            feed.terminate()
            feed.wait(10)
            feed.stdout.close()
        sent = {}
        with open(stamps) as f:
            for stamp in f:
                seq, ns = stamp.split()
                sent[int(seq)] = int(ns)
    lags = sorted((seen[seq] - ns) / 1e6 for seq, ns in sent.items() if seq in seen)
    last = (seen[count] - sent[count]) / 1e6 if count in seen and count in sent else None
    return {
        "p50": statistics.median(lags) if lags else None,
        "p99": lags[min(len(lags) - 1, int(len(lags) * 0.99))] if lags else None,
        "last": last,
        "bytes": written / max(1, len(sent)),
    }


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", default=os.path.join(REPO, "build"))
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--seconds", type=int, default=3)
    parser.add_argument("--rates", default="2000,10000")
    parser.add_argument("--rows", default="3,20")
    parser.add_argument("--fps", default="none,60", help="frame rates: none (every frame) and/or numbers")
    parser.add_argument("--program-arg", action="append", default=[])
    args = parser.parse_args()
    build_dir = os.path.abspath(args.build_dir)
    bins = {"orlenta": os.path.join(build_dir, "orlenta"), "feed": os.path.join(build_dir, "orlenta-feed")}
    for path in bins.values():
        if not os.access(path, os.X_OK):
            sys.exit(f"not built: {path}")

    def fmt(value, unit=""):
        return "never" if value is None else f"{value:,.1f}{unit}"

    print(f"{'alerts/s':>8} {'rows':>4} {'max-fps':>7} {'lag p50':>10} {'lag p99':>10} {'last alert':>11} "
          f"{'bytes/alert':>11}")
    for rate in (int(r) for r in args.rates.split(",")):
        for rows in (int(r) for r in args.rows.split(",")):
            for fps in args.fps.split(","):
                fps = None if fps == "none" else int(fps)
                runs = [one_run(bins, rate, rows, fps, args.seconds, args.program_arg) for _ in range(args.runs)]

                def median(key):
                    values = [r[key] for r in runs if r[key] is not None]
                    return statistics.median(values) if len(values) == len(runs) else None
                print(f"{rate:>8} {rows:>4} {fps or '-':>7} {fmt(median('p50'), ' ms'):>10} "
                      f"{fmt(median('p99'), ' ms'):>10} {fmt(median('last'), ' ms'):>11} "
                      f"{fmt(median('bytes')):>11}", flush=True)


if __name__ == "__main__":
    main()
