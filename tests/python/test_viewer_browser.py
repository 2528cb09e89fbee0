"""The viewer's page in headless Chromium, driven through chromedriver's W3C protocol with
the standard library: title, source buttons, HUD text, the frame, and the two controls."""

import base64
import json
import os
import pathlib
import shutil
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from viewer_fixtures import free_port, open_http_viewer

CHROMEDRIVER = shutil.which("chromedriver")
CHROMIUM = next((p for p in ("/usr/lib/chromium/chromium", shutil.which("chromium") or "") if p and os.path.exists(p)),
                None)
pytestmark = pytest.mark.skipif(not (CHROMEDRIVER and CHROMIUM), reason="chromium and chromedriver are not installed")
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"  # the W3C web element key


class Browser:
    def __init__(self, tmp_path):
        self.port = free_port()
        self.driver = subprocess.Popen([CHROMEDRIVER, f"--port={self.port}"], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        self.session = None
        deadline = time.monotonic() + 30
        while True:
            try:
                if self.call("GET", "/status")["ready"]:
                    break
            except (urllib.error.URLError, ConnectionError):
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("chromedriver did not start")
            time.sleep(0.1)
        args = ["--headless=new", "--disable-gpu", "--disable-dev-shm-usage", "--window-size=900,700",
                f"--user-data-dir={tmp_path / 'profile'}"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses to run as root with its sandbox
        capabilities = {"alwaysMatch": {"browserName": "chrome",
                                        "goog:chromeOptions": {"binary": CHROMIUM, "args": args}}}
        self.session = self.call("POST", "/session", {"capabilities": capabilities})["sessionId"]

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=60) as response:
            return json.loads(response.read())["value"]

    def command(self, method, path, body=None):
        return self.call(method, f"/session/{self.session}{path}", body)

    def script(self, source):
        return self.command("POST", "/execute/sync", {"script": source, "args": []})

    def find_all(self, css):
        return [e[ELEMENT] for e in self.command("POST", "/elements", {"using": "css selector", "value": css})]

    def click(self, element):
        self.command("POST", f"/element/{element}/click", {})

    def wait_for(self, predicate, what, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            value = predicate()
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError(f"timed out waiting for {what}")

    def close(self):
        try:
            if self.session:
                self.command("DELETE", "")
        finally:
            self.driver.terminate()
            self.driver.wait(timeout=30)


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    browser = Browser(tmp_path_factory.mktemp("chromium"))
    yield browser
    browser.close()


def gradient(width, height):
    return bytes(v for y in range(height) for x in range(width) for v in (x * 4, y * 8, 128))


def test_page_shows_sources_hud_and_frame_and_its_controls_reach_the_viewer(browser, tmp_path):
    viewer, port = open_http_viewer(format="png")
    try:
        viewer.set_sources(["front", "wrist", "<b>bold</b>"], 0)
        viewer.feed_hud(12, 2.5, "running", model_ms=3.2, env_ms=15.6, episode=1, episodes=3, seed=5,
                        width=64, height=32, elapsed_s=75.9)
        viewer.feed_frame(gradient(64, 32), 64, 32, 3)
        browser.command("POST", "/url", {"url": f"http://127.0.0.1:{port}/"})
        assert browser.command("GET", "/title") == "tovrel viewer"

        buttons = browser.wait_for(lambda: browser.find_all("#bar button"), "the source buttons")
        labels = [browser.command("GET", f"/element/{b}/text") for b in buttons]
        assert labels == ["front", "wrist", "<b>bold</b>"]  # labels are text, never markup
        assert browser.script("return document.querySelector('#bar button.sel').textContent") == "front"

        expected_hud = ("ep 1/3   \u00b7   step 12   \u00b7   1:15   \u00b7   seed 5   \u00b7   model 3.2ms   \u00b7   "
                        "env 16ms   \u00b7   64\u00d732   \u00b7   R 2.50   \u00b7   running")
        browser.wait_for(lambda: browser.script("return document.getElementById('hud').textContent") == expected_hud,
                         "the HUD text")
        browser.wait_for(lambda: browser.script("return document.getElementById('f').naturalWidth") == 64,
                         "the frame image")

        skip = browser.find_all("#ctl button")
        assert len(skip) == 1
        assert browser.command("GET", f"/element/{skip[0]}/text") == "end episode \u25b8"
        assert browser.command("GET", f"/element/{skip[0]}/attribute/title") == \
            "end the current episode and advance (n)"
        browser.click(skip[0])
        browser.wait_for(viewer.take_skip, "the skip request")
        assert viewer.take_skip() is False

        browser.click(buttons[1])
        browser.wait_for(lambda: viewer.selected_source() == "wrist", "the selection")
        browser.wait_for(
            lambda: browser.script("return document.querySelector('#bar button.sel').textContent") == "wrist",
            "the selected button")

        shot = base64.b64decode(browser.command("GET", "/screenshot"))
        assert shot.startswith(b"\x89PNG")
        target = pathlib.Path(os.environ.get("TOVREL_VIEWER_SCREENSHOT", tmp_path / "viewer.png"))
        target.write_bytes(shot)
    finally:
        viewer.close()
