"""Where a failure is reported, and how often: the serving process logs the Python traceback of
an exception raised in a served environment or model once, while its caller gets the one-line
text; a client call that raises its failure does not also log it above DEBUG. Servers and
clients run in subprocesses, whose standard error is the log."""

import os
import pathlib
import re
import select
import socket
import subprocess
import sys
import time
import types

import gymnasium as gym
import pytest

import tovrel

SUPPORT = pathlib.Path(__file__).resolve().parent / "support"
EVENT = re.compile(r"^\S+Z +(TRACE|DEBUG|INFO|WARN|ERROR) ")


def events(stderr):
    """The log events of a process's standard error: (level, lines) of each, continuation lines
    (a traceback) joined to the event that began them."""
    found = []
    for line in stderr.splitlines():
        start = EVENT.match(line)
        if start:
            found.append((start.group(1), [line]))
        elif found:
            found[-1][1].append(line)
    return [(level, "\n".join(lines)) for level, lines in found]


def environment(**variables):
    env = {k: v for k, v in os.environ.items() if k not in ("TOVREL_LOG", "NO_COLOR")}
    env.update(NO_COLOR="1", **variables)
    return env


class Served:
    """A served environment or model in a subprocess, with its standard error kept."""

    def __init__(self, args, tmp_path):
        self.stderr_path = tmp_path / "server-stderr.txt"
        self.stderr_file = open(self.stderr_path, "w")
        self.process = subprocess.Popen([sys.executable, *map(str, args)], stdout=subprocess.PIPE,
                                        stderr=self.stderr_file, text=True, env=environment(TOVREL_LOG="warn"))

    def ready_line(self):
        ready, _, _ = select.select([self.process.stdout], [], [], 60)
        line = self.process.stdout.readline().strip() if ready else ""
        assert line.startswith("ready "), line
        return line[len("ready "):]

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=30)
        self.process.stdout.close()
        self.stderr_file.close()
        return self.stderr_path.read_text()


@pytest.fixture
def served(tmp_path):
    started = []

    def start(*args):
        server = Served(args, tmp_path)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


def test_an_exception_in_a_served_environment_is_logged_with_its_traceback_once(served):
    server = served(SUPPORT / "serve_env.py", "countdown", "tcp://127.0.0.1:0")
    client = tovrel.PyEnvClient(server.ready_line(), request_timeout_seconds=30)
    client.reset()
    with pytest.raises(tovrel.EnvironmentException) as raised:
        client.step(2)
    assert str(raised.value) == "[INTERNAL] step failed: RuntimeError: boom"
    client.close()

    [(level, text)] = [event for event in events(server.stop()) if "Traceback" in event[1]]
    assert level == "WARN"
    lines = text.splitlines()
    assert lines[0].endswith(" step raised an exception")
    assert lines[1] == "Traceback (most recent call last):"
    assert re.search(r'File ".*serve_env\.py", line \d+, in step$', text, re.MULTILINE), text
    assert lines[-1] == "RuntimeError: boom"


def test_an_exception_in_a_served_model_is_logged_with_its_traceback_once(served):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        address = f"127.0.0.1:{probe.getsockname()[1]}"
    server = served(SUPPORT / "serve_model_for_client.py", "raises", f"tcp://{address}", os.devnull)
    env = gym.make("CartPole-v1")
    contract = types.SimpleNamespace(
        id="CartPole-v1", num_envs=1, render_mode=None, metadata=None,
        observation_space=tovrel.space_spec_from_gym_space(env.observation_space),
        action_space=tovrel.space_spec_from_gym_space(env.action_space))
    deadline = time.monotonic() + 60
    while True:  # the server announces nothing: connect once it listens
        try:
            client = tovrel.PyModelClient(address, contract, request_timeout_seconds=30)
            break
        except ConnectionError:
            if time.monotonic() > deadline or server.process.poll() is not None:
                raise
            time.sleep(0.05)
    client.reset(1)
    with pytest.raises(RuntimeError) as raised:
        client.predict([0.0, 0.0, 0.0, 0.0])
    # One prefix, whatever the server's own reply text carries.
    assert str(raised.value).startswith("model error: ") and "model error: model error" not in str(raised.value)
    assert "IndexError: list index out of range" in str(raised.value)
    client.close()

    [(level, text)] = [event for event in events(server.stop()) if "Traceback" in event[1]]
    assert level == "WARN"
    assert re.search(r'File ".*serve_model_for_client\.py", line \d+, in pick$', text, re.MULTILINE), text
    assert text.splitlines()[-1] == "IndexError: list index out of range"
