"""PyModel.run_local and run_local_for_episodes against real gymnasium environments served by
PyEnvServer in this process: per-seed results equal to a direct gymnasium loop, the runtime's
step limit, the session-spec refusals, seeds and close_env, what the telemetry counts, which
callable a route calls, Ctrl-C and the predict time-out (with what a predict given up on still
holds), a token-protected server, and predict_seed's law."""

import json
import math
import os
import signal
import struct
import subprocess
import sys
import threading
import time

import gymnasium as gym
import numpy as np
import pytest

from tovrel._tovrel import PyEnvServer, PyModel, ServeOptions, adapters_resolve, predict_seed


EPISODE_KEYS = ["index", "env_index", "seed", "trial", "steps", "reward", "terminated", "truncated", "success",
                "duration_s", "predict_ms", "step_ms"]
TELEMETRY_KEYS = ["op", "component", "metric", "unit", "count", "avg", "p50", "p95", "p99"]


def policy(observation):
    return int(np.asarray(observation).reshape(-1)[2] > 0)


def predict(obs, context):
    return policy(np.from_dlpack(obs))


@pytest.fixture
def cartpole_lanes(tmp_path):
    server = PyEnvServer([gym.make("CartPole-v1") for _ in range(4)], f"unix://{tmp_path}/lanes.sock")
    server.start()
    yield server
    server.shutdown()


def direct_run(seed):
    env = gym.make("CartPole-v1")
    observation, _ = env.reset(seed=seed)
    steps, reward = 0, 0.0
    while True:
        observation, r, terminated, truncated, _ = env.step(policy(observation))
        steps += 1
        reward += r
        if terminated or truncated:
            return steps, reward


def test_seeded_episodes_match_a_direct_gymnasium_loop(cartpole_lanes):
    closed = []
    model = PyModel(predict, on_close=lambda: closed.append(True))
    result = model.run_local_for_episodes(cartpole_lanes.address(), 8, seeds=range(8), close_env=True)
    assert list(result) == ["episodes", "telemetry"]
    episodes = result["episodes"]
    assert len(episodes) == 8
    assert all(list(episode) == EPISODE_KEYS for episode in episodes)
    assert sorted(episode["seed"] for episode in episodes) == list(range(8))
    assert sorted(episode["index"] for episode in episodes) == list(range(1, 9))
    for episode in episodes:
        assert (episode["steps"], episode["reward"]) == direct_run(episode["seed"])
        assert episode["terminated"] or episode["truncated"]
    assert closed == [True]

    rows = {(row["op"], row["metric"]): row for row in result["telemetry"]}
    assert all(list(row) == TELEMETRY_KEYS for row in result["telemetry"])
    assert ("env.step", "rpc.total") in rows
    predict_row = rows[("model.predict", "rpc.total")]
    assert predict_row["unit"] == "ms"
    assert rows[("env.step", "request.bytes")]["unit"] == "bytes"
    assert episodes[0]["predict_ms"] == predict_row["avg"]
    assert episodes[0]["step_ms"] == rows[("env.step", "rpc.total")]["avg"]


def test_a_seed_list_shorter_than_the_run_leaves_the_later_episodes_unseeded(cartpole_lanes, capfd):
    # Four lanes, three seeds: the first reset round already has a lane without one.
    result = PyModel(predict).run_local_for_episodes(cartpole_lanes.address(), 6, seeds=[5, 6, 7])
    episodes = sorted(result["episodes"], key=lambda episode: episode["index"])
    assert [episode["seed"] for episode in episodes] == [5, 6, 7, None, None, None]
    for episode in episodes[:3]:
        assert (episode["steps"], episode["reward"]) == direct_run(episode["seed"])
    assert "unseeded" not in capfd.readouterr().err


class CountsCloses(gym.Wrapper):
    def __init__(self, env):
        super().__init__(env)
        self.closes = 0

    def close(self):
        self.closes += 1
        super().close()


def test_close_env_ends_the_session_and_leaves_the_environment_to_the_next_client(tmp_path):
    from tovrel._tovrel import PyEnvClient

    env = CountsCloses(gym.make("CartPole-v1"))
    server = PyEnvServer(env, f"unix://{tmp_path}/kept.sock")
    server.start()
    try:
        for _ in range(2):
            result = PyModel(predict).run_local_for_episodes(server.address(), 1, seeds=[3], close_env=True)
            assert [(e["seed"], e["steps"]) for e in result["episodes"]] == [(3, direct_run(3)[0])]
        client = PyEnvClient(server.address())  # admitted at once: the run returned after the session ended
        observation, _ = client.reset(seeds=[3])
        np.testing.assert_array_equal(np.asarray(observation), gym.make("CartPole-v1").reset(seed=3)[0])
        client.close()
        assert env.closes == 0
    finally:
        server.shutdown()
    assert env.closes == 1


