"""The daily commands end to end: device-flow sign-in, registry login and the Docker
credential helper, organisations, evaluations and viewtest. Each run is a child process with
its own HOME (and DOCKER_CONFIG) against the loopback stand-in of the platform and its
identity provider (the real ones are outside services)."""

import base64
import json
import os
import pathlib
import pty
import select
import shutil
import socket
import stat
import subprocess
import sys
import time
import urllib.request

import pytest

from cli_standin import StandIn
from test_cli import RUNNER, cli_env, config_file, credentials_file, run_cli, seed

tovrel = pytest.importorskip("tovrel")

DEVICE_FORM = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=D&client_id=C"


@pytest.fixture
def standin():
    server = StandIn().start()
    server.info_overrides = {"cli": {"clientId": "C"}}
    yield server
    server.stop()


@pytest.fixture
def signed_in(tmp_path, standin):
    """The default profile on the stand-in, signed in, with its identity recorded."""
    seed(tmp_path, f'[profiles.default]\nplatform_url = "{standin.url}"\n\n[profiles.default.identity]\n'
                   'user_id = "user_1"\norganization_id = "org_1"\n',
         {"default": {"access_token": "a0", "refresh_token": "r0"}})
    standin.refresh.add("r0")
    return tmp_path


def helper_bin(tmp_path):
    """docker-credential-tovrel as pip installs the console script: a launcher of the entry point."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir(exist_ok=True)
    launcher = bin_dir / "docker-credential-tovrel"
    launcher.write_text(f"#!{sys.executable}\nimport sys\nsys.path[:0] = {sys.path!r}\n"
                        "from tovrel._cli import credential_helper\ncredential_helper()\n")
    launcher.chmod(0o755)
    return bin_dir


def env_with(home, bin_dir=None, **extra):
    env = cli_env(home, DOCKER_CONFIG=pathlib.Path(home) / "docker", **extra)
    if bin_dir is not None:
        env["PATH"] = f"{bin_dir}:{env['PATH']}"
    return env


# ---------------------------------------------------------------- login

def test_login_polls_through_pending_and_slow_down(tmp_path, standin):
    standin.device_denials = ["authorization_pending", "slow_down"]
    standin.me = {"subject": {"id": "user_1"}, "organization": {"id": "org_1", "name": "Org One"}}
    result = run_cli(tmp_path, "login", "--platform", standin.url)
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        f"Sign in to Tovrel\n  Profile       default\n  Platform      {standin.url}\n\n"
        f"Open this URL in your browser:\n  {standin.url}/activate\n\n  Confirm code  WDJB-MJHT\n\n"
        "◌ Waiting for approval (expires in 2 min)\n\n"
        '✓ Signed in as profile "default"\n'
        f"  No usable OS keychain; credentials stored in {credentials_file(tmp_path)} (mode 0600)\n"
        "  Next: tovrel registry login\n")
    device = standin.taken("POST", "/idp/device")
    assert [r["body"] for r in device] == ["client_id=C"] and "authorization" not in device[0]["headers"]
    polls = standin.taken("POST", "/idp/token")
    assert [r["body"] for r in polls] == [DEVICE_FORM] * 3
    # interval 0 polls every second; slow_down makes the next wait 5 s longer.
    gaps = [later["at"] - earlier["at"] for earlier, later in zip([device[0]] + polls, polls)]
    assert 0.9 < gaps[0] < 3 and 0.9 < gaps[1] < 3 and 5.9 < gaps[2] < 9, gaps
    assert stat.S_IMODE(credentials_file(tmp_path).stat().st_mode) == 0o600
    assert json.loads(credentials_file(tmp_path).read_text()) == {
        "default": {"access_token": "access-1", "refresh_token": "refresh-1"}}
    config = config_file(tmp_path).read_text()
    assert f'platform_url = "{standin.url}"' in config and 'organization_name = "Org One"' in config


def test_login_keeps_the_token_endpoints_identity_when_the_platform_cannot_tell(tmp_path, standin):
    standin.user = ({"id": "user_9", "email": "ada@example.com", "first_name": "Ada", "last_name": "L"}, "org_9")
    standin.script("GET", "/v1/me", 503, "down")
    result = run_cli(tmp_path, "login", "--platform", standin.url, "--profile", "lab")
    assert result.returncode == 0, result.stderr
    assert '✓ Signed in as profile "lab"\n' in result.stdout
    config = config_file(tmp_path).read_text()
    assert 'user_id = "user_9"' in config and 'email = "ada@example.com"' in config and 'organization_id = "org_9"' in config


@pytest.mark.parametrize("case", ["declined", "rejected", "expired", "expires_now", "insecure_endpoint", "huge",
                                  "insecure_platform"])
def test_login_failures_leave_nothing_stored(tmp_path, standin, case):
    if case == "declined":
        standin.device_denials = ["access_denied"]
        expected = "Error: sign-in was declined\n"
    elif case == "rejected":
        standin.script("POST", "/idp/token", 400, json.dumps({"error": "invalid_grant", "error_description": "code consumed"}))
        expected = "Error: the token endpoint rejected the sign-in: invalid_grant: code consumed\n"
    elif case == "expired":
        standin.device = {"expires_in": 1, "interval": 5}  # the sleep ends at the deadline: no poll
        expected = "Error: the sign-in code expired; run `tovrel login` again\n"
    elif case == "expires_now":
        standin.device = {"expires_in": 0}
        expected = "Error: the sign-in code expired; run `tovrel login` again\n"
    elif case == "insecure_endpoint":
        standin.info_overrides["deviceAuthorizationEndpoint"] = "http://evil.example/dev"
        expected = ("Error: the platform advertised a non-https device authorization endpoint (http://evil.example/dev); "
                    "refusing to send credentials to it\n")
    elif case == "insecure_platform":
        expected = "Error: refusing to send credentials to the non-https platform http://10.1.2.3\n"
    else:
        # A lifetime past the clock's range and a garbage non-2xx reply: keep polling, no crash.
        standin.device = {"expires_in": 2**64 - 1}
        standin.script("POST", "/idp/token", 500, "<html>oops</html>")
        standin.device_denials = ["access_denied"]
        expected = "Error: sign-in was declined\n"
    platform = "http://10.1.2.3" if case == "insecure_platform" else standin.url
    result = run_cli(tmp_path, "login", "--platform", platform)
    assert (result.returncode, result.stderr) == (1, expected)
    if case in ("declined", "rejected", "expired", "huge"):
        assert result.stdout.endswith(" min)\n")
    if case == "expires_now":
        assert "(expires in 0 min)\n" in result.stdout
    if case in ("expired", "expires_now", "insecure_endpoint", "insecure_platform"):
        assert standin.taken("POST", "/idp/token") == []
    assert not config_file(tmp_path).exists() and not credentials_file(tmp_path).exists()


def run_on_terminal(args, env, timeout=60):
    """The CLI with stdout on a pseudo-terminal; (exit code, what the terminal showed)."""
    primary, secondary = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-c", RUNNER, *args], env=env, stdout=secondary, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    os.close(secondary)
    shown = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([primary], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(primary, 4096)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        elif proc.poll() is not None:
            break
    os.close(primary)
    proc.wait(timeout=10)
    return proc.returncode, shown.decode(), proc.stderr.read().decode()


@pytest.mark.parametrize("verification,opened", [("https://idp.example/activate?code=X", True),
                                                 ("http://evil.example/activate", False),
                                                 ("file:///etc/passwd", False)])
def test_login_on_a_terminal_opens_only_safe_urls_and_always_prints_them(tmp_path, standin, verification, opened):
    # No desktop here: a fake xdg-open records how it was called.
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "xdg-open").write_text(f'#!/bin/sh\nprintf "%s|%s\\n" "$#" "$1" >> "{tmp_path}/opened"\n')
    (bin_dir / "xdg-open").chmod(0o755)
    standin.device = {"verification_uri_complete": verification}
    standin.device_denials = ["authorization_pending"]
    env = cli_env(tmp_path, PATH=f"{bin_dir}:{os.environ['PATH']}", TERM="xterm", NO_COLOR="1")
    code, shown, err = run_on_terminal(["login", "--platform", standin.url], env)
    assert code == 0, err
    assert f"  {verification}\r\n" in shown
    assert ("✓ Browser opened\r\n  If it did not open, visit:\r\n" in shown) == opened
    assert ("Open this URL in your browser:\r\n" in shown) != opened
    assert "(expires in 2 min)." in shown  # one dot for the pending poll
    recorded = (tmp_path / "opened").read_text() if (tmp_path / "opened").exists() else ""
    for _ in range(100):
        if recorded or not opened:
            break
        time.sleep(0.05)
        recorded = (tmp_path / "opened").read_text() if (tmp_path / "opened").exists() else ""
    assert recorded == (f"1|{verification}\n" if opened else "")


# ---------------------------------------------------------------- registry and Docker

def test_registry_login_and_the_credential_helper(signed_in, standin):
    home = signed_in
    standin.registry = {"host": " HTTPS://127.0.0.1:5000/team ", "namespaces": ["team", "user_1"]}
    without_helper = run_cli(home, "registry", "login", env=env_with(home))
    assert without_helper.returncode == 0, without_helper.stderr
    docker_config = home / "docker" / "config.json"
    assert without_helper.stdout == (
        f"Container registry\n  Profile       default\n  Platform      {standin.url}\n\n"
        "◌ Refreshing session…\n◌ Looking up registry…\n"
        "✓ Docker will authenticate to 127.0.0.1:5000 with the tovrel credential helper\n"
        f"  Registered in {docker_config}\n"
        "  Warning: docker-credential-tovrel is not on PATH; docker cannot invoke it. Install it alongside the tovrel binary.\n"
        "\nPush targets\n  • 127.0.0.1:5000/team\n  • 127.0.0.1:5000/user_1\n")
    assert docker_config.read_text() == '{\n  "credHelpers": {\n    "127.0.0.1:5000": "tovrel"\n  }\n}\n'
    assert stat.S_IMODE(docker_config.stat().st_mode) == 0o600
    assert 'registry_host = "127.0.0.1:5000"' in config_file(home).read_text()

    bin_dir = helper_bin(home)
    env = env_with(home, bin_dir)
    with_helper = run_cli(home, "registry", "login", env=env)
    assert with_helper.returncode == 0 and "Warning" not in with_helper.stdout

    def helper(operation, stdin):
        return subprocess.run([str(bin_dir / "docker-credential-tovrel"), operation], input=stdin, env=env,
                              capture_output=True, text=True, timeout=60)

    got = helper("get", " HTTPS://127.0.0.1:5000/v2/ \n")
    assert got.returncode == 0, got.stderr
    fresh = json.loads(credentials_file(home).read_text())["default"]["access_token"]
    assert got.stdout == f'{{"ServerURL":"HTTPS://127.0.0.1:5000/v2/","Username":"user_1","Secret":"{fresh}"}}\n'
    assert fresh in standin.access
    unknown = helper("get", "other.example:5000")
    assert (unknown.returncode, unknown.stdout, unknown.stderr) == (1, "credentials not found in native keychain\n", "")
    assert (helper("list", "").stdout, helper("store", "").returncode, helper("erase", "x").stdout) == (
        '{"127.0.0.1:5000":"user_1"}\n', 0, "")
    upper = helper("GET", "127.0.0.1:5000")
    assert (upper.returncode, upper.stdout, upper.stderr) == (1, "", 'Error: unknown credential-helper operation "GET"\n')
    standin.refresh.clear()
    refused = helper("get", "127.0.0.1:5000")
    assert (refused.returncode, refused.stdout, refused.stderr) == (
        1, "session refresh was rejected: invalid_grant; run `tovrel login`\n", "")


def test_registry_login_needs_a_platform_and_keeps_other_docker_settings(tmp_path, standin):
    seed(tmp_path, "[profiles.default]\n")
    missing = run_cli(tmp_path, "registry", "login", env=env_with(tmp_path))
    assert (missing.returncode, missing.stdout) == (1, "")
    assert missing.stderr == 'Error: profile "default" has no configured platform; run `tovrel login`\n'

    seed(tmp_path, f'[profiles.default]\nplatform_url = "{standin.url}"\n[profiles.other]\nregistry_host = "127.0.0.1:5000"\n',
         {"default": {"access_token": "a0", "refresh_token": "r0"}})
    standin.refresh.add("r0")
    standin.registry = {"host": " https:///v2", "namespaces": []}
    empty = run_cli(tmp_path, "registry", "login", env=env_with(tmp_path))
    assert (empty.returncode, empty.stderr) == (1, "Error: fetching registry info returned no registry host ( https:///v2)\n")
    assert "registry_host" not in config_file(tmp_path).read_text().split("[profiles.default]")[1].split("[profiles.other]")[0]
    standin.registry = {"host": "127.0.0.1:5000", "namespaces": []}

    docker_config = tmp_path / "docker" / "config.json"
    docker_config.parent.mkdir()
    docker_config.write_text('{"credsStore": "desktop", "credHelpers": "gcr"}')
    broken = run_cli(tmp_path, "registry", "login", env=env_with(tmp_path))
    assert broken.returncode == 1
    assert broken.stderr == f"Error: credHelpers in docker config {docker_config} is not a JSON object\n"
    assert docker_config.read_text() == '{"credsStore": "desktop", "credHelpers": "gcr"}'
    # The registry host was claimed before Docker's file was read, and stays claimed.
    config = config_file(tmp_path).read_text()
    assert config.count("registry_host") == 1 and config.index("registry_host") < config.index("[profiles.other]")

    docker_config.write_text('{"credsStore": "desktop", "auths": {"x": {}}}')
    docker_config.chmod(0o644)
    fixed = run_cli(tmp_path, "registry", "login", env=env_with(tmp_path))
    assert fixed.returncode == 0, fixed.stderr
    assert json.loads(docker_config.read_text()) == {"auths": {"x": {}}, "credHelpers": {"127.0.0.1:5000": "tovrel"},
                                                     "credsStore": "desktop"}
    assert stat.S_IMODE(docker_config.stat().st_mode) == 0o644
    assert sorted(p.name for p in docker_config.parent.iterdir()) == ["config.json"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(check, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.2)
    raise AssertionError(f"{what} did not come up")


@pytest.fixture
def docker_engine():
    """The sandbox tests' Docker engine (started when none answers, ended by pid); its DOCKER_HOST."""
    if shutil.which("dockerd") is None or shutil.which("docker") is None:
        pytest.skip("docker is not installed")
    import sandbox_engine

    engine = sandbox_engine.Engine()
    engine.start()
    try:
        sandbox_engine.ensure_stub_image()
        yield engine.host, sandbox_engine.STUB_IMAGE
    finally:
        engine.close()


