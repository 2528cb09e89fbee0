"""Calls into served Python environments, driven end to end by a grpcio peer generated from
proto/: reset, step, render and close with their error texts, conformance policies, the
Gymnasium and legacy step forms, and PNG frames. Real gymnasium environments and numpy."""

import importlib
import io
import pathlib
import queue
import struct
import time
import zlib

import grpc
import gymnasium as gym
import numpy as np
import pytest

import tovrel
from tovrel import _tovrel

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    """env_pb2 generated from proto/ for this run, reachable as tovrel.env.v1.env_pb2."""
    from grpc_tools import protoc
    import grpc_tools

    out = tmp_path_factory.mktemp("stubs")
    well_known = pathlib.Path(grpc_tools.__file__).parent / "_proto"
    protos = [str(p.relative_to(ROOT / "proto")) for p in (ROOT / "proto").rglob("*.proto")]
    assert protoc.main(["protoc", f"-I{ROOT / 'proto'}", f"-I{well_known}", f"--python_out={out}"] + protos) == 0
    tovrel.__path__.append(str(out / "tovrel"))
    try:
        yield importlib.import_module("tovrel.env.v1.env_pb2")
    finally:
        tovrel.__path__.remove(str(out / "tovrel"))


class Session:
    """One Join stream to a server started in the background."""

    def __init__(self, pb, server):
        self.pb = pb
        self.server = server
        server.start()
        self.channel = grpc.insecure_channel(server.address()[len("tcp://"):])
        join = self.channel.stream_stream(
            "/tovrel.env.v1.EnvService/Join",
            request_serializer=pb.JoinRequest.SerializeToString,
            response_deserializer=pb.JoinResponse.FromString)
        self.requests = queue.Queue()
        self.replies = join(iter(self.requests.get, None))
        self.next_id = 0

    def call(self, **kind):
        self.next_id += 1
        self.requests.put(self.pb.JoinRequest(request_id=str(self.next_id), **kind))
        reply = next(self.replies)
        assert reply.request_id == str(self.next_id)
        return reply

    def handshake(self):
        handshake = self.channel.unary_unary(
            "/tovrel.env.v1.EnvService/Handshake",
            request_serializer=self.pb.HandshakeRequest.SerializeToString,
            response_deserializer=self.pb.HandshakeResponse.FromString)
        request = self.pb.HandshakeRequest()
        request.base.protocol_generation = "tovrel-wire-v1"
        return handshake(request)

    def reset(self, seeds=()):
        return self.call(reset=self.pb.ResetRequest(seeds=list(seeds)))

    def step(self, *leaves):
        request = self.pb.StepRequest()
        request.action.leaves.extend(leaves)
        return self.call(step=request)

    def render(self, *indices):
        return self.call(render=self.pb.RenderRequest(env_indices=list(indices)))

    def close(self):
        self.requests.put(None)
        self.channel.close()
        self.server.shutdown()


@pytest.fixture
def serve(pb):
    sessions = []

    def start(env, vector=False, **kwargs):
        cls = _tovrel.PyVectorEnvServer if vector else _tovrel.PyEnvServer
        session = Session(pb, cls(env, **kwargs))
        sessions.append(session)
        return session

    yield start
    for session in sessions:
        try:
            session.close()
        except RuntimeError:
            pass  # tests of failing closes check shutdown() themselves


def int64(value):
    return struct.pack("<q", value)


def f32(*values):
    return np.asarray(values, np.float32).tobytes()


def meta(pb_map):
    """A MetaMap as plain Python."""
    def value(v):
        kind = v.WhichOneof("kind")
        if kind is None:
            return None
        if kind == "list":
            return [value(item) for item in v.list.items]
        if kind == "map":
            return meta(v.map)
        return getattr(v, kind)
    return {key: value(v) for key, v in pb_map.entries.items()}


class ScriptedEnv(gym.Env):
    """A scalar environment whose reset, step, render and close results are given per test."""

    metadata = {"render_modes": ["rgb_array"]}

    def __init__(self, obs_space=None, act_space=None, reset_result=None, step_result=None, frame=None,
                 close_error=None):
        self.observation_space = obs_space or gym.spaces.Box(-1.0, 1.0, (2,), np.float32)
        self.action_space = act_space or gym.spaces.Discrete(3)
        self.reset_result = reset_result
        self.step_result = step_result
        self.frame = frame
        self.close_error = close_error
        self.actions = []
        self.reset_kwargs = []
        self.closed = 0

    def reset(self, *, seed=None, options=None):
        self.reset_kwargs.append({"seed": seed, "options": options})
        result = self.reset_result
        if isinstance(result, BaseException):
            raise result
        return result if result is not None else (np.zeros(2, np.float32), {"k": 1})

    def step(self, action):
        self.actions.append(action)
        result = self.step_result
        if isinstance(result, BaseException):
            raise result
        return result if result is not None else (np.zeros(2, np.float32), 1.5, False, False, {})

    def render(self):
        return self.frame

    def close(self):
        self.closed += 1
        if self.close_error:
            raise self.close_error


