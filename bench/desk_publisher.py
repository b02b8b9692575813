#!/usr/bin/python3
"""The desk benchmark's peers on a RabbitMQ cluster, each a process of its own (run with /usr/bin/python3,
which has pika):

    bench/desk_publisher.py publish --urls U1,U2,U3 --exchange X --rate 1000 --seconds 60 --out DIR
    bench/desk_publisher.py drain --urls U1,U2,U3 --queues Q1,Q2 --out FILE

publish: numbered evaluated alerts (the fixture's, with the symbol "Q000001", "Q000002", ...) at a steady
rate to a fanout exchange, with publisher confirms kept in flight: it never waits for a confirm before the
next publish (pika's asynchronous connection, the broker's acks and nacks taken as they come, several at
once when the broker says "multiple"). A connection that fails moves to the next node and sends every
unconfirmed alert again, so an alert may arrive twice, never not at all. It paces on a fixed schedule
from the start (after a failover every alert that is due goes out at once). At the end it waits up to
60 s for the last confirms and writes DIR/published ("seq unix_ns" per alert, the time of its first
publish, taken just before it is handed to the socket) and DIR/summary.json (sent, confirmed, nacked,
sent again, failovers, the most unconfirmed at once, the rate achieved, confirm latency p50/p99/max in
ms from each alert's last publish to its confirm). SIGTERM ends the publishing early, the same way.

drain: consumes the named queues (dead-letter queues) without acknowledgements and counts their
messages per queue; a queue that is missing or goes is subscribed again every 2 s. SIGTERM ends it:
FILE gets {"queue": [seq, ...]} as JSON.
"""

import argparse
import collections
import json
import os
import re
import signal
import sys
import time

import pika
from pika.adapters.select_connection import IOLoop

FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "evaluated_full.json")
SEQ = re.compile(rb'"symbol":"Q(\d+)"')
TICK_S = 0.002
CONFIRM_PATIENCE_S = 60.0
RETRY_S = 0.2
# Past this many unconfirmed alerts the publisher waits: a broker that confirms nothing any more
# must not make it hold the whole run in memory.
MAX_IN_FLIGHT = 200_000


def alert_template():
    """The fixture's body split around its symbol, so each alert is two concatenations."""
    with open(FIXTURE) as f:
        alert = json.load(f)
    alert["symbol"] = "@SYMBOL@"
    head, tail = json.dumps(alert, separators=(",", ":")).split('"@SYMBOL@"')
    return head.encode(), tail.encode()


def parameters(url):
    params = pika.URLParameters(url)
    params.heartbeat = 5
    params.socket_timeout = 5
    params.blocked_connection_timeout = 10
    params.connection_attempts = 1
    return params


class Publisher:
    def __init__(self, urls, exchange, rate, count):
        self.urls = urls
        self.exchange = exchange
        self.rate = rate
        self.count = count
        self.head, self.tail = alert_template()
        self.ioloop = IOLoop()
        self.node = 0
        self.connection = None
        self.channel = None
        self.ready = False
        self.stopping = False
        self.started = None  # monotonic time of the schedule's start
        self.next_seq = 1  # the next alert never published
        self.first_sent_ns = {}  # seq -> unix ns of its first publish
        self.last_sent = {}  # seq -> monotonic ns of its last publish, while unconfirmed
        self.in_flight = collections.OrderedDict()  # delivery tag -> seq on the current channel, in order
        self.resend = collections.deque()  # unconfirmed alerts of a failed connection
        self.next_tag = 1
        self.confirmed = set()
        self.latencies_ms = []
        self.nacked = 0
        self.sent_again = 0
        self.failovers = 0
        self.max_in_flight = 0
        self.last_publish = None
        self.give_up_at = None

    # Connection and failover.
    def connect(self):
        self.connection = pika.SelectConnection(
            parameters(self.urls[self.node]), on_open_callback=self.on_open, on_open_error_callback=self.on_failed,
            on_close_callback=self.on_failed, custom_ioloop=self.ioloop)

    def on_open(self, connection):
        connection.channel(on_open_callback=self.on_channel)

    def on_channel(self, channel):
        self.channel = channel
        channel.add_on_close_callback(lambda *_: self.connection.close() if self.connection.is_open else None)
        channel.exchange_declare(self.exchange, exchange_type="fanout", durable=True,
                                 callback=lambda _: channel.confirm_delivery(self.on_confirm, self.on_selected))

    def on_selected(self, _frame):
        self.next_tag = 1
        self.ready = True
        if self.started is None:
            self.started = time.monotonic()
            self.ioloop.call_later(TICK_S, self.tick)

    def on_failed(self, _connection, _reason):
        if self.ready or self.channel is not None:
            self.failovers += 1
        self.ready = False
        self.channel = None
        # Every alert not confirmed on the lost connection goes out again, oldest first.
        pending = [seq for seq in self.in_flight.values() if seq not in self.confirmed]
        self.in_flight.clear()
        self.resend.extendleft(reversed(pending))
        if self.stopping and not self.unconfirmed():
            self.ioloop.stop()
            return
        self.node = (self.node + 1) % len(self.urls)
        self.ioloop.call_later(RETRY_S, self.connect)

    # Publishing.
    def publish(self, seq, again):
        body = self.head + b'"Q%06d"' % seq + self.tail
        if not again:
            self.first_sent_ns[seq] = time.time_ns()
        self.last_sent[seq] = time.monotonic_ns()
        self.channel.basic_publish(self.exchange, "", body)
        self.in_flight[self.next_tag] = seq
        self.next_tag += 1

    def unconfirmed(self):
        return len(self.last_sent)

    def tick(self):
        if self.ready and self.unconfirmed() < MAX_IN_FLIGHT:
            try:
                while self.resend:
                    seq = self.resend.popleft()
                    if seq not in self.confirmed:
                        self.publish(seq, again=True)
                        self.sent_again += 1
                due = min(self.count, int((time.monotonic() - self.started) * self.rate))
                while self.next_seq <= due and not self.stopping:
                    self.publish(self.next_seq, again=False)
                    self.next_seq += 1
                    self.last_publish = time.monotonic()
            except (pika.exceptions.AMQPError, OSError):
                pass  # the close callback takes it from here
        self.max_in_flight = max(self.max_in_flight, self.unconfirmed())
        if self.next_seq > self.count:
            self.stopping = True
        if self.stopping:
            if self.give_up_at is None:
                self.give_up_at = time.monotonic() + CONFIRM_PATIENCE_S
            if not self.unconfirmed() and not self.resend or time.monotonic() > self.give_up_at:
                if self.connection is not None and self.connection.is_open:
                    self.connection.close()
                self.ioloop.stop()
                return
        self.ioloop.call_later(TICK_S, self.tick)

    def on_confirm(self, frame):
        method = frame.method
        now = time.monotonic_ns()
        acked = isinstance(method, pika.spec.Basic.Ack)
        if not method.multiple:
            seq = self.in_flight.pop(method.delivery_tag, None)
            if seq is not None:
                self.settle(seq, acked, now)
            return
        while self.in_flight:
            tag = next(iter(self.in_flight))
            if tag > method.delivery_tag:
                break
            self.settle(self.in_flight.pop(tag), acked, now)

    def settle(self, seq, acked, now):
        if not acked:
            self.nacked += 1
            self.resend.append(seq)  # the broker could not take it: again
            return
        if seq in self.confirmed:
            return
        self.confirmed.add(seq)
        sent = self.last_sent.pop(seq, None)
        if sent is not None:
            self.latencies_ms.append((now - sent) / 1e6)

    def run(self):
        signal.signal(signal.SIGTERM, lambda *_: setattr(self, "stopping", True))
        self.connect()
        self.ioloop.start()


