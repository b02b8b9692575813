"""The AMQP transport on a three-node RabbitMQ cluster (scripts/broker cluster, in ORLENTA_CLUSTER_DIR or a
directory of its own): the program under a pseudo-terminal with every node's URL fails over when the node
it is on is stopped, killed or frozen, and a quit during a failover ends at once."""

import os
import re
import signal
import subprocess
import tempfile
import time
import unittest

from confirmed_publisher import ConfirmedPublisher, evaluated_alert
from harness import Session, wait_for_held_alerts, wait_for_log

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "broker")
NODES = 3


class Cluster:
    def __init__(self, directory, start=True):
        """A fresh cluster in `directory`; with `start` false, the one running there already."""
        self.dir = directory
        if start:
            subprocess.run([SCRIPT, "cluster", str(NODES), directory], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(directory, "urls")) as f:
            self.urls = f.read().strip().split(",")
        with open(os.path.join(directory, "password")) as f:
            self.password = f.read().strip()
        self.down = {}  # node -> "stopped" or "frozen"

    def node_dir(self, k):
        return os.path.join(self.dir, f"node{k + 1}")

    def port(self, k):
        with open(os.path.join(self.node_dir(k), "amqp_port")) as f:
            return int(f.read())

    def pid(self, k):
        with open(os.path.join(self.node_dir(k), "broker.pid")) as f:
            return int(f.read())

    def up(self):
        return [k for k in range(NODES) if k not in self.down]

    def ctl(self, *args):
        done = subprocess.run([SCRIPT, "ctl", self.node_dir(self.up()[0]), *args], capture_output=True,
                              text=True, timeout=60)
        return done.stdout

    def nodes_with_clients(self):
        """The nodes that client connections are on (their names show the node's AMQP port)."""
        listing = self.ctl("list_connections", "-q", "--no-table-headers", "name")
        ports = {int(port) for port in re.findall(r"-> 127\.0\.0\.1:(\d+)", listing)}
        return [k for k in range(NODES) if self.port(k) in ports]

    def stop(self, k):
        subprocess.run([SCRIPT, "stop", self.node_dir(k)], check=True, stdout=subprocess.DEVNULL)
        self.down[k] = "stopped"

    def kill(self, k):
        os.killpg(self.pid(k), signal.SIGKILL)
        self.down[k] = "stopped"

    def freeze(self, k):
        os.killpg(self.pid(k), signal.SIGSTOP)
        self.down[k] = "frozen"

    def thaw(self, k):
        os.killpg(self.pid(k), signal.SIGCONT)
        del self.down[k]

    def start(self, k):
        subprocess.run([SCRIPT, "start", self.node_dir(k)], check=True, stdout=subprocess.DEVNULL)
        del self.down[k]

    def bring_back(self, k):
        if self.down[k] == "frozen":
            self.thaw(k)
        else:
            self.start(k)

    def publish(self, symbols, exchange):
        """Publishes an alert per symbol, each confirmed by the cluster, starting at a node that is up."""
        up = self.up()[0]
        publisher = ConfirmedPublisher(self.urls[up:] + self.urls[:up], exchange)
        try:
            for symbol in symbols:
                publisher.publish(evaluated_alert(symbol))
        finally:
            publisher.close()

    def close(self):
        for k in range(NODES):
            if os.path.exists(os.path.join(self.node_dir(k), "broker.pid")):
                try:
                    os.killpg(self.pid(k), signal.SIGCONT)
                except ProcessLookupError:
                    pass
        subprocess.run([SCRIPT, "stop", self.dir], stdout=subprocess.DEVNULL)


