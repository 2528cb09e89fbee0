"""SpaceSpec, Space and EnvContract: details, dicts, seeding, sampling and containment."""
import math
import string

import numpy as np
import pytest

import _tovrel_values_testing as vt
from tovrel import _tovrel as t


def test_classes_cannot_be_created_or_extended():
    for cls in (t.SpaceSpec, t.Space, t.EnvContract):
        with pytest.raises(TypeError):
            cls()
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    spec = t.discrete_space_spec(3)
    with pytest.raises(AttributeError):
        spec.anything = 1
    assert t.SpaceSpec.__module__ == "tovrel._tovrel"


def test_details_by_kind():
    assert t.box_space_spec(0.0, 1.0, [2])._details() == {"bounds_kind": "uniform", "low": 0.0, "high": 1.0}
    assert t.box_space_spec(-math.inf, math.inf, [2])._details() == {"bounds_kind": "unbounded"}
    top = t.box_space_spec(0, 2**63, [1], "uint64")._details()
    assert top == {"bounds_kind": "typed_uniform", "low": [0], "high": [2**63]}
    assert t.multi_binary_space_spec([5])._details() == {"size": 5}
    assert t.multi_binary_space_spec([2, 3])._details() == {"dims": [2, 3]}
    assert t.multi_discrete_space_spec([1, 2, 3, 4, 5, 6])._details() == {"nvec": [1, 2, 3, 4, 5, 6]}
    gym = pytest.importorskip("gymnasium")
    md = t.space_spec_from_gym_space(gym.spaces.MultiDiscrete([[1, 2, 3], [4, 5, 6]]))
    assert md._details() == {"nvec": [[1, 2, 3], [4, 5, 6]]}
    assert t.text_space_spec(5)._details() == {"min_length": 1, "max_length": 5, "charset": ""}
    nested = t.dict_space_spec({"b": t.discrete_space_spec(2, start=1), "a": t.text_space_spec(3)})
    members = nested._details()["spaces"]
    assert list(members) == ["a", "b"] and isinstance(members["b"], t.SpaceSpec)
    assert nested.dtype == "float32" and nested.kind == "dict" and nested.shape == []
    as_dict = nested._to_dict()
    assert list(as_dict) == ["kind", "shape", "dtype", "details"]
    assert as_dict["details"]["spaces"]["b"] == {"kind": "discrete", "shape": [], "dtype": "int64",
                                                 "details": {"n": 2, "start": 1}}
    assert vt.missing_kind_spec().kind == "unknown"
    with pytest.raises(ValueError, match="space spec is missing"):
        vt.missing_kind_spec()._details()
    assert repr(t.discrete_space_spec(5, start=-2)) == "Discrete(5, start=-2)"


def test_uint64_typed_bounds_are_reported_unsigned():
    gym = pytest.importorskip("gymnasium")
    spec = t.space_spec_from_gym_space(gym.spaces.Box(0, 2**64 - 1, (2,), np.uint64))
    assert spec._details()["high"] == [2**64 - 1]


def test_seeded_sampling_repeats_exactly():
    spec = t.dict_space_spec({
        "img": t.box_space_spec(0, 255, [4, 4, 3], "uint8"),
        "vec": t.box_space_spec(-1.0, 1.0, [17]),
        "n": t.discrete_space_spec(7, start=-3),
        "bits": t.multi_binary_space_spec([5]),
        "md": t.multi_discrete_space_spec([2, 3, 4]),
        "text": t.text_space_spec(6, charset="xyz"),
        "pair": t.tuple_space_spec([t.discrete_space_spec(2), t.box_space_spec(0.0, 1.0, [2])]),
    })
    space = spec.to_space()

    def plain(value):
        if isinstance(value, t.Tensor):
            return np.asarray(value).tolist()
        if isinstance(value, tuple):
            return tuple(plain(v) for v in value)
        return value

    def draw():
        return {k: plain(v) for k, v in space.sample().items()}

    assert space.seed(7) == 7
    first = [draw(), draw()]
    space.seed(7)
    assert [draw(), draw()] == first
    assert first[0] != first[1]
    assert space.seed() != space.seed()
    for value in (space.sample(), space.sample()):
        assert space.contains(value)
    assert isinstance(space.sample()["pair"], tuple)


