"""The interactive mode and the opt-in notifications and colours, as a trader meets them: the real
program under a pseudo-terminal, fed by the local feed, its screen read through a terminal emulator."""

import fcntl
import json
import os
import re
import struct
import tempfile
import termios
import time
import unittest

import pyte

from harness import Feed, Session

FIXTURE = os.path.join(os.path.dirname(__file__), "../fixtures/alert_full.json")
COMPACT = '[agent]\n[display]\ndisplay_mode = "compact"\nmax_alerts = 100000\naudio_alerts = false\n'
CLOCK = re.compile(r"\d\d:\d\d:\d\d - ")


def replay_file(directory, rows):
    """A feed replay of alerts made from the full fixture: (symbol, tier, kind, code) each."""
    with open(FIXTURE) as f:
        base = json.load(f)
    path = os.path.join(directory, "replay.jsonl")
    with open(path, "w") as f:
        for symbol, tier, kind, code in rows:
            message = json.loads(json.dumps(base))
            data = message["data"]
            data.update(symbol=symbol, tier=tier, tier_display=tier, alert_type=kind, alert_type_code=code,
                        country="US", breaking_news_keywords=["deal"])
            f.write(json.dumps(message) + "\n")
    return path


ROWS = [("AAPL", "A", "hod_break", "H"), ("TSLA", "B", "lod_break", "L"), ("NVDA", "C", "squeeze", "S"),
        ("AMD", "A", "squeeze", "S"), ("MSFT", "B", "hod_break", "H"), ("AMZN", "A", "lod_break", "L")]


def screen_of(session, columns=110, lines=40):
    """What the terminal shows: its lines without trailing blanks, the status line's clock masked, the
    blank lines above the table left out."""
    screen = pyte.Screen(columns, lines)
    pyte.ByteStream(screen).feed(session.screen)
    shown = [CLOCK.sub("HH:MM:SS - ", line.rstrip()) for line in screen.display]
    while shown and not shown[0]:
        shown.pop(0)
    while shown and not shown[-1]:
        shown.pop()
    return "\n".join(shown)


def wait_for_screen(test, session, text, timeout=10):
    deadline = time.monotonic() + timeout
    while text not in screen_of(session):
        if time.monotonic() > deadline:
            test.fail(f"{text!r} not on the screen:\n{screen_of(session)}")
        session.read_for(0.05)
    return screen_of(session)


def press(session, keys, settle=0.3):
    session.send(keys)
    session.read_for(settle)


TOP = """\
┌─ ALERTS ───────────────────────────────────────────────────────────────────────────────────────────┐
│ (ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY       FLOAT    RS T  BARTIME NEWS        │
"""