@pytest.mark.parametrize("metadata, mode", [
    ({}, "AUTORESET_MODE_DISABLED"),
    ({"render_fps": 30}, "AUTORESET_MODE_DISABLED"),
    ({"autoreset_mode": "NextStep"}, "AUTORESET_MODE_NEXT_STEP"),
    ({"autoreset_mode": gym.vector.AutoresetMode.NEXT_STEP}, "AUTORESET_MODE_NEXT_STEP"),
])
def test_handshake_carries_the_autoreset_mode_from_metadata(pb, serve, metadata, mode):
    env = ScriptedEnv()
    env.metadata = metadata
    contract = serve(env).handshake().env_contract
    # The enum lives in tovrel.core.v1, so read its name through the field's descriptor.
    mode_enum = contract.DESCRIPTOR.fields_by_name["autoreset_mode"].enum_type
    assert mode_enum.values_by_number[contract.autoreset_mode].name == mode


# ---- reset ------------------------------------------------------------------------------------

def test_cartpole_reset_and_step_round_trip(serve):
    env = gym.make("CartPole-v1")
    session = serve(env)
    reply = session.reset(seeds=[7])
    expected, _ = gym.make("CartPole-v1").reset(seed=7)
    assert reply.WhichOneof("kind") == "reset"
    assert np.frombuffer(reply.reset.observation.leaves[0], np.float32).tolist() == expected.tolist()
    assert reply.user_ns > 0 and reply.encode_ns > 0
    reply = session.step(int64(1))
    assert reply.WhichOneof("kind") == "step"
    assert list(reply.step.rewards) == [1.0]
    assert reply.step.terminated_mask == b"\x00" and reply.step.truncated_mask == b"\x00"
    assert reply.decode_ns > 0 and reply.user_ns > 0


def test_reset_seed_options_and_info_reach_the_environment(serve):
    env = ScriptedEnv()
    session = serve(env)
    request = session.pb.ResetRequest(seeds=[11])
    request.options.entries["level"].integer = 3
    reply = session.call(reset=request)
    assert env.reset_kwargs[-1] == {"seed": 11, "options": {"level": 3}}
    assert meta(reply.reset.infos) == {"k": 1}


def test_reset_without_options_parameter_drops_options(serve):
    class NoOptions(ScriptedEnv):
        def reset(self, seed=None):
            self.reset_kwargs.append({"seed": seed})
            return np.zeros(2, np.float32), {}

    env = NoOptions()
    session = serve(env)
    request = session.pb.ResetRequest()
    request.options.entries["x"].bool = True
    assert session.call(reset=request).WhichOneof("kind") == "reset"
    assert env.reset_kwargs == [{"seed": None}]


@pytest.mark.parametrize("result, info", [
    (np.zeros(2, np.float32), {}),                        # legacy: the observation alone
    ((np.zeros(2, np.float32), None), {}),                # an info of None becomes no entries
    ((np.zeros(2, np.float32), {"a": "b"}), {"a": "b"}),
])
def test_reset_result_forms(serve, result, info):
    session = serve(ScriptedEnv(reset_result=result))
    reply = session.reset()
    assert reply.WhichOneof("kind") == "reset"
    assert meta(reply.reset.infos) == info


def test_tuple_observation_is_told_apart_from_an_info_pair(serve):
    space = gym.spaces.Tuple((gym.spaces.Discrete(4), gym.spaces.Dict({})))
    # (2, {}) is itself a valid observation, but so is its first element alone? No: 2 alone is
    # not a Tuple value, so the pair is the observation with an empty info.
    session = serve(ScriptedEnv(obs_space=space, reset_result=(2, {})))
    reply = session.reset()
    assert reply.WhichOneof("kind") == "reset"
    assert reply.reset.observation.leaves[0] == int64(2)