@pytest.fixture
def local_registry(tmp_path):
    """Debian's docker-registry on a free loopback port behind htpasswd; (port, htpasswd path)."""
    if shutil.which("docker-registry") is None or shutil.which("htpasswd") is None:
        pytest.skip("docker-registry or htpasswd is missing")
    port = free_port()
    root = tmp_path / "registry"
    root.mkdir()
    htpasswd = root / "htpasswd"
    htpasswd.write_text("")
    (root / "config.yml").write_text(
        f"version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n    rootdirectory: {root / 'data'}\n"
        f"http:\n  addr: 127.0.0.1:{port}\nauth:\n  htpasswd:\n    realm: tovrel-test\n    path: {htpasswd}\n")
    log = open(root / "log", "w")
    proc = subprocess.Popen(["docker-registry", "serve", str(root / "config.yml")], stdout=log, stderr=subprocess.STDOUT)

    def listening():
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", port)) == 0
    try:
        wait_for(listening, 30, "docker-registry")
        yield port, htpasswd
    finally:
        proc.terminate()
        proc.wait(timeout=30)
        log.close()


def test_docker_push_authenticates_through_the_helper(signed_in, standin, docker_engine, local_registry):
    home = signed_in
    port, htpasswd = local_registry
    # The registry accepts user_1 with the access token the platform issues.
    token = "registry-token-1"
    standin.issue = [(token, f"r{i}") for i in range(1, 20)]
    htpasswd.write_text(
        subprocess.run(["htpasswd", "-Bbn", "user_1", token], check=True, capture_output=True, text=True).stdout)
    standin.registry = {"host": f"127.0.0.1:{port}", "namespaces": ["team"]}
    bin_dir = helper_bin(home)
    docker_host, base_image = docker_engine
    env = env_with(home, bin_dir, DOCKER_HOST=docker_host)
    login = run_cli(home, "registry", "login", env=env)
    assert login.returncode == 0, login.stderr

    image = f"127.0.0.1:{port}/team/tovrel-helper-{os.getpid()}-{time.monotonic_ns()}:1"
    tagged = subprocess.run(["docker", "tag", base_image, image], env=env, capture_output=True)
    assert tagged.returncode == 0, tagged.stderr
    pushed = subprocess.run(["docker", "push", image], env=env, capture_output=True, text=True, timeout=300)
    assert pushed.returncode == 0, pushed.stdout + pushed.stderr
    catalog = urllib.request.Request(f"http://127.0.0.1:{port}/v2/_catalog", headers={
        "Authorization": "Basic " + base64.b64encode(f"user_1:{token}".encode()).decode()})
    with urllib.request.urlopen(catalog, timeout=30) as reply:
        assert image.split("/", 1)[1].split(":")[0] in json.load(reply)["repositories"]
    refreshes = [r for r in standin.taken("POST", "/idp/token") if dict(r["form"])["grant_type"] == "refresh_token"]
    assert len(refreshes) >= 2  # registry login, then at least one helper "get"
    # Without the helper's answer the same registry refuses the push.
    (home / "docker" / "config.json").write_text("{}")
    refused = subprocess.run(["docker", "push", image], env=env, capture_output=True, text=True, timeout=300)
    assert refused.returncode != 0 and "no basic auth credentials" in refused.stderr
    subprocess.run(["docker", "rmi", image], env=env, capture_output=True)


