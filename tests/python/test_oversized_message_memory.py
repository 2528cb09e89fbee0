"""A Join message over the 256 MiB limit is refused with OUT_OF_RANGE, and the server gives the
memory it took to receive it back, as it does for a message under the limit. The servers run in
child processes (a real PyEnvServer and a real PyModel.serve) whose resident size is read from
/proc; the peer is grpcio, which sends any size."""

import pathlib
import subprocess
import sys
import time

import grpc
import pytest

SUPPORT = pathlib.Path(__file__).resolve().parent / "support"
LIMIT = 268435456
pytestmark = pytest.mark.skipif(not pathlib.Path("/proc/self/status").exists(), reason="needs /proc")


def resident_mib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    raise AssertionError("no VmRSS")


def start_server(kind, socket_path):
    if kind == "env":
        args = [SUPPORT / "serve_env.py", "cartpole", f"unix://{socket_path}"]
    else:
        args = [SUPPORT / "serve_model_for_client.py", "cartpole", f"unix://{socket_path}", "/dev/null"]
    process = subprocess.Popen([sys.executable, *map(str, args)], stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 60
    while not socket_path.exists():
        assert process.poll() is None and time.monotonic() < deadline, "the server did not start"
        time.sleep(0.05)
    return process


def refused_code(join, message):
    """The status that ends a Join call sending `message`; a call that finds the previous
    session still ending (the server lets it go just after its status went out) is sent again."""
    deadline = time.monotonic() + 30
    while True:
        with pytest.raises(grpc.RpcError) as refused:
            list(join(iter([message])))
        code = refused.value.code()
        if code != grpc.StatusCode.FAILED_PRECONDITION or time.monotonic() > deadline:
            return code
        time.sleep(0.05)


@pytest.mark.parametrize("kind, service", [("env", "tovrel.env.v1.EnvService"),
                                           ("model", "tovrel.model.v1.ModelService")])
def test_refused_oversized_join_messages_give_their_memory_back(tmp_path, kind, service):
    socket_path = tmp_path / "server.sock"
    process = start_server(kind, socket_path)
    options = [("grpc.max_send_message_length", -1), ("grpc.max_receive_message_length", -1)]
    oversized = b"\x07" * (LIMIT + (44 << 20))  # 300 MiB
    try:
        with grpc.insecure_channel(f"unix:{socket_path}", options=options) as channel:
            join = channel.stream_stream(f"/{service}/Join")
            grpc.channel_ready_future(channel).result(timeout=60)
            baseline = resident_mib(process.pid)
            for _ in range(3):
                assert refused_code(join, oversized) == grpc.StatusCode.OUT_OF_RANGE
            # Each message held 300 MiB while it arrived; none of it stays.
            deadline = time.monotonic() + 20
            while resident_mib(process.pid) - baseline > 150 and time.monotonic() < deadline:
                time.sleep(0.2)
            grown = resident_mib(process.pid) - baseline
            assert grown < 150, f"the server stayed {grown:.0f} MiB larger"
    finally:
        process.kill()
        process.wait(timeout=30)
