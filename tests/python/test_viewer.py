"""PyViewer: argument conversion, the answers after close(), and the page's routes over a
real loopback socket with PNG and JPEG frames decoded by Pillow."""

import io
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from PIL import Image

from tovrel._tovrel import PyViewer
from polling import wait_until
from viewer_fixtures import free_port, open_http_viewer, request, thread_names

FRESH_HUD = (
    b'{"chunk_len":0,"chunk_pos":0,"elapsed_s":0.0,"env_ms":0.0,"episode":0,"episodes":0,"fps":0.0,'
    b'"height":0,"model_ms":0.0,"outcome":"","reward":0.0,"seed":-1,"sps":0.0,"step":0,"width":0}'
)


def test_signatures_and_registration():
    import tovrel._tovrel as module

    assert module.__all__.index("PyViewer") == module.__all__.index("PyVectorEnvClient") + 1
    assert PyViewer.__text_signature__ == "(terminal=True, http_port=None, fps=30, format=None, quality=75)"
    assert PyViewer.feed_frame.__text_signature__ == "($self, buf, width, height, channels)"
    assert PyViewer.set_sources.__doc__ == "Declare the selectable camera labels and the initial selection index."


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"http_port": 70000}, OverflowError),
        ({"quality": 256}, OverflowError),
        ({"fps": -1}, OverflowError),
        ({"fps": 2**32}, OverflowError),
        ({"terminal": 1}, TypeError),
        ({"format": b"png"}, TypeError),
        ({"http_port": "80"}, TypeError),
    ],
)
def test_constructor_refuses_bad_arguments(kwargs, error):
    with pytest.raises(error):
        PyViewer(**kwargs)


def test_viewer_without_backends_accepts_every_call_and_answers_empty_after_close():
    viewer = PyViewer(terminal=False)
    assert viewer.warnings() == []
    assert viewer.wants_frame() is True
    viewer.feed_frame(bytes(4 * 2 * 3), 4, 2, 3)
    assert viewer.wants_frame() is False
    viewer.feed_frame(bytearray(3), 1, 1, 3)
    viewer.feed_frame([1, 2, 3], 1, 1, 3)
    viewer.feed_frame(np.zeros(12, dtype=np.uint8), 2, 2, 3)
    viewer.feed_hud(3, 1.5, "running")
    viewer.set_sources(["front", "wrist"], 5)
    assert viewer.selected_source() == "wrist"
    viewer.set_sources(("a",), 0)
    assert viewer.selected_source() == "a"
    viewer.set_sources([], 0)
    assert viewer.selected_source() is None
    assert viewer.should_quit() is False
    assert viewer.take_skip() is False
    viewer.close()
    assert viewer.wants_frame() is False
    assert viewer.should_quit() is False
    assert viewer.take_skip() is False
    assert viewer.selected_source() is None
    assert viewer.warnings() == []
    assert viewer.feed_frame(bytes(3), 1, 1, 3) is None
    assert viewer.feed_hud(1, 0.0, "") is None
    assert viewer.set_sources(["x"], 0) is None
    assert viewer.selected_source() is None
    assert viewer.close() is None


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda v: v.set_sources("front", 0), TypeError),
        (lambda v: v.set_sources(["a"], -1), OverflowError),
        (lambda v: v.set_sources([1], 0), TypeError),
        (lambda v: v.feed_frame(np.zeros((2, 2, 3), dtype=np.uint8), 2, 2, 3), TypeError),
        (lambda v: v.feed_frame("abc", 1, 1, 3), TypeError),
        (lambda v: v.feed_frame([1, 2, 256], 1, 1, 3), OverflowError),
        (lambda v: v.feed_frame(b"abc", 2**32, 1, 3), OverflowError),
        (lambda v: v.feed_hud(1, 0.0), TypeError),
        (lambda v: v.feed_hud(2**63, 0.0, ""), OverflowError),
        (lambda v: v.feed_hud(1, "x", ""), TypeError),
        (lambda v: v.feed_hud(1, 0.0, "", width=-1), OverflowError),
        (lambda v: v.feed_hud(1, 0.0, "", unknown=1), TypeError),
    ],
)
def test_methods_refuse_bad_arguments(call, error):
    viewer = PyViewer(terminal=False)
    with pytest.raises(error):
        call(viewer)
    viewer.close()


