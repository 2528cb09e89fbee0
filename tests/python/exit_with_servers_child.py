"""Ends its process while a server still runs; argv[1] picks the server: "model-serve"
(PyModel.serve on a daemon thread), "model-client" (the same, with a PyModelClient connected
and never closed), "env-start" (PyEnvServer.start() never shut down) or "local-run" (a
PyModel.run_local on a daemon thread against a started PyEnvServer, its predicts running on
the blocking pool as the interpreter ends). Prints "done" before
the interpreter shuts down. With HOLD_EXIT set, the very end of the exit, after the
interpreter is gone, waits until stdin is closed."""

import ctypes
import os
import socket
import sys
import threading
import time
from types import SimpleNamespace

from tovrel import PyEnvServer, PyModel, PyModelClient, ServeOptions, space_spec_from_gym_space

if os.environ.get("HOLD_EXIT"):
    # Py_AtExit functions run last in the interpreter's shutdown; getchar blocks on stdin.
    ctypes.pythonapi.Py_AtExit(ctypes.cast(ctypes.CDLL(None).getchar, ctypes.c_void_p))


def free_address():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return f"tcp://127.0.0.1:{probe.getsockname()[1]}"


def wait_listening(address):
    host, port = address[len("tcp://"):].rsplit(":", 1)
    deadline = time.monotonic() + 60
    while True:
        try:
            socket.create_connection((host, int(port)), timeout=5).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.02)


def main(kind):
    if kind == "model-serve":
        model = PyModel(lambda observation, context: 0)
        threading.Thread(target=model.serve, args=(free_address(), ServeOptions()), daemon=True).start()
        time.sleep(0.05)
        return
    import gymnasium as gym  # only here: without it the exit is quick, as a small script's is
    if kind == "env-start":
        PyEnvServer(gym.make("CartPole-v1")).start()
        return
    if kind == "local-run":
        server = PyEnvServer(gym.make("CartPole-v1"), free_address())
        server.start()
        address = server.address()
        predicted = threading.Event()

        def predict(observation, context):
            predicted.set()
            return 0

        threading.Thread(target=PyModel(predict).run_local, args=(address,), daemon=True).start()
        predicted.wait(60)
        time.sleep(0.05)
        return
    address = free_address()
    model = PyModel(lambda observation, context: 0)
    threading.Thread(target=model.serve, args=(address, ServeOptions()), daemon=True).start()
    wait_listening(address)  # a refused connect is not retried
    env = gym.make("CartPole-v1")
    contract = SimpleNamespace(id="CartPole-v1", num_envs=1, render_mode=None, metadata=None,
                               observation_space=space_spec_from_gym_space(env.observation_space),
                               action_space=space_spec_from_gym_space(env.action_space))
    client = PyModelClient(address, contract, connect_timeout_seconds=30.0)
    client.reset(seed=1)
    client.predict(env.reset(seed=1)[0])
    globals()["client"] = client  # still open when the interpreter ends


if __name__ == "__main__":
    main(sys.argv[1])
    print("done", flush=True)