def test_step_limit_and_session_spec_refusals(cartpole_lanes):
    model = PyModel(predict)
    result = model.run_local_for_episodes(cartpole_lanes.address(), 4, max_episode_steps=20)
    assert [(e["steps"], e["truncated"], e["terminated"]) for e in result["episodes"]] == [(20, True, False)] * 4

    closed = []
    refusing = PyModel(predict, on_close=lambda: closed.append(True))
    with pytest.raises(RuntimeError, match="^invalid runtime session spec: runtime max_episodes must "
                                           "be greater than zero when set$"):
        refusing.run_local_for_episodes(cartpole_lanes.address(), 0)
    assert closed == [True]
    with pytest.raises(RuntimeError, match="runtime max_episode_seconds must be greater than zero when set"):
        refusing.run_local_for_episodes(cartpole_lanes.address(), 1, max_episode_seconds=math.nan)
    # Trial indices reach the env as signed 64-bit integers: the last one of the run must fit.
    with pytest.raises(RuntimeError, match="^invalid runtime session spec: trial_index_base 9223372036854775806 "
                                           "leaves no room for 4 episodes: "):
        refusing.run_local_for_episodes(cartpole_lanes.address(), 4, trial_index_base=2**63 - 2)
    with pytest.raises(RuntimeError, match="trial_index_base 18446744073709551615 is out of range"):
        refusing.run_local_for_episodes(cartpole_lanes.address(), 1, trial_index_base=2**64 - 1)
    top = refusing.run_local_for_episodes(cartpole_lanes.address(), 4, max_episode_steps=3,
                                          trial_index_base=2**63 - 4)
    assert sorted(episode["trial"] for episode in top["episodes"]) == [2**63 - 4, 2**63 - 3, 2**63 - 2, 2**63 - 1]
    with pytest.raises(TypeError, match="seeds"):
        refusing.run_local_for_episodes(cartpole_lanes.address(), 1, seeds="0123")
    with pytest.raises(OverflowError):
        refusing.run_local_for_episodes(cartpole_lanes.address(), -1)
    with pytest.raises(ValueError, match="invalid address"):
        refusing.run_local(":::")


class CtrlC:
    """Ctrl-C sent from inside a model callable, so that a test knows the callable runs when it
    lands. `send()` raises SIGINT in this process; `handled` is set once the main thread's
    handler has raised KeyboardInterrupt for it (a second Ctrl-C sent before that would merge
    with the first). Python's own handler comes back at the end: a test run started in the
    background may have none."""

    def __init__(self):
        self.handled = threading.Event()

    def handler(self, signum, frame):
        self.handled.set()
        raise KeyboardInterrupt

    def send(self):
        os.kill(os.getpid(), signal.SIGINT)

    def send_twice(self):
        self.send()
        assert self.handled.wait(30)
        self.send()


@pytest.fixture
def ctrl_c():
    interrupts = CtrlC()
    signal.signal(signal.SIGINT, interrupts.handler)
    yield interrupts
    signal.signal(signal.SIGINT, signal.default_int_handler)


def test_ctrl_c_cancels_the_run_and_still_closes(cartpole_lanes, ctrl_c):
    closed, sent = [], []

    def interrupting(obs, context):
        if not sent:
            sent.append(True)
            ctrl_c.send()
        return predict(obs, context)

    model = PyModel(interrupting, on_close=lambda: closed.append(True))
    with pytest.raises(KeyboardInterrupt):
        model.run_local(cartpole_lanes.address())
    assert closed == [True]


def test_a_batch_model_gets_the_lanes_that_are_ready_together_in_one_call(cartpole_lanes):
    # A model as slow as a small GPU forward pass (2 ms a call, whatever the batch): the lanes
    # whose observations come in while a predict runs, or within the round, share the next
    # call. The callables run off the calling thread, and the episodes are those of a plain loop.
    caller = threading.get_ident()
    threads, sizes, singles = set(), [], []

    def batch(observations, contexts):
        threads.add(threading.get_ident())
        sizes.append(len(observations))
        assert len(contexts) == len(observations)
        time.sleep(0.002)
        return [policy(np.from_dlpack(observation)) for observation in observations]

    def single(obs, context):
        threads.add(threading.get_ident())
        singles.append(1)
        time.sleep(0.002)
        return predict(obs, context)

    result = PyModel(single, predict_batch_fn=batch).run_local_for_episodes(cartpole_lanes.address(), 8,
                                                                             seeds=range(8))
    assert max(sizes, default=0) > 1, (sizes, len(singles))
    assert caller not in threads
    assert sorted((e["seed"], e["steps"], e["reward"]) for e in result["episodes"]) == [
        (seed, *direct_run(seed)) for seed in range(8)]
    rows = {(row["op"], row["metric"]) for row in result["telemetry"]}
    assert {("model.predict", "rpc.total"), ("env.step", "rpc.total")} <= rows


