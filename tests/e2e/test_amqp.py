"""The AMQP transport end to end: the program under a pseudo-terminal against the test broker (the one
the CTest fixture starts, found through ORLENTA_BROKER_DIR) and orlenta-feed amqp publishing to it."""

import json
import os
import subprocess
import tempfile
import unittest

from harness import FEED_BIN, Session, held_alerts, wait_for_log

BROKER_DIR = os.environ.get("ORLENTA_BROKER_DIR")
FIXTURE = os.path.join(os.path.dirname(__file__), "..", "fixtures", "evaluated_full.json")
QUEUE = "vembrolix.alerts.evaluated.orlenta-terminal"


def read(name):
    with open(os.path.join(BROKER_DIR, name)) as f:
        return f.read().strip()


def alert_with_symbol(symbol):
    with open(FIXTURE) as f:
        alert = json.load(f)
    alert["symbol"] = symbol
    return json.dumps(alert)


def feed_env(url):
    return dict(os.environ, RABBITMQ_URL=url)


def feed(url, *args):
    """Runs orlenta-feed amqp to its end (it stops after --count alerts or the replay file)."""
    done = subprocess.run([FEED_BIN, "amqp", *args], env=feed_env(url), capture_output=True, text=True,
                          timeout=60)
    if done.returncode != 0:
        raise AssertionError(f"the feed failed: {done.stderr}")
    return done.stdout


@unittest.skipUnless(BROKER_DIR, "no broker: run through ctest (the rabbitmq_broker fixture)")
class AmqpEndToEnd(unittest.TestCase):
    def setUp(self):
        self.url = read("url")
        self.password = read("password")

    def config(self, exchange="vembrolix.alerts.evaluated", lines=5):
        return (f'[agent]\n[display]\ndisplay_lines = {lines}\n'
                f'[rabbitmq]\nurl = "{self.url}"\nalerts_exchange = "{exchange}"\n')

    def test_alerts_from_the_broker_fill_the_table_and_a_bad_one_is_skipped(self):
        with Session([], config_text=self.config()) as s, tempfile.NamedTemporaryFile("w", suffix=".jsonl") as replay:
            s.wait_for_raw_mode()
            s.read_until("alerts (standard)")
            wait_for_log(s, f"Connected to RabbitMQ, consuming from {QUEUE}\n")

            replay.write("\n".join([alert_with_symbol("ZZGDA"), "not an alert", alert_with_symbol("ZZGDB")]) + "\n")
            replay.flush()
            self.assertIn("sent 3 alerts", feed(self.url, "--replay", replay.name, "--rate", "50/s"))
            s.read_until("ZZGDB")
            self.assertIn(b"ZZGDA", s.screen)
            wait_for_log(s, "ERROR Failed to parse evaluated alert: ")

            # Every kind of alert from the synthetic feed; each one shows.
            self.assertIn("sent 40 alerts", feed(self.url, "--rate", "400/s", "--count", "40"))
            for _ in range(100):
                if held_alerts(s.screen) >= 42:
                    break
                s.read_for(0.1)
            self.assertEqual(held_alerts(s.screen), 42)

            s.send("q")
            self.assertEqual(s.wait(), 0)
            self.assertTrue(s.terminal_restored())
            port = self.url.rsplit(":", 1)[1].split("/")[0]
            self.assertIn(f"Connection: RabbitMQ (amqp://orlenta@127.0.0.1:{port}/)\n", s.stderr)
            self.assertTrue(s.stderr.endswith("\nOrlenta stopped\n"), s.stderr)
            log = s.log_text()
            self.assertIn(" INFO Consumer created for queue: orlenta-terminal\n", log)
            self.assertIn(" INFO Shutdown signal received\n", log)
            for shown in (s.stderr, log, s.screen.decode(errors="replace")):
                self.assertNotIn(self.password, shown)

    def test_quit_while_the_broker_floods_the_table_ends_at_once(self):
        # With 200 rows a frame the table is drawn far slower than alerts arrive: the event channel is
        # full and the consumer waits for room, with deliveries unacknowledged, when q arrives.
        with Session(["-n", "200"], config_text=self.config()) as s:
            s.wait_for_raw_mode()
            wait_for_log(s, f"Connected to RabbitMQ, consuming from {QUEUE}\n")
            flood = subprocess.Popen([FEED_BIN, "amqp", "--max", "--count", "20000"], env=feed_env(self.url),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                for _ in range(100):
                    if held_alerts(s.screen) > 0:
                        break
                    s.read_for(0.1)
                self.assertGreater(held_alerts(s.screen), 0)
                s.send("q")
                self.assertEqual(s.wait(timeout=5), 0)
                self.assertTrue(s.terminal_restored())
            finally:
                flood.wait(timeout=60)

    def test_a_queue_set_up_failure_ends_the_program_with_its_reason(self):
        with Session([], config_text=self.config(exchange="orlenta.e2e.unknown")) as s:
            self.assertEqual(s.wait(), 1)
            self.assertTrue(s.terminal_restored())
            self.assertIn(
                "\nOrlenta stopped\nError: Failed to setup fanout consumer queue\n\nCaused by:\n"
                "    RabbitMQ error: Unknown exchange 'orlenta.e2e.unknown'. Exchange must be declared in "
                "KNOWN_EXCHANGES whitelist", s.stderr)
            self.assertIn(" ERROR Failed to setup fanout consumer queue: RabbitMQ error: Unknown exchange ",
                          s.log_text())


if __name__ == "__main__":
    unittest.main()
