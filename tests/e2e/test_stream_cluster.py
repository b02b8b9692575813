"""The stream source on a three-node RabbitMQ cluster (scripts/broker cluster, in ORLENTA_CLUSTER_DIR or a
directory of its own): every alert shown once and in order while the terminal's node is stopped, killed
or frozen; a quit during a resume; the resume age; a stream read on another node than the one first
reached; and a broker without streams."""

import contextlib
import json
import os
import subprocess
import tempfile
import threading
import time
import unittest

import pika

from confirmed_publisher import ConfirmedPublisher, evaluated_alert
from harness import FEED_BIN, Session, wait_for_log
from test_cluster import SCRIPT, ClusterCase


def recorded_symbols(path):
    """The symbols of the alerts a terminal recorded, in order."""
    try:
        with open(path) as f:
            return [json.loads(json.loads(line)["message"])["symbol"] for line in f if line.strip()]
    except FileNotFoundError:
        return []


class FlowingPublisher:
    """Numbered alerts ("S00001", ...) about a hundred a second on a thread of its own, each confirmed by
    the cluster, moving to the next node by itself; `stop` returns the symbols published, in order."""

    def __init__(self, cluster, exchange, prefix):
        up = cluster.up()[0]
        self.publisher = ConfirmedPublisher(cluster.urls[up:] + cluster.urls[:up], exchange, give_up_after=90)
        self.prefix = prefix
        self.published = []
        self.stopping = threading.Event()
        self.failure = None
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()

    def _run(self):
        try:
            while not self.stopping.is_set():
                symbol = f"{self.prefix}{len(self.published) + 1:05d}"
                self.publisher.publish(evaluated_alert(symbol))
                self.published.append(symbol)
                self.stopping.wait(0.01)
        except Exception as error:  # reported by stop()
            self.failure = error

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=120)
        self.publisher.close()
        if self.failure:
            raise AssertionError(f"the publisher gave up: {self.failure!r}")
        return list(self.published)


