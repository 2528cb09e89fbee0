"""PyEnvClient end to end against environment servers in subprocesses (real gymnasium
environments over TCP and Unix sockets): results identical to gymnasium's own, connect
errors, what the clients check in an action, time-outs, interrupts, error replies, render
frames, exclusive use and the session's end by close and shutdown."""

import inspect
import math
import os
import pathlib
import re
import signal
import string
import subprocess
import sys
import textwrap
import threading
import time

import gymnasium as gym
import numpy as np
import pytest
import tovrel

from env_client_fixtures import (RudeListener, SilentListener, connect, free_tcp_address, interrupt_after,  # noqa: F401
                                 serve, transport)
from polling import wait_until
from tovrel import _tovrel
from tovrel._tovrel import PyEnvClient, PyEnvServer, PyVectorEnvClient
from test_model_client import contract as model_contract, served_model  # noqa: F401

CARTPOLE_ACTIONS = [0, 1, 1, 0, 1, 1, 1, 0, 0, 1]


def test_cartpole_matches_gymnasium_to_the_episode_end(serve, transport):
    served = serve("cartpole", transport)
    client = PyEnvClient(served.address)
    local = gym.make("CartPole-v1")
    observation, info = client.reset(seeds=[7])
    expected, _ = local.reset(seed=7)
    np.testing.assert_array_equal(np.asarray(observation), expected)
    episode = info["episode_ids"]
    assert len(episode) == 1 and len(episode[0]) == 36
    for step in range(500):
        action = CARTPOLE_ACTIONS[step % len(CARTPOLE_ACTIONS)]
        observation, reward, terminated, truncated, info = client.step(action)
        want = local.step(action)
        assert isinstance(observation, _tovrel.Tensor) and observation.dtype == "float32"
        np.testing.assert_array_equal(np.asarray(observation), want[0])
        assert (reward, terminated, truncated) == (want[1], want[2], want[3])
        assert type(reward) is float and type(terminated) is bool
        assert info["episode_ids"] == episode
        if terminated or truncated:
            assert info["completed_episodes"] == 1
            break
        assert "completed_episodes" not in info
    else:
        pytest.fail("the episode never ended")
    client.close()


class KeepsEnding(gym.Env):
    """Ends its episode on the second step and, like CartPole, keeps returning terminated until
    reset; no autoreset mode is declared."""

    observation_space = gym.spaces.Box(-1, 1, (1,), np.float32)
    action_space = gym.spaces.Discrete(2)

    def reset(self, *, seed=None, options=None):
        self.steps = 0
        return np.zeros(1, np.float32), {}

    def step(self, action):
        self.steps += 1
        return np.zeros(1, np.float32), 0.0, self.steps >= 2, False, {}


@pytest.mark.parametrize("client_class, lanes, counts", [
    (PyEnvClient, 1, [None, 1, 1, 1]),  # 1 on every step that returns terminated
    (PyVectorEnvClient, 2, [0, 2, 0, 0]),  # each episode once
])
def test_completed_episodes_on_the_steps_after_an_episode_ended(connect, client_class, lanes, counts):
    envs = [KeepsEnding() for _ in range(lanes)]
    client = connect(PyEnvServer(envs if lanes > 1 else envs[0], "tcp://127.0.0.1:0"), client_class)
    ids = client.reset()[1]["episode_ids"]
    infos = [client.step([0] * lanes if lanes > 1 else 0)[4] for _ in counts]
    assert [info.get("completed_episodes") for info in infos] == counts
    assert all(info["episode_ids"] == ids for info in infos)  # the same episodes throughout


def test_pendulum_box_actions_and_accessors(serve, transport):
    served = serve("pendulum", transport)
    client = PyEnvClient(served.address, request_timeout_seconds=10)
    local = gym.make("Pendulum-v1")
    observation, _ = client.reset(seeds=[3])
    np.testing.assert_array_equal(np.asarray(observation), local.reset(seed=3)[0])
    for torque in (-2.0, 0.5, np.array([1.25], np.float32)):
        observation, reward, *_ = client.step(np.array([torque], np.float32).reshape(1))
        want = local.step(np.array([torque], np.float32).reshape(1))
        np.testing.assert_array_equal(np.asarray(observation), want[0])
        assert reward == float(want[1])
    assert client.action_space() == local.action_space
    assert client.observation_space() == local.observation_space
    contract = client.handshake()
    assert (contract.id, contract.num_envs) == ("Pendulum-v1", 1)
    if transport == "unix":
        assert client.address() == served.address
    else:
        assert client.address() == "http://" + served.address[len("tcp://"):]
    assert len(client.env_id()) == 36 and client.env_id() == client.env_id()
    with pytest.raises(ValueError):
        client.step(np.array([1.0, 2.0], np.float32))  # outside the action space: nothing is sent
    observation, *_ = client.step(np.array([0.0], np.float32))
    np.testing.assert_array_equal(np.asarray(observation), local.step(np.array([0.0], np.float32))[0])


class RecordsActions(gym.Env):
    """Served in this process, so that the test sees the actions the environment was given."""

    observation_space = gym.spaces.Box(-1, 1, (1,), np.float32)

    def __init__(self, action_space):
        self.action_space, self.actions = action_space, []

    def reset(self, *, seed=None, options=None):
        return np.zeros(1, np.float32), {}

    def step(self, action):
        self.actions.append(np.asarray(action).tolist())
        return np.zeros(1, np.float32), 0.0, False, False, {}


BOX4 = gym.spaces.Box(-1, 1, (4,), np.float32)
DICT3 = gym.spaces.Dict({"a": gym.spaces.Discrete(3)})
TUPLE33 = gym.spaces.Tuple((gym.spaces.Discrete(3), gym.spaces.Discrete(3)))
QUARTERS = np.arange(4, dtype=np.float32) / 4