# ---------------------------------------------------------------- organisations

def test_org_list_and_switch(signed_in, standin):
    home = signed_in
    standin.organizations = [
        {"name": "Lab A", "providerId": "org_A", "registryNamespace": "", "active": False},
        {"name": "Lab B", "providerId": "org_B", "registryNamespace": "lab-b", "active": True},
    ]
    listed = run_cli(home, "org", "list")
    assert listed.returncode == 0, listed.stderr
    assert listed.stdout == ("Organizations\n    Lab A org_A  not provisioned\n  ● Lab B org_B  registry lab-b\n\n"
                             "  Switch with tovrel org switch <org_id>.\n")

    standin.me = {"subject": {"id": "user_1"}, "organization": {"id": "org_A", "name": "Lab A"}}
    kept = run_cli(home, "org", "switch", "org_B")
    assert (kept.returncode, kept.stdout) == (1, "")
    assert kept.stderr == 'Error: the platform kept "org_A" active; is "org_B" an organization you belong to?\n'
    assert dict(standin.taken("POST", "/idp/token")[-1]["form"])["organization_id"] == "org_B"
    assert 'organization_id = "org_1"' in config_file(home).read_text()

    standin.switchable = {"org_C": "Lab C"}
    switched = run_cli(home, "org", "switch", "org_C")
    assert (switched.returncode, switched.stdout) == (0, '✓ Profile "default" now uses Lab C (org_C)\n'), switched.stderr
    config = config_file(home).read_text()
    assert 'organization_id = "org_C"' in config and 'organization_name = "Lab C"' in config


