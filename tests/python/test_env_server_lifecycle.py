"""Environment server classes: construction checks, ServeOptions, listen addresses, run
states, closing never-served servers, foreground serving with signal-driven shutdown (in a
subprocess) and background serving. Real gymnasium environments, loopback and Unix sockets."""

import inspect
import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

import gymnasium as gym
import numpy as np
import pytest

from polling import wait_until
from tovrel import _tovrel
from tovrel._tovrel import PyEnvClient, PyEnvServer, PyVectorEnvServer, ServeOptions


class Env(gym.Env):
    def __init__(self, obs_high=1.0, close=None, **attributes):
        self.observation_space = gym.spaces.Box(-obs_high, obs_high, (2,), np.float32)
        self.action_space = gym.spaces.Discrete(2)
        self.close_hook = close
        self.closed = 0
        for name, value in attributes.items():
            setattr(self, name, value)

    def reset(self, *, seed=None, options=None):
        return np.zeros(2, np.float32), {}

    def step(self, action):
        return np.zeros(2, np.float32), 0.0, False, False, {}

    def close(self):
        self.closed += 1
        if self.close_hook:
            self.close_hook()


def raise_runtime(text):
    def hook():
        raise RuntimeError(text)
    return hook


def vector_cartpole(n=2):
    return gym.vector.SyncVectorEnv([lambda: gym.make("CartPole-v1")] * n)


# ---- construction ------------------------------------------------------------------------------

class NoReset:
    def step(self, action):
        pass

    def close(self):
        pass

    @property
    def observation_space(self):
        raise AssertionError("spaces must not be read")


@pytest.mark.parametrize("make, error, text", [
    (lambda: PyEnvServer(NoReset()), TypeError, "env must have a 'reset' method"),
    (lambda: PyEnvServer((Env(), Env())), TypeError, "env must have a 'reset' method"),
    (lambda: PyEnvServer([]), ValueError, "PyEnvServer needs at least one environment"),
    (lambda: PyEnvServer([Env(), Env(obs_high=2.0)]), ValueError,
     "lane 1 disagrees with lane 0 on the env contract (spaces, metadata, tags): every lane of one PyEnvServer must "
     "be the same make()"),
    (lambda: PyEnvServer(vector_cartpole()), TypeError,
     "PyEnvServer serves scalar environments (one per lane). Use PyVectorEnvServer for a natively vectorized "
     "environment."),
    (lambda: PyEnvServer(Env(num_envs=1)), TypeError,
     "PyEnvServer serves scalar environments (one per lane). Use PyVectorEnvServer for a natively vectorized "
     "environment."),
    (lambda: PyVectorEnvServer(Env()), TypeError,
     "PyVectorEnvServer requires a vectorized environment. Use PyEnvServer for one environment."),
    (lambda: PyVectorEnvServer(Env(num_envs=1)), ValueError, "PyVectorEnvServer requires num_envs >= 2"),
    (lambda: PyEnvServer(Env(num_envs=-1)), OverflowError, None),
    (lambda: PyEnvServer(Env(num_envs=2.5)), TypeError, None),
    (lambda: PyEnvServer(Env(render_mode=3)), TypeError, None),
    (lambda: PyEnvServer(Env(metadata=["autoreset_mode"])), TypeError,
     "'list' object is not an instance of 'dict'"),
    (lambda: PyEnvServer(Env(metadata={"autoreset_mode": None})), ValueError,
     'metadata["autoreset_mode"] is present but None; set it to a gymnasium AutoresetMode enum or one of '
     '"NextStep"/"SameStep"/"Disabled", or omit the key entirely to default to DISABLED'),
    (lambda: PyEnvServer(Env(metadata={"autoreset_mode": "next_step"})), ValueError,
     'unrecognized metadata["autoreset_mode"] "next_step"; expected a gymnasium AutoresetMode enum or one of '
     '"NextStep"/"SameStep"/"Disabled"'),
    (lambda: PyEnvServer(Env(metadata={"autoreset_mode": "Next\u200bStep\0"})), ValueError,
     'unrecognized metadata["autoreset_mode"] "Next\\u{200b}Step\\0"; expected a gymnasium AutoresetMode enum or '
     'one of "NextStep"/"SameStep"/"Disabled"'),
    (lambda: PyEnvServer(Env(metadata={"autoreset_mode": 1})), ValueError,
     'metadata["autoreset_mode"] must be a gymnasium AutoresetMode enum or one of "NextStep"/"SameStep"/'
     '"Disabled", got 1'),
    (lambda: PyEnvServer(Env(metadata={"autoreset_mode": "SameStep"})), ValueError,
     "SAME_STEP autoreset mode is not yet supported by the tovrel runtime; construct the environment with "
     "NEXT_STEP or DISABLED autoreset"),
    (lambda: PyEnvServer(Env(), options=3), TypeError, "'int' object is not an instance of 'ServeOptions'"),
    # What no client could decode from the handshake is refused before serving.
    (lambda: PyEnvServer(Env(observation_space=gym.spaces.Box(-1, 1, (), np.float32))), ValueError,
     "env.observation_space cannot be served: $: [Box] shape must be set (rank >= 1)"),
    (lambda: PyEnvServer(Env(action_space=gym.spaces.Box(-1, 1, (), np.float32))), ValueError,
     "env.action_space cannot be served: $: [Box] shape must be set (rank >= 1)"),
    (lambda: PyVectorEnvServer(gym.vector.SyncVectorEnv(
        [lambda: Env(observation_space=gym.spaces.Box(-1, 1, (), np.float32))] * 2)), ValueError,
     "env.single_observation_space cannot be served: $: [Box] shape must be set (rank >= 1)"),
])
def test_construction_refusals(make, error, text):
    with pytest.raises(error) as raised:
        make()
    if text is not None:
        assert str(raised.value) == text


