"""An interpreter that exits while its environment servers still run.

Each case runs a script in a fresh interpreter that serves environments whose calls sleep,
leaves calls in flight at exit, and must still exit normally: CPython ends a native thread
that takes the interpreter lock once shutdown has begun, and such an end crossing our
threads used to abort the whole process ("FATAL: exception not rethrown" or a terminate)."""

import os
import pathlib
import subprocess
import sys
import textwrap
import time

import pytest

RUNS = 3

PRELUDE = textwrap.dedent("""
    import os, queue, struct, sys, threading, time, types
    import grpc, gymnasium as gym, numpy as np
    import tovrel
    tovrel.__path__.append(sys.argv[1])
    from tovrel.env.v1 import env_pb2 as pb
    from tovrel._tovrel import PyEnvServer, ServeOptions

    class SlowEnv(gym.Env):
        def __init__(self, step_pause=0.0, close_pause=0.0):
            self.observation_space = gym.spaces.Box(-1.0, 1.0, (2,), np.float32)
            self.action_space = gym.spaces.Discrete(2)
            self.step_pause, self.close_pause = step_pause, close_pause

        def reset(self, *, seed=None, options=None):
            return np.zeros(2, np.float32), {}

        def step(self, action):
            time.sleep(self.step_pause)
            return np.zeros(2, np.float32), 0.0, False, False, {}

        def close(self):
            time.sleep(self.close_pause)
            print("closed", flush=True)

    class Linger:
        # Dropped with the modules, after shutdown has begun: it keeps shutdown open long
        # enough for the calls still in flight to come back into Python. It lives in a module
        # of its own, since the environments still running keep this script's globals alive.
        def __del__(self, sleep=time.sleep):
            sleep(1.0)

    sys.modules["linger"] = types.ModuleType("linger")
    sys.modules["linger"].linger = Linger()

    def drive(address, steps, lanes=1):
        # A grpcio peer stepping the first lane until the process ends under it.
        channel = grpc.insecure_channel(address[len("tcp://"):])
        join = channel.stream_stream("/tovrel.env.v1.EnvService/Join",
                                     request_serializer=pb.JoinRequest.SerializeToString,
                                     response_deserializer=pb.JoinResponse.FromString)
        requests = queue.Queue()
        replies = join(iter(requests.get, None))
        try:
            requests.put(pb.JoinRequest(request_id="0", reset=pb.ResetRequest()))
            next(replies)
            for index in range(1, steps + 1):
                request = pb.StepRequest()
                request.action.leaves.append(struct.pack(f"<{lanes}q", *[0] * lanes))
                requests.put(pb.JoinRequest(request_id=str(index), step=request))
                next(replies)
                print("stepped", flush=True)
        except grpc.RpcError:
            pass  # the server went away at exit
""")

SCRIPTS = {
    # Steps in flight on lane threads when the script ends.
    "steps_in_flight": """
        options = ServeOptions(drain_timeout_seconds=0.2)
        servers = [PyEnvServer([SlowEnv(step_pause=0.05), SlowEnv(step_pause=0.05)], options=options)
                   for _ in range(2)]
        for server in servers:
            server.start()
            threading.Thread(target=drive, args=(server.address(), 1000, 2), daemon=True).start()
        time.sleep(0.4)
    """,
    # A close abandoned after its time-out still sleeps in Python when the script ends.
    "abandoned_close": """
        server = PyEnvServer(SlowEnv(close_pause=0.4), options=ServeOptions(close_timeout_seconds=0.05))
        server.start()
        try:
            server.shutdown()
        except RuntimeError as error:
            print(error, flush=True)
    """,
    # A never-served close abandoned the same way.
    "abandoned_unserved_close": """
        server = PyEnvServer(SlowEnv(close_pause=0.4), options=ServeOptions(close_timeout_seconds=0.05))
        try:
            server.shutdown()
        except RuntimeError as error:
            print(error, flush=True)
    """,
    # Daemon threads blocked in serve() and wait() when the script ends.
    "daemon_threads_in_server_calls": """
        foreground = PyEnvServer(SlowEnv(step_pause=0.05), options=ServeOptions(drain_timeout_seconds=0.2))
        threading.Thread(target=foreground.serve, daemon=True).start()
        background = PyEnvServer(SlowEnv(close_pause=0.05))
        background.start()
        threading.Thread(target=background.wait, daemon=True).start()
        threading.Thread(target=drive, args=(foreground.address(), 1000), daemon=True).start()
        time.sleep(0.3)
    """,
}


@pytest.fixture(scope="module")
def stubs(wire_pb2):
    return str(pathlib.Path(wire_pb2.__file__).parents[2])


def run_script(body, stubs):
    script = PRELUDE + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", script, stubs], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ))


@pytest.mark.parametrize("name", sorted(SCRIPTS))
def test_exit_with_calls_in_flight_is_normal(name, stubs):
    for _ in range(RUNS):
        finished = run_script(SCRIPTS[name], stubs)
        assert finished.returncode == 0, finished.stderr[-3000:]
        assert "FATAL" not in finished.stderr
        assert "terminate" not in finished.stderr


def test_running_servers_are_shut_down_before_the_interpreter_goes(stubs):
    # The environments' closes still run in working Python at exit, after the steps in flight.
    finished = run_script(SCRIPTS["steps_in_flight"], stubs)
    assert finished.returncode == 0, finished.stderr[-3000:]
    assert "stepped" in finished.stdout
    assert finished.stdout.count("closed") == 4


def test_own_clients_leave_first_so_exit_waits_for_no_drain(stubs):
    # A drain time far beyond the bound below: only sessions that end at once let the
    # interpreter exit in time, and their end is no error on either side.
    started = time.monotonic()
    finished = run_script("""
        from tovrel._tovrel import PyEnvClient, PyVectorEnvClient
        single = PyEnvServer(SlowEnv(), options=ServeOptions(drain_timeout_seconds=40))
        lanes = PyEnvServer([SlowEnv(), SlowEnv()], options=ServeOptions(drain_timeout_seconds=40))
        for server in (single, lanes):
            server.start()
        client = PyEnvClient(single.address())
        vector_client = PyVectorEnvClient(lanes.address())
        client.reset()
        vector_client.step([0, 1])
    """, stubs)
    assert finished.returncode == 0, finished.stderr[-3000:]
    assert "ERROR" not in finished.stderr, finished.stderr[-3000:]
    assert time.monotonic() - started < 30
