"""Gymnasium spaces to space specs and back, and the space-spec builder functions."""
import math
import string

import gymnasium as gym
import numpy as np
import pytest

from tovrel import _tovrel as t

INTEGER_DTYPES = [np.uint8, np.uint16, np.uint32, np.uint64, np.int8, np.int16, np.int32, np.int64]
FLOAT_DTYPES = [np.float16, np.float32, np.float64]


def round_trip(space):
    spec = t.space_spec_from_gym_space(space)
    return spec, spec.to_gym_space()


@pytest.mark.parametrize("dtype", INTEGER_DTYPES + FLOAT_DTYPES + [np.bool_])
def test_box_of_every_dtype_with_uniform_and_elementwise_bounds(dtype):
    info = np.iinfo(dtype) if dtype in INTEGER_DTYPES else None
    low, high = (0, 1) if dtype == np.bool_ else ((info.min, info.max) if info else (-2.5, 4.0))
    uniform = gym.spaces.Box(low, high, (2, 3), dtype)
    elementwise = gym.spaces.Box(np.array([low, 0, 1], dtype), np.array([high, 1, 1], dtype), dtype=dtype)
    for space in (uniform, elementwise):
        spec, back = round_trip(space)
        assert spec.kind == "box" and spec.dtype == np.dtype(dtype).name
        assert back.dtype == space.dtype and back.shape == space.shape
        np.testing.assert_array_equal(back.low, space.low)
        np.testing.assert_array_equal(back.high, space.high)
    kinds = {round_trip(s)[0]._details()["bounds_kind"] for s in (uniform, elementwise)}
    if info is not None or dtype == np.bool_:
        assert kinds == {"typed_uniform", "typed_elementwise"}
    else:
        assert kinds == {"uniform", "elementwise"}


def test_box_bounds_forms():
    spec, back = round_trip(gym.spaces.Box(-np.inf, np.inf, (3,), np.float32))
    assert spec._details() == {"bounds_kind": "unbounded"} and np.all(np.isneginf(back.low))
    zero = gym.spaces.Box(np.array([0.0, -0.0]), np.array([1.0, 1.0]), dtype=np.float64)
    assert t.space_spec_from_gym_space(zero)._details()["bounds_kind"] == "elementwise"
    partly = gym.spaces.Box(-np.inf, np.array([np.inf, 1.0], np.float32), dtype=np.float32)
    assert t.space_spec_from_gym_space(partly)._details()["bounds_kind"] == "elementwise"
    image = t.space_spec_from_gym_space(gym.spaces.Box(0, 255, (84, 84, 3), np.uint8))
    assert image._details() == {"bounds_kind": "typed_uniform", "low": [0], "high": [255]}
    low = np.zeros((84, 84, 3), np.uint8)
    low[0, 0, 0] = 1
    varied = t.space_spec_from_gym_space(gym.spaces.Box(low, 255, dtype=np.uint8))
    assert len(varied._details()["low"]) == 84 * 84 * 3
    scalar = t.space_spec_from_gym_space(gym.spaces.Box(0.0, 1.0, (), np.float32))
    assert scalar.shape == []
    with pytest.raises(ValueError, match=r"^\$\.a: "):
        t.space_spec_from_gym_space(gym.spaces.Dict({"a": gym.spaces.Box(0.0, 1.0, (), np.float32)}))


def test_other_kinds_round_trip():
    spec, back = round_trip(gym.spaces.Discrete(5, start=-2))
    assert spec._details() == {"n": 5, "start": -2} and spec.dtype == "int64"
    assert back == gym.spaces.Discrete(5, start=-2)
    for n, shape in ((4, [4]), ((2, 3), [2, 3])):
        spec, back = round_trip(gym.spaces.MultiBinary(n))
        assert spec.shape == shape and spec.dtype == "uint8" and back == gym.spaces.MultiBinary(n)
    spec, back = round_trip(gym.spaces.MultiDiscrete([3, 4]))
    assert spec.shape == [2] and back == gym.spaces.MultiDiscrete([3, 4])
    spec, back = round_trip(gym.spaces.MultiDiscrete([[2, 3], [4, 5]]))
    assert spec.shape == [2, 2] and np.array_equal(back.nvec, [[2, 3], [4, 5]])
    spec, back = round_trip(gym.spaces.Text(5, min_length=2, charset="abc"))
    assert spec._details()["charset"] == "abc" and back.min_length == 2 and back.character_set == set("abc")
    spec, back = round_trip(gym.spaces.Text(5))  # the 62 letters and digits mean "no charset"
    assert spec._details()["charset"] == "" and "".join(sorted(back.character_set)) == "".join(sorted(string.printable))


def test_nested_dict_and_tuple_round_trip_in_key_order():
    space = gym.spaces.Dict({
        "b": gym.spaces.Tuple((gym.spaces.Discrete(3), gym.spaces.Box(0.0, 1.0, (2,), np.float32))),
        "a": gym.spaces.Dict({"x": gym.spaces.MultiBinary(3)}),
    })
    spec, back = round_trip(space)
    assert list(spec._details()["spaces"]) == ["a", "b"]
    assert list(back.spaces) == ["a", "b"]
    assert back["b"][0] == gym.spaces.Discrete(3) and back["a"]["x"] == gym.spaces.MultiBinary(3)
    assert repr(t.space_spec_from_gym_space(back)) == repr(spec)
    own = t.discrete_space_spec(3)
    assert repr(t.space_spec_from_gym_space(own)) == repr(own)
    assert repr(t.space_spec_from_gym_space(own.to_space())) == repr(own)


