"""Helpers of the viewer tests: a viewer on a free loopback port, plain HTTP requests with a
chosen Host header, and the names of this process's threads. Child programs import it too, with
this folder put on their path."""

import http.client
import os
import socket

from tovrel._tovrel import PyViewer


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def open_http_viewer(**kwargs):
    """A PyViewer serving the page on a free port (retried if another test took it first)."""
    for _ in range(5):
        port = free_port()
        viewer = PyViewer(terminal=False, http_port=port, **kwargs)
        if not viewer.warnings():
            return viewer, port
        viewer.close()
    raise RuntimeError("no free port for the viewer")


def request(port, path, method="GET", host=None, body=None):
    """(status, headers, body bytes); Host defaults to the loopback address and port."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", host if host is not None else f"127.0.0.1:{port}")
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        response = conn.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        conn.close()


def thread_names():
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                names.append(f.read().strip())
        except FileNotFoundError:
            pass
    return names


def viewer_threads():
    """The names of the viewer's threads still listed. A joined thread can stay listed a moment
    after the join returns (the kernel wakes the joiner before it removes the task), so a test
    waits for the list to empty rather than reading it once."""
    return sorted(name for name in thread_names() if name.startswith("tovrel-viewer"))
