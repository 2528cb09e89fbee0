"""PyModelClient against a model server in a subprocess: route resolution, chunk replay,
episode ends, release, refusals, time-outs and a killed server.

The server is support/model_standin.py, a grpcio ModelService built from proto/ that stands
in for a served model; it logs every request it answers, so the tests see what went over the
wire."""

import json
import os
import pathlib
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import types

import gymnasium as gym
import pytest

import tovrel
from env_client_fixtures import serve  # noqa: F401

STANDIN = pathlib.Path(__file__).resolve().parent / "support" / "model_standin.py"


class Standin:
    def __init__(self, stubs, mode, tmp_path):
        self.log = tmp_path / f"{mode}-requests.jsonl"
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        self.process = subprocess.Popen(
            [sys.executable, str(STANDIN), str(stubs), tovrel.__build__, mode, str(self.log)],
            stdout=subprocess.PIPE, text=True, env=env)
        ready, _, _ = select.select([self.process.stdout], [], [], 60)
        line = self.process.stdout.readline().strip() if ready else ""
        if not line.startswith("ready "):
            self.kill()
            raise AssertionError(f"model stand-in did not start: {line!r}")
        self.address = line[len("ready "):]

    def requests(self):
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=30)
        self.process.stdout.close()


@pytest.fixture
def standin(wire_pb2, tmp_path):
    stubs = pathlib.Path(wire_pb2.__file__).parents[3]
    started = []

    def start(mode):
        server = Standin(stubs, mode, tmp_path)
        started.append(server)
        return server

    yield start
    for server in started:
        server.kill()


def contract(env_id="CartPole-v1", num_envs=1, action_space=None):
    env = gym.make(env_id)
    return types.SimpleNamespace(
        id=env_id, num_envs=num_envs, render_mode=None, metadata=None,
        observation_space=tovrel.space_spec_from_gym_space(env.observation_space),
        action_space=tovrel.space_spec_from_gym_space(action_space or env.action_space))


def policy(observation):
    return 1 if observation[3] > 0 else 0


def run_episode(env, seed, act):
    observation, _ = env.reset(seed=seed)
    total, done = 0.0, False
    while not done:
        observation, reward, terminated, truncated, _ = env.step(act(observation))
        total += reward
        done = terminated or truncated
    return total


def test_seeded_cartpole_episodes_equal_the_policy_run_in_process(standin):
    server = standin("cartpole")
    client = tovrel.PyModelClient(server.address, contract(), request_timeout_seconds=10)
    env = gym.make("CartPole-v1")
    remote_returns = []
    for seed in (1, 2, 3):
        client.reset(seed)
        remote_returns.append(run_episode(env, seed, client.predict))
    client.close()
    local_returns = [run_episode(env, seed, policy) for seed in (1, 2, 3)]
    assert remote_returns == local_returns
    assert len(set(remote_returns)) > 1  # the episodes really differ


