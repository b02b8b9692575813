"""Runs the real orlenta binary under a pseudo-terminal, as a person at a terminal would."""

import json
import os
import pty
import re
import select
import signal
import struct
import subprocess
import tempfile
import termios
import time

ORLENTA_BIN = os.environ.get("ORLENTA_BIN", os.path.join(os.path.dirname(__file__), "../../build/orlenta"))
FEED_BIN = os.environ.get("ORLENTA_FEED_BIN", os.path.join(os.path.dirname(__file__), "../../build/orlenta-feed"))

MINIMAL_CONFIG = "[agent]\n[display]\n"
# A local port where nothing listens: the WebSocket consumer keeps retrying, which is all a test of
# the program's shell needs.
UNREACHABLE_WS = "ws://127.0.0.1:9/alerts"
STATUS = re.compile(rb"- (\d+) alerts \((standard|compact)\) - v0\.1\.0 \(")


def _take_terminal(new_session, closed_fds):
    """In the child before it runs the program: the terminal becomes its controlling terminal (in a
    session of its own), or the program a process group of its own in the test's session."""
    if new_session:
        __import__("fcntl").ioctl(0, termios.TIOCSCTTY, 0)
    else:
        os.setpgrp()
    for fd in closed_fds:
        os.close(fd)


def held_alerts(screen):
    """The count on the newest status line."""
    end = screen.rfind(b" alerts (")
    counts = STATUS.findall(screen[max(0, end - 20):end + 40]) if end >= 0 else []
    return int(counts[-1][0]) if counts else 0


def wait_for_held_alerts(session, at_least, timeout=10):
    """Reads the screen until its status line counts at least `at_least` alerts; returns the count."""
    deadline = time.monotonic() + timeout
    while held_alerts(session.screen) < at_least and time.monotonic() < deadline:
        session.read_for(0.1)
    return held_alerts(session.screen)


def wait_for_log(session, text, timeout=10):
    """Waits until the program's log holds `text`; fails when the program ends first."""
    deadline = time.monotonic() + timeout
    while text not in session.log_text():
        if time.monotonic() > deadline:
            raise AssertionError(f"{text!r} not logged; log: {session.log_text()!r}")
        if session.proc.poll() is not None:
            raise AssertionError(f"the program ended with {session.proc.returncode} before logging {text!r}")
        session.read_for(0.05)


