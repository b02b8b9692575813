#!/usr/bin/env python3
"""The catch-up on start over AMQP, measured whole: a private broker whose history stream holds N
alerts (30 minutes at 1,000/s by default), a live feed at 1,000 alerts/s, and a terminal started with
--backfill 30m (standard output to /dev/null). Reports the time from the start to the first live alert
(the catch-up's end, when the live alerts held meanwhile follow), the catch-up's pace and memory.

    bench/catch_up.py --build-dir build [--count 1800000]
"""

import argparse
import datetime
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import whole_program  # noqa: E402  the program and broker helpers of the whole-program benchmark

CAUGHT_UP = re.compile(r"^(\S+)  INFO Caught up from stream (\S+): (\d+) alerts in ([\d.]+)s \((.*)\), then (\d+) live",
                       re.M)


def stamp(text):
    moment = datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%S.%fZ")
    return moment.replace(tzinfo=datetime.timezone.utc).timestamp()


def wait_for(program, pattern, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        match = pattern.search(program.log_text())
        if match:
            return match
        program.read(0.05)
        if program.proc.poll() is not None:
            break
    whole_program.fail(f"never logged {pattern.pattern!r}: {program.log_text()[-2000:]}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build")
    parser.add_argument("--count", type=int, default=1_800_000, help="alerts stored before the start")
    # RabbitMQ 3.10 attaches a consumer whose time stamp is older than the stream's first message at the
    # end of a stream of several segments (measured); a stream that has run for the half hour has older
    # alerts before the window, which --inside reproduces in seconds (the window is then as long as
    # the flood took, holding its --count alerts).
    parser.add_argument("--inside", action="store_true", help="older alerts in the stream before the window")
    options = parser.parse_args()
    bins = {"orlenta": os.path.join(options.build_dir, "orlenta"),
            "feed": os.path.join(options.build_dir, "orlenta-feed")}
    whole_program.PROGRAM_ARGS[:] = ["--backfill", "30m"]
    broker = whole_program.Broker()
    live = None
    try:
        first = whole_program.Program(bins["orlenta"], broker, stdout_on_pty=False)
        wait_for(first, re.compile(r"Declared stream"), 30)
        first.quit()
        first.close()
        # After half an hour away the terminal's queue has expired: the start finds none.
        subprocess.run([broker.script, "ctl", broker.tmp.name, "delete_queue", whole_program.AMQP_DLQ[:-4]],
                       check=True, stdout=subprocess.DEVNULL)

        if options.inside:
            subprocess.run([bins["feed"], "amqp", "--max", "--count", "20000"], check=True,
                           env=dict(os.environ, RABBITMQ_URL=broker.url), stdout=subprocess.DEVNULL)
            time.sleep(3)
        window_start = time.time()
        started = time.monotonic()
        subprocess.run([bins["feed"], "amqp", "--max", "--count", str(options.count)], check=True,
                       env=dict(os.environ, RABBITMQ_URL=broker.url), stdout=subprocess.DEVNULL)
        print(f"stored {options.count} alerts in {time.monotonic() - started:.1f}s", flush=True)

        # Numbered symbols: no live alert has the bytes of a stored one (the flood cycles through a few).
        stamps = os.path.join(broker.tmp.name, "stamps")
        live = subprocess.Popen([bins["feed"], "amqp", "--rate", "1000", "--stamp", stamps],
                                env=dict(os.environ, RABBITMQ_URL=broker.url),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1)
        if options.inside:
            whole_program.PROGRAM_ARGS[:] = ["--backfill", f"{int(time.time() - window_start) + 1}s"]
            print("backfill", whole_program.PROGRAM_ARGS, flush=True)
        program = whole_program.Program(bins["orlenta"], broker, stdout_on_pty=False)
        spawned = time.time() - (time.monotonic() - program.spawned_at)
        try:
            match = wait_for(program, CAUGHT_UP, 600)
            to_live = stamp(match.group(1)) - spawned
            shown, took, why, held = int(match.group(3)), float(match.group(4)), match.group(5), int(match.group(6))
            peak = program.peak_rss_mb()
            program.quit()
            if os.environ.get("VERBOSE"):
                print(program.log_text())
        finally:
            program.close()
        print(f"caught up: {shown} stored alerts in {took:.1f}s ({shown / max(took, 0.001):,.0f} alerts/s, ended by: {why}), "
              f"{held} live alerts held meanwhile")
        print(f"time from the start to the first live alert: {to_live:.1f}s; peak memory {peak:.0f} MB")
    finally:
        if live is not None:
            live.kill()
            live.wait()
        broker.close()


if __name__ == "__main__":
    main()