@pytest.mark.parametrize("space, action, lanes, outcome", [
    # The shape is not checked: the right element count in another shape is taken in row-major order.
    (BOX4, QUARTERS.reshape(2, 2), 1, [[0.0, 0.25, 0.5, 0.75]]),
    (BOX4, QUARTERS.reshape(4, 1).tolist(), 1, [[0.0, 0.25, 0.5, 0.75]]),
    (gym.spaces.Box(-1, 1, (2, 2), np.float32), QUARTERS, 1, [[[0.0, 0.25], [0.5, 0.75]]]),
    (gym.spaces.MultiDiscrete([3, 3]), [[1], [2]], 1, [[1, 2]]),
    (BOX4, np.stack([QUARTERS, -QUARTERS]).reshape(2, 2, 2), 2, [[0.0, 0.25, 0.5, 0.75], [0.0, -0.25, -0.5, -0.75]]),
    (gym.spaces.MultiBinary(4), [2, 0, 0, 1], 1, [[1, 0, 0, 1]]),
    # What is checked: the element count, the kind, the conversion to the dtype, NaN and ranges.
    (BOX4, np.zeros(3), 1, (ValueError, "data is 12 bytes but shape and dtype require exactly 16")),
    (BOX4, np.zeros((4, 2)), 2, (ValueError, "expected 2 batched values, got 4")),
    (BOX4, {"x": 1}, 1, (TypeError, "array-like values cannot be dicts")),
    (gym.spaces.Discrete(3), [1], 1, (TypeError, None)),
    (gym.spaces.Box(-1, 1, (4,), np.int32), [1.0, 0, 0, 0], 1, (TypeError, None)),
    (gym.spaces.Box(0, 255, (4,), np.uint8), np.array([300, 0, 0, 0]), 1, (OverflowError, None)),
    (BOX4, [0, 0, math.nan, 0], 1, (ValueError, "Box value at element 2 is NaN")),
    (gym.spaces.MultiDiscrete([3, 3]), [3, 1], 1, (ValueError, "value[0] = 3 not in range [0, 3)")),
    (gym.spaces.Discrete(3), 3, 1, (ValueError, "value 3 not in range [0, 3)")),
    # The range of the dtype the server announces: int64 for every MultiDiscrete, uint8 for every MultiBinary.
    (gym.spaces.MultiDiscrete([3, 3], dtype=np.int32), [2**40, 0], 1,
     (ValueError, "$: value[0] = 1099511627776 not in range [0, 3)")),
    (gym.spaces.MultiBinary(2), [-1, 0], 1, (OverflowError, "value -1 is out of range for Uint8")),
    # Vector actions of Dict and Tuple spaces: one batch per member, not one value per environment.
    (DICT3, {"a": [0, 1]}, 2, [{"a": 0}, {"a": 1}]),
    (DICT3, [{"a": 0}, {"a": 1}], 2, (TypeError, "'list' object is not an instance of 'dict'")),
    (TUPLE33, ([0, 2], [1, 0]), 2, [[0, 1], [2, 0]]),
    (TUPLE33, [(0, 1), (2, 0)], 2, [[0, 2], [1, 0]]),  # a list is the tuple of member batches
    (TUPLE33, [(0, 1), (2, 0), (1, 1)], 3, (ValueError, "Tuple space expected 2 items, got 3")),
], ids=["box_2x2", "box_4x1_list", "flat_for_2x2", "multi_discrete_column", "vector_lanes_2x2", "multi_binary_above_1",
        "element_count", "vector_element_count", "dict_for_box", "list_for_discrete", "float_for_int", "beyond_uint8",
        "nan", "multi_discrete_range", "discrete_range", "int32_multi_discrete_beyond_int32",
        "multi_binary_below_0", "vector_dict_of_batches", "vector_dicts_per_environment",
        "vector_tuple_of_batches", "vector_tuples_per_environment", "vector_tuples_per_environment_of_three"])
def test_what_the_clients_check_in_an_action(space, action, lanes, outcome):
    envs = [RecordsActions(space) for _ in range(lanes)]
    server = PyEnvServer(envs if lanes > 1 else envs[0], "tcp://127.0.0.1:0")
    server.start()
    try:
        client = (PyVectorEnvClient if lanes > 1 else PyEnvClient)(server.address(), request_timeout_seconds=30)
        client.reset()
        if isinstance(outcome, tuple):
            error, text = outcome
            with pytest.raises(error, match=None if text is None else re.escape(text)):
                client.step(action)
            assert all(env.actions == [] for env in envs)  # refused before sending
        else:
            client.step(action)
            assert [env.actions for env in envs] == [[received] for received in outcome]
        client.close()
    finally:
        server.shutdown()


class EchoesText(gym.Env):
    """A Text of gymnasium's default charset both ways: each step observes the action it got."""

    def __init__(self):
        self.observation_space = self.action_space = gym.spaces.Text(5)
        self.actions = []

    def reset(self, *, seed=None, options=None):
        return "a", {}

    def step(self, action):
        self.actions.append(action)
        return action, 0.0, False, False, {}


def test_a_text_of_gymnasiums_default_charset_is_served_without_a_charset():
    # Gymnasium's default charset (the 62 ASCII letters and digits) is announced as no charset,
    # which restricts no character: "$" and "é" (not even in string.printable) pass the client and
    # the server both ways, without a conformance warning. Only the gymnasium space the client
    # makes of it carries string.printable.
    env = EchoesText()
    server = PyEnvServer(env, "tcp://127.0.0.1:0")
    server.start()
    try:
        client = PyEnvClient(server.address(), request_timeout_seconds=30)
        assert repr(client.handshake().action_space) == "Text(1, 5)"
        assert client.action_space().character_set == set(string.printable)
        client.reset()
        replies = [client.step(text) for text in ("a$", "é")]
        client.close()
    finally:
        server.shutdown()
    assert env.actions == ["a$", "é"] and "é" not in string.printable
    assert not any(env.action_space.contains(text) for text in env.actions)
    assert [observation for observation, *_ in replies] == ["a$", "é"]
    assert all("tovrel.conformance.warning" not in info for *_, info in replies)


