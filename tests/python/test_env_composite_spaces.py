"""Environments whose actions are Tuple and Dict spaces, served in this process by both servers
(PyEnvServer over lanes, PyVectorEnvServer over a gymnasium SyncVectorEnv) and driven by both
clients, give what the same environments give when stepped directly; a native-value vector
server gets its actions as one batch; render results of every form reach the client; every
environment gets its actions in its own action space's dtypes."""

import gymnasium as gym
import numpy as np
import pytest

from tovrel import _tovrel
from tovrel._tovrel import PyEnvClient, PyEnvServer, PyVectorEnvClient, PyVectorEnvServer
from env_client_fixtures import connect  # noqa: F401


class TupleActionEnv(gym.Env):
    """A point moved by (direction, push): direction is Discrete(3), push a float32 pair."""

    def __init__(self, length=4):
        self.action_space = gym.spaces.Tuple((gym.spaces.Discrete(3), gym.spaces.Box(-1, 1, (2,), np.float32)))
        self.observation_space = gym.spaces.Box(-100, 100, (3,), np.float32)
        self.length = length

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.position = self.np_random.uniform(-1, 1, 3).astype(np.float32)
        self.steps = 0
        return self.position.copy(), {}

    def step(self, action):
        direction, push = action
        self.position += np.array([int(direction) - 1, push[0], push[1]], np.float32)
        self.steps += 1
        return self.position.copy(), float(np.sum(push)), self.steps >= self.length, False, {}


class DictActionEnv(gym.Env):
    """Dict actions and Dict observations: a counter moved by "move" and scaled by "force"."""

    def __init__(self, length=4):
        self.action_space = gym.spaces.Dict({
            "move": gym.spaces.Discrete(4),
            "force": gym.spaces.Box(0, 2, (2,), np.float32),
        })
        self.observation_space = gym.spaces.Dict({
            "position": gym.spaces.Box(-100, 100, (2,), np.float32),
            "last_move": gym.spaces.Discrete(4),
        })
        self.length = length

    def _observation(self, move):
        return {"position": self.position.copy(), "last_move": move}

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.position = self.np_random.uniform(-1, 1, 2).astype(np.float32)
        self.steps = 0
        return self._observation(0), {}

    def step(self, action):
        self.position += np.float32(int(action["move"]) - 1.5) * action["force"]
        self.steps += 1
        return self._observation(int(action["move"])), float(action["force"][0]), self.steps >= self.length, False, {}


ENVS = {"tuple": TupleActionEnv, "dict": DictActionEnv}


def random_actions(space, count, seed):
    space.seed(seed)
    return [space.sample() for _ in range(count)]


def assert_same_value(got, want):
    if isinstance(want, dict):
        assert set(got) == set(want)
        for key in want:
            assert_same_value(got[key], want[key])
    else:
        np.testing.assert_array_equal(np.asarray(got), np.asarray(want))


def stack(actions):
    """Per-lane actions as one batch of the vector form (an array, or a tuple or dict of arrays)."""
    first = actions[0]
    if not isinstance(first, (tuple, dict)):
        return np.stack(actions)
    if isinstance(first, tuple):
        return tuple(np.stack([a[i] for a in actions]) for i in range(len(first)))
    return {key: np.stack([a[key] for a in actions]) for key in first}


@pytest.mark.parametrize("kind", ENVS)
def test_single_environment_through_the_lane_server(connect, kind):
    client = connect(PyEnvServer(ENVS[kind](), "tcp://127.0.0.1:0"), PyEnvClient)
    local = ENVS[kind]()
    observation, _ = client.reset(seeds=[5])
    assert_same_value(observation, local.reset(seed=5)[0])
    for action in random_actions(local.action_space, 4, seed=1):
        observation, reward, terminated, truncated, _ = client.step(action)
        want = local.step(action)
        assert_same_value(observation, want[0])
        assert (reward, terminated, truncated) == tuple(want[1:4])
    assert terminated


