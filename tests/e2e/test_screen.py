"""The screen on a trader's real terminal: its size (narrow, wide, short, resized), a terminal that stops
reading, a burst of alerts, the link through an outage, the interactive mode's faults, and the signals.
The real program under a pseudo-terminal of a given size, fed by the local feed, its screen read through
a terminal emulator and compared whole."""

import json
import os
import re
import signal
import tempfile
import time
import unittest

from harness import Emulator, Feed, Session, UNREACHABLE_WS
from test_interactive import COMPACT, ROWS, TOP, bottom, replay_file, row

VERSION = re.compile(rb" - v(0\.1\.0 \([^)]*\)) - ")


def version_of(session):
    return VERSION.search(session.screen).group(1).decode()


def cut(text, columns):
    """Lines as a terminal without autowrap shows them: the last column takes the line's last character."""
    return "\n".join(line if len(line) <= columns else line[:columns - 1] + line[-1] for line in text.split("\n"))


def table(rows, held, version, columns=None):
    """The default mode's compact table around `rows` (symbol, kind, tier), cut at `columns`."""
    text = TOP + "".join(row(*r) for r in rows) + bottom(f" HH:MM:SS - {held} alerts (compact) - v{version} - q ")
    return cut(text, columns) if columns else text


def settle(session, emulator, seconds=0.4):
    session.read_for(seconds)
    emulator.feed(session.screen)
    return emulator.text()


def wait_for_text(test, session, emulator, text, timeout=10):
    deadline = time.monotonic() + timeout
    while text not in settle(session, emulator, 0.05):
        if time.monotonic() > deadline:
            test.fail(f"{text!r} not on the screen:\n{emulator.text()}")
    return emulator.text()


NEWEST_FIRST = [(s, c, t) for s, t, _, c in reversed(ROWS)]  # AMZN L A, MSFT H B, AMD S A, ...


