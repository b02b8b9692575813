"""The program against the local feed, end to end under a pseudo-terminal."""

import re
import unittest

from harness import Feed, Session, held_alerts, wait_for_held_alerts


class LiveTable(unittest.TestCase):
    def test_the_table_fills_with_the_feed_alerts(self):
        with Feed("--rate", "40/s") as feed, Session(["--websocket-url", feed.url, "-n", "5"]) as s:
            s.wait_for_raw_mode()
            s.read_until("alerts (standard)")
            self.assertGreaterEqual(wait_for_held_alerts(s, 8), 8)
            # Alert rows: time, kind code, symbol, price.
            row = re.compile(rb"\(\d\d:\d\d:\d\d\)\x1b\[0m  \x1b\[\d+m[HLVTBSMOFRD]\x1b\[0m \x1b\[\d+m[A-Z]+ *\x1b\[0m +\$\d+\.\d\d")
            self.assertTrue(row.search(s.screen), s.screen[-600:])
            s.send("q")
            self.assertEqual(s.wait(), 0)
            self.assertTrue(s.terminal_restored())
            log = s.log_text()
            self.assertIn(" INFO WebSocket connected (status: 101 Switching Protocols, TCP keepalive: enabled)\n", log)
            self.assertIn(" INFO Shutdown signal received, closing WebSocket\n", log)

    def test_quit_during_a_flood_ends_at_once(self):
        # With 200 rows a frame the table is drawn far slower than the feed sends, so the event queue
        # is full, and the consumer waits for room, when q arrives.
        with Feed("--max", "--count", "2000000") as feed, Session(["--websocket-url", feed.url, "-n", "200"]) as s:
            s.wait_for_raw_mode()
            s.read_until("alerts (standard)")
            s.read_for(1.0)
            self.assertGreater(held_alerts(s.screen), 0)
            s.send("q")
            self.assertEqual(s.wait(timeout=5), 0)
            self.assertTrue(s.terminal_restored())


if __name__ == "__main__":
    unittest.main()