def bottom(status):
    """The bottom border around a status text, the room split as the frame splits it."""
    room = 100 - len(status)
    return "└" + "─" * (room // 2) + status + "─" * (room - room // 2) + "┘"


def row(symbol, kind, tier, mark=" "):
    return f"│{mark}(14:30:05)  {kind} {symbol:<6}   $12.47   +1.38%   2.3M(  3.4x)  US  12.3M(15%) 11/14 {tier} 14:30:00 deal        │\n"


class InteractiveMode(unittest.TestCase):
    def test_freeze_filter_search_stats_help_and_the_keys_that_close_them(self):
        with tempfile.TemporaryDirectory(prefix="orlenta-e2e-") as tmp:
            replay = replay_file(tmp, [(f"{s}{i}", t, k, c) for i in range(2) for s, t, k, c in ROWS])
            with Feed("--replay", replay, "--rate", "100/s") as feed, \
                    Session(["--websocket-url", feed.url, "--interactive", "-n", "3"], config_text=COMPACT,
                            env={"TZ": "UTC"}) as s:
                s.wait_for_raw_mode()
                live = wait_for_screen(self, s, "- 12 alerts - ? help - q")
                self.assertEqual(live, TOP + row("AMZN1", "L", "A") + row("MSFT1", "H", "B") + row("AMD1", "S", "A")
                                 + bottom(" HH:MM:SS - 12 alerts - ? help - q "))

                press(s, " f")
                press(s, "tier:a")
                self.assertEqual(screen_of(s), TOP + row("AMZN1", "L", "A") + row("MSFT1", "H", "B") + row("AMD1", "S", "A")
                                 + bottom(" HH:MM:SS - 12 alerts - PAUSED +0 - 1-3 of 12 - ? help - q ")
                                 + "\n\n Filter: tier:a_  symbols, tier:AB, kind:HLV - Enter applies, Esc cancels")
                press(s, "\r")
                paused_and_filtered = (TOP + row("AMZN1", "L", "A") + row("AMD1", "S", "A") + row("AAPL1", "H", "A")
                                       + bottom(" HH:MM:SS - 12 alerts - PAUSED +0 - 1-3 of 6 - filter tier:a - ? help - q "))
                self.assertEqual(screen_of(s), paused_and_filtered)

                press(s, "/amd\r")
                press(s, "n")
                self.assertEqual(screen_of(s), paused_and_filtered.replace("│ (14:30:05)  S AMD1", "│>(14:30:05)  S AMD1"))
                press(s, "n")  # the other AMD is off the page: the view moves to it
                self.assertIn(row("AMD0", "S", "A", mark=">"), screen_of(s) + "\n")

                press(s, "s")
                stats = screen_of(s).splitlines()[-1]
                self.assertRegex(stats, r"^ \d+\.\d/s \(1 min\) \| A 6 B 4 C 2 \| newest \d+s ago \| WebSocket connected"
                                        r" \| reconnects 0$")
                press(s, "s")

                press(s, "?")
                help_screen = screen_of(s)
                self.assertIn("│ Space p: freeze the rows / show the newest | Up Down PgUp PgDn Home End: scroll (freezes)"
                              "          │\n", help_screen)
                press(s, "\x1b", settle=0.5)  # Esc closes the help and does not quit
                self.assertIsNone(s.proc.poll())
                self.assertNotIn("Space p", screen_of(s))

                press(s, "F\x1b[H\x1b[6~")  # no filter; Home, then PgDn: the second page
                self.assertIn(row("NVDA1", "S", "C") + row("TSLA1", "L", "B") + row("AAPL1", "H", "A"), screen_of(s) + "\n")
                self.assertIn(" - PAUSED +0 - 4-6 of 12 - ", screen_of(s))
                press(s, "\x1b[F")  # End: the oldest page
                self.assertIn(row("NVDA0", "S", "C") + row("TSLA0", "L", "B") + row("AAPL0", "H", "A"), screen_of(s) + "\n")
                self.assertIn(" - PAUSED +0 - 10-12 of 12 - ", screen_of(s))
                press(s, "\x1b[A")  # Up: one row newer
                self.assertIn(" - PAUSED +0 - 9-11 of 12 - ", screen_of(s))
                press(s, "\x1b[H")  # Home: the newest page, still frozen
                self.assertIn(" - PAUSED +0 - 1-3 of 12 - ", screen_of(s))
                press(s, " ")  # live again
                self.assertIn("- 12 alerts - ? help - q", screen_of(s))
                self.assertIn(row("MSFT1", "H", "B"), screen_of(s) + "\n")
                press(s, "f")
                press(s, "\x1b", settle=0.5)  # Esc closes the prompt
                self.assertIsNone(s.proc.poll())
                press(s, "\x1b", settle=0.5)  # nothing open: Esc quits
                self.assertEqual(s.wait(), 0)
                self.assertTrue(s.terminal_restored())
                self.assertTrue(s.stderr.endswith("\nOrlenta stopped\n"), s.stderr)

    def test_a_flood_while_frozen_loses_nothing_and_a_filter_holds_while_alerts_flow(self):
        # Read as bytes, not through the emulator: thousands of frames are too many to emulate while they come.
        paused = re.compile(rb"- (\d+) alerts - PAUSED \+(\d+) - ")
        row_tier = re.compile(rb"\n\r\x1b\[K\xe2\x94\x82 \(.*? ([ABC]) (?:\d\d:\d\d:\d\d|--------) ")

        def last_frame(session):
            return session.screen[session.screen.rfind(b"\x1b[11A"):]

        with Feed("--max", "--count", "3000") as feed, \
                Session(["--websocket-url", feed.url, "--interactive", "-n", "5", "--no-color"],
                        config_text=COMPACT, env={"TZ": "UTC"}) as s:
            s.wait_for_raw_mode()
            s.read_until(" alerts - ? help - q")
            press(s, " ", settle=0.05)
            s.read_until("PAUSED")
            total, since = map(int, paused.findall(s.screen[-20000:])[-1])
            held_at_freeze = total - since
            press(s, "ftier:a\r", settle=0.05)
            s.read_until(b"- 3000 alerts - PAUSED", timeout=60)
            s.read_for(0.3)
            frame = last_frame(s)
            # Every alert that came while frozen is counted; the rows shown are the filter's.
            self.assertEqual(paused.search(frame).groups(), (b"3000", str(3000 - held_at_freeze).encode()))
            tiers = row_tier.findall(frame)
            self.assertTrue(tiers and set(tiers) == {b"A"}, frame)
            press(s, " F")
            self.assertIn(b"- 3000 alerts - ? help - q", last_frame(s))
            press(s, "q")
            self.assertEqual(s.wait(), 0)

    def test_quit_during_a_flood_ends_at_once(self):
        with Feed("--max", "--count", "2000000") as feed, \
                Session(["--websocket-url", feed.url, "--interactive", "-n", "200"], config_text=COMPACT) as s:
            s.wait_for_raw_mode()
            s.read_until(" alerts - ? help - q")
            press(s, " s", settle=0.5)
            s.send("q")
            self.assertEqual(s.wait(timeout=3), 0)
            self.assertTrue(s.terminal_restored())

    def test_a_resize_redraws_at_once(self):
        config = COMPACT + "update_interval_ms = 3600000\n"
        with Session(["--websocket-url", "ws://127.0.0.1:9/alerts", "--interactive"], config_text=config) as s:
            s.wait_for_raw_mode()
            s.read_until("0 alerts - DISCONNECTED 0s - retrying - ? help - q")  # the link, shown by default
            s.read_for(0.3)
            before = s.screen.count(b"? help - q")
            fcntl.ioctl(s.master, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 150, 0, 0))
            s.read_for(0.5)
            self.assertEqual(s.screen.count(b"? help - q"), before + 1)
            s.send("q")
            self.assertEqual(s.wait(), 0)


