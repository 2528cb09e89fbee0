"""Environment round trips through tovrel beside the alternatives, measured in one run.

Run with the module importable:
    PYTHONPATH=build/release/python python3 bench/python/bench_env_roundtrip.py [--seconds S]

Every server runs in a child process and is reached over a Unix socket:
  - the floor: a grpcio echo of 16 bytes (unary call and bidirectional stream; the faster of
    the two counts), with no tovrel in between; also the synchronous gRPC C++ echo of
    bench_grpc (the p50 of its own run) when a build has it;
  - a trivial environment (float32[4] observation) through PyEnvServer and PyEnvClient, beside
    gymnasium's AsyncVectorEnv with one environment (pipes to a worker process);
  - 8 CartPole-v1 lanes through PyVectorEnvClient (again with TOVREL_LANE_PIN=off, lanes
    spread over every CPU instead of sharing one; and a PyVectorEnvServer over a
    SyncVectorEnv of 8 CartPoles, stepped in lockstep), beside AsyncVectorEnv(8) (pipes to 8
    worker processes) and SyncVectorEnv(8) stepped in this process with no transport at all:
    the ceiling of one interpreter running the 8 CartPoles back to back, which Python lanes
    in one server process cannot pass; and once more with the server process held to one
    CPU (as `taskset -c N` would), where the lanes hand the interpreter over without waking
    an idle core and find its data still in that core's cache;
  - an 84x84x3 uint8 observation per step, as bytes per second beside numpy.copy of one frame.
Times are medians of per-call samples taken after a warm-up; ratios compare figures of this run.
Beside each round trip stands its context switches per call (voluntary and involuntary, every
thread of the client and the server process, from /proc/<pid>/task/*/status): each thread
hand-off on the path adds about two, so the count shows a hand-off coming back.
"""

import argparse
import functools
import json
import os
import pathlib
import queue
import subprocess
import sys
import tempfile
import time

import gymnasium as gym
import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import env_bench_server  # noqa: E402  (the environments the child processes serve)


class ChildServer:
    """A server process from env_bench_server.py; it stops when its stdin closes."""

    def __init__(self, *arguments, environment=None, cpus=None):
        self._process = subprocess.Popen(
            [sys.executable, str(HERE / "env_bench_server.py"), *arguments],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env={**os.environ, **(environment or {})},
            preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None)
        line = self._process.stdout.readline()
        if line.strip() != "ready":
            self.close()
            raise RuntimeError(f"benchmark server {arguments} did not start")

    @property
    def pid(self):
        return self._process.pid

    def close(self):
        if self._process.stdin:
            self._process.stdin.close()
        try:
            self._process.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def context_switches(pids):
    """Context switches so far of every thread of the processes `pids`."""
    total = 0
    for pid in pids:
        for status in pathlib.Path(f"/proc/{pid}/task").glob("*/status"):
            try:
                text = status.read_text()
            except OSError:  # the thread ended meanwhile
                continue
            for line in text.splitlines():
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    total += int(line.split()[1])
    return total


SWITCHES = {}  # label -> context switches per call, for the printout


