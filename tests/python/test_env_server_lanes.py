"""Python lanes as a client sees them: each lane's environment lives on a thread of its own,
and lanes whose environments let go of the interpreter lock (sleeping, waiting on a
simulator, numpy's long loops) really run at the same time, however the lanes take turns
at the lock."""

import os
import subprocess
import sys
import threading

import gymnasium as gym
import numpy as np
import pytest

from tovrel import PyEnvServer, PyVectorEnvClient


class MeetingEnv(gym.Env):
    """Each step waits, with the interpreter lock released, until every lane is inside its
    own step: a step can only succeed when all lanes run at once."""

    observation_space = gym.spaces.Box(-1.0, 1.0, (1,), np.float32)
    action_space = gym.spaces.Discrete(2)

    def __init__(self, meeting, threads):
        self._meeting = meeting
        self._threads = threads

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        return np.zeros(1, np.float32), {}

    def step(self, action):
        self._threads.append(threading.get_ident())
        self._meeting.wait(timeout=20)  # BrokenBarrierError when the lanes ran one by one
        return np.zeros(1, np.float32), 0.0, False, False, {}


class ThreadRecordingEnv(gym.Env):
    observation_space = gym.spaces.Box(-1.0, 1.0, (1,), np.float32)
    action_space = gym.spaces.Discrete(2)

    def __init__(self):
        self.threads = []

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.threads.append(threading.get_ident())
        return np.zeros(1, np.float32), {}

    def step(self, action):
        self.threads.append(threading.get_ident())
        return np.zeros(1, np.float32), 0.0, False, False, {}


@pytest.fixture
def serve(tmp_path):
    servers = []

    def start(envs):
        server = PyEnvServer(envs, f"unix://{tmp_path}/lanes-{len(servers)}.sock")
        server.start()
        servers.append(server)
        return PyVectorEnvClient(server.address())

    yield start
    for server in servers:
        server.shutdown()


def test_lanes_that_release_the_interpreter_lock_run_at_once(serve):
    lanes = 6
    meeting = threading.Barrier(lanes)
    threads = [[] for _ in range(lanes)]
    client = serve([MeetingEnv(meeting, threads[lane]) for lane in range(lanes)])
    client.reset(seeds=list(range(lanes)))
    for _ in range(3):
        observations, rewards, terminated, truncated, infos = client.step(np.zeros(lanes, np.int64))
        assert np.asarray(observations).shape == (lanes, 1)
    client.close()
    assert not meeting.broken


def test_each_lane_runs_on_one_thread_of_its_own(serve):
    envs = [ThreadRecordingEnv() for _ in range(8)]
    client = serve(envs)
    client.reset(seeds=list(range(8)))
    for _ in range(20):
        client.step(np.ones(8, np.int64))
    client.close()
    per_lane = [set(env.threads) for env in envs]
    assert all(len(threads) == 1 for threads in per_lane)
    assert len(set.union(*per_lane)) == 8
    assert threading.get_ident() not in set.union(*per_lane)


BUSY_LANES = r"""
import os, sys, time
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:4])  # two spinning places, read at first use
import gymnasium as gym
import numpy as np
from tovrel import PyEnvServer, PyVectorEnvClient

class BusyEnv(gym.Env):
    observation_space = gym.spaces.Box(-1.0, 1.0, (1,), np.float32)
    action_space = gym.spaces.Discrete(2)
    def reset(self, *, seed=None, options=None):
        return np.zeros(1, np.float32), {}
    def step(self, action):
        end = time.perf_counter() + 20e-6  # holds the interpreter lock
        while time.perf_counter() < end:
            pass
        return np.zeros(1, np.float32), 0.0, False, False, {}

server = PyEnvServer([BusyEnv() for _ in range(12)], "unix://" + sys.argv[1])
server.start()
client = PyVectorEnvClient(server.address(), request_timeout_seconds=30)
client.reset(seeds=list(range(12)))
for _ in range(400):
    client.step(np.zeros(12, np.int64))
client.close()
server.shutdown()
print("stepped")
"""


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 4, reason="needs four CPUs for lanes to spin")
def test_more_waiting_lanes_than_spinning_places_all_get_their_turn(tmp_path):
    # Lanes beyond the spinning places sleep until a spinner leaves; each must be woken, or a
    # lane sleeps for good and its step never answers.
    run = subprocess.run([sys.executable, "-c", BUSY_LANES, str(tmp_path / "busy.sock")], capture_output=True,
                         text=True, timeout=300, env=dict(os.environ, TOVREL_LOG="error"))
    assert run.returncode == 0 and run.stdout.strip() == "stepped", run.stderr[-2000:]