def test_bare_host_port_address_reads_back_as_http(serve):
    served = serve("cartpole")
    host_port = served.address[len("tcp://"):]
    assert PyEnvClient(host_port).address() == "http://" + host_port


def test_class_signatures_and_docstrings():
    assert PyEnvClient.__text_signature__ == (
        "(address, *, connect_timeout_seconds=None, request_timeout_seconds=None, token=None)")
    assert PyEnvClient.__doc__ == ""
    assert str(inspect.signature(PyEnvClient.step)) == "(self, /, actions, *, timeout_seconds=None)"
    assert str(inspect.signature(PyEnvClient.shutdown)) == "(self, /, reason='owner shutdown')"
    assert PyEnvClient.env_id.__doc__ == ("This connection's container id (UUIDv7) \u2014 a stable correlation\n"
                                          "identity, distinct from the human env name on the contract.")
    names = [n for n in PyEnvClient.__dict__ if not n.startswith("__")]
    assert names == ["address", "env_id", "handshake", "observation_space", "action_space", "render", "close",
                     "shutdown", "reset", "step"]


# ---- connecting --------------------------------------------------------------------------------

def test_connect_errors(serve):
    single, vector = serve("countdown"), serve("vector")
    with pytest.raises(ConnectionError):
        PyEnvClient(free_tcp_address())
    # The texts name the package's own classes, and the address as it was given.
    host_port = vector.address[len("tcp://"):]
    for given in (vector.address, host_port):
        with pytest.raises(ValueError) as raised:
            PyEnvClient(given)
        assert str(raised.value) == f"Endpoint {given} serves 4 environments. Use PyVectorEnvClient instead."
    with pytest.raises(ValueError, match=r"^PyVectorEnvClient requires an endpoint with num_envs >= 2$"):
        PyVectorEnvClient(single.address)


@pytest.mark.parametrize("address, keywords, error, text", [
    ("https://127.0.0.1:1", {}, ValueError, "invalid address: https:// is reserved for control-plane URLs, not "
                                            "session links"),
    ("unix://", {}, ValueError, "invalid address: unix socket path cannot be empty"),
    ("127.0.0.1", {}, ValueError, "invalid address: missing port in tcp session endpoint '127.0.0.1'"),
    # A bare port is a listen address only.
    ("39097", {}, ValueError, "invalid address: missing port in tcp session endpoint '39097'"),
    # Time-outs are checked before anything is dialled, the request time-out first.
    ("127.0.0.1:1", {"request_timeout_seconds": -1.0, "connect_timeout_seconds": math.nan}, ValueError,
     "request_timeout_seconds, must be a non-negative finite float or None"),
    ("127.0.0.1:1", {"connect_timeout_seconds": math.inf}, ValueError,
     "connect_timeout_seconds, must be a non-negative finite float or None"),
    ("127.0.0.1:1", {"connect_timeout_seconds": "soon"}, TypeError, None),
    ("127.0.0.1:1", {"token": "bad\ntoken"}, ValueError, "invalid token"),
    (7, {}, TypeError, None),
])
def test_constructor_argument_errors(address, keywords, error, text):
    with pytest.raises(error) as raised:
        PyEnvClient(address, **keywords)
    if text is not None:
        assert str(raised.value) == text


CLOSED = r"Socket closed|Connection reset|Broken pipe"  # which one depends on when the close lands


@pytest.mark.parametrize("client", ["env", "vector", "model"])
@pytest.mark.parametrize("case, error, text", [
    ("accept_and_close", ConnectionError, CLOSED),
    ("http1", ConnectionError, r"http1\.x server"),
    ("accept_and_close_unix", ConnectionError, CLOSED),
    ("refused", ConnectionError, r"Connection refused"),
    ("missing_socket", ConnectionError, r"No such file or directory"),
    ("long_unix_path", ValueError, r"^invalid address: unix socket path too long: 140 bytes, at most 107 fit$"),
])
def test_wrong_addresses_fail_at_once_with_what_the_attempt_saw(tmp_path, client, case, error, text):
    # Listeners that are no gRPC server used to hold the connect for its whole 10 s time-out and
    # end with "connection timed out"; an over-long socket path waited as long.
    if client == "model" and ("unix" in case or "socket" in case):
        pytest.skip("the model client dials TCP only")
    listener = None
    if case in ("accept_and_close", "http1"):
        listener = RudeListener("close" if case == "accept_and_close" else "http")
        address = listener.address
    elif case == "accept_and_close_unix":
        listener = RudeListener("close", tmp_path / "rude.sock")
        address = listener.address
    elif case == "refused":
        address = free_tcp_address()
    elif case == "missing_socket":
        address = f"unix://{tmp_path}/missing.sock"
    else:
        address = "unix:///" + "d" * (140 - len("/x.sock") - 1) + "/x.sock"
    try:
        started = time.monotonic()
        with pytest.raises(error) as raised:
            if client == "model":
                tovrel.PyModelClient(address, model_contract(), connect_timeout_seconds=20)
            else:
                (PyEnvClient if client == "env" else PyVectorEnvClient)(address, connect_timeout_seconds=20)
        took = time.monotonic() - started
        assert re.search(text, str(raised.value)), str(raised.value)
        assert "timed out" not in str(raised.value)
        assert took < 8, took  # a few short attempts, far from the 20 s time-out
        if listener is not None and case != "refused":
            assert listener.accepted >= 1
    finally:
        if listener is not None:
            listener.close()


