"""A 1000x1000x3 uint8 observation per step through a served environment, against the same
run's gRPC echo of the same 3,000,000 bytes.

Run with the module importable:
    PYTHONPATH=build/release/python python3 bench/python/bench_large_observation.py [--seconds S] [--rounds R]

Both servers run in child processes reached over Unix sockets (env_bench_server.py): the floor
is a grpcio echo of the frame's bytes (unary call and bidirectional stream; the faster counts),
the row a PyEnvServer over one environment whose observation is a fresh 3 MB frame every step,
stepped by a PyEnvClient that receives, decodes and hands back the frame as a `Tensor`. Beside
them stands numpy.copy of one frame: the price of the one copy the client makes when it decodes
the frame into storage of its own, and the client's CPU time and minor page faults per step
(fresh pages for the decoded frame show there, not in the copy). The rows are measured `rounds` times, interleaved, and
reported as medians of their per-call medians; the ratio is taken within each round.
"""

import argparse
import os
import resource
import statistics
import sys
import tempfile

import numpy as np

from bench_env_roundtrip import ChildServer, grpcio_floor, median_call, tovrel_single

FRAME = (1000, 1000, 3)


def client_costs(address, steps=200):
    """CPU time (all threads of this process, the client) and minor page faults per step."""
    from tovrel import PyEnvClient

    client = PyEnvClient(address)
    client.reset(seeds=[0])
    for _ in range(20):
        client.step(0)
    before = resource.getrusage(resource.RUSAGE_SELF)
    for _ in range(steps):
        client.step(0)
    after = resource.getrusage(resource.RUSAGE_SELF)
    client.close()
    cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    return cpu / steps, (after.ru_minflt - before.ru_minflt) / steps


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=2.0, help="sampling time per row and round")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved measurements of each row")
    arguments = parser.parse_args()
    frame_bytes = int(np.prod(FRAME))
    echoes, steps, ratios = [], [], []
    with tempfile.TemporaryDirectory(prefix="tovrel-bench-") as directory:
        echo_path = os.path.join(directory, "echo.sock")
        address = f"unix://{directory}/image1000.sock"
        with ChildServer("echo", echo_path) as echo, ChildServer("tovrel", "image1000", address) as served:
            for _ in range(arguments.rounds):
                echo_time = min(grpcio_floor(echo_path, arguments.seconds, echo.pid, frame_bytes, "grpcio 3 MB"))
                step_time = tovrel_single(address, arguments.seconds, served.pid, "tovrel 1000x1000x3 step")
                echoes.append(echo_time)
                steps.append(step_time)
                ratios.append(step_time / echo_time)
            cpu, faults = client_costs(address)
    frame = np.zeros(FRAME, np.uint8)
    copy = median_call(lambda: np.copy(frame), 1.0, warmup=20)

    print(f"load average {' '.join(f'{load:.2f}' for load in os.getloadavg())} "
          "(a shared machine: figures are noisy)")
    echo, step = statistics.median(echoes), statistics.median(steps)
    print(f"{'grpcio echo of 3,000,000 bytes':<52} {echo * 1e3:8.3f} ms  "
          f"(rounds: {', '.join(f'{t * 1e3:.3f}' for t in echoes)})")
    print(f"{'tovrel step, 1000x1000x3 uint8 observation':<52} {step * 1e3:8.3f} ms  "
          f"(rounds: {', '.join(f'{t * 1e3:.3f}' for t in steps)})")
    print(f"{'  client CPU per step (all its threads)':<52} {cpu * 1e3:8.3f} ms  ({faults:.0f} minor page faults)")
    print(f"{'numpy.copy of one 1000x1000x3 frame':<52} {copy * 1e3:8.3f} ms")
    print()
    print(f"1000x1000x3 step / grpcio echo of its bytes: {statistics.median(ratios):6.3f}x  "
          f"(rounds: {', '.join(f'{r:.3f}' for r in ratios)})")
    print(f"one frame copy / the step:                   {copy / step:6.3f}")


if __name__ == "__main__":
    sys.exit(main())
