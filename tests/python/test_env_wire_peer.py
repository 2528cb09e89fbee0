"""An independent grpcio peer, generated from proto/, against the environment service harness
(`tovrel_env_harness serve`) started as a subprocess: handshake, reset and lane-addressed steps
over the wire exactly as an outside client would send them."""

import importlib
import os
import pathlib
import queue
import subprocess
import sys

import grpc
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("TOVREL_BUILD_DIR", ROOT / "build" / "release"))
HARNESS = BUILD_DIR / "tools" / "tovrel_env_harness"


@pytest.fixture(scope="module")
def pb(wire_pb2):
    """env_pb2 generated from proto/ for this run, reachable as tovrel.env.v1.env_pb2."""
    return wire_pb2


@pytest.fixture
def harness():
    if not HARNESS.exists():
        pytest.skip(f"{HARNESS} is not built (set TOVREL_BUILD_DIR to the build directory)")
    process = subprocess.Popen([str(HARNESS), "serve", "tcp:127.0.0.1:0", "--lanes", "4", "--episode-length", "3"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        line = process.stdout.readline().strip()
        assert line.startswith("listening on "), line
        yield line[len("listening on "):]
    finally:
        process.terminate()
        process.wait(timeout=10)


def test_handshake_reset_and_steps(pb, harness):
    channel = grpc.insecure_channel(harness)
    handshake = channel.unary_unary("/tovrel.env.v1.EnvService/Handshake",
                                    request_serializer=pb.HandshakeRequest.SerializeToString,
                                    response_deserializer=pb.HandshakeResponse.FromString)
    request = pb.HandshakeRequest()
    request.base.protocol_generation = "tovrel-wire-v1"
    request.base.peer_info.component = "python-peer"
    request.base.supported_workflow_editions.append("2026.06-0.1.0-rc.10")
    reply = handshake(request, timeout=10)
    assert reply.base.compatible
    assert "2026.06-0.1.0-rc.10" in reply.base.supported_workflow_editions
    assert reply.base.capabilities.get("subset_step") is not None
    assert reply.env_contract.num_envs == 4
    assert reply.env_contract.spec.HasField("observation_space")

    join = channel.stream_stream("/tovrel.env.v1.EnvService/Join",
                                 request_serializer=pb.JoinRequest.SerializeToString,
                                 response_deserializer=pb.JoinResponse.FromString)
    requests = queue.Queue()
    replies = join(iter(requests.get, None), timeout=30)

    requests.put(pb.JoinRequest(request_id="grpc-req-1", reset=pb.ResetRequest(seeds=[1, 2, 3, 4])))
    reset = next(replies)
    assert reset.request_id == "grpc-req-1" and reset.WhichOneof("kind") == "reset"
    assert len(reset.reset.observation.leaves) == 1

    # Two lane-addressed steps in flight at once; each reply names its own request and lane.
    requests.put(pb.JoinRequest(request_id="grpc-req-2", step=pb.StepRequest(env_indices=[2], timeout_ms=5000)))
    requests.put(pb.JoinRequest(request_id="grpc-req-3", step=pb.StepRequest(env_indices=[0], timeout_ms=5000)))
    steps = {reply.request_id: reply for reply in (next(replies), next(replies))}
    assert set(steps) == {"grpc-req-2", "grpc-req-3"}
    assert list(steps["grpc-req-2"].step.env_indices) == [2]
    assert list(steps["grpc-req-3"].step.env_indices) == [0]
    assert steps["grpc-req-2"].HasField("endpoint_total_ns")

    requests.put(pb.JoinRequest(request_id="grpc-req-4", close=pb.CloseEnvsRequest(reason="client close")))
    closed = next(replies)
    assert closed.WhichOneof("kind") == "close"
    assert sorted(e.env_index for e in closed.close.final_episodes) == [0, 1, 2, 3]
    assert all(e.truncated for e in closed.close.final_episodes)
    requests.put(None)
    channel.close()