class Endless(gym.Env):
    """Zero observations and rewards, no episode end. Given `stall` and `resume` (Events), its
    tenth step sets `stall` and waits for `resume` (at most 30 s); `resumed` says whether it came."""

    observation_space = gym.spaces.Box(-1.0, 1.0, (1,), np.float32)
    action_space = gym.spaces.Discrete(2)

    def __init__(self, stall=None, resume=None):
        self.stall, self.resume = stall, resume
        self.resumed = None
        self.steps = 0

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        return np.zeros(1, np.float32), {}

    def step(self, action):
        self.steps += 1
        if self.stall is not None and self.steps == 10:
            self.stall.set()
            self.resumed = self.resume.wait(30)
        return np.zeros(1, np.float32), 0.0, False, False, {}


def test_lanes_held_for_their_round_go_to_the_model_when_the_hold_ends(tmp_path):
    # A model slower than a step holds lanes that come in for the rest of their round, for at
    # most twice a step's usual time: while one lane's step is held, the three others must not
    # wait for it. That step goes on once the model has been called 100 times meanwhile (the
    # others have 390 steps of a 3 ms model each): lanes held until it returned never get there.
    stall, resume = threading.Event(), threading.Event()
    stalling = Endless(stall, resume)
    server = PyEnvServer([stalling] + [Endless() for _ in range(3)], f"unix://{tmp_path}/held.sock")
    server.start()
    calls_while_stalled = 0

    def batch(observations, contexts):
        nonlocal calls_while_stalled
        if stall.is_set():
            calls_while_stalled += 1
            if calls_while_stalled == 100:
                resume.set()
        time.sleep(0.003)
        return [0] * len(observations)

    def single(obs, context):
        return batch([obs], [context])[0]

    try:
        PyModel(single, predict_batch_fn=batch).run_local_for_episodes(server.address(), 4, max_episode_steps=400)
    finally:
        server.shutdown()
    assert stalling.resumed, f"{calls_while_stalled} model calls while a lane's step was held"


class Interrupting(Endless):
    """Its fifth step presses Ctrl-C (see CtrlC) and returns once `release` is set."""

    def __init__(self, release):
        super().__init__()
        self.release = release

    def step(self, action):
        if self.steps == 4:
            os.kill(os.getpid(), signal.SIGINT)
            self.release.wait(30)
        return super().step(action)


class ReleasingOnClose(Endless):
    def __init__(self, release):
        super().__init__()
        self.release = release

    def close(self):
        self.release.set()


def test_a_ctrl_c_gives_up_the_steps_still_out(tmp_path, capfd, ctrl_c):
    # Ctrl-C lands while the last lane's step is out, and that step goes on until the server
    # closes the other lanes, which it does only after its drain has ended the session. The run
    # gives the step up as it stops: when the server ends the stream, no request of the run
    # is still waiting there, and nothing the run abandoned is logged as an error.
    release = threading.Event()
    lanes = [ReleasingOnClose(release) for _ in range(3)] + [Interrupting(release)]
    server = PyEnvServer(lanes, f"unix://{tmp_path}/interrupted.sock",
                         options=ServeOptions(drain_timeout_seconds=0.2))
    server.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            PyModel(lambda obs, context: 0).run_local(server.address())
        assert not release.is_set()
    finally:
        server.shutdown()
    assert release.is_set()
    assert [line for line in capfd.readouterr().err.splitlines() if "ERROR" in line] == []


@pytest.mark.parametrize("batched", [True, False], ids=["batch_callable", "predict_fn_only"])
def test_model_predict_rows_count_trips_to_the_model_not_lanes(cartpole_lanes, batched):
    # A trip serves one lane, or several: in one batch call, or by predict_fn one lane after
    # another. Each counts once, and group.size has one sample per trip of several lanes.
    lanes_per_batch, lone = [], []

    def batch(observations, contexts):
        lanes_per_batch.append(len(observations))
        time.sleep(0.002)
        return [policy(np.from_dlpack(observation)) for observation in observations]

    def single(obs, context):
        lone.append(1)
        time.sleep(0.002)
        return predict(obs, context)

    model = PyModel(single, predict_batch_fn=batch if batched else None)
    result = model.run_local_for_episodes(cartpole_lanes.address(), 8, seeds=range(8))
    steps = sum(episode["steps"] for episode in result["episodes"])
    rows = {(row["op"], row["metric"]): row for row in result["telemetry"]}
    trips, groups = rows[("model.predict", "rpc.total")], rows[("model.predict", "group.size")]
    assert rows[("env.step", "rpc.total")]["count"] == steps
    assert sum(lanes_per_batch) + len(lone) == steps
    grouped_lanes = round(groups["avg"] * groups["count"])
    assert groups["count"] > 0 and grouped_lanes > groups["count"]
    assert trips["count"] == steps - grouped_lanes + groups["count"] < steps
    if batched:
        assert groups["count"] == len(lanes_per_batch) and grouped_lanes == sum(lanes_per_batch)


