"""Local evaluation through tovrel beside the loops a user would write instead, in one run.

Run with the module importable:
    PYTHONPATH=build/release/python python3 bench/python/bench_local_run.py [--episodes N]

Two servers in a child process, each over a Unix socket, with 8 CartPole-v1 environments:
  - lanes: PyEnvServer over 8 lanes (each lane restarts its own episodes, NEXT_STEP), which
    `run_local` steps one lane per request;
  - vector: PyVectorEnvServer over SyncVectorEnv(8), stepped in lockstep.
Against each, measured:
  - PyModel.run_local_for_episodes with a trivial policy;
  - the same evaluation written directly: PyVectorEnvClient steps all 8 environments per
    request and the policy is one Python call per environment (the floor);
and once, gymnasium's AsyncVectorEnv(8) (worker processes over pipes) with the same policy.
Then a slow model over the lanes server, as a small GPU forward pass would be: predict_batch_fn
sleeps 3 ms per call whatever the batch, predict_fn 3 ms; run_local_for_episodes against the
hand-written loop that steps all 8 lanes through PyVectorEnvClient and calls the batch function
once per step (`--slow-episodes`).
Per-step figures are wall time per environment step; beside each stand the context switches
per environment step of every thread of both processes (the stable figure on a loaded
machine: a thread hand-off adds about two), the CPU time of the calling thread per
environment step (where run_local does its own work: route, predict, replies; on a loaded
machine the server's share of the wall time hides it) and the CPU time of the server process
(or of gymnasium's workers) per environment step. Each run_local row and its floor are measured
`--repeat` times, one after the other, and every figure is the median of its repeats; each
ratio is printed per repeat and as the median of those (a shared machine moves single runs
by a tenth or more). Ratios compare figures of this run.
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
sys.path.insert(0, str(HERE))
from bench_env_roundtrip import context_switches  # noqa: E402  (one counter for both benchmarks)

LANES = 8


def serve(kind, address):
    process = subprocess.Popen([sys.executable, str(HERE / "env_bench_server.py"), "tovrel", kind, address],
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


def trivial_batch(obs, context):
    """The trivial policy for run_local: a lane's observation gets one action, a vector
    server's batch of observations one per environment."""
    shape = np.from_dlpack(obs).shape
    return 0 if len(shape) == 1 else np.zeros(shape[0], np.int64)


def process_cpu(pids):
    """User and system CPU seconds so far of the processes `pids`."""
    total = 0
    for pid in pids:
        try:
            fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")


class Measure:
    """Wall time, context switches (this process and `pids`), the calling thread's CPU time and
    the CPU time of `pids` between start and stop."""

    def __init__(self, pids):
        self.peers = list(pids)
        self.pids = [os.getpid(), *pids]

    def start(self):
        self.switches = context_switches(self.pids)
        self.cpu = time.thread_time()
        self.peer_cpu = process_cpu(self.peers)
        self.began = time.perf_counter()

    def stop(self, steps):
        wall = time.perf_counter() - self.began
        cpu = time.thread_time() - self.cpu
        peer_cpu = process_cpu(self.peers) - self.peer_cpu
        return (wall / steps, (context_switches(self.pids) - self.switches) / steps, cpu / steps,
                peer_cpu / steps)


def measured_run_local(model, address, episodes, pid, envs_per_step):
    """One warmed-up run_local_for_episodes: its Measure figures per environment step, and
    the environment steps and predicts its telemetry counted."""
    model.run_local_for_episodes(address, LANES)  # warm-up
    measure = Measure([pid])
    measure.start()
    result = model.run_local_for_episodes(address, episodes)
    counts = {row["op"]: row["count"] for row in result["telemetry"] if row["metric"] == "rpc.total"}
    steps, predicts = counts["env.step"], counts["model.predict"]
    return measure.stop(steps * envs_per_step), steps, predicts


def bench_run_local(address, episodes, pid, envs_per_step):
    from tovrel import PyModel

    figures, steps, predicts = measured_run_local(PyModel(trivial_batch), address, episodes, pid, envs_per_step)
    return (*figures, predicts / (steps * envs_per_step))


def connect_and_reset(address):
    """A client whose reset went through: the server may still be ending the session of the
    run before (one client at a time)."""
    from tovrel import PyVectorEnvClient

    end = time.monotonic() + 15
    while True:
        client = PyVectorEnvClient(address)
        try:
            observations, _ = client.reset(seeds=list(range(LANES)))
            return client, observations
        except ConnectionError as error:
            client.close()
            if "active Join session" not in str(error) or time.monotonic() > end:
                raise
            time.sleep(0.1)


def bench_direct_client(address, episodes, pid):
    client, observations = connect_and_reset(address)
    for _ in range(200):  # warm-up
        observations, *_ = client.step(np.zeros(LANES, np.int64))
    measure = Measure([pid])
    finished = steps = 0
    measure.start()
    while finished < episodes:
        actions = np.array([trivial(observation, None) for observation in np.asarray(observations)])
        observations, rewards, terminated, truncated, _ = client.step(actions)
        steps += LANES
        finished += int(np.count_nonzero(np.asarray(terminated) | np.asarray(truncated)))
    result = measure.stop(steps)
    client.close()
    return result


SLOW_SECONDS = 0.003


def slow_predict(obs, context):
    time.sleep(SLOW_SECONDS)
    return 0


def slow_batch(observations, contexts):
    time.sleep(SLOW_SECONDS)
    return [0] * len(observations)


def bench_slow_run_local(address, episodes, pid):
    from tovrel import PyModel

    model = PyModel(slow_predict, predict_batch_fn=slow_batch)
    figures, steps, predicts = measured_run_local(model, address, episodes, pid, 1)
    return (*figures, steps / predicts)


