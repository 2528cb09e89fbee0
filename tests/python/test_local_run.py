"""PyModel.run_local and run_local_for_episodes against real gymnasium environments served by
PyEnvServer in this process: per-seed results equal to a direct gymnasium loop, the runtime's
step limit, the session-spec refusals, Ctrl-C, and predict_seed's law."""

import math
import struct
import threading
import time

import gymnasium as gym
import numpy as np
import pytest

from tovrel._tovrel import PyEnvServer, PyModel, predict_seed

from env_client_fixtures import interrupt_after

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
    with pytest.raises(TypeError, match="seeds"):
        refusing.run_local_for_episodes(cartpole_lanes.address(), 1, seeds="0123")
    with pytest.raises(OverflowError):
        refusing.run_local_for_episodes(cartpole_lanes.address(), -1)
    with pytest.raises(ValueError, match="invalid address"):
        refusing.run_local(":::")


def test_ctrl_c_cancels_the_run_and_still_closes(cartpole_lanes):
    closed = []
    model = PyModel(predict, on_close=lambda: closed.append(True))
    timer = interrupt_after(0.5)
    started = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        model.run_local(cartpole_lanes.address())
    timer.join()
    assert time.monotonic() - started < 5.0
    assert closed == [True]


def fnv_predict_seed(episode_seed, predict_index):
    value = 0xCBF29CE484222325
    for byte in struct.pack("<q", episode_seed) + b"\xfe" + struct.pack("<Q", predict_index):
        value = ((value ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return value & 0xFFFFFFFF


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