@pytest.mark.parametrize("kind", ENVS)
@pytest.mark.parametrize("vector_server", [False, True], ids=["lanes", "vector"])
def test_two_environments_through_the_vector_client(connect, kind, vector_server):
    lanes = [ENVS[kind](length=9) for _ in range(2)]
    if vector_server:
        served = PyVectorEnvServer(gym.vector.SyncVectorEnv([lambda env=env: env for env in lanes]),
                                   "tcp://127.0.0.1:0")
    else:
        served = PyEnvServer(lanes, "tcp://127.0.0.1:0")
    client = connect(served, PyVectorEnvClient)
    local = gym.vector.SyncVectorEnv([lambda: ENVS[kind](length=9) for _ in range(2)])
    observations, _ = client.reset(seeds=[3, 4])
    assert_same_value(observations, local.reset(seed=[3, 4])[0])
    single = local.single_action_space
    for first, second in zip(random_actions(single, 6, seed=2), random_actions(single, 6, seed=3)):
        batch = stack([first, second])
        observations, rewards, terminated, truncated, _ = client.step(batch)
        want = local.step(batch)
        assert_same_value(observations, want[0])
        for got, expected in zip((rewards, terminated, truncated), want[1:4]):
            np.testing.assert_array_equal(np.asarray(got), expected)


class RecordingVectorEnv(gym.vector.SyncVectorEnv):
    """Three lanes that keep the actions step() was given, to show their form."""

    def __init__(self, make):
        super().__init__([make] * 3)
        self.received = []

    def step(self, actions):
        self.received.append(actions)
        if isinstance(actions, tuple):
            return super().step(tuple(np.asarray(member) for member in actions))
        return super().step(np.asarray(actions))


class BoxActionEnv(TupleActionEnv):
    def __init__(self):
        super().__init__(length=9)
        self.action_space = gym.spaces.Box(-1, 1, (2,), np.float32)

    def step(self, action):
        return super().step((1, action))


PUSHES = np.array([[0.5, -0.5], [0.25, 0.0], [-1.0, 1.0]], np.float32)


@pytest.mark.parametrize("native_values, leaf_type", [(True, _tovrel.Tensor), (False, np.ndarray)])
def test_vector_server_hands_its_environment_one_batched_action(connect, native_values, leaf_type):
    env = RecordingVectorEnv(BoxActionEnv)
    client = connect(PyVectorEnvServer(env, "tcp://127.0.0.1:0", native_values=native_values), PyVectorEnvClient)
    client.reset(seeds=[1, 2, 3])
    client.step(PUSHES)
    (received,) = env.received
    assert type(received) is leaf_type and tuple(received.shape) == (3, 2)
    np.testing.assert_array_equal(np.asarray(received), PUSHES)


def test_native_value_vector_server_batches_each_member_of_a_tuple_action(connect):
    env = RecordingVectorEnv(TupleActionEnv)
    client = connect(PyVectorEnvServer(env, "tcp://127.0.0.1:0", native_values=True), PyVectorEnvClient)
    client.reset(seeds=[1, 2, 3])
    client.step((np.array([0, 1, 2]), PUSHES))
    (received,) = env.received
    assert isinstance(received, tuple) and len(received) == 2
    assert list(received[0]) == [0, 1, 2]
    assert isinstance(received[1], _tovrel.Tensor) and tuple(received[1].shape) == (3, 2)
    np.testing.assert_array_equal(np.asarray(received[1]), PUSHES)


class FrameEnv(TupleActionEnv):
    """render() gives what it is built with."""

    def __init__(self, frame):
        super().__init__()
        self.frame = frame

    def render(self):
        return self.frame


ROWS = ((0, 10, 20), (30, 40, 50))


@pytest.mark.parametrize("frame, expected", [
    (ROWS, np.array(ROWS, np.uint8)),
    ([list(r) for r in ROWS], np.array(ROWS, np.uint8)),
    (tuple(tuple((v, v, v) for v in r) for r in ROWS), np.repeat(np.array(ROWS, np.uint8)[..., None], 3, 2)),
])
def test_frames_of_nested_rows_render(connect, frame, expected):
    client = connect(PyEnvServer(FrameEnv(frame), "tcp://127.0.0.1:0"), PyEnvClient)
    client.reset()
    rendered = client.render()
    np.testing.assert_array_equal(np.asarray(rendered).reshape(expected.shape), expected)


FRAMES = tuple(np.full((4, 5, 3), 40 * lane, np.uint8) for lane in range(3))


