"""The sandbox entry points: argument handling, failures without docker, Hugging Face
resolution against local git repositories, and starts, stops and orphan reaping on a real
Docker engine (started by the tests, see sandbox_engine.py)."""

import http.server
import inspect
import json
import os
import pathlib
import subprocess
import sys
import threading
import time

import gymnasium as gym
import numpy as np
import pytest

import tovrel
from tovrel import PyEnvClient, sandbox_reap_orphans, sandbox_start_env, sandbox_stop_env

import sandbox_engine
from sandbox_engine import docker

HINT = ('hint: the container installed tovrel==0.1.0rc10 from PyPI; if your host tovrel is a source/editable build, '
        'pass tovrel_package="local" so the container uses your wheel')


@pytest.fixture(scope="session")
def engine(tmp_path_factory):
    engine = sandbox_engine.Engine()
    engine.start()
    try:
        sandbox_engine.ensure_stub_image()
        wheel = sandbox_engine.build_wheel(os.environ["TOVREL_BUILD_DIR"], tmp_path_factory.mktemp("wheel"))
        sandbox_engine.ensure_python_image(wheel)
        yield engine
    finally:
        engine.close()


@pytest.fixture
def fake_docker(tmp_path, monkeypatch):
    """A `docker` that only records that it ran."""
    log = tmp_path / "docker.log"
    script = tmp_path / "bin" / "docker"
    script.parent.mkdir()
    script.write_text(f'#!/bin/sh\necho "$*" >> {log}\nexit 1\n')
    script.chmod(0o755)
    monkeypatch.setenv("PATH", f"{script.parent}:{os.environ['PATH']}")
    return log


def test_signatures_are_the_documented_ones():
    assert str(inspect.signature(sandbox_start_env)) == (
        "(source, *, base_image=None, tovrel_package=None, packages=None, imports=None, kwargs_json=None, "
        "num_envs=1, vectorization_mode=None, trust_remote_code=False, allow_unpinned_hf=False, build_memory=None)")
    assert str(inspect.signature(sandbox_stop_env)) == "(*, container_id)"
    assert str(inspect.signature(sandbox_reap_orphans)) == "()"
    assert {"sandbox_start_env", "sandbox_stop_env", "sandbox_reap_orphans"} <= set(dir(tovrel))


@pytest.mark.parametrize("call, error, text", [
    (lambda: sandbox_start_env("CartPole-v1", vectorization_mode="Async"), ValueError,
     "invalid sandbox option: vectorization_mode must be 'sync' or 'async', got 'Async'"),
    (lambda: sandbox_start_env("CartPole-v1", kwargs_json="[]"), RuntimeError,
     "ValueError: kwargs JSON must decode to an object"),
    (lambda: sandbox_start_env("CartPole-v1", kwargs_json=""), RuntimeError,
     "ValueError: kwargs must be valid JSON: EOF while parsing a value at line 1 column 0"),
    (lambda: sandbox_start_env("ftp://x", kwargs_json="[]"), RuntimeError,
     "invalid sandbox source: unsupported sandbox source 'ftp://x'"),
    (lambda: sandbox_start_env("CartPole-v1", num_envs=0, packages=("numpy",)), RuntimeError,
     "invalid sandbox option: num_envs must be at least 1"),
    (lambda: sandbox_start_env("hf://org/env@main"), RuntimeError,
     "hugging face source policy violation: hf:// sandbox sources execute remote code"),
    (lambda: sandbox_start_env("CartPole-v1", packages="numpy"), TypeError, None),
    (lambda: sandbox_start_env("CartPole-v1", trust_remote_code=1), TypeError, None),
    (lambda: sandbox_start_env("CartPole-v1", num_envs=-1), OverflowError, None),
    (lambda: sandbox_start_env(source=3), TypeError, None),
    (lambda: sandbox_stop_env("id"), TypeError, None),
    (lambda: sandbox_reap_orphans(1), TypeError, None),
])
def test_arguments_are_checked_before_any_docker_run(fake_docker, call, error, text):
    with pytest.raises(error) as raised:
        call()
    if text is not None:
        assert str(raised.value).startswith(text)
    assert not fake_docker.exists()


def test_without_docker_each_entry_point_says_so(tmp_path):
    with sandbox_engine.path_without_docker(tmp_path):
        with pytest.raises(RuntimeError) as started:
            sandbox_start_env("gym://CartPole-v1", trust_remote_code=np.bool_(False))
        with pytest.raises(RuntimeError) as stopped:
            sandbox_stop_env(container_id="abc")
        assert sandbox_reap_orphans() is None
    assert str(started.value) == ("docker command failed: docker CLI not found: failed to inspect docker image id: "
                                  "No such file or directory (os error 2)")
    assert str(stopped.value).startswith(
        "docker command failed: docker CLI not found: failed to inspect docker container: No such file")


