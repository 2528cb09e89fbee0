"""The embedded command line end to end: `run_cli` in a child process per case, each with its
own HOME, against a loopback stand-in of the platform and its identity provider."""

import io
import json
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import threading

import pytest

from cli_standin import StandIn

tovrel = pytest.importorskip("tovrel")

RUNNER = "import sys, tovrel; sys.exit(tovrel.run_cli(sys.argv[1:]))"
CLEARED = ("TOVREL_", "XDG_", "DBUS_", "SSL_CERT", "NO_COLOR", "TERM")


def cli_env(home, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(CLEARED)}
    env["HOME"] = str(home)
    # No session bus: the keychain is unusable and credentials go to the 0600 file.
    env["XDG_RUNTIME_DIR"] = str(home)
    env.pop("DISPLAY", None)
    env.update({k: str(v) for k, v in extra.items()})
    return env


def run_cli(home, *args, env=None, stdin=None):
    return subprocess.run([sys.executable, "-c", RUNNER, *args], env=env or cli_env(home), capture_output=True,
                          text=True, timeout=60, input=stdin)


def config_file(home):
    return pathlib.Path(home) / ".config" / "tovrel" / "config.toml"


def credentials_file(home):
    return pathlib.Path(home) / ".local" / "share" / "tovrel" / "credentials.json"


def seed(home, config, credentials=None):
    config_file(home).parent.mkdir(parents=True, exist_ok=True)
    config_file(home).write_text(config)
    if credentials is not None:
        path = credentials_file(home)
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(credentials))
        path.chmod(0o600)


@pytest.fixture
def standin():
    server = StandIn().start()
    yield server
    server.stop()


@pytest.fixture
def signed_in(tmp_path, standin):
    """The default profile on the stand-in, with tokens in the credential file."""
    seed(tmp_path, f'[profiles.default]\nplatform_url = "{standin.url}"\n',
         {"default": {"access_token": "old-access-secret", "refresh_token": "refresh-secret-0"}})
    standin.refresh.add("refresh-secret-0")
    return tmp_path


@pytest.mark.parametrize("args,code,stream,text", [
    ([], 2, "stderr", "Usage: tovrel <COMMAND>"),
    (["--help"], 0, "stdout", "Usage: tovrel <COMMAND>"),
    (["--help"], 0, "stdout", "Sign in to a Tovrel managed platform (OAuth device flow)"),
    (["--version"], 0, "stdout", "tovrel 0.1.0-rc.10\n"),
    (["eval", "list", "--limit", "4294967296"], 2, "stderr", "4294967296 is not in 0..=4294967295"),
    (["eval", "list", "--status", "a", "--status", "b"], 2, "stderr", "cannot be used multiple times"),
    (["whoami", "--json"], 2, "stderr", "unexpected argument '--json'"),
    (["org"], 2, "stderr", "Usage: tovrel org <COMMAND>"),
    (["org", "switch"], 2, "stderr", "<ID>"),
    (["eval", "--version"], 2, "stderr", "unexpected argument '--version'"),
    (["help", "eval", "list"], 0, "stdout", "[default: 25]"),
])
def test_parse_outcomes_and_exit_codes(tmp_path, args, code, stream, text):
    result = run_cli(tmp_path, *args)
    assert result.returncode == code
    assert text in getattr(result, stream)
    assert getattr(result, "stdout" if stream == "stderr" else "stderr") == ""


def test_help_hides_the_hidden_commands(tmp_path):
    top = run_cli(tmp_path, "--help").stdout
    assert "viewtest" not in top and "  token " in top
    assert "credential-helper" not in run_cli(tmp_path, "registry", "--help").stdout
    profile_help = run_cli(tmp_path, "login", "--help", env=cli_env(tmp_path, TOVREL_PROFILE="work")).stdout
    assert "[env: TOVREL_PROFILE=work]" in profile_help