# ---------------------------------------------------------------- evaluations

def test_eval_list_query_rows_and_tag_check(signed_in, standin):
    home = signed_in
    standin.listing = {"items": [
        {"id": "eval_1", "status": "running", "name": "sweep", "progress": {"completedEpisodes": 3, "totalEpisodes": 10}},
        {"id": "eval_2", "status": "completed", "metadata": {"evaluationLabel": "nightly"}},
        {"status": "failed\x1b[2J", "name": 5},
        7,
    ], "nextCursor": "c2"}
    listed = run_cli(home, "eval", "list", "--tag", "team:rl", "--status", "running")
    assert listed.returncode == 0, listed.stderr
    assert standin.taken("GET", "/v1/evaluations")[0]["query"] == "limit=25&status=running&tag=team%3Arl"
    row = "{}  {:<12}  {:>6}/{:<6}  {}".format
    assert listed.stdout.split("\n") == [
        row("eval_1", "running", 3, 10, "sweep"),
        row("eval_2", "completed", "null", "null", "nightly"),
        row("?", "failed\ufffd[2J", "null", "null", ""),  # a terminal escape from the platform is defused
        row("?", "?", "null", "null", ""),
        "more: raise --limit or narrow the filter",
        "",
    ]
    assert row("eval_1", "running", 3, 10, "sweep") == "eval_1  running            3/10      sweep"
    bad = run_cli(home, "eval", "list", "--tag", "a:b", "--tag", "bad")
    assert (bad.returncode, bad.stdout, bad.stderr) == (1, "", 'Error: --tag takes key:value, got "bad"\n')
    assert len(standin.taken("GET", "/v1/evaluations")) == 1 and len(standin.taken("POST", "/idp/token")) == 2
    standin.listing = {"nextCursor": "c"}
    assert run_cli(home, "eval", "list", "--json").stdout == '{\n  "nextCursor": "c"\n}\n'
    assert run_cli(home, "eval", "list").stdout == "no evaluations\n"


