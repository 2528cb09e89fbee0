import pytest

from tovrel import _tovrel

set_peer_info = _tovrel._set_python_peer_info


def test_accepts_texts_none_and_string_maps():
    assert set_peer_info() is None
    assert set_peer_info(language="python", language_version="3.11.7") is None
    assert set_peer_info(os="", arch=None, framework_versions={}) is None
    assert set_peer_info(framework_versions={"numpy": "2.4.6", "gymnasium": "1.0"}, package_version="x" * 100000) is None


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"language": b"python"}, "language"),
        ({"os": 3}, "os"),
        ({"arch": ["x86_64"]}, "arch"),
        ({"framework_versions": {"numpy": 2}}, "framework_versions"),
        ({"framework_versions": {2: "numpy"}}, "framework_versions"),
        ({"framework_versions": [("numpy", "2")]}, "framework_versions"),
    ],
)
def test_wrong_types_are_type_errors_with_notes(kwargs, name):
    with pytest.raises(TypeError) as caught:
        set_peer_info(**kwargs)
    assert caught.value.__notes__ == [f"while processing '{name}'"]


def test_keyword_only():
    with pytest.raises(TypeError, match=r"_set_python_peer_info\(\) takes 0 positional arguments but 1 was given"):
        set_peer_info("python")
    with pytest.raises(TypeError, match=r"got an unexpected keyword argument 'extra'"):
        set_peer_info(extra={})


# The merge each handshake performs, read back through the test-support module, which carries
# its own copy of this function and of the override slot.
import _tovrel_testing as testing  # noqa: E402

BUILD_ENTRIES = {
    "tovrel.workflow.base": "2026.06",
    "tovrel.workflow.edition": "2026.06-0.1.0-rc.10",
    "tovrel.build.cohort": "0.1.0-rc.10",
    "tovrel.build.source": "release",
}


@pytest.fixture
def install():
    yield testing._set_python_peer_info
    testing._set_python_peer_info()


def test_given_fields_replace_defaults_and_others_stay(install):
    default = testing.local_peer_info("tovrel-env")
    install(language="python", language_version="3.11.7")
    info = testing.local_peer_info("tovrel-env")
    assert (info["language"], info["language_version"]) == ("python", "3.11.7")
    for field in ("component", "package_version", "os", "os_version", "arch", "framework_versions"):
        assert info[field] == default[field], field
    assert info["os"] == "linux" and info["arch"] == "x86_64" and info["package_version"] == "0.1.0-rc.10"
    assert info["extra"] == BUILD_ENTRIES


def test_empty_and_none_keep_defaults(install):
    install(os="", arch=None, framework_versions={})
    info = testing.local_peer_info("tovrel-model")
    assert (info["os"], info["arch"], info["framework_versions"]) == ("linux", "x86_64", {})
    assert info["component"] == "tovrel-model"


def test_a_later_call_replaces_the_whole_override(install):
    install(language="python", framework_versions={"numpy": "2.4.6"})
    install(arch="aarch64")
    info = testing.local_peer_info("tovrel-env")
    assert info["arch"] == "aarch64"
    assert info["language"] != "python" and info["framework_versions"] == {}


def test_failed_conversion_installs_nothing(install):
    install(language="python")
    with pytest.raises(TypeError):
        install(language="rust", framework_versions={"numpy": 2})
    assert testing.local_peer_info("tovrel-env")["language"] == "python"
    assert testing.local_peer_info("tovrel-env")["extra"] == BUILD_ENTRIES