class _AskForCredentials(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(401)
        self.send_header("WWW-Authenticate", 'Basic realm="private"')
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def test_ctrl_c_stops_a_build_and_its_docker_processes(tmp_path):
    # A `docker build` that never ends once held sandbox_start_env past every Ctrl-C.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "docker").write_text(
        "#!/bin/sh\n"
        "case \"$1\" in\n"
        "  image) echo 'Error: No such image' >&2; exit 1 ;;\n"
        f"  build) echo $$ > {tmp_path}/build.pid; exec sleep 600 ;;\n"
        "esac\n"
        "exit 1\n")
    (bin_dir / "docker").chmod(0o755)
    script = ("import _thread, sys, threading, time, tovrel\n"
              f"def interrupt():\n"
              f"    while not __import__('os').path.exists({str(tmp_path / 'build.pid')!r}):\n"
              "        time.sleep(0.05)\n"
              "    _thread.interrupt_main()\n"
              "threading.Thread(target=interrupt, daemon=True).start()\n"
              "try:\n"
              "    tovrel.sandbox_start_env('CartPole-v1')\n"
              "except KeyboardInterrupt:\n"
              "    print('interrupted')\n")
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
    result = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert (result.returncode, result.stdout) == (0, "interrupted\n"), result.stderr
    build = int((tmp_path / "build.pid").read_text())
    with pytest.raises(ProcessLookupError):
        os.kill(build, 0)  # the build was killed and reaped, not left running


def test_hugging_face_revisions_resolve_through_git(tmp_path, monkeypatch, fake_docker):
    """Local bare repositories (and a server that wants a password) stand in for the site."""
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@example.com"]
    subprocess.run(["git", "init", "-q", "--bare", "-b", "main", str(tmp_path / "org" / "env")], check=True)
    work = tmp_path / "work"
    subprocess.run(["git", "clone", "-q", str(tmp_path / "org" / "env"), str(work)], check=True, capture_output=True)
    (work / "env.py").write_text("def make_env(suite=None, task=None, **kwargs):\n    raise SystemExit(1)\n")
    subprocess.run(["git", "add", "env.py"], cwd=work, check=True)
    subprocess.run(git + ["commit", "-qm", "one"], cwd=work, check=True)
    subprocess.run(["git", "push", "-q", "origin", "HEAD:main"], cwd=work, check=True, capture_output=True)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _AskForCredentials)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    monkeypatch.setenv("GIT_CONFIG_COUNT", "2")
    monkeypatch.setenv("GIT_CONFIG_KEY_0", f"url.file://{tmp_path}/org/.insteadOf")
    monkeypatch.setenv("GIT_CONFIG_VALUE_0", "https://huggingface.co/org/")
    monkeypatch.setenv("GIT_CONFIG_KEY_1", f"url.http://127.0.0.1:{server.server_address[1]}/private/.insteadOf")
    monkeypatch.setenv("GIT_CONFIG_VALUE_1", "https://huggingface.co/private/")
    try:
        with pytest.raises(RuntimeError) as unknown:
            sandbox_start_env("hf://org/env@nope", trust_remote_code=True, allow_unpinned_hf=True)
        assert str(unknown.value) == ("failed to resolve hugging face source: unable to resolve revision 'nope' to a "
                                      "tag or branch for https://huggingface.co/org/env")
        begun = time.monotonic()
        with pytest.raises(RuntimeError) as private:
            sandbox_start_env("hf://private/env@main", trust_remote_code=True, allow_unpinned_hf=True)
        assert time.monotonic() - begun < 10
        assert str(private.value).startswith(
            "failed to resolve hugging face source: git ls-remote failed for https://huggingface.co/private/env: ")
        assert "terminal prompts disabled" in str(private.value)
    finally:
        server.shutdown()
    assert not fake_docker.exists()


def _container_exists(container_id):
    return docker("inspect", container_id, check=False).returncode == 0


def _image_ids():
    # The engine lists images by creation time, and images made in the same second come in
    # either order from one listing to the next: compare the set.
    return set(docker("images", "-q", "--no-trunc").stdout.split())