def test_eval_ids_are_one_path_segment(signed_in, standin):
    home = signed_in
    cancelled = run_cli(home, "eval", "cancel", "a/../b")
    assert (cancelled.returncode, cancelled.stdout) == (0, "✓ a/../b is cancelling\n"), cancelled.stderr
    assert [r["path"] for r in standin.taken("POST") if r["path"].startswith("/v1/")] == [
        "/v1/evaluations/a%2F..%2Fb/cancellations"]
    standin.evaluations = {"%3Fx%23y": [{"id": "?x#y", "status": "queued"}]}
    got = run_cli(home, "eval", "get", "?x#y")
    assert (got.returncode, got.stdout) == (0, '{\n  "id": "?x#y",\n  "status": "queued"\n}\n'), got.stderr


def test_eval_wait_prints_each_new_line_and_exits_1_on_failure(signed_in, standin):
    standin.evaluations = {"eval_7": [{"status": "queued"}, {"status": "running", "progress": {"completedEpisodes": 1,
                                                                                             "totalEpisodes": 4}},
                                      {"status": "failed", "progress": {"completedEpisodes": 2, "totalEpisodes": 4}}]}
    result = run_cli(signed_in, "eval", "wait", "eval_7")
    assert (result.returncode, result.stderr) == (1, "")
    assert result.stdout == "queued  null/null episodes\nrunning  1/4 episodes\nfailed  2/4 episodes\n"


