"""Waiting for a state the machine reaches in its own time: a busy machine gives no bound on how
soon another thread or process gets there, only that it does."""

import time


def wait_until(condition, timeout=30, interval=0.01, what=None):
    """Returns condition()'s first true value, polled every `interval` seconds; fails the test
    with `what` (a text, or a callable that tells the state then) once `timeout` seconds pass
    without one."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            told = what() if callable(what) else what or condition.__name__
            raise AssertionError(f"not reached within {timeout} s: {told}")
        time.sleep(interval)