def test_contract_of_lanes_and_vectors():
    server = PyEnvServer([gym.make("CartPole-v1") for _ in range(3)])
    vector = PyVectorEnvServer(vector_cartpole(4))
    try:
        assert server.env_contract.num_envs == 3 and server.spec.num_envs == 3
        assert server.env_contract.id == "CartPole-v1"
        assert vector.env_contract.num_envs == 4
        # Python splits the "sig\n--\n\n" docstring into the signature and the text.
        assert PyEnvServer.__text_signature__ == "(env, address=None, *, options=None, native_values=False)"
        assert PyEnvServer.__doc__ == "Python wrapper for the Tovrel EnvService server."
        assert str(inspect.signature(PyVectorEnvServer.wait)) == "(self, /, timeout=None)"
        assert PyEnvServer.serve.__doc__ == (
            "Start serving (blocking).\nReleases the GIL while running so other Python threads can execute.")
    finally:
        server.shutdown()
        vector.shutdown()


def test_unknown_id_and_metadata_conversion():
    env = Env(metadata={"b": 1, "a": [1, 2.5, "x", None, b"\x00"], "n": np.array([1, 2]), "big": 2 ** 70})
    env.spec = None
    server = PyEnvServer(env)
    try:
        contract = server.env_contract
        assert contract.id == "UnknownEnv-v1"
        assert list(contract.metadata) == ["a", "b", "big", "n"]
        assert contract.metadata["a"] == [1, 2.5, "x", None, b"\x00"]
        assert contract.metadata["n"] == [1, 2]
        assert contract.metadata["big"] == float(2 ** 70)
    finally:
        server.shutdown()


# ---- ServeOptions and addresses -----------------------------------------------------------------

def test_serve_options_defaults_and_read_back():
    options = ServeOptions()
    assert (options.allow_remote_shutdown, options.idle_timeout_seconds, options.drain_timeout_seconds,
            options.close_timeout_seconds) == (False, None, None, None)
    options = ServeOptions(close_timeout_seconds=2.5, idle_timeout_seconds=3, allow_remote_shutdown=True)
    assert options.close_timeout_seconds == 2.5 and options.idle_timeout_seconds == 3.0
    assert options.allow_remote_shutdown is True
    with pytest.raises(TypeError):
        ServeOptions(0.5)


@pytest.mark.parametrize("kwargs, text", [
    ({"idle_timeout_seconds": 0}, "idle_timeout_seconds must be positive"),
    ({"drain_timeout_seconds": -1.0}, "drain_timeout_seconds must be positive"),
    ({"close_timeout_seconds": 0, "idle_timeout_seconds": -1}, "idle_timeout_seconds must be positive"),
    ({"close_timeout_seconds": 0, "drain_timeout_seconds": -1}, "drain_timeout_seconds must be positive"),
])
def test_serve_options_refusals(kwargs, text):
    with pytest.raises(ValueError, match=f"^{text}$"):
        ServeOptions(**kwargs)


@pytest.mark.parametrize("address, text", [
    ("   ", "empty address"),
    ("tcp://", "empty tcp address"),
    ("ws://host:1", "unsupported address scheme 'ws'"),
    ("UNIX:///tmp/x", "unsupported address scheme 'UNIX'"),
    ("unix://", "unix socket path cannot be empty"),
    ("host:x", "invalid tcp port 'x': invalid digit found in string"),
    ("localhost", "invalid port 'localhost': invalid digit found in string"),
    ("70000", "invalid port '70000': number too large to fit in target type"),
    (":-1", "invalid tcp port '-1': invalid digit found in string"),
    (":65536", "invalid tcp port '65536': number too large to fit in target type"),
])
def test_invalid_addresses(address, text):
    with pytest.raises(ValueError) as raised:
        PyEnvServer(Env(), address)
    assert str(raised.value) == f"invalid address: {text}"


@pytest.mark.parametrize("address", [None, ":0", " localhost:0 ", "tcp://127.0.0.1:0", "+0"])
def test_loopback_addresses_show_the_assigned_port(address):
    server = PyEnvServer(Env(), address)
    try:
        assert server.address().startswith("tcp://127.0.0.1:")
        assert not server.address().endswith(":0")
    finally:
        server.shutdown()


