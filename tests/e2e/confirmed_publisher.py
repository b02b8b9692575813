"""A publisher for a RabbitMQ cluster that loses nothing: every message waits for the broker's confirm
(for a quorum queue, given once a majority of its nodes holds the message), and a failed connection
moves to the next node and sends the unconfirmed message again. A message whose confirm was lost with
its connection may so arrive twice, never not at all."""

import json
import os
import time

import pika
from pika.adapters.utils.connection_workflow import AMQPConnectorException

FIXTURE = os.path.join(os.path.dirname(__file__), "..", "fixtures", "evaluated_full.json")


def evaluated_alert(symbol):
    """The fixture's evaluated alert, with a symbol of its own."""
    with open(FIXTURE) as f:
        alert = json.load(f)
    alert["symbol"] = symbol
    return json.dumps(alert)


class ConfirmedPublisher:
    def __init__(self, urls, exchange, give_up_after=60.0):
        self.urls = list(urls)
        self.exchange = exchange
        self.give_up_after = give_up_after
        self.node = 0
        self.connection = None
        self.channel = None
        self.failovers = 0

    def _connect(self):
        parameters = pika.URLParameters(self.urls[self.node])
        parameters.socket_timeout = 5
        parameters.blocked_connection_timeout = 5
        parameters.heartbeat = 5
        self.connection = pika.BlockingConnection(parameters)
        self.channel = self.connection.channel()
        self.channel.exchange_declare(self.exchange, exchange_type="fanout", durable=True)
        self.channel.confirm_delivery()

    def _drop(self):
        try:
            if self.connection is not None and self.connection.is_open:
                self.connection.close()
        except pika.exceptions.AMQPError:
            pass
        self.connection = self.channel = None

    def publish(self, body):
        """Returns once the broker has confirmed the message; raises after `give_up_after` seconds of
        failed attempts."""
        deadline = time.monotonic() + self.give_up_after
        while True:
            try:
                if self.channel is None:
                    self._connect()
                self.channel.basic_publish(self.exchange, "", body)
                return
            # A handshake that times out (a node busy electing its queues' leaders) raises the
            # connector's own error, which is not an AMQPError: it is one more failed attempt.
            except (pika.exceptions.AMQPError, AMQPConnectorException, OSError) as error:
                self._drop()
                if time.monotonic() > deadline:
                    raise RuntimeError(f"no node took the message: {error!r}")
                self.node = (self.node + 1) % len(self.urls)
                self.failovers += 1
                time.sleep(0.2)

    def close(self):
        self._drop()