def hanging_model(events, release, on_first=None):
    """A CartPole model whose first predict runs `on_first` (if any) and then hangs until
    `release` is set, swallowing everything raised in it (a bare `except:` with a fallback);
    predicts, what they caught and the close are logged in `events`."""
    def hanging_first(obs, context):
        events.append("predict started")
        if events.count("predict started") == 1:
            if on_first is not None:
                on_first()
            while not release.is_set():
                try:
                    release.wait(60)
                except BaseException as error:  # noqa: B036 - the pattern under test
                    events.append(f"caught {type(error).__name__}")
        events.append("predict ended")
        return predict(obs, context)
    return PyModel(hanging_first, on_close=lambda: events.append("closed"))


def wait_for(condition, seconds=30.0):
    end = time.monotonic() + seconds
    while not condition() and time.monotonic() < end:
        time.sleep(0.02)
    return condition()


@pytest.fixture
def cartpole_lane(tmp_path):
    server = PyEnvServer(gym.make("CartPole-v1"), f"unix://{tmp_path}/one.sock")
    server.start()
    yield server
    server.shutdown()


@pytest.fixture
def release():
    """Set at the end of the test at the latest, so that no predict is left hanging, and after
    60 s: a run that waits for a hanging predict it should have given up on then fails instead of
    hanging the test run."""
    event = threading.Event()
    safety = threading.Timer(60, event.set)
    safety.start()
    yield event
    safety.cancel()
    event.set()


def test_the_first_ctrl_c_stops_the_run_once_the_running_predict_returns(cartpole_lane, ctrl_c, release):
    # The interrupt never lands in the predict: it cancels the run, the predict finishes, no
    # other starts, the model is closed once after it, and only then KeyboardInterrupt.
    events = []
    model = hanging_model(events, release, on_first=lambda: (ctrl_c.send(), ctrl_c.handled.wait(30), release.set()))
    with pytest.raises(KeyboardInterrupt):
        model.run_local_for_episodes(cartpole_lane.address(), 1)
    assert events == ["predict started", "predict ended", "closed"]


def test_a_ctrl_c_starts_none_of_the_predicts_left_in_the_running_ones_trip(cartpole_lanes, ctrl_c):
    # The first predict holds the model until the other three lanes wait, so the next trip to the
    # pool serves those three, their predict_fn calls one after another. A Ctrl-C inside the
    # first of them: it finishes, the other two never start, and the run raises right after.
    calls, at = [], {}

    def slow(obs, context):
        calls.append(time.monotonic())
        if len(calls) == 1:
            time.sleep(1.0)
        elif len(calls) == 2:
            ctrl_c.send()
            assert ctrl_c.handled.wait(30)
            at["interrupted"] = time.monotonic()
            time.sleep(0.5)
        return predict(obs, context)

    closed = []
    model = PyModel(slow, on_close=lambda: closed.append(time.monotonic()))
    with pytest.raises(KeyboardInterrupt):
        model.run_local_for_episodes(cartpole_lanes.address(), 100)
    raised = time.monotonic()
    assert len(calls) == 2, calls
    assert len(closed) == 1 and raised - at["interrupted"] < 3.0


@pytest.mark.parametrize("interrupts,predict_timeout", [("send_twice", None), ("send", "1")],
                         ids=["a second ctrl-c", "the first ctrl-c at the predict time-out"])
def test_a_run_given_up_raises_while_its_predict_hangs_and_closes_the_model_after_it(
        cartpole_lane, monkeypatch, ctrl_c, release, interrupts, predict_timeout):
    # A second Ctrl-C raises at once; the first one waits for the predict only until it has run
    # for the predict time-out, as the time-out path does.
    if predict_timeout is not None:
        monkeypatch.setenv("TOVREL_PREDICT_TIMEOUT_SECONDS", predict_timeout)
    events = []
    model = hanging_model(events, release, on_first=getattr(ctrl_c, interrupts))
    with pytest.raises(KeyboardInterrupt):
        model.run_local_for_episodes(cartpole_lane.address(), 1)
    assert events == ["predict started"]
    release.set()
    assert wait_for(lambda: "closed" in events), events
    assert events == ["predict started", "predict ended", "closed"]