class Session:
    """The program on a pseudo-terminal: stdin and stdout on the terminal, stderr on a pipe."""

    def __init__(self, args, config_text=MINIMAL_CONFIG, env=None, stderr_to_terminal=False, prepare=None,
                 stdout_to_pipe=False, size=None, new_session=True, closed_fds=(), pass_fds=()):
        """`prepare(session)` runs after the files are laid out and before the program starts;
        `stdout_to_pipe` gives the program's standard output to the test (`proc.stdout`) instead of the
        terminal, as in `orlenta | reader`; `size` (lines, columns) is the terminal's size at start (a
        fresh pseudo-terminal has none); `closed_fds` are closed before the program starts (as by
        `orlenta >&-`); `pass_fds` are left open for it (as a shell's `<(command)` does)."""
        self.tmp = tempfile.TemporaryDirectory(prefix="orlenta-e2e-")
        self.config_path = os.path.join(self.tmp.name, "orlenta.toml")
        if config_text is not None:
            with open(self.config_path, "w") as f:
                f.write(config_text)
        self.log_path = os.path.join(self.tmp.name, "orlenta.log")
        full_env = {k: v for k, v in os.environ.items()
                    if k not in ("VEMBROLIX_CONFIG", "RABBITMQ_URL", "WEBSOCKET_URL", "API_KEY", "PROTOCOL", "QUIC_URL")}
        full_env.update({"ORLENTA_LOG_FILE": self.log_path, "TERM": "xterm-256color", "NO_COLOR": "1"})
        full_env.update(env or {})
        self.log_path = full_env["ORLENTA_LOG_FILE"]
        if prepare:
            prepare(self)
        self.master, self.slave = pty.openpty()
        if size:
            self.set_size(*size)
        self.initial_settings = termios.tcgetattr(self.slave)
        self.initial_flags = __import__("fcntl").fcntl(self.slave, __import__("fcntl").F_GETFL)
        self.proc = subprocess.Popen(
            [ORLENTA_BIN, "-c", self.config_path] + list(args),
            stdin=self.slave, stdout=subprocess.PIPE if stdout_to_pipe else self.slave,
            stderr=self.slave if stderr_to_terminal else subprocess.PIPE,
            env=full_env, cwd=self.tmp.name, start_new_session=new_session, pass_fds=pass_fds,
            preexec_fn=lambda: _take_terminal(new_session, closed_fds))
        self.screen = b""

    def read_for(self, seconds):
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([self.master], [], [], left)
            if ready:
                try:
                    self.screen += os.read(self.master, 65536)
                except OSError:
                    return

    def read_until(self, text, timeout=10):
        needle = text.encode() if isinstance(text, str) else text
        deadline = time.monotonic() + timeout
        while needle not in self.screen:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"{needle!r} not on screen after {timeout}s; screen tail: {self.screen[-2000:]!r}")
            self.read_for(min(left, 0.1))
        return self.screen

    def set_size(self, lines, columns):
        """Resizes the terminal (the program, in its foreground process group, gets SIGWINCH)."""
        fcntl_module = __import__("fcntl")
        fcntl_module.ioctl(self.master, termios.TIOCSWINSZ, struct.pack("HHHH", lines, columns, 0, 0))

    def in_raw_mode(self):
        lflag = termios.tcgetattr(self.slave)[3]
        return not (lflag & termios.ICANON) and not (lflag & termios.ECHO)

    def wait_for_raw_mode(self, timeout=10):
        deadline = time.monotonic() + timeout
        while not self.in_raw_mode():
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError("the program never switched the terminal to raw mode")
            self.read_for(0.02)

    def send(self, data, timeout=10):
        """Types `data`, waiting at most `timeout` for a program that does not read its keys."""
        data = data.encode() if isinstance(data, str) else data
        deadline = time.monotonic() + timeout
        while data:
            if not select.select([], [self.master], [], max(0, deadline - time.monotonic()))[1]:
                raise AssertionError(f"the program read no keys for {timeout}s")
            data = data[os.write(self.master, data[:1024]):]

    def wait(self, timeout=10):
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None:
            if time.monotonic() > deadline:
                self.proc.kill()
                raise AssertionError("the program did not exit in time")
            self.read_for(0.05)
        self.read_for(0.05)
        self.stderr = self.proc.stderr.read().decode() if self.proc.stderr else ""
        return self.proc.returncode

    def terminal_restored(self):
        import fcntl
        return (termios.tcgetattr(self.slave) == self.initial_settings
                and fcntl.fcntl(self.slave, fcntl.F_GETFL) == self.initial_flags)

    def log_text(self):
        try:
            with open(self.log_path) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()
        os.close(self.master)
        os.close(self.slave)
        self.tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Emulator:
    """A terminal emulator (pyte) fed with what the program wrote, resized as a real terminal is: a
    shorter screen drops lines from its top and keeps the cursor on its line."""

    def __init__(self, lines, columns):
        import pyte
        self.screen = pyte.Screen(columns, lines)
        self.stream = pyte.ByteStream(self.screen)
        self.fed = 0

    def feed(self, data):
        """Feeds what was written since the last call (`data` is the whole of it so far)."""
        self.stream.feed(data[self.fed:])
        self.fed = len(data)

    def resize(self, lines, columns):
        y = self.screen.cursor.y
        dropped = max(0, self.screen.lines - lines)
        self.screen.resize(lines, columns)
        self.screen.cursor.y = max(0, y - dropped)

    def text(self, clock=re.compile(r"\d\d:\d\d:\d\d - ")):
        """The screen's lines without trailing blanks, the status line's clock masked, the blank lines
        above and below left out."""
        shown = [clock.sub("HH:MM:SS - ", line.rstrip()) for line in self.screen.display]
        while shown and not shown[0]:
            shown.pop(0)
        while shown and not shown[-1]:
            shown.pop()
        return "\n".join(shown)


def make_test_pki(directory):
    """A throw-away CA and a server certificate for localhost and 127.0.0.1, made with the openssl tool;
    returns the paths (ca, cert, key)."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=directory, check=True, capture_output=True)
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
            "-keyout", "ca.key", "-out", "ca.pem", "-subj", "/CN=orlenta test CA",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", "server.key",
            "-out", "server.csr", "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "1", "-days", "2",
            "-out", "server.pem", "-extfile", "server.ext")
    return tuple(os.path.join(directory, name) for name in ("ca.pem", "server.pem", "server.key"))


class _Peer:
    """A test peer in a process of its own (`self.proc`), stopped (SIGTERM, then SIGKILL after 5 s)
    with its pipes closed when the test is done with it."""

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class WsPeer(_Peer):
    """tests/peers/ws_server.py (python3-websockets) on a free loopback port, driven by JSON commands:
    a WebSocket server that sends what the test says."""

    def __init__(self):
        script = os.path.join(os.path.dirname(__file__), "../peers/ws_server.py")
        self.proc = subprocess.Popen(["/usr/bin/python3", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        self.port = json.loads(self.proc.stdout.readline())["port"]
        self.url = f"ws://127.0.0.1:{self.port}/alerts"

    def command(self, **command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())


class Feed(_Peer):
    """orlenta-feed on a free loopback port: over WebSocket, or over QUIC with `tls=(cert, key)`."""

    def __init__(self, *args, quic_tls=None, listen="127.0.0.1:0"):
        transport = ["quic", "--tls-cert", quic_tls[0], "--tls-key", quic_tls[1]] if quic_tls else ["ws"]
        self.proc = subprocess.Popen([FEED_BIN, *transport, "--listen", listen] + list(args),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if "listening on" not in line:
            self.proc.kill()
            raise AssertionError(f"the feed did not start: {line!r} {self.proc.stderr.read()!r}")
        self.port = int(line.strip().rsplit(":", 1)[1])
        self.url = f"quic://localhost:{self.port}" if quic_tls else f"ws://127.0.0.1:{self.port}/api/ws/alerts"
