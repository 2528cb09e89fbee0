"""A process that ends while a server still runs (PyModel.serve on a daemon thread, a
PyModelClient never closed, PyEnvServer.start() never shut down, a local run on a daemon
thread) exits cleanly. Each child
holds the very end of its exit (after the interpreter is gone, before the process ends) until
the test closes its stdin, so the server's native threads run on through the window in which
touching the interpreter or the process's static state crashed. bench/python/stress_exits.py
runs a few hundred such exits beside busy processes."""

import os
import pathlib
import subprocess
import sys
import time

import pytest

SCRIPTS = pathlib.Path(__file__).with_name("exit_with_servers_child.py")


def run_children(kind, count):
    children = [subprocess.Popen([sys.executable, str(SCRIPTS), kind], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env={**os.environ, "HOLD_EXIT": "1"})
                for _ in range(count)]
    results = []
    for child in children:
        try:
            assert child.stdout.readline().strip() == "done"
            time.sleep(0.3)  # the server's threads keep running while the exit is held
            out, err = child.communicate("", timeout=60)
        finally:
            child.kill()
        results.append((child.returncode, err))
    return results


@pytest.mark.parametrize("kind, count", [("model-serve", 10), ("model-client", 3), ("env-start", 3), ("local-run", 5)])
def test_exit_with_a_server_still_running_is_clean(kind, count):
    # The daemon thread blocked in serve crashed about a third of these exits before.
    for returncode, err in run_children(kind, count):
        assert returncode == 0, err
