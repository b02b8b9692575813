"""What comes from outside, as a careless or hostile peer sends it: the real program under a
pseudo-terminal against a WebSocket server of the test's own."""

import os
import re
import unittest

from harness import Session, WsPeer, wait_for_log

SUMMARY = re.compile(r" WARN Log: (\d+) lines like \"([^\"]*)\" left out in \d+\.\ds\n")


class Flood(unittest.TestCase):
    def test_a_flood_of_bad_messages_leaves_its_first_lines_and_a_count_in_the_log(self):
        with WsPeer() as peer, Session(["--websocket-url", peer.url]) as s:
            s.wait_for_raw_mode()
            self.assertEqual(peer.command(cmd="wait_connection")["event"], "connection")
            flooded = peer.command(cmd="flood", texts=["", "x"], seconds=3)
            self.assertEqual(flooded["event"], "flooded")
            wait_for_log(s, " left out in ")
            s.send("q")
            self.assertEqual(s.wait(timeout=5), 0)
            log = s.log_text()
            bad = [line for line in log.splitlines() if " WARN Failed to parse WebSocket message: " in line]
            self.assertGreaterEqual(len(bad), 100)  # the first ones, one line each, as they came
            left_out = sum(int(count) for count, _ in SUMMARY.findall(log))
            self.assertGreater(left_out, 0)
            self.assertLess(len(log), 256 * 1024)


if __name__ == "__main__":
    unittest.main()