@pytest.mark.parametrize("client", ["env", "vector", "local run"])
def test_a_model_server_is_named_as_not_serving_the_environment_service(served_model, client):
    # gRPC's refusal of an unknown service has no text: this read "Unimplemented: " alone.
    address = served_model("cartpole", env_contract=model_contract())[0].address()
    with pytest.raises(ConnectionError) as raised:
        if client == "local run":
            tovrel.PyModel(lambda observation, context: 0).run_local_for_episodes(address, 1)
        else:
            (PyEnvClient if client == "env" else PyVectorEnvClient)(address)
    assert str(raised.value) == (
        "Unimplemented: the endpoint does not serve the environment service (tovrel.env.v1.EnvService)")


def connect_as(client, address, **keywords):
    if client == "model":
        return tovrel.PyModelClient(address, model_contract(), **keywords)
    return (PyEnvClient if client == "env" else PyVectorEnvClient)(address, **keywords)


@pytest.mark.parametrize("client", ["env", "vector", "model"])
@pytest.mark.parametrize("timeout", [0.3, 0.8])
def test_short_connect_time_outs_fail_with_what_the_failed_attempts_saw(client, timeout):
    # Below about 1.2 s the caller's time-out used to end the wait before the retries did:
    # a TimeoutError that hid the attempts' failures.
    listener = RudeListener("close")
    try:
        with pytest.raises(ConnectionError, match=CLOSED):
            connect_as(client, listener.address, connect_timeout_seconds=timeout)
        assert listener.accepted >= 1
    finally:
        listener.close()


@pytest.mark.parametrize("client, who", [("env", "environment"), ("vector", "environment"), ("model", "model")])
def test_connect_time_out_against_a_peer_that_never_answers(client, who):
    listener = SilentListener()
    try:
        started = time.monotonic()
        with pytest.raises(TimeoutError, match=rf"^remote {who} connect timed out after 0\.500s$"):
            connect_as(client, listener.address, connect_timeout_seconds=0.5)
        assert time.monotonic() - started < 5
    finally:
        listener.close()


class HeldHandshakes:
    """A grpcio server that sets up connections at once and holds every Handshake (of the
    environment and the model service) until released, then refuses it."""

    def __init__(self):
        import grpc
        from concurrent import futures

        self.grpc, self.released = grpc, threading.Event()
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        self.server.add_generic_rpc_handlers([self])
        self.address = f"127.0.0.1:{self.server.add_insecure_port('127.0.0.1:0')}"
        self.server.start()

    def service(self, details):
        if not details.method.endswith("/Handshake"):
            return None

        def handshake(request, context):
            self.released.wait(60)
            context.abort(self.grpc.StatusCode.UNAVAILABLE, "handshake released")
        return self.grpc.unary_unary_rpc_method_handler(handshake)

    def stop(self):
        self.released.set()
        self.server.stop(grace=10)  # lets the released handshakes answer


def test_setting_up_a_connection_gives_up_at_10_s_whatever_the_connect_time_out(serve):
    # The one slow case here (about 10 s), so every client waits in it at once. A stopped server
    # and a peer that accepts and stays silent never finish the connection's set-up: the channel
    # gives up at 10 s with a longer connect time-out and without one. A server that has set up
    # the connection but holds the handshake is waited for up to the connect time-out, and
    # without one until it answers.
    stopped = serve("countdown")
    stopped.pause()
    silent, held = SilentListener(), HeldHandshakes()
    attempts = {
        ("env", 30, "stopped"): lambda: PyEnvClient(stopped.address, connect_timeout_seconds=30),
        ("vector", None, "stopped"): lambda: PyVectorEnvClient(stopped.address),
        ("model", 30, "silent"): lambda: connect_as("model", silent.address, connect_timeout_seconds=30),
        ("model", None, "silent"): lambda: connect_as("model", silent.address),
        ("env", 0.5, "held"): lambda: PyEnvClient(held.address, connect_timeout_seconds=0.5),
        ("env", None, "held"): lambda: PyEnvClient(held.address),
        ("model", None, "held"): lambda: connect_as("model", held.address),
    }
    outcomes = {}

    def attempt(case):
        started = time.monotonic()
        try:
            attempts[case]()
            outcomes[case] = "connected"
        except Exception as error:  # noqa: BLE001 - the outcome is what the test compares
            outcomes[case] = (type(error), str(error), time.monotonic() - started)

    threads = {case: threading.Thread(target=attempt, args=(case,), daemon=True) for case in attempts}
    waiting_for_the_handshake = [("env", None, "held"), ("model", None, "held")]
    try:
        for thread in threads.values():
            thread.start()
        for case, thread in threads.items():
            if case not in waiting_for_the_handshake:
                thread.join(60)
        time.sleep(1)
        assert [case for case, thread in threads.items() if thread.is_alive()] == waiting_for_the_handshake
    finally:
        held.stop()
        silent.close()
        for thread in threads.values():
            thread.join(60)
    for case in [("env", 30, "stopped"), ("vector", None, "stopped"), ("model", 30, "silent"), ("model", None, "silent")]:
        error, text, took = outcomes[case]
        assert (error, text) == (ConnectionError, "connection timed out after 10000 ms"), case
        assert 9.5 < took < 20, (case, took)  # the channel's 10 s, not the 30 s asked for
    assert outcomes[("env", 0.5, "held")][:2] == (TimeoutError, "remote environment connect timed out after 0.500s")
    for case in waiting_for_the_handshake:
        assert outcomes[case][:2] == (ConnectionError, "handshake released"), case


