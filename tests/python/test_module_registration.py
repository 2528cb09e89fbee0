import inspect
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import tovrel
from tovrel import _tovrel

# Every name the module registers, in registration order, each once.
FULL_ORDER = [
    "__version__", "__build__", "TovrelException", "ProtocolException", "EnvironmentException",
    "SpaceSpec", "EnvContract", "Space", "Tensor",
    "space_spec_from_gym_space", "box_space_spec", "discrete_space_spec", "multi_binary_space_spec",
    "multi_discrete_space_spec", "text_space_spec", "dict_space_spec", "tuple_space_spec",
    "ServeOptions", "PyEnvServer", "PyVectorEnvServer", "PyModel", "PyModelClient", "PyEnvClient",
    "PyVectorEnvClient", "PyViewer", "PyVideoWriter",
    "run_cli", "predict_seed", "_set_python_peer_info", "sandbox_start_env", "sandbox_stop_env",
    "sandbox_reap_orphans",
    "ENV_METADATA_KEY", "ENV_BRANCH_METADATA_KEY", "MODEL_METADATA_KEY", "ENV_RESET_OPTIONS_KEY",
    "DESCRIBE_METADATA_KEY", "IMAGE_PRIMARY", "IMAGE_SECONDARY", "INSTRUCTION", "JOINT_POS", "JOINT_VEL",
    "ACTION_JOINT_POS", "ACTION_JOINT_VEL", "ACTION_JOINT_POS_2", "IMAGE_WRIST", "IMAGE_WRIST_2", "EEF_POS",
    "EEF_ROT", "GRIPPER_POS", "EEF_POS_2", "EEF_ROT_2", "GRIPPER_POS_2", "ACTION_DELTA_POS", "ACTION_DELTA_ROT",
    "ACTION_GRIPPER", "ACTION_DELTA_POS_2", "ACTION_DELTA_ROT_2", "ACTION_GRIPPER_2", "ACTION_EEF_POS",
    "ACTION_EEF_ROT", "ACTION_EEF_POS_2", "ACTION_EEF_ROT_2", "ROTATION_DIMS", "IMAGE_LAYOUTS", "RESAMPLES",
    "CROP_MODES", "CHANNEL_ORDERS", "DESCRIBE_SCHEMA_VERSION",
    "Advisory", "AdapterPlan", "adapters_resolve", "adapters_join_check", "adapters_spec_normalize",
    "describe_envelope_normalize",
]

CLASSES = ["SpaceSpec", "EnvContract", "Space", "Tensor", "ServeOptions", "PyEnvServer", "PyVectorEnvServer",
           "PyModel", "PyModelClient", "PyEnvClient", "PyVectorEnvClient", "PyViewer", "PyVideoWriter",
           "Advisory", "AdapterPlan"]
NOT_INSTANTIABLE = ["SpaceSpec", "EnvContract", "Space", "Advisory", "AdapterPlan"]


def test_all_lists_every_name_once_in_registration_order():
    assert list(_tovrel.__all__) == FULL_ORDER
    assert [name for name in FULL_ORDER if not hasattr(_tovrel, name)] == []


def test_version_and_build():
    assert _tovrel.__version__ == "0.1.0-rc.10"
    assert _tovrel.__build__ == "2026.06-0.1.0-rc.10"
    assert _tovrel.__doc__ in ("", None)


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_sealed_heap_types(name):
    cls = getattr(_tovrel, name)
    assert cls.__module__ == "tovrel._tovrel"
    assert cls.__qualname__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    if name in NOT_INSTANTIABLE:
        with pytest.raises(TypeError):
            cls()


def test_functions_are_bound_to_the_module():
    for name in _tovrel.__all__:
        value = getattr(_tovrel, name)
        if inspect.isbuiltin(value):
            assert value.__module__ == "tovrel._tovrel"
            assert value.__self__ is _tovrel
            inspect.signature(value)  # every function carries a text signature