@pytest.mark.parametrize("error, text", [
    (ValueError("bad"), "reset failed: ValueError: bad"),
    (KeyError("k"), "reset failed: KeyError: 'k'"),
])
def test_reset_raising_is_an_internal_error_with_the_exception_text(pb, serve, error, text):
    reply = serve(ScriptedEnv(reset_result=error)).reset()
    assert reply.WhichOneof("kind") == "error"
    assert reply.error.message == text
    assert reply.error.code == pb.ENV_ERROR_CODE_INTERNAL
    assert not reply.error.is_recoverable


def test_exception_whose_str_fails_is_named_anyway(serve):
    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError("no")

    reply = serve(ScriptedEnv(reset_result=Unprintable())).reset()
    assert reply.error.message.endswith("Unprintable: <exception str() failed>")


def test_info_with_an_unsupported_value_fails_the_reset(serve):
    import datetime
    reply = serve(ScriptedEnv(reset_result=(np.zeros(2, np.float32), {"when": datetime.datetime.now()}))).reset()
    assert reply.error.message == (
        "reset failed: TypeError: value of type 'datetime' is not supported in Tovrel metadata; pass the dict "
        "through tovrel.sanitize_metadata(...) to stringify unsupported values")
    sanitized = tovrel.sanitize_metadata({"when": datetime.datetime(2026, 1, 2)})
    reply = serve(ScriptedEnv(reset_result=(np.zeros(2, np.float32), sanitized))).reset()
    assert meta(reply.reset.infos) == {"when": "2026-01-02 00:00:00"}


def test_info_integers_beyond_64_bits_arrive_as_numbers(serve):
    info = {"fits": 2**63 - 1, "big": 2**70, "negative": -(2**64)}
    entries = serve(ScriptedEnv(reset_result=(np.zeros(2, np.float32), info))).reset().reset.infos.entries
    assert {key: value.WhichOneof("kind") for key, value in entries.items()} == {
        "fits": "integer", "big": "number", "negative": "number"}
    assert (entries["big"].number, entries["negative"].number) == (1.1805916207174113e21, -1.8446744073709552e19)


@pytest.mark.parametrize("info, text", [
    ({1: "x"}, "TypeError: 'int' object is not an instance of 'str'"),
    ({"nested": [{(0, 1): "x"}]}, "TypeError: 'tuple' object is not an instance of 'str'"),
    ({"huge": 10**400}, "TypeError: value of type 'int' is not supported in Tovrel metadata; pass the dict "
                        "through tovrel.sanitize_metadata(...) to stringify unsupported values"),
])
def test_info_keys_must_be_text_and_integers_must_fit_a_float(serve, info, text):
    reply = serve(ScriptedEnv(reset_result=(np.zeros(2, np.float32), info))).reset()
    assert reply.error.message == "reset failed: " + text
    session = serve(ScriptedEnv(step_result=(np.zeros(2, np.float32), 1.0, False, False, info)))
    session.reset()
    assert session.step(int64(0)).error.message == "step failed: " + text


# ---- step -------------------------------------------------------------------------------------

@pytest.mark.parametrize("result, reward, terminated, truncated", [
    ((np.zeros(2, np.float32), 2.0, False, True, {}), 2.0, 0, 1),
    ((np.zeros(2, np.float32), np.float32(0.5), np.bool_(True), False, {}), 0.5, 1, 0),
    ((np.zeros(2, np.float32), 3, True, {"TimeLimit.truncated": True}), 3.0, 0, 1),   # legacy cut-off
    ((np.zeros(2, np.float32), 1.0, True, {}), 1.0, 1, 0),                            # legacy end
    ((np.zeros(2, np.float32), 1.0, False, {"TimeLimit.truncated": True}), 1.0, 0, 0),
    ((np.zeros(2, np.float32), 1.0, False, {"TimeLimit.truncated": 1}), 1.0, 0, 0),   # key unread
])
def test_step_result_forms(serve, result, reward, terminated, truncated):
    session = serve(ScriptedEnv(step_result=result))
    session.reset()
    reply = session.step(int64(2))
    assert reply.WhichOneof("kind") == "step", reply
    assert list(reply.step.rewards) == [reward]
    assert reply.step.terminated_mask == bytes([terminated])
    assert reply.step.truncated_mask == bytes([truncated])


