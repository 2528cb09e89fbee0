"""A soak of PyModelClient predicts over reconnecting clients that counts lost replies.

Run with the module importable:
    PYTHONPATH=build/release/python python3 bench/python/soak_model_predicts.py \
        [--predicts N] [--seconds S] [--processes P] [--threads T] [--per-connection C]

A trivial policy is served by PyModel.serve in a child process on a loopback TCP port. P client
processes of T threads each (one PyModelClient per thread) loop until N predicts were made in
all or S seconds passed: connect, reset, C predicts (a reset every 50), close, drop, and connect
again. The server answers at once, so a predict that gets no reply within the request time-out
(10 s) is a lost reply; every other failure is counted apart, and each is listed with its time
and client. Beside them run a grpcio Handshake probe of the server every 50 ms and a watch on
this process's own 50 ms sleeps, so a loss can be told apart from a server or a whole machine
that stood still. Bounded in count and in time, loopback only. Prints the counts, the rate and
the load average; exits 1 when a reply was lost.
"""

import argparse
import multiprocessing
import os
import socket
import subprocess
import sys
import threading
import time
import types

SERVE = """
import sys
from tovrel import _tovrel
_tovrel.PyModel(lambda obs, context: 0).serve("tcp://" + sys.argv[1])
"""

REQUEST_TIMEOUT = 10.0


def free_address():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return f"127.0.0.1:{probe.getsockname()[1]}"


def contract():
    import gymnasium as gym
    import tovrel

    env = gym.make("CartPole-v1")
    return types.SimpleNamespace(
        id="CartPole-v1", num_envs=1, render_mode=None, metadata=None,
        observation_space=tovrel.space_spec_from_gym_space(env.observation_space),
        action_space=tovrel.space_spec_from_gym_space(env.action_space))


