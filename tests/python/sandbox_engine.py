"""A Docker engine and base images for the sandbox tests, built once and reused.

The engine is the host's `dockerd`, started here when nothing answers on the socket of a
fixed directory (its data root, pid file and socket live there, so images survive between
runs) and ended by its pid when the session ends. Base images are made with `docker import`
from local files only:

- ``tovrel-test-stub:<digest>``: busybox with a shell-script `python` whose behaviour the
  environment kwargs choose (exit at once, flood the logs, sleep);
- ``python:3.11-slim``: the host's own Python (binary, standard library, the pip, numpy and
  gymnasium distributions and every shared library they and our extension load) with a
  wheel of this build in /opt/wheels and pip set to install from there only, so the default
  requirement "tovrel==<version>" resolves without a network.
"""

import base64
import contextlib
import hashlib
import importlib.metadata
import io
import os
import pathlib
import signal
import subprocess
import sys
import sysconfig
import tarfile
import time
import zipfile

ENGINE_DIR = pathlib.Path(os.environ.get("TOVREL_TEST_DOCKER_DIR", "/tmp/tovrel-test-docker"))
PYTHON_IMAGE = "python:3.11-slim"
WHEEL_LABEL = "tovrel.test.wheel"
PYTHON_DISTRIBUTIONS = ("pip", "numpy", "gymnasium", "cloudpickle", "typing_extensions", "farama-notifications")
BUSYBOX_APPLETS = ("sh", "[", "test", "cat", "echo", "sleep", "head", "tr", "ls", "mkdir", "rm", "env", "true", "nc",
                   "printf", "yes")

STUB_PYTHON = r"""#!/bin/sh
# Stands in for python: pip installs succeed, and the bootstrap does what the environment
# kwargs in the payload ask ("behaviour").
if [ "$1" = "-m" ] && [ "$2" = "pip" ]; then exit 0; fi
echo "payload: $TOVREL_BOOTSTRAP_JSON"
case "$TOVREL_BOOTSTRAP_JSON" in
  *'"behaviour":"exit1"'*) echo "stub: failing on purpose" >&2; sleep 1; exit 1 ;;
  *'"behaviour":"exitnow"'*) echo "stub: gone at once" >&2; exit 4 ;;
  *'"behaviour":"biglogs"'*) head -c 99990 /dev/zero | tr '\0' x; echo; echo "LAST LINE"; sleep 1; exit 3 ;;
  *) exec sleep 600 ;;
esac
"""
# The tag follows the script, so a changed stub is imported anew.
STUB_IMAGE = "tovrel-test-stub:" + hashlib.sha256(STUB_PYTHON.encode()).hexdigest()[:12]


def docker(*args, check=True, input=None, timeout=600):
    """Runs the docker CLI against the test engine; returns the completed process."""
    result = subprocess.run(["docker", *args], input=input, capture_output=True, timeout=timeout)
    if check and result.returncode != 0:
        raise AssertionError(f"docker {' '.join(args)} failed: {result.stderr.decode(errors='replace')}")
    return result


class Engine:
    """The test engine: started here or found running; `close` ends only one started here."""

    def __init__(self):
        self.socket = ENGINE_DIR / "docker.sock"
        self.host = f"unix://{self.socket}"
        self.process = None

    def answers(self):
        env = dict(os.environ, DOCKER_HOST=self.host)
        try:
            return subprocess.run(["docker", "version"], env=env, capture_output=True, timeout=20).returncode == 0
        except (OSError, subprocess.TimeoutExpired):
            return False

    def start(self):
        ENGINE_DIR.mkdir(parents=True, exist_ok=True)
        if not self.answers():
            if os.geteuid() != 0:
                raise AssertionError("the sandbox tests start dockerd, which needs root")
            log = open(ENGINE_DIR / "dockerd.log", "ab")
            self.process = subprocess.Popen(
                ["dockerd", "--data-root", str(ENGINE_DIR / "data"), "--exec-root", str(ENGINE_DIR / "exec"),
                 "--pidfile", str(ENGINE_DIR / "dockerd.pid"), "-H", self.host],
                stdout=log, stderr=log, start_new_session=True)
            log.close()
            deadline = time.monotonic() + 60
            while not self.answers():
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.close()
                    tail = (ENGINE_DIR / "dockerd.log").read_text(errors="replace")[-4000:]
                    raise AssertionError(f"dockerd did not start; its log ends:\n{tail}")
                time.sleep(0.3)
        self.saved_environment = {name: os.environ.get(name) for name in ("DOCKER_HOST", "DOCKER_BUILDKIT")}
        os.environ["DOCKER_HOST"] = self.host
        # The legacy builder: BuildKit would fetch the Dockerfile frontend from a registry.
        os.environ["DOCKER_BUILDKIT"] = "0"

    def close(self):
        for name, value in getattr(self, "saved_environment", {}).items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
        if self.process is None:
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process = None