def test_a_broken_config_fails_every_command_but_version(tmp_path):
    seed(tmp_path, "default_profile = [unclosed\n")
    assert run_cli(tmp_path, "version").returncode == 0
    result = run_cli(tmp_path, "logout")
    assert result.returncode == 1
    assert result.stderr.startswith(f"Error: parsing config {config_file(tmp_path)}: ")
    assert result.stderr.count("\n") == 1


def test_logout_twice(tmp_path):
    seed(tmp_path, "", {"default": {"access_token": "a", "refresh_token": "r"}})
    first = run_cli(tmp_path, "logout")
    assert (first.returncode, first.stdout) == (0, '✓ Signed out of profile "default"\n')
    assert not credentials_file(tmp_path).exists()
    second = run_cli(tmp_path, "logout")
    assert (second.returncode, second.stdout) == (0, 'Profile "default" is already signed out.\n')


def test_profile_list_and_use(tmp_path):
    seed(tmp_path, "[profiles.default]\n[profiles.staging]\n", {"default": {"access_token": "a", "refresh_token": "r"}})
    result = run_cli(tmp_path, "profile", "list")
    assert result.returncode == 0
    assert result.stdout.split("\n") == [
        "Profiles",
        "   PROFILE  PLATFORM  STATUS      ",
        "─" * 34,
        "◆  default  —         ● signed in ",
        "   staging  —         ○ signed out",
        "",
        "◆ default profile",
        "",
    ]
    missing = run_cli(tmp_path, "profile", "use", "nobody")
    assert missing.returncode == 1
    assert missing.stderr == 'Error: no profile named "nobody"; run `tovrel login --profile <name>` to create it\n'
    assert run_cli(tmp_path, "profile", "use", "staging").stdout == '✓ Using profile "staging" by default\n'
    assert config_file(tmp_path).read_text().startswith('default_profile = "staging"\n')
    removed = run_cli(tmp_path, "profile", "remove", "staging")
    assert removed.stdout == '✓ Removed profile "staging"\n  Choose a new default with `tovrel profile use <name>`.\n'
    gone = run_cli(tmp_path, "profile", "remove", "staging")
    assert (gone.returncode, gone.stderr) == (1, 'Error: no profile named "staging"\n')


def test_token_refreshes_and_rotates_the_stored_tokens(signed_in, standin):
    home = signed_in
    standin.user = ({"id": "user_1", "email": "ada@example.com", "first_name": "Ada", "last_name": "L"}, "org_1")
    result = run_cli(home, "token", "--json")
    assert result.returncode == 0, result.stderr
    assert result.stdout == json.dumps({"platform": standin.url, "token": "access-1"}, separators=(",", ":")) + "\n"
    refresh = standin.taken("POST", "/idp/token")
    assert refresh[0]["form"] == [("client_id", "cli-id"), ("grant_type", "refresh_token"),
                                  ("refresh_token", "refresh-secret-0")]
    stored = json.loads(credentials_file(home).read_text())
    assert stored == {"default": {"access_token": "access-1", "refresh_token": "refresh-1"}}
    assert credentials_file(home).read_text() == (
        '{\n  "default": {\n    "access_token": "access-1",\n    "refresh_token": "refresh-1"\n  }\n}')
    for path in (credentials_file(home), config_file(home)):
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
        assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
    identity = config_file(home).read_text().split("[profiles.default.identity]\n")[1]
    assert [line.split(" = ")[0] for line in identity.splitlines()] == [
        "user_id", "email", "first_name", "last_name", "organization_id", "organization_name"]
    assert run_cli(home, "token").stdout == "access-2\n"


def test_a_refreshed_token_that_is_not_printable_ascii_is_refused(signed_in, standin):
    standin.script("POST", "/idp/token", 200, json.dumps({"access_token": "a\x1b[2J", "refresh_token": "r2"}))
    result = run_cli(signed_in, "token")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == "Error: parsing session refresh response: invalid token\n"
    assert "refresh-secret-0" in credentials_file(signed_in).read_text()


