"""A soak of environment-session hand-offs: one client after another on one served environment,
each connecting the moment the previous client's close returned, on a loaded machine.

Run with the module importable:
    PYTHONPATH=build/release/python python3 bench/python/soak_env_hand_offs.py \
        [--hand-offs N] [--busy B] [--transport tcp|unix]

A one-environment PyEnvServer (CartPole) runs in a child process; B busy processes (default:
one per CPU) keep the machine loaded. Each hand-off resets and steps a PyEnvClient once and
closes it; the next client makes its first call the moment that close returned. By default the
next client is connected (and handshaken) while the previous one still holds the session, the
tightest hand-off; with --fresh it connects only after the close. A client the server refuses
("environment already has an active Join session") counts as a failed hand-off, and so does any
other error; each is listed with its index and text. Prints the counts, the hand-off rate and
the load average; exits 1 when any hand-off failed. The suite runs a short version
(tests/python/test_env_client.py).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

SERVE = """
import sys
import gymnasium as gym
from tovrel._tovrel import PyEnvServer
server = PyEnvServer(gym.make("CartPole-v1"), sys.argv[1])
print("ready", server.address(), flush=True)
server.serve()
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hand-offs", type=int, default=400)
    parser.add_argument("--busy", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--transport", choices=["tcp", "unix"], default="tcp")
    parser.add_argument("--fresh", action="store_true", help="connect each client only after the close")
    arguments = parser.parse_args()

    from tovrel._tovrel import PyEnvClient

    with tempfile.TemporaryDirectory() as directory:
        address = "tcp://127.0.0.1:0" if arguments.transport == "tcp" else f"unix://{directory}/env.sock"
        server = subprocess.Popen([sys.executable, "-c", SERVE, address], stdout=subprocess.PIPE, text=True,
                                  env=dict(os.environ, TOVREL_LOG="warn"))
        busy = []
        try:
            line = server.stdout.readline().strip()
            if not line.startswith("ready "):
                print(f"server did not start: {line!r}", file=sys.stderr)
                return 2
            address = line[len("ready "):]
            busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(arguments.busy)]
            failures = []
            started = time.monotonic()
            def connect():
                return PyEnvClient(address, connect_timeout_seconds=30, request_timeout_seconds=30)

            client = None
            for hand_off in range(arguments.hand_offs):
                try:
                    following = None if arguments.fresh or client is None else connect()
                    if client is not None:
                        client.close()
                    client = following or connect()
                    client.reset(seeds=[hand_off])
                    client.step(0)
                except Exception as error:  # noqa: BLE001 - every failure is counted and listed
                    failures.append((hand_off, f"{type(error).__name__}: {error}"))
                    client = None
            if client is not None:
                client.close()
            elapsed = time.monotonic() - started
        finally:
            for process in busy:
                process.kill()
                process.wait()
            server.terminate()
            server.wait(timeout=30)

    for hand_off, text in failures:
        print(f"hand-off {hand_off}: {text}")
    load = os.getloadavg()[0]
    mode = "fresh connects" if arguments.fresh else "connected ahead"
    print(f"{arguments.hand_offs} hand-offs ({arguments.transport}, {mode}, {arguments.busy} busy processes): "
          f"{len(failures)} failed, {arguments.hand_offs / elapsed:.1f}/s, load average {load:.1f}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