def client_process(index, address, threads, per_connection, quota, started, stop_at, results):
    import numpy as np
    import tovrel

    route = contract()
    observation = np.zeros(4, np.float32)
    counts = {"predicts": 0, "lost": 0, "other_errors": 0, "connections": 0}
    events = []  # (seconds since the start, what)
    lock = threading.Lock()

    def note(field, what=None):
        with lock:
            counts[field] += 1
            if what is not None:
                events.append((time.monotonic() - started, f"process {index} thread {threading.get_ident()}: {what}"))

    def client_loop(share):
        done = 0
        while done < share and time.monotonic() < stop_at:
            try:
                client = tovrel.PyModelClient(address, route, connect_timeout_seconds=30,
                                              request_timeout_seconds=REQUEST_TIMEOUT)
            except Exception as error:  # noqa: BLE001 - counted and reported
                note("other_errors", f"connect: {type(error).__name__}: {error}")
                time.sleep(0.05)
                continue
            note("connections")
            try:
                client.reset(done)
                for step in range(per_connection):
                    if done >= share or time.monotonic() >= stop_at:
                        break
                    if step and step % 50 == 0:
                        client.reset()
                    done += 1
                    try:
                        client.predict(observation)
                        note("predicts")
                    except TimeoutError as error:
                        note("lost", f"lost: {error}")
                    except Exception as error:  # noqa: BLE001 - counted and reported
                        note("other_errors", f"predict: {type(error).__name__}: {error}")
                client.close()
            except Exception as error:  # noqa: BLE001 - counted and reported
                note("other_errors", f"reset or close: {type(error).__name__}: {error}")
            del client

    workers = [threading.Thread(target=client_loop, args=(quota // threads + (i < quota % threads),))
               for i in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    counts["events"] = events
    results.put(counts)


def probe_server(address, stop, stalls):
    """Handshakes with the server every 50 ms from a grpcio client of this process, and keeps
    each one that took over 2 s: a server that stops answering shows here, a client that stops
    reading its replies does not."""
    import grpc

    channel = grpc.insecure_channel(address)
    call = channel.unary_unary("/tovrel.model.v1.ModelService/Handshake")
    slowest = 0.0
    while not stop.is_set():
        started = time.monotonic()
        try:
            call(b"", timeout=60)
        except grpc.RpcError:
            pass
        took = time.monotonic() - started
        slowest = max(slowest, took)
        if took > 2.0:
            stalls.append((started, took))
        stop.wait(0.05)
    stalls.append((None, slowest))
    channel.close()


def watch_own_sleeps(stop, overruns):
    """Sleeps 50 ms at a time and keeps each sleep that overran by over 2 s: when this process
    too stood still, the whole machine did, not just one side of the soak."""
    while not stop.is_set():
        started = time.monotonic()
        stop.wait(0.05)
        late = time.monotonic() - started - 0.05
        if late > 2.0:
            overruns.append((started, late))


def wait_for_server(address, deadline):
    import tovrel

    route = contract()
    while True:
        try:
            tovrel.PyModelClient(address, route).close()
            return
        except ConnectionError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--predicts", type=int, default=1_000_000)
    parser.add_argument("--seconds", type=float, default=1200.0)
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--per-connection", type=int, default=500)
    args = parser.parse_args()

    address = free_address()
    server = subprocess.Popen([sys.executable, "-c", SERVE, address], env={**os.environ, "TOVREL_LOG": "warn"})
    try:
        wait_for_server(address, time.monotonic() + 60)
        context = multiprocessing.get_context("spawn")
        results = context.Queue()
        started = time.monotonic()
        stop_at = started + args.seconds
        clients = args.processes * args.threads
        quotas = [args.predicts // args.processes + (i < args.predicts % args.processes) for i in range(args.processes)]
        processes = [context.Process(target=client_process,
                                     args=(index, address, args.threads, args.per_connection, quota, started, stop_at,
                                           results))
                     for index, quota in enumerate(quotas)]
        for process in processes:
            process.start()
        stop_probe = threading.Event()
        stalls = []
        prober = threading.Thread(target=probe_server, args=(address, stop_probe, stalls))
        prober.start()
        overruns = []
        sleeper = threading.Thread(target=watch_own_sleeps, args=(stop_probe, overruns))
        sleeper.start()
        totals = {"predicts": 0, "lost": 0, "other_errors": 0, "connections": 0}
        errors = []
        for _ in processes:
            counts = results.get(timeout=args.seconds + 120)
            errors += counts.pop("events")
            for key in totals:
                totals[key] += counts[key]
        for process in processes:
            process.join(timeout=60)
        stop_probe.set()
        prober.join()
        sleeper.join()
        elapsed = time.monotonic() - started
    finally:
        server.kill()
        server.wait()
    print(f"{clients} reconnecting clients ({args.processes} processes x {args.threads} threads), "
          f"{args.per_connection} predicts per connection")
    print(f"predicts {totals['predicts']}  connections {totals['connections']}  lost replies {totals['lost']}  "
          f"other errors {totals['other_errors']}  in {elapsed:.1f} s ({totals['predicts'] / elapsed:.0f} predicts/s)")
    slowest = stalls.pop()[1] if stalls and stalls[-1][0] is None else 0.0
    print(f"server probe (grpcio Handshake every 50 ms): slowest {slowest:.2f} s; over 2 s: "
          + (", ".join(f"{took:.1f} s at {at - started:.1f} s" for at, took in stalls) or "none"))
    print("this process's 50 ms sleeps, overrun by over 2 s: "
          + (", ".join(f"{late:.1f} s at {at - started:.1f} s" for at, late in overruns) or "none"))
    errors.sort()
    for at, line in errors[:40]:
        print(f"  {at:8.2f} s  {line}")
    if len(errors) > 40:
        print(f"  ... {len(errors) - 40} more, the last at {errors[-1][0]:.2f} s")
    print(f"load average {' '.join(f'{load:.2f}' for load in os.getloadavg())} "
          "(shared machine: other builds and tests run at the same time)")
    sys.exit(1 if totals["lost"] else 0)


if __name__ == "__main__":
    main()
