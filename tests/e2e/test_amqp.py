"""The AMQP transport end to end: the program under a pseudo-terminal against the test broker (the one
the CTest fixture starts, found through ORLENTA_BROKER_DIR) and orlenta-feed amqp publishing to it."""

import json
import os
import re
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import unittest

from harness import FEED_BIN, Session, wait_for_held_alerts, wait_for_log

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


class SilencedRelay:
    """Relays one client connection to the broker until the client asks its first queue or exchange
    question (an AMQP method of class 40 or 50): from then on the broker's answers are held back, as a
    broker that stops answering mid-session would. The broker itself keeps serving everyone else."""

    def __init__(self, broker_port):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.broker_port = broker_port
        self.silenced = threading.Event()
        self.sockets = [self.listener]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        broker = socket.create_connection(("127.0.0.1", self.broker_port))
        self.sockets += [client, broker]
        threading.Thread(target=self._pump, args=(broker, client, False), daemon=True).start()
        self._pump(client, broker, True)

    def _pump(self, source, sink, from_client):
        pending = b""
        while True:
            try:
                data = source.recv(65536)
            except OSError:
                return
            if not data:
                return
            if from_client:
                pending += data
                # Frames after the 8-byte protocol header: type, channel, size, payload, end octet.
                offset = 8 if pending.startswith(b"AMQP") else 0
                while len(pending) >= offset + 7:
                    kind, _, size = struct.unpack(">BHI", pending[offset:offset + 7])
                    if len(pending) < offset + 8 + size:
                        break
                    if kind == 1 and struct.unpack(">H", pending[offset + 7:offset + 9])[0] in (40, 50):
                        self.silenced.set()
                    pending = pending[offset + 8 + size:]
                    offset = 0
            if from_client or not self.silenced.is_set():
                try:
                    sink.sendall(data)
                except OSError:
                    return

    def close(self):
        for sock in self.sockets:
            sock.close()


