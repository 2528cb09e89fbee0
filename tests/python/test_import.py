import inspect
import shutil
import subprocess

import pytest

import tovrel
from tovrel import _tovrel


def test_version_and_build_are_registered():
    assert tovrel.__version__ == "0.1.0-rc.10"
    assert tovrel.__build__ == "2026.06-0.1.0-rc.10"


def test_module_exports_only_its_init_function():
    assert inspect.ismodule(_tovrel)
    assert _tovrel.__name__ == "tovrel._tovrel"
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", _tovrel.__file__], capture_output=True, text=True,
                             check=True).stdout
    exported = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert exported == ["PyInit__tovrel"]