@pytest.mark.parametrize("lanes", [2, 4])
def test_the_first_ctrl_c_over_several_lanes_raises_keyboard_interrupt_at_the_predict_time_out(
        tmp_path, monkeypatch, ctrl_c, release, lanes):
    # Ctrl-C inside a predict that then outlasts the predict time-out: the run that Ctrl-C
    # cancelled ends with KeyboardInterrupt once the predict has run for the time-out, never
    # with the time-out's TimeoutError, whichever lane's predict it was.
    monkeypatch.setenv("TOVREL_PREDICT_TIMEOUT_SECONDS", "2")
    server = PyEnvServer([gym.make("CartPole-v1") for _ in range(lanes)], f"unix://{tmp_path}/lanes.sock")
    server.start()
    events, started = [], {}

    def hang_on_the_fifth(obs, context):
        events.append("predict started")
        if len(events) == 5:
            started["at"] = time.monotonic()
            ctrl_c.send()
            release.wait(60)
        return predict(obs, context)

    model = PyModel(hang_on_the_fifth, on_close=lambda: events.append("closed"))
    try:
        with pytest.raises(KeyboardInterrupt):
            model.run_local_for_episodes(server.address(), 100)
        took = time.monotonic() - started["at"]
        assert 1.5 <= took < 10.0, took  # the trip holding the model began a moment before this call
        assert events == ["predict started"] * 5
        release.set()
        assert wait_for(lambda: "closed" in events), events
    finally:
        release.set()
        server.shutdown()


def test_a_ctrl_c_during_configure_does_not_interrupt_it(cartpole_lane, ctrl_c):
    events = []

    def configure(contract):
        events.append("configure started")
        ctrl_c.send()
        try:
            assert ctrl_c.handled.wait(30)
        except BaseException as error:  # noqa: B036
            events.append(f"caught {type(error).__name__}")
            raise
        events.append("configure ended")
        return None

    def logging_predict(obs, context):
        events.append("predict")
        return predict(obs, context)

    model = PyModel(logging_predict, configure_fn=configure, on_close=lambda: events.append("closed"))
    with pytest.raises(KeyboardInterrupt):
        model.run_local_for_episodes(cartpole_lane.address(), 1)
    assert events == ["configure started", "configure ended", "closed"]


def test_a_predict_past_the_predict_timeout_ends_the_run_and_a_new_run_waits_for_its_close(
        cartpole_lane, monkeypatch, release):
    # The caller gets the time-out while the predict still runs. A new run of the same model
    # does not start beside that predict and the close that follows it: it waits for the
    # close, at most the predict time-out, and runs once the model is closed.
    monkeypatch.setenv("TOVREL_PREDICT_TIMEOUT_SECONDS", "1")
    events = []
    model = hanging_model(events, release)
    with pytest.raises(TimeoutError, match=r"^model\.predict timed out after 1s$"):
        model.run_local_for_episodes(cartpole_lane.address(), 1)
    with pytest.raises(TimeoutError, match=r"^an earlier run of this model is still closing after 1s: a model call "
                                           r"that run gave up on has not returned$"):
        model.run_local_for_episodes(cartpole_lane.address(), 1)
    assert events == ["predict started"]
    release.set()
    result = model.run_local_for_episodes(cartpole_lane.address(), 1)
    assert len(result["episodes"]) == 1
    assert events[:3] == ["predict started", "predict ended", "closed"]
    assert events.count("closed") == 2 and events[-1] == "closed"


CHILD_RUN = """
import signal, sys, threading
from tovrel._tovrel import PyModel
signal.signal(signal.SIGINT, signal.default_int_handler)
def hang(obs, context):
    print("predicting", flush=True)
    threading.Event().wait()
PyModel(hang).run_local(sys.argv[1])
"""


def test_a_single_sigint_ends_a_process_whose_predict_hangs(cartpole_lane):
    # A job scheduler's SIGINT: the run raises KeyboardInterrupt once the predict has run for its
    # time-out, and the process exits while that predict still hangs on a pool thread.
    child = subprocess.Popen([sys.executable, "-c", CHILD_RUN, cartpole_lane.address()], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True,
                             env={**os.environ, "TOVREL_PREDICT_TIMEOUT_SECONDS": "1"})
    try:
        assert child.stdout.readline() == "predicting\n"
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert child.returncode != 0
    assert err.rstrip().endswith("KeyboardInterrupt"), err


def test_predicts_given_up_on_keep_no_pool_thread_from_later_runs(cartpole_lane, monkeypatch, release):
    # More hanging predicts than the blocking pool has threads, each given up at its time-out:
    # a later run of another model still gets its predicts run.
    monkeypatch.setenv("TOVREL_PREDICT_TIMEOUT_SECONDS", "0.5")
    for _ in range((os.cpu_count() or 1) + 1):
        with pytest.raises(TimeoutError):
            hanging_model([], release).run_local_for_episodes(cartpole_lane.address(), 1)
    monkeypatch.setenv("TOVREL_PREDICT_TIMEOUT_SECONDS", "20")
    result = PyModel(lambda obs, context: 0).run_local_for_episodes(cartpole_lane.address(), 2)
    assert len(result["episodes"]) == 2