def test_unix_socket_relative_path_and_removal(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    server = PyEnvServer(Env(), "unix://env.sock")
    assert server.address() == f"unix://{tmp_path}/env.sock"
    assert (tmp_path / "env.sock").exists()
    server.shutdown()
    assert not (tmp_path / "env.sock").exists()


def test_unix_socket_deleted_beforehand_still_shuts_down(tmp_path):
    env = Env()
    server = PyEnvServer(env, f"unix://{tmp_path}/s.sock")
    os.unlink(tmp_path / "s.sock")
    server.shutdown()
    assert env.closed == 1


def test_unix_path_taken_by_a_regular_file_says_what_is_there(tmp_path):
    taken = tmp_path / "notes.txt"
    taken.write_text("keep me")
    with pytest.raises(ConnectionError, match=f"{taken} is a regular file, not a socket; remove it or choose"):
        PyEnvServer(Env(), f"unix://{taken}")
    assert taken.read_text() == "keep me"


def test_tcp_port_in_use_is_a_connection_error():
    first = PyEnvServer(Env())
    try:
        with pytest.raises(ConnectionError, match="^failed to bind tcp listener: "):
            PyEnvServer(Env(), first.address()[len("tcp://"):])
    finally:
        first.shutdown()


# ---- run states ----------------------------------------------------------------------------------

def test_run_state_misuse_messages():
    server = PyEnvServer(Env())
    with pytest.raises(RuntimeError, match=r"^wait\(\) called before start\(\)$"):
        server.wait()
    with pytest.raises(ValueError, match="^timeout must be a non-negative finite float or None$"):
        server.wait(-1)
    server.start()
    assert server.wait(0) is False
    with pytest.raises(RuntimeError, match=r"^serve\(\) called while server is already running in the background$"):
        server.serve()
    assert server.shutdown() is None
    assert server.wait() is True
    with pytest.raises(RuntimeError, match=r"^start\(\) called after the server has been stopped$"):
        server.start()
    assert server.shutdown() is None
    assert server.address().startswith("tcp://")


def test_shutdown_of_a_never_served_server_closes_the_lanes_in_order():
    envs = [Env(), Env(close=raise_runtime("x")), Env()]
    server = PyEnvServer(envs)
    with pytest.raises(RuntimeError) as raised:
        server.shutdown()
    assert str(raised.value) == "runtime error: close failed: RuntimeError: x"
    assert [env.closed for env in envs] == [1, 1, 0]
    with pytest.raises(RuntimeError, match=r"^serve\(\) called after the server has been stopped$"):
        server.serve()


def held_close(release, done):
    """A close that returns once `release` is set (at most 60 s later), then sets `done`."""
    def hook():
        release.wait(60)
        done.set()
    return hook


# The close time-out of a server never served (its shutdown() closes) and of a serve()
# stopped by a shutdown. An abandoned close goes on in Python after the time-out; each case
# waits for it, so no Python call is still running when the interpreter shuts down.
@pytest.mark.parametrize("served", [False, True], ids=["never served", "serve"])
def test_close_time_out(served):
    release, done = threading.Event(), threading.Event()
    server = PyEnvServer(Env(close=held_close(release, done)), options=ServeOptions(close_timeout_seconds=0.25))
    stopper = shut_down_once_serving(server) if served else None
    try:
        with pytest.raises(RuntimeError, match="^close timed out after 250ms$"):
            if served:
                server.serve()
            else:
                server.shutdown()
        assert not done.is_set()  # the time-out answered, not the end of the close
    finally:
        release.set()
        if stopper is not None:
            stopper.join()
    assert done.wait(10)


def test_dropping_a_never_served_server_closes_quietly():
    env = Env(close=raise_runtime("x"))
    server = PyVectorEnvServer(vector_cartpole())
    del server
    server = PyEnvServer(env)
    del server
    assert env.closed == 1


def test_dropping_a_never_served_server_whose_close_raises_logs_nothing():
    # In a child process with WARN events on, whose standard error is the log.
    code = textwrap.dedent("""
        import gymnasium as gym
        from tovrel._tovrel import PyEnvServer, PyVectorEnvServer

        class Raising(gym.Env):
            observation_space = gym.spaces.Discrete(2)
            action_space = gym.spaces.Discrete(2)
            def reset(self, *, seed=None, options=None):
                return 0, {}
            def step(self, action):
                return 0, 0.0, False, False, {}
            def close(self):
                raise RuntimeError("close broke")

        class RaisingVector(gym.vector.SyncVectorEnv):
            def close(self, **kwargs):
                raise RuntimeError("close broke")

        server = PyEnvServer([Raising(), Raising()])
        del server
        server = PyVectorEnvServer(RaisingVector([lambda: gym.make("CartPole-v1")] * 2))
        del server
        try:
            PyEnvServer(Raising()).shutdown()
        except RuntimeError as error:
            print(error, flush=True)
    """)
    variables = {k: v for k, v in os.environ.items() if k not in ("TOVREL_LOG", "NO_COLOR")}
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                            env={**variables, "TOVREL_LOG": "warn", "NO_COLOR": "1"})
    assert result.returncode == 0, result.stderr
    assert result.stdout == "runtime error: close failed: RuntimeError: close broke\n"
    # shutdown() raises the close's failure and logs its traceback; the drops log nothing.
    assert result.stderr.count("Traceback") == 1, result.stderr
    assert "close raised an exception" in result.stderr


def test_ctrl_c_interrupts_wait_without_a_time_out():
    # In a child process: before Ctrl-C was seen here, such a wait never returned.
    code = textwrap.dedent("""
        import os, signal, threading, time
        import gymnasium as gym
        from tovrel._tovrel import PyEnvServer
        signal.signal(signal.SIGINT, signal.default_int_handler)
        server = PyEnvServer(gym.make("CartPole-v1"))
        server.start()
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        started = time.monotonic()
        try:
            server.wait()
        except KeyboardInterrupt:
            print("interrupted after", round(time.monotonic() - started, 1), flush=True)
        server.shutdown()
        print("shut down", server.wait(timeout=0), flush=True)
    """)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    first, second = result.stdout.splitlines()
    assert first.startswith("interrupted after ") and float(first.split()[-1]) < 5, first
    assert second == "shut down True"


def shut_down_once_serving(server):
    """Starts a thread that shuts `server` down once its foreground serve() runs: a shutdown()
    that came before would stop the server for good, and serve() would refuse to start."""
    def serving():
        try:
            server.wait(0)
        except RuntimeError as error:
            return str(error) == "wait() called while serve() is already running in the foreground"
        return False

    def stop():
        try:
            wait_until(serving, what="serve() to run")
        finally:
            server.shutdown()

    stopper = threading.Thread(target=stop)
    stopper.start()
    return stopper


def test_foreground_serve_stopped_from_another_thread():
    env = Env()
    server = PyEnvServer(env)
    stopper = shut_down_once_serving(server)
    assert server.serve() is None
    stopper.join()
    assert env.closed == 1
    assert server.wait() is True