def test_connects_given_up_close_their_connection_attempts():
    # Each attempt used to stay open for gRPC's own 20 s handshake limit after its caller left.
    listener = SilentListener()
    try:
        for _ in range(3):
            with pytest.raises(TimeoutError):
                PyEnvClient(listener.address, connect_timeout_seconds=1)
        gave_up = time.monotonic()
        wait_until(lambda: len(listener.accepted) >= 3, what="the three connects accepted")
        while listener.open_connections() and time.monotonic() - gave_up < 10:
            time.sleep(0.1)
        assert listener.open_connections() == 0
    finally:
        listener.close()


# ---- time-outs and interrupts -------------------------------------------------------------------

def test_connects_given_up_never_delay_a_healthy_one(serve):
    served = serve("countdown")
    listener = SilentListener()
    try:
        for _ in range(4):
            with pytest.raises(TimeoutError):
                PyEnvClient(listener.address, connect_timeout_seconds=0.2)
        client = PyEnvClient(served.address, connect_timeout_seconds=5)
        assert np.asarray(client.reset(timeout_seconds=5)[0]).tolist() == [5.0]
    finally:
        listener.close()


def test_ctrl_c_interrupts_a_connect_without_a_time_out():
    # In a child process: before Ctrl-C was seen here, such a connect never returned.
    code = textwrap.dedent("""
        import os, signal, sys, threading, time
        sys.path.insert(0, %r)
        from env_client_fixtures import SilentListener
        from polling import wait_until
        from tovrel._tovrel import PyEnvClient, PyVectorEnvClient
        signal.signal(signal.SIGINT, signal.default_int_handler)
        listener = SilentListener()

        def interrupt_once_connecting(seen):
            try:
                wait_until(lambda: len(listener.accepted) > seen, what="the connect to reach the listener")
            finally:
                os.kill(os.getpid(), signal.SIGINT)

        for cls in (PyEnvClient, PyVectorEnvClient):
            threading.Thread(target=interrupt_once_connecting, args=(len(listener.accepted),)).start()
            started = time.monotonic()
            try:
                cls(listener.address)
            except KeyboardInterrupt:
                print(cls.__name__, "interrupted after", round(time.monotonic() - started, 1), flush=True)
        listener.close()
    """ % str(pathlib.Path(__file__).parent))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    lines = result.stdout.splitlines()
    assert [line.split(" after ")[0] for line in lines] == ["PyEnvClient interrupted", "PyVectorEnvClient interrupted"]
    assert all(float(line.split(" after ")[1]) < 5 for line in lines), lines  # not the 10 s give-up



@pytest.mark.parametrize("value, error", [
    (-1, ValueError), (-0.001, ValueError), (math.nan, ValueError), (math.inf, ValueError), (2.0 ** 64, ValueError),
    ("1", TypeError),
])
def test_bad_timeout_seconds_are_refused_before_sending(serve, value, error):
    client = PyEnvClient(serve("countdown").address)
    client.reset()
    with pytest.raises(error) as raised:
        client.step(0, timeout_seconds=value)
    if error is ValueError:
        assert str(raised.value) == "timeout_seconds, must be a non-negative finite float or None"
    assert client.step(0)[0] == _tensor_like([4.0])  # the refused call sent nothing


def _tensor_like(values):
    class Same:
        def __eq__(self, tensor):
            return np.asarray(tensor).tolist() == values
    return Same()


def test_zero_timeout_means_none_even_with_a_request_timeout(serve):
    client = PyEnvClient(serve("countdown").address, request_timeout_seconds=0.25)
    client.reset()
    observation, *_ = client.step(1, timeout_seconds=0)  # sleeps 1.5 s on the server
    assert np.asarray(observation).tolist() == [4.0]


ABANDONED_STEP = (r"^an earlier step was abandoned \(it timed out or was interrupted\) and the environment may "
                  r"have applied it; call reset\(\) before the next step$")


def test_client_side_timeout_then_steps_wait_for_a_reset(serve):
    served = serve("countdown")
    client = PyEnvClient(served.address)
    client.reset()
    served.pause()  # the server answers nothing while stopped
    try:
        started = time.monotonic()
        with pytest.raises(TimeoutError, match=r"^remote environment call timed out after 0\.250s$"):
            client.step(0, timeout_seconds=0.25)
        assert 0.25 <= time.monotonic() - started < 2
    finally:
        served.resume()
    # The abandoned step still runs on the server: a retry would be a second step.
    with pytest.raises(RuntimeError, match=ABANDONED_STEP):
        client.step(0, timeout_seconds=10)
    assert client.render(timeout_seconds=10) is None  # only steps are held back
    observation, _ = client.reset(timeout_seconds=10)
    assert np.asarray(observation).tolist() == [5.0]
    observation, *_ = client.step(0, timeout_seconds=10)
    assert np.asarray(observation).tolist() == [4.0]


def test_a_step_that_outlives_its_time_out_is_not_applied_twice(serve):
    client = PyEnvClient(serve("countdown").address)
    client.reset()
    with pytest.raises(TimeoutError):
        client.step(1, timeout_seconds=0.5)  # 1.5 s on the server, which finishes it all the same
    for _ in range(2):  # refused until a reset, however often it is tried
        with pytest.raises(RuntimeError, match=ABANDONED_STEP):
            client.step(1)
    client.reset()
    observation, *_ = client.step(1)
    assert np.asarray(observation).tolist() == [4.0]


def test_server_side_timeout_reply_is_a_timeout_error(serve):
    client = PyEnvClient(serve("countdown").address)
    client.reset()
    with pytest.raises(TimeoutError) as raised:
        client.step(1, timeout_seconds=0.2)  # the server's own deadline usually answers first
    assert str(raised.value).startswith("[TIMEOUT] ") or str(raised.value) == (
        "remote environment call timed out after 0.200s")
    # Either way the step was run to its end on the server.
    with pytest.raises(RuntimeError, match=ABANDONED_STEP):
        client.step(0)


