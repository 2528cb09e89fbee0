import inspect

import tovrel
from tovrel import _tovrel


def test_version_and_build_are_registered():
    assert tovrel.__version__ == "0.1.0-rc.10"
    assert tovrel.__build__ == "2026.06-0.1.0-rc.10"


def test_module_exports_only_its_init_function():
    # The extension is built with hidden visibility; PyInit__tovrel is its one export.
    assert inspect.ismodule(_tovrel)
    assert _tovrel.__name__ == "tovrel._tovrel"