class CuttableRelay:
    """Relays client connections to the broker until `cut()`, which drops them and refuses new ones
    until `restore()`: a broker out of reach for as long as the test wants, while it keeps its queues."""

    def __init__(self, broker_port):
        self.broker_port = broker_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.sockets = []
        self.lock = threading.Lock()
        self._serve_on(self.listener)

    def _serve_on(self, listener):
        threading.Thread(target=self._serve, args=(listener,), daemon=True).start()

    def _serve(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            broker = socket.create_connection(("127.0.0.1", self.broker_port))
            with self.lock:
                self.sockets += [client, broker]
            for source, sink in ((client, broker), (broker, client)):
                threading.Thread(target=self._pump, args=(source, sink), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        while True:
            try:
                data = source.recv(65536)
                if not data:
                    break
                sink.sendall(data)
            except OSError:
                break
        for sock in (source, sink):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self):
        # A thread blocked in accept() keeps a merely closed listener open: shut it down first.
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()
        with self.lock:
            for sock in self.sockets:
                try:
                    sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                sock.close()
            self.sockets = []

    def restore(self):
        self.listener = socket.create_server(("127.0.0.1", self.port))
        self._serve_on(self.listener)

    def close(self):
        self.cut()


@unittest.skipUnless(BROKER_DIR, "no broker: run through ctest (the rabbitmq_broker fixture)")
class AmqpEndToEnd(unittest.TestCase):
    def setUp(self):
        self.url = read("url")
        self.password = read("password")

    def config(self, exchange="vembrolix.alerts.evaluated", lines=5, source="queue"):
        return (f'[agent]\n[display]\ndisplay_lines = {lines}\n'
                f'[rabbitmq]\nurl = "{self.url}"\nalerts_exchange = "{exchange}"\nsource = "{source}"\n')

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
            self.assertEqual(wait_for_held_alerts(s, 42), 42)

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

    def test_terminals_started_together_each_claim_a_queue_of_their_own(self):
        # Started at the same moment, several find the same candidate without consumers: only one may
        # consume from it (the others go on to the next), or each would get a share of its alerts.
        exchange = "vembrolix.bars"  # its own: no other test's terminal holds its queues
        sessions = []
        try:
            for _ in range(6):
                sessions.append(Session([], config_text=self.config(exchange, lines=3)))
            for s in sessions:
                wait_for_log(s, f"Connected to RabbitMQ, consuming from {exchange}.orlenta-terminal", timeout=30)
            queues = [re.findall(r" INFO Consuming from queue: (\S+)\n", s.log_text())[-1] for s in sessions]
            self.assertEqual(len(set(queues)), len(sessions), queues)
            self.assertIn("sent 10 alerts", feed(self.url, "--exchange", exchange, "--rate", "200/s", "--count", "10"))
            for s in sessions:
                self.assertEqual(wait_for_held_alerts(s, 10), 10, s.log_text())
            for s in sessions:
                s.send("q")
            for s in sessions:
                self.assertEqual(s.wait(), 0)
        finally:
            for s in sessions:
                s.close()

    def test_after_an_outage_the_terminal_says_how_many_alerts_expired_while_it_was_away(self):
        exchange = "vembrolix.config.updates"  # its own queue and dead-letter queue
        relay = CuttableRelay(int(read("amqp_port")))
        url = self.url.replace(f":{read('amqp_port')}/", f":{relay.port}/")
        config = (f'[agent]\n[display]\ndisplay_lines = 3\n'
                  f'[rabbitmq]\nurl = "{url}"\nalerts_exchange = "{exchange}"\n')
        try:
            with Session([], config_text=config) as s:
                s.wait_for_raw_mode()
                wait_for_log(s, f"Connected to RabbitMQ, consuming from {exchange}.orlenta-terminal\n")
                relay.cut()
                wait_for_log(s, " INFO Reconnecting to RabbitMQ...")  # the first attempt finds no broker
                # Published while the terminal is away: more than 5 s old when it is back, so expired.
                self.assertIn("sent 4 alerts", feed(self.url, "--exchange", exchange, "--rate", "100/s",
                                                    "--count", "4"))
                s.read_for(5.5)
                relay.restore()
                wait_for_log(s, f" WARN 4 alerts expired while away from {exchange}.orlenta-terminal "
                             f"(moved to its dead-letter queue {exchange}.orlenta-terminal.dlq)\n", timeout=20)
                self.assertEqual(s.log_text().count("alerts expired while away"), 1)
                s.send("q")
                self.assertEqual(s.wait(), 0)
        finally:
            relay.close()

    def test_deliveries_are_recorded_as_they_came_and_replay_without_the_broker(self):
        exchange = "vembrolix.alerts.enriched"  # its own exchange: no other test's consumer holds it
        with tempfile.TemporaryDirectory(prefix="orlenta-e2e-") as tmp:
            recording = os.path.join(tmp, "amqp.jsonl")
            bodies = [alert_with_symbol("ZZRECA"), "not an alert", alert_with_symbol("ZZRECB")]
            sent = os.path.join(tmp, "bodies.jsonl")
            with open(sent, "w") as f:
                f.write("\n".join(bodies) + "\n")
            with Session(["--record", recording], config_text=self.config(exchange)) as s:
                s.wait_for_raw_mode()
                wait_for_log(s, f"Connected to RabbitMQ, consuming from {exchange}.orlenta-terminal\n")
                feed(self.url, "--exchange", exchange, "--replay", sent, "--rate", "50/s")
                s.read_until("ZZRECB")
                s.send("q")
                self.assertEqual(s.wait(), 0)
            with open(recording) as f:
                lines = [json.loads(line) for line in f]
            self.assertEqual([line["message"] for line in lines], bodies)  # the bad one too
            self.assertEqual({line["transport"] for line in lines}, {"amqp"})
            with Session(["--replay", recording, "--speed", "max"], config_text=self.config(exchange)) as s:
                s.wait_for_raw_mode()
                s.read_until("REPLAY ENDED")
                self.assertIn(b"ZZRECA", s.screen)
                self.assertIn(b"ZZRECB", s.screen)
                wait_for_log(s, "ERROR Replay: failed to parse evaluated alert: ")
                self.assertNotIn("Connected to RabbitMQ", s.log_text())
                s.send("q")
                self.assertEqual(s.wait(), 0)
            # The feed publishes a recording's bodies.
            with Session([], config_text=self.config(exchange)) as s:
                s.wait_for_raw_mode()
                wait_for_log(s, f"Connected to RabbitMQ, consuming from {exchange}.orlenta-terminal\n")
                self.assertIn("sent 3 alerts", feed(self.url, "--exchange", exchange, "--replay", recording,
                                                    "--speed", "max"))
                s.read_until("ZZRECB")
                s.send("q")
                self.assertEqual(s.wait(), 0)

    def test_a_terminal_catching_up_shows_the_stored_alerts_once_then_the_live_ones(self):
        # Per source, an exchange of its own: the stream keeps every alert published to it.
        for source, exchange, consumes_from, caught_up in (
                # Its queue, taken over again at once, holds the stored alerts too: each is shown once.
                ("queue", "vembrolix.candles", "orlenta-terminal", r"\d+ alerts in \d+\.\ds \([^)]+\), then \d+"),
                # One reading brings the history, then the live alerts: none is held.
                ("stream", "vembrolix.pattern-alerts", "vembrolix.pattern-alerts.history",
                 r"\d+ alerts in \d+\.\ds \(met the live alerts\), then 0"),
        ):
            with self.subTest(source=source):
                self.catch_up_shows_the_stored_alerts_once_then_the_live_ones(source, exchange, consumes_from,
                                                                              caught_up)

    def catch_up_shows_the_stored_alerts_once_then_the_live_ones(self, source, exchange, consumes_from, caught_up):
        history = f"{exchange}.history"
        config = self.config(exchange, lines=8, source=source)
        # Symbols of this run only: the broker keeps the stream between runs on one machine.
        stored = [f"C{os.getpid() % 10000:04d}{letter}" for letter in "ABC"]
        live = f"C{os.getpid() % 10000:04d}L"
        with tempfile.TemporaryDirectory(prefix="orlenta-e2e-") as tmp:
            # The first terminal that wants a catch-up creates the stream.
            with Session(["--backfill", "30m"], config_text=config) as s:
                s.wait_for_raw_mode()
                wait_for_log(s, f" INFO Declared stream {history} (max age 24h)\n")
                # Bound right after the declaration: a quit between the two leaves it unbound.
                wait_for_log(s, f" INFO Bound queue {history} to exchange {exchange}\n")
                self.assertIn(f" INFO Catching up from stream {history}: the last 30m\n", s.log_text())
                self.assertIn(f" INFO Consumer created for queue: {consumes_from}\n", s.log_text())
                s.send("q")
                self.assertEqual(s.wait(), 0)
            sent = os.path.join(tmp, "stored.jsonl")
            with open(sent, "w") as f:
                f.write("\n".join(alert_with_symbol(symbol) for symbol in stored) + "\n")
            feed(self.url, "--exchange", exchange, "--replay", sent, "--rate", "100/s")
            with Session(["--backfill", "30m"], config_text=config) as s:
                s.wait_for_raw_mode()
                s.read_until(stored[-1])
                one = os.path.join(tmp, "live.jsonl")
                with open(one, "w") as f:
                    f.write(alert_with_symbol(live) + "\n")
                feed(self.url, "--exchange", exchange, "--replay", one)
                s.read_until(live)
                wait_for_log(s, f" INFO Caught up from stream {history}: ")
                self.assertRegex(s.log_text(), f" INFO Caught up from stream {re.escape(history)}: {caught_up} "
                                               "live alerts held meanwhile\n")
                s.read_for(0.5)
                last_frame = s.screen[s.screen.rindex("┌─ ALERTS".encode()):].decode(errors="replace")
                symbols = [symbol for line in last_frame.splitlines() for symbol in [*stored, live]
                           if symbol in line]
                self.assertEqual(symbols, [live, *reversed(stored)], last_frame)
                s.send("q")
                self.assertEqual(s.wait(), 0)

    def test_the_nodes_of_a_cluster_with_one_dead_node_connect_and_show_alerts(self):
        # Each start takes the nodes in an order of its own: the dead one is passed over when it comes
        # first, and never tried when it does not.
        dead = f"amqp://orlenta:{self.password}@127.0.0.1:1/"
        # An exchange (and so a queue) of its own: the other tests' queue may still hold a flood that
        # keeps the broker busy with it.
        exchange = "vembrolix.alerts.enriched"
        config = (f'[agent]\n[display]\ndisplay_lines = 5\n'
                  f'[rabbitmq]\nurl = ["{dead}", "{self.url}"]\nalerts_exchange = "{exchange}"\n')
        with Session([], config_text=config) as s:
            s.wait_for_raw_mode()
            wait_for_log(s, f"Connected to RabbitMQ, consuming from {exchange}.orlenta-terminal\n", timeout=30)
            self.assertIn("sent 3 alerts", feed(self.url, "--exchange", exchange, "--rate", "100/s", "--count", "3"))
            self.assertEqual(wait_for_held_alerts(s, 3), 3)
            s.send("q")
            self.assertEqual(s.wait(), 0)
            self.assertTrue(s.terminal_restored())
            self.assertRegex(s.stderr, r"Connection: RabbitMQ \(amqp://orlenta@127\.0\.0\.1:\d+/, \+1 more\)\n")
            for shown in (s.stderr, s.log_text(), s.screen.decode(errors="replace")):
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
                self.assertGreater(wait_for_held_alerts(s, 1), 0)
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

    def test_interrupt_while_a_broker_request_goes_unanswered_ends_at_once(self):
        # The connection is made, then the queue set-up's first request never gets its answer (the
        # client would wait 10 s for it): the quit cancels it and the program ends at once, as always.
        relay = SilencedRelay(int(read("amqp_port")))
        try:
            url = self.url.replace(f":{read('amqp_port')}/", f":{relay.port}/")
            with Session([], config_text=f'[agent]\n[display]\n[rabbitmq]\nurl = "{url}"\n') as s:
                self.assertTrue(relay.silenced.wait(10))
                wait_for_log(s, " INFO Connected to RabbitMQ\n")
                s.read_for(0.2)
                s.proc.send_signal(signal.SIGINT)
                self.assertEqual(s.wait(timeout=5), 0)
                self.assertTrue(s.stderr.endswith("\nOrlenta stopped\n"), s.stderr)
                self.assertNotIn("Error:", s.stderr)
                self.assertTrue(s.terminal_restored())
                self.assertNotIn("Tasks still running", s.log_text())
        finally:
            relay.close()


if __name__ == "__main__":
    unittest.main()