def test_ctrl_c_interrupts_a_long_step_and_steps_wait_for_a_reset(serve):
    served = serve("countdown")
    client = PyEnvClient(served.address)
    client.reset()
    # A runner that started us with SIGINT ignored (nohup, a background job) would hide Ctrl-C.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    served.pause()  # the step gets no answer: only the interrupt can end it
    timer = interrupt_after(0.3)
    started = time.monotonic()
    try:
        with pytest.raises(KeyboardInterrupt):
            client.step(1)
        assert time.monotonic() - started < 5
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)
        served.resume()
    with pytest.raises(RuntimeError, match=ABANDONED_STEP):
        client.step(0, timeout_seconds=10)
    client.reset(timeout_seconds=10)
    observation, *_ = client.step(0, timeout_seconds=10)
    assert np.asarray(observation).tolist() == [4.0]


class CountingEnv(gym.Env):
    """Observation: the steps since the reset. A step starts by setting `stepping` and ends once
    `interrupted` is set, so its reply leaves after the interrupt, well before the 100 ms tick."""

    observation_space = gym.spaces.Box(0.0, 1000.0, (1,), np.float32)
    action_space = gym.spaces.Discrete(2)

    def __init__(self, stepping, interrupted):
        self.stepping, self.interrupted, self.count = stepping, interrupted, 0

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.count = 0
        return np.zeros(1, np.float32), {}

    def step(self, action):
        self.stepping.set()
        self.interrupted.wait(30)
        self.count += 1
        return np.array([self.count], np.float32), 0.0, False, False, {}


@pytest.mark.parametrize("setup", ["env over lanes", "vector over lanes", "vector over a vector server"])
def test_ctrl_c_that_lands_just_before_a_short_step_replies_holds_steps_until_a_reset(tmp_path, setup):
    # Seen at the reply rather than at a tick, the interrupt used to leave the step unmarked:
    # the next step was taken and showed the environment two steps on.
    from tovrel._tovrel import PyEnvServer, PyVectorEnvServer
    stepping, interrupted = threading.Event(), threading.Event()
    address = f"unix://{tmp_path}/env.sock"
    if setup == "env over lanes":
        server, client_class = PyEnvServer([CountingEnv(stepping, interrupted)], address), PyEnvClient
    elif setup == "vector over lanes":
        server = PyEnvServer([CountingEnv(stepping, interrupted) for _ in range(2)], address)
        client_class = PyVectorEnvClient
    else:
        vector = gym.vector.SyncVectorEnv([lambda: CountingEnv(stepping, interrupted) for _ in range(2)])
        server, client_class = PyVectorEnvServer(vector, address), PyVectorEnvClient
    action = 1 if client_class is PyEnvClient else np.ones(2, np.int64)
    server.start()
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        client = client_class(server.address(), request_timeout_seconds=30)
        client.reset()

        def interrupt_once_stepping():
            if stepping.wait(30):
                signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            interrupted.set()

        interrupter = threading.Thread(target=interrupt_once_stepping)
        interrupter.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                client.step(action)
        finally:
            interrupter.join()
        with pytest.raises(RuntimeError, match=ABANDONED_STEP):
            client.step(action)
        client.reset()
        observation, *_ = client.step(action)
        assert np.asarray(observation).ravel().tolist() == [1.0] * (1 if client_class is PyEnvClient else 2)
        client.close()
    finally:
        signal.signal(signal.SIGINT, previous)
        server.shutdown()


# ---- errors, render ----------------------------------------------------------------------------

def test_environment_failure_reply_is_an_environment_exception(serve):
    client = PyEnvClient(serve("countdown").address)
    client.reset()
    with pytest.raises(_tovrel.EnvironmentException) as raised:
        client.step(2)
    assert str(raised.value) == "[INTERNAL] step failed: RuntimeError: boom"
    with pytest.raises(ValueError, match=r"^\[INVALID_ACTION\] render: env_index 4294967296 must be a lane offset"):
        client.render(2 ** 32)
    with pytest.raises(OverflowError):
        client.render(-1)


class InfoPerStep(KeepsEnding):
    """Returns the given infos, one per step."""

    def __init__(self, infos):
        self.infos = list(infos)

    def step(self, action):
        return np.zeros(1, np.float32), 0.0, False, False, self.infos.pop(0)


def test_an_info_integer_beyond_a_float_is_refused_even_sanitized_and_arrives_as_text():
    huge = 10**400
    assert tovrel.sanitize_metadata({"huge": huge}) == {"huge": huge}  # integers are left as they are
    server = PyEnvServer(InfoPerStep([tovrel.sanitize_metadata({"huge": huge}), {"huge": str(huge)}]))
    server.start()
    try:
        client = PyEnvClient(server.address(), request_timeout_seconds=30)
        client.reset()
        with pytest.raises(_tovrel.EnvironmentException) as raised:
            client.step(0)
        assert str(raised.value) == (
            "[INTERNAL] step failed: TypeError: value of type 'int' is not supported in Tovrel metadata; pass the "
            "dict through tovrel.sanitize_metadata(...) to stringify unsupported values")
        assert client.step(0)[4]["huge"] == str(huge)
        client.close()
    finally:
        server.shutdown()


