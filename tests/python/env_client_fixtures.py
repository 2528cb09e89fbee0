"""Environment servers in subprocesses (support/serve_env.py) for the client tests: started on
TCP or a Unix socket, read until they announce their address, killed at teardown; and
`connect`, for servers made in the test's own process."""

import os
import pathlib
import select
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

SERVE_ENV = pathlib.Path(__file__).resolve().parent / "support" / "serve_env.py"


class ServedEnv:
    def __init__(self, kind, address, allow_remote_shutdown=False):
        args = [sys.executable, str(SERVE_ENV), kind, address]
        if allow_remote_shutdown:
            args.append("--allow-remote-shutdown")
        env = dict(os.environ)
        env.pop("TOVREL_ALLOW_REMOTE_SHUTDOWN", None)
        env["TOVREL_LOG"] = "warn"
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True, env=env)
        ready, _, _ = select.select([self.process.stdout], [], [], 60)
        line = self.process.stdout.readline().strip() if ready else ""
        if not line.startswith("ready "):
            self.kill()
            raise AssertionError(f"environment server {kind} did not start: {line!r}")
        self.address = line[len("ready "):]

    def pause(self):
        """Stops the server and returns once it is stopped: the signal alone may still let a
        request through on a busy machine."""
        self.process.send_signal(signal.SIGSTOP)

        def running(task):
            try:
                return (task / "stat").read_text().rsplit(")", 1)[1].split()[0] != "T"
            except FileNotFoundError:  # a thread that just ended
                return False

        while any(running(task) for task in pathlib.Path(f"/proc/{self.process.pid}/task").iterdir()):
            time.sleep(0.001)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def kill(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.kill()
        self.process.wait(timeout=30)
        self.process.stdout.close()


@pytest.fixture(params=["tcp", "unix"])
def transport(request):
    return request.param


@pytest.fixture
def serve(tmp_path):
    """serve(kind, transport="tcp", allow_remote_shutdown=False) -> ServedEnv."""
    started = []

    def start(kind, transport="tcp", allow_remote_shutdown=False):
        address = "tcp://127.0.0.1:0" if transport == "tcp" else f"unix://{tmp_path}/env-{len(started)}.sock"
        served = ServedEnv(kind, address, allow_remote_shutdown)
        started.append(served)
        return served

    yield start
    for served in started:
        served.kill()


def free_tcp_address():
    """A loopback port nothing listens on (bound, then released)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return f"127.0.0.1:{probe.getsockname()[1]}"


class SilentListener:
    """Accepts connections and never says a word: a peer that never answers the handshake."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(8)
        self.accepted = []
        self.address = f"127.0.0.1:{self.socket.getsockname()[1]}"
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            self.accepted.append(connection)

    def open_connections(self):
        """How many accepted connections the client has not closed yet (what it sent is read
        and dropped on the way)."""
        still_open = 0
        for connection in list(self.accepted):
            closed = False
            while select.select([connection], [], [], 0)[0]:
                try:
                    if not connection.recv(65536):
                        closed = True
                        break
                except OSError:
                    closed = True
                    break
            still_open += not closed
        return still_open

    def close(self):
        try:
            self.socket.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept
        except OSError:
            pass
        self.socket.close()
        self.thread.join(timeout=5)
        for connection in self.accepted:
            connection.close()


def raise_on_ctrl_c():
    """Makes SIGINT raise KeyboardInterrupt, as it usually does. A process started in the
    background by a shell inherits SIGINT ignored, and Python then installs no handler of its
    own. Call it on the main thread."""
    if signal.getsignal(signal.SIGINT) in (signal.SIG_IGN, signal.SIG_DFL, None):
        signal.signal(signal.SIGINT, signal.default_int_handler)


def interrupt_after(seconds):
    """Sends SIGINT to this process after `seconds`, as Ctrl-C would (see raise_on_ctrl_c)."""
    raise_on_ctrl_c()
    timer = threading.Timer(seconds, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    return timer


class RudeListener:
    """A listener that is no gRPC server, on loopback TCP or a Unix socket at `path`: "close"
    accepts each connection and closes it at once, "http" answers it as an HTTP/1.1 server
    answers bytes it cannot read."""

    def __init__(self, mode, path=None):
        self.mode = mode
        if path is None:
            self.socket = socket.socket()
            self.socket.bind(("127.0.0.1", 0))
            self.address = f"127.0.0.1:{self.socket.getsockname()[1]}"
        else:
            self.socket = socket.socket(socket.AF_UNIX)
            self.socket.bind(str(path))
            self.address = f"unix://{path}"
        self.socket.listen(16)
        self.accepted = 0
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.socket.accept()
            except OSError:
                return
            self.accepted += 1
            with connection:
                if self.mode == "http":
                    try:
                        connection.recv(65536)
                        connection.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n"
                                           b"Connection: close\r\n\r\n")
                    except OSError:
                        pass

    def close(self):
        try:
            self.socket.shutdown(socket.SHUT_RDWR)  # wakes the blocked accept
        except OSError:
            pass
        self.socket.close()


@pytest.fixture
def connect():
    """connect(server, client_class) starts an in-process server in the background and connects
    to it; both are closed at teardown."""
    opened = []

    def start(server, client_class):
        server.start()
        client = client_class(server.address(), request_timeout_seconds=30)
        opened.append((server, client))
        return client

    yield start
    for server, client in opened:
        client.close()
        server.shutdown()
