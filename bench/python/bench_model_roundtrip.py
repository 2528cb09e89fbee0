"""Predict round trips through the model server, beside the floors, measured in one run.

Run with the module importable:
    PYTHONPATH=build/release/python python3 bench/python/bench_model_roundtrip.py [--seconds S]

Every server runs in a child process and is reached over a Unix socket:
  - the floors: a grpcio bidirectional echo of 16 bytes (the same Python client machinery as the
    model rows, no tovrel in between) and the synchronous gRPC C++ echo of bench_grpc (the p50 of
    its own run) when a build has it;
  - a trivial policy (returns action 0 for a CartPole-v1 observation) served by PyModel.serve,
    one predict in flight on a Join stream driven by a grpcio client generated from proto/.
Times are medians of per-call samples taken after a warm-up; ratios compare figures of this
run. The machine may be shared: the load average is printed with the figures.
"""

import argparse
import os
import pathlib
import queue
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE))

from bench_env_roundtrip import ChildServer, cpp_floor, grpcio_floor, median_call  # noqa: E402

SERVE = """
import sys
from tovrel import _tovrel
print("starting", flush=True)
_tovrel.PyModel(lambda obs, context: 0).serve("unix://" + sys.argv[1], _tovrel.ServeOptions(allow_remote_shutdown=True))
"""


def generated_messages(out):
    from grpc_tools import protoc
    import grpc_tools
    import tovrel

    well_known = pathlib.Path(grpc_tools.__file__).parent / "_proto"
    protos = [str(p.relative_to(ROOT / "proto")) for p in (ROOT / "proto").rglob("*.proto")]
    if protoc.main(["protoc", f"-I{ROOT / 'proto'}", f"-I{well_known}", f"--python_out={out}"] + protos) != 0:
        raise RuntimeError("protoc failed")
    tovrel.__path__.append(str(pathlib.Path(out) / "tovrel"))
    import importlib
    return (importlib.import_module("tovrel.model.v1.model_pb2"), importlib.import_module("tovrel.core.v1.core_pb2"),
            importlib.import_module("tovrel.spaces.v1.spaces_pb2"))


def model_round_trip(path, seconds, server_pid, pb, core, spaces):
    import grpc

    channel = grpc.insecure_channel(f"unix://{path}")
    grpc.channel_ready_future(channel).result(timeout=30)
    join = channel.stream_stream("/tovrel.model.v1.ModelService/Join",
                                 request_serializer=pb.JoinRequest.SerializeToString,
                                 response_deserializer=pb.JoinResponse.FromString)
    outgoing = queue.SimpleQueue()
    replies = join(iter(outgoing.get, None))
    spec = core.EnvSpec(id="CartPole-v1")
    spec.observation_space.dtype = spaces.DTYPE_FLOAT32
    spec.observation_space.shape.append(4)
    spec.observation_space.box.unbounded = True
    spec.action_space.dtype = spaces.DTYPE_INT64
    spec.action_space.discrete.n = 2
    context = pb.AdapterContext(session_id="bench", env_id="cart", request_id="r")
    outgoing.put(pb.JoinRequest(request_id="r", resolve_adapter=pb.ResolveAdapterRequest(
        context=context, env_spec=spec, execution_horizon=1)))
    resolved = next(replies)
    if resolved.WhichOneof("kind") != "resolve_adapter":
        raise RuntimeError(f"resolve failed: {resolved}")
    request = pb.PredictRequest(context=context, episode_info=[pb.EpisodeInfo(episode_id="ep")], step=0)
    request.observation.leaves.append(np.zeros(4, "<f4").tobytes())
    message = pb.JoinRequest(request_id="p", predict=request)

    def round_trip():
        outgoing.put(message)
        reply = next(replies)
        if reply.WhichOneof("kind") != "predict":
            raise RuntimeError(f"predict failed: {reply}")

    per_call = median_call(round_trip, seconds, pids=[server_pid], label="model predict")
    outgoing.put(None)
    channel.close()
    return per_call


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=3.0)
    seconds = parser.parse_args().seconds
    with tempfile.TemporaryDirectory() as scratch:
        pb, core, spaces = generated_messages(scratch)
        echo_path = os.path.join(scratch, "echo.sock")
        with ChildServer("echo", echo_path) as server:
            _, grpcio_stream = grpcio_floor(echo_path, seconds, server.pid)
        native_floor = cpp_floor()

        model_path = os.path.join(scratch, "model.sock")
        child = subprocess.Popen([sys.executable, "-c", SERVE, model_path], stdout=subprocess.PIPE, text=True,
                                 env=os.environ.copy())
        try:
            child.stdout.readline()
            deadline = time.monotonic() + 30
            while not os.path.exists(model_path) and time.monotonic() < deadline:
                time.sleep(0.01)
            predict = model_round_trip(model_path, seconds, child.pid, pb, core, spaces)
        finally:
            child.kill()
            child.wait()

    rows = [("grpcio bidi echo 16 B (same client machinery)", grpcio_stream)]
    if native_floor is not None:
        rows.append(("gRPC C++ synchronous echo 16 B (bench_grpc)", native_floor))
    rows.append(("model server predict, trivial policy, grpcio client", predict))
    for label, value in rows:
        print(f"{label:<56} {value * 1e6:9.1f} us")
    print(f"predict / grpcio echo floor: {predict / grpcio_stream:.2f}x")
    if native_floor is not None:
        print(f"predict / gRPC C++ sync echo floor: {predict / native_floor:.2f}x")
    print(f"load average {' '.join(f'{load:.2f}' for load in os.getloadavg())} "
          "(shared machine: other builds and tests run at the same time)")


if __name__ == "__main__":
    main()