def test_seed_argument_conversion():
    space = t.discrete_space_spec(3).to_space()
    for bad, error in ((-1, OverflowError), (2**64, OverflowError), (1.5, TypeError)):
        with pytest.raises(error) as raised:
            space.seed(bad)
        assert "while processing 'seed'" in raised.value.__notes__
    assert space.seed(2**64 - 1) == 2**64 - 1


def test_contains_never_raises_for_bad_values():
    space = t.box_space_spec(0.0, 1.0, [2]).to_space()

    class Broken:
        def tolist(self):
            raise RuntimeError("broken")

    assert space.contains([0.5, 0.5])
    assert not space.contains([2.0, 0.5])  # out of bounds counts here
    assert not space.contains("abc")
    assert not space.contains(Broken())
    assert not space.contains({"a": 1})
    with pytest.raises(TypeError):
        space.contains()
    text = t.text_space_spec(3, charset="ab").to_space()
    assert text.contains("ab") and not text.contains("abc!") and not text.contains("c")


def test_a_text_without_a_charset_restricts_no_character():
    # Gymnasium's default charset (the 62 letters and digits) converts to no charset at all, as
    # text_space_spec without one gives: no check refuses a character, even one beyond
    # string.printable; only the gymnasium space made from it carries string.printable (gymnasium's
    # Text needs a charset), and sampling draws from its own 67 characters.
    gym = pytest.importorskip("gymnasium")
    built, converted = t.text_space_spec(5), t.space_spec_from_gym_space(gym.spaces.Text(5))
    assert repr(built) == repr(converted) == "Text(1, 5)"
    space = converted.to_space()
    assert all(space.contains(text) for text in ("$", "é", "\x00€"))
    assert converted.to_gym_space().character_set == set(string.printable)
    space.seed(3)
    drawn = set("".join(space.sample() for _ in range(2000)))
    assert drawn == set(string.ascii_letters + string.digits + " .,!?")


def test_space_properties():
    space = t.box_space_spec(0, 255, [2, 2], "uint8").to_space()
    assert (space.kind, space.shape, space.dtype) == ("box", [2, 2], "uint8")
    assert repr(space) == repr(space.spec)
    assert isinstance(space.spec, t.SpaceSpec)


def test_env_contract():
    obs = vt.box_space_spec(-1.0, 1.0, [3])
    contract = vt.env_contract("CartPole-v1", 4, "", {"b": [1, "x"], "a": None}, obs, vt.discrete_space_spec(2))
    assert contract.id == "CartPole-v1" and contract.spec.id == contract.id and contract.env.id == contract.id
    assert contract.render_mode is None and contract.num_envs == 4
    assert list(contract.metadata) == ["a", "b"]
    assert repr(contract) == "EnvContract(id=CartPole-v1, num_envs=4)"
    assert contract.observation_space.kind == "box"
    as_dict = contract.to_dict()
    assert list(as_dict) == ["id", "render_mode", "num_envs", "metadata", "observation_space", "action_space"]
    assert as_dict["action_space"]["details"] == {"n": 2, "start": 0}
    partial = vt.env_contract("x", 1, "rgb_array", None, obs)
    assert partial.render_mode == "rgb_array" and partial.metadata is None
    with pytest.raises(RuntimeError, match="remote environment contract missing action_space"):
        partial.action_space
    with pytest.raises(RuntimeError, match="remote environment contract missing action_space"):
        partial.to_dict()
    with pytest.raises(RuntimeError, match="remote environment contract missing observation_space"):
        vt.env_contract("x", 1).to_dict()
