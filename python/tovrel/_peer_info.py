"""What a Python process tells its peers about itself in every handshake.

Without it, every handshake from Python would describe the native extension (its language,
no framework versions). Importing `tovrel` installs this description once, through
`_tovrel._set_python_peer_info(**collect_peer_info())`. Every probe is best-effort: a
value that cannot be found is left out, and the handshake keeps its built-in default.
"""

import platform
import sys
from importlib import metadata

# Frameworks a peer may want to know the version of. Versions come from the installed
# distributions' metadata, so nothing is imported to find them; one that is not installed
# is left out.
FRAMEWORKS = ("numpy", "gymnasium", "gym", "torch", "jax", "tensorflow")

# platform.machine() spellings of one architecture, as the native defaults name them.
_ARCH_NAMES = {"amd64": "x86_64", "x64": "x86_64", "arm64": "aarch64"}


def _text(probe):
    try:
        value = probe()
    except Exception:  # best-effort: an unreadable value is left to the default
        return None
    return value if isinstance(value, str) and value else None


def _package_version():
    from tovrel import _tovrel

    return _tovrel.__version__


def _architecture():
    machine = platform.machine()
    return _ARCH_NAMES.get(machine.lower(), machine)


def framework_versions(names=FRAMEWORKS):
    """{distribution name: version} of those of `names` that are installed."""
    versions = {}
    for name in names:
        version = _text(lambda: metadata.version(name))
        if version is not None:
            versions[name] = version
    return versions


def collect_peer_info():
    """The keyword arguments of `_tovrel._set_python_peer_info` that describe this process.

    Returns a dict with "language" ("python", or "pypy" under PyPy), "language_version",
    "package_version", "os", "os_version", "arch" (texts) and "framework_versions" (a dict of
    texts). A text that cannot be found is absent rather than empty; it never raises."""
    info = {
        "language": "pypy" if sys.implementation.name == "pypy" else "python",
        "language_version": _text(platform.python_version),
        "package_version": _text(_package_version),
        "os": _text(lambda: platform.system().lower()),
        "os_version": _text(platform.release),
        "arch": _text(_architecture),
    }
    info = {key: value for key, value in info.items() if value is not None}
    info["framework_versions"] = framework_versions()
    return info