@pytest.mark.parametrize("kind, shape", [("countdown", None), ("render-rgb", (48, 64, 3)), ("render-gray", (48, 64))])
def test_render_frames(serve, kind, shape):
    client = PyEnvClient(serve(kind).address)
    client.reset()
    frame = client.render(timeout_seconds=10)
    if shape is None:
        assert frame is None
        return
    assert isinstance(frame, _tovrel.Tensor) and frame.dtype == "uint8"
    assert tuple(frame.shape) == shape
    count = int(np.prod(shape))
    np.testing.assert_array_equal(np.asarray(frame), np.arange(count, dtype=np.uint32).astype(np.uint8).reshape(shape))


# ---- exclusive use -----------------------------------------------------------------------------

def test_a_second_call_during_a_step_is_refused_at_once(serve):
    served = serve("countdown")
    client = PyEnvClient(served.address)
    client.reset()
    served.pause()  # the step cannot end while the calls below are made
    # Should a call wait for the step after all, it fails on its time instead of hanging.
    safety = threading.Timer(30, served.resume)
    safety.start()
    running = threading.Thread(target=client.step, args=(1,))
    running.start()

    def stepping():
        try:
            client.address()
        except RuntimeError as error:
            assert str(error) == "Already mutably borrowed"
            return True
        return False

    try:
        wait_until(stepping, what="the step to hold the client")
        for call, text in [(lambda: client.step(0), "Already borrowed"),
                           (lambda: client.close(), "Already borrowed"),
                           (lambda: client.address(), "Already mutably borrowed"),
                           (lambda: client.handshake(), "Already mutably borrowed")]:
            started = time.monotonic()
            with pytest.raises(RuntimeError, match=f"^{text}$"):
                call()
            assert time.monotonic() - started < 5
    finally:
        safety.cancel()
        served.resume()
        running.join(timeout=30)
    assert client.address().startswith("http://")


# ---- the end of a session ----------------------------------------------------------------------

def test_close_twice(serve):
    client = PyEnvClient(serve("countdown").address)
    client.reset()
    assert client.close() is None
    with pytest.raises(ConnectionError, match="^not connected$"):
        client.close()
    with pytest.raises(ConnectionError, match="^not connected$"):
        client.step(0)
    assert client.handshake().num_envs == 1  # what was received at connect stays readable


def test_a_second_client_is_refused_quietly_and_gets_in_after_the_close(serve, capfd):
    address = serve("countdown").address
    first, second = PyEnvClient(address), PyEnvClient(address)
    first.reset()
    capfd.readouterr()
    for _ in range(2):
        with pytest.raises(ConnectionError, match="environment already has an active Join session; only one client "
                                                  "may be connected at a time"):
            second.reset()
    # The caller has the error; a refused open is no stream failure to log. (The server, whose
    # output lands here too, notes the refusal at WARN.)
    assert "ERROR" not in capfd.readouterr().err
    first.close()
    observation, _ = second.reset()
    assert np.asarray(observation).tolist() == [5.0]


def test_close_then_connect_hand_offs_under_load_are_admitted_at_once(serve):
    """One client after another on one environment while busy processes keep every CPU loaded:
    the next client, connected while the previous one still holds the session, makes its first
    call the moment that one's close returned, and is never refused. The long run (thousands of
    hand-offs, new connections) is bench/python/soak_env_hand_offs.py."""
    address = serve("countdown").address
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(os.cpu_count() or 2)]
    try:
        client = PyEnvClient(address, connect_timeout_seconds=30)
        client.reset(timeout_seconds=30)
        for hand_off in range(300):
            following = PyEnvClient(address, connect_timeout_seconds=30)
            client.close()
            try:
                observation, _ = following.reset(timeout_seconds=30)
            except ConnectionError as error:
                pytest.fail(f"hand-off {hand_off} refused: {error}")
            assert np.asarray(observation).tolist() == [5.0]
            client = following
        client.close()
    finally:
        for process in busy:
            process.kill()
            process.wait()


def test_close_that_times_out_detaches_the_session(serve, capfd):
    served = serve("countdown")
    client = PyEnvClient(served.address, request_timeout_seconds=0.25)
    client.reset()
    served.pause()
    try:
        assert client.close() is None
    finally:
        served.resume()
    assert ("close timed out behind an in-flight server operation;" + " " * 22 + "detaching the session locally"
            in capfd.readouterr().err)
    with pytest.raises(ConnectionError, match="^not connected$"):
        client.step(0)


def test_refused_shutdown_leaves_the_client_usable(serve):
    client = PyEnvClient(serve("countdown").address)
    client.reset()
    assert client.shutdown() is False
    assert np.asarray(client.step(0)[0]).tolist() == [4.0]


def test_accepted_shutdown_ends_the_session_and_the_server(serve):
    served = serve("countdown", allow_remote_shutdown=True)
    client = PyEnvClient(served.address)
    client.reset()
    assert client.shutdown("test over") is True
    with pytest.raises(ConnectionError, match="^not connected$"):
        client.step(0)
    assert served.process.wait(timeout=30) == 0


@pytest.mark.parametrize("kind, client_class", [("countdown", PyEnvClient), ("vector", PyVectorEnvClient)])
def test_close_after_the_server_went_away_raises(serve, kind, client_class):
    # Unlike a close that times out, there is no session left to give up.
    served = serve(kind)
    client = client_class(served.address, request_timeout_seconds=30)
    client.reset()
    served.kill()
    with pytest.raises(ConnectionError):  # how it reads depends on when the client saw the connection end
        client.close()
    with pytest.raises(ConnectionError, match="^connection closed$"):
        client.close()


def test_handshake_after_the_server_went_away(serve):
    served = serve("countdown")
    client = PyEnvClient(served.address)
    served.kill()
    contract = client.handshake()
    assert contract.num_envs == 1
    assert client.action_space() == gym.spaces.Discrete(3)
    with pytest.raises(ConnectionError):
        client.reset(timeout_seconds=10)


# ---- access token ------------------------------------------------------------------------------