@pytest.mark.parametrize("frames, env_index, expected", [
    ((None, None, None), None, None),
    (FRAMES, None, FRAMES[0]),
    (FRAMES, 0, FRAMES[0]),
    (FRAMES, 2, FRAMES[2]),
    ((FRAMES[0], None, FRAMES[2]), 1, None),
])
def test_render_of_a_gymnasium_vector_env(connect, frames, env_index, expected):
    # SyncVectorEnv.render gives one frame per sub-environment; env_index picks one of them.
    envs = [FrameEnv(frame) for frame in frames]
    vector = gym.vector.SyncVectorEnv([lambda env=env: env for env in envs])
    client = connect(PyVectorEnvServer(vector, "tcp://127.0.0.1:0"), PyVectorEnvClient)
    client.reset()
    rendered = client.render() if env_index is None else client.render(env_index=env_index)
    if expected is None:
        assert rendered is None
    else:
        np.testing.assert_array_equal(np.asarray(rendered), expected)


def test_vector_render_of_one_frame_for_all_sub_environments(connect):
    class TiledVectorEnv(gym.vector.SyncVectorEnv):
        def render(self):
            return np.concatenate(super().render(), axis=1)

    vector = TiledVectorEnv([lambda frame=frame: FrameEnv(frame) for frame in FRAMES[:2]])
    client = connect(PyVectorEnvServer(vector, "tcp://127.0.0.1:0"), PyVectorEnvClient)
    client.reset()
    for env_index in (0, 1):
        np.testing.assert_array_equal(np.asarray(client.render(env_index=env_index)),
                                      np.concatenate(FRAMES[:2], axis=1))


class TupleObservationEnv(gym.Env):
    """Observations are (Discrete(3), Discrete(2)) pairs drawn from the seed."""

    def __init__(self):
        self.observation_space = gym.spaces.Tuple((gym.spaces.Discrete(3), gym.spaces.Discrete(2)))
        self.action_space = gym.spaces.Discrete(2)

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        return self.observation_space.sample() if seed is None else (seed % 3, seed % 2), {}

    def step(self, action):
        return (int(action), int(action)), 0.0, False, False, {}


@pytest.mark.parametrize("vector_server", [False, True], ids=["lanes", "vector"])
def test_batched_tuple_observation_resets(connect, vector_server):
    # A batch of Tuple observations is a tuple of two arrays: a pair, like (observation, info).
    make = [TupleObservationEnv] * 3
    served = (PyVectorEnvServer(gym.vector.SyncVectorEnv(make), "tcp://127.0.0.1:0") if vector_server
              else PyEnvServer([env() for env in make], "tcp://127.0.0.1:0"))
    client = connect(served, PyVectorEnvClient)
    observations, _ = client.reset(seeds=[1, 2, 3])
    want = gym.vector.SyncVectorEnv(make).reset(seed=[1, 2, 3])[0]
    assert isinstance(observations, tuple) and len(observations) == 2
    for got, expected in zip(observations, want):
        np.testing.assert_array_equal(np.asarray(got), expected)


class SeedRecordingEnv(TupleObservationEnv):
    def reset(self, *, seed=None, options=None):
        self.seed_given = seed
        return super().reset(seed=seed, options=options)


def test_lane_server_seeds_come_one_per_lane_or_not_at_all(connect):
    lanes = [SeedRecordingEnv() for _ in range(3)]
    client = connect(PyEnvServer(lanes, "tcp://127.0.0.1:0"), PyVectorEnvClient)
    for seeds in ([1, 2], [1, 2, 3, 4], [7]):
        with pytest.raises(ValueError, match=rf"^seeds length must match num_envs=3, got {len(seeds)} "):
            client.reset(seeds=seeds)
    assert all(not hasattr(env, "seed_given") for env in lanes)  # nothing was sent
    client.reset(seeds=[4, 5, 6])
    assert [env.seed_given for env in lanes] == [4, 5, 6]
    client.reset()
    assert [env.seed_given for env in lanes] == [None] * 3


# ---- actions in the environment's own dtypes ---------------------------------------------------
# The contract carries MultiDiscrete as int64 and MultiBinary as uint8, but gymnasium's `contains`
# refuses an int64 array for an int32 MultiDiscrete: the environment gets its actions in its own
# action space's dtypes, as a direct caller hands them.

OWN_DTYPE_SPACES = {
    "multi_discrete_int32": gym.spaces.MultiDiscrete([3, 5], dtype=np.int32),
    "multi_discrete_int8_rows": gym.spaces.MultiDiscrete([[2, 3], [4, 127]], dtype=np.int8),
    "multi_discrete_uint16": gym.spaces.MultiDiscrete([7, 9], dtype=np.uint16),
    "multi_binary": gym.spaces.MultiBinary(4),
    "discrete_int32": gym.spaces.Discrete(4, dtype=np.int32),
    "box_int16": gym.spaces.Box(-3, 9, (2,), np.int16),
    "dict": gym.spaces.Dict({
        "move": gym.spaces.MultiDiscrete([3, 3], dtype=np.int8),
        "press": gym.spaces.MultiBinary((2, 2)),
        "pick": gym.spaces.Discrete(3, dtype=np.int32),
    }),
    "tuple": gym.spaces.Tuple((gym.spaces.Discrete(2, dtype=np.uint8), gym.spaces.MultiDiscrete([4], dtype=np.int16))),
}