def test_eval_submit_forms(signed_in, standin, tmp_path):
    home = signed_in
    standin.info_extra = {"urls": {"dashboard": "https://app.example"}}
    request = tmp_path / "request.json"
    request.write_text('{"model": "m", "episodes": 10}')
    plain = run_cli(home, "eval", "submit", str(request))
    assert plain.returncode == 0, plain.stderr
    assert plain.stdout == "✓ Submitted eval_1\n  https://app.example/evaluations/eval_1\n  warning: quota low\n"
    assert standin.taken("POST", "/v1/evaluations")[0]["body"] == '{"episodes":10,"model":"m"}'

    preview = run_cli(home, "eval", "submit", "--preview", "--wait", "-", stdin="[1]")
    assert (preview.returncode, preview.stdout) == (0, '2 workloads\n{\n  "gpuHours": 1.5\n}\n'), preview.stderr

    standin.evaluations = {"eval_1": [{"status": "completed", "progress": {"completedEpisodes": 10, "totalEpisodes": 10}}]}
    waited = run_cli(home, "eval", "submit", "--json", "--wait", str(request))
    assert waited.returncode == 0, waited.stderr
    assert waited.stdout.endswith('  "warnings": [\n    "quota low",\n    7\n  ]\n}\ncompleted  10/10 episodes\n')

    before = len(standin.taken())
    for args, stdin, message in [
        (["-"], "{oops", "Error: parsing - as JSON: key must be a string at line 1 column 2\n"),
        (["-"], "", "Error: parsing - as JSON: EOF while parsing a value at line 1 column 0\n"),
        ([str(tmp_path / "missing.json")], None,
         f"Error: reading {tmp_path / 'missing.json'}: No such file or directory (os error 2)\n"),
        ([str(tmp_path)], None, f"Error: reading {tmp_path}: Is a directory (os error 21)\n"),
    ]:
        failed = run_cli(home, "eval", "submit", *args, stdin=stdin)
        assert (failed.returncode, failed.stderr) == (1, message)
    assert len(standin.taken()) == before  # a bad request never reaches the network

    standin.script("POST", "/v1/evaluations", 200, '{"id": 5}')
    no_id = run_cli(home, "eval", "submit", "--json", str(request))
    assert (no_id.returncode, no_id.stdout, no_id.stderr) == (1, "", "Error: submit response has no id\n")