@pytest.mark.parametrize("result, text", [
    ((np.zeros(2, np.float32), 1.0, False), "step failed: ValueError: env.step() must return 4 legacy Gym values "
                                            "or 5 Gymnasium values, got 3"),
    ([np.zeros(2, np.float32), 1.0, False, False, {}],
     "step failed: TypeError: 'list' object is not an instance of 'tuple'"),
    ((np.zeros(2, np.float32), 1.0, 1, False, {}), "step failed: TypeError: 'int' object is not an instance of 'bool'"),
    ((np.zeros(2, np.float32), "x", False, False, {}), "step failed: TypeError: must be real number, not str"),
    ((np.zeros(2, np.float32), 1.0, True, {"TimeLimit.truncated": 1}),
     "step failed: TypeError: 'int' object is not an instance of 'bool'"),
    (ValueError("bad"), "step failed: ValueError: bad"),
])
def test_step_failures_name_the_operation_and_the_exception(serve, result, text):
    session = serve(ScriptedEnv(step_result=result))
    session.reset()
    reply = session.step(int64(0))
    assert reply.WhichOneof("kind") == "error"
    assert reply.error.message == text
    assert not reply.error.is_recoverable


def test_action_reaches_the_environment_as_numpy_or_tensor(serve):
    space = gym.spaces.Box(-1.0, 1.0, (2,), np.float32)
    plain, native = ScriptedEnv(act_space=space), ScriptedEnv(act_space=space)
    for env, kwargs in ((plain, {}), (native, {"native_values": True})):
        session = serve(env, **kwargs)
        session.reset()
        assert session.step(f32(0.25, -0.5)).WhichOneof("kind") == "step"
    assert isinstance(plain.actions[0], np.ndarray) and plain.actions[0].tolist() == [0.25, -0.5]
    assert type(native.actions[0]).__name__ == "Tensor"


def test_pendulum_continuous_action(serve):
    session = serve(gym.make("Pendulum-v1"))
    session.reset(seeds=[0])
    reply = session.step(f32(1.0))
    assert reply.WhichOneof("kind") == "step"
    assert len(reply.step.observation.leaves[0]) == 12
    assert reply.step.rewards[0] <= 0.0


# ---- conformance policies -----------------------------------------------------------------------

OUT_OF_BOUNDS = np.array([5.0, 0.0], np.float32)


def test_warn_policy_reports_an_out_of_space_observation_once(serve, monkeypatch):
    monkeypatch.setenv("TOVREL_VALIDATION_POLICY", "warn")
    session = serve(ScriptedEnv(reset_result=(OUT_OF_BOUNDS, None)))
    first = meta(session.reset().reset.infos)
    warnings = first["tovrel.conformance.warning"]
    assert len(warnings) == 1
    assert warnings[0]["kind"] == "observation"
    assert warnings[0]["detail"].startswith(warnings[0]["path"] + ": ")
    assert "tovrel.conformance.warning" not in meta(session.reset().reset.infos)


def test_strict_policy_refuses_an_out_of_space_observation(serve, monkeypatch):
    monkeypatch.setenv("TOVREL_VALIDATION_POLICY", " STRICT ")
    reply = serve(ScriptedEnv(reset_result=(OUT_OF_BOUNDS, {}))).reset()
    assert reply.WhichOneof("kind") == "error"
    assert reply.error.message.startswith("$")
    assert not reply.error.is_recoverable


def test_strict_policy_refuses_an_out_of_space_action_before_the_environment_sees_it(serve, monkeypatch):
    monkeypatch.setenv("TOVREL_VALIDATION_POLICY", "strict")
    env = ScriptedEnv(act_space=gym.spaces.Box(-1.0, 1.0, (2,), np.float32))
    session = serve(env)
    session.reset()
    reply = session.step(f32(3.0, 0.0))
    assert reply.WhichOneof("kind") == "error"
    assert reply.error.is_recoverable
    assert env.actions == []


def test_off_policy_lets_out_of_space_values_through(serve, monkeypatch):
    monkeypatch.setenv("TOVREL_VALIDATION_POLICY", "off")
    session = serve(ScriptedEnv(reset_result=(OUT_OF_BOUNDS, None)))
    reply = session.reset()
    assert reply.WhichOneof("kind") == "reset"
    assert "tovrel.conformance.warning" not in meta(reply.reset.infos)


@pytest.mark.parametrize("policy", ["warn", "strict", "off"])
def test_a_wrong_form_observation_fails_under_every_policy(serve, monkeypatch, policy):
    monkeypatch.setenv("TOVREL_VALIDATION_POLICY", policy)
    reply = serve(ScriptedEnv(reset_result=(np.zeros(3, np.float32), {}))).reset()
    assert reply.WhichOneof("kind") == "error"
    assert reply.error.message.startswith("reset failed: ValueError: ")