def _add_bytes(tar, name, data, mode=0o644):
    info = tarfile.TarInfo(name.lstrip("/"))
    info.size = len(data)
    info.mode = mode
    tar.addfile(info, io.BytesIO(data))


def _add_symlink(tar, name, target):
    info = tarfile.TarInfo(name.lstrip("/"))
    info.type = tarfile.SYMTYPE
    info.linkname = target
    tar.addfile(info)


def _add_dir(tar, name, mode=0o755):
    info = tarfile.TarInfo(name.lstrip("/"))
    info.type = tarfile.DIRTYPE
    info.mode = mode
    tar.addfile(info)


def _base_files(tar):
    for directory, mode in (("/bin", 0o755), ("/etc", 0o755), ("/tmp", 0o1777), ("/usr/local/bin", 0o755),
                            ("/opt", 0o755), ("/root", 0o700)):
        _add_dir(tar, directory, mode)
    tar.add("/bin/busybox", "bin/busybox", filter=_owned_by_root)
    for applet in BUSYBOX_APPLETS:
        _add_symlink(tar, f"/bin/{applet}", "busybox")
    _add_bytes(tar, "/etc/passwd", b"root:x:0:0:root:/root:/bin/sh\n")
    _add_bytes(tar, "/etc/group", b"root:x:0:\n")


def _owned_by_root(info):
    info.uid = info.gid = 0
    info.uname = info.gname = "root"
    return info


def _import(tar_bytes, tag, changes=()):
    args = ["import"]
    for change in ("ENV PATH=/usr/local/bin:/usr/bin:/bin", *changes):
        args += ["--change", change]
    docker(*args, "-", tag, input=tar_bytes)


def ensure_stub_image():
    if docker("image", "inspect", STUB_IMAGE, check=False).returncode == 0:
        return
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w") as tar:
        _base_files(tar)
        _add_bytes(tar, "/usr/local/bin/python", STUB_PYTHON.encode(), 0o755)
    _import(buffer.getvalue(), STUB_IMAGE)