def test_run_cli_from_python_stops_at_ctrl_c(signed_in, standin):
    # `eval wait` on an evaluation that never ends once ignored Ctrl-C for as long as it ran.
    standin.evaluations = {"eval_9": [{"status": "running", "progress": {"completedEpisodes": 1, "totalEpisodes": 9}}]}
    # A test run started with SIGINT ignored (a background job) hands that to the child, and
    # interrupt_main then does nothing: the child installs Python's handler first.
    script = ("import _thread, signal, sys, threading, tovrel\n"
              "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
              "threading.Timer(1.0, _thread.interrupt_main).start()\n"
              "try:\n"
              "    tovrel.run_cli(['eval', 'wait', 'eval_9'])\n"
              "except KeyboardInterrupt:\n"
              "    print('interrupted')\n")
    result = subprocess.run([sys.executable, "-c", script], env=cli_env(signed_in), capture_output=True, text=True,
                            timeout=60)
    assert (result.returncode, result.stdout, result.stderr) == (0, "running  1/9 episodes\ninterrupted\n", "")


@pytest.mark.parametrize("raised, where", [("KeyboardInterrupt()", "write"), ("SystemExit(7)", "write"),
                                           ("KeyboardInterrupt()", "flush"), ("SystemExit(7)", "isatty")])
def test_run_cli_raises_what_the_output_stream_raised_outside_exception(signed_in, standin, raised, where):
    # A notebook's stdout is Python: Ctrl-C can land inside its write. That once became an output
    # error text, and `eval wait` on an evaluation that never ends went on polling.
    standin.evaluations = {"eval_9": [{"status": "running", "progress": {"completedEpisodes": 1, "totalEpisodes": 9}}]}
    script = ("import sys, tovrel\n"
              "real = sys.stdout\n"
              "class Stream:\n"
              "    def isatty(self):\n"
              f"        if {where!r} == 'isatty': raise {raised}\n"
              "        return False\n"
              "    def write(self, text):\n"
              f"        if {where!r} == 'write': raise {raised}\n"
              "        return len(text)\n"
              "    def flush(self):\n"
              f"        if {where!r} == 'flush': raise {raised}\n"
              "sys.stdout = Stream()\n"
              "try:\n"
              "    tovrel.run_cli(['eval', 'wait', 'eval_9'])\n"
              "except BaseException as error:\n"
              "    sys.stdout = real  # the exit's own flush must not raise again\n"
              "    print(f'{type(error).__name__}{error.args}')\n")
    result = subprocess.run([sys.executable, "-c", script], env=cli_env(signed_in), capture_output=True, text=True,
                            timeout=60)
    expected = "KeyboardInterrupt()" if raised.startswith("Keyboard") else "SystemExit(7,)"
    assert (result.returncode, result.stdout, result.stderr) == (0, expected + "\n", "")