def test_serve_reports_a_failed_close():
    server = PyEnvServer(Env(close=raise_runtime("x")))
    stopper = shut_down_once_serving(server)
    with pytest.raises(RuntimeError) as raised:
        server.serve()
    stopper.join()
    assert str(raised.value) == "[Internal] close failed: RuntimeError: x"


# Lanes are closed one after another; one whose close raises ends the close there, as the
# shutdown of a server that never served does above.
@pytest.mark.parametrize("raising", [0, 1])
def test_serve_stops_closing_the_lanes_at_one_whose_close_raises(raising):
    envs = [Env(close=raise_runtime(f"lane {lane}") if lane == raising else None) for lane in range(3)]
    server = PyEnvServer(envs)
    stopper = shut_down_once_serving(server)
    with pytest.raises(RuntimeError) as raised:
        server.serve()
    stopper.join()
    assert str(raised.value) == f"[Internal] close failed: RuntimeError: lane {raising}"
    assert [env.closed for env in envs] == [1] * (raising + 1) + [0] * (2 - raising)


def test_idle_timeout_ends_the_run_by_itself():
    env = Env()
    server = PyEnvServer(env, options=ServeOptions(idle_timeout_seconds=0.2))
    server.start()
    assert server.wait(10) is True
    assert env.closed == 1


def test_background_vector_server_closes_its_environment():
    closed = []
    vector = vector_cartpole(2)
    original = vector.close
    vector.close = lambda **kw: (closed.append(True), original(**kw))
    server = PyVectorEnvServer(vector, options=ServeOptions(drain_timeout_seconds=1))
    server.start()
    server.shutdown()
    assert closed == [True]


# ---- foreground signals (subprocess) --------------------------------------------------------------------

SERVE_SCRIPT = textwrap.dedent("""
    import os, pathlib, signal, sys
    import numpy as np, gymnasium as gym
    from tovrel._tovrel import PyEnvServer

    marker = pathlib.Path(sys.argv[2])

    class Env(gym.Env):
        observation_space = gym.spaces.Discrete(2)
        action_space = gym.spaces.Discrete(2)
        def reset(self, *, seed=None, options=None):
            return 0, {}
        def step(self, action):
            return 0, 0.0, False, False, {}
        def close(self):
            marker.write_text("closed")

    seen = []
    signal.signal(signal.SIGTERM, lambda *a: seen.append("term"))
    # Started with SIGINT ignored (nohup, a background job), Python would keep it ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    before_int = signal.getsignal(signal.SIGINT)
    server = PyEnvServer(Env(), "unix://" + sys.argv[1])
    print("ready", flush=True)
    assert server.serve() is None
    assert signal.getsignal(signal.SIGINT) is before_int
    os.kill(os.getpid(), signal.SIGTERM)          # our own handler is back
    assert seen == ["term"], seen
    try:
        os.kill(os.getpid(), signal.SIGINT)       # so is Python's KeyboardInterrupt
        import time; time.sleep(1)
        print("no interrupt", flush=True)
    except KeyboardInterrupt:
        print("interrupt restored", flush=True)
""")