class TerminalSize(unittest.TestCase):
    def start(self, tmp, size, lines="3", extra=()):
        feed = Feed("--replay", replay_file(tmp, ROWS), "--rate", "100/s")
        session = Session(["--websocket-url", feed.url, "-n", lines, *extra], config_text=COMPACT,
                          env={"TZ": "UTC"}, size=size)
        return feed, session

    def test_a_narrow_and_a_wide_terminal_show_the_table_whole_or_cut_at_the_edge(self):
        for lines, columns in [(24, 80), (50, 250)]:
            with self.subTest(size=(lines, columns)), tempfile.TemporaryDirectory(prefix="orlenta-e2e-") as tmp:
                feed, s = self.start(tmp, (lines, columns))
                with feed, s:
                    s.wait_for_raw_mode()
                    s.read_until("6 alerts (compact)")
                    screen = Emulator(lines, columns)
                    expected = table(NEWEST_FIRST[:3], 6, version_of(s), columns)
                    self.assertEqual(settle(s, screen), expected)
                    # Lines are cut by autowrap off only where the terminal is narrower than the frame.
                    self.assertEqual(b"\x1b[?7l" in s.screen, columns < 102)
                    s.send("q")
                    self.assertEqual(s.wait(), 0)
                    self.assertTrue(s.terminal_restored())
                    if columns < 102:
                        self.assertEqual(re.findall(rb"\x1b\[\?7([hl])", s.screen)[-1], b"h")

    def test_a_resize_from_wide_to_narrow_and_back_leaves_one_table(self):
        with tempfile.TemporaryDirectory(prefix="orlenta-e2e-") as tmp:
            feed, s = self.start(tmp, (50, 250))
            with feed, s:
                s.wait_for_raw_mode()
                s.read_until("6 alerts (compact)")
                screen = Emulator(50, 250)
                version = version_of(s)
                self.assertEqual(settle(s, screen), table(NEWEST_FIRST[:3], 6, version))
                for lines, columns in [(24, 80), (50, 250), (30, 60)]:
                    s.set_size(lines, columns)
                    screen.resize(lines, columns)
                    self.assertEqual(settle(s, screen, 0.6), table(NEWEST_FIRST[:3], 6, version, columns),
                                     (lines, columns))
                s.send("q")
                self.assertEqual(s.wait(), 0)

    def test_a_resize_draws_the_legend_again_above_the_table_when_both_share_the_terminal(self):
        # The cleared screen would otherwise keep the table alone: the legend is standard error's, and
        # with standard error on the same terminal it comes back as the start drew it.
        legend = ("Orlenta\nMonitoring: vembrolix.alerts.evaluated\n\nAlert Types:\n"
                  "  H HOD Break  L LOD Break  V Vol Accel  O Open Mom  T Top Rev  B Bot Rev  S Squeeze  "
                  "M \u03bcSqueeze  F Fade  R HOD Rev  D LOD Bnc\n\nQuality Tiers:\n  A High  B Medium  C Low\n"
                  "\nColumns:\n  RS = Reverse Split Date (if recent)\n  NEWS = Breaking News Keywords\n\n\n")
        with tempfile.TemporaryDirectory(prefix="orlenta-e2e-") as tmp:
            feed = Feed("--replay", replay_file(tmp, ROWS), "--rate", "100/s")
            s = Session(["--websocket-url", feed.url, "-n", "3"], config_text=COMPACT, env={"TZ": "UTC"},
                        size=(50, 250), stderr_to_terminal=True)
            with feed, s:
                s.wait_for_raw_mode()
                s.read_until("6 alerts (compact)")
                screen = Emulator(50, 250)
                settle(s, screen)
                s.set_size(40, 200)
                screen.resize(40, 200)
                self.assertEqual(settle(s, screen, 0.6), legend + table(NEWEST_FIRST[:3], 6, version_of(s)))
                s.send("q")
                self.assertEqual(s.wait(), 0)

    def test_a_table_taller_than_the_window_shows_the_newest_rows_that_fit(self):
        with tempfile.TemporaryDirectory(prefix="orlenta-e2e-") as tmp:
            # Ten rows asked for, room for five: the blank line, the borders, the header and the
            # cursor's line take the rest.
            feed, s = self.start(tmp, (10, 110), lines="10")
            with feed, s:
                s.wait_for_raw_mode()
                s.read_until("6 alerts (compact)")
                screen = Emulator(10, 110)
                self.assertEqual(settle(s, screen), table(NEWEST_FIRST[:5], 6, version_of(s)))
                s.set_size(12, 110)  # taller: seven rows fit, the six held and an empty one
                screen.resize(12, 110)
                empty = "│" + " " * 100 + "│\n"
                self.assertEqual(settle(s, screen, 0.6), table(NEWEST_FIRST[:6], 6, version_of(s)).replace(
                    "└", empty + "└"))
                s.send("q")
                self.assertEqual(s.wait(), 0)

    def test_fit_chooses_the_columns_that_fit_by_priority(self):
        with tempfile.TemporaryDirectory(prefix="orlenta-e2e-") as tmp:
            feed, s = self.start(tmp, (24, 80), extra=["--fit"])
            with feed, s:
                s.wait_for_raw_mode()
                s.read_until("6 alerts (compact)")
                screen = Emulator(24, 80)
                status = f" HH:MM:SS - 6 alerts (compact) - v{version_of(s)} - q "
                room = 78 - len(status)  # the frame fills the 80 columns
                self.assertEqual(settle(s, screen), "\n".join([
                    "┌─ ALERTS " + "─" * 69 + "┐",
                    "│ (ALRT)      T SYMBOL    PRICE    MOVE%         VOLUME CTY T NEWS             │",
                    "│ (14:30:05)  L AMZN     $12.47   +1.38%   2.3M(  3.4x)  US A deal             │",
                    "│ (14:30:05)  H MSFT     $12.47   +1.38%   2.3M(  3.4x)  US B deal             │",
                    "│ (14:30:05)  S AMD      $12.47   +1.38%   2.3M(  3.4x)  US A deal             │",
                    "└" + "─" * (room // 2) + status + "─" * (room - room // 2) + "┘"]))
                self.assertNotIn(b"\x1b[?7l", s.screen)
                s.send("q")
                self.assertEqual(s.wait(), 0)


class StalledOutput(unittest.TestCase):
    """A terminal or reader that stops reading: a quit by key or signal still ends the program at once
    with the terminal as it was."""

    def test_a_quit_ends_the_program_while_standard_output_takes_nothing(self):
        for where, quit_by in [("pipe", "q"), ("pipe", "SIGTERM"), ("terminal", "q"), ("terminal", "SIGTERM")]:
            with self.subTest(stdout=where, quit=quit_by), Feed("--max", "--count", "2000000") as feed, \
                    Session(["--websocket-url", feed.url, "-n", "20"], config_text=COMPACT,
                            stdout_to_pipe=where == "pipe") as s:
                s.wait_for_raw_mode()
                if where == "terminal":
                    s.read_until(" alerts (compact)")
                time.sleep(1.5)  # the flood fills the pipe (or the terminal's buffer) that nobody reads
                if quit_by == "q":
                    s.send("q")
                else:
                    s.proc.send_signal(signal.SIGTERM)
                deadline = time.monotonic() + 2
                while s.proc.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.02)  # nothing read meanwhile: the output stays stalled
                self.assertIsNotNone(s.proc.poll(), "the program did not end with its output stalled")
                self.assertEqual(s.wait(), 0)
                self.assertTrue(s.terminal_restored())
                self.assertTrue(s.stderr.endswith("\nOrlenta stopped\n"), s.stderr)


class Burst(unittest.TestCase):
    def test_a_paced_burst_draws_few_frames_and_ends_on_its_last_alert(self):
        with tempfile.TemporaryDirectory(prefix="orlenta-e2e-") as tmp:
            stamps = os.path.join(tmp, "stamps")
            with Feed("--rate", "3000/s", "--count", "3000", "--stamp", stamps) as feed, \
                    Session(["--websocket-url", feed.url, "-n", "3", "--max-fps", "20"], config_text=COMPACT,
                            size=(30, 120)) as s:
                s.wait_for_raw_mode()
                s.read_until("3000 alerts (compact)", timeout=20)
                s.read_for(0.3)
                screen = Emulator(30, 120)
                screen.feed(s.screen)
                lines = screen.text().split("\n")
                self.assertIn(" Q003000 ", lines[2])  # the newest alert is the first row
                frames = s.screen.count("┌─ ALERTS".encode())
                self.assertLess(frames, 120, "at most 20 frames a second over a burst of about a second")
                s.send("q")
                self.assertEqual(s.wait(), 0)


class LinkOnScreen(unittest.TestCase):
    def test_an_outage_shows_on_the_status_line_and_its_end_clears_it(self):
        with tempfile.TemporaryDirectory(prefix="orlenta-e2e-") as tmp:
            replay = replay_file(tmp, ROWS)
            feed = Feed("--replay", replay, "--rate", "100/s")
            with Session(["--websocket-url", feed.url, "-n", "3", "--show-link"], config_text=COMPACT,
                         env={"TZ": "UTC"}, size=(24, 110)) as s:
                s.wait_for_raw_mode()
                screen = Emulator(24, 110)
                s.read_until("6 alerts (compact)")
                version = version_of(s)
                self.assertEqual(settle(s, screen), table(NEWEST_FIRST[:3], 6, version))
                port = feed.url.split(":")[2].split("/")[0]
                feed.close()  # the outage
                status = f" HH:MM:SS - 6 alerts (compact) - v{version} - DISCONNECTED 1s - retrying - q "
                wait_for_text(self, s, screen, "DISCONNECTED 1s - retrying", timeout=5)
                self.assertEqual(screen.text(), TOP + "".join(row(*r) for r in NEWEST_FIRST[:3]) + bottom(status))
                self.assertIn("WebSocket error", s.log_text())
                feed = Feed("--replay", replay, "--rate", "100/s", listen=f"127.0.0.1:{port}")
                wait_for_text(self, s, screen, "12 alerts (compact) - v", timeout=12)
                self.assertNotIn("DISCONNECTED", screen.text())
                s.send("q")
                self.assertEqual(s.wait(), 0)
            feed.close()


class InteractiveFaults(unittest.TestCase):
    def test_a_pause_holds_its_rows_while_a_full_list_trims_and_a_search_freezes_only_on_a_match(self):
        with tempfile.TemporaryDirectory(prefix="orlenta-e2e-") as tmp:
            replay = replay_file(tmp, [(f"P{i}", "A", "hod_break", "H") for i in range(40)])
            config = COMPACT.replace("max_alerts = 100000", "max_alerts = 10")
            with Feed("--replay", replay, "--rate", "40/s") as feed, \
                    Session(["--websocket-url", feed.url, "--interactive", "-n", "3"], config_text=config,
                            env={"TZ": "UTC"}, size=(30, 110)) as s:
                s.wait_for_raw_mode()
                screen = Emulator(30, 110)
                wait_for_text(self, s, screen, "(14:30:05)  H P")
                s.send(" ")
                frozen_rows = wait_for_text(self, s, screen, "PAUSED +").split("\n")[2:5]
                # The rest arrive while paused: each takes the oldest row of the full list away.
                shown = wait_for_text(self, s, screen, "- 40 alerts - PAUSED +")
                self.assertEqual(shown.split("\n")[2:5], frozen_rows)
                s.send(" ")
                live = wait_for_text(self, s, screen, "- 10 alerts - ? help - q")
                self.assertEqual([line[16:22].strip() for line in live.split("\n")[2:5]], ["P39", "P38", "P37"])
                s.send("/zzz\r")
                s.send("n")
                shown = wait_for_text(self, s, screen, "No match for 'zzz'")
                self.assertNotIn("PAUSED", shown, "a search without a match froze the view")
                s.send("/DEAL\r")  # the NEWS column is searched too; a match freezes
                s.send("n")
                shown = wait_for_text(self, s, screen, "│>(14:30:05)  H P39")
                self.assertIn("- 10 alerts - PAUSED +0 - 1-3 of 10 - ? help - q", shown)
                s.send("q")
                self.assertEqual(s.wait(), 0)

    def test_a_long_paste_into_the_prompt_draws_few_frames_stops_at_its_limit_and_ctrl_c_quits(self):
        with Session(["--websocket-url", UNREACHABLE_WS, "--interactive", "-n", "200"], config_text=COMPACT,
                     size=(60, 120)) as s:
            s.wait_for_raw_mode()
            s.read_until("? help - q")
            s.send("f")
            s.read_until("Filter:")
            before = s.screen.count(b"Filter:")
            paste = b"AAPL," * 20000  # 100 KB
            for at in range(0, len(paste), 4096):
                s.send(paste[at:at + 4096])
                s.read_for(0.005)
            s.read_until("the text is at its limit (4 KiB)", timeout=20)
            self.assertLess(s.screen.count(b"Filter:") - before, 2000, "a frame per key pressed")
            s.send("\x03")
            self.assertEqual(s.wait(timeout=3), 0)
            self.assertTrue(s.terminal_restored())

    def test_reconnects_count_connections_made_not_the_services_status_messages(self):
        with tempfile.TemporaryDirectory(prefix="orlenta-e2e-") as tmp:
            path = replay_file(tmp, ROWS)
            with open(path, "a") as f:
                for _ in range(8):
                    f.write(json.dumps({"type": "Status", "data": {"connected": True}}) + "\n")
            with Feed("--replay", path, "--rate", "100/s") as feed, \
                    Session(["--websocket-url", feed.url, "--interactive"], config_text=COMPACT,
                            size=(30, 110)) as s:
                s.wait_for_raw_mode()
                screen = Emulator(30, 110)
                wait_for_text(self, s, screen, "- 6 alerts - ? help - q")
                s.read_for(0.5)  # the Status messages after the alerts
                s.send("s")
                stats = wait_for_text(self, s, screen, "| reconnects ")
                self.assertTrue(stats.split("\n")[-1].endswith("| WebSocket connected | reconnects 0"), stats)
                s.send("q")
                self.assertEqual(s.wait(), 0)


class Signals(unittest.TestCase):
    """Every signal that would stop or end the program gives the terminal back first: its settings, its
    flags and autowrap (off here: the terminal is narrower than the table)."""

    def test_the_signal_table(self):
        ended_by = {signal.SIGQUIT: -signal.SIGQUIT, signal.SIGUSR1: -signal.SIGUSR1,
                    signal.SIGALRM: -signal.SIGALRM, signal.SIGTERM: 0, signal.SIGHUP: 0}
        for sig, status in ended_by.items():
            with self.subTest(signal=sig.name), \
                    Session(["--websocket-url", UNREACHABLE_WS], size=(24, 80)) as s:
                s.wait_for_raw_mode()
                s.read_until("alerts (standard)")
                s.proc.send_signal(sig)
                self.assertEqual(s.wait(), status)
                self.assertTrue(s.terminal_restored())
                self.assertEqual(re.findall(rb"\x1b\[\?7([hl])", s.screen)[-1], b"h")

    def test_a_stop_gives_the_terminal_back_and_a_continue_takes_it_again_and_redraws(self):
        # In a process group of its own under this one's session, as a job-control shell starts it (a
        # stop signal to an orphaned group, as a new session's, would be discarded).
        with Session(["--websocket-url", UNREACHABLE_WS], size=(24, 80), new_session=False) as s:
            s.wait_for_raw_mode()
            s.read_until("alerts (standard)")
            s.proc.send_signal(signal.SIGTSTP)
            deadline = time.monotonic() + 5
            while self.state(s) != "T":
                self.assertLess(time.monotonic(), deadline, "the program did not stop")
                s.read_for(0.02)
            self.assertTrue(s.terminal_restored())
            self.assertEqual(re.findall(rb"\x1b\[\?7([hl])", s.screen)[-1], b"h")
            self.assertNotIn(b"\x1b[H\x1b[2J", s.screen)
            s.proc.send_signal(signal.SIGCONT)
            s.wait_for_raw_mode()
            s.read_until(b"\x1b[H\x1b[2J")  # drawn afresh on a cleared screen
            cleared = s.screen.rfind(b"\x1b[2J")
            deadline = time.monotonic() + 5
            while b"alerts (standard)" not in s.screen[cleared:]:
                self.assertLess(time.monotonic(), deadline, "no table after the continue")
                s.read_for(0.05)
            s.send("q")
            self.assertEqual(s.wait(), 0)
            self.assertTrue(s.terminal_restored())

    @staticmethod
    def state(session):
        with open(f"/proc/{session.proc.pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]


if __name__ == "__main__":
    unittest.main()
