"""Recording a session and showing it again: the real program under a pseudo-terminal records what
each transport delivers, replays it without any network, and the local feed sends a recording."""

import json
import os
import re
import subprocess
import tempfile
import unittest

from harness import Feed, Session, make_test_pki, wait_for_log
from test_interactive import COMPACT, ROWS, replay_file, screen_of, wait_for_screen

CONFIG = COMPACT.replace("max_alerts = 100000\n", "") + "display_lines = 6\n"


def recorded(path):
    with open(path) as f:
        return [json.loads(line) for line in f]


def table_rows(session):
    return [line for line in screen_of(session).splitlines() if line.startswith("│ (")]


class RecordAndReplay(unittest.TestCase):
    def test_a_websocket_session_recorded_replays_to_the_same_rows_and_the_feed_sends_it_again(self):
        with tempfile.TemporaryDirectory(prefix="orlenta-e2e-") as tmp:
            sent = replay_file(tmp, ROWS)
            recording = os.path.join(tmp, "session.jsonl")
            with Feed("--replay", sent, "--rate", "100/s") as feed, \
                    Session(["--websocket-url", feed.url, "--record", recording], config_text=CONFIG,
                            env={"TZ": "UTC"}) as s:
                s.wait_for_raw_mode()
                wait_for_screen(self, s, "6 alerts (compact)")
                live_rows = table_rows(s)
                s.send("q")
                self.assertEqual(s.wait(), 0)
                self.assertIn(f"INFO Recording every message to {recording}\n", s.log_text())
            with open(sent) as f:
                sent_lines = f.read().splitlines()
            lines = recorded(recording)
            self.assertEqual([line["message"] for line in lines], sent_lines)  # exactly as they came
            self.assertEqual({line["transport"] for line in lines}, {"ws"})
            self.assertTrue(all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z", line["received"])
                                for line in lines))
            self.assertEqual(os.stat(recording).st_mode & 0o777, 0o600)

            # Shown again without any network: the same rows, the end marked, until q.
            with Session(["--replay", recording, "--speed", "max"], config_text=CONFIG, env={"TZ": "UTC"}) as s:
                s.wait_for_raw_mode()
                screen = wait_for_screen(self, s, "- REPLAY ENDED - q")
                self.assertEqual(table_rows(s), live_rows)
                self.assertIn("6 alerts (compact)", screen)
                s.read_for(0.5)
                self.assertIsNone(s.proc.poll())  # the last screen stays
                s.send("q")
                self.assertEqual(s.wait(), 0)
                self.assertIn("Replay: " + recording + "\n", s.stderr)
                self.assertNotIn("Connection:", s.stderr)

            # The feed sends a recording as it was recorded.
            with Feed("--replay", recording, "--speed", "max") as feed, \
                    Session(["--websocket-url", feed.url], config_text=CONFIG, env={"TZ": "UTC"}) as s:
                s.wait_for_raw_mode()
                wait_for_screen(self, s, "6 alerts (compact)")
                self.assertEqual(table_rows(s), live_rows)
                s.send("q")
                self.assertEqual(s.wait(), 0)

    def test_a_quic_session_is_recorded_as_quic(self):
        with tempfile.TemporaryDirectory(prefix="orlenta-e2e-") as tmp:
            ca, cert, key = make_test_pki(tmp)
            sent = replay_file(tmp, ROWS[:3])
            recording = os.path.join(tmp, "quic.jsonl")
            with Feed("--replay", sent, "--rate", "100/s", quic_tls=(cert, key)) as feed:
                config = CONFIG + f'[connection]\nprotocol = "quic"\nquic_url = "{feed.url}"\n'
                with Session(["--record", recording], config_text=config, env={"SSL_CERT_FILE": ca}) as s:
                    s.wait_for_raw_mode()
                    wait_for_screen(self, s, "3 alerts (compact)")
                    s.send("q")
                    self.assertEqual(s.wait(), 0)
            with open(sent) as f:
                self.assertEqual([line["message"] for line in recorded(recording)], f.read().splitlines())
            self.assertEqual({line["transport"] for line in recorded(recording)}, {"quic"})
            # The QUIC feed sends the recording again, spaced as recorded (twice as fast).
            with Feed("--replay", recording, "--speed", "2", quic_tls=(cert, key)) as feed:
                config = CONFIG + f'[connection]\nprotocol = "quic"\nquic_url = "{feed.url}"\n'
                with Session([], config_text=config, env={"SSL_CERT_FILE": ca}) as s:
                    s.wait_for_raw_mode()
                    wait_for_screen(self, s, "3 alerts (compact)")
                    s.send("q")
                    self.assertEqual(s.wait(), 0)

    def test_a_replay_skips_bad_lines_pauses_in_interactive_mode_and_quits_at_once(self):
        with tempfile.TemporaryDirectory(prefix="orlenta-e2e-") as tmp:
            with open(replay_file(tmp, ROWS[:3])) as f:
                messages = f.read().splitlines()
            recording = os.path.join(tmp, "cut.jsonl")
            with open(recording, "w") as f:
                f.write(json.dumps({"received": "2026-03-02T14:30:05.000000Z", "transport": "ws",
                                    "message": messages[0]}) + "\n")
                f.write("this line is no recording\n")
                f.write(json.dumps({"received": "2026-03-02T14:30:05.500000Z", "transport": "ws",
                                    "message": messages[1]}) + "\n")
                # An hour later: the replay waits for it (and a quit must not).
                f.write(json.dumps({"received": "2026-03-02T15:30:05.500000Z", "transport": "ws",
                                    "message": messages[2]}) + "\n")
                f.write('{"received":"2026-03-02T15:30:06.0')  # cut short
            with Session(["--replay", recording, "--interactive"], config_text=CONFIG, env={"TZ": "UTC"}) as s:
                s.wait_for_raw_mode()
                wait_for_screen(self, s, "2 alerts - REPLAY x1 - ? help - q")
                self.assertIn(b" 14:30:05 - 2 alerts", s.screen)  # the recording's clock
                wait_for_log(s, "WARN Replay: line 2 skipped: not JSON: ")
                s.send(" ")
                wait_for_screen(self, s, "2 alerts - REPLAY PAUSED - ? help - q")
                s.send(" ")
                wait_for_screen(self, s, "2 alerts - REPLAY x1 - ? help - q")
                s.send("q")
                self.assertEqual(s.wait(timeout=2), 0)
                self.assertTrue(s.terminal_restored())
            with Session(["--replay", recording, "--speed", "max"], config_text=CONFIG, env={"TZ": "UTC"}) as s:
                s.wait_for_raw_mode()
                wait_for_screen(self, s, "3 alerts (compact) - v0.1.0")
                wait_for_screen(self, s, "- REPLAY ENDED - q")
                wait_for_log(s, "WARN Replay: line 5 skipped: not JSON: ")
                s.send("q")
                self.assertEqual(s.wait(), 0)

    def test_a_replay_that_cannot_be_opened_stops_the_program_with_its_reason(self):
        with tempfile.TemporaryDirectory(prefix="orlenta-e2e-") as tmp:
            missing = os.path.join(tmp, "missing.jsonl")
            cases = [(missing, "No such file or directory"), (tmp, "Is a directory"),
                     ("/dev/zero", "a character device, not a regular file or a pipe"),
                     ("/dev/urandom", "a character device, not a regular file or a pipe")]
            for path, reason in cases:
                with self.subTest(path=path), Session(["--replay", path], config_text=CONFIG) as s:
                    self.assertEqual(s.wait(timeout=2), 1)
                    self.assertEqual(s.stderr, f"Error: Failed to open the recording {path}\n\nCaused by:\n    {reason}\n")
                    self.assertEqual(s.screen, b"")
                    self.assertTrue(s.terminal_restored())

    def test_a_replay_from_a_pipe_or_a_fifo_shows_each_line_as_it_comes_and_quits_at_once_whatever_comes(self):
        with tempfile.TemporaryDirectory(prefix="orlenta-e2e-") as tmp:
            with open(replay_file(tmp, ROWS[:3])) as f:
                lines = [json.dumps({"received": f"2026-03-02T14:30:0{i}.000000Z", "transport": "ws",
                                     "message": message}) + "\n" for i, message in enumerate(f.read().splitlines())]
            fifo = os.path.join(tmp, "fifo")
            os.mkfifo(fifo)
            junk = os.path.join(tmp, "junk.jsonl")
            with open(junk, "w") as f:
                f.write("not a recording\n" * 1_000_000)

            def line_by_line(s, writer):
                for count, line in enumerate(lines, start=1):
                    writer.write(line)
                    writer.flush()
                    wait_for_screen(self, s, f"{count} alerts (compact) - v0.1.0")
                    self.assertNotIn("REPLAY ENDED", screen_of(s))
                writer.close()
                wait_for_screen(self, s, "- REPLAY ENDED - q")
                self.assertIn("3 alerts (compact) - v0.1.0", screen_of(s))

            def silent(s, keep):
                s.read_for(0.5)
                wait_for_screen(self, s, "0 alerts (compact) - v0.1.0")
                self.assertNotIn("REPLAY ENDED", screen_of(s))

            def cat(source):
                def feed(s, writer):
                    s.cat = subprocess.Popen(["cat", source], stdout=writer)
                    writer.close()
                    s.read_for(1.0)
                return feed

            # How the test reaches the program: a pipe it hands over as /dev/fd/N (as a shell's
            # `--replay <(zcat day.jsonl.gz)` does), a FIFO, or a file.
            def through_a_pipe(session_with):
                reader, writer = os.pipe()
                with session_with(f"/dev/fd/{reader}", (reader,)) as s:
                    os.close(reader)
                    yield s, os.fdopen(writer, "w")

            def through_a_fifo(opened):
                def run(session_with):
                    with session_with(fifo, ()) as s:
                        yield s, (opened() if opened else None)
                return run

            def from_the_file(session_with):
                with session_with(junk, ()) as s:
                    yield s, None

            cases = [
                ("a pipe, line by line", through_a_pipe, line_by_line),
                ("a FIFO, line by line", through_a_fifo(lambda: open(fifo, "w")), line_by_line),
                ("a FIFO nobody opens", through_a_fifo(None), silent),
                ("a FIFO whose writer is silent", through_a_fifo(lambda: os.fdopen(os.open(fifo, os.O_RDWR), "w")), silent),
                ("/dev/zero behind a pipe", through_a_pipe, cat("/dev/zero")),
                ("/dev/urandom behind a pipe", through_a_pipe, cat("/dev/urandom")),
                ("a million junk lines", from_the_file, lambda s, _: s.read_for(0.5)),
            ]
            for name, source, drive in cases:
                with self.subTest(source=name):
                    def session_with(path, pass_fds):
                        return Session(["--replay", path, "--speed", "max"], config_text=CONFIG, pass_fds=pass_fds)

                    for s, writer in source(session_with):
                        s.wait_for_raw_mode()
                        drive(s, writer)
                        s.send("q")
                        self.assertEqual(s.wait(timeout=2), 0)
                        self.assertTrue(s.terminal_restored())
                        log = s.log_text()
                        self.assertLess(len(log), 256 * 1024)
                        if "zero" in name:
                            self.assertEqual(log.count(" WARN Replay: line 1 skipped: longer than 6000256 bytes\n"), 1)
                        if "junk" in name:
                            self.assertIn(" WARN Replay: line 100 skipped: not JSON: ", log)
                            self.assertIn(" left out in ", log)
                        if hasattr(s, "cat"):
                            s.cat.kill()
                            s.cat.wait()
                        if writer is not None and not writer.closed:
                            writer.close()

    def test_times_centuries_apart_or_going_backwards_are_paced_within_bounds(self):
        with tempfile.TemporaryDirectory(prefix="orlenta-e2e-") as tmp:
            with open(replay_file(tmp, ROWS[:3])) as f:
                messages = f.read().splitlines()
            cases = [
                # Back by 462 years: shown at once, and the next half a second after it.
                ("backwards", ["2262-01-01T00:00:00.000000Z", "1800-01-01T00:00:00.000000Z",
                               "1800-01-01T00:00:00.500000Z"], "3 alerts (compact) - v0.1.0", True),
                # 584 years on, more than 64 bits of nanoseconds: a wait at its bound, not at once.
                ("centuries on", ["1678-01-01T00:00:00.000000Z", "2262-01-01T00:00:00.000000Z"],
                 "1 alerts (compact) - v0.1.0", False),
            ]
            for name, times, shown, ends in cases:
                with self.subTest(case=name):
                    recording = os.path.join(tmp, name + ".jsonl")
                    with open(recording, "w") as f:
                        for time, message in zip(times, messages):
                            f.write(json.dumps({"received": time, "transport": "ws", "message": message}) + "\n")
                    with Session(["--replay", recording], config_text=CONFIG, env={"TZ": "UTC"}) as s:
                        s.wait_for_raw_mode()
                        wait_for_screen(self, s, shown)
                        if ends:
                            wait_for_screen(self, s, "- REPLAY ENDED - q")
                        else:
                            s.read_for(1.0)
                            self.assertIn(shown + " (", screen_of(s))
                            self.assertIn("- REPLAY x1 - q", screen_of(s))
                        s.send("q")
                        self.assertEqual(s.wait(timeout=2), 0)

    def test_a_recording_that_cannot_be_opened_stops_the_program_with_its_reason(self):
        with tempfile.TemporaryDirectory(prefix="orlenta-e2e-") as tmp:
            with Session(["--websocket-url", "ws://127.0.0.1:9/alerts", "--record", tmp], config_text=CONFIG) as s:
                self.assertEqual(s.wait(), 1)
                self.assertIn(f"Failed to open the recording {tmp}", s.stderr)
                self.assertIn("Is a directory", s.stderr)


if __name__ == "__main__":
    unittest.main()