@pytest.mark.parametrize("signal_number, message", [
    (signal.SIGINT, "shutdown requested via SIGINT"),
    (signal.SIGTERM, "shutdown requested via SIGTERM; stopping EnvServer"),
])
def test_foreground_serve_stops_on_a_signal_and_restores_handlers(tmp_path, signal_number, message):
    socket_path = tmp_path / "env.sock"
    marker = tmp_path / "closed"
    script = tmp_path / "serve.py"
    script.write_text(SERVE_SCRIPT)
    process = subprocess.Popen([sys.executable, str(script), str(socket_path), str(marker)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env={**os.environ, "NO_COLOR": "1"})
    try:
        assert process.stdout.readline().strip() == "ready"
        # The run installs its signal handling before it announces itself.
        announced = []
        for line in process.stderr:
            announced.append(line)
            if "EnvService serving on" in line:
                break
        process.send_signal(signal_number)
        out, err = process.communicate(timeout=30)
        err = "".join(announced) + err
    finally:
        process.kill()
    assert process.returncode == 0, err
    assert out.strip().splitlines()[-1] == "interrupt restored"
    assert message in err and f"pid={process.pid}" in err
    assert "EnvService serving on unix://" in err
    assert not socket_path.exists()
    assert marker.read_text() == "closed"


GIVE_UP_SCRIPT = textwrap.dedent("""
    import signal, sys, time
    import gymnasium as gym
    from tovrel._tovrel import PyEnvServer, ServeOptions

    signal.signal(signal.SIGINT, signal.default_int_handler)

    class Env(gym.Env):
        observation_space = gym.spaces.Discrete(2)
        action_space = gym.spaces.Discrete(2)
        def reset(self, *, seed=None, options=None):
            return 0, {}
        def step(self, action):
            return 0, 0.0, False, False, {}
        def close(self):
            print("closing", flush=True)
            time.sleep(120)

    server = PyEnvServer(Env(), "unix://" + sys.argv[1], options=ServeOptions(close_timeout_seconds=100))
    print("ready", flush=True)
    try:
        server.serve()
    except BaseException as error:
        print(f"raised {type(error).__name__}: {error}", flush=True)
        sys.exit(3)
    print("returned", flush=True)
""")


@pytest.mark.parametrize("first, second", [(signal.SIGINT, signal.SIGINT), (signal.SIGTERM, signal.SIGTERM),
                                           (signal.SIGTERM, signal.SIGINT), (signal.SIGINT, signal.SIGTERM)],
                         ids=["int-int", "term-term", "term-int", "int-term"])
def test_a_second_signal_gives_up_a_close_that_hangs(tmp_path, first, second):
    script = tmp_path / "serve.py"
    script.write_text(GIVE_UP_SCRIPT)
    process = subprocess.Popen([sys.executable, str(script), str(tmp_path / "env.sock")], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env={**os.environ, "NO_COLOR": "1"})
    try:
        assert process.stdout.readline().strip() == "ready"
        for line in process.stderr:  # the run installs its signal handling before it announces itself
            if "EnvService serving on" in line:
                break
        process.send_signal(first)
        assert process.stdout.readline().strip() == "closing"
        process.send_signal(second)
        started = time.monotonic()
        out, err = process.communicate(timeout=60)
        assert time.monotonic() - started < 20
    finally:
        process.kill()
    assert process.returncode == 3, err
    if signal.SIGINT in (first, second):
        assert out.strip() == "raised KeyboardInterrupt:"
    else:
        assert out.strip() == ("raised RuntimeError: environment server stopped without closing the environments: a "
                               "second termination signal gave up the drain and the close")


DRAIN_GIVEN_UP_SCRIPT = textwrap.dedent("""
    import gc, json, os, sys, threading, time, weakref
    import gymnasium as gym
    import numpy as np
    from tovrel._tovrel import PyEnvClient, PyEnvServer, ServeOptions

    class SlowStep(gym.Env):
        observation_space = gym.spaces.Box(-1.0, 1.0, (2,), np.float32)
        action_space = gym.spaces.Discrete(2)

        def reset(self, *, seed=None, options=None):
            return np.zeros(2, np.float32), {}

        def step(self, action):
            time.sleep(0.6)
            return np.zeros(2, np.float32), 0.0, False, False, {}

    def descriptors():
        return len(os.listdir("/proc/self/fd"))

    def server_threads():
        names = [open(f"/proc/self/task/{task}/comm").read().strip() for task in os.listdir("/proc/self/task")]
        return sorted(name for name in names if name.startswith(("tovrel-lane", "tovrel-env")))

    envs, counts = [], []
    for round in range(20):
        env = SlowStep()
        envs.append(weakref.ref(env))
        server = PyEnvServer(env, f"unix://{sys.argv[1]}/{round}.sock",
                             options=ServeOptions(drain_timeout_seconds=0.1))
        del env
        server.start()
        client = PyEnvClient(server.address())
        client.reset()
        def step():
            try:
                client.step(0)
            except ConnectionError:
                pass
        stepping = threading.Thread(target=step)
        stepping.start()
        time.sleep(0.2)
        server.shutdown()  # the drain gives the step 0.1 s and is given up
        stepping.join()
        del client, server
        time.sleep(0.5)  # the step is long over
        gc.collect()
        counts.append(descriptors())
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and (server_threads() or any(ref() is not None for ref in envs)):
        time.sleep(0.1)
        gc.collect()
    print(json.dumps({"alive": sum(ref() is not None for ref in envs), "threads": server_threads(),
                      "descriptors": [counts[0], descriptors()]}))
""")


def test_a_serve_given_up_at_its_drain_holds_nothing_once_its_calls_have_returned(tmp_path):
    # Round after round, a step is in flight when the drain time-out gives the serve up. Once
    # that step has returned, the server holds nothing: no lane or loop thread, no environment,
    # no descriptor more than after the first round.
    script = tmp_path / "rounds.py"
    script.write_text(DRAIN_GIVEN_UP_SCRIPT)
    done = subprocess.run([sys.executable, str(script), str(tmp_path)],
                          capture_output=True, text=True, timeout=300, env={**os.environ, "TOVREL_LOG": "off"})
    assert done.returncode == 0, done.stderr
    held = json.loads(done.stdout.strip().splitlines()[-1])
    assert held["alive"] == 0 and held["threads"] == [], held
    first, last = held["descriptors"]
    assert last <= first, held


RESTART_SCRIPT = textwrap.dedent("""
    import os, sys, threading, time
    import gymnasium as gym
    from tovrel._tovrel import PyEnvClient, PyEnvServer, ServeOptions

    path = sys.argv[1]
    stepped = threading.Event()

    class SlowStep(gym.Env):
        observation_space = gym.spaces.Discrete(2)
        action_space = gym.spaces.Discrete(2)
        def reset(self, *, seed=None, options=None):
            return 0, {}
        def step(self, action):
            print("stepping", flush=True)
            time.sleep(2)
            stepped.set()
            return 0, 0.0, False, False, {}

    class Hanging(SlowStep):
        def close(self):
            time.sleep(60)  # only the second signal ends the serve

    def step():
        client = PyEnvClient("unix://" + path, connect_timeout_seconds=30)
        client.reset()
        try:
            client.step(0)
        except ConnectionError:
            pass

    options = ServeOptions(drain_timeout_seconds=float(sys.argv[2]), close_timeout_seconds=60)
    server = PyEnvServer(Hanging(), "unix://" + path, options=options)
    threading.Thread(target=step, daemon=True).start()
    try:
        server.serve()
    except RuntimeError as error:
        print("given up:", error, flush=True)
    # A supervisor restarting it the moment the file is gone: serve() gave up at once, and the
    # server stops accepting (and removes the file) on its own loop, which may come just after.
    deadline = time.monotonic() + 30
    while os.path.lexists(path) and time.monotonic() < deadline:
        time.sleep(0.001)
    restarted = PyEnvServer(SlowStep(), "unix://" + path)
    restarted.start()
    stepped.wait()
    time.sleep(0.5)  # the given-up run has long ended after its step
    print("socket file:", os.path.exists(path), flush=True)
    client = PyEnvClient("unix://" + path, connect_timeout_seconds=30)
    print("reset:", client.reset()[0], flush=True)
    client.close()
    restarted.shutdown()
    os._exit(0)  # the first server's step thread has nothing left to do
""")


# SIGTERM with a 2 s step in flight, and a second SIGTERM once the first has been seen. A drain
# of 0.5 s is still running when `serve()` gives up and winds down after it has returned, when
# the path may already name the socket of a new server, which must stay reachable. A drain of
# 0.05 s often ends before `serve()` looks at the signals again: the close was given up all the
# same, and is reported so.
@pytest.mark.parametrize("drain", [0.5, 0.05])
def test_a_serve_given_up_by_a_second_signal_leaves_the_socket_of_a_server_restarted_on_its_path(tmp_path, drain):
    script = tmp_path / "restart.py"
    script.write_text(RESTART_SCRIPT)
    process = subprocess.Popen([sys.executable, str(script), str(tmp_path / "env.sock"), str(drain)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env={**os.environ, "NO_COLOR": "1", "TOVREL_LOG": "info"})
    try:
        assert process.stdout.readline().strip() == "stepping"
        process.send_signal(signal.SIGTERM)
        for line in process.stderr:  # two signals sent at once may arrive as one
            if "shutdown requested via SIGTERM" in line:
                break
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=120)
    finally:
        process.kill()
    assert process.returncode == 0, err
    assert out.splitlines() == [
        "given up: environment server stopped without closing the environments: a second termination signal gave up "
        "the drain and the close",
        "socket file: True",
        "reset: 0",
    ], err


STOPPING_SCRIPT = textwrap.dedent("""
    import sys
    import gymnasium as gym
    from tovrel._tovrel import PyEnvServer, PyModel

    path, kind = sys.argv[1], sys.argv[2]
    if kind == "model":
        PyModel(lambda observation, context: 0).serve("unix://" + path)
    else:
        PyEnvServer(gym.make("CartPole-v1"), "unix://" + path).serve()
    print("served", flush=True)
""")


# A supervisor starts a new server on the path the moment the stopping one's socket file is
# gone. The old server goes on stopping (closing its environment or model) and its process
# ends; the new server's file must survive all of it: once the old socket is closed, its inode
# number is handed to the next file at once, so a removal after that could not tell the two
# files apart.
@pytest.mark.parametrize("kind", ["env", "model"])
def test_a_server_started_on_the_path_of_a_stopping_one_keeps_its_socket_file(tmp_path, kind):
    path = tmp_path / "env.sock"
    script = tmp_path / "stopping.py"
    script.write_text(STOPPING_SCRIPT)
    process = subprocess.Popen([sys.executable, str(script), str(path), kind],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env={**os.environ, "NO_COLOR": "1"})
    restarted = None
    try:
        # Signalled only once serve() handles the signal.
        if kind == "model":
            wait_until(path.is_socket, what="the model server's socket file")  # bound in serve()
        else:
            for line in process.stderr:
                if "EnvService serving on" in line:
                    break
        process.send_signal(signal.SIGTERM)
        wait_until(lambda: not os.path.lexists(path), interval=0.001, what="the old socket file going")
        restarted = PyEnvServer(Env(), f"unix://{path}")
        restarted.start()
        out, err = process.communicate(timeout=60)
        assert process.returncode == 0, err
        assert out.splitlines()[-1] == "served", err
        assert path.is_socket(), "the restarted server's socket file was removed"
        client = PyEnvClient(f"unix://{path}", connect_timeout_seconds=10)
        assert np.asarray(client.reset()[0]).shape == (2,)
        client.close()
    finally:
        process.kill()
        process.wait()
        if restarted is not None:
            restarted.shutdown()
    assert not os.path.lexists(path)  # its own server's stop removes it


def test_sigint_ignored_at_start_stays_ignored(tmp_path):
    # Started as `nohup ... &` starts it: SIGINT ignored, which serve keeps; SIGTERM still stops it.
    socket_path = tmp_path / "env.sock"
    marker = tmp_path / "closed"
    script = tmp_path / "serve.py"
    script.write_text(SERVE_SCRIPT.replace("signal.signal(signal.SIGINT, signal.default_int_handler)", "pass"))
    process = subprocess.Popen([sys.executable, str(script), str(socket_path), str(marker)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env={**os.environ, "NO_COLOR": "1"},
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_IGN))
    try:
        assert process.stdout.readline().strip() == "ready"
        for line in process.stderr:
            if "EnvService serving on" in line:
                break
        process.send_signal(signal.SIGINT)
        time.sleep(1.0)
        assert process.poll() is None and socket_path.exists()
        process.send_signal(signal.SIGTERM)
        out, err = process.communicate(timeout=30)
    finally:
        process.kill()
    assert process.returncode == 0, err
    assert out.strip().splitlines()[-1] == "no interrupt"  # still ignored after the run
    assert marker.read_text() == "closed"


# ---- a client process that dies (subprocess) -----------------------------------------------------------

CLIENT_SCRIPT = textwrap.dedent("""
    import queue, sys, time
    import grpc, tovrel
    tovrel.__path__.append(sys.argv[1])
    from tovrel.env.v1 import env_pb2 as pb

    channel = grpc.insecure_channel(sys.argv[2])
    join = channel.stream_stream("/tovrel.env.v1.EnvService/Join",
                                 request_serializer=pb.JoinRequest.SerializeToString,
                                 response_deserializer=pb.JoinResponse.FromString)
    requests = queue.Queue()
    replies = join(iter(requests.get, None))
    requests.put(pb.JoinRequest(request_id="0", reset=pb.ResetRequest()))
    next(replies)
    print("joined", flush=True)
    time.sleep(120)
""")


def test_session_of_a_killed_client_process_ends_at_once(wire_pb2):
    # Killed mid-session, the client never ends its stream; the server must see the broken
    # connection instead of draining it for the full minute.
    stubs = str(pathlib.Path(wire_pb2.__file__).parents[2])
    server = PyEnvServer(Env(), options=ServeOptions(drain_timeout_seconds=60))
    server.start()
    client = subprocess.Popen([sys.executable, "-c", CLIENT_SCRIPT, stubs, server.address()[len("tcp://"):]],
                              stdout=subprocess.PIPE, text=True)
    try:
        assert client.stdout.readline().strip() == "joined"
    finally:
        client.kill()
        client.wait()
    started = time.monotonic()
    assert server.shutdown() is None
    assert time.monotonic() - started < 20


def test_an_idle_session_does_not_hold_the_drain():
    # A connected client with nothing in flight: shutdown ends its session at once instead of
    # waiting out the drain time-out for a client that will never let go.
    server = PyEnvServer(Env(), options=ServeOptions(drain_timeout_seconds=60))
    server.start()
    client = PyEnvClient(server.address())
    client.reset()
    started = time.monotonic()
    assert server.shutdown() is None
    assert time.monotonic() - started < 20
    with pytest.raises(ConnectionError):
        client.step(0)


def test_a_stopped_client_loses_the_session_to_the_next(wire_pb2, monkeypatch):
    # The server pings its clients; a client that stops answering (SIGSTOP here, a lost network
    # alike) loses its connection and with it the one session. The pings come every 300 ms
    # here instead of every 30 s.
    monkeypatch.setenv("TOVREL_SERVER_PING_INTERVAL_MS", "300")
    monkeypatch.setenv("TOVREL_SERVER_PING_TIMEOUT_MS", "300")
    stubs = str(pathlib.Path(wire_pb2.__file__).parents[2])
    server = PyEnvServer(Env(), options=ServeOptions(drain_timeout_seconds=1))
    server.start()
    stalled = subprocess.Popen([sys.executable, "-c", CLIENT_SCRIPT, stubs, server.address()[len("tcp://"):]],
                               stdout=subprocess.PIPE, text=True)
    try:
        assert stalled.stdout.readline().strip() == "joined"
        stalled.send_signal(signal.SIGSTOP)
        deadline = time.monotonic() + 30
        while True:
            client = PyEnvClient(server.address())
            try:
                client.reset()
                break
            except ConnectionError as refused:  # the stalled client still holds the session
                assert time.monotonic() < deadline, f"the stopped client kept the session: {refused}"
                time.sleep(0.2)
        client.close()
    finally:
        stalled.kill()
        stalled.wait()
        server.shutdown()


STEPPING_CLIENT = textwrap.dedent("""
    import sys
    from tovrel._tovrel import PyEnvClient

    client = PyEnvClient(sys.argv[1])
    client.reset()
    print("stepping", flush=True)
    client.step(0)
""")


def test_a_stopped_client_whose_large_reply_is_stuck_holds_the_stop_only_for_the_drain_time_out(tmp_path):
    # The client stops while its step runs; the 4 MiB reply then fills the Unix socket's buffers,
    # so the step never ends on its own (and the pings, which cannot get past that reply, may not
    # drop the client either). The stop gives the step up at the drain time-out like any other
    # call still running.
    entered, release = threading.Event(), threading.Event()
    observation = np.zeros((1024, 1024), np.float32)

    def step(action):
        entered.set()
        release.wait(30)
        return observation, 0.0, False, False, {}

    env = Env(observation_space=gym.spaces.Box(-1.0, 1.0, observation.shape, np.float32),
              reset=lambda *, seed=None, options=None: (observation, {}), step=step)
    server = PyEnvServer(env, f"unix://{tmp_path}/env.sock", options=ServeOptions(drain_timeout_seconds=1))
    server.start()
    stalled = subprocess.Popen([sys.executable, "-c", STEPPING_CLIENT, server.address()],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        assert stalled.stdout.readline().strip() == "stepping"
        assert entered.wait(30)
        stalled.send_signal(signal.SIGSTOP)
        release.set()
        started = time.monotonic()
        assert server.shutdown() is None
        assert 0.9 < time.monotonic() - started < 20  # held by the stuck step until the drain gave it up
    finally:
        stalled.kill()
        stalled.wait()
        server.shutdown()


# ---- memory after a large message (subprocess) ---------------------------------------------------

LARGE_MESSAGE_SERVER = textwrap.dedent("""
    import sys, gymnasium as gym
    from tovrel._tovrel import PyEnvServer

    class Env(gym.Env):
        observation_space = gym.spaces.Discrete(2)
        action_space = gym.spaces.Discrete(2)
        def reset(self, *, seed=None, options=None):
            return 0, {}
        def step(self, action):
            return 0, 0.0, False, False, {}

    server = PyEnvServer(Env())
    server.start()
    print(server.address(), flush=True)
    sys.stdin.readline()
    server.shutdown()
""")


def resident_mib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS line")


def test_memory_goes_back_after_a_large_message():
    # A message arrives in pieces of a few MiB that malloc kept for good once freed: one
    # 96 MiB request left the server about that much larger. Any peer can send one, token or not.
    import grpc

    server = subprocess.Popen([sys.executable, "-c", LARGE_MESSAGE_SERVER], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    channel = None
    try:
        address = server.stdout.readline().strip()[len("tcp://"):]
        before = resident_mib(server.pid)
        channel = grpc.insecure_channel(address, options=[("grpc.max_send_message_length", -1),
                                                          ("grpc.max_receive_message_length", -1)])
        join = channel.stream_stream("/tovrel.env.v1.EnvService/Join")
        # JoinRequest with nothing but a 96 MiB request_id (field 1): its reply is an error reply.
        length = (96 << 20) - 8
        varint = bytearray()
        rest = length
        while rest >= 0x80:
            varint.append(rest & 0x7F | 0x80)
            rest >>= 7
        varint.append(rest)
        message = b"\x0a" + bytes(varint) + b"x" * length
        replies = join(iter([message]), timeout=60)
        assert next(replies)
        del message
        # The reply can leave before the server has freed the message's pieces.
        def grown():
            return resident_mib(server.pid) - before

        wait_until(lambda: grown() < 40, timeout=20, interval=0.1,
                   what=lambda: f"the server kept {grown():.0f} MiB after the message")
    finally:
        if channel is not None:
            channel.close()
        server.stdin.close()
        server.wait(timeout=30)


# ---- a call given up at the drain holds the close back -------------------------------------------

class HeldStep(gym.Env):
    """Its step waits for `release` (at most 60 s); steps and closes are logged in `events`."""

    observation_space = gym.spaces.Discrete(2)
    action_space = gym.spaces.Discrete(2)

    def __init__(self, events, stepping, release):
        self.events, self.stepping, self.release = events, stepping, release

    def reset(self, *, seed=None, options=None):
        return 0, {}

    def step(self, action):
        self.events.append("step started")
        self.stepping.set()
        self.release.wait(60)
        self.events.append("step ended")
        return 0, 0.0, False, False, {}

    def close(self):
        self.events.append("closed")


@pytest.mark.parametrize("vector, close_timeout, error", [
    (False, 60.0, None),
    (True, 60.0, None),
    (False, None, "close timed out after 5000ms"),  # the default close time-out
    (True, 0.5, "close timed out after 500ms"),
], ids=["lane-returns", "vector-returns", "lane-default-close-time-out", "vector-close-time-out"])
def test_serve_waits_for_a_step_its_drain_gave_up_on_within_the_close_time_out(vector, close_timeout, error):
    # The drain time-out fails the client's step, but the environment is closed on the thread that
    # runs its steps, after that step: serve() waits for it (here until the test lets it end),
    # then the close, and returns; or it raises once the close time-out has run out, however
    # quick close() itself is, and the close still runs after the step.
    events, stepping, release, failures = [], threading.Event(), threading.Event(), []
    options = ServeOptions(drain_timeout_seconds=0.5, close_timeout_seconds=close_timeout)
    if vector:
        server = PyVectorEnvServer(gym.vector.SyncVectorEnv([lambda: HeldStep(events, stepping, release)] * 2),
                                   options=options)
        client_class, action = _tovrel.PyVectorEnvClient, [0, 0]
    else:
        server = PyEnvServer(HeldStep(events, stepping, release), options=options)
        client_class, action = PyEnvClient, 0

    def step(client):
        try:
            client.step(action)
        except Exception as failure:  # noqa: BLE001 - what the client saw is checked below
            failures.append(failure)
            events.append("client step failed")

    def client_side():
        client = client_class(server.address(), request_timeout_seconds=120)
        client.reset()
        stepping_thread = threading.Thread(target=step, args=(client,))
        stepping_thread.start()
        stepping.wait(60)
        server.shutdown()
        stepping_thread.join(60)
        if error is None:
            release.set()  # serve() is still waiting for this step

    helper = threading.Thread(target=client_side)
    helper.start()
    try:
        if error is None:
            assert server.serve() is None
            events.append("serve returned")
        else:
            with pytest.raises(RuntimeError, match=f"^{error}$"):
                server.serve()
            events.append("serve raised")
    finally:
        release.set()
        helper.join(60)
    closes = 2 if vector else 1
    wait_until(lambda: events.count("closed") >= closes, timeout=60, what=lambda: events)
    assert len(failures) == 1 and isinstance(failures[0], ConnectionError), failures
    steps = ["step started", "step ended"] * (2 if vector else 1)  # SyncVectorEnv steps one after the other
    if error is None:
        assert events == steps[:1] + ["client step failed"] + steps[1:] + ["closed"] * closes + ["serve returned"]
    else:
        assert [event for event in events if event != "client step failed"] == (
            steps[:1] + ["serve raised"] + steps[1:] + ["closed"] * closes)


@pytest.mark.parametrize("stop", ["shutdown", "remote shutdown, then wait"])
def test_a_started_server_raises_the_close_time_out_from_the_call_that_sees_its_run_end(stop):
    # Under start(), the run's error comes from shutdown(), or from the wait() that sees the run
    # end when something else stopped it.
    events, stepping, release, failures = [], threading.Event(), threading.Event(), []
    server = PyEnvServer(HeldStep(events, stepping, release), options=ServeOptions(
        drain_timeout_seconds=0.5, close_timeout_seconds=0.5, allow_remote_shutdown=True))
    server.start()
    client = PyEnvClient(server.address(), request_timeout_seconds=120)
    client.reset()

    def step():
        try:
            client.step(0)
        except Exception as failure:  # noqa: BLE001 - what the client saw is checked below
            failures.append(failure)

    stepping_thread = threading.Thread(target=step)
    stepping_thread.start()
    try:
        assert stepping.wait(60)
        with pytest.raises(RuntimeError, match="^close timed out after 500ms$"):
            if stop == "shutdown":
                server.shutdown()
            else:
                assert PyEnvClient(server.address()).shutdown() is True
                server.wait(60)
        events.append("raised")
    finally:
        release.set()
        stepping_thread.join(60)
    wait_until(lambda: "closed" in events, timeout=60, what=lambda: events)
    assert len(failures) == 1 and isinstance(failures[0], ConnectionError), failures
    assert events == ["step started", "raised", "step ended", "closed"]