def test_chunks_are_replayed_locally_and_a_reset_drops_the_rest(standin):
    server = standin("chunk")
    client = tovrel.PyModelClient(server.address, contract(action_space=gym.spaces.Discrete(100)), 4)
    env_id = client.env_id()
    observation = [0.0, 0.0, 0.0, 0.0]
    client.reset(seed=7)
    assert server.requests() == []  # reset is local
    assert [client.predict(observation) for _ in range(8)] == [10, 11, 12, 13, 20, 21, 22, 23]
    sent = server.requests()
    assert [r["kind"] for r in sent] == ["resolve_adapter", "predict", "predict"]
    resolve, predict = sent[0], sent[1]
    assert resolve["request_id"] == f"{env_id}:resolve_adapter"
    assert resolve["horizon"] == 4 and resolve["delivers_history"] and resolve["env_id"] == env_id
    assert re.fullmatch(r"remote-model-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                        resolve["session_id"])
    assert [r["request_id"] for r in sent[1:]] == [f"{env_id}:predict:1", f"{env_id}:predict:2"]
    assert predict["seed"] == 7
    old_episode = predict["episode_id"]

    assert client.predict(observation) == 30  # a new chunk, then a reset in its middle
    client.reset()
    assert client.predict(observation) == 40
    sent = server.requests()[3:]
    assert [r["kind"] for r in sent] == ["predict", "reset_adapter", "predict"]
    assert sent[1]["episode_ids"] == [old_episode]
    assert sent[1]["request_id"] == f"{env_id}:reset_adapter:4"
    assert sent[2]["request_id"] == f"{env_id}:predict:5"
    assert sent[2]["seed"] is None and sent[2]["episode_id"] != old_episode

    client.close()
    sent = server.requests()[6:]
    assert [r["kind"] for r in sent] == ["reset_adapter", "release_adapter"]
    assert sent[0]["episode_ids"] == [server.requests()[5]["episode_id"]]
    assert sent[1]["reason"] == "remote model session complete"
    # Closed for good: every call says so, the way a closed environment client does.
    for call in (lambda: client.predict(observation), client.reset, lambda: client.predict(observation),
                 client.close):
        with pytest.raises(ConnectionError, match="^not connected$"):
            call()
    assert len(server.requests()) == 8


def test_identity_and_refusals_before_any_request(standin):
    server = standin("cartpole")
    client = tovrel.PyModelClient(f"tcp://{server.address}", contract())
    assert client.address() == f"tcp://{server.address}"
    env_id = client.env_id()
    assert len(env_id) == 36 and env_id[14] == "7" and client.env_id() == env_id
    assert tovrel.PyModelClient(server.address, contract()).env_id() != env_id
    assert isinstance(client.action_space(), gym.spaces.Discrete)
    with pytest.raises(RuntimeError, match=r"^call reset\(\) before predict\(\)$"):
        client.predict([0.0, 0.0, 0.0, 0.0])
    with pytest.raises(OverflowError):
        client.reset(2**63)  # seeds are signed 64-bit
    client.close()  # never resolved: nothing to release
    with pytest.raises(ConnectionError, match="^not connected$"):
        client.reset()
    with pytest.raises(OverflowError):
        tovrel.PyModelClient(server.address, contract(), -1)
    with pytest.raises(TypeError):
        tovrel.PyModelClient(server.address, contract(), "4")
    with pytest.raises(ValueError, match="^request_timeout_seconds, must be a non-negative finite float or None$"):
        tovrel.PyModelClient(server.address, contract(), request_timeout_seconds=float("nan"))
    assert server.requests() == []


@pytest.mark.parametrize("address, make_contract, error, text", [
    ("127.0.0.1:1", lambda: contract(num_envs=2), RuntimeError,
     "PyModelClient drives a single env, but the env contract reports num_envs=2; use num_envs=1 "
     "(this client sends one observation per predict on lane 0)"),
    ("unix:///x.sock", contract, ValueError,
     "invalid address: unix sockets are not supported by tovrel-grpc; use tcp://host:port instead"),
    ("https://example.org:443", contract, ValueError,
     "invalid address: https:// is reserved for control-plane URLs, not session links"),
    ("127.0.0.1", contract, ValueError, "invalid address: missing port in tcp session endpoint '127.0.0.1'"),
    ("39097", contract, ValueError, "invalid address: missing port in tcp session endpoint '39097'"),
    ("127.0.0.1:1", lambda: types.SimpleNamespace(**{**vars(contract()), "action_space": 3}), TypeError,
     "env contract action_space is not a Tovrel space spec"),
])
def test_connect_refusals(address, make_contract, error, text):
    with pytest.raises(error) as raised:
        tovrel.PyModelClient(address, make_contract())
    assert str(raised.value) == text


@pytest.mark.parametrize("mode, text", [
    ("error", "model error: model is cancelled"),
    # A server's reply text that already says what it is is not prefixed a second time.
    ("prefixed", "model error: model env adapter was not resolved"),
])
def test_model_error_reply_is_a_runtime_error(standin, mode, text):
    server = standin(mode)
    client = tovrel.PyModelClient(server.address, contract())
    client.reset()
    with pytest.raises(RuntimeError) as raised:
        client.predict([0.0, 0.0, 0.0, 0.0])
    assert str(raised.value) == text


def test_slow_model_is_bounded_by_the_request_time_out(standin):
    server = standin("hold")  # never released: only the time-out can end the predict
    client = tovrel.PyModelClient(server.address, contract(), request_timeout_seconds=0.3)
    client.reset()
    # The first predict also resolves the route; resolve is answered at once.
    started = time.monotonic()
    with pytest.raises(TimeoutError, match=r"^remote model request timed out after 0\.300s$"):
        client.predict([0.0, 0.0, 0.0, 0.0])
    assert 0.3 <= time.monotonic() - started < 10  # the hold lets go after 60 s


def test_a_timed_out_predict_is_dropped_and_its_late_reply_never_becomes_an_action(standin):
    server = standin("late")
    client = tovrel.PyModelClient(server.address, contract(action_space=gym.spaces.Discrete(100)),
                                  request_timeout_seconds=1.0)
    client.reset()
    with pytest.raises(TimeoutError, match=r"^remote model request timed out after 1\.000s$"):
        client.predict([0.0, 0.0, 0.0, 0.0])
    # Sent at once, answered after the late reply to the first, which is dropped.
    assert client.predict([0.0, 0.0, 0.0, 0.0]) == 20
    env_id = client.env_id()
    assert [r["request_id"] for r in server.requests() if r["kind"] == "predict"] == [
        f"{env_id}:predict:1", f"{env_id}:predict:2"]


def test_killed_server_fails_the_waiting_predict_and_every_later_one(standin):
    server = standin("hold")  # never released: no reply can come before the kill
    client = tovrel.PyModelClient(server.address, contract(), request_timeout_seconds=30)
    client.reset()

    def kill_when_predicting():
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not any(r["kind"] == "predict" for r in server.requests()):
            time.sleep(0.01)
        server.process.send_signal(signal.SIGKILL)

    killer = threading.Thread(target=kill_when_predicting)
    killer.start()
    started = time.monotonic()
    with pytest.raises(ConnectionError):
        client.predict([0.0, 0.0, 0.0, 0.0])
    assert time.monotonic() - started < 10  # not the 30 s request time-out
    killer.join()
    started = time.monotonic()
    with pytest.raises(ConnectionError, match="connection closed"):
        client.predict([0.0, 0.0, 0.0, 0.0])
    assert time.monotonic() - started < 5


def test_reset_after_an_interrupted_predict_returns_without_waiting_for_its_reply(standin):
    server = standin("hold")
    release = pathlib.Path(str(server.log) + ".release")
    client = tovrel.PyModelClient(server.address, contract(), request_timeout_seconds=60)
    client.reset(1)
    if signal.getsignal(signal.SIGINT) in (signal.SIG_IGN, signal.SIG_DFL, None):
        signal.signal(signal.SIGINT, signal.default_int_handler)

    def interrupt_once_predicting():
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not any(r["kind"] == "predict" for r in server.requests()):
            time.sleep(0.01)
        os.kill(os.getpid(), signal.SIGINT)

    interrupter = threading.Thread(target=interrupt_once_predicting)
    interrupter.start()
    with pytest.raises(KeyboardInterrupt):
        client.predict([0.0, 0.0, 0.0, 0.0])
    interrupter.join()
    # The held reply is let go only after a while: a reset that waited for it would return late.
    releaser = threading.Timer(20, release.touch)
    releaser.start()
    try:
        client.reset(2)
        assert not release.exists()
    finally:
        releaser.cancel()
        release.touch()
    # The next predict goes out once the abandoned one has its reply, in the new episode.
    assert client.predict([0.0, 0.0, 0.0, 1.0]) == 1
    predicts = [r for r in server.requests() if r["kind"] == "predict"]
    assert [r["seed"] for r in predicts] == [1, 2]
    assert [r["episode_ids"] for r in server.requests() if r["kind"] == "reset_adapter"] == [[predicts[0]["episode_id"]]]


def test_a_ctrl_c_that_lands_just_before_the_reply_drops_the_chunk_it_brought(standin):
    # Seen at the reply rather than at a tick, the interrupt used to leave the chunk queued: the
    # next predict replayed an action planned for an observation the caller never acted on.
    server = standin("held-chunk")
    release = pathlib.Path(str(server.log) + ".release")
    client = tovrel.PyModelClient(server.address, contract(action_space=gym.spaces.Discrete(100)), 4,
                                  request_timeout_seconds=60)
    client.reset(1)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)

    def interrupt_then_release():
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not any(r["kind"] == "predict" for r in server.requests()):
            time.sleep(0.005)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
        release.touch()

    interrupter = threading.Thread(target=interrupt_then_release)
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            client.predict([0.0, 0.0, 0.0, 0.0])
    finally:
        interrupter.join()
        signal.signal(signal.SIGINT, previous)
        release.touch()
    assert client.predict([0.0, 0.0, 0.0, 0.0]) == 20  # a new chunk, not 11
    assert [r["kind"] for r in server.requests()].count("predict") == 2