def test_gym_refusals():
    with pytest.raises(TypeError, match="Unsupported space type: Sequence"):
        t.space_spec_from_gym_space(gym.spaces.Sequence(gym.spaces.Discrete(2)))
    with pytest.raises(TypeError, match="Unsupported space type: int"):
        t.space_spec_from_gym_space(3)
    ragged = gym.spaces.MultiDiscrete([2])
    ragged.nvec = [[2, 3], [4]]
    with pytest.raises(ValueError, match="MultiDiscrete: matrix rows must be rectangular: row 1 has 1 columns, expected 2"):
        t.space_spec_from_gym_space(ragged)

    # Entries counted from another start would reach the environment shifted.
    shifted = gym.spaces.MultiDiscrete([3, 4], start=[-1, 2])
    for space in (shifted, gym.spaces.Dict({"m": shifted})):
        with pytest.raises(ValueError, match=r"MultiDiscrete: start \[-1, 2\] is not supported"):
            t.space_spec_from_gym_space(space)
    assert t.space_spec_from_gym_space(gym.spaces.MultiDiscrete([[2, 3]], start=[[0, 0]])).shape == [1, 2]

    class TextWithBadList(gym.spaces.Text):
        character_list = ["a", 1]
        characters = None

    with pytest.raises(TypeError):
        t.space_spec_from_gym_space(TextWithBadList(3))
    cyclic = gym.spaces.Box(0.0, 1.0, (1,), np.float32)
    cyclic.low = ["abc"]
    with pytest.raises((TypeError, ValueError)):
        t.space_spec_from_gym_space(cyclic)


def test_builders():
    box = t.box_space_spec(0.0, 1.0, [3])
    assert box.dtype == "float32" and box._details() == {"bounds_kind": "uniform", "low": 0.0, "high": 1.0}
    assert t.box_space_spec(-math.inf, math.inf, [2], "int8")._details() == {"bounds_kind": "unbounded"}
    assert t.box_space_spec(0, 255, [84, 84, 3], "uint8")._details()["high"] == [255]
    assert t.box_space_spec(0.5, 10.9, [1], "int32")._details()["high"] == [10]
    assert t.box_space_spec(0, 2**63, [1], "uint64")._details()["high"] == [2**63]
    with pytest.raises(ValueError, match="value 18446744073709552000 is out of range"):
        t.box_space_spec(0, 2**64 - 1, [1], "uint64")  # the float is 2**64, never saturated
    assert t.box_space_spec(0.0, 1.0, [1], "Float64").dtype == "float64"
    with pytest.raises(ValueError, match="out of range for"):
        t.box_space_spec(0, 1e19, [1], "int64")
    with pytest.raises(ValueError, match="unsupported dtype complex64"):
        t.box_space_spec(0.0, 1.0, [1], "Complex64")
    with pytest.raises(TypeError) as raised:
        t.box_space_spec([0.0], 1.0, [1])
    assert "while processing 'low'" in raised.value.__notes__
    with pytest.raises(TypeError):
        t.box_space_spec(0.0, 1.0, "ab")
    with pytest.raises(TypeError, match="box_space_spec\\(\\) got an unexpected keyword argument 'foo'"):
        t.box_space_spec(0.0, 1.0, [1], foo=1)
    with pytest.raises(ValueError, match=r"^\$: \[Discrete\] n must be > 0$"):
        t.discrete_space_spec(0)
    with pytest.raises(ValueError, match=r"^\$: \[Text\] min_length must be > 0$"):
        t.text_space_spec(5, min_length=0)
    with pytest.raises(ValueError, match=r"^\$: \[Dict\] keys must be non-empty$"):
        t.dict_space_spec({"": t.discrete_space_spec(2)})
    with pytest.raises(TypeError, match="dict entry a is not a Tovrel space or SpaceSpec"):
        t.dict_space_spec({"a": gym.spaces.Discrete(2)})
    with pytest.raises(TypeError):
        t.dict_space_spec({1: t.discrete_space_spec(2)})  # a non-str name
    with pytest.raises(TypeError, match="^'list' object is not an instance of 'dict'$"):
        t.dict_space_spec([("a", t.discrete_space_spec(2))])
    assert t.tuple_space_spec(s for s in [t.discrete_space_spec(2), t.discrete_space_spec(3).to_space()]).kind == "tuple"
    with pytest.raises(TypeError, match="tuple item is not a Tovrel space or SpaceSpec"):
        t.tuple_space_spec("ab")
    assert t.multi_discrete_space_spec([2, 3], "int32").dtype == "int32"
    with pytest.raises(TypeError):
        t.multi_discrete_space_spec(["a"])


def test_without_gym_packages_own_specs_still_convert():
    import subprocess
    import sys
    import textwrap

    script = textwrap.dedent("""
        import sys
        sys.modules["gymnasium"] = None
        sys.modules["gym"] = None
        from tovrel import _tovrel as t
        spec = t.discrete_space_spec(3)
        assert repr(t.space_spec_from_gym_space(spec.to_space())) == "Discrete(3)"
        for call in (lambda: t.space_spec_from_gym_space(object()), spec.to_gym_space):
            try:
                call()
            except ModuleNotFoundError as error:
                assert "gym" in str(error), error
            else:
                raise AssertionError("expected the gym import error")
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
