"""Space values back into Python: Tensor leaves share storage with the value (a value decoded
from the wire owns an aligned copy of its bytes), numpy leaves are read-only arrays, containers
keep the space's order."""
import math
import sys

import numpy as np
import pytest

import _tovrel_values_testing as vt


def test_box_decoded_from_the_wire_owns_an_aligned_copy():
    space = vt.box_space_spec(0, 255, [84, 84, 3], "uint8")
    obs = np.random.default_rng(1).integers(0, 256, (84, 84, 3), dtype=np.uint8)
    payload = vt.to_wire(vt.encode(obs, space), space)
    references = sys.getrefcount(payload)
    lanes = vt.from_wire(payload, space, 1)
    tensor = vt.decode(lanes, space)
    view = np.asarray(tensor)
    # Neither the decoded lanes nor the tensor hold on to the received bytes.
    assert sys.getrefcount(payload) == references
    assert not np.shares_memory(view, np.frombuffer(payload, np.uint8))
    assert view.ctypes.data % 64 == 0
    np.testing.assert_array_equal(view, obs)
    assert not view.flags.writeable
    del payload, lanes
    np.testing.assert_array_equal(np.asarray(tensor), obs)


def test_two_decodes_of_one_value_share_one_storage():
    space = vt.box_space_spec(-1.0, 1.0, [17])
    lanes = vt.encode(np.linspace(-1, 1, 17, dtype=np.float32), space)
    first, second = vt.decode(lanes, space), vt.decode(lanes, space)
    assert np.shares_memory(np.asarray(first), np.asarray(second))
    numpy_view = vt.decode(lanes, space, "numpy")
    assert np.shares_memory(numpy_view, np.asarray(first))
    with pytest.raises(ValueError):
        numpy_view[0] = 1.0


def test_numpy_leaf_shapes():
    space = vt.box_space_spec(-math.inf, math.inf, [2, 3], "float32")
    out = vt.decode(vt.encode(np.ones((2, 3)), space), space, "numpy")
    assert out.shape == (2, 3) and out.dtype == np.float32 and not out.flags.writeable
    three = vt.box_space_spec(-math.inf, math.inf, [3], "float32")
    assert vt.leaf_bytes(bytes(48), three).shape == (4, 3)
    assert vt.leaf_bytes(bytes(20), three).shape == (5,)
    scalar = vt.discrete_space_spec(3)  # rank 0, int64
    assert vt.leaf_bytes((7).to_bytes(8, "little"), scalar) == 7
    native = vt.leaf_bytes(bytes(48), three, native=True)
    assert isinstance(native, vt.Tensor) and native.shape == [4, 3]
    assert vt.leaf_bytes(bytes(20), three, native=True).shape == [5]
    assert vt.leaf_bytes((2**64 - 1).to_bytes(8, "little"), vt.box_space_spec(0, 1, [1], "uint64"),
                         native=True).shape == [1]


def test_multi_binary_and_multi_discrete_as_tensors():
    md = vt.multi_discrete_space_spec([4, 5])
    out = vt.decode(vt.encode([3, 4], md), md)
    assert isinstance(out, vt.Tensor) and out.dtype == "int64" and out.shape == [2]
    mb = vt.multi_binary_space_spec([2, 2])
    assert np.asarray(vt.decode(vt.encode([[1, 0], [0, 1]], mb), mb)).tolist() == [[1, 0], [0, 1]]


def test_containers_and_mismatches():
    inner = {"b": vt.discrete_space_spec(3), "a": vt.text_space_spec(4)}
    space = vt.dict_space_spec(inner)
    out = vt.decode(vt.encode({"b": 1, "a": "xy"}, space), space)
    assert list(out) == ["a", "b"] and out == {"a": "xy", "b": 1}
    narrower = vt.dict_space_spec({"a": vt.text_space_spec(4)})
    assert vt.decode(vt.encode({"a": "x"}, narrower), narrower) == {"a": "x"}
    with pytest.raises(KeyError, match="missing Tovrel dict key 'b'"):
        vt.decode(vt.encode({"a": "x"}, narrower), space)
    with pytest.raises(TypeError, match="space/value kind mismatch"):
        vt.decode(vt.encode(1, vt.discrete_space_spec(3)), vt.text_space_spec(3))
    three = vt.tuple_space_spec([vt.discrete_space_spec(3)] * 3)
    two = vt.tuple_space_spec([vt.discrete_space_spec(3)] * 2)
    with pytest.raises(ValueError, match="tuple arity mismatch: expected 3, got 2"):
        vt.decode(vt.encode((1, 2), two), three)
    with pytest.raises(TypeError, match="space/value kind mismatch"):
        vt.decode(vt.encode(1, vt.discrete_space_spec(3)), vt.missing_kind_spec())


def test_metadata_to_python():
    out = vt.metadata({"b": 1, "a": [7, "x", {"z": None}], "B": b"\x00\xff", "n": -2**63, "f": 0.5, "t": True})
    assert list(out) == ["B", "a", "b", "f", "n", "t"]
    assert out["a"] == [7, "x", {"z": None}] and isinstance(out["B"], bytes)
    assert out["n"] == -2**63 and out["t"] is True
    assert vt.metadata({}) == {}