def test_concurrent_refreshes_of_one_profile_both_succeed(signed_in, standin):
    # Each refresh spends the stored refresh token; a second process that read the same one
    # would be refused. The profile lock makes it wait and read the rotated token instead.
    standin.info_delay = 0.5
    procs = [subprocess.Popen([sys.executable, "-c", RUNNER, "token"], env=cli_env(signed_in), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(2)]
    results = [p.communicate(timeout=60) + (p.returncode,) for p in procs]
    assert sorted(r[0] for r in results) == ["access-1\n", "access-2\n"], results
    assert json.loads(credentials_file(signed_in).read_text())["default"]["refresh_token"] == "refresh-2"


def test_token_without_credentials_names_the_login_hint(tmp_path, standin):
    seed(tmp_path, f'[profiles.work]\nplatform_url = "{standin.url}"\n')
    result = run_cli(tmp_path, "token", "--profile", "work")
    assert result.returncode == 1
    assert result.stderr == 'Error: profile "work" is not signed in; run `tovrel login --profile work`\n'


def test_whoami_verifies_the_session(signed_in, standin):
    standin.access.add("old-access-secret")
    result = run_cli(signed_in, "whoami")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "Authentication"
    assert lines[1].split() == ["Profile", "default", "(default)"]
    assert lines[-1].split(None, 1) == ["Session", "✓ verified"]
    assert 'user_id = "user_1"' in config_file(signed_in).read_text()
    assert standin.taken("POST", "/idp/token") == []


def test_whoami_with_a_rejected_session(signed_in, standin):
    standin.refresh.clear()
    result = run_cli(signed_in, "whoami")
    assert result.returncode == 1
    assert result.stdout.splitlines()[-1].split(None, 1) == [
        "Session", "not verified — session refresh was rejected: invalid_grant; run `tovrel login`"]


def test_whoami_for_a_profile_never_signed_in(tmp_path):
    result = run_cli(tmp_path, "whoami", "--profile", "work")
    assert result.returncode == 1
    assert result.stdout.endswith("Status        ○ signed out\n\n  Run tovrel login --profile work --platform <url> to sign in.\n")


@pytest.mark.parametrize("platform,override,message", [
    ("http://10.1.2.3", None, "Error: refusing to send credentials to the non-https platform http://10.1.2.3\n"),
    ("http://127.0.0.1.evil.example", None,
     "Error: refusing to send credentials to the non-https platform http://127.0.0.1.evil.example\n"),
    (None, {"tokenEndpoint": "http://10.0.0.1/token"},
     "Error: the platform advertised a non-https token endpoint (http://10.0.0.1/token); refusing to send credentials to it\n"),
])
def test_credentials_never_go_to_plain_http_elsewhere(tmp_path, standin, platform, override, message):
    seed(tmp_path, f'[profiles.default]\nplatform_url = "{platform or standin.url}"\n',
         {"default": {"access_token": "a", "refresh_token": "r"}})
    standin.refresh.add("r")
    standin.info_overrides = override or {}
    result = run_cli(tmp_path, "token")
    assert (result.returncode, result.stderr) == (1, message)
    assert standin.taken("POST") == []


@pytest.mark.parametrize("declared", [True, False])
def test_a_platform_reply_over_the_size_limit_is_refused(tmp_path, declared):
    # A platform that streams without end filled memory until the 30 s time-out.
    from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

    class Flood(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            chunk = b" " * (1 << 20)
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            if declared:
                self.send_header("Content-Length", str(100 << 20))
            else:
                self.send_header("Connection", "close")
            self.end_headers()
            try:
                for _ in range(100):
                    self.wfile.write(chunk)
            except OSError:
                pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Flood)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        seed(tmp_path, f'[profiles.default]\nplatform_url = "http://127.0.0.1:{server.server_port}"\n',
             {"default": {"access_token": "a", "refresh_token": "r"}})
        result = run_cli(tmp_path, "token")
    finally:
        server.shutdown()
        server.server_close()
    assert result.returncode == 1
    assert "reply body is over the 64 MiB limit" in result.stderr, result.stderr


def test_logs_never_carry_tokens_forms_or_headers(signed_in, standin):
    env = cli_env(signed_in, TOVREL_LOG="trace")
    results = [run_cli(signed_in, "token", env=env), run_cli(signed_in, "whoami", env=env)]
    assert all(r.returncode == 0 for r in results), [r.stderr for r in results]
    logs = "".join(r.stderr for r in results)
    assert "sending request" in logs
    for secret in ("old-access-secret", "refresh-secret-0", "access-1", "refresh-1", "access-2", "refresh-2",
                   "Bearer", "Authorization", "authorization", "client_id", "grant_type"):
        assert secret not in logs


@pytest.fixture(scope="module")
def test_ca(tmp_path_factory):
    """A certificate authority and a server certificate for localhost and 127.0.0.1."""
    if shutil.which("openssl") is None:
        pytest.skip("openssl is not installed")
    root = tmp_path_factory.mktemp("ca")
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=root, check=True, capture_output=True)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=tovrel test CA")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    (root / "ext.cnf").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out",
            "server.pem", "-days", "2", "-extfile", "ext.cnf")
    return root


