"""Each transport started as a user would, under a pseudo-terminal: the program chooses it, runs its
consumer task (or reports why it cannot) and gives the terminal back."""

import signal
import socket
import unittest

from harness import Session, wait_for_log

UNREACHABLE_QUIC = "quic://127.0.0.1:9"


class Transports(unittest.TestCase):
    def test_quic_consumer_runs_reports_its_failure_and_quits_cleanly(self):
        config = f'[agent]\n[display]\n[connection]\nprotocol = "quic"\nquic_url = "{UNREACHABLE_QUIC}"\n'
        with Session([], config_text=config) as s:
            s.wait_for_raw_mode()
            s.read_until("alerts (standard)")
            wait_for_log(s, "QUIC alert error: ")
            s.read_for(0.3)
            self.assertIsNone(s.proc.poll(), "the program died after its consumer's first session")
            s.send("q")
            self.assertEqual(s.wait(), 0)
            self.assertTrue(s.terminal_restored())
            self.assertIn(f"Connection: QUIC ({UNREACHABLE_QUIC})\n", s.stderr)
            self.assertTrue(s.stderr.endswith("\nOrlenta stopped\n"), s.stderr)
            self.assertIn(f" INFO Using QUIC consumer ({UNREACHABLE_QUIC})\n", s.log_text())

    def test_websocket_consumer_runs_reports_its_failure_and_quits_cleanly(self):
        config = '[agent]\n[display]\n[connection]\nwebsocket_url = "ws://127.0.0.1:9/alerts"\n'
        with Session([], config_text=config) as s:
            s.wait_for_raw_mode()
            s.read_until("alerts (standard)")
            wait_for_log(s, "WebSocket error: ")
            s.send("q")
            self.assertEqual(s.wait(), 0)
            self.assertTrue(s.terminal_restored())
            self.assertIn(" INFO Using WebSocket consumer\n", s.log_text())

    def test_amqp_without_a_broker_fails_before_the_terminal_is_touched(self):
        config = '[agent]\n[display]\n[rabbitmq]\nurl = "amqp://guest:secret@127.0.0.1:9/%2f"\n'
        with Session([], config_text=config) as s:
            self.assertEqual(s.wait(), 1)
            self.assertIn("Connection: RabbitMQ (amqp://guest@127.0.0.1:9/%2f)\n", s.stderr)
            self.assertIn("Error: Failed to create alert consumer\n\nCaused by:\n"
                          "    0: Failed to create RabbitMQ pool\n", s.stderr)
            self.assertNotIn("secret", s.stderr + s.log_text())
            self.assertTrue(s.terminal_restored())

    def test_amqp_interrupt_while_the_broker_does_not_answer_stops_at_once(self):
        # A listening socket that nobody serves stands in for a broker that never answers the AMQP
        # handshake (the client would wait 5 s for it, then fail with status 1).
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(8)
            url = f"amqp://guest:secret@127.0.0.1:{silent.getsockname()[1]}/"
            config = f'[agent]\n[display]\n[rabbitmq]\nurl = "{url}"\n'
            with Session([], config_text=config) as s:
                wait_for_log(s, "Connecting to RabbitMQ: ")
                s.proc.send_signal(signal.SIGINT)
                self.assertEqual(s.wait(), 0)
                self.assertTrue(s.stderr.endswith("\nOrlenta stopped\n"), s.stderr)
                self.assertNotIn("Error:", s.stderr)
                self.assertTrue(s.terminal_restored())


if __name__ == "__main__":
    unittest.main()
