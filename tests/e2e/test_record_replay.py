"""Recording a session and showing it again: the real program under a pseudo-terminal records what
each transport delivers, replays it without any network, and the local feed sends a recording."""

import json
import os
import re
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

    def test_a_recording_that_cannot_be_opened_stops_the_program_with_its_reason(self):
        with tempfile.TemporaryDirectory(prefix="orlenta-e2e-") as tmp:
            with Session(["--websocket-url", "ws://127.0.0.1:9/alerts", "--record", tmp], config_text=CONFIG) as s:
                self.assertEqual(s.wait(), 1)
                self.assertIn(f"Failed to open the recording {tmp}", s.stderr)
                self.assertIn("Is a directory", s.stderr)


if __name__ == "__main__":
    unittest.main()