def test_https_platform_with_a_test_ca(tmp_path, test_ca):
    server = StandIn(str(test_ca / "server.pem"), str(test_ca / "server.key")).start()
    try:
        platform = f"https://localhost:{server.port}"
        seed(tmp_path, f'[profiles.default]\nplatform_url = "{platform}"\n',
             {"default": {"access_token": "a", "refresh_token": "r"}})
        server.refresh.add("r")
        untrusted = run_cli(tmp_path, "token")
        assert untrusted.returncode == 1
        assert untrusted.stderr.startswith(
            f"Error: fetching sign-in configuration: could not reach {platform}/v1/info: ")
        trusted = run_cli(tmp_path, "token", env=cli_env(tmp_path, SSL_CERT_FILE=test_ca / "ca.pem"))
        assert (trusted.returncode, trusted.stdout) == (0, "access-1\n"), trusted.stderr
    finally:
        server.stop()


def test_keychain_under_gnome_keyring(tmp_path, standin):
    tools = ("dbus-run-session", "gnome-keyring-daemon", "secret-tool")
    if any(shutil.which(tool) is None for tool in tools):
        pytest.skip("dbus-run-session, gnome-keyring or secret-tool is missing")
    seed(tmp_path, f'[profiles.default]\nplatform_url = "{standin.url}"\n',
         {"default": {"access_token": "a0", "refresh_token": "r0"}})
    standin.refresh.add("r0")
    standin.issue = [("a", "r")]
    script = f"""
set -e
echo -n test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
"{sys.executable}" -c '{RUNNER}' token >/dev/null
echo "lookup=$(secret-tool lookup service tovrel user default)"
test -e "{credentials_file(tmp_path)}" && echo "file=still there" || echo "file=gone"
# A keychain entry that does not decode reads as signed out, even with the file holding the profile.
printf '{{"default":{{"access_token":"f","refresh_token":"f"}}}}' > "{credentials_file(tmp_path)}"
printf '{{"access_token":"only"}}' | secret-tool store --label=t service tovrel user default
"{sys.executable}" -c '{RUNNER}' profile list | grep default
"{sys.executable}" -c '{RUNNER}' logout
echo "after=$(secret-tool lookup service tovrel user default || true)"
"""
    env = cli_env(tmp_path)
    env.pop("XDG_RUNTIME_DIR")
    result = subprocess.run(["dbus-run-session", "--", "sh", "-c", script], env=env, capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    out = result.stdout.splitlines()
    assert 'lookup={"access_token":"a","refresh_token":"r"}' in out
    assert "file=gone" in out
    assert any(line.startswith("◆  default") and line.endswith("○ signed out") for line in out)
    assert '✓ Signed out of profile "default"' in out
    assert "after=" in out


class Stream(io.StringIO):
    def __init__(self, tty=False, fail=None):
        super().__init__()
        self.tty, self.fail = tty, fail

    def isatty(self):
        if isinstance(self.tty, Exception):
            raise self.tty
        return self.tty

    def write(self, text):
        if self.fail:
            raise self.fail
        return super().write(text)


def test_console_script(tmp_path):
    result = subprocess.run([sys.executable, "-m", "tovrel._cli", "--version"], env=cli_env(tmp_path),
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (0, "tovrel 0.1.0-rc.10\n")


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize("args", [["--help"], ["version"], ["--bogus"]])
def test_console_script_on_a_full_disk_ends_with_an_error_line(tmp_path, args):
    with open("/dev/full", "w") as full:
        result = subprocess.run([sys.executable, "-m", "tovrel._cli", *args], env=cli_env(tmp_path), stdout=full,
                                stderr=subprocess.PIPE, text=True, timeout=60)
    if args == ["--bogus"]:  # standard output is not used: the usage error is the report
        assert (result.returncode, result.stderr.splitlines()[0]) == (2, "error: unexpected argument '--bogus' found")
    else:
        assert (result.returncode, result.stderr) == (1, "Error: OSError: [Errno 28] No space left on device\n")


def test_console_script_with_an_argument_that_is_not_utf8(tmp_path):
    # The shell hands over bytes; Python keeps the undecodable ones as lone surrogates.
    result = subprocess.run([sys.executable, "-m", "tovrel._cli", "profile", "use", b"caf\xe9"],
                            env=cli_env(tmp_path), capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout) == (2, "")
    assert result.stderr == "error: invalid UTF-8 was detected in one or more arguments\n"


def test_run_cli_arguments_and_streams(monkeypatch):
    assert tovrel.run_cli.__text_signature__ == "($module, args)"
    assert tovrel.run_cli.__doc__.startswith("Run the embedded `tovrel` CLI.")
    with pytest.raises(TypeError, match="args"):
        tovrel.run_cli("version")
    with pytest.raises(TypeError, match="args"):
        tovrel.run_cli(["version", 1])
    out, err = Stream(tty=ValueError("no tty")), Stream()
    monkeypatch.setattr(sys, "stdout", out)
    monkeypatch.setattr(sys, "stderr", err)
    assert tovrel.run_cli(args=("version",)) == 0
    assert out.getvalue().startswith("Tovrel CLI\n  Version       0.1.0-rc.10\n")
    assert "\x1b[" not in out.getvalue()
    # A failing stdout is a command error; a failing stderr as well is the caller's error.
    monkeypatch.setattr(sys, "stdout", Stream(fail=ValueError("boom")))
    assert tovrel.run_cli(["version"]) == 1
    assert err.getvalue() == "Error: ValueError: boom\n"
    monkeypatch.setattr(sys, "stderr", Stream(fail=OSError("closed")))
    with pytest.raises(RuntimeError, match="^OSError: closed$"):
        tovrel.run_cli(["version"])


@pytest.mark.parametrize("tty,coloured", [(True, True), ("numpy.True_", True), ("numpy.False_", False), (1, False)])
def test_a_terminal_answer_may_be_a_numpy_bool(monkeypatch, tty, coloured):
    # Under numpy 2 a numpy True once read as "not a terminal", so colour was lost.
    if isinstance(tty, str):
        numpy = pytest.importorskip("numpy")
        tty = getattr(numpy, tty.split(".")[1])
    monkeypatch.setenv("TERM", "xterm")
    monkeypatch.delenv("NO_COLOR", raising=False)
    out = Stream(tty=tty)
    monkeypatch.setattr(sys, "stdout", out)
    assert tovrel.run_cli(["version"]) == 0
    assert out.getvalue().startswith("\x1b[") == coloured


def test_run_cli_from_two_threads(monkeypatch):
    out = Stream()
    monkeypatch.setattr(sys, "stdout", out)
    codes = []
    threads = [threading.Thread(target=lambda: codes.append(tovrel.run_cli(["--version"]))) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert codes == [0, 0]
    assert out.getvalue() == "tovrel 0.1.0-rc.10\n" * 2