class OptInExtras(unittest.TestCase):
    def test_no_color_notifications_by_terminal_sequence_and_by_command(self):
        with tempfile.TemporaryDirectory(prefix="orlenta-e2e-") as tmp:
            replay = replay_file(tmp, ROWS)
            notified = os.path.join(tmp, "notified.jsonl")
            script = os.path.join(tmp, "notify.sh")
            with open(script, "w") as f:
                f.write(f'#!/bin/sh\ncat >> "{notified}"\n')
            os.chmod(script, 0o755)
            for extra in (["--no-color", "--notify", "osc9"], ["--notify", "osc777"], ["--notify", f"exec:{script}"]):
                with Feed("--replay", replay, "--rate", "100/s") as feed, \
                        Session(["--websocket-url", feed.url, *extra], config_text=COMPACT, env={"TZ": "UTC"}) as s:
                    s.wait_for_raw_mode()
                    s.read_until("6 alerts (compact)")
                    s.read_for(0.3)
                    s.send("q")
                    self.assertEqual(s.wait(), 0)
                    colours = re.findall(rb"\x1b\[[0-9;]*m", s.screen)
                    if "--no-color" in extra:
                        self.assertEqual(colours, [])
                        self.assertIn(b"\x1b[K", s.screen)  # the layout's own sequences stay
                    else:
                        self.assertNotEqual(colours, [])
                    tier_a = ["AAPL", "AMD", "AMZN"]
                    if "osc9" in extra:
                        self.assertEqual(re.findall(rb"\x1b\]9;Orlenta: (\w+) ", s.screen), [x.encode() for x in tier_a])
                    elif "osc777" in extra:
                        self.assertEqual(re.findall(rb"\x1b\]777;notify;Orlenta;(\w+) ", s.screen),
                                         [x.encode() for x in tier_a])
                    else:
                        self.assertNotIn(b"\x1b]", s.screen)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                with open(notified) if os.path.exists(notified) else open(os.devnull) as f:
                    lines = f.read().splitlines()
                if len(lines) == 3:
                    break
                time.sleep(0.05)
            self.assertEqual(sorted(json.loads(line)["symbol"] for line in lines), tier_a)


if __name__ == "__main__":
    unittest.main()