class TokenCheckingProxy:
    """A grpcio stand-in for a token-protected endpoint: every call must carry "authorization"
    equal to the token and is then forwarded byte for byte to a real served environment. It
    records what every call presented, which the server itself never reveals."""

    def __init__(self, upstream, token, early_headers=True):
        import grpc
        from concurrent import futures

        self.grpc, self.token, self.seen, self.early_headers = grpc, token, [], early_headers
        self.channel = grpc.insecure_channel(upstream)
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        self.server.add_generic_rpc_handlers([self])
        self.address = f"127.0.0.1:{self.server.add_insecure_port('127.0.0.1:0')}"
        self.server.start()

    def _admit(self, context):
        presented = dict(context.invocation_metadata()).get("authorization")
        self.seen.append(presented)
        if presented != self.token:
            context.abort(self.grpc.StatusCode.UNAUTHENTICATED, "invalid token")

    def service(self, details):
        method = details.method
        if method.endswith("/Join"):
            def join(requests, context):
                self._admit(context)
                if self.early_headers:
                    context.send_initial_metadata(())
                # Otherwise grpcio sends the headers with the first reply, as it does by default.
                yield from self.channel.stream_stream(method)(requests)
            return self.grpc.stream_stream_rpc_method_handler(join)

        def unary(request, context):
            self._admit(context)
            return self.channel.unary_unary(method)(request, timeout=10)
        return self.grpc.unary_unary_rpc_method_handler(unary)

    def stop(self):
        self.server.stop(None)
        self.channel.close()


def test_access_token_is_sent_with_every_call(serve):
    proxy = TokenCheckingProxy(serve("countdown").address[len("tcp://"):], "s3cret")
    try:
        for token in (None, "wrong"):
            with pytest.raises(ConnectionError, match="^Unauthenticated: invalid token$"):
                PyEnvClient(proxy.address, token=token, connect_timeout_seconds=10)
        client = PyEnvClient(proxy.address, token="s3cret", request_timeout_seconds=10)
        client.reset()
        assert np.asarray(client.step(0)[0]).tolist() == [4.0]
        assert client.shutdown() is False
        client.close()
        assert proxy.seen[:2] == [None, "wrong"]
        assert set(proxy.seen[2:]) == {"s3cret"} and len(proxy.seen) >= 3
    finally:
        proxy.stop()


def test_a_server_that_sends_its_headers_with_the_first_reply(serve):
    proxy = TokenCheckingProxy(serve("countdown").address[len("tcp://"):], None, early_headers=False)
    try:
        client = PyEnvClient(proxy.address)
        observation, _ = client.reset(timeout_seconds=10)
        assert np.asarray(observation).tolist() == [5.0]
        assert np.asarray(client.step(0, timeout_seconds=10)[0]).tolist() == [4.0]
        client.close()
    finally:
        proxy.stop()


def test_token_protected_server(tmp_path):
    from tovrel._tovrel import PyEnvServer, ServeOptions

    with pytest.raises(ValueError, match="^invalid token$"):
        ServeOptions(token="line\nbreak")
    options = ServeOptions(token="s3cret")
    assert options.token_required and not ServeOptions(token="").token_required
    assert "s3cret" not in repr(options) and not hasattr(options, "token")
    server = PyEnvServer(gym.make("CartPole-v1"), f"unix://{tmp_path}/env.sock", options=options)
    server.start()
    try:
        for token in (None, "wrong"):
            with pytest.raises(ConnectionError, match="invalid env token"):
                PyEnvClient(server.address(), token=token, connect_timeout_seconds=10)
        client = PyEnvClient(server.address(), token="s3cret", request_timeout_seconds=10)
        observation, _ = client.reset(seeds=[3])
        assert np.asarray(observation).tolist() == gym.make("CartPole-v1").reset(seed=3)[0].tolist()
        client.close()
    finally:
        server.shutdown()


def test_interpreter_exit_with_a_call_in_flight(serve):
    import subprocess
    import sys

    for _ in range(3):  # one session per server: a fresh one for each exit
        script = (
            "import threading, time\n"
            "from tovrel._tovrel import PyEnvClient\n"
            f"client = PyEnvClient({serve('countdown').address!r})\n"
            "client.reset()\n"
            "threading.Thread(target=client.step, args=(1,), daemon=True).start()\n"
            "time.sleep(0.3)\n")
        finished = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert finished.returncode == 0, finished.stderr


@pytest.mark.parametrize("profile", ["1", ""])
def test_profiling_phases_reported_once_at_close(serve, profile):
    import os
    import subprocess
    import sys

    script = (
        "from tovrel._tovrel import PyEnvClient\n"
        f"client = PyEnvClient({serve('render-rgb').address!r})\n"
        "client.reset(seeds=[1]); client.step(0); client.render(); client.close(); del client\n")
    env = dict(os.environ, TOVREL_PROFILE=profile, TOVREL_PROFILE_PHASES="", NO_COLOR="1", TOVREL_LOG="info")
    finished = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
    assert finished.returncode == 0, finished.stderr
    summaries = [line for line in finished.stderr.splitlines() if "profiling summary" in line]
    if not profile:
        assert summaries == [] and "tovrel.client" not in finished.stderr
        return
    phases = [line.split('phase="')[1].split('"')[0] for line in summaries]
    assert phases == ["client.connect", "client.render.rpc", "client.reset.rpc", "client.reset.total",
                      "client.step.rpc", "client.step.total"]
    assert all('tovrel.client{op="close"' in line for line in summaries)
    render = summaries[1]
    assert "total_bytes=0" not in render  # the PNG frame's length
    step = summaries[4]
    assert "total_bytes=12" in step  # 8 bytes of Discrete action + a float32[1] observation