# ---- vectorized environments -----------------------------------------------------------------------

def spawned_async_vector_env(env_fns):
    # Forked workers would inherit this process's live grpcio channels, and grpcio's fork
    # handlers then stall later calls in this process: start the workers fresh instead.
    return gym.vector.AsyncVectorEnv(env_fns, context="spawn")


@pytest.mark.parametrize("vector_class", [gym.vector.SyncVectorEnv, spawned_async_vector_env])
def test_vector_environment_steps_in_lockstep(serve, vector_class):
    env = vector_class([lambda: gym.make("CartPole-v1")] * 3)
    session = serve(env, vector=True)
    reply = session.reset(seeds=[1, 2, 3])
    assert len(reply.reset.observation.leaves[0]) == 3 * 16
    expected = np.stack([gym.make("CartPole-v1").reset(seed=s)[0] for s in (1, 2, 3)])
    assert np.frombuffer(reply.reset.observation.leaves[0], np.float32).reshape(3, 4).tolist() == expected.tolist()
    reply = session.step(int64(0) + int64(1) + int64(0))
    assert reply.WhichOneof("kind") == "step", reply
    assert list(reply.step.rewards) == [1.0, 1.0, 1.0]
    assert len(reply.step.terminated_mask) == 3


class LegacyVectorEnv:
    """A hand-written legacy vector environment (4-tuple steps, per-lane limit flags)."""

    def __init__(self, limit, done=(True, True)):
        self.num_envs = 2
        self.single_observation_space = gym.spaces.Box(-1.0, 1.0, (1,), np.float32)
        self.single_action_space = gym.spaces.Discrete(2)
        self.observation_space = self.single_observation_space
        self.action_space = self.single_action_space
        self.limit = limit
        self.done = done

    def reset(self, seed=None, options=None):
        return np.zeros((2, 1), np.float32), {}

    def step(self, actions):
        info = {} if self.limit is None else {"TimeLimit.truncated": self.limit}
        return np.zeros((2, 1), np.float32), np.ones(2), np.array(self.done), info

    def close(self):
        pass


@pytest.mark.parametrize("limit, truncated, terminated", [
    (np.array([True, False]), b"\x01\x00", b"\x00\x01"),
    (True, b"\x01\x01", b"\x00\x00"),
    ([1, 0], b"\x00\x00", b"\x01\x01"),
    (None, b"\x00\x00", b"\x01\x01"),
])
def test_legacy_vector_limit_flags(serve, limit, truncated, terminated):
    session = serve(LegacyVectorEnv(limit), vector=True)
    session.reset()
    reply = session.step(int64(0) + int64(0))
    assert reply.WhichOneof("kind") == "step", reply
    assert reply.step.truncated_mask == truncated
    assert reply.step.terminated_mask == terminated


def test_legacy_vector_integer_array_flags_fail(serve):
    session = serve(LegacyVectorEnv(np.array([1, 0])), vector=True)
    session.reset()
    reply = session.step(int64(0) + int64(0))
    assert reply.error.message == "step failed: TypeError: 'int' object is not an instance of 'bool'"


# ---- render -------------------------------------------------------------------------------------

