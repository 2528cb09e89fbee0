"""PyVectorEnvClient end to end against vectorized servers in subprocesses
(gymnasium.vector.SyncVectorEnv over TCP and Unix sockets): batched observations, float64
rewards and bool masks as Tensors, completed-episode counts and episode ids, and results
identical to gymnasium's own vector environment."""

import inspect

import gymnasium as gym
import numpy as np
import pytest

from env_client_fixtures import serve, transport  # noqa: F401
from tovrel import _tovrel
from tovrel._tovrel import PyVectorEnvClient


def test_batched_forms_completed_counts_and_episode_ids(serve, transport):
    client = PyVectorEnvClient(serve("vector", transport).address)
    assert client.num_envs() == 4
    result = client.reset(seeds=[1, 2, 3, 4])
    assert len(result) == 2
    observations, info = result
    assert isinstance(observations, _tovrel.Tensor) and tuple(observations.shape) == (4, 1)
    assert np.asarray(observations).ravel().tolist() == [3, 3, 5, 7]
    assert set(info) == {"episode_ids"}
    ids = info["episode_ids"]
    assert len(ids) == 4 and len(set(ids)) == 4 and all(len(i) == 36 for i in ids)

    counts, masks = [], []
    for step in range(4):
        actions = [0, 0, 0, 0] if step % 2 else np.zeros(4, np.int64)
        observations, rewards, terminated, truncated, info = client.step(actions, timeout_seconds=10)
        assert isinstance(rewards, _tovrel.Tensor) and rewards.dtype == "float64" and tuple(rewards.shape) == (4,)
        for mask in (terminated, truncated):
            assert isinstance(mask, _tovrel.Tensor) and mask.dtype == "bool" and tuple(mask.shape) == (4,)
        assert tuple(observations.shape)[0] == client.num_envs()
        counts.append(info["completed_episodes"])
        masks.append(np.asarray(terminated).tolist())
        if step < 3:
            assert info["episode_ids"] == ids
        else:
            # Lanes 0 and 1 ended on the third step and began new episodes on this one.
            assert info["episode_ids"][2:] == ids[2:]
            assert all(new != old for new, old in zip(info["episode_ids"][:2], ids[:2]))
    assert counts == [0, 0, 2, 0]
    assert masks[2] == [True, True, False, False]
    assert np.asarray(rewards).tolist() == [0.0, 0.0, 1.0, 1.0]  # the autoreset step of lanes 0 and 1
    assert not np.asarray(truncated).any()
    client.close()


def test_cartpole_batch_matches_gymnasium_vector_env(serve):
    client = PyVectorEnvClient(serve("vector-cartpole").address, request_timeout_seconds=10)
    local = gym.vector.SyncVectorEnv([lambda: gym.make("CartPole-v1")] * 4)
    observations, _ = client.reset(seeds=[10, 11, 12, 13])
    expected, _ = local.reset(seed=[10, 11, 12, 13])
    np.testing.assert_array_equal(np.asarray(observations), expected)
    rng = np.random.default_rng(0)
    for _ in range(40):
        actions = rng.integers(0, 2, size=4)
        observations, rewards, terminated, truncated, info = client.step(actions)
        want = local.step(actions)
        np.testing.assert_array_equal(np.asarray(observations), want[0])
        np.testing.assert_array_equal(np.asarray(rewards), want[1])
        np.testing.assert_array_equal(np.asarray(terminated), want[2])
        np.testing.assert_array_equal(np.asarray(truncated), want[3])
        assert info["completed_episodes"] == int(np.sum(want[2] | want[3]))
    assert client.action_space() == gym.spaces.Discrete(2)  # the single-environment space


@pytest.mark.parametrize("call, error, text", [
    (lambda c: c.step([0, 0, 0]), ValueError, None),
    (lambda c: c.step([0, 0, 0, 5]), ValueError, None),
    (lambda c: c.step([0, 0, 0, 0], timeout_seconds=-1), ValueError,
     "timeout_seconds, must be a non-negative finite float or None"),
    (lambda c: c.step([0, 0, 0, 0], timeout_seconds="1"), TypeError, None),
    (lambda c: c.reset(seeds="1234"), TypeError, None),
    (lambda c: c.reset(seeds=[1, 2, 3]), ValueError,
     "seeds length must match num_envs=4, got 3 (give one seed per environment, or none)"),
    (lambda c: c.reset(seeds=[1, 2, 3, 4, 5]), ValueError,
     "seeds length must match num_envs=4, got 5 (give one seed per environment, or none)"),
    (lambda c: c.reset(options={"bad": object()}), TypeError, None),
])
def test_refused_arguments_send_nothing(serve, call, error, text):
    client = PyVectorEnvClient(serve("vector").address)
    client.reset()
    with pytest.raises(error) as raised:
        call(client)
    if text is not None:
        assert str(raised.value) == text
    observations, *_ = client.step([0, 0, 0, 0], timeout_seconds=0)
    assert np.asarray(observations).ravel().tolist() == [2, 2, 4, 6]


def test_class_signatures_and_method_table():
    assert PyVectorEnvClient.__text_signature__ == (
        "(address, *, connect_timeout_seconds=None, request_timeout_seconds=None, token=None)")
    assert str(inspect.signature(PyVectorEnvClient.render)) == "(self, /, env_index=0, *, timeout_seconds=None)"
    names = [n for n in PyVectorEnvClient.__dict__ if not n.startswith("__")]
    assert names == ["address", "env_id", "handshake", "observation_space", "action_space", "render", "close",
                     "shutdown", "num_envs", "reset", "step"]
    with pytest.raises(TypeError, match="PyVectorEnvClient"):
        PyVectorEnvClient()


def test_a_step_given_up_holds_back_steps_until_a_reset(serve):
    served = serve("vector")
    client = PyVectorEnvClient(served.address)
    client.reset()
    served.pause()  # the server answers nothing while stopped
    try:
        with pytest.raises(TimeoutError):
            client.step([0, 0, 0, 0], timeout_seconds=0.25)
    finally:
        served.resume()
    # The abandoned step still runs on the server: a retry would step every lane twice.
    with pytest.raises(RuntimeError, match=r"^an earlier step was abandoned .* call reset\(\) before the next step$"):
        client.step([0, 0, 0, 0], timeout_seconds=10)
    observations, _ = client.reset(timeout_seconds=10)  # every lane: the whole batch is known again
    assert np.asarray(observations).ravel().tolist() == [3, 3, 5, 7]
    observations, *_ = client.step([0, 0, 0, 0], timeout_seconds=10)
    assert np.asarray(observations).ravel().tolist() == [2, 2, 4, 6]