class StreamSourceTest(ClusterCase):
    def test_the_stream_source_shows_every_alert_once_in_order_while_its_node_is_stopped_killed_or_frozen(self):
        # Alerts flow throughout from a publisher that fails over by itself and sends again what it
        # had no confirm for (so the stream may hold a body twice); the terminal resumes by offset.
        exchange = "vembrolix.watchlist.updates"
        stream = f"{exchange}.history"
        recording = os.path.join(tempfile.mkdtemp(prefix="orlenta-e2e-"), "record.jsonl")
        publisher = FlowingPublisher(self.cluster, exchange, "S")
        with self.terminal(exchange, "quorum", source="stream", args=["--record", recording]) as s:
            publisher.start()
            for round_number, outage in enumerate(("stop", "kill", "freeze")):
                s.read_for(1)
                lost = self.node_from_log(s)
                getattr(self.cluster, outage)(lost)
                deadline = time.monotonic() + 40
                while s.log_text().count(f"INFO Consuming again from {stream} after ") <= round_number:
                    self.assertLess(time.monotonic(), deadline, s.log_text())
                    s.read_for(0.2)
                s.read_for(1)
                self.cluster.bring_back(lost)
            published = publisher.stop()
            deadline = time.monotonic() + 20
            while recorded_symbols(recording)[-1:] != published[-1:] and time.monotonic() < deadline:
                s.read_for(0.2)
            s.send("q")
            self.assertEqual(s.wait(), 0)
            shown = recorded_symbols(recording)
            self.assertGreater(len(published), 300)
            self.assertEqual(shown, published)  # every one, in order, none twice
            self.assertNotIn(" WARN ", s.log_text().replace(" WARN RabbitMQ connection is dead", ""))

    def test_a_quit_while_the_stream_source_resumes_ends_within_a_second(self):
        # Two hundred rows a frame draw slowly: the backlog of the outage takes seconds to show.
        exchange = "vembrolix.watchlist.commands"
        stream = f"{exchange}.history"
        with self.terminal(exchange, "quorum", source="stream", args=["-n", "200"]) as s:
            lost = self.node_from_log(s)
            self.cluster.stop(lost)
            up = self.cluster.up()[0]
            feed = subprocess.run([FEED_BIN, "amqp", "--exchange", exchange, "--max", "--count", "20000"],
                                  env=dict(os.environ, RABBITMQ_URL=self.cluster.urls[up]), capture_output=True,
                                  timeout=60)
            self.assertEqual(feed.returncode, 0, feed.stderr)
            wait_for_log(s, f"INFO Consuming again from {stream} after ", timeout=30)
            s.read_for(0.3)
            s.send("q")
            self.assertEqual(s.wait(timeout=1), 0)
            self.assertTrue(s.terminal_restored())

    def test_after_an_outage_longer_than_the_resume_age_the_older_alerts_are_skipped_and_counted(self):
        exchange = "vembrolix.volume-acceleration"
        node = self.cluster.up()[0]
        # Only that node's URL: the terminal is away until the node is back, well over the 5 s.
        with self.terminal(exchange, "quorum", source="stream", urls=[self.cluster.urls[node]],
                           extra='resume_max_age = "5s"\n') as s:
            self.cluster.publish(["SEEN"], exchange)
            s.read_until("SEEN")
            self.cluster.stop(node)
            self.cluster.publish(["OLD1", "OLD2", "OLD3"], exchange)
            s.read_for(7)  # older than the resume age by the time the terminal is back
            self.cluster.start(node)
            deadline = time.monotonic() + 40
            while s.log_text().count("INFO Connected to RabbitMQ, consuming from ") < 2:
                self.assertLess(time.monotonic(), deadline, s.log_text())
                s.read_for(0.2)
            self.cluster.publish(["NEW1", "NEW2"], exchange)
            wait_for_log(s, f"INFO Resumed reading {exchange}.history at the alerts of the last 5s: "
                            "3 older alerts skipped\n", timeout=20)
            s.read_until("NEW2")
            self.assertNotIn(b"OLD", s.screen)
            s.send("q")
            self.assertEqual(s.wait(), 0)

    def test_a_stream_without_a_member_on_the_terminals_node_is_read_on_the_next_one(self):
        # A stream of one member, on one node: a terminal that reaches another node first hears that
        # the stream "does not have a replica on the local node" there, and moves to the next node
        # instead of asking the same one again and again.
        exchange = "vembrolix.scanner"
        stream = f"{exchange}.history"
        with contextlib.closing(pika.BlockingConnection(pika.URLParameters(self.cluster.urls[0]))) as c:
            c.channel().queue_declare(stream, durable=True, arguments={
                "x-queue-type": "stream", "x-max-age": "24h", "x-initial-cluster-size": 1})
        try:
            leader = self.cluster.ctl("list_queues", "-q", "--no-table-headers", "name", "leader")
            member = next(k for k in range(3) if f"{stream}\t{self.node_name(k)}" in leader)
            other = (member + 1) % 3
            with self.terminal(exchange, "quorum", source="stream",
                               urls=[self.cluster.urls[other], self.cluster.urls[member]]) as s:
                if "does not have a replica" not in s.log_text():
                    # It took the member's node first (a start shuffles the nodes): cut off, it comes
                    # back through the other one.
                    for pid in self.cluster.ctl("list_connections", "-q", "--no-table-headers", "pid").split():
                        self.cluster.ctl("close_connection", pid, "to the other node")
                    deadline = time.monotonic() + 30
                    while s.log_text().count("INFO Connected to RabbitMQ, consuming from ") < 2:
                        self.assertLess(time.monotonic(), deadline, s.log_text())
                        s.read_for(0.2)
                log = s.log_text()
                self.assertEqual(log.count("does not have a replica on the local node"), 1, log)
                moved = log[log.index("does not have a replica on the local node"):]
                self.assertIn(f" INFO Reconnecting to RabbitMQ node: amqp://orlenta@127.0.0.1:"
                              f"{self.cluster.port(member)}/\n", moved)
                self.cluster.publish(["ONEMEMBER"], exchange)
                s.read_until("ONEMEMBER")
                s.send("q")
                self.assertEqual(s.wait(), 0)
        finally:
            with contextlib.closing(pika.BlockingConnection(pika.URLParameters(self.cluster.urls[0]))) as c:
                c.channel().queue_delete(stream)

    def node_name(self, k):
        with open(os.path.join(self.cluster.node_dir(k), "node_name")) as f:
            return f.read().strip()


class NoStreamSupportTest(unittest.TestCase):
    def test_the_stream_source_on_a_broker_without_streams_stops_at_start_with_the_reason(self):
        # A broker whose stream feature is off, as one before RabbitMQ 3.9 has none.
        flags = "implicit_default_bindings,maintenance_mode_status,quorum_queue,user_limits,virtual_host_metadata"
        with tempfile.TemporaryDirectory(prefix="orlenta-no-stream-") as directory:
            subprocess.run([SCRIPT, "start", directory], check=True, stdout=subprocess.DEVNULL,
                           env=dict(os.environ, RABBITMQ_FEATURE_FLAGS=flags))
            try:
                with open(os.path.join(directory, "url")) as f:
                    url = f.read().strip()
                config = f'[agent]\n[display]\n[rabbitmq]\nurl = "{url}"\nsource = "stream"\n'
                with Session([], config_text=config) as s:
                    self.assertEqual(s.wait(timeout=30), 1)
                    self.assertTrue(s.terminal_restored())
                    self.assertIn("\nOrlenta stopped\nError: Failed to set up the stream source\n\nCaused by:\n"
                                  "    RabbitMQ error: Failed to declare stream vembrolix.alerts.evaluated.history: ",
                                  s.stderr)
                    self.assertIn("the corresponding feature flag is disabled", s.stderr)
            finally:
                subprocess.run([SCRIPT, "stop", directory], stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    unittest.main()