def test_a_token_protected_env_server(tmp_path):
    from tovrel._tovrel import ServeOptions

    server = PyEnvServer(gym.make("CartPole-v1"), f"unix://{tmp_path}/token.sock", options=ServeOptions(token="s3cret"))
    server.start()
    model = PyModel(predict)
    try:
        assert "token=None" in type(model).run_local.__text_signature__
        assert "token=None" in type(model).run_local_for_episodes.__text_signature__
        for token in (None, "wrong"):
            with pytest.raises(ConnectionError, match="invalid env token"):
                model.run_local_for_episodes(server.address(), 1, token=token)
        with pytest.raises(ValueError, match="^invalid token$"):
            model.run_local(server.address(), token="line\nbreak")
        result = model.run_local_for_episodes(server.address(), 2, seeds=[3, 4], token="s3cret")
    finally:
        server.shutdown()
    assert sorted((e["seed"], e["steps"], e["reward"]) for e in result["episodes"]) == [
        (seed, *direct_run(seed)) for seed in (3, 4)]


def fnv_predict_seed(episode_seed, predict_index):
    value = 0xCBF29CE484222325
    for byte in struct.pack("<q", episode_seed) + b"\xfe" + struct.pack("<Q", predict_index):
        value = ((value ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return value & 0xFFFFFFFF


@pytest.mark.parametrize("env_id, action, text", [
    ("CartPole-v1", None, "TypeError: must be real number, not NoneType"),
    ("CartPole-v1", 5, "ValueError: $: value 5 not in range [0, 2)"),
    ("Pendulum-v1", np.array([5.0], np.float32),
     "model error: model action for lane 0 does not match the action space: $: Box value at element 0 out of "
     "bounds: above high bound"),
])
def test_a_model_action_that_does_not_fit_fails_the_run(tmp_path, env_id, action, text):
    server = PyEnvServer(gym.make(env_id), f"unix://{tmp_path}/one.sock")
    server.start()
    try:
        with pytest.raises(RuntimeError) as raised:
            PyModel(lambda obs, context: action).run_local_for_episodes(server.address(), 1)
    finally:
        server.shutdown()
    assert str(raised.value) == text


@pytest.mark.parametrize("policy", ["warn", "off", "strict"])
def test_a_model_action_outside_its_box_ends_a_local_run_under_every_policy(tmp_path, monkeypatch, policy):
    # The policy decides what the server does with such an action from a client; a model's
    # actions are checked in full whatever it says. The run fails at the first one and returns
    # nothing, not even the episode that ended before it; clipped to the space, the model runs.
    monkeypatch.setenv("TOVREL_VALIDATION_POLICY", policy)
    env = gym.make("Pendulum-v1")
    server = PyEnvServer(env, f"unix://{tmp_path}/one.sock")
    server.start()
    episodes = []

    def pushing(obs, context):  # in bounds for the first episode's 3 steps, then twice the high bound
        episodes.append(context["episode_id"])
        return np.array([0.0 if len(episodes) <= 3 else 4.0], np.float32)

    # Clipped as the README says: to the gymnasium space of the SpaceSpec that configure_fn gets.
    bounds = []

    def clipped(obs, context):
        return np.clip(np.array([4.0], np.float32), bounds[0].low, bounds[0].high)

    def configure(contract):
        bounds.append(contract.action_space.to_gym_space())

    try:
        # close_env: the failing run that follows would otherwise find the session still held.
        result = PyModel(clipped, configure_fn=configure).run_local_for_episodes(server.address(), 3,
                                                                                  max_episode_steps=3, close_env=True)
        with pytest.raises(RuntimeError) as raised:
            PyModel(pushing).run_local_for_episodes(server.address(), 3, max_episode_steps=3)
    finally:
        server.shutdown()
    assert str(raised.value) == ("model error: model action for lane 0 does not match the action space: $: Box "
                                 "value at element 0 out of bounds: above high bound")
    assert len(set(episodes)) == 2  # the first episode had ended
    assert [episode["steps"] for episode in result["episodes"]] == [3, 3, 3]
    assert bounds[0] == env.action_space


class LaneMarked(gym.Env):
    """Observes its own lane number."""
    observation_space = gym.spaces.Box(0.0, 10.0, (1,), np.float32)
    action_space = gym.spaces.Box(-1.0, 1.0, (1,), np.float32)

    def __init__(self, lane):
        self.lane = lane

    def reset(self, *, seed=None, options=None):
        return np.array([self.lane], np.float32), {}

    def step(self, action):
        return np.array([self.lane], np.float32), 0.0, False, False, {}


# The lane of the error counts within the predict request that returned the action, and a local run
# sends each lane's predict in a request of its own, so it names lane 0 whichever lane broke the
# bounds, also when one batch call serves several lanes.
@pytest.mark.parametrize("breaking_lane, batched", [(1, False), (2, True)])
def test_an_action_out_of_bounds_in_any_lane_is_reported_as_lane_0(tmp_path, breaking_lane, batched):
    server = PyEnvServer([LaneMarked(lane) for lane in range(3)], f"unix://{tmp_path}/lanes.sock")
    server.start()
    broke = []

    def single(obs, context):
        breaking = np.from_dlpack(obs)[0] == breaking_lane
        broke.append(breaking)
        return np.array([2.0 if breaking else 0.0], np.float32)

    def batch(observations, contexts):
        return [single(obs, context) for obs, context in zip(observations, contexts)]

    model = PyModel(single, predict_batch_fn=batch) if batched else PyModel(single)
    try:
        with pytest.raises(RuntimeError) as raised:
            model.run_local_for_episodes(server.address(), 3, max_episode_steps=5)
    finally:
        server.shutdown()
    assert any(broke)
    assert str(raised.value) == ("model error: model action for lane 0 does not match the action space: $: Box "
                                 "value at element 0 out of bounds: above high bound")


def test_a_ctrl_c_is_seen_at_a_check_of_the_run_and_what_started_before_it_finishes(cartpole_lane, ctrl_c):
    # The run looks for a Ctrl-C every 100 ms, on the calling thread, where Python's handler then
    # runs; predicts go on starting until that check (with 0.3 s predicts, a check that comes late
    # lets one more start). Every predict that started ends before the model is closed, once, and
    # only then does KeyboardInterrupt come.
    events = []
    second, finished = threading.Event(), threading.Event()

    def slow(obs, context):
        events.append("predict started")
        if events.count("predict started") == 2:
            second.set()
        time.sleep(0.3)
        events.append("predict ended")
        return predict(obs, context)

    def seen(signum, frame):
        events.append("seen on the calling thread" if threading.current_thread() is threading.main_thread()
                      else "seen elsewhere")
        raise KeyboardInterrupt

    def send_once_the_second_predict_runs():
        second.wait(60)  # sent anyway after that, so that a run that never got there ends too
        if not finished.is_set():
            events.append("sent")
            ctrl_c.send()

    signal.signal(signal.SIGINT, seen)
    sender = threading.Thread(target=send_once_the_second_predict_runs)
    sender.start()
    model = PyModel(slow, on_close=lambda: events.append("closed"))
    try:
        with pytest.raises(KeyboardInterrupt):
            model.run_local(cartpole_lane.address())
        events.append("raised")
    finally:
        finished.set()
        second.set()
        sender.join()
    assert [event for event in events if event.startswith(("sent", "seen"))] == ["sent", "seen on the calling thread"]
    started = events.count("predict started")
    assert started >= 2 and events.count("predict ended") == started, events
    assert events[-3:] == ["predict ended", "closed", "raised"], events


@pytest.mark.parametrize("episode_seed,predict_index", [(0, 0), (1, 7), (-1, 3), (2**63 - 1, 2**64 - 1),
                                                         (-(2**63), 0), (42, 1000)])
def test_predict_seed_follows_its_law(episode_seed, predict_index):
    assert predict_seed(episode_seed, predict_index) == fnv_predict_seed(episode_seed, predict_index)


def test_predict_seed_refuses_out_of_range_arguments():
    with pytest.raises(OverflowError):
        predict_seed(0, -1)
    with pytest.raises(OverflowError):
        predict_seed(2**63, 0)
    assert predict_seed.__text_signature__ == "($module, episode_seed, predict_index)"


def test_predict_seed_doc_says_what_the_seed_is_for():
    paragraph = predict_seed.__doc__  # after the text signature, which the interpreter takes off
    assert paragraph.startswith("The per-predict sampling seed for an episode's `predict_index`-th re-plan.\n")
    assert '"predict_seed"' in paragraph and "generator" in paragraph and "drift" in paragraph


def torque(observation):
    return np.float32(np.clip(-2.0 * np.asarray(observation, np.float32).reshape(-1)[2], -2.0, 2.0))


@pytest.mark.parametrize("options", [
    {"configure_fn": lambda contract: None},
    # Without a configure hook the route is the same spec-less one, at the run's horizon.
    {},
    {"native_chunk": 4},
    {"native_chunk": 4, "allow_fusion": False, "batched": True},
], ids=["configure_none", "no_configure", "native_chunk", "batch_chunk_no_fusion"])
def test_chunks_replay_like_a_direct_loop(tmp_path, options):
    server = PyEnvServer(gym.make("Pendulum-v1"), f"unix://{tmp_path}/pendulum.sock")
    server.start()
    calls = []

    def chunk_fn(obs, horizon, context):
        calls.append(horizon)
        return np.full((horizon, 1), torque(np.from_dlpack(obs)), np.float32)

    options = dict(options)
    if options.pop("batched", False):
        options["predict_chunk_batch_fn"] = lambda observations, horizon, contexts: [
            chunk_fn(obs, horizon, context) for obs, context in zip(observations, contexts)]
    try:
        model = PyModel(lambda obs, context: np.zeros(1, np.float32), predict_chunk_fn=chunk_fn, **options)
        result = model.run_local_for_episodes(server.address(), 2, execution_horizon=4, seeds=[3, 4])
    finally:
        server.shutdown()
    episodes = result["episodes"]
    assert [episode["steps"] for episode in episodes] == [200, 200]
    assert set(calls) == {4} and len(calls) == 2 * 200 // 4

    for episode in episodes:
        env = gym.make("Pendulum-v1")
        observation, _ = env.reset(seed=episode["seed"])
        reward, done = 0.0, False
        while not done:
            action = np.array([torque(observation)], np.float32)
            for _ in range(4):
                observation, r, terminated, truncated, _ = env.step(action)
                reward += r
                done = terminated or truncated
                if done:
                    break
        assert episode["reward"] == pytest.approx(reward, rel=1e-12, abs=1e-9)


PENDULUM_TAGS = json.dumps({"observation": {"type": "state", "role": "proprio/joint_pos"},
                            "action": {"components": [{"role": "action/joint_pos", "dim": 1, "range": [-2, 2]}]}})
PENDULUM_SPEC = json.dumps({"input": {"type": "state", "components": ["proprio/joint_pos"]},
                            "output": {"components": [{"role": "action/joint_pos", "dim": 1, "range": [-2, 2]}]}})


def pendulum_plan(contract):
    return {"plan": adapters_resolve(PENDULUM_TAGS, contract.observation_space, contract.action_space, PENDULUM_SPEC)}


@pytest.mark.parametrize("with_plan, horizon, given, called", [
    (False, 4, {"chunk_batch"}, {"predict"}),
    (False, 4, {"chunk", "chunk_batch"}, {"chunk"}),
    (True, 4, {"chunk_batch"}, {"chunk_batch"}),
    (True, 4, {"chunk", "chunk_batch"}, {"chunk_batch"}),
    (True, 1, {"chunk_batch"}, {"predict"}),
])
def test_predict_chunk_batch_fn_serves_only_routes_with_a_plan_above_horizon_1(tmp_path, capfd, with_plan, horizon,
                                                                                 given, called):
    server = PyEnvServer([gym.make("Pendulum-v1") for _ in range(4)], f"unix://{tmp_path}/pendulum.sock")
    server.start()
    seen = set()

    def note(name, value):
        seen.add(name)
        return value

    callables = {
        "chunk": ("predict_chunk_fn", lambda obs, steps, context: note("chunk", np.zeros((steps, 1), np.float32))),
        "chunk_batch": ("predict_chunk_batch_fn", lambda observations, steps, contexts: note(
            "chunk_batch", [np.zeros((steps, 1), np.float32)] * len(observations))),
    }
    options = dict(callables[name] for name in given)
    if with_plan:
        options["configure_fn"] = pendulum_plan
    model = PyModel(lambda obs, context: note("predict", np.zeros(1, np.float32)), **options)
    try:
        model.run_local_for_episodes(server.address(), 4, execution_horizon=horizon, max_episode_steps=8)
    finally:
        server.shutdown()
    assert seen == called
    if not with_plan and "chunk" not in given:
        assert "chunking is inactive" in capfd.readouterr().err


def test_a_horizon_above_the_native_chunk_is_refused_without_a_configure_hook(cartpole_lane):
    model = PyModel(predict, predict_chunk_fn=lambda obs, horizon, context: [0, 0], native_chunk=2)
    with pytest.raises(RuntimeError, match=r"runtime pinned execution_horizon=3 but the model declares "
                                           r"native_chunk=2: it cannot produce that many actions per predict"):
        model.run_local_for_episodes(cartpole_lane.address(), 1, execution_horizon=3)
    with pytest.raises(RuntimeError, match=r"model declares native_chunk=2 but defines no chunk corner"):
        PyModel(predict, native_chunk=2).run_local_for_episodes(cartpole_lane.address(), 1)


def test_a_lockstep_vector_env_refuses_a_chunk_horizon(tmp_path):
    from tovrel._tovrel import PyVectorEnvServer

    server = PyVectorEnvServer(gym.vector.SyncVectorEnv([lambda: gym.make("CartPole-v1")] * 4),
                               f"unix://{tmp_path}/vector.sock")
    server.start()
    try:
        with pytest.raises(RuntimeError, match=r"execution_horizon=4 cannot be combined with a lockstep vector env "
                                               r"\(num_envs=4\): chunk replay is whole-batch"):
            PyModel(predict).run_local_for_episodes(server.address(), 2, execution_horizon=4)
    finally:
        server.shutdown()


def test_autoresetting_lanes_finish_at_their_episode_count(tmp_path):
    def lane():
        env = gym.wrappers.Autoreset(gym.make("CartPole-v1"))
        env.metadata = {**env.metadata, "autoreset_mode": "NextStep"}
        return env

    server = PyEnvServer([lane() for _ in range(4)], f"unix://{tmp_path}/autoreset.sock")
    server.start()
    try:
        result = PyModel(predict).run_local_for_episodes(server.address(), 6)
    finally:
        server.shutdown()
    assert len(result["episodes"]) >= 6
    assert all(episode["seed"] is None and episode["trial"] is None for episode in result["episodes"])
