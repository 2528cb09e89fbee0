"""The gRPC routing, health service, size limits and token check of our servers, seen by
an independent peer: grpcio. The server is tools/tovrel_grpc_echo_server, which mounts echo
handlers behind the real routing, limits and listener. Stubs for the real messages are
generated from proto/ with grpc_tools at test time."""

import importlib
import json
import os
import pathlib
import subprocess
import sys

import grpc
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SERVICE_LIMIT = 268435456


def _echo_server_binary():
    explicit = os.environ.get("TOVREL_GRPC_ECHO_SERVER")
    if explicit:
        return pathlib.Path(explicit)
    for config in ("release", "debug", "asan"):
        candidate = ROOT / "build" / config / "tools" / "tovrel_grpc_echo_server"
        if candidate.exists():
            return candidate
    candidates = sorted((ROOT / "build").glob("*/tools/tovrel_grpc_echo_server"))
    return candidates[0] if candidates else None


BINARY = _echo_server_binary()
pytestmark = pytest.mark.skipif(BINARY is None, reason="tovrel_grpc_echo_server is not built")


class EchoServer:
    def __init__(self, tmp_path, mount, token=None):
        self.socket_path = str(tmp_path / "echo.sock")
        self.abstract_name = f"tovrel-echo-{os.getpid()}-{id(self)}"
        args = [str(BINARY), "--tcp", "127.0.0.1:0", "--unix", self.socket_path,
                "--abstract", self.abstract_name, "--mount", mount]
        if token is not None:
            args += ["--token", token]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        self.bound = json.loads(self.process.stdout.readline())

    def targets(self):
        return {
            "tcp": self.bound["tcp"],
            "unix": "unix:" + self.bound["unix"],
            "abstract": "unix-abstract:" + self.bound["abstract"][1:],
        }

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        assert self.process.wait(timeout=20) == 0
        assert self.process.stdout.read().strip() == "stopped"


@pytest.fixture
def env_and_model(tmp_path):
    server = EchoServer(tmp_path, "env,model,health")
    yield server
    server.stop()


@pytest.fixture
def env_only(tmp_path):
    server = EchoServer(tmp_path, "env")
    yield server
    server.stop()


def _code_and_details(call):
    with pytest.raises(grpc.RpcError) as caught:
        call()
    return caught.value.code(), caught.value.details()


@pytest.fixture(scope="module")
def stubs(wire_pb2):
    """Python message classes generated from proto/ for this run."""
    return wire_pb2


@pytest.mark.parametrize("transport", ["tcp", "unix", "abstract"])
def test_routes_answer_by_exact_path_on_every_transport(env_and_model, transport):
    with grpc.insecure_channel(env_and_model.targets()[transport]) as channel:
        for service in ("tovrel.env.v1.EnvService", "tovrel.model.v1.ModelService"):
            reply, call = channel.unary_unary(f"/{service}/Handshake").with_call(b"hello")
            assert reply == b"hello"
            join = channel.stream_stream(f"/{service}/Join")
            assert list(join(iter([b"a", b"", b"ccc"]))) == [b"a", b"", b"ccc"]
        for path in ("/tovrel.env.v1.EnvService/Step", "/tovrel.env.v1.EnvService/handshake",
                     "/tovrel.env.v1.EnvService/Handshake/", "/tovrel.core.v1.Core/Handshake", "/"):
            assert _code_and_details(lambda: channel.unary_unary(path)(b"x")) == (grpc.StatusCode.UNIMPLEMENTED, "")


def test_real_messages_cross_unchanged(env_and_model, stubs):
    request = stubs.HandshakeRequest()
    request.base.protocol_generation = "tovrel-wire-v1"
    request.base.supported_workflow_editions.append("2026.06-0.1.0-rc.10")
    request.base.capabilities["subset_step"] = "1"
    with grpc.insecure_channel(env_and_model.targets()["unix"]) as channel:
        handshake = channel.unary_unary(
            "/tovrel.env.v1.EnvService/Handshake",
            request_serializer=stubs.HandshakeRequest.SerializeToString,
            response_deserializer=stubs.HandshakeRequest.FromString)
        assert handshake(request) == request