class ClusterCase(unittest.TestCase):
    """A cluster of its own for the class's tests, every node up again after each."""

    @classmethod
    def setUpClass(cls):
        directory = os.environ.get("ORLENTA_CLUSTER_DIR")
        cls.scratch = None if directory else tempfile.TemporaryDirectory(prefix="orlenta-cluster-")
        cls.cluster = Cluster(directory or cls.scratch.name)

    @classmethod
    def tearDownClass(cls):
        cls.cluster.close()
        if cls.scratch:
            cls.scratch.cleanup()

    def tearDown(self):
        # Every node up again for the next test.
        for k in list(self.cluster.down):
            self.cluster.bring_back(k)

    def terminal(self, exchange, queue_type, source="queue", urls=None, args=(), extra=""):
        """The program on every node's URL (or those given), once it consumes from its queue (or, with
        the stream source, from the exchange's history stream)."""
        urls = ", ".join(f'"{url}"' for url in (urls or self.cluster.urls))
        config = (f"[agent]\n[display]\ndisplay_lines = 5\n"
                  f'[rabbitmq]\nurl = [{urls}]\nalerts_exchange = "{exchange}"\nqueue_type = "{queue_type}"\n'
                  f'heartbeat_s = 2\nsource = "{source}"\n{extra}')
        session = Session(list(args), config_text=config)
        consuming = f"{exchange}.history" if source == "stream" else f"{exchange}.orlenta-terminal"
        try:
            session.wait_for_raw_mode()
            wait_for_log(session, f"Connected to RabbitMQ, consuming from {consuming}\n", timeout=30)
        except BaseException:
            session.close()
            raise
        return session

    def terminal_node(self, session):
        """The node the program is connected to (it is the only client between publishes)."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            nodes = self.cluster.nodes_with_clients()
            if len(nodes) == 1:
                return nodes[0]
            session.read_for(0.2)
        raise AssertionError(f"no single client connection: {self.cluster.nodes_with_clients()}")

    def node_from_log(self, session):
        """The node the program is connected to, by its log (other clients may be connected too)."""
        trying = current = None
        for line in session.log_text().splitlines():
            found = re.search(r"(?:Connecting to RabbitMQ: |Reconnecting to RabbitMQ node: )\S+:(\d+)/", line)
            if found:
                trying = int(found.group(1))
            elif line.endswith(" INFO Connected to RabbitMQ") or "Successfully reconnected" in line:
                current = trying
        return next(k for k in range(NODES) if self.cluster.port(k) == current)


class ClusterTest(ClusterCase):
    def test_a_terminal_on_quorum_queues_keeps_showing_alerts_while_its_node_is_stopped_killed_or_frozen(self):
        exchange = "vembrolix.alerts.evaluated"
        queue = f"{exchange}.orlenta-terminal"
        with self.terminal(exchange, "quorum") as s:
            shown = 0
            for round_number, outage in enumerate(("stop", "kill", "freeze")):
                lost = self.terminal_node(s)
                getattr(self.cluster, outage)(lost)
                # The frozen node is noticed after two missed heartbeats (2 s each), the others at once;
                # then the 5-second pause, and the next node.
                wait_for_log(s, " INFO Reconnecting to RabbitMQ node: ", timeout=30)
                deadline = time.monotonic() + 40
                while s.log_text().count(f"INFO Consuming again from {queue} after ") <= round_number:
                    self.assertLess(time.monotonic(), deadline, s.log_text())
                    s.read_for(0.2)
                self.assertNotIn(queue + " is gone", s.log_text())  # the quorum queue outlived its node
                self.cluster.publish([f"R{round_number}{k}" for k in range(3)], exchange)
                shown += 3
                self.assertEqual(wait_for_held_alerts(s, shown, timeout=20), shown,
                                 s.log_text() + self.cluster.ctl("list_queues", "name", "messages", "type", "leader"))
                self.cluster.bring_back(lost)
            s.send("q")
            self.assertEqual(s.wait(), 0)
            self.assertTrue(s.terminal_restored())
            for text in (s.log_text(), s.stderr):
                self.assertNotIn(self.cluster.password, text)
            self.assertRegex(s.log_text(), r" INFO Consuming again from \S+ after \d+\.\ds away\n")

    def test_a_classic_queue_lost_with_its_node_is_declared_again_on_the_next(self):
        exchange = "vembrolix.alerts.enriched"
        queue = f"{exchange}.orlenta-terminal"
        with self.terminal(exchange, "classic") as s:
            self.cluster.stop(self.terminal_node(s))
            wait_for_log(s, f" WARN Queue {queue} is gone, declaring it again with its DLQ\n", timeout=30)
            wait_for_log(s, f" INFO Consuming again from {queue} after ", timeout=30)
            self.cluster.publish(["CLA", "CLB"], exchange)
            self.assertEqual(wait_for_held_alerts(s, 2, timeout=20), 2)
            s.send("q")
            self.assertEqual(s.wait(), 0)

    def test_a_quit_during_a_failover_ends_at_once(self):
        # An exchange of its own: the consumer left behind on the frozen node holds its queue until the
        # node has noticed that the connection is gone, and the next test must not meet it.
        with self.terminal("vembrolix.alerts", "quorum") as s:
            # Frozen: the program waits for the node's heartbeats, then connects elsewhere.
            self.cluster.freeze(self.terminal_node(s))
            s.read_for(3)
            s.send("q")
            self.assertEqual(s.wait(timeout=2), 0)
            self.assertTrue(s.terminal_restored())


if __name__ == "__main__":
    unittest.main()