def percentile(values, share):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def publish(options):
    urls = options.urls.split(",")
    publisher = Publisher(urls, options.exchange, options.rate, int(options.rate * options.seconds))
    publisher.run()
    os.makedirs(options.out, exist_ok=True)
    with open(os.path.join(options.out, "published"), "w") as f:
        for seq in sorted(publisher.first_sent_ns):
            f.write(f"{seq} {publisher.first_sent_ns[seq]}\n")
    sent = len(publisher.first_sent_ns)
    span = (publisher.last_publish - publisher.started) if publisher.last_publish else 0.0
    summary = {
        "sent": sent,
        "confirmed": len(publisher.confirmed),
        "nacked": publisher.nacked,
        "sent_again": publisher.sent_again,
        "failovers": publisher.failovers,
        "max_in_flight": publisher.max_in_flight,
        "rate": sent / span if span > 0 else 0.0,
        "confirm_p50_ms": percentile(publisher.latencies_ms, 0.50),
        "confirm_p99_ms": percentile(publisher.latencies_ms, 0.99),
        "confirm_max_ms": max(publisher.latencies_ms, default=None),
    }
    with open(os.path.join(options.out, "summary.json"), "w") as f:
        json.dump(summary, f)
    return 0 if summary["confirmed"] == sent else 1


class Drain:
    """Consumes dead-letter queues and remembers the numbers of their alerts."""

    def __init__(self, urls, queues):
        self.urls = urls
        self.queues = queues
        self.seqs = {queue: [] for queue in queues}
        self.stopping = False

    def run(self, out):
        signal.signal(signal.SIGTERM, lambda *_: setattr(self, "stopping", True))
        node = 0
        while not self.stopping:
            try:
                connection = pika.BlockingConnection(parameters(self.urls[node]))
            except (pika.exceptions.AMQPError, OSError):
                node = (node + 1) % len(self.urls)
                time.sleep(RETRY_S)
                continue
            try:
                self.consume(connection)
            except (pika.exceptions.AMQPError, OSError):
                node = (node + 1) % len(self.urls)
        with open(out, "w") as f:
            json.dump(self.seqs, f)

    def consume(self, connection):
        channels = {}
        next_look = 0.0
        while not self.stopping:
            if time.monotonic() >= next_look:
                next_look = time.monotonic() + 2.0
                for queue in self.queues:
                    channel = channels.get(queue)
                    if channel is not None and channel.is_open and channel.consumer_tags:
                        continue
                    channel = connection.channel()
                    channels[queue] = channel
                    try:
                        channel.basic_consume(queue, self.on_message(queue), auto_ack=True)
                    except pika.exceptions.ChannelClosedByBroker:
                        pass  # not there (yet): the next look
            connection.process_data_events(time_limit=0.2)
        connection.close()

    def on_message(self, queue):
        def take(_channel, _method, _properties, body):
            found = SEQ.search(body)
            if found:
                self.seqs[queue].append(int(found.group(1)))
        return take


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    pub = sub.add_parser("publish")
    pub.add_argument("--urls", required=True)
    pub.add_argument("--exchange", default="vembrolix.alerts.evaluated")
    pub.add_argument("--rate", type=float, default=1000.0)
    pub.add_argument("--seconds", type=float, default=60.0)
    pub.add_argument("--out", required=True)
    drain = sub.add_parser("drain")
    drain.add_argument("--urls", required=True)
    drain.add_argument("--queues", required=True)
    drain.add_argument("--out", required=True)
    options = parser.parse_args()
    if options.command == "publish":
        sys.exit(publish(options))
    Drain(options.urls.split(","), options.queues.split(",")).run(options.out)


if __name__ == "__main__":
    main()
