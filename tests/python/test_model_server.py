"""The ModelService served by PyModel.serve in a child process, driven by a grpcio peer built
from proto/: Handshake and health, the Unix socket's life (a live server refused, a stale file
after kill -9 replaced), a pipelined Join stream over CartPole-v1, adapter plans over
Pendulum-v1, chunks, the texts of failures, the idle time-out with a stream left open, and how
SIGINT and SIGTERM stop it."""

import json
import os
import pathlib
import queue
import select
import signal
import socket
import subprocess
import sys
import time

import grpc
import gymnasium as gym
import numpy as np
import pytest

from tovrel import _tovrel

CHILD = pathlib.Path(__file__).with_name("model_server_child.py")
SERVICE = "/tovrel.model.v1.ModelService/"
EDITION = "2026.06-0.1.0-rc.10"


@pytest.fixture(scope="module")
def pb(wire_pb2):
    import importlib
    return importlib.import_module("tovrel.model.v1.model_pb2")


@pytest.fixture(scope="module")
def spaces_pb(pb):
    import importlib
    return importlib.import_module("tovrel.spaces.v1.spaces_pb2")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Served:
    """One model server child; `address` is what grpc dials."""

    def __init__(self, model, address, env=None, sigint_ignored=False, linger=0, release_file=None, **options):
        self.address = address
        self.dial = "unix:" + address[len("unix://"):] if address.startswith("unix://") else address
        # sigint_ignored: started as `nohup ... &` starts it, with SIGINT ignored.
        self.process = subprocess.Popen([sys.executable, str(CHILD), json.dumps(
            {"model": model, "address": address, "options": options, "inherit_sigint": sigint_ignored,
             "linger_seconds": linger, "release_file": release_file and str(release_file)})],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env={**os.environ, **(env or {})},
            preexec_fn=(lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)) if sigint_ignored else None)
        assert self.read_line() == "starting"
        if address.startswith("unix://"):
            # Dialling before the file exists would put the channel into its reconnect back-off.
            path = pathlib.Path(address[len("unix://"):])
            deadline = time.monotonic() + 30
            while not path.is_socket() and self.process.poll() is None and time.monotonic() < deadline:
                time.sleep(0.01)
        self.channel = grpc.insecure_channel(self.dial)

    def read_line(self, timeout=60):
        """The child's next output line, read byte by byte: a buffered readline could take the
        lines after it too, which `finish` (reading the pipe itself) would then never see. A child
        that prints nothing for `timeout` seconds fails the test rather than hanging it."""
        line = b""
        deadline = time.monotonic() + timeout
        while not line.endswith(b"\n"):
            ready, _, _ = select.select([self.process.stdout], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                raise AssertionError(f"the child printed no whole line in {timeout} s (had {line!r})")
            byte = os.read(self.process.stdout.fileno(), 1)
            if not byte:
                break
            line += byte
        return line.decode().strip()

    def read_until(self, done):
        """The child's lines up to the one after which `done(lines)` holds."""
        lines = []
        while not done(lines):
            line = self.read_line()
            if not line and self.process.poll() is not None:
                raise AssertionError(f"the child ended after {lines}")
            lines.append(line)
        return lines

    def wait_log(self, text):
        """Reads the child's standard error until `text` appears in it."""
        seen = b""
        while text.encode() not in seen:
            byte = os.read(self.process.stderr.fileno(), 1)
            if not byte:
                raise AssertionError(f"the child ended without logging {text!r}")
            seen = seen[-len(text):] + byte

    def wait_serving(self):
        check = self.channel.unary_unary("/grpc.health.v1.Health/Check")
        deadline = time.monotonic() + 30
        while True:
            try:
                return check(b"", timeout=5)
            except grpc.RpcError:
                if time.monotonic() > deadline or self.process.poll() is not None:
                    raise
                time.sleep(0.05)

    def method(self, name, pb, request, response, streaming=False):
        make = self.channel.stream_stream if streaming else self.channel.unary_unary
        return make(SERVICE + name, request_serializer=getattr(pb, request).SerializeToString,
                    response_deserializer=getattr(pb, response).FromString)

    def finish(self, timeout=20):
        out, err = self.process.communicate(timeout=timeout)
        self.channel.close()
        return out, err

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate(timeout=20)
        self.channel.close()


@pytest.fixture
def servers():
    started = []

    def start(model, address, env=None, sigint_ignored=False, linger=0, release_file=None, **options):
        server = Served(model, address, env, sigint_ignored, linger, release_file, **options)
        started.append(server)
        return server
    yield start
    for server in started:
        server.kill()


def space_spec(spaces_pb, space):
    spec = spaces_pb.SpaceSpec()
    if isinstance(space, gym.spaces.Discrete):
        spec.dtype = spaces_pb.DTYPE_INT64
        spec.discrete.n = int(space.n)
        spec.discrete.start = int(space.start)
        return spec
    assert isinstance(space, gym.spaces.Box) and space.dtype == np.float32
    spec.dtype = spaces_pb.DTYPE_FLOAT32
    spec.shape.extend(space.shape)
    spec.box.elementwise.low = space.low.astype("<f4").tobytes()
    spec.box.elementwise.high = space.high.astype("<f4").tobytes()
    return spec


def env_spec(spaces_pb, name):
    import importlib
    core = importlib.import_module("tovrel.core.v1.core_pb2")
    env = gym.make(name)
    spec = core.EnvSpec(id=name)
    spec.observation_space.CopyFrom(space_spec(spaces_pb, env.observation_space))
    spec.action_space.CopyFrom(space_spec(spaces_pb, env.action_space))
    return env, spec


def context(pb, env_id, request_id=""):
    return pb.AdapterContext(session_id="s", env_id=env_id, request_id=request_id or env_id)


def resolve(pb, spec, env_id, request_id, horizon=1):
    return pb.JoinRequest(request_id=request_id, resolve_adapter=pb.ResolveAdapterRequest(
        context=context(pb, env_id), env_spec=spec, selected_workflow_edition=EDITION, execution_horizon=horizon))


def predict(pb, env_id, request_id, obs):
    request = pb.PredictRequest(context=context(pb, env_id, request_id),
                                episode_info=[pb.EpisodeInfo(episode_id=f"{env_id}-ep")], step=0)
    request.observation.leaves.append(np.asarray(obs, "<f4").tobytes())
    return pb.JoinRequest(request_id=request_id, predict=request)


class Stream:
    """One Join call fed from a queue (on `channel`, else the server's); replies are read in
    arrival order."""

    def __init__(self, server, pb, channel=None):
        self.requests = queue.Queue()
        join = (channel or server.channel).stream_stream(SERVICE + "Join",
                                                         request_serializer=pb.JoinRequest.SerializeToString,
                                                         response_deserializer=pb.JoinResponse.FromString)
        self.replies = join(iter(self.requests.get, None), timeout=60)

    def send(self, *requests):
        for request in requests:
            self.requests.put(request)

    def take(self, count):
        return {reply.request_id: reply for reply in (next(self.replies) for _ in range(count))}

    def close(self):
        self.requests.put(None)


def test_unix_socket_handshake_health_live_and_stale_servers(pb, servers, tmp_path):
    path = tmp_path / "model.sock"
    address = f"unix://{path}"
    first = servers("cartpole", address)
    assert first.wait_serving() == b"\x08\x01"  # SERVING for the whole server
    service = b"tovrel.model.v1.ModelService"
    with pytest.raises(grpc.RpcError) as unknown:
        first.channel.unary_unary("/grpc.health.v1.Health/Check")(b"\x0a" + bytes([len(service)]) + service,
                                                                  timeout=10)
    assert unknown.value.code() == grpc.StatusCode.NOT_FOUND

    handshake = first.method("Handshake", pb, "HandshakeRequest", "HandshakeResponse")
    request = pb.HandshakeRequest()
    request.base.protocol_generation = "tovrel-wire-v1"
    reply = handshake(request, timeout=10).base
    assert reply.compatible and reply.peer_info.component == "tovrel-model"
    assert dict(reply.capabilities) == {"tovrel.model.concurrent_predict.v1": "true",
                                        "tovrel.model.observation_history.v1": "true"}
    assert list(reply.supported_workflow_editions) == [EDITION]
    request.base.protocol_generation = ""
    reply = handshake(request, timeout=10).base
    assert not reply.compatible
    assert reply.error_message == "protocol generation  not compatible with server tovrel-wire-v1"
    with pytest.raises(grpc.RpcError) as refused:
        handshake(pb.HandshakeRequest(), timeout=10)
    assert refused.value.code() == grpc.StatusCode.INVALID_ARGUMENT
    assert refused.value.details() == "handshake request missing base"
    shutdown = first.method("Shutdown", pb, "ShutdownRequest", "ShutdownResponse")
    answer = shutdown(pb.ShutdownRequest(base={"reason": "test"}), timeout=10).base
    assert not answer.accepted and answer.message == "remote shutdown is disabled for this model endpoint"

    second = servers("cartpole", address)
    out, _ = second.finish()
    assert second.process.returncode == 3
    assert out.splitlines()[-1] == (
        f"failed RuntimeError: server error: address already in use: a server is already listening on {path}")
    assert first.wait_serving() == b"\x08\x01"  # the live server and its file are untouched

    first.process.send_signal(signal.SIGKILL)
    first.kill()
    assert path.is_socket()  # left behind
    third = servers("cartpole", address, allow_remote_shutdown=True)
    assert third.wait_serving() == b"\x08\x01"
    idle = Stream(third, pb)  # an open, idle Join stream does not hold the server up
    idle.send(pb.JoinRequest(request_id="hello"))
    assert idle.take(1)["hello"].error.code == 5
    shutdown = third.method("Shutdown", pb, "ShutdownRequest", "ShutdownResponse")
    answer = shutdown(pb.ShutdownRequest(base={"reason": "done"}), timeout=10).base
    assert answer.accepted and answer.message == "shutdown accepted: done"
    out, _ = third.finish()
    assert out.splitlines()[-1] == "returned" and not path.exists()
    with pytest.raises(StopIteration):
        next(idle.replies)
    idle.close()


def test_pipelined_join_stream_over_cartpole(pb, spaces_pb, servers):
    server = servers("cartpole", f"127.0.0.1:{free_port()}")
    server.wait_serving()
    env, spec = env_spec(spaces_pb, "CartPole-v1")
    stream = Stream(server, pb)
    stream.send(predict(pb, "cart", "early", np.zeros(4)))
    early = stream.take(1)["early"]
    assert early.WhichOneof("kind") == "error"
    assert (early.error.code, early.error.message) == (10, "model error: model env adapter was not resolved")
    assert early.HasField("queue_ns") and not early.HasField("decode_ns")

    observations = [env.reset(seed=seed)[0] for seed in (1, 2, 3)]
    observations[1][2] = -abs(observations[1][2]) - 0.1
    observations[2][2] = abs(observations[2][2]) + 0.1
    # Sent back to back: the predicts wait for the resolve, the release for the predicts.
    stream.send(resolve(pb, spec, "cart", "r"), *(predict(pb, "cart", f"p{i}", obs)
                                                  for i, obs in enumerate(observations)),
                pb.JoinRequest(request_id="rel", release_adapter=pb.ReleaseAdapterRequest(
                    context=context(pb, "cart"))))
    replies = stream.take(5)
    assert replies["r"].WhichOneof("kind") == "resolve_adapter"
    for i, obs in enumerate(observations):
        reply = replies[f"p{i}"]
        assert reply.WhichOneof("kind") == "predict", reply
        [action] = reply.predict.actions
        assert np.frombuffer(action.leaves[0], "<i8").tolist() == [int(obs[2] > 0)]
        assert reply.in_flight >= 1 and reply.HasField("user_ns")
    assert replies["rel"].WhichOneof("kind") == "release_adapter"

    stream.send(pb.JoinRequest(request_id="empty"),
                pb.JoinRequest(request_id="bad", resolve_adapter=pb.ResolveAdapterRequest(
                    context=context(pb, ""), env_spec=spec)),
                pb.JoinRequest(request_id="gone", predict=predict(pb, "cart", "gone", observations[0]).predict))
    replies = stream.take(3)
    empty = replies["empty"].error
    assert (empty.code, empty.is_recoverable) == (5, True)
    assert empty.message == "empty or unrecognized Join request (a newer-edition arm this build does not implement?)"
    assert (replies["bad"].error.code, replies["bad"].error.message) == (2, "resolve_adapter env_id is empty")
    assert replies["gone"].error.message == "model error: model env adapter was not resolved"

    stream.send(pb.JoinRequest(request_id="bye", close=pb.CloseParticipantRequest(reason="done")))
    assert stream.take(1)["bye"].WhichOneof("kind") == "close"
    with pytest.raises(StopIteration):
        next(stream.replies)  # the call ended normally after the close
    stream.close()


def test_plans_chunks_and_configure_refusals(pb, spaces_pb, servers):
    env, spec = env_spec(spaces_pb, "Pendulum-v1")
    obs, _ = env.reset(seed=3)
    plan = servers("pendulum_plan", f"127.0.0.1:{free_port()}")
    empty = servers("pendulum_empty", f"127.0.0.1:{free_port()}")
    native = servers("native8", f"127.0.0.1:{free_port()}")
    chunked = servers("chunk3", f"127.0.0.1:{free_port()}")

    plan.wait_serving()
    stream = Stream(plan, pb)
    stream.send(resolve(pb, spec, "pend", "r"), predict(pb, "pend", "p", obs))
    replies = stream.take(2)
    assert replies["r"].WhichOneof("kind") == "resolve_adapter", replies["r"]
    [action] = replies["p"].predict.actions
    assert np.frombuffer(action.leaves[0], "<f4").tolist() == [1.0]  # 0.5 of [-1, 1] in [-2, 2]
    assert replies["p"].HasField("adapter_ns")
    stream.close()

    empty.wait_serving()
    stream = Stream(empty, pb)
    stream.send(resolve(pb, spec, "pend", "r"))
    refused = stream.take(1)["r"].error
    assert (refused.code, refused.message) == (10, "internal error: ValueError: served route is missing 'plan'")
    stream.close()

    _, cart = env_spec(spaces_pb, "CartPole-v1")
    native.wait_serving()
    stream = Stream(native, pb)
    stream.send(resolve(pb, cart, "c9", "r9", horizon=9), resolve(pb, cart, "c8", "r8", horizon=8))
    replies = stream.take(2)
    assert replies["r9"].WhichOneof("kind") == "error" and replies["r9"].error.code == 10
    assert "runtime pinned execution_horizon=9 but the model declares native_chunk=8" in replies["r9"].error.message
    assert replies["r8"].resolve_adapter.native_chunk == 8
    stream.close()

    chunked.wait_serving()
    stream = Stream(chunked, pb)
    cart_obs = np.array([0.0, 0.0, 0.2, 0.0], np.float32)
    stream.send(resolve(pb, cart, "c", "r", horizon=3), predict(pb, "c", "p", cart_obs))
    replies = stream.take(2)
    actions = replies["p"].predict.actions
    assert [np.frombuffer(a.leaves[0], "<i8").tolist() for a in actions] == [[1], [1], [1]]
    stream.close()


def test_a_grouped_predict_is_fused_while_separate_clients_never_are(pb, spaces_pb, servers):
    """A model with a batch callable (the child prints "batch <lanes>" for each call): the groups
    of one session's grouped predict share one call; concurrent predicts of separate
    PyModelClients each get their own."""
    import threading
    from types import SimpleNamespace

    env, spec = env_spec(spaces_pb, "Pendulum-v1")
    observations = [env.reset(seed=seed)[0] for seed in (1, 2)]
    server = servers("pendulum_batch", f"127.0.0.1:{free_port()}")
    server.wait_serving()
    stream = Stream(server, pb)
    stream.send(resolve(pb, spec, "a", "ra"), resolve(pb, spec, "b", "rb"))
    assert {reply.WhichOneof("kind") for reply in stream.take(2).values()} == {"resolve_adapter"}
    groups = [predict(pb, env_id, f"p{env_id}", obs).predict for env_id, obs in zip("ab", observations)]
    stream.send(pb.JoinRequest(request_id="g", grouped_predict=pb.GroupedPredictRequest(groups=groups)))
    results = stream.take(1)["g"].grouped_predict.results
    assert [np.frombuffer(result.response.actions[0].leaves[0], "<f4").tolist() for result in results] == [[1.0]] * 2
    assert server.read_line() == "batch 2"
    stream.close()

    contract = SimpleNamespace(id="Pendulum-v1", num_envs=1, render_mode=None, metadata=None,
                               observation_space=_tovrel.space_spec_from_gym_space(env.observation_space),
                               action_space=_tovrel.space_spec_from_gym_space(env.action_space))
    clients = [_tovrel.PyModelClient(server.address, contract, request_timeout_seconds=60) for _ in range(4)]
    together = threading.Barrier(len(clients))
    actions = []

    def drive(client):
        client.reset(seed=0)
        together.wait(timeout=60)
        actions.extend(np.asarray(client.predict(observations[0])).tolist() for _ in range(3))

    threads = [threading.Thread(target=drive, args=(client,)) for client in clients]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert actions == [[1.0]] * 12
    assert [server.read_line() for _ in range(12)] == ["batch 1"] * 12
    for client in clients:
        client.close()


def test_idle_timeout_ends_serve_with_a_stream_open(pb, spaces_pb, servers, tmp_path):
    path = tmp_path / "idle.sock"
    server = servers("cartpole", f"unix://{path}", idle_timeout_seconds=1.0)
    server.wait_serving()
    _, spec = env_spec(spaces_pb, "CartPole-v1")
    stream = Stream(server, pb)
    last = time.monotonic()  # the server's last activity comes after this
    stream.send(resolve(pb, spec, "cart", "r"))
    stream.take(1)
    out, _ = server.finish(timeout=30)
    waited = time.monotonic() - last
    assert out.splitlines()[-1] == "returned"
    assert 1.0 <= waited < 20, waited  # the idle time-out, plus the child's exit
    assert not path.exists()
    with pytest.raises(StopIteration):
        next(stream.replies)  # the open stream ended normally with the server
    stream.close()


def test_serve_arguments_are_checked_before_anything_is_bound(tmp_path):
    model = _tovrel.PyModel(lambda obs, context: 0)
    assert type(model).serve.__text_signature__ == "($self, address, options=None)"
    with pytest.raises(TypeError) as raised:
        model.serve(5)
    assert "address" in str(raised.value) + "".join(getattr(raised.value, "__notes__", []))
    with pytest.raises(TypeError) as raised:
        model.serve("127.0.0.1:0", options={"idle_timeout_seconds": 1})
    assert "options" in str(raised.value) + "".join(getattr(raised.value, "__notes__", []))
    with pytest.raises(ValueError, match="^invalid address: "):
        model.serve("tcp://127.0.0.1:70000")
    regular = tmp_path / "taken"
    regular.write_text("keep me")
    with pytest.raises(RuntimeError, match="^server error: "):
        model.serve(f"unix://{regular}")
    assert regular.read_text() == "keep me"


def test_ctrl_c_stops_serve_and_removes_the_socket(servers, tmp_path):
    path = tmp_path / "interrupted.sock"
    server = servers("cartpole", f"unix://{path}")
    server.wait_serving()
    server.process.send_signal(signal.SIGINT)
    out, err = server.finish()
    assert "KeyboardInterrupt" in err and "returned" not in out
    assert not path.exists()


def test_sigterm_stops_serve_in_order(pb, spaces_pb, servers, tmp_path):
    path = tmp_path / "terminated.sock"
    server = servers("closing", f"unix://{path}")
    server.wait_serving()
    _, cart = env_spec(spaces_pb, "CartPole-v1")
    stream = Stream(server, pb)
    stream.send(resolve(pb, cart, "c", "r"))
    stream.take(1)
    server.process.send_signal(signal.SIGTERM)
    out, err = server.finish()
    assert server.process.returncode == 0, err
    assert out.splitlines()[-2:] == ["closed", "returned"]
    assert not path.exists()
    with pytest.raises(StopIteration):
        next(stream.replies)  # the open stream ended normally with the server
    stream.close()


def stuck_predict(server, pb, spaces_pb):
    """A stream whose one predict has started on `server` and never returns."""
    server.wait_serving()
    _, cart = env_spec(spaces_pb, "CartPole-v1")
    stream = Stream(server, pb)
    stream.send(resolve(pb, cart, "c", "r"), predict(pb, "c", "p", np.zeros(4, np.float32)))
    stream.take(1)
    assert server.read_line() == "predicting"
    return stream


@pytest.mark.parametrize("first, second", [(signal.SIGINT, signal.SIGINT), (signal.SIGTERM, signal.SIGTERM),
                                           (signal.SIGTERM, signal.SIGINT), (signal.SIGINT, signal.SIGTERM)],
                         ids=["int-int", "term-term", "term-int", "int-term"])
def test_a_second_signal_gives_up_on_a_predict_that_never_returns(pb, spaces_pb, servers, tmp_path, first, second):
    server = servers("stuck", f"unix://{tmp_path}/stuck.sock")
    stream = stuck_predict(server, pb, spaces_pb)
    server.process.send_signal(first)
    time.sleep(1.0)
    assert server.process.poll() is None  # the first signal waits for what was admitted
    server.process.send_signal(second)
    started = time.monotonic()
    out, err = server.finish(timeout=60)
    assert time.monotonic() - started < 20
    assert "closed" not in out and "returned" not in out
    if signal.SIGINT in (first, second):
        assert "KeyboardInterrupt" in err
    else:
        assert out.splitlines()[-1] == ("failed RuntimeError: model server stopped without closing the model: a "
                                        "second termination signal gave up the drain and the close")
    stream.close()


def test_a_model_without_a_configure_hook_serves_chunks_at_the_pinned_horizon(pb, spaces_pb, servers):
    quiet = {"TOVREL_LOG": "warn", "NO_COLOR": "1"}
    chunked = servers("chunk_without_configure", f"127.0.0.1:{free_port()}", env=quiet)
    plain = servers("cartpole", f"127.0.0.1:{free_port()}", env=quiet)
    _, cart = env_spec(spaces_pb, "CartPole-v1")
    cart_obs = np.array([0.0, 0.0, 0.2, 0.0], np.float32)

    chunked.wait_serving()
    stream = Stream(chunked, pb)
    stream.send(resolve(pb, cart, "two", "r2", horizon=2), resolve(pb, cart, "four", "r4", horizon=4),
                predict(pb, "two", "p", cart_obs))
    replies = stream.take(3)
    assert replies["r2"].resolve_adapter.native_chunk == 2
    refused = replies["r4"].error
    assert refused.code == 10 and "runtime pinned execution_horizon=4 but the model declares native_chunk=2" \
        in refused.message
    actions = replies["p"].predict.actions
    assert [np.frombuffer(a.leaves[0], "<i8").tolist() for a in actions] == [[1], [1]]  # the whole chunk
    stream.close()

    plain.wait_serving()
    stream = Stream(plain, pb)
    stream.send(resolve(pb, cart, "one", "r1", horizon=1), resolve(pb, cart, "four", "r4", horizon=4),
                predict(pb, "four", "p", cart_obs))
    replies = stream.take(3)
    assert all(replies[r].WhichOneof("kind") == "resolve_adapter" for r in ("r1", "r4"))
    assert len(replies["p"].predict.actions) == 1  # no chunk callable: one action per predict
    stream.close()

    for server, expected in ((chunked, 0), (plain, 1)):
        server.process.send_signal(signal.SIGTERM)
        _, err = server.finish()
        cautions = [line for line in err.splitlines() if "chunking is inactive" in line]
        assert len(cautions) == expected, err
    assert " WARN " in cautions[0] and "runtime pinned execution_horizon > 1 but the model defines no chunk corner " \
        "(predict_chunk); chunking is inactive" in cautions[0] and 'env_id="four"' in cautions[0]


def test_a_request_that_does_not_decode_ends_the_stream_with_internal(pb, spaces_pb, servers):
    server = servers("cartpole", f"127.0.0.1:{free_port()}")
    server.wait_serving()
    _, cart = env_spec(spaces_pb, "CartPole-v1")
    valid = resolve(pb, cart, "c", "r").SerializeToString()
    deep = pb.JoinRequest(request_id="deep")
    deep.resolve_adapter.context.CopyFrom(context(pb, "d"))
    deep.resolve_adapter.env_spec.id = "deep"
    space = deep.resolve_adapter.env_spec.observation_space
    for _ in range(50):
        space = space.tuple.spaces.add()
    space.discrete.n = 2
    join = server.channel.stream_stream(SERVICE + "Join")  # bytes in, bytes out
    for bad in (b"\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", valid[:-1], deep.SerializeToString()):
        # A request admitted before the bad one is still answered, then the call ends with why.
        replies = join(iter([valid, bad]), timeout=30)
        first = pb.JoinResponse.FromString(next(replies))
        assert first.request_id == "r" and first.WhichOneof("kind") == "resolve_adapter"
        with pytest.raises(grpc.RpcError) as ended:
            next(replies)
        assert ended.value.code() == grpc.StatusCode.INTERNAL, ended.value
        assert ended.value.details().startswith("failed to decode Protobuf message: "), ended.value.details()
    stream = Stream(server, pb)  # the server goes on serving
    stream.send(resolve(pb, cart, "c", "again"))
    assert stream.take(1)["again"].WhichOneof("kind") == "resolve_adapter"
    stream.close()


def predicts_queued_behind_one(server, pb, cart, *later):
    """A stream that resolves five routes, then sends a predict on each and `later`: the first
    predict runs, and the four others wait for the model itself, not for their route."""
    server.wait_serving()
    stream = Stream(server, pb)
    stream.send(*(resolve(pb, cart, f"c{index}", f"r{index}") for index in range(5)))
    stream.take(5)
    stream.send(*(predict(pb, f"c{index}", f"p{index}", np.zeros(4, np.float32)) for index in range(5)), *later)
    return stream


def test_no_queued_predict_starts_after_the_drain_time_out(pb, spaces_pb, servers, tmp_path):
    # Each predict takes 2 s; the drain gives 1 s. The predict running when it ends finishes,
    # the four queued behind it never start, and the close comes after it.
    server = servers("slow", f"unix://{tmp_path}/slow.sock", drain_timeout_seconds=1.0)
    _, cart = env_spec(spaces_pb, "CartPole-v1")
    stream = predicts_queued_behind_one(server, pb, cart)
    assert server.read_line() == "predicting"
    server.process.send_signal(signal.SIGTERM)
    out, err = server.finish(timeout=60)
    lines = out.splitlines()
    assert lines[-2:] == ["closed", "returned"], (out, err)
    # The first predict's line was read above. One more may start if the signal lands late,
    # at the first predict's very end.
    assert lines.count("predicting") <= 1, out
    stream.close()


MODEL_CALLS = ("configuring", "predicting", "episode end", "closed")


def test_no_queued_model_call_starts_once_a_second_signal_gave_up(pb, spaces_pb, servers, tmp_path):
    # One predict runs, held until serve has given up; behind it wait the predicts of four more
    # routes, a configure and an episode end. The second SIGTERM gives up: serve raises, the
    # predict returns, and the process lives on for 4 s, long enough for every queued call to
    # start if any could.
    release = tmp_path / "release"
    server = servers("configured", f"unix://{tmp_path}/gave-up.sock", linger=4, release_file=release)
    _, cart = env_spec(spaces_pb, "CartPole-v1")
    stream = predicts_queued_behind_one(server, pb, cart, resolve(pb, cart, "c0", "again"), pb.JoinRequest(
        request_id="end", reset_adapter=pb.ResetAdapterRequest(context=context(pb, "c1"), episode_ids=["c1-ep"])))
    seen = server.read_until(lambda lines: "predicting" in lines)
    server.process.send_signal(signal.SIGTERM)
    server.wait_log("shutdown requested via SIGTERM")  # two signals at once could merge into one
    server.process.send_signal(signal.SIGTERM)
    seen += server.read_until(lambda lines: any(line.startswith("failed ") for line in lines))
    release.touch()
    out, err = server.finish(timeout=60)
    lines = seen + out.splitlines()
    assert ("failed RuntimeError: model server stopped without closing the model: a second termination signal "
            "gave up the drain and the close") in lines, (out, err)
    assert [line for line in lines if line in MODEL_CALLS] == ["configuring"] * 5 + ["predicting"], out
    stream.close()


def test_no_configure_starts_after_the_close_began_and_the_close_waits_for_a_running_one(pb, spaces_pb, servers,
                                                                                        tmp_path):
    # The drain gives 1 s. When it ends a configure is running, and another configure waits on
    # its route behind a predict; both held until the drain has run out. The close hook starts
    # only once the running configure returned; the waiting one never starts.
    release = tmp_path / "release"
    server = servers("configured", f"unix://{tmp_path}/configure.sock", linger=2, release_file=release,
                     drain_timeout_seconds=1.0)
    server.wait_serving()
    _, cart = env_spec(spaces_pb, "CartPole-v1")
    slow = type(cart)()
    slow.CopyFrom(cart)
    slow.id = "slow"
    stream = Stream(server, pb)
    stream.send(resolve(pb, cart, "c", "r"))
    stream.take(1)
    stream.send(predict(pb, "c", "p", np.zeros(4, np.float32)), resolve(pb, cart, "c", "again"),
                resolve(pb, slow, "s", "slow"))
    seen = server.read_until(lambda lines: "predicting" in lines and lines.count("configuring") == 2)
    server.process.send_signal(signal.SIGTERM)
    # A drain that runs out cuts the calls still open: this stream ends once the close is due.
    with pytest.raises(grpc.RpcError):
        next(stream.replies)
    release.touch()
    out, err = server.finish(timeout=60)
    lines = seen + out.splitlines()
    assert lines[-2:] == ["closed", "returned"], (out, err)
    calls = [line for line in lines if line in MODEL_CALLS + ("configured",)]
    assert calls.count("configuring") == 2, out
    assert calls[-2:] == ["configured", "closed"], out
    stream.close()


def test_a_close_hook_not_started_when_the_close_time_out_runs_out_is_never_called(pb, spaces_pb, servers,
                                                                                  tmp_path):
    # The drain and the close each give 1 s; the one predict is held until serve has raised, so
    # the close hook, which waits behind it, has not started when the close time-out runs out. It
    # is never called, also not once the predict has returned: the process lives 6 s after serve.
    release = tmp_path / "release"
    server = servers("configured", f"unix://{tmp_path}/close.sock", linger=6, release_file=release,
                     drain_timeout_seconds=1.0, close_timeout_seconds=1.0)
    server.wait_serving()
    _, cart = env_spec(spaces_pb, "CartPole-v1")
    stream = Stream(server, pb)
    stream.send(resolve(pb, cart, "c", "r"))
    stream.take(1)
    stream.send(predict(pb, "c", "p", np.zeros(4, np.float32)))
    seen = server.read_until(lambda lines: "predicting" in lines)
    server.process.send_signal(signal.SIGTERM)
    seen += server.read_until(lambda lines: any(line.startswith("failed ") for line in lines))
    release.touch()
    out, err = server.finish(timeout=60)
    lines = seen + out.splitlines()
    assert "failed TimeoutError: model close timed out after 1s" in lines, (out, err)
    assert "predicted" in lines, (out, err)
    assert "closed" not in lines, (out, err)
    stream.close()


def unresolved(server, pb, env_id, obs):
    """Whether a predict on `env_id` from a new session finds no route; the session ends at once,
    so it holds no route itself."""
    probe = Stream(server, pb)
    probe.send(predict(pb, env_id, "probe", obs))
    reply = probe.take(1)["probe"]
    probe.close()
    return reply.WhichOneof("kind") == "error" and reply.error.message == (
        "model error: model env adapter was not resolved")


def wait_unresolved(server, pb, env_id, obs):
    deadline = time.monotonic() + 30
    while not unresolved(server, pb, env_id, obs):
        assert time.monotonic() < deadline, f"route {env_id} still resolved"
        time.sleep(0.05)


@pytest.mark.parametrize("end", ["end_of_stream", "cancelled", "connection_cut"])
def test_a_session_that_ends_without_a_release_leaves_only_the_routes_live_sessions_use(pb, spaces_pb, servers,
                                                                                       end):
    server = servers("cartpole", f"127.0.0.1:{free_port()}")
    server.wait_serving()
    _, cart = env_spec(spaces_pb, "CartPole-v1")
    obs = np.zeros(4, np.float32)
    channel = grpc.insecure_channel(server.dial)
    gone = Stream(server, pb, channel)
    gone.send(resolve(pb, cart, "own", "r1"), resolve(pb, cart, "shared", "r2"))
    gone.take(2)
    live = Stream(server, pb)
    live.send(predict(pb, "shared", "used", obs))
    assert live.take(1)["used"].WhichOneof("kind") == "predict"

    if end == "cancelled":
        gone.replies.cancel()
    elif end == "connection_cut":  # as a killed client's connection ends
        channel.close()
    gone.close()  # "end_of_stream": the client stops sending, without a close or a release
    wait_unresolved(server, pb, "own", obs)
    live.send(predict(pb, "shared", "still", obs))  # the live session's route stays
    assert live.take(1)["still"].WhichOneof("kind") == "predict"
    live.close()  # its last user has gone: released too
    wait_unresolved(server, pb, "shared", obs)
    channel.close()


def test_a_route_two_live_sessions_resolved_stays_until_both_have_ended(pb, spaces_pb, servers):
    # The second session's resolve of the same env_id joins the route's users: its end, without
    # a release, leaves the route to the first; once both have ended the route is released.
    server = servers("cartpole", f"127.0.0.1:{free_port()}")
    server.wait_serving()
    _, cart = env_spec(spaces_pb, "CartPole-v1")
    obs = np.zeros(4, np.float32)
    first = Stream(server, pb)
    first.send(resolve(pb, cart, "x", "r1"), predict(pb, "x", "before", obs))
    assert first.take(2)["before"].WhichOneof("kind") == "predict"
    second = Stream(server, pb)
    second.send(resolve(pb, cart, "x", "r2"), resolve(pb, cart, "own", "r3"))
    second.take(2)
    second.close()
    wait_unresolved(server, pb, "own", obs)  # the second session's end has been handled
    first.send(predict(pb, "x", "after", obs))
    reply = first.take(1)["after"]
    assert reply.WhichOneof("kind") == "predict", reply
    first.close()
    wait_unresolved(server, pb, "x", obs)


def test_sigint_ignored_at_start_stays_ignored(servers, tmp_path):
    # Started as `nohup ... &` starts it: SIGINT ignored, which serve keeps; SIGTERM still stops it.
    path = tmp_path / "nohup.sock"
    server = servers("closing", f"unix://{path}", sigint_ignored=True)
    server.wait_serving()
    server.process.send_signal(signal.SIGINT)
    time.sleep(1.0)
    assert server.process.poll() is None
    server.wait_serving()
    server.process.send_signal(signal.SIGTERM)
    out, err = server.finish()
    assert server.process.returncode == 0, err
    assert out.splitlines()[-2:] == ["closed", "returned"]
    assert not path.exists()


def test_a_close_past_its_time_out_is_named_in_the_error(pb, spaces_pb, servers, tmp_path):
    server = servers("stuck", f"unix://{tmp_path}/stuck.sock", drain_timeout_seconds=1.0, close_timeout_seconds=1.0)
    stream = stuck_predict(server, pb, spaces_pb)
    server.process.send_signal(signal.SIGTERM)
    out, _ = server.finish(timeout=60)
    assert out.splitlines()[-1] == "failed TimeoutError: model close timed out after 1s"
    stream.close()