def test_an_environment_server_is_named_as_not_serving_the_model_service(serve):
    served = serve("cartpole")
    with pytest.raises(ConnectionError, match="does not serve the model service"):
        tovrel.PyModelClient(served.address, contract())


SERVE_MODEL = pathlib.Path(__file__).resolve().parent / "support" / "serve_model_for_client.py"


@pytest.fixture
def served_model(tmp_path):
    """A model served by this project's own server in a child process, and a connected client."""
    started = []

    def start(kind, **client_options):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            address = f"127.0.0.1:{probe.getsockname()[1]}"
        events = tmp_path / f"{kind}-events.txt"
        process = subprocess.Popen([sys.executable, str(SERVE_MODEL), kind, f"tcp://{address}", str(events)],
                                   env={**os.environ, "TOVREL_LOG": "warn"})
        started.append(process)
        deadline = time.monotonic() + 30
        while True:
            try:
                return tovrel.PyModelClient(address, **client_options), events
            except ConnectionError:
                if time.monotonic() > deadline or process.poll() is not None:
                    raise
                time.sleep(0.05)

    yield start
    for process in started:
        process.kill()
        process.wait(timeout=30)


def lean_policy(observation):
    return 1 if observation[2] > 0 else 0


def test_served_cartpole_model_plays_seeded_episodes_like_the_policy_in_process(served_model):
    client, _ = served_model("cartpole", env_contract=contract(), request_timeout_seconds=10)
    env = gym.make("CartPole-v1")
    remote_returns = []
    for seed in (11, 12, 13):
        client.reset(seed)
        remote_returns.append(run_episode(env, seed, client.predict))
    client.close()
    assert remote_returns == [run_episode(env, seed, lean_policy) for seed in (11, 12, 13)]