def test_text_signatures():
    t = _tovrel.Tensor
    assert str(inspect.signature(t)) == "(buffer, shape, dtype)"
    assert t.__text_signature__ == "(buffer, shape, dtype)"
    expected = {
        "is_contiguous": "(self, /)",
        "reshape": "(self, /, shape)",
        "copy": "(self, /)",
        "tobytes": "(self, /)",
        "__array__": "(self, /, dtype=None, copy=None)",
        "__dlpack__": "(self, /, *, stream=None, max_version=None, dl_device=None, copy=None)",
        "__dlpack_device__": "(self, /)",
        "from_dlpack": "(obj)",
    }
    for name, signature in expected.items():
        assert str(inspect.signature(getattr(t, name))) == signature, name
    assert t.strides.__doc__ == "Strides in bytes per dimension, C-order."
    assert t.copy.__doc__ == "A deep copy backed by fresh storage."
    assert str(inspect.signature(_tovrel._set_python_peer_info)) == (
        "(*, language=None, language_version=None, package_version=None, os=None, os_version=None, "
        "arch=None, framework_versions=None)")


def test_keyword_only_token_shows_in_the_text_signatures():
    for cls in (_tovrel.ServeOptions, _tovrel.PyEnvClient, _tovrel.PyVectorEnvClient):
        signature = inspect.signature(cls)
        assert list(signature.parameters)[-1] == "token", cls.__name__
        assert signature.parameters["token"].kind is inspect.Parameter.KEYWORD_ONLY
        assert signature.parameters["token"].default is None


def _resolves(dotted):
    import importlib
    parts = dotted.split(".")
    for split in range(len(parts), 0, -1):
        try:
            found = importlib.import_module(".".join(parts[:split]))
        except ImportError:
            continue
        try:
            for name in parts[split:]:
                found = getattr(found, name)
        except AttributeError:
            return False
        return True
    return False


def test_docstrings_and_messages_name_only_what_the_package_ships():
    import re
    texts = []
    for value in vars(_tovrel).values():
        texts.append(getattr(value, "__doc__", None))
        if isinstance(value, type) and value.__module__ == "tovrel._tovrel":
            texts.extend(getattr(member, "__doc__", None) for member in vars(value).values())
    named = {m for text in texts if isinstance(text, str) for m in re.findall(r"\btovrel(?:\.\w+)+", text)}
    named.add("tovrel.sanitize_metadata")  # the advice of the metadata conversion's TypeError
    assert [name for name in sorted(named) if not _resolves(name)] == []


def test_sanitize_metadata_makes_any_info_carriable():
    import datetime
    when = datetime.datetime(2026, 1, 2, 3, 4, 5)
    info = {"when": when, 3: np.arange(3), "nested": ({"flag": np.bool_(True)}, None, b"raw", 1.5)}
    assert tovrel.sanitize_metadata(info) == {
        "when": str(when), "3": [0, 1, 2], "nested": [{"flag": True}, None, b"raw", 1.5]}


def test_import_starts_no_thread_and_prints_nothing():
    code = (
        "import threading, sys\n"
        "before = threading.active_count()\n"
        "import tovrel\n"
        "assert threading.active_count() == before\n"
        "import os\n"
        "print(len(os.listdir('/proc/self/task')))\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), TOVREL_PROFILE="1", TOVREL_LOG="trace")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env)
    assert result.stderr == ""
    assert result.stdout.strip() == "1"


def test_package_reexports_the_module():
    assert tovrel.Tensor is _tovrel.Tensor
    assert tovrel.TovrelException is _tovrel.TovrelException


def test_unexpected_keyword_names_the_function():
    with pytest.raises(TypeError, match=r"^box_space_spec\(\) got an unexpected keyword argument 'foo'$"):
        _tovrel.box_space_spec(0.0, 1.0, [2], foo=1)