def test_a_service_that_is_not_mounted_is_unimplemented(env_only):
    with grpc.insecure_channel(env_only.targets()["tcp"]) as channel:
        assert _code_and_details(lambda: channel.unary_unary("/tovrel.model.v1.ModelService/Join")(b"")) == (
            grpc.StatusCode.UNIMPLEMENTED, "")
        # No health service on an environment server.
        assert _code_and_details(lambda: channel.unary_unary("/grpc.health.v1.Health/Check")(b"")) == (
            grpc.StatusCode.UNIMPLEMENTED, "")


def _health_request(name):
    encoded = name.encode()
    return (b"\x0a" + bytes([len(encoded)]) + encoded) if encoded else b""


def test_health_check_and_watch(env_and_model):
    with grpc.insecure_channel(env_and_model.targets()["tcp"]) as channel:
        check = channel.unary_unary("/grpc.health.v1.Health/Check")
        assert check(_health_request("")) == b"\x08\x01"  # SERVING
        assert _code_and_details(lambda: check(_health_request("tovrel.model.v1.ModelService"))) == (
            grpc.StatusCode.NOT_FOUND, "service not registered")
        watch = channel.unary_stream("/grpc.health.v1.Health/Watch")(_health_request(""))
        assert next(watch) == b"\x08\x01"
        watch.cancel()
        missing = channel.unary_stream("/grpc.health.v1.Health/Watch")(_health_request("nope"))
        assert _code_and_details(lambda: next(missing)) == (grpc.StatusCode.NOT_FOUND, "service not registered")


def test_size_limits_hold_exactly_at_the_boundary(env_and_model):
    options = [("grpc.max_send_message_length", -1), ("grpc.max_receive_message_length", -1)]
    too_large = (f"Error, decoded message length too large: found {SERVICE_LIMIT + 1} bytes, "
                 f"the limit is: {SERVICE_LIMIT} bytes")
    at_limit = b"\x07" * SERVICE_LIMIT
    with grpc.insecure_channel(env_and_model.targets()["unix"], options=options) as channel:
        handshake = channel.unary_unary("/tovrel.env.v1.EnvService/Handshake")
        assert len(handshake(at_limit)) == SERVICE_LIMIT
        assert _code_and_details(lambda: handshake(at_limit + b"\x07")) == (grpc.StatusCode.OUT_OF_RANGE, too_large)

        join = channel.stream_stream("/tovrel.model.v1.ModelService/Join")
        replies = join(iter([at_limit]))
        assert len(next(replies)) == SERVICE_LIMIT
        replies.cancel()
        del at_limit
        failing = join(iter([b"\x07" * (SERVICE_LIMIT + 1)]))
        assert _code_and_details(lambda: next(failing)) == (grpc.StatusCode.OUT_OF_RANGE, too_large)


def test_the_authorization_token_is_checked(tmp_path):
    server = EchoServer(tmp_path, "env", token="s3cret-token")
    try:
        with grpc.insecure_channel(server.targets()["tcp"]) as channel:
            handshake = channel.unary_unary("/tovrel.env.v1.EnvService/Handshake")
            assert handshake(b"x", metadata=[("authorization", "s3cret-token")]) == b"x"
            for metadata in ([], [("authorization", "wrong")], [("authorization", "s3cret-token ")]):
                assert _code_and_details(lambda: handshake(b"x", metadata=metadata)) == (
                    grpc.StatusCode.UNAUTHENTICATED, "invalid token")
    finally:
        server.stop()


def test_shutdown_call_stops_the_server_and_removes_its_socket(tmp_path):
    server = EchoServer(tmp_path, "env")
    with grpc.insecure_channel(server.targets()["unix"]) as channel:
        assert channel.unary_unary("/tovrel.env.v1.EnvService/Shutdown")(b"bye") == b"bye"
    assert server.process.wait(timeout=20) == 0
    assert not pathlib.Path(server.socket_path).exists()
    server.stop()


def test_a_compressing_peer_is_refused(env_only):
    # Messages are never compressed; the server accepts no compression algorithm.
    with grpc.insecure_channel(env_only.targets()["tcp"], compression=grpc.Compression.Gzip) as channel:
        code, details = _code_and_details(lambda: channel.unary_unary("/tovrel.env.v1.EnvService/Handshake")(b"x" * 64))
        assert code == grpc.StatusCode.UNIMPLEMENTED
        assert "gzip" in details
