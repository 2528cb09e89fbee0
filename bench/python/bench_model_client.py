"""PyModelClient predicts beside their floors, measured in one run.

Run with the module importable:
    PYTHONPATH=build/release/python python3 bench/python/bench_model_client.py [--seconds S]

Every server runs in a child process on a loopback TCP port (the model client speaks TCP only):
  - the floor: a grpcio bidirectional echo of 16 bytes, driven from Python;
  - a trivial policy (action 0 for a CartPole-v1 observation) served by PyModel.serve, driven
    by PyModelClient.predict with execution horizon 1 (one round trip per predict), and with
    horizon 8 against a chunk callable (one round trip per 8 predicts, the rest replayed).
Times are medians of per-call samples after a warm-up; ratios compare figures of this run.
The machine may be shared: the load average is printed with the figures.
"""

import argparse
import os
import pathlib
import queue
import socket
import subprocess
import sys
import time
import types

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from bench_env_roundtrip import median_call  # noqa: E402

ECHO = """
import sys
from concurrent import futures
import grpc
server = grpc.server(futures.ThreadPoolExecutor(max_workers=2))
server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler("bench.Echo", {
    "Stream": grpc.stream_stream_rpc_method_handler(lambda requests, context: (r for r in requests))}),))
server.add_insecure_port(sys.argv[1])
server.start()
print("ready", flush=True)
sys.stdin.read()
"""

SERVE = """
import sys
from tovrel import _tovrel
_tovrel.PyModel(lambda obs, context: 0, configure_fn=lambda contract: None,
                predict_chunk_fn=lambda obs, horizon, context: [0] * horizon).serve("tcp://" + sys.argv[1])
"""


def free_address():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return f"127.0.0.1:{probe.getsockname()[1]}"


def child(script, address):
    return subprocess.Popen([sys.executable, "-c", script, address], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, env=os.environ.copy())


def echo_floor(seconds):
    import grpc

    address = free_address()
    server = child(ECHO, address)
    try:
        server.stdout.readline()
        channel = grpc.insecure_channel(address)
        grpc.channel_ready_future(channel).result(timeout=30)
        outgoing = queue.SimpleQueue()
        replies = channel.stream_stream("/bench.Echo/Stream")(iter(outgoing.get, None))

        def round_trip():
            outgoing.put(b"x" * 16)
            next(replies)

        per_call = median_call(round_trip, seconds, pids=[server.pid], label="grpcio stream")
        outgoing.put(None)
        channel.close()
        return per_call
    finally:
        server.kill()
        server.wait()


def model_client_rows(seconds):
    import gymnasium as gym
    import numpy as np
    import tovrel

    env = gym.make("CartPole-v1")
    contract = types.SimpleNamespace(
        id="CartPole-v1", num_envs=1, render_mode=None, metadata=None,
        observation_space=tovrel.space_spec_from_gym_space(env.observation_space),
        action_space=tovrel.space_spec_from_gym_space(env.action_space))
    observation = np.zeros(4, np.float32)
    address = free_address()
    server = child(SERVE, address)
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                single = tovrel.PyModelClient(address, contract)
                break
            except ConnectionError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        single.reset(0)
        one = median_call(lambda: single.predict(observation), seconds, pids=[server.pid], label="horizon 1")
        chunked = tovrel.PyModelClient(address, contract, 8)
        chunked.reset(0)

        def eight_predicts():
            for _ in range(8):
                chunked.predict(observation)

        eight = median_call(eight_predicts, seconds, pids=[server.pid], label="horizon 8") / 8
        single.close()
        chunked.close()
        return one, eight
    finally:
        server.kill()
        server.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=3.0)
    seconds = parser.parse_args().seconds
    floor = echo_floor(seconds)
    one, eight = model_client_rows(seconds)
    rows = [("grpcio bidi echo 16 B over TCP (floor)", floor),
            ("PyModelClient.predict, horizon 1, trivial policy", one),
            ("PyModelClient.predict, horizon 8, per predict", eight)]
    for label, value in rows:
        print(f"{label:<52} {value * 1e6:9.1f} us {value / floor:6.2f}x floor")
    print(f"load average {' '.join(f'{load:.2f}' for load in os.getloadavg())} "
          "(shared machine: other builds and tests run at the same time, figures are noisy)")


if __name__ == "__main__":
    main()
