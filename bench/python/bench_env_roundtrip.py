"""Environment round trips through tovrel beside the alternatives, measured in one run.

Run with the module importable:
    PYTHONPATH=build/release/python python3 bench/python/bench_env_roundtrip.py [--seconds S]

Every server runs in a child process and is reached over a Unix socket:
  - the floor: a grpcio echo of 16 bytes (unary call and bidirectional stream; the faster of
    the two counts), with no tovrel in between; also the synchronous gRPC C++ echo of
    bench_grpc (the p50 of its own run) when a build has it;
  - a trivial environment (float32[4] observation) through PyEnvServer and PyEnvClient, beside
    gymnasium's AsyncVectorEnv with one environment (pipes to a worker process);
  - 8 CartPole-v1 lanes through PyVectorEnvClient, beside AsyncVectorEnv(8) and SyncVectorEnv(8);
  - an 84x84x3 uint8 observation per step, as bytes per second beside numpy.copy of one frame.
Times are medians of per-call samples taken after a warm-up; ratios compare figures of this run.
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

    def __init__(self, *arguments):
        self._process = subprocess.Popen(
            [sys.executable, str(HERE / "env_bench_server.py"), *arguments],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=os.environ.copy())
        line = self._process.stdout.readline()
        if line.strip() != "ready":
            self.close()
            raise RuntimeError(f"benchmark server {arguments} did not start")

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


def median_call(function, seconds, warmup=200):
    """Median seconds per call over about `seconds` of calls."""
    for _ in range(warmup):
        function()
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
    samples.sort()
    return samples[len(samples) // 2]


def grpcio_floor(path, seconds):
    import grpc

    channel = grpc.insecure_channel(f"unix://{path}")
    grpc.channel_ready_future(channel).result(timeout=10)
    payload = b"x" * 16
    unary = channel.unary_unary("/bench.Echo/Unary")
    unary_time = median_call(lambda: unary(payload), seconds)

    outgoing = queue.SimpleQueue()
    stream = channel.stream_stream("/bench.Echo/Stream")
    replies = stream(iter(outgoing.get, None))

    def round_trip():
        outgoing.put(payload)
        next(replies)

    stream_time = median_call(round_trip, seconds)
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


def tovrel_single(address, seconds, action=0):
    from tovrel import PyEnvClient

    client = PyEnvClient(address)
    client.reset(seeds=[0])
    per_step = median_call(lambda: client.step(action), seconds)
    client.close()
    return per_step


def tovrel_vector(address, seconds, num_envs):
    from tovrel import PyVectorEnvClient

    client = PyVectorEnvClient(address)
    client.reset(seeds=list(range(num_envs)))
    actions = np.zeros(num_envs, np.int64)
    per_step = median_call(lambda: client.step(actions), seconds)
    client.close()
    return per_step


def gymnasium_vector(kind, make, num_envs, seconds):
    if kind == "async":
        # spawn, not fork: a forked worker would inherit the grpcio channels of earlier rows.
        env = gym.vector.AsyncVectorEnv([make] * num_envs, context="spawn")
    else:
        env = gym.vector.SyncVectorEnv([make] * num_envs)
    env.reset(seed=0)
    actions = np.zeros(num_envs, np.int64)
    per_step = median_call(lambda: env.step(actions), seconds)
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
        with ChildServer("echo", echo_path):
            unary, stream = grpcio_floor(echo_path, seconds)
        floor = min(unary, stream)
        rows.append(("grpcio echo 16 B, unary call", unary * 1e6, "us"))
        rows.append(("grpcio echo 16 B, bidirectional stream", stream * 1e6, "us"))
        native_floor = cpp_floor()
        if native_floor is not None:
            rows.append(("gRPC C++ synchronous echo 16 B (bench_grpc)", native_floor * 1e6, "us"))

        address = f"unix://{directory}/trivial.sock"
        with ChildServer("tovrel", "trivial", address):
            ours = tovrel_single(address, seconds)
        rows.append(("tovrel step, trivial env (PyEnvServer/PyEnvClient)", ours * 1e6, "us"))
        async_one = gymnasium_vector("async", env_bench_server.TrivialEnv, 1, seconds)
        rows.append(("AsyncVectorEnv(1) step, trivial env", async_one * 1e6, "us"))

        address = f"unix://{directory}/cartpole8.sock"
        with ChildServer("tovrel", "cartpole8", address):
            ours8 = tovrel_vector(address, seconds, 8)
        async8 = gymnasium_vector("async", cartpole, 8, seconds)
        sync8 = gymnasium_vector("sync", cartpole, 8, seconds)
        for label, per_step in (("tovrel PyVectorEnvClient, 8 CartPole lanes", ours8),
                                ("AsyncVectorEnv(8) CartPole", async8),
                                ("SyncVectorEnv(8) CartPole", sync8)):
            rows.append((label, 8 / per_step, "env steps/s"))

        address = f"unix://{directory}/image.sock"
        frame_bytes = 84 * 84 * 3
        with ChildServer("tovrel", "image", address):
            image = tovrel_single(address, seconds)
        async_image = gymnasium_vector("async", env_bench_server.ImageEnv, 1, seconds)
        frame = np.zeros((84, 84, 3), np.uint8)
        copy = median_call(lambda: np.copy(frame), min(seconds, 0.5), warmup=1000)
        rows.append(("tovrel step, 84x84x3 uint8 observation", frame_bytes / image / 1e6, "MB/s"))
        rows.append(("AsyncVectorEnv(1) step, 84x84x3 uint8 observation", frame_bytes / async_image / 1e6, "MB/s"))
        rows.append(("numpy.copy of one 84x84x3 frame", frame_bytes / copy / 1e6, "MB/s"))

    for label, value, unit in rows:
        print(f"{label:<56} {value:>14,.1f} {unit}")
    print()
    print(f"trivial step / grpcio echo floor:     {ours / floor:6.2f}x  (goal: at most 1.5x)")
    if native_floor is not None:
        print(f"trivial step / gRPC C++ echo floor:   {ours / native_floor:6.2f}x")
    print(f"trivial step, AsyncVectorEnv(1) / us: {async_one / ours:6.2f}x  (above 1: tovrel is faster)")
    print(f"8 lanes, tovrel / AsyncVectorEnv(8):  {async8 / ours8:6.2f}x  (steps/s ratio)")
    print(f"8 lanes, tovrel / SyncVectorEnv(8):   {sync8 / ours8:6.2f}x  (steps/s ratio)")
    print(f"84x84x3 frame, tovrel / numpy.copy:   {copy / image:8.4f}x  (bytes/s ratio)")
    print(f"84x84x3 frame, tovrel / AsyncVectorEnv(1): {async_image / image:6.2f}x  (bytes/s ratio)")


if __name__ == "__main__":
    main()
