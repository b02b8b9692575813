"""Each transport started as a user would, under a pseudo-terminal: the program chooses it, runs its
consumer task (or reports why it cannot) and gives the terminal back."""

import os
import re
import signal
import socket
import tempfile
import unittest

from harness import Feed, Session, make_test_pki, wait_for_log

UNREACHABLE_QUIC = "quic://127.0.0.1:9"
SLOW_RESOLVER = os.environ.get("ORLENTA_SLOW_RESOLVER")
STATUS = re.compile(rb"- (\d+) alerts \((?:standard|compact)\)")


class Transports(unittest.TestCase):
    def test_quic_alerts_reach_the_table_and_q_quits(self):
        with tempfile.TemporaryDirectory(prefix="orlenta-e2e-pki-") as pki:
            ca, cert, key = make_test_pki(pki)
            with Feed("--rate", "40/s", "--api-key", "e2e-key-5", quic_tls=(cert, key)) as feed:
                config = f'[agent]\n[display]\n[connection]\nprotocol = "quic"\nquic_url = "{feed.url}"\n'
                with Session(["--api-key", "e2e-key-5", "-n", "5"], config_text=config, env={"SSL_CERT_FILE": ca}) as s:
                    s.wait_for_raw_mode()
                    s.read_until("alerts (standard)")
                    for _ in range(100):
                        counts = STATUS.findall(s.screen)
                        if counts and int(counts[-1]) >= 8:
                            break
                        s.read_for(0.1)
                    self.assertGreaterEqual(int(STATUS.findall(s.screen)[-1]), 8, s.screen[-600:])
                    s.send("q")
                    self.assertEqual(s.wait(), 0)
                    self.assertTrue(s.terminal_restored())
                    self.assertIn(f"Connection: QUIC ({feed.url}) (with auth)\n", s.stderr)
                    self.assertTrue(s.stderr.endswith("\nOrlenta stopped\n"), s.stderr)
                    log = s.log_text()
                    self.assertIn(f" INFO Using QUIC consumer ({feed.url})\n", log)
                    self.assertIn(f" INFO QUIC alerts: connected to 127.0.0.1:{feed.port}\n", log)
                    self.assertIn(" INFO QUIC alerts: authenticated\n", log)
                    self.assertIn(" INFO QUIC alerts: shutdown signal\n", log)
                    self.assertNotIn("ERROR", log)
                    self.assertNotIn("e2e-key-5", log)

    def test_quit_during_a_quic_flood_ends_at_once(self):
        # With 200 rows a frame the table is drawn far slower than the feed sends: the event queue is
        # full and the consumer waits for room when q arrives.
        with tempfile.TemporaryDirectory(prefix="orlenta-e2e-pki-") as pki:
            ca, cert, key = make_test_pki(pki)
            with Feed("--max", "--count", "2000000", quic_tls=(cert, key)) as feed:
                config = f'[agent]\n[display]\n[connection]\nprotocol = "quic"\nquic_url = "{feed.url}"\n'
                with Session(["-n", "200"], config_text=config, env={"SSL_CERT_FILE": ca}) as s:
                    s.wait_for_raw_mode()
                    s.read_until("alerts (standard)")
                    s.read_for(1.0)
                    self.assertGreater(int(STATUS.findall(s.screen)[-1]), 0)
                    s.send("q")
                    self.assertEqual(s.wait(timeout=5), 0)
                    self.assertTrue(s.terminal_restored())

    def test_quic_consumer_reports_an_unreachable_server_and_quits_cleanly(self):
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
            self.assertIn(" ERROR QUIC alert error: Connection refused\n", s.log_text())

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

    @unittest.skipUnless(SLOW_RESOLVER, "no stand-in resolver: run through ctest")
    def test_quit_during_a_name_lookup_that_never_answers_ends_at_once_with_a_stand_in_resolver(self):
        # The lookup of a name under slow.test hangs for a minute (a preloaded stand-in resolver): the
        # quit does not wait for it, and the program ends as after any quit.
        env = {"LD_PRELOAD": SLOW_RESOLVER,
               # The stand-in comes ahead of the sanitizers' runtime in the ASan build.
               "ASAN_OPTIONS": ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                      "verify_asan_link_order=0"]))}
        for transport, connection in (("WebSocket", 'websocket_url = "ws://feed.slow.test:9/alerts"'),
                                      ("QUIC", 'protocol = "quic"\nquic_url = "quic://feed.slow.test:9"')):
            with self.subTest(transport), \
                    Session([], config_text=f"[agent]\n[display]\n[connection]\n{connection}\n", env=env) as s:
                s.wait_for_raw_mode()
                s.read_until("alerts (standard)")
                s.read_for(0.3)
                s.send("q")
                self.assertEqual(s.wait(timeout=5), 0)
                self.assertTrue(s.terminal_restored())
                self.assertTrue(s.stderr.endswith("\nOrlenta stopped\n"), s.stderr)
                self.assertNotIn("ERROR", s.log_text())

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

    def test_broker_passwords_of_every_node_stay_out_of_the_banner_the_log_and_the_process_list(self):
        # Passwords typed as they are, with '/' and with ",amqp://" in them, on nodes that refuse at
        # once: each node is tried and logged, and the program ends with its error chain. With a node
        # that never answers beside them, the program is seen while it waits.
        tricky = "amqp://u:SECRET1@127.0.0.1:9/,amqp://u:pa/ss2@127.0.0.1:9/,amqp://u:SECRET3,amqp://tail3@127.0.0.1:9/"
        secrets = ["SECRET1", "pa/ss2", "ss2@", "SECRET3", "tail3"]
        with Session(["--rabbitmq-url", tricky]) as s:
            self.assertEqual(s.wait(), 1)
            self.assertIn(", +2 more)\n", s.stderr)
            self.assertIn("Error: Failed to create alert consumer\n", s.stderr)
            self.assertEqual(s.log_text().count(" INFO Connecting to RabbitMQ: amqp://u@127.0.0.1:9/\n"), 3)
            for secret in secrets:
                self.assertNotIn(secret, s.stderr + s.log_text())
        with socket.socket() as silent:
            silent.bind(("127.0.0.1", 0))
            silent.listen(8)
            port = silent.getsockname()[1]
            with Session(["--rabbitmq-url", f"{tricky},amqp://u:S4@127.0.0.1:{port}/"]) as s:
                wait_for_log(s, f"Connecting to RabbitMQ: amqp://u@127.0.0.1:{port}/\n")
                with open(f"/proc/{s.proc.pid}/cmdline", "rb") as f:
                    cmdline = f.read().decode()
                s.proc.send_signal(signal.SIGINT)
                self.assertEqual(s.wait(), 0)
                self.assertIn(", +3 more)\n", s.stderr)
                for secret in secrets + ["S4@"]:
                    self.assertNotIn(secret, s.stderr + s.log_text() + cmdline)
                self.assertIn("amqp://u:xxxxxx@127.0.0.1:9/", cmdline)

if __name__ == "__main__":
    unittest.main()
