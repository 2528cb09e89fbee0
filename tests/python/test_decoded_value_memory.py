"""Values decoded from the wire own their memory: a kept Box leaf does not keep the rest of its
message alive, and its data starts on a 64-byte boundary, on every path by which a received
value reaches Python (the clients' observations, the servers' actions, a local run's
observations). Real servers on loopback, real gymnasium spaces."""

import pathlib

import gymnasium as gym
import numpy as np
import pytest

import tovrel
from tovrel._tovrel import PyEnvClient, PyEnvServer, PyVectorEnvClient
from env_client_fixtures import connect  # noqa: F401

pytestmark = pytest.mark.skipif(not pathlib.Path("/proc/self/status").exists(), reason="needs /proc")


def resident_mib():
    for line in pathlib.Path("/proc/self/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


class ImageStateEnv(gym.Env):
    """A 192 KiB image beside a 24-byte state, as a camera robot reports them."""

    observation_space = gym.spaces.Dict({
        "image": gym.spaces.Box(0, 255, (256, 256, 3), np.uint8),
        "state": gym.spaces.Box(-10, 10, (3,), np.float64),
    })
    action_space = gym.spaces.Discrete(2)

    def __init__(self):
        self._observation = {"image": np.full((256, 256, 3), 7, np.uint8), "state": np.zeros(3)}

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        return self._observation, {}

    def step(self, action):
        return self._observation, 0.0, False, False, {}


def test_a_kept_small_leaf_does_not_keep_its_message(connect):
    client = connect(PyEnvServer(ImageStateEnv(), "tcp://127.0.0.1:0"), PyEnvClient)
    client.reset()
    for _ in range(50):  # let the allocator of both sides settle
        client.step(0)
    before = resident_mib()
    # 400 steps carry 75 MiB of images; a state that kept its message would keep all of them.
    kept = [client.step(0)[0]["state"] for _ in range(400)]
    grown = resident_mib() - before
    assert grown < 25, f"keeping {len(kept)} 24-byte states grew the process by {grown:.0f} MiB"
    assert all(np.array_equal(np.asarray(state), np.zeros(3)) for state in kept)


class OddThenFloatEnv(gym.Env):
    """A 3-byte leaf before a float64 one, in observations and actions: on the wire the float64
    bytes sit at an odd offset. Records where each received float64 action lies."""

    space = gym.spaces.Dict({"a": gym.spaces.Box(0, 9, (3,), np.uint8),
                             "b": gym.spaces.Box(-9, 9, (5,), np.float64)})
    observation_space = space
    action_space = space

    def __init__(self, placements):
        self._placements = placements
        self._observation = {"a": np.array([1, 2, 3], np.uint8), "b": np.arange(5.0)}

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        return self._observation, {}

    def step(self, action):
        self._placements.append(placement(action["b"], np.arange(5.0) / 2))
        return self._observation, 0.0, False, False, {}


def placement(value, expected):
    """(data address mod 64, numpy's aligned flag), once the value is checked."""
    array = np.asarray(value)
    assert np.array_equal(array, expected)
    return array.ctypes.data % 64, array.flags.aligned


ACTION = {"a": np.array([4, 5, 6], np.uint8), "b": np.arange(5.0) / 2}


@pytest.mark.parametrize("lanes", [1, 2], ids=["PyEnvClient", "PyVectorEnvClient"])
def test_decoded_float64_leaves_are_64_byte_aligned(connect, lanes):
    actions_seen = []
    envs = [OddThenFloatEnv(actions_seen) for _ in range(lanes)]
    if lanes == 1:
        client = connect(PyEnvServer(envs[0], "tcp://127.0.0.1:0"), PyEnvClient)
        action = ACTION
        expected = np.arange(5.0)
    else:
        client = connect(PyEnvServer(envs, "tcp://127.0.0.1:0"), PyVectorEnvClient)
        action = {key: np.stack([value] * lanes) for key, value in ACTION.items()}
        expected = np.stack([np.arange(5.0)] * lanes)
    client.reset()
    observations_seen = [placement(client.step(action)[0]["b"], expected) for _ in range(4)]
    assert observations_seen == [(0, True)] * 4, "observations the client decoded"
    assert actions_seen == [(0, True)] * 4 * lanes, "actions the server decoded"


def test_local_run_observations_are_64_byte_aligned():
    server = PyEnvServer(OddThenFloatEnv([]), "tcp://127.0.0.1:0")
    server.start()
    seen = []

    def predict(observation, context):
        seen.append(placement(observation["b"], np.arange(5.0)))
        return ACTION

    try:
        episodes = tovrel.PyModel(predict).run_local_for_episodes(server.address(), 1, max_episode_steps=3)
    finally:
        server.shutdown()
    assert len(episodes["episodes"]) == 1
    assert seen and seen == [(0, True)] * len(seen)