def build_wheel(build_dir, out_dir):
    """A wheel of the built package tree (extension included), named as pip expects."""
    package = pathlib.Path(build_dir) / "python" / "tovrel"
    version = _project_version()
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    name = f"tovrel-{version}-{tag}-{tag}-linux_x86_64.whl"
    dist_info = f"tovrel-{version}.dist-info"
    files = {}
    for path in sorted(package.rglob("*")):
        if path.is_file() and (path.suffix in (".py", ".so")) and "__pycache__" not in path.parts:
            files[f"tovrel/{path.relative_to(package).as_posix()}"] = path.read_bytes()
    files[f"{dist_info}/METADATA"] = (f"Metadata-Version: 2.1\nName: tovrel\nVersion: {version}\n"
                                      "Requires-Dist: numpy>=1.24\n").encode()
    files[f"{dist_info}/WHEEL"] = (f"Wheel-Version: 1.0\nGenerator: tovrel-tests\nRoot-Is-Purelib: false\n"
                                   f"Tag: {tag}-{tag}-linux_x86_64\n").encode()
    record = []
    for file_name, data in files.items():
        digest = hashlib.sha256(data).digest()
        record.append(f"{file_name},sha256={base64.urlsafe_b64encode(digest).rstrip(b'=').decode()},{len(data)}")
    record.append(f"{dist_info}/RECORD,,")
    files[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()
    out = pathlib.Path(out_dir) / name
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
        for file_name, data in files.items():
            info = zipfile.ZipInfo(file_name, date_time=(2020, 1, 1, 0, 0, 0))
            info.external_attr = 0o755 << 16 if file_name.endswith(".so") else 0o644 << 16
            archive.writestr(info, data, zipfile.ZIP_DEFLATED)
    return out


def _project_version():
    text = (pathlib.Path(__file__).resolve().parents[2] / "pyproject.toml").read_text()
    for line in text.splitlines():
        if line.startswith("version"):
            return line.split("=", 1)[1].strip().strip('"')
    raise AssertionError("no version in pyproject.toml")


def _shared_libraries(paths):
    """Every library the dynamic loader maps for these ELF files, with the names it uses."""
    found = set()
    for path in paths:
        result = subprocess.run(["ldd", str(path)], capture_output=True, text=True)
        for line in result.stdout.splitlines():
            parts = line.split()
            if "=>" in parts and len(parts) >= 3 and parts[2].startswith("/"):
                found.add(parts[2])
            elif parts and parts[0].startswith("/"):
                found.add(parts[0])
    return found


def _python_files():
    stdlib = pathlib.Path(sysconfig.get_paths()["stdlib"])
    skip = {"site-packages", "dist-packages", "test", "idlelib", "tkinter", "turtledemo", "__pycache__", "ensurepip"}
    # Without Debian's EXTERNALLY-MANAGED marker, so pip installs into the image's Python.
    files = [p for p in stdlib.rglob("*") if p.is_file() and not skip.intersection(p.relative_to(stdlib).parts)
             and p.name != "EXTERNALLY-MANAGED"]
    for name in PYTHON_DISTRIBUTIONS:
        dist = importlib.metadata.distribution(name)
        for file in dist.files or []:
            path = pathlib.Path(dist.locate_file(file)).resolve()
            if path.is_file() and "__pycache__" not in path.parts:
                files.append(path)
    return files


def ensure_python_image(wheel):
    """The Python base image for this wheel; a stale one (and every sandbox image built on
    it, whose tags do not follow the wheel) is replaced."""
    digest = hashlib.sha256(wheel.read_bytes()).hexdigest()
    inspected = docker("image", "inspect", "--format", f'{{{{index .Config.Labels "{WHEEL_LABEL}"}}}}', PYTHON_IMAGE,
                       check=False)
    if inspected.returncode == 0 and inspected.stdout.decode().strip() == digest:
        return
    stale = docker("images", "--format", "{{.Repository}}:{{.Tag}}", check=False).stdout.decode().split()
    for image in [i for i in stale if i.startswith("tovrel-sandbox-")]:
        docker("rmi", "-f", image, check=False)

    executable = pathlib.Path(sys.executable).resolve()
    files = _python_files()
    with zipfile.ZipFile(wheel) as archive:
        extension_names = [n for n in archive.namelist() if n.endswith(".so")]
    extension_dir = pathlib.Path(os.environ["TOVREL_BUILD_DIR"]) / "python"
    elf = [executable] + [p for p in files if p.suffix == ".so" or ".so." in p.name]
    elf += [extension_dir / n for n in extension_names]
    libraries = _shared_libraries(elf)

    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w") as tar:
        _base_files(tar)
        # Merged-/usr hosts reach their libraries through /lib and /lib64 links: the image
        # gets the same links and every file under its real directory, each name once.
        for link in ("/lib", "/lib64"):
            if os.path.islink(link):
                _add_symlink(tar, link, os.readlink(link))
        added = set()

        def add(path):
            path = pathlib.Path(os.path.realpath(pathlib.Path(path).parent)) / pathlib.Path(path).name
            if str(path) in added:
                return
            added.add(str(path))
            if path.is_symlink():
                target = os.readlink(path)
                _add_symlink(tar, str(path), target)
                add(path.parent / target)
            else:
                tar.add(str(path), str(path).lstrip("/"), recursive=False, filter=_owned_by_root)

        for path in [executable, *files, *sorted(libraries)]:
            add(path)
        _add_symlink(tar, "/usr/local/bin/python", str(executable))
        _add_symlink(tar, "/usr/local/bin/python3", str(executable))
        _add_bytes(tar, "/etc/pip.conf",
                   b"[global]\nno-index = true\nfind-links = /opt/wheels\ndisable-pip-version-check = true\n")
        _add_dir(tar, "/opt/wheels")
        tar.add(str(wheel), f"opt/wheels/{wheel.name}", filter=_owned_by_root)
    _import(buffer.getvalue(), PYTHON_IMAGE, [f"LABEL {WHEEL_LABEL}={digest}"])
    # The replaced images are now untagged: drop them so the engine's data root stays small.
    docker("image", "prune", "-f", check=False)


def sandbox_containers():
    """Ids and names of every container that carries the sandbox label."""
    out = docker("ps", "--all", "--no-trunc", "--filter", "label=tovrel.sandbox=1", "--format",
                 "{{.ID}} {{.Names}}").stdout.decode()
    return [tuple(line.split()) for line in out.splitlines() if line.strip()]


@contextlib.contextmanager
def path_without_docker(tmp_path):
    """PATH holding only an empty directory, so no `docker` (or anything else) is found."""
    saved = os.environ["PATH"]
    empty = tmp_path / "empty-bin"
    empty.mkdir(exist_ok=True)
    os.environ["PATH"] = str(empty)
    try:
        yield
    finally:
        os.environ["PATH"] = saved