def test_cartpole_in_a_container_steps_like_a_local_one(engine):
    started = sandbox_start_env("gym://CartPole-v1")
    try:
        assert list(started) == ["requested_source", "resolved_source", "address", "container_id"]
        assert started["requested_source"] == started["resolved_source"] == "gym://CartPole-v1"
        assert started["address"].startswith("tcp://127.0.0.1:")
        image = docker("inspect", "--format", "{{.Image}}", started["container_id"]).stdout
        images_before = _image_ids()

        client = PyEnvClient(started["address"])
        local = gym.make("CartPole-v1")
        observation, _ = client.reset(seeds=[7])
        expected, _ = local.reset(seed=7)
        np.testing.assert_array_equal(np.asarray(observation), expected)
        for action in [0, 1, 1, 0, 1]:
            got = client.step(action)
            want = local.step(action)
            np.testing.assert_array_equal(np.asarray(got[0]), want[0])
            assert got[1:4] == (float(want[1]), bool(want[2]), bool(want[3]))
        client.close()

        # Same options: the image is reused, nothing is built, and a second container runs.
        again = sandbox_start_env("CartPole-v1")
        try:
            assert _image_ids() == images_before
            assert docker("inspect", "--format", "{{.Image}}", again["container_id"]).stdout == image
            assert again["container_id"] != started["container_id"]
            assert again["address"] != started["address"]
        finally:
            sandbox_stop_env(container_id=again["container_id"])
    finally:
        assert sandbox_stop_env(container_id=started["container_id"]) is None
    assert not _container_exists(started["container_id"])
    assert sandbox_stop_env(container_id=started["container_id"]) is None


def test_several_gym_copies_are_served_as_a_vector(engine):
    started = sandbox_start_env("CartPole-v1", num_envs=3, vectorization_mode=" async ")
    try:
        client = tovrel.PyVectorEnvClient(started["address"])
        observations, _ = client.reset(seeds=[1, 2, 3])
        expected = [gym.make("CartPole-v1").reset(seed=seed)[0] for seed in (1, 2, 3)]
        np.testing.assert_array_equal(np.asarray(observations), np.stack(expected))
        client.close()
    finally:
        sandbox_stop_env(container_id=started["container_id"])


def _stub_start(behaviour, **extra):
    kwargs = json.dumps({"behaviour": behaviour, **extra})
    return sandbox_start_env("gym://Stub-v0", base_image=sandbox_engine.STUB_IMAGE, kwargs_json=kwargs)


def test_a_container_that_exits_fails_the_start_with_its_logs_and_is_removed(engine):
    begun = time.monotonic()
    with pytest.raises(RuntimeError) as raised:
        _stub_start("exit1", note="it's \"quoted\"", big=123456789012345678901234567890)
    # The stub exits 1 s after its image is built and started: seen then, not at the 30 s readiness deadline.
    assert time.monotonic() - begun < 20
    text = str(raised.value)
    assert text.startswith("sandbox container failed to start: sandbox container did not become ready: sandbox "
                           "container exited before ready (container state: status=exited, exit_code=1)\n"
                           "container id: ")
    assert "\ncontainer name: tovrel-sandbox-stub-v0-" in text
    assert "\ncontainer state: status=exited, exit_code=1\ncontainer logs:\npayload: " in text
    # The kwargs reach the container untouched: quotes, a big integer, key order sorted.
    assert ('"kwargs":{"behaviour":"exit1","big":123456789012345678901234567890,"note":"it\'s \\"quoted\\""}'
            in text)
    assert "\nstub: failing on purpose\n\n" + HINT in text  # the logs keep their last line feed
    assert text.endswith(HINT)
    assert not [name for _, name in sandbox_engine.sandbox_containers() if name.startswith("tovrel-sandbox-stub")]


def test_a_container_gone_before_its_port_is_read_gets_the_same_report(engine):
    # Exiting within milliseconds once failed at `docker port` with only "No public port".
    with pytest.raises(RuntimeError) as raised:
        _stub_start("exitnow")
    text = str(raised.value)
    assert text.startswith("sandbox container failed to start: sandbox container did not become ready: sandbox "
                           "container exited before ready (container state: status=exited, exit_code=4)\n"
                           "container id: "), text
    assert "\nstub: gone at once\n\n" + HINT in text
    assert not [name for _, name in sandbox_engine.sandbox_containers() if name.startswith("tovrel-sandbox-stub")]


