"""A grpcio ModelService that stands in for a served model in the PyModelClient tests, until
the project's own model server can be started in their place. Built from proto/ only.

usage: model_standin.py STUBS_DIR EDITION MODE LOG_FILE

Serves on a free loopback port and prints "ready 127.0.0.1:<port>". Every request is written
to LOG_FILE (one JSON object a line, flushed) before it is answered. MODE:
  chunk     each predict answers 4 Discrete actions: 10 * <predict number> + 0..3
  cartpole  one action per predict: 1 when the pole's angular velocity > 0, else 0
  late      one action per predict, 10 * <predict number>; the first predict sleeps 1.5 s
  error     every predict answers a ModelError (code 12, "model is cancelled")
  hold      as cartpole, but each predict is answered only once LOG_FILE + ".release" exists
            (at most 60 s later)
  held-chunk  as chunk, each predict answered as hold answers it
  prefixed  every predict answers a ModelError whose text carries the prefix this project's own
            model server writes (code 10, "model error: model env adapter was not resolved")
"""

import json
import os
import struct
import sys
import time
from concurrent import futures

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from tovrel.core.v1 import core_pb2  # noqa: E402
from tovrel.model.v1 import model_pb2  # noqa: E402
from tovrel.spaces.v1 import spaces_pb2  # noqa: E402

EDITION, MODE, LOG = sys.argv[2], sys.argv[3], sys.argv[4]
log_file = open(LOG, "a", buffering=1)


def record(**event):
    log_file.write(json.dumps(event) + "\n")
    log_file.flush()


def discrete(value):
    return spaces_pb2.SpaceValue(leaves=[struct.pack("<q", value)])


def handshake(request, context):
    base = core_pb2.HandshakeResponse(compatible=True, supported_workflow_editions=[EDITION])
    return model_pb2.HandshakeResponse(base=base)


def join(requests, context):
    predicts = 0
    for request in requests:
        kind = request.WhichOneof("kind")
        reply = model_pb2.JoinResponse(request_id=request.request_id)
        if kind == "resolve_adapter":
            op = request.resolve_adapter
            record(kind=kind, request_id=request.request_id, horizon=op.execution_horizon,
                   session_id=op.context.session_id, env_id=op.context.env_id,
                   edition=op.selected_workflow_edition, delivers_history=op.delivers_history)
            reply.resolve_adapter.SetInParent()
        elif kind == "predict":
            op = request.predict
            predicts += 1
            info = op.episode_info[0]
            record(kind=kind, request_id=request.request_id, episode_id=info.episode_id,
                   seed=info.seed if info.HasField("seed") else None)
            if MODE in ("hold", "held-chunk"):
                deadline = time.monotonic() + 60
                while not os.path.exists(LOG + ".release") and time.monotonic() < deadline:
                    time.sleep(0.01)
            if MODE == "late" and predicts == 1:
                time.sleep(1.5)
            if MODE == "error":
                reply.error.code = model_pb2.MODEL_ERROR_CODE_CANCELLED
                reply.error.message = "model is cancelled"
            elif MODE == "prefixed":
                reply.error.code = model_pb2.MODEL_ERROR_CODE_INTERNAL
                reply.error.message = "model error: model env adapter was not resolved"
            elif MODE == "late":
                reply.predict.actions.append(discrete(10 * predicts))
            elif MODE in ("chunk", "held-chunk"):
                reply.predict.actions.extend(discrete(10 * predicts + i) for i in range(4))
            else:
                velocity = struct.unpack("<4f", op.observation.leaves[0])[3]
                reply.predict.actions.append(discrete(1 if velocity > 0 else 0))
        elif kind == "reset_adapter":
            record(kind=kind, request_id=request.request_id, episode_ids=list(request.reset_adapter.episode_ids))
            reply.reset_adapter.SetInParent()
        elif kind == "release_adapter":
            record(kind=kind, request_id=request.request_id, reason=request.release_adapter.reason)
            reply.release_adapter.SetInParent()
        else:
            record(kind=str(kind), request_id=request.request_id)
            reply.error.code = model_pb2.MODEL_ERROR_CODE_UNSUPPORTED
            reply.error.message = f"unsupported request {kind}"
        yield reply


def main():
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
    service = grpc.method_handlers_generic_handler("tovrel.model.v1.ModelService", {
        "Handshake": grpc.unary_unary_rpc_method_handler(
            handshake, request_deserializer=model_pb2.HandshakeRequest.FromString,
            response_serializer=model_pb2.HandshakeResponse.SerializeToString),
        "Join": grpc.stream_stream_rpc_method_handler(
            join, request_deserializer=model_pb2.JoinRequest.FromString,
            response_serializer=model_pb2.JoinResponse.SerializeToString),
    })
    server.add_generic_rpc_handlers((service,))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print(f"ready 127.0.0.1:{port}", flush=True)
    server.wait_for_termination()


if __name__ == "__main__":
    main()