def median_call(function, seconds, warmup=200, pids=None, label=None):
    """Median seconds per call over about `seconds` of calls; with `pids` and `label`, also
    records the context switches per call of those processes (and this one) under `label`."""
    for _ in range(warmup):
        function()
    peers = list(pids or [])
    switches_before = (context_switches([os.getpid()]), context_switches(peers))
    samples = []
    clock = time.perf_counter
    end = clock() + seconds
    while True:
        start = clock()
        function()
        stop = clock()
        samples.append(stop - start)
        if stop >= end and len(samples) >= 50:
            break
    if label is not None:
        calls = len(samples)
        SWITCHES[label] = ((context_switches([os.getpid()]) - switches_before[0]) / calls,
                           (context_switches(peers) - switches_before[1]) / calls)
    samples.sort()
    return samples[len(samples) // 2]


def grpcio_floor(path, seconds, server_pid, payload_bytes=16, label="grpcio"):
    """Median seconds of a grpcio echo of `payload_bytes`: (unary call, bidirectional stream)."""
    import grpc

    limit = max(4 << 20, 2 * payload_bytes)
    channel = grpc.insecure_channel(f"unix://{path}", options=[("grpc.max_receive_message_length", limit),
                                                               ("grpc.max_send_message_length", limit)])
    grpc.channel_ready_future(channel).result(timeout=10)
    payload = b"x" * payload_bytes
    unary = channel.unary_unary("/bench.Echo/Unary")
    unary_time = median_call(lambda: unary(payload), seconds, pids=[server_pid], label=f"{label} unary")

    outgoing = queue.SimpleQueue()
    stream = channel.stream_stream("/bench.Echo/Stream")
    replies = stream(iter(outgoing.get, None))

    def round_trip():
        outgoing.put(payload)
        next(replies)

    stream_time = median_call(round_trip, seconds, pids=[server_pid], label=f"{label} stream")
    outgoing.put(None)
    channel.close()
    return unary_time, stream_time


def cpp_floor():
    """Median seconds of the synchronous gRPC C++ echo (16 B, Unix socket) from bench_grpc, when
    a build has it: the floor of any gRPC round trip on this machine, Python or not."""
    build = pathlib.Path(os.environ.get("TOVREL_BUILD_DIR", HERE.parents[1] / "build" / "release"))
    binary = build / "bench" / "bench_grpc"
    if not binary.exists():
        return None
    result = subprocess.run(
        [str(binary), "--benchmark_filter=BM_FloorSyncApi/unix:1/bytes:16/", "--benchmark_format=json"],
        capture_output=True, text=True, check=True)
    benchmark = json.loads(result.stdout)["benchmarks"][0]
    return benchmark["p50_us"] * 1e-6


def tovrel_single(address, seconds, server_pid, label, action=0):
    from tovrel import PyEnvClient

    client = PyEnvClient(address)
    client.reset(seeds=[0])
    per_step = median_call(lambda: client.step(action), seconds, pids=[server_pid], label=label)
    client.close()
    return per_step


def tovrel_vector(address, seconds, num_envs, server_pid, label):
    from tovrel import PyVectorEnvClient

    client = PyVectorEnvClient(address)
    client.reset(seeds=list(range(num_envs)))
    actions = np.zeros(num_envs, np.int64)
    per_step = median_call(lambda: client.step(actions), seconds, pids=[server_pid], label=label)
    client.close()
    return per_step


def gymnasium_vector(kind, make, num_envs, seconds, label=None):
    if kind == "async":
        # spawn, not fork: a forked worker would inherit the grpcio channels of earlier rows.
        env = gym.vector.AsyncVectorEnv([make] * num_envs, context="spawn")
    else:
        env = gym.vector.SyncVectorEnv([make] * num_envs)
    env.reset(seed=0)
    actions = np.zeros(num_envs, np.int64)
    workers = [process.pid for process in getattr(env, "processes", [])]
    per_step = median_call(lambda: env.step(actions), seconds, pids=workers, label=label)
    env.close()
    return per_step


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0, help="sampling time per row")
    seconds = parser.parse_args().seconds
    cartpole = functools.partial(gym.make, "CartPole-v1")
    rows = []

    with tempfile.TemporaryDirectory(prefix="tovrel-bench-") as directory:
        echo_path = os.path.join(directory, "echo.sock")
        with ChildServer("echo", echo_path) as server:
            unary, stream = grpcio_floor(echo_path, seconds, server.pid)
        floor = min(unary, stream)
        rows.append(("grpcio echo 16 B, unary call", unary * 1e6, "us"))
        rows.append(("grpcio echo 16 B, bidirectional stream", stream * 1e6, "us"))
        native_floor = cpp_floor()
        if native_floor is not None:
            rows.append(("gRPC C++ synchronous echo 16 B (bench_grpc)", native_floor * 1e6, "us"))

        address = f"unix://{directory}/trivial.sock"
        with ChildServer("tovrel", "trivial", address) as server:
            ours = tovrel_single(address, seconds, server.pid, "tovrel trivial step")
        rows.append(("tovrel step, trivial env (PyEnvServer/PyEnvClient)", ours * 1e6, "us"))
        async_one = gymnasium_vector("async", env_bench_server.TrivialEnv, 1, seconds, "AsyncVectorEnv(1) step")
        rows.append(("AsyncVectorEnv(1) step, trivial env", async_one * 1e6, "us"))

        address = f"unix://{directory}/cartpole8.sock"
        with ChildServer("tovrel", "cartpole8", address) as server:
            ours8 = tovrel_vector(address, seconds, 8, server.pid, "tovrel 8 CartPole lanes")
        address = f"unix://{directory}/cartpole8-spread.sock"
        with ChildServer("tovrel", "cartpole8", address, environment={"TOVREL_LANE_PIN": "off"}) as server:
            ours8_spread = tovrel_vector(address, seconds, 8, server.pid, "tovrel 8 lanes, TOVREL_LANE_PIN=off")
        address = f"unix://{directory}/cartpole8-onecpu.sock"
        one_cpu = {max(os.sched_getaffinity(0))}
        with ChildServer("tovrel", "cartpole8", address, cpus=one_cpu) as server:
            ours8_one_cpu = tovrel_vector(address, seconds, 8, server.pid, "tovrel 8 lanes, server on one CPU")
        address = f"unix://{directory}/cartpole8vec.sock"
        with ChildServer("tovrel", "cartpole8vec", address) as server:
            ours8_vector = tovrel_vector(address, seconds, 8, server.pid, "tovrel vector server, 8 CartPoles")
        address = f"unix://{directory}/busy8.sock"
        with ChildServer("tovrel", "busy8", address) as server:
            busy8 = tovrel_vector(address, seconds, 8, server.pid, "tovrel 8 lanes holding the lock 20 us")
        address = f"unix://{directory}/busy8-spread.sock"
        with ChildServer("tovrel", "busy8", address, environment={"TOVREL_LANE_PIN": "off"}) as server:
            busy8_spread = tovrel_vector(address, seconds, 8, server.pid, "  the same, TOVREL_LANE_PIN=off")
        busy8_in_process = gymnasium_vector("sync", env_bench_server.BusyEnv, 8, seconds)
        busy8_floor = busy8_in_process + ours
        rows.append(("tovrel 8 lanes holding the lock 20 us, per batch", busy8 * 1e6, "us"))
        rows.append(("  the same, TOVREL_LANE_PIN=off", busy8_spread * 1e6, "us"))
        rows.append(("  floor: SyncVectorEnv(8) of them + one trivial step", busy8_floor * 1e6, "us"))
        async8 = gymnasium_vector("async", cartpole, 8, seconds, "AsyncVectorEnv(8) step")
        sync8 = gymnasium_vector("sync", cartpole, 8, seconds, "SyncVectorEnv(8) step, in-process")
        for label, per_step in (("tovrel PyVectorEnvClient, 8 CartPole lanes", ours8),
                                ("  the same, TOVREL_LANE_PIN=off", ours8_spread),
                                ("  the same, server process on one CPU", ours8_one_cpu),
                                ("tovrel PyVectorEnvServer over SyncVectorEnv(8) CartPole", ours8_vector),
                                ("AsyncVectorEnv(8) CartPole", async8),
                                ("SyncVectorEnv(8) CartPole, in-process, no transport", sync8)):
            rows.append((label, 8 / per_step, "env steps/s"))

        address = f"unix://{directory}/image.sock"
        frame_bytes = 84 * 84 * 3
        with ChildServer("tovrel", "image", address) as server:
            image = tovrel_single(address, seconds, server.pid, "tovrel 84x84x3 step")
        async_image = gymnasium_vector("async", env_bench_server.ImageEnv, 1, seconds)
        frame = np.zeros((84, 84, 3), np.uint8)
        copy = median_call(lambda: np.copy(frame), min(seconds, 0.5), warmup=1000)
        rows.append(("tovrel step, 84x84x3 uint8 observation", frame_bytes / image / 1e6, "MB/s"))
        rows.append(("AsyncVectorEnv(1) step, 84x84x3 uint8 observation", frame_bytes / async_image / 1e6, "MB/s"))
        rows.append(("numpy.copy of one 84x84x3 frame", frame_bytes / copy / 1e6, "MB/s"))

    print(f"load average {' '.join(f'{load:.2f}' for load in os.getloadavg())} "
          "(a shared machine: figures are noisy)")
    for label, value, unit in rows:
        print(f"{label:<56} {value:>14,.1f} {unit}")
    print()
    print("context switches per call (a batch of 8 for the 8-lane rows), all threads of each process:")
    print("                                            client  server  total")
    for label, (client, server) in SWITCHES.items():
        print(f"  {label:<40} {client:6.1f}  {server:6.1f}  {client + server:5.1f}")
    print()
    print(f"trivial step / grpcio echo floor:     {ours / floor:6.2f}x  (goal: at most 1.5x)")
    trivial_switches = sum(SWITCHES["tovrel trivial step"])
    if native_floor is not None:
        print(f"trivial step / gRPC C++ echo floor:   {ours / native_floor:6.2f}x  ({ours * 1e6:.1f} vs "
              f"{native_floor * 1e6:.1f} us; goal at most 1.2x); {trivial_switches:.1f} switches per call "
              f"(goal at most 4)")
    print(f"trivial step, AsyncVectorEnv(1) / us: {async_one / ours:6.2f}x  (above 1: tovrel is faster)")
    print(f"8 lanes holding the lock 20 us / floor: {busy8 / busy8_floor:6.2f}x  ({busy8 * 1e6:.1f} vs "
          f"{busy8_floor * 1e6:.1f} us per batch; goal at most 1.2x)")
    print(f"  the same, TOVREL_LANE_PIN=off:      {busy8_spread / busy8_floor:6.2f}x  ({busy8_spread * 1e6:.1f} us per "
          "batch; lanes spread over every CPU)")
    print(f"8 lanes, tovrel / AsyncVectorEnv(8):  {async8 / ours8:6.2f}x  (steps/s ratio; goal: at least 1.5x)")
    print(f"8 lanes, SyncVectorEnv(8) / Async(8): {async8 / sync8:6.2f}x  (the in-process ceiling; below 1.5x the "
          "goal is out of reach for lanes in one interpreter)")
    print(f"8 lanes, tovrel / SyncVectorEnv(8):   {sync8 / ours8:6.2f}x  (share of that ceiling reached)")
    print(f"8 lanes, one shared CPU / TOVREL_LANE_PIN=off: {ours8_spread / ours8:6.2f}x  (steps/s ratio)")
    print(f"8 lanes, server on one CPU / AsyncVectorEnv(8): {async8 / ours8_one_cpu:6.2f}x  (steps/s ratio)")
    print(f"84x84x3 frame, tovrel / numpy.copy:   {copy / image:8.4f}x  (bytes/s ratio)")
    print(f"84x84x3 frame, tovrel / AsyncVectorEnv(1): {async_image / image:6.2f}x  (bytes/s ratio)")


if __name__ == "__main__":
    main()
