"""Python lanes as a client sees them: each lane's environment lives on a thread of its own,
and lanes whose environments let go of the interpreter lock (sleeping, waiting on a
simulator, numpy's long loops) really run at the same time, however the lanes take turns
at the lock."""

import json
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


LANES_SCRIPT = r"""
import json, os, sys, threading, time
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:4])  # two spinning places, read at first use
import gymnasium as gym
import numpy as np
from tovrel import PyEnvServer, PyVectorEnvClient

kind, lanes, steps = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
meeting = threading.Barrier(lanes)
cpus_seen = []  # per step: each lane's CPUs during that step
reset_cpus = []  # each lane's CPUs during its first reset

class LaneEnv(gym.Env):
    observation_space = gym.spaces.Box(-1.0, 1.0, (1,), np.float32)
    action_space = gym.spaces.Discrete(2)
    def __init__(self, lane):
        self.lane = lane
    def reset(self, *, seed=None, options=None):
        reset_cpus.append(sorted(os.sched_getaffinity(0)))
        return np.zeros(1, np.float32), {}
    def step(self, action):
        if kind == "busy":
            end = time.perf_counter() + 20e-6  # holds the interpreter lock
            while time.perf_counter() < end:
                pass
        else:
            meeting.wait(timeout=20)  # lets go of the lock until every lane is inside its step
        cpus_seen[-1][self.lane] = sorted(os.sched_getaffinity(0))
        return np.zeros(1, np.float32), 0.0, False, False, {}

server = PyEnvServer([LaneEnv(lane) for lane in range(lanes)], "unix://" + sys.argv[1])
server.start()
client = PyVectorEnvClient(server.address(), request_timeout_seconds=30)
client.reset(seeds=list(range(lanes)))
for _ in range(steps):
    cpus_seen.append([None] * lanes)
    client.step(np.zeros(lanes, np.int64))
client.close()
server.shutdown()
print(json.dumps({"process": sorted(os.sched_getaffinity(0)), "steps": cpus_seen[-50:], "resets": reset_cpus}))
"""


def run_lanes(tmp_path, kind, lanes, steps, **environment):
    run = subprocess.run([sys.executable, "-c", LANES_SCRIPT, str(tmp_path / "lanes.sock"), kind, str(lanes),
                          str(steps)], capture_output=True, text=True, timeout=300,
                         env=dict(os.environ, TOVREL_LOG="error", **environment))
    assert run.returncode == 0, run.stderr[-2000:]
    return json.loads(run.stdout)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 4, reason="needs four CPUs for lanes to spin")
def test_more_waiting_lanes_than_spinning_places_all_get_their_turn(tmp_path):
    # With lanes kept on all CPUs, those beyond the spinning places sleep until a spinner
    # leaves; each must be woken, or a lane sleeps for good and its step never answers.
    seen = run_lanes(tmp_path, "busy", 12, 400, TOVREL_LANE_PIN="off")
    assert all(lane == seen["process"] for step in seen["steps"] for lane in step)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs to choose one")
def test_lanes_holding_the_lock_share_one_cpu(tmp_path):
    # They run one at a time anyway; on one CPU their turns pass without waking another core.
    # The shared CPU may move between steps (the scheduler finds room elsewhere), so most
    # steps, not all, see every lane on one CPU. What the environments start in their first
    # resets (threads, simulator processes) inherits every CPU.
    seen = run_lanes(tmp_path, "busy", 12, 400)
    assert all(cpus == seen["process"] for cpus in seen["resets"])
    shared = [step[0] for step in seen["steps"] if all(lane == step[0] for lane in step) and len(step[0]) == 1]
    assert len(shared) >= len(seen["steps"]) // 2, seen["steps"]
    assert all(cpus[0] in seen["process"] for cpus in shared)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two CPUs to choose one")
def test_lanes_that_let_go_of_the_lock_keep_every_cpu(tmp_path):
    # Their steps run in parallel; once seen letting go of the lock, no lane stays pinned.
    seen = run_lanes(tmp_path, "meeting", 6, 60)
    assert all(lane == seen["process"] for step in seen["steps"][-10:] for lane in step), seen["steps"][-10:]
