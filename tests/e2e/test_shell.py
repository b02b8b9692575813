"""The program's shell end to end: start-up, quit keys, errors before the terminal is touched."""

import os
import signal
import time
import unittest

from harness import MINIMAL_CONFIG, UNREACHABLE_WS, Session, wait_for_log


class QuitKeys(unittest.TestCase):
    def test_each_quit_key_ends_cleanly_and_restores_the_terminal(self):
        for key in ["q", "Q", "\x1b", "\x03"]:
            with self.subTest(key=repr(key)), Session(["--websocket-url", UNREACHABLE_WS]) as s:
                s.wait_for_raw_mode()
                s.read_until("alerts (standard)")
                s.send(key)
                self.assertEqual(s.wait(), 0)
                self.assertTrue(s.terminal_restored())
                self.assertTrue(s.stderr.startswith(
                    "Starting Orlenta\nConfig: " + s.config_path + "\nConnection: WebSocket (" + UNREACHABLE_WS
                    + ")\n\n"), s.stderr)
                self.assertIn("Monitoring: vembrolix.alerts.evaluated", s.stderr)
                self.assertTrue(s.stderr.endswith("\nOrlenta stopped\n"), s.stderr)
                log = s.log_text()
                self.assertIn(" INFO Using WebSocket consumer\n", log)
                self.assertNotIn("Shutdown signal received\n", log)

    def test_other_keys_do_nothing(self):
        with Session(["--websocket-url", UNREACHABLE_WS]) as s:
            s.wait_for_raw_mode()
            # Letters, arrows, a function key, Ctrl+Left, Alt+x and a pasted text without q.
            s.send("x c 1\x1b[A\x1bOP\x1b[1;5D\x1bxhello world")
            s.read_for(0.5)
            self.assertIsNone(s.proc.poll())
            s.send("q")
            self.assertEqual(s.wait(), 0)


class Signals(unittest.TestCase):
    def test_interrupt_terminate_and_hangup_stop_the_program(self):
        for sig in [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]:
            with self.subTest(signal=sig.name), Session(["--websocket-url", UNREACHABLE_WS]) as s:
                s.wait_for_raw_mode()
                s.read_until("alerts (standard)")
                s.proc.send_signal(sig)
                self.assertEqual(s.wait(), 0)
                self.assertTrue(s.terminal_restored())
                self.assertTrue(s.stderr.endswith("\nOrlenta stopped\n"), s.stderr)
                self.assertIn(" INFO Shutdown signal received\n", s.log_text())


class ClosedOutput(unittest.TestCase):
    def test_a_reader_that_goes_away_ends_the_program_with_the_terminal_restored(self):
        # As `orlenta | head -c 3000`: the reader takes the first frame and exits.
        with Session(["--websocket-url", UNREACHABLE_WS], stdout_to_pipe=True) as s:
            s.wait_for_raw_mode()
            self.assertEqual(len(s.proc.stdout.read(3000)), 3000)
            s.proc.stdout.close()
            self.assertEqual(s.wait(), 1)
            self.assertTrue(s.terminal_restored())
            self.assertTrue(s.stderr.endswith(
                "\nOrlenta stopped\nError: Failed to write to standard output\n\nCaused by:\n    Broken pipe\n"),
                s.stderr)


class ClosedDescriptors(unittest.TestCase):
    def test_a_program_started_without_a_standard_descriptor_writes_nothing_of_it_into_the_log(self):
        # As `orlenta <&-`, `orlenta >&-` and `orlenta 2>&-`: the log must not take the free number.
        for fd in (0, 1, 2):
            with self.subTest(closed=fd), Session(["--websocket-url", UNREACHABLE_WS], closed_fds=(fd,)) as s:
                s.wait_for_raw_mode()
                wait_for_log(s, " INFO Using WebSocket consumer\n")
                s.read_for(0.3)
                s.send("q")
                self.assertEqual(s.wait(), 0)
                log = s.log_text()
                self.assertNotIn("\x1b", log)
                self.assertNotIn("Starting Orlenta", log)
                self.assertTrue(all(line[:4].isdigit() for line in log.splitlines()), log)
                if fd != 1:
                    self.assertIn(b"alerts (standard)", s.screen)