def action_sum(action):
    if isinstance(action, dict):
        return sum(action_sum(member) for member in action.values())
    if isinstance(action, tuple):
        return sum(action_sum(member) for member in action)
    return float(np.sum(action))


class CheckedActionEnv(gym.Env):
    """Asserts each action is in its action space, as gymnasium's own environments do, and
    keeps it; observes the action's sum."""

    def __init__(self, action_space):
        self.action_space = action_space
        self.observation_space = gym.spaces.Box(-1e6, 1e6, (1,), np.float32)
        self.received = []

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        return np.zeros(1, np.float32), {}

    def step(self, action):
        assert self.action_space.contains(action), f"{action!r} invalid"
        self.received.append(action)
        return np.array([action_sum(action)], np.float32), 0.0, False, False, {}


class CheckedVectorEnv(gym.vector.SyncVectorEnv):
    """Asserts each batch is in its batched action space (gymnasium batches an int8
    MultiDiscrete as an int8 Box, MultiBinary as an int8 Box, Discrete as a MultiDiscrete of
    its dtype); each lane then asserts its own action."""

    def __init__(self, lanes):
        super().__init__([lambda env=env: env for env in lanes])
        self.received = []

    def step(self, actions):
        assert self.action_space.contains(actions), f"{actions!r} invalid"
        self.received.append(actions)
        return super().step(actions)


def assert_same_action(got, want):
    """Equal values, and arrays of the same dtype and shape."""
    if isinstance(want, (dict, tuple)):
        assert type(got) is type(want) and len(got) == len(want)
        for key in (want if isinstance(want, dict) else range(len(want))):
            assert_same_action(got[key], want[key])
        return
    if isinstance(want, np.ndarray):
        assert isinstance(got, np.ndarray) and (got.dtype, got.shape) == (want.dtype, want.shape)
    np.testing.assert_array_equal(np.asarray(got), np.asarray(want))


@pytest.mark.parametrize("name", OWN_DTYPE_SPACES)
def test_one_environment_gets_its_actions_in_its_own_dtypes(connect, name):
    env = CheckedActionEnv(OWN_DTYPE_SPACES[name])
    client = connect(PyEnvServer(env, "tcp://127.0.0.1:0"), PyEnvClient)
    client.reset(seeds=[1])
    actions = random_actions(OWN_DTYPE_SPACES[name], 3, seed=2)
    for action in actions:
        observation, _, _, _, _ = client.step(action)
        assert np.asarray(observation).tolist() == [action_sum(action)]
    for got, want in zip(env.received, actions, strict=True):
        assert_same_action(got, want)


@pytest.mark.parametrize("name", OWN_DTYPE_SPACES)
@pytest.mark.parametrize("vector_server", [False, True], ids=["lanes", "vector"])
def test_every_lane_and_the_vector_environment_get_their_actions_in_their_own_dtypes(connect, name, vector_server):
    lanes = [CheckedActionEnv(OWN_DTYPE_SPACES[name]) for _ in range(2)]
    if vector_server:
        vector = CheckedVectorEnv(lanes)
        served = PyVectorEnvServer(vector, "tcp://127.0.0.1:0")
    else:
        served = PyEnvServer(lanes, "tcp://127.0.0.1:0")
    client = connect(served, PyVectorEnvClient)
    client.reset(seeds=[1, 2])
    per_lane = [random_actions(OWN_DTYPE_SPACES[name], 3, seed=seed) for seed in (3, 4)]
    rows = list(zip(*per_lane))
    batches = [stack(row) for row in rows]
    for batch, row in zip(batches, rows):
        observations, _, _, _, _ = client.step(batch)
        assert np.asarray(observations).ravel().tolist() == [action_sum(action) for action in row]
    for lane, actions in zip(lanes, per_lane):
        for got, want in zip(lane.received, actions, strict=True):
            assert_same_action(got, want)
    if vector_server:
        for got, want in zip(vector.received, batches, strict=True):
            assert_same_action(got, want)
