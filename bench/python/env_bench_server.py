"""Servers that the environment benchmarks run in a child process.

    python3 env_bench_server.py tovrel trivial|image|image1000|cartpole8|cartpole8vec|busy8 <address>
    python3 env_bench_server.py echo <unix socket path>

Prints "ready" on stdout once it accepts connections and serves until stdin closes (the
benchmark holds the pipe, so a killed benchmark never leaves a server behind)."""

import sys
import threading
import time

import gymnasium as gym
import numpy as np


class TrivialEnv(gym.Env):
    """The cheapest environment there is: a float32[4] observation and no physics."""

    observation_space = gym.spaces.Box(-1.0, 1.0, (4,), np.float32)
    action_space = gym.spaces.Discrete(2)

    def __init__(self):
        self._observation = np.zeros(4, np.float32)

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        return self._observation, {}

    def step(self, action):
        return self._observation, 1.0, False, False, {}


class ImageEnv(gym.Env):
    """A side x side x 3 uint8 observation that changes every step (84: Atari-sized frames)."""

    action_space = gym.spaces.Discrete(2)

    def __init__(self, side=84):
        self.observation_space = gym.spaces.Box(0, 255, (side, side, 3), np.uint8)
        self._frames = np.random.default_rng(0).integers(0, 256, (2, side, side, 3), dtype=np.uint8)
        self._index = 0

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        return self._frames[0], {}

    def step(self, action):
        self._index ^= 1
        return self._frames[self._index], 1.0, False, False, {}


class BusyEnv(TrivialEnv):
    """A step that holds the interpreter lock for 20 us, as a small Python simulation does."""

    def step(self, action):
        end = time.perf_counter() + 20e-6
        while time.perf_counter() < end:
            pass
        return self._observation, 1.0, False, False, {}


def serve_tovrel(kind, address):
    from tovrel import PyEnvServer, PyVectorEnvServer

    if kind == "trivial":
        env = TrivialEnv()
    elif kind == "image":
        env = ImageEnv()
    elif kind == "image1000":
        env = ImageEnv(1000)
    elif kind == "cartpole8":
        from tovrel.demo import make_lane  # CartPole that restarts its episodes, as vector envs do

        env = [make_lane() for _ in range(8)]
    elif kind == "busy8":
        env = [BusyEnv() for _ in range(8)]
    elif kind == "cartpole8vec":
        env = None
        server = PyVectorEnvServer(gym.vector.SyncVectorEnv([lambda: gym.make("CartPole-v1")] * 8), address)
    else:
        raise SystemExit(f"unknown environment kind {kind!r}")
    if env is not None:
        server = PyEnvServer(env, address)
    server.start()
    print("ready", flush=True)
    sys.stdin.read()
    server.shutdown()


def serve_echo(path):
    # The floor: a grpcio bidirectional stream that echoes raw bytes, no tovrel in between.
    from concurrent import futures

    import grpc

    def echo(requests, context):
        for request in requests:
            yield request

    handler = grpc.method_handlers_generic_handler("bench.Echo", {
        "Unary": grpc.unary_unary_rpc_method_handler(lambda request, context: request),
        "Stream": grpc.stream_stream_rpc_method_handler(echo),
    })
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    server.add_generic_rpc_handlers((handler,))
    server.add_insecure_port(f"unix://{path}")
    server.start()
    print("ready", flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), server.stop(0)), daemon=True).start()
    server.wait_for_termination()


def main():
    if sys.argv[1] == "tovrel":
        serve_tovrel(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "echo":
        serve_echo(sys.argv[2])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main()