# ---------------------------------------------------------------- viewtest

def test_viewtest_without_a_terminal(tmp_path):
    result = subprocess.run([sys.executable, "-c", RUNNER, "viewtest", "--frames", "0"], env=cli_env(tmp_path),
                            cwd=tmp_path, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    assert (result.returncode, result.stdout) == (0, "")
    assert result.stderr == "[viewtest] WARNING: terminal backend unavailable (stdout not a TTY?)\n[viewtest] done.\n"
    assert (tmp_path / "viewtest.warnings").read_text() == "terminal backend unavailable (stdout not a TTY?)\n"
    assert not config_file(tmp_path).exists()
    both = subprocess.run([sys.executable, "-c", RUNNER, "viewtest", "--frames", "0", "--both", "--http", "0"],
                          env=cli_env(tmp_path), cwd=tmp_path, capture_output=True, text=True, timeout=60,
                          stdin=subprocess.DEVNULL)
    lines = [line for line in both.stderr.splitlines() if line.startswith("[viewtest]")]  # not the viewer's log
    assert both.returncode == 0 and len(lines) == 3, both.stderr
    assert lines[0] == "[viewtest] WARNING: terminal backend unavailable (stdout not a TTY?)"
    assert lines[1].startswith("[viewtest] http viewer on http://localhost:") and lines[2] == "[viewtest] done."


def test_viewtest_serves_frames_over_http(tmp_path):
    from viewer_fixtures import request

    proc = subprocess.Popen([sys.executable, "-c", RUNNER, "viewtest", "--http", "0", "--frames", "600", "--fps", "60"],
                            env=cli_env(tmp_path), cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, text=True)
    try:
        line = proc.stderr.readline()
        while line and not line.startswith("[viewtest]"):  # the viewer's own log lines
            line = proc.stderr.readline()
        assert line.startswith("[viewtest] http viewer on http://localhost:")
        port = int(line.split("localhost:")[1].split()[0])
        assert line.endswith(f"  (over SSH: ssh -L {port}:localhost:{port} …)\n")
        frame = b""
        for _ in range(100):
            status, headers, frame = request(port, "/frame")
            if status == 200 and frame:
                break
            time.sleep(0.05)
        assert frame.startswith(b"\xff\xd8")  # JPEG
        status, _, hud = request(port, "/hud.json")
        assert status == 200 and json.loads(hud)["chunk_len"] == 8
    finally:
        proc.kill()
        proc.wait()


@pytest.mark.skipif(shutil.which("tmux") is None, reason="tmux is not installed")
def test_viewtest_in_a_terminal_draws_until_q(tmp_path):
    tmux_socket = str(tmp_path / "tmux")
    env = cli_env(tmp_path, TERM="xterm-256color", COLORTERM="truecolor")

    def tmux(*args):
        return subprocess.run(["tmux", "-S", tmux_socket, *args], check=True, env=env, capture_output=True, text=True,
                              timeout=30).stdout

    command = (f"{sys.executable} -c '{RUNNER}' viewtest --frames 100000 --fps 30 2>{tmp_path / 'err'}; "
               f"echo $? > {tmp_path / 'rc'}")
    tmux("-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", "30", "-s", "vt", "-c", str(tmp_path), command)
    try:
        screen = ""
        for _ in range(200):
            screen = tmux("capture-pane", "-p", "-e", "-t", "vt")
            if "chunk" in screen and "255;255;255" in screen:
                break
            time.sleep(0.05)
        assert "[demo]" in screen and "ep 1/1" in screen and "255;255;255" in screen, screen
        tmux("send-keys", "-t", "vt", "q")
        exit_code = tmp_path / "rc"
        for _ in range(200):
            if exit_code.exists() and exit_code.read_text().strip():
                break
            time.sleep(0.05)
        assert exit_code.read_text() == "0\n"
        assert (tmp_path / "err").read_text() == "[viewtest] done.\n"
    finally:
        subprocess.run(["tmux", "-S", tmux_socket, "kill-server"], capture_output=True)