def bench_slow_direct_client(address, episodes, pid):
    client, observations = connect_and_reset(address)
    measure = Measure([pid])
    finished = steps = 0
    measure.start()
    while finished < episodes:
        actions = np.array(slow_batch(list(np.asarray(observations)), [None] * LANES), np.int64)
        observations, rewards, terminated, truncated, _ = client.step(actions)
        steps += LANES
        finished += int(np.count_nonzero(np.asarray(terminated) | np.asarray(truncated)))
    result = measure.stop(steps)
    client.close()
    return result


def bench_async_vector(episodes):
    envs = gym.vector.AsyncVectorEnv([lambda: gym.make("CartPole-v1")] * LANES)
    try:
        observations, _ = envs.reset(seed=0)
        measure = Measure([process.pid for process in envs.processes])
        finished = steps = 0
        measure.start()
        while finished < episodes:
            actions = np.array([trivial(observation, None) for observation in observations])
            observations, rewards, terminated, truncated, _ = envs.step(actions)
            steps += LANES
            finished += int(np.count_nonzero(terminated | truncated))
        return measure.stop(steps)
    finally:
        envs.close()


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def repeated(pairs, repeat):
    """Runs each (local, floor) measurement pair `repeat` times, one after the other; returns
    the median figures of each side, and the ratio of wall times of every repeat."""
    locals_, floors, ratios = [], [], []
    for _ in range(repeat):
        local, floor = pairs()
        locals_.append(local)
        floors.append(floor)
        ratios.append(local[0] / floor[0])
    return median_columns(locals_), median_columns(floors), ratios


def median_columns(runs):
    """The median of each figure over runs of equal shape."""
    return tuple(median(column) for column in zip(*runs))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--episodes", type=int, default=1000)
    parser.add_argument("--slow-episodes", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=5)
    arguments = parser.parse_args()
    repeat = max(1, arguments.repeat)
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())} (shared machine: figures are noisy)")
    rows = {}
    ratios = {}
    with tempfile.TemporaryDirectory(prefix="tovrel-bench-") as directory:
        # A lane server's step request steps one lane; a vector server's all eight.
        for kind, name, envs_per_step in (("cartpole8", "lanes", 1), ("cartpole8vec", "vector", LANES)):
            address = f"unix://{directory}/{kind}.sock"
            process = serve(kind, address)
            try:
                predicts = []

                def trivial_pair():
                    *local, per_step = bench_run_local(address, arguments.episodes, process.pid, envs_per_step)
                    predicts.append(per_step)
                    return local, bench_direct_client(address, arguments.episodes, process.pid)

                local, floor, ratios[f"{name} server"] = repeated(trivial_pair, repeat)
                rows[f"run_local_for_episodes, {name} server"] = local
                rows[f"PyVectorEnvClient loop, {name} server (floor)"] = floor
                rows[f"  predicts per env step, run_local, {name}"] = (median(predicts), None, None, None)
                if name == "lanes":
                    lanes_per_predict = []

                    def slow_pair():
                        *slow, per_predict = bench_slow_run_local(address, arguments.slow_episodes, process.pid)
                        lanes_per_predict.append(per_predict)
                        return slow, bench_slow_direct_client(address, arguments.slow_episodes, process.pid)

                    slow, floor, ratios["3 ms batch model"] = repeated(slow_pair, repeat)
                    rows["run_local_for_episodes, 3 ms batch model"] = slow
                    rows["PyVectorEnvClient loop, 3 ms batch per step (floor)"] = floor
                    rows["  lanes per predict, run_local, 3 ms model"] = (median(lanes_per_predict), None, None, None)
            finally:
                stop(process)
    rows["gymnasium AsyncVectorEnv(8)"] = bench_async_vector(arguments.episodes)
    print(f"{'loop':<48} {'us/env step':>11} {'switches/env step':>18} {'caller CPU us/env step':>23} "
          f"{'server CPU us/env step':>23}")
    for label, (per_step, switches, cpu, peer_cpu) in rows.items():
        if switches is None:
            print(f"{label:<48} {per_step:>11.3f}")
        else:
            print(f"{label:<48} {per_step * 1e6:>11.1f} {switches:>18.2f} {cpu * 1e6:>23.1f} {peer_cpu * 1e6:>23.1f}")
    for name, local_row, floor_row, goal in (
            ("lanes server", "run_local_for_episodes, lanes server", "PyVectorEnvClient loop, lanes server (floor)", 1.5),
            ("vector server", "run_local_for_episodes, vector server",
             "PyVectorEnvClient loop, vector server (floor)", 1.3),
            ("3 ms batch model", "run_local_for_episodes, 3 ms batch model",
             "PyVectorEnvClient loop, 3 ms batch per step (floor)", 1.3)):
        local = rows[local_row]
        floor = rows[floor_row]
        each = ", ".join(f"{ratio:.2f}" for ratio in ratios[name])
        print(f"run_local / PyVectorEnvClient loop, {name}: {median(ratios[name]):.2f}x median of {each} "
              f"({local[0] * 1e6:.1f} vs {floor[0] * 1e6:.1f} us; goal at most {goal}x); "
              f"switches {local[1]:.2f} vs {floor[1]:.2f}; caller CPU {local[2] * 1e6:.1f} vs {floor[2] * 1e6:.1f} us "
              f"({local[2] / floor[2]:.2f}x); server CPU {local[3] * 1e6:.1f} vs {floor[3] * 1e6:.1f} us")
    print(f"load average: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
