"""Exits of processes that end while a server still runs, beside busy processes, counting the
ones that do not end cleanly.

Run with the module importable:
    PYTHONPATH=build/release/python python3 bench/python/stress_exits.py [--runs N] [--busy B]
        [--parallel P] [--kinds model-serve,model-client,env-start,local-run]

Each run starts tests/python/exit_with_servers_child.py with one kind: PyModel.serve on a
daemon thread that the process leaves 50 ms later, the same with a PyModelClient connected and
never closed, PyEnvServer.start() never shut down, or a local run on a daemon thread whose
predicts are running on the blocking pool as the interpreter ends. B busy-looping processes (started and
stopped here) load the machine meanwhile, P runs go at once. A run that ends with a signal or a
non-zero status is listed with the end of its error output. Exits 1 when one did.
"""

import argparse
import itertools
import os
import pathlib
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor

CHILD = pathlib.Path(__file__).resolve().parents[2] / "tests" / "python" / "exit_with_servers_child.py"


def run_one(kind):
    result = subprocess.run([sys.executable, str(CHILD), kind], capture_output=True, text=True, timeout=120,
                            stdin=subprocess.DEVNULL)
    return kind, result.returncode, result.stdout, result.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=300)
    parser.add_argument("--busy", type=int, default=10)
    parser.add_argument("--parallel", type=int, default=4)
    parser.add_argument("--kinds", default="model-serve,model-client,env-start,local-run")
    arguments = parser.parse_args()
    kinds = arguments.kinds.split(",")
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(arguments.busy)]
    started = time.monotonic()
    failures = []
    counts = {kind: 0 for kind in kinds}
    try:
        with ThreadPoolExecutor(arguments.parallel) as pool:
            runs = itertools.islice(itertools.cycle(kinds), arguments.runs)
            for kind, returncode, out, err in pool.map(run_one, runs):
                counts[kind] += 1
                if returncode != 0 or out.strip() != "done":
                    failures.append((kind, returncode, err[-600:]))
    finally:
        for process in busy:
            process.kill()
            process.wait()
    for kind, returncode, err in failures:
        print(f"{kind}: exit status {returncode}\n{err}")
    print(f"{arguments.runs} exits ({', '.join(f'{kind} {count}' for kind, count in counts.items())}) beside "
          f"{arguments.busy} busy processes in {time.monotonic() - started:.0f} s: {len(failures)} not clean; "
          f"load average {os.getloadavg()[0]:.1f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