@pytest.mark.parametrize("kind, env_id, text", [
    ("none", "CartPole-v1", "model error: internal error: TypeError: must be real number, not NoneType"),
    ("five", "CartPole-v1", "model error: internal error: ValueError: $: value 5 not in range [0, 2)"),
    ("box5", "Pendulum-v1", "model error: model action for lane 0 does not match the action space: $: Box value at "
                            "element 0 out of bounds: above high bound"),
])
def test_a_served_model_action_that_does_not_fit_fails_the_predict(served_model, kind, env_id, text):
    client, _ = served_model(kind, env_contract=contract(env_id), request_timeout_seconds=10)
    client.reset(1)
    with pytest.raises(RuntimeError) as raised:
        client.predict(gym.make(env_id).reset(seed=1)[0])
    assert str(raised.value) == text


@pytest.mark.parametrize("kind", ["chunk4", "chunk4_bare"])
def test_served_chunk_model_is_called_once_per_chunk_and_hears_of_episode_ends(served_model, kind):
    client, events = served_model(kind, env_contract=contract(action_space=gym.spaces.Discrete(100)),
                                  execution_horizon=4, request_timeout_seconds=10)
    observation = [0.0, 0.0, 0.0, 0.0]
    client.reset(1)
    assert [client.predict(observation) for _ in range(8)] == [10, 11, 12, 13, 20, 21, 22, 23]
    assert events.read_text().splitlines() == ["chunk", "chunk"]
    assert client.predict(observation) == 30
    client.reset(2)  # in the middle of the third chunk
    assert client.predict(observation) == 40
    lines = events.read_text().splitlines()
    assert lines[:3] == ["chunk", "chunk", "chunk"] and lines[-1] == "chunk"
    assert len(lines) == 5 and lines[3].startswith("end ") and len(lines[3]) == len("end ") + 36
    client.close()
