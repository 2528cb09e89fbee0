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