def test_a_frame_array_of_several_dimensions_is_refused_with_the_way_to_pass_it():
    viewer = PyViewer(terminal=False)
    frame = np.zeros((2, 2, 3), dtype=np.uint8)
    # numpy's own "only integer scalar arrays can be converted to a scalar index" said nothing useful.
    with pytest.raises(TypeError, match=r"^buf is a 3-dimensional array; pass its bytes \(frame\.tobytes\(\)\)"):
        viewer.feed_frame(frame, 2, 2, 3)
    viewer.feed_frame(frame.tobytes(), 2, 2, 3)
    viewer.close()


def test_fresh_routes_and_selection():
    viewer, port = open_http_viewer(format="png")
    try:
        status, headers, body = request(port, "/hud.json")
        assert (status, body) == (200, FRESH_HUD)
        assert headers["Content-Type"] == "application/json"
        assert headers["Connection"] == "close"
        assert request(port, "/FRAME")[0::2] == (404, b"not found")
        assert request(port, "/frame")[0::2] == (200, b"")
        assert request(port, "/frame")[1]["Content-Type"] == "image/png"
        viewer.set_sources(["a", "b"], 0)
        assert request(port, "/select?x=0&i=1")[2] == b'{"ok":true}'
        assert request(port, "/sources.json")[2] == b'{"selected":1,"sources":["a","b"]}'
        assert viewer.selected_source() == "b"
        viewer.feed_hud(3, 1.5, "running", seed=7, chunk_pos=2, chunk_len=8, model_ms=0.25)
        hud = request(port, "/hud.json")[2]
        assert b'"seed":7' in hud and b'"chunk_pos":2' in hud and b'"chunk_len":8' in hud
        assert b'"model_ms":0.25' in hud and b'"outcome":"running"' in hud and b'"step":3' in hud
        viewer.feed_hud(3, 1.5, "running")
        assert b'"seed":-1' in request(port, "/hud.json")[2]
        request(port, "/skip")
        request(port, "/skip", method="POST", body=b"{}")
        assert viewer.take_skip() is True
        assert viewer.take_skip() is False
    finally:
        viewer.close()


def test_png_frames_come_back_exactly_and_two_channel_frames_are_dropped():
    viewer, port = open_http_viewer(format="PNG", fps=1000)
    try:
        pixels = bytes(range(24))  # 4 x 2 RGB
        viewer.feed_frame(pixels, 4, 2, 3)
        status, headers, body = request(port, "/frame?t=1")
        assert headers["Content-Type"] == "image/png"
        image = Image.open(io.BytesIO(body))
        assert (image.mode, image.size) == ("RGB", (4, 2))
        assert image.tobytes() == pixels
        while not viewer.wants_frame():
            pass
        viewer.feed_frame(bytes(16), 4, 2, 2)
        assert request(port, "/frame")[2] == body  # the previous frame stays
        while not viewer.wants_frame():
            pass
        viewer.feed_frame(bytes([9, 200]), 2, 1, 1)
        assert Image.open(io.BytesIO(request(port, "/frame")[2])).tobytes() == bytes([9, 9, 9, 200, 200, 200])
    finally:
        viewer.close()


@pytest.mark.parametrize("fmt", ["jpeg", "jpg", None, "pngx"])
def test_other_formats_serve_jpeg(fmt):
    viewer, port = open_http_viewer(format=fmt, quality=90)
    try:
        viewer.feed_frame(bytes([200, 40, 90] * 64), 8, 8, 3)
        status, headers, body = request(port, "/frame")
        assert headers["Content-Type"] == "image/jpeg"
        image = Image.open(io.BytesIO(body))
        assert (image.format, image.size) == ("JPEG", (8, 8))
        r, g, b = image.getpixel((3, 3))
        assert abs(r - 200) < 6 and abs(g - 40) < 6 and abs(b - 90) < 6
    finally:
        viewer.close()