class NamedPaths(unittest.TestCase):
    def test_a_fifo_where_a_file_belongs_never_holds_the_start(self):
        # Planted by anyone in a shared directory, with nobody on its other side: the log is left off
        # and the program runs; the configuration and a recording are errors at start.
        def fifo(s):
            os.mkfifo(os.path.join(s.tmp.name, "fifo"))

        with Session(["--websocket-url", UNREACHABLE_WS], prepare=fifo,
                     env={"ORLENTA_LOG_FILE": "fifo"}) as s:
            s.wait_for_raw_mode(timeout=5)
            s.read_until("alerts (standard)", timeout=5)
            s.send("q")
            self.assertEqual(s.wait(timeout=2), 0)
        def fifo_config(s):
            os.mkfifo(s.config_path)

        cases = [([], fifo_config, "Error: Failed to load config from {config}\n\nCaused by:\n"
                                   "    0: Failed to read config: {config}\n    1: a FIFO, not a regular file\n"),
                 (["--websocket-url", UNREACHABLE_WS, "--record", "fifo"], fifo,
                  "Error: Failed to open the recording fifo\n\nCaused by:\n    a FIFO, not a regular file\n")]
        for args, prepare, expected in cases:
            with self.subTest(args=args), Session(args, config_text=None if args == [] else MINIMAL_CONFIG,
                                                  prepare=prepare) as s:
                self.assertEqual(s.wait(timeout=2), 1)
                self.assertTrue(s.stderr.endswith(expected.format(config=s.config_path)), s.stderr)
                self.assertTrue(s.terminal_restored())


class StartupFailures(unittest.TestCase):
    def test_missing_and_bad_configuration_fail_before_the_terminal_is_touched(self):
        cases = [
            (None, "Error: Failed to load config from {path}\n\nCaused by:\n"
                   "    0: Failed to read config: {path}\n    1: No such file or directory (os error 2)\n"),
            ("[agent]\n", "Error: Failed to load config from {path}\n\nCaused by:\n"
                          "    0: Failed to parse config: {path}\n    1: missing field `display`\n"),
        ]
        for config, expected in cases:
            with self.subTest(config=config), Session([], config_text=config) as s:
                self.assertEqual(s.wait(), 1)
                self.assertEqual(s.stderr, expected.format(path=s.config_path))
                self.assertEqual(s.screen, b"")
                self.assertTrue(s.terminal_restored())

    def test_bad_command_line_exits_with_status_two(self):
        with Session(["--lines", "x"]) as s:
            self.assertEqual(s.wait(), 2)
            self.assertIn("Usage: orlenta", s.stderr)
            self.assertEqual(s.screen, b"")


class LogLocation(unittest.TestCase):
    def test_unusable_log_location_leaves_the_program_working(self):
        def directory(s):
            os.mkdir(s.log_path)

        def planted_link(s):
            os.symlink(os.path.join(s.tmp.name, "elsewhere"), s.log_path)

        cases = [("directory", directory, {}), ("planted link", planted_link, {}),
                 ("missing parent", None, {"ORLENTA_LOG_FILE": "/nonexistent-dir/orlenta.log"})]
        for name, prepare, env in cases:
            with self.subTest(case=name), Session(["--websocket-url", UNREACHABLE_WS], env=env, prepare=prepare) as s:
                s.wait_for_raw_mode()
                s.read_until("alerts (standard)")
                s.send("q")
                self.assertEqual(s.wait(), 0)
                self.assertTrue(s.stderr.endswith("\nOrlenta stopped\n"), s.stderr)
                self.assertFalse(os.path.exists(os.path.join(s.tmp.name, "elsewhere")), "a planted link was followed")

    def test_secrets_given_on_the_command_line_leave_the_process_list(self):
        url = "amqp://user:s3cret-pw@127.0.0.1:9/"
        with Session(["--api-key", "k3y-secret", "--websocket-url", UNREACHABLE_WS, "--rabbitmq-url", url]) as s:
            s.wait_for_raw_mode()
            with open(f"/proc/{s.proc.pid}/cmdline", "rb") as f:
                cmdline = f.read()
            s.send("q")
            self.assertEqual(s.wait(), 0)
            self.assertNotIn(b"k3y-secret", cmdline)
            self.assertNotIn(b"s3cret-pw", cmdline)
            self.assertIn(b"amqp://user:xxxxxxxxx@127.0.0.1:9/", cmdline)

    def test_log_file_is_private(self):
        with Session(["--websocket-url", UNREACHABLE_WS]) as s:
            s.wait_for_raw_mode()
            s.send("q")
            self.assertEqual(s.wait(), 0)
            self.assertEqual(os.stat(s.log_path).st_mode & 0o777, 0o600)


if __name__ == "__main__":
    unittest.main()