def png_header_and_pixels(data):
    """(width, height, colour type, raw pixel rows) of a PNG written with filter bytes."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    stream = io.BytesIO(data[8:])
    header, idat = None, b""
    while True:
        length = int.from_bytes(stream.read(4), "big")
        kind = stream.read(4)
        body = stream.read(length)
        stream.read(4)
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        else:
            raise AssertionError(f"unexpected chunk {kind}")
    width, height = int.from_bytes(header[0:4], "big"), int.from_bytes(header[4:8], "big")
    return width, height, header[9], zlib.decompress(idat)


def unfilter(raw, width, height, channels):
    """Undoes the PNG row filters (types 0-4)."""
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for row in range(height):
        kind, line = raw[row * (stride + 1)], bytearray(raw[row * (stride + 1) + 1:(row + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b, c = previous[i], previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        previous = line
    return b"".join(rows)


@pytest.mark.parametrize("frame, width, height, colour, pixels", [
    (np.arange(20, dtype=np.uint8).reshape(4, 5), 5, 4, 0, bytes(range(20))),
    (np.arange(18, dtype=np.uint8).reshape(2, 3, 3), 3, 2, 2, bytes(range(18))),
    (np.arange(60, dtype=np.uint8).reshape(3, 5, 4), 5, 3, 6, bytes(range(60))),
    (np.arange(12, dtype=np.uint8).reshape(3, 2, 2), 2, 2, 2, bytes([0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11])),
    ([[0.0, 255.0], [7.9, 1.0]], 2, 2, 0, bytes([0, 255, 7, 1])),
])
def test_render_frames_become_png(serve, frame, width, height, colour, pixels):
    session = serve(ScriptedEnv(frame=frame))
    reply = session.render()
    assert reply.WhichOneof("kind") == "render", reply
    got_width, got_height, got_colour, raw = png_header_and_pixels(reply.render.frame)
    assert (got_width, got_height, got_colour) == (width, height, colour)
    channels = {0: 1, 2: 3, 6: 4}[colour]
    assert unfilter(raw, width, height, channels) == pixels


@pytest.mark.parametrize("frame", [
    None, np.zeros((2, 5, 6), np.uint8), np.zeros((5, 6, 2), np.uint8), np.zeros(4, np.uint8),
    np.zeros((1, 2, 2, 3), np.uint8), np.uint8(3)])
def test_render_without_a_frame(serve, frame):
    reply = serve(ScriptedEnv(frame=frame)).render()
    assert reply.WhichOneof("kind") == "render"
    assert not reply.render.HasField("frame")


def test_render_tie_break_reads_a_last_axis_of_four_as_rgba(serve):
    reply = serve(ScriptedEnv(frame=np.zeros((4, 4, 3), np.uint8))).render()
    assert png_header_and_pixels(reply.render.frame)[:3] == (4, 4, 2)


def test_render_failures(serve):
    class Boom(ScriptedEnv):
        def render(self):
            raise ValueError("boom")

    assert serve(Boom()).render().error.message == "render failed: ValueError: boom"
    assert serve(ScriptedEnv(frame=np.zeros((0, 4, 3), np.uint8))).render().error.message.startswith(
        "render failed: RuntimeError: ")


def test_environment_without_render_gives_no_frame(serve):
    class NoRender:
        observation_space = gym.spaces.Discrete(2)
        action_space = gym.spaces.Discrete(2)

        def reset(self, seed=None, options=None):
            return 0, {}

        def step(self, action):
            return 0, 0.0, False, False, {}

        def close(self):
            pass

    reply = serve(NoRender()).render()
    assert reply.WhichOneof("kind") == "render" and not reply.render.HasField("frame")


def test_vector_render_returns_the_one_frame(serve):
    env = gym.vector.SyncVectorEnv([lambda: ScriptedEnv(frame=np.zeros((2, 2, 3), np.uint8))] * 2)
    env.render = lambda: np.full((2, 2, 3), 9, np.uint8)
    reply = serve(env, vector=True).render(1)
    assert reply.WhichOneof("kind") == "render" and reply.render.frame.startswith(b"\x89PNG")


# ---- request deadlines -----------------------------------------------------------------------------

class Sleepy(ScriptedEnv):
    """Action 1 sleeps `pause` seconds before it steps."""

    pause = 1.5

    def step(self, action):
        if int(action) == 1:
            time.sleep(self.pause)
        return super().step(action)


@pytest.mark.parametrize("vector", [False, True])
def test_a_step_past_its_deadline_is_drained_then_answered_with_timeout(serve, capfd, vector):
    env = gym.vector.SyncVectorEnv([Sleepy] * 2) if vector else Sleepy()
    session = serve(env, vector=vector)
    lanes = 2 if vector else 1
    assert session.reset().WhichOneof("kind") == "reset"
    started = time.monotonic()
    request = session.pb.StepRequest(timeout_ms=250)
    request.action.leaves.append(int64(1) * lanes)
    reply = session.call(step=request)
    # The reply waits for the step to end: the next request never meets the environment busy.
    assert time.monotonic() - started >= Sleepy.pause
    assert reply.WhichOneof("kind") == "error", reply
    assert (reply.error.code, reply.error.message, reply.error.is_recoverable) == (
        1, "env.step timed out after 250ms", True)
    # A step that ends in time is answered with its result; the environment is free again.
    request = session.pb.StepRequest(timeout_ms=5000)
    request.action.leaves.append(int64(0) * lanes)
    assert session.call(step=request).WhichOneof("kind") == "step"
    log = capfd.readouterr().err
    assert "env.step exceeded 250ms deadline; draining the in-flight operation to completion" in log
    assert "env.step completed after its deadline; result discarded" in log
