"""Serves one test environment with PyEnvServer / PyVectorEnvServer in the foreground, for the
client tests, which run it as a subprocess: `python serve_env.py KIND ADDRESS [--allow-remote-shutdown]`.
Prints "ready <address>" once the socket is bound; SIGTERM or SIGINT stops it."""

import argparse
import sys
import time

import gymnasium as gym
import numpy as np

from tovrel._tovrel import PyEnvServer, PyVectorEnvServer, ServeOptions


class Countdown(gym.Env):
    """Observation: the steps left. Terminates after `length` steps; action 1 sleeps `pause`
    seconds first; action 2 raises; `render` gives a frame of the chosen layout."""

    metadata = {"render_modes": ["rgb_array"]}

    def __init__(self, length=5, pause=0.0, frame=None):
        self.observation_space = gym.spaces.Box(0.0, 100.0, (1,), np.float32)
        self.action_space = gym.spaces.Discrete(3)
        self.length, self.pause, self.frame = length, pause, frame
        self.render_mode = "rgb_array" if frame else None
        self.left = length

    def reset(self, *, seed=None, options=None):
        super().reset(seed=seed)
        self.left = self.length
        return np.array([self.left], np.float32), {}

    def step(self, action):
        if action == 1:
            time.sleep(self.pause)
        if action == 2:
            raise RuntimeError("boom")
        self.left -= 1
        return np.array([self.left], np.float32), 1.0, self.left <= 0, False, {}

    def render(self):
        if self.frame == "rgb":
            return np.arange(48 * 64 * 3, dtype=np.uint32).astype(np.uint8).reshape(48, 64, 3)
        if self.frame == "gray":
            return np.arange(48 * 64, dtype=np.uint32).astype(np.uint8).reshape(48, 64)
        return None


def build(kind):
    if kind == "cartpole":
        return PyEnvServer, gym.make("CartPole-v1")
    if kind == "pendulum":
        return PyEnvServer, gym.make("Pendulum-v1")
    if kind == "countdown":
        return PyEnvServer, Countdown(pause=1.5)
    if kind in ("render-rgb", "render-gray"):
        return PyEnvServer, Countdown(frame=kind.split("-")[1])
    if kind == "vector":
        # Lanes 0 and 1 end together on the third step: two episodes complete at once.
        lengths = [3, 3, 5, 7]
        return PyVectorEnvServer, gym.vector.SyncVectorEnv([lambda n=n: Countdown(length=n) for n in lengths])
    if kind == "vector-cartpole":
        return PyVectorEnvServer, gym.vector.SyncVectorEnv([lambda: gym.make("CartPole-v1")] * 4)
    raise SystemExit(f"unknown environment kind {kind!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kind")
    parser.add_argument("address")
    parser.add_argument("--allow-remote-shutdown", action="store_true")
    arguments = parser.parse_args()
    server_class, env = build(arguments.kind)
    options = ServeOptions(allow_remote_shutdown=arguments.allow_remote_shutdown)
    server = server_class(env, arguments.address, options=options)
    print("ready", server.address(), flush=True)
    server.serve()
    return 0


if __name__ == "__main__":
    sys.exit(main())
