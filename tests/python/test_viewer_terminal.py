"""The terminal backend in a real pseudo-terminal: a tmux pane of 100 x 30 runs a viewer,
the screen is read back with capture-pane, the raw bytes the program wrote with pipe-pane,
and keys are typed with send-keys."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

pytestmark = pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")

PROGRAM = textwrap.dedent(
    """
    import json, os, sys, time
    from tovrel._tovrel import PyViewer

    work = sys.argv[1]
    sys.path.insert(0, sys.argv[2])
    from polling import wait_until
    from viewer_fixtures import viewer_threads

    def log(event):
        with open(os.path.join(work, "events"), "a") as f:
            f.write(event + "\\n")

    while not os.path.exists(os.path.join(work, "go")):
        time.sleep(0.02)
    viewer = PyViewer(fps=1000)
    log("warnings " + json.dumps(viewer.warnings()))
    viewer.set_sources(["front", "wrist"], 0)
    viewer.feed_hud(7, 1.5, "", model_ms=3.3, env_ms=12)
    red = bytes([255, 0, 0]) * (32 * 16)
    viewer.feed_frame(red, 32, 16, 3)
    time.sleep(0.3)
    viewer.feed_frame(red, 32, 16, 3)
    log("fed")
    selected = viewer.selected_source()
    deadline = time.monotonic() + 60
    while not viewer.should_quit() and time.monotonic() < deadline:
        if viewer.take_skip():
            log("skip")
        if viewer.selected_source() != selected:
            selected = viewer.selected_source()
            log("selected " + selected)
        time.sleep(0.02)
    log("quit %s" % viewer.should_quit())
    viewer.close()
    try:
        wait_until(lambda: not viewer_threads(), what="the viewer's threads to end")
    finally:
        log("threads " + json.dumps(viewer_threads()))
    """
)


class Pane:
    """One tmux server on its own socket with one 100 x 30 pane running the program."""

    def __init__(self, tmp_path, command_prefix):
        self.work = tmp_path
        self.socket = str(tmp_path / f"tmux-{uuid.uuid4().hex[:8]}")
        (tmp_path / "program.py").write_text(PROGRAM)
        env = dict(os.environ)
        self.env = env
        tests = pathlib.Path(__file__).resolve().parent
        command = " ".join(command_prefix + [sys.executable, str(tmp_path / "program.py"), str(tmp_path), str(tests)])
        self.tmux("-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", "30", "-s", "viewer", command)
        self.tmux("set-option", "-t", "viewer", "remain-on-exit", "on")
        self.tmux("pipe-pane", "-o", "-t", "viewer", f"cat >> {tmp_path / 'raw'}")
        (tmp_path / "go").touch()

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], check=True, env=self.env, stdout=subprocess.PIPE,
                              text=True, timeout=30).stdout

    def rows(self):
        return self.tmux("capture-pane", "-p", "-t", "viewer").split("\n")

    def alternate_on(self):
        return self.tmux("display-message", "-p", "-t", "viewer", "#{alternate_on}").strip()

    def events(self):
        path = self.work / "events"
        return path.read_text().splitlines() if path.exists() else []

    def raw(self):
        path = self.work / "raw"
        return path.read_bytes() if path.exists() else b""

    def wait_for(self, predicate, what, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return
            time.sleep(0.05)
        raise AssertionError(f"timed out waiting for {what}; events={self.events()} rows={self.rows()[-3:]}")

    def close(self):
        subprocess.run(["tmux", "-S", self.socket, "kill-server"], env=self.env, timeout=30)


@pytest.fixture
def pane_factory(tmp_path):
    panes = []

    def make(prefix):
        pane = Pane(tmp_path, prefix)
        panes.append(pane)
        return pane

    yield make
    for pane in panes:
        pane.close()


HUD = "step 7  |  model 3.3ms  env 12ms  0.0sps  |  R +1.50"


def test_half_blocks_layout_keys_resize_and_restore(pane_factory):
    pane = pane_factory([])  # inside tmux: half blocks
    pane.wait_for(lambda: "fed" in pane.events(), "the frames")
    assert pane.events()[0] == "warnings []"
    pane.wait_for(lambda: len(pane.rows()) >= 30 and pane.rows()[29] == HUD, "the HUD on row 30")
    rows = pane.rows()
    assert "[front]" in rows[28] and "wrist" in rows[28] and "n skip ep" in rows[28] and "q quit" in rows[28]
    assert rows[0].startswith("\u2580" * 32)  # 32 x 16 pixels: 32 columns, 8 text rows
    assert rows[8] == ""
    assert pane.alternate_on() == "1"

    raw = pane.raw()
    assert raw.startswith(b"\x1b[?1049h\x1b[?25l")
    assert b"\x1b[30;1H\x1b[2K\x1b[2m" + HUD.encode() + b"\x1b[0m" in raw
    assert b"\x1b[29;1H\x1b[2K\x1b[1m[front]\x1b[0m  wrist  \x1b[2m   \xc2\xb7  n skip ep  \xc2\xb7  q quit\x1b[0m" in raw
    assert raw.count(b"\x1b[38;2;255;0;0;48;2;255;0;0m") >= 8

    pane.tmux("send-keys", "-t", "viewer", "n")
    pane.wait_for(lambda: "skip" in pane.events(), "the skip request")
    pane.tmux("send-keys", "-t", "viewer", "Right")
    pane.wait_for(lambda: "selected wrist" in pane.events(), "the next source")
    pane.tmux("send-keys", "-t", "viewer", "1")
    pane.wait_for(lambda: "selected front" in pane.events(), "source 1")

    pane.tmux("resize-window", "-t", "viewer", "-x", "60", "-y", "20")
    pane.wait_for(lambda: len(pane.rows()) >= 20 and pane.rows()[19] == HUD, "the HUD on row 20 after a resize")
    assert "[front]" in pane.rows()[18]

    pane.tmux("send-keys", "-t", "viewer", "q")
    pane.wait_for(lambda: any(e.startswith("threads") for e in pane.events()), "the program's end", timeout=60)
    events = pane.events()
    assert "quit True" in events
    assert events[-1] == "threads []"
    raw = pane.raw()
    assert raw.endswith(b"\x1b[?25h\x1b[?1049l") or b"\x1b[?25h\x1b[?1049l" in raw[-64:]
    pane.wait_for(lambda: pane.alternate_on() == "0", "the main screen back")


def test_kitty_escapes_as_bytes_and_ctrl_c_quits(pane_factory):
    pane = pane_factory(["env", "-u", "TMUX", "TERM=xterm-kitty"])
    pane.wait_for(lambda: "fed" in pane.events(), "the frames")
    pane.wait_for(lambda: pane.raw().count(b"\x1b_Ga=d") >= 2, "two kitty frames")
    raw = pane.raw()
    first = raw.index(b"\x1b_Gf=100,a=T,i=1,q=2,")
    assert raw.index(b"\x1b_Ga=d,d=I,i=2,q=2\x1b\\", first) > first
    second = raw.index(b"\x1b_Gf=100,a=T,i=2,q=2,", first)
    assert raw.index(b"\x1b_Ga=d,d=I,i=1,q=2\x1b\\", second) > second
    # 32 x 16 pixels in 100 x 28 cells: 32 columns, 8 rows, stacked above the previous frame.
    assert raw[first:].startswith(b"\x1b_Gf=100,a=T,i=1,q=2,c=32,r=8,z=0,C=1,m=0;iVBORw0KGgo")
    assert raw[second:].startswith(b"\x1b_Gf=100,a=T,i=2,q=2,c=32,r=8,z=1,C=1,m=0;")
    pane.tmux("send-keys", "-t", "viewer", "c")  # c alone is no quit
    pane.tmux("send-keys", "-t", "viewer", "C-c")
    pane.wait_for(lambda: any(e.startswith("threads") for e in pane.events()), "the program's end", timeout=60)
    assert "quit True" in pane.events()
    assert pane.events()[-1] == "threads []"