def test_foreign_host_headers_are_refused():
    viewer, port = open_http_viewer()
    try:
        for host in (f"evil.example:{port}", "127.0.0.1", f"localhost:{port + 1}", ""):
            status, _, _ = request(port, "/skip", host=host)
            assert status == 403, host
        assert viewer.take_skip() is False
        for host in (f"localhost:{port}", f"[::1]:{port}"):
            assert request(port, "/skip", host=host)[0] == 200
        assert viewer.take_skip() is True
    finally:
        viewer.close()


def test_no_tty_and_taken_port_give_two_warnings_and_close_leaves_no_thread():
    blocker, port = open_http_viewer()
    script = textwrap.dedent(
        f"""
        import sys
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from tovrel._tovrel import PyViewer
        from polling import wait_until
        from viewer_fixtures import viewer_threads
        v = PyViewer(http_port={port})
        for w in v.warnings():
            print(w)
        ok, ok_port = PyViewer(terminal=False, http_port=0), None
        print("running:", viewer_threads())
        ok.close()
        v.close()
        wait_until(lambda: not viewer_threads(), what="the viewer's threads to end")
        print("after:", viewer_threads())
        """
    )
    try:
        result = subprocess.run([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, timeout=60)
    finally:
        blocker.close()
    lines = result.stdout.splitlines()
    assert result.returncode == 0, result.stderr
    assert lines[0] == "terminal backend unavailable (stdout not a TTY?)"
    assert lines[1] == f"HTTP backend failed to bind port {port}: Address already in use (os error 98)"
    assert lines[2] == "running: ['tovrel-viewer-h']"
    assert lines[3] == "after: []"


BACKGROUND_JOB = textwrap.dedent(
    """
    import fcntl, json, os, signal, sys, termios
    # This process leads a new session; the pseudo-terminal on its standard input becomes
    # the session's controlling terminal with this process group in the foreground.
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    child = os.fork()
    if child == 0:
        os.setpgid(0, 0)  # a group of its own, as a shell's `&` gives a background job
        from tovrel._tovrel import PyViewer
        viewer = PyViewer(terminal=True)
        sys.stderr.write(json.dumps(viewer.warnings()) + "\\n")
        viewer.close()
        os._exit(0)
    _, status = os.waitpid(child, os.WUNTRACED)
    if os.WIFSTOPPED(status):
        sys.stderr.write("stopped by signal %d\\n" % os.WSTOPSIG(status))
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
    """
)


def test_a_background_job_gets_no_terminal_backend_instead_of_being_stopped():
    import pty
    controller, terminal = pty.openpty()
    try:
        result = subprocess.run([sys.executable, "-c", BACKGROUND_JOB], stdin=terminal, stdout=terminal,
                                stderr=subprocess.PIPE, text=True, start_new_session=True, timeout=60)
    finally:
        os.close(terminal)
        os.close(controller)
    assert result.returncode == 0
    assert result.stderr == '["terminal backend unavailable (stdout not a TTY?)"]\n'


def test_close_joins_the_http_thread_and_frees_the_port():
    viewer, port = open_http_viewer()
    assert "tovrel-viewer-h" in thread_names()
    viewer.close()
    again = PyViewer(terminal=False, http_port=port)  # free as soon as close returns
    assert again.warnings() == []
    again.close()
    wait_until(lambda: "tovrel-viewer-h" not in thread_names(), what="the http threads to end")


def test_releasing_the_last_reference_closes_the_viewer():
    viewer, port = open_http_viewer()
    del viewer
    wait_until(lambda: "tovrel-viewer-h" not in thread_names(), what="the http thread to end")
