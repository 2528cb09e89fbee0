"""Local evaluation through tovrel beside the loops a user would write instead, in one run.

Run with the module importable:
    PYTHONPATH=build/release/python python3 bench/python/bench_local_run.py [--episodes N]

The environment is 8 CartPole-v1 lanes served by PyEnvServer in a child process over a Unix
socket (each lane restarts its own episodes, NEXT_STEP). Measured:
  - PyModel.run_local_for_episodes with a trivial policy (one predict per lane group);
  - the same evaluation written directly: PyVectorEnvClient steps all 8 lanes per request and
    the policy is one Python call per step (the floor this benchmark compares against);
  - gymnasium's AsyncVectorEnv(8) (worker processes over pipes) with the same policy.
Per-step times are wall time per lane step; ratios compare figures of this run.
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

import gymnasium as gym
import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
LANES = 8


def serve(address):
    process = subprocess.Popen([sys.executable, str(HERE / "env_bench_server.py"), "tovrel", "cartpole8", address],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=os.environ.copy())
    if process.stdout.readline().strip() != "ready":
        process.kill()
        raise RuntimeError("benchmark server did not start")
    return process


def stop(process):
    process.stdin.close()
    try:
        process.wait(timeout=15)
    except subprocess.TimeoutExpired:
        process.kill()


def trivial(obs, context):
    return 0


def bench_run_local(address, episodes):
    from tovrel import PyModel

    model = PyModel(trivial)
    model.run_local_for_episodes(address, LANES)  # warm-up
    start = time.perf_counter()
    result = model.run_local_for_episodes(address, episodes)
    wall = time.perf_counter() - start
    steps = next(row["count"] for row in result["telemetry"] if (row["op"], row["metric"]) == ("env.step", "rpc.total"))
    return wall / steps, len(result["episodes"]) / wall


def bench_direct_client(address, episodes):
    from tovrel import PyVectorEnvClient

    client = PyVectorEnvClient(address)
    observations, _ = client.reset(seeds=list(range(LANES)))
    finished = steps = 0
    start = None
    warm_up = 200
    while finished < episodes:
        if warm_up == 0 and start is None:
            start = time.perf_counter()
        actions = np.array([trivial(observation, None) for observation in np.asarray(observations)])
        observations, rewards, terminated, truncated, _ = client.step(actions)
        if start is None:
            warm_up -= 1
            continue
        steps += LANES
        finished += int(np.count_nonzero(np.asarray(terminated) | np.asarray(truncated)))
    wall = time.perf_counter() - start
    client.close()
    return wall / steps, finished / wall


def bench_async_vector(episodes):
    envs = gym.vector.AsyncVectorEnv([lambda: gym.make("CartPole-v1")] * LANES)
    try:
        observations, _ = envs.reset(seed=0)
        finished = steps = 0
        start = time.perf_counter()
        while finished < episodes:
            actions = np.array([trivial(observation, None) for observation in observations])
            observations, rewards, terminated, truncated, _ = envs.step(actions)
            steps += LANES
            finished += int(np.count_nonzero(terminated | truncated))
        wall = time.perf_counter() - start
    finally:
        envs.close()
    return wall / steps, finished / wall


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--episodes", type=int, default=2000)
    arguments = parser.parse_args()
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())} (shared machine: figures are noisy)")
    with tempfile.TemporaryDirectory(prefix="tovrel-bench-") as directory:
        address = f"unix://{directory}/cartpole8.sock"
        process = serve(address)
        try:
            local_step, local_eps = bench_run_local(address, arguments.episodes)
            direct_step, direct_eps = bench_direct_client(address, arguments.episodes)
        finally:
            stop(process)
    async_step, async_eps = bench_async_vector(arguments.episodes)
    print(f"{'loop':<42} {'us/lane step':>12} {'episodes/s':>11}")
    print(f"{'run_local_for_episodes (trivial policy)':<42} {local_step * 1e6:>12.1f} {local_eps:>11.0f}")
    print(f"{'PyVectorEnvClient + Python policy (floor)':<42} {direct_step * 1e6:>12.1f} {direct_eps:>11.0f}")
    print(f"{'gymnasium AsyncVectorEnv(8)':<42} {async_step * 1e6:>12.1f} {async_eps:>11.0f}")
    print(f"run_local / direct loop per step: {local_step / direct_step:.2f}x (goal at most 1.3x)")
    print(f"run_local episodes/s / AsyncVectorEnv(8): {local_eps / async_eps:.2f}x")
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