def test_long_logs_are_cut_to_their_tail(engine):
    with pytest.raises(RuntimeError) as raised:
        _stub_start("biglogs")
    text = str(raised.value)
    assert "(container state: status=exited, exit_code=3)" in text
    logs = text.split("\ncontainer logs:\n", 1)[1].rsplit("\nhint: ", 1)[0]
    assert logs.startswith("[truncated to last 65536 bytes]\n")
    tail = logs[len("[truncated to last 65536 bytes]\n"):]
    assert len(tail.encode()) == 65536 and tail.endswith("x\nLAST LINE\n")


def test_orphans_of_dead_processes_in_this_namespace_are_reaped(engine):
    namespace = os.readlink("/proc/self/ns/pid")
    gone = subprocess.Popen(["true"])
    gone.wait()
    labels = {
        "dead-here": [f"tovrel.sandbox.owner-pid={gone.pid}", f"tovrel.sandbox.owner-pid-ns={namespace}"],
        "mine": [f"tovrel.sandbox.owner-pid={os.getpid()}", f"tovrel.sandbox.owner-pid-ns={namespace}"],
        "dead-elsewhere": [f"tovrel.sandbox.owner-pid={gone.pid}", "tovrel.sandbox.owner-pid-ns=pid:[1]"],
        "no-owner": [],
    }
    ids = {}
    for name, extra in labels.items():
        args = ["run", "-d", "--label", "tovrel.sandbox=1"]
        for label in extra:
            args += ["--label", label]
        # A first process that ends on SIGTERM, so stopping it takes no grace period.
        command = ["true"] if name == "no-owner" else ["sh", "-c", "trap 'exit 0' TERM; sleep 600 & wait"]
        ids[name] = docker(*args, "--entrypoint", command[0], sandbox_engine.STUB_IMAGE, *command[1:]
                           ).stdout.decode().strip()
    try:
        deadline = time.monotonic() + 10
        while docker("inspect", "--format", "{{.State.Status}}", ids["no-owner"]).stdout.strip() != b"exited":
            assert time.monotonic() < deadline
            time.sleep(0.1)
        assert sandbox_reap_orphans() is None
        remaining = {container_id for container_id, _ in sandbox_engine.sandbox_containers()}
        assert {name for name, container_id in ids.items() if container_id in remaining} == {"mine", "dead-elsewhere"}
    finally:
        for container_id in ids.values():
            docker("rm", "-f", container_id, check=False)


def test_a_hugging_face_repository_and_several_copies_are_served(engine, tmp_path, monkeypatch):
    """The repository's env.py makes the environment; num_envs copies are served as a vector."""
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@example.com"]
    subprocess.run(["git", "init", "-q", "--bare", "-b", "main", str(tmp_path / "org" / "cartpole")], check=True)
    work = tmp_path / "work"
    subprocess.run(["git", "clone", "-q", str(tmp_path / "org" / "cartpole"), str(work)], check=True,
                   capture_output=True)
    (work / "env.py").write_text(
        "import gymnasium\n\n"
        "def make_env(suite=None, task=None, **kwargs):\n"
        "    assert (suite, task) == ('classic', 'balance'), (suite, task)\n"
        "    return gymnasium.make('CartPole-v1', **kwargs)\n")
    subprocess.run(["git", "add", "env.py"], cwd=work, check=True)
    subprocess.run(git + ["commit", "-qm", "env"], cwd=work, check=True)
    subprocess.run(["git", "push", "-q", "origin", "HEAD:main"], cwd=work, check=True, capture_output=True)
    commit = subprocess.run(["git", "rev-parse", "HEAD"], cwd=work, check=True, capture_output=True,
                            text=True).stdout.strip()
    monkeypatch.setenv("GIT_CONFIG_COUNT", "1")
    monkeypatch.setenv("GIT_CONFIG_KEY_0", f"url.file://{tmp_path}/org/.insteadOf")
    monkeypatch.setenv("GIT_CONFIG_VALUE_0", "https://huggingface.co/org/")

    started = sandbox_start_env("hf://org/cartpole@main:classic/balance", trust_remote_code=True,
                                allow_unpinned_hf=True, num_envs=2, kwargs_json='{"max_episode_steps": 3}')
    try:
        assert started["resolved_source"] == f"hf://org/cartpole@{commit}:classic/balance"
        client = tovrel.PyVectorEnvClient(started["address"])
        observations, _ = client.reset(seeds=[1, 2])
        assert np.asarray(observations).shape == (2, 4)
        for _ in range(3):
            _, _, _, truncated, _ = client.step([0, 1])
        assert np.asarray(truncated).tolist() == [True, True]  # the kwargs reached make_env
        client.close()
    finally:
        sandbox_stop_env(container_id=started["container_id"])
