"""Batched values of vector environments: one Python value for all lanes, split into one
validated lane value each, and lanes joined back into one Python value."""
import collections

import numpy as np
import pytest

import _tovrel_values_testing as vt

BOX = vt.box_space_spec(-1.0, 1.0, [3])


def lanes_of(lanes, space, decoder="tensor"):
    return [vt.decode(lanes, space, decoder, lane=i) for i in range(vt.lane_count(lanes))]


@pytest.mark.parametrize("native", [False, True])
def test_numpy_and_tensor_batches_split_into_lanes(native):
    batch = np.arange(12, dtype=np.float32).reshape(4, 3) / 12
    for value in (batch, batch.tolist(), vt.Tensor(batch, [4, 3], "float32"), batch[::-1]):
        lanes = vt.encode_batch(value, BOX, 4, native)
        assert vt.lane_count(lanes) == 4
        expected = np.asarray(value) if not isinstance(value, vt.Tensor) else batch
        for i, lane in enumerate(lanes_of(lanes, BOX)):
            assert lane.shape == [3]
            np.testing.assert_array_equal(np.asarray(lane), expected[i])


def test_tensor_batch_lanes_are_views_of_the_batch():
    batch = vt.Tensor(np.zeros((4, 3), np.float32), [4, 3], "float32")
    lane = vt.decode(vt.encode_batch(batch, BOX, 4), BOX, lane=2)
    assert np.shares_memory(np.asarray(lane), np.asarray(batch))


def test_counts_and_refusals():
    assert vt.lane_count(vt.encode_batch(None, BOX, 0)) == 0
    with pytest.raises(ValueError, match="expected 2 batched values, got 4"):
        vt.encode_batch(vt.Tensor(bytes(48), [4, 3], "float32"), BOX, 2)
    with pytest.raises(ValueError, match="expected 2 batched values, got 3"):
        vt.encode_batch(np.zeros((3, 3)), BOX, 2)
    with pytest.raises(ValueError, match="expected 2 batched values, got 3"):
        vt.encode_batch([[0.0] * 3] * 3, BOX, 2)
    with pytest.raises(ValueError, match="cannot split a batched tensor action into per-lane values: "
                                         "cannot unstack a 0-dimensional tensor"):
        vt.encode_batch(vt.Tensor(bytes(4), [], "float32"), BOX, 1)
    with pytest.raises(ValueError, match=r"^\$: Box value at element 0 is NaN$"):
        vt.encode_batch(np.array([[0.0, 0.0, 0.0], [np.nan, 0.0, 0.0]]), BOX, 2)
    with pytest.raises(TypeError, match="not iterable"):
        vt.encode_batch(5, vt.discrete_space_spec(3), 1)
    text = vt.text_space_spec(3)
    assert lanes_of(vt.encode_batch("abc", text, 3), text) == ["a", "b", "c"]
    with pytest.raises(ValueError, match="expected 2 batched values, got 3"):
        vt.encode_batch("abc", text, 2)


def test_dict_and_tuple_batches():
    space = vt.dict_space_spec({"obs": BOX, "n": vt.discrete_space_spec(5)})
    batch = {"obs": np.zeros((2, 3), np.float32), "n": np.array([1, 4]), "extra": 1}
    lanes = vt.encode_batch(batch, space, 2)
    assert [lane["n"] for lane in lanes_of(lanes, space)] == [1, 4]
    Batch = collections.namedtuple("Batch", "obs n")
    assert vt.lane_count(vt.encode_batch(Batch(np.zeros((2, 3)), [0, 1]), space, 2)) == 2
    with pytest.raises(KeyError, match="missing dict key 'obs'"):
        vt.encode_batch({"n": [1, 2]}, space, 2)
    joined = vt.decode_batch(lanes, space)
    assert list(joined) == ["n", "obs"] and joined["n"] == [1, 4] and joined["obs"].shape == [2, 3]

    pair = vt.tuple_space_spec([vt.discrete_space_spec(3), BOX])
    lanes = vt.encode_batch(([0, 2], np.zeros((2, 3))), pair, 2)
    assert lanes_of(lanes, pair)[1][0] == 2
    with pytest.raises(TypeError, match="Tuple space batched values must be a tuple or list"):
        vt.encode_batch(np.zeros((2, 2)), pair, 2)
    with pytest.raises(ValueError, match="Tuple space expected 2 items, got 3"):
        vt.encode_batch([[0, 1], [0, 1], [0, 1]], pair, 2)


def test_decoders_join_lanes():
    lanes = vt.encode_batch(np.full((64, 84, 84, 3), 7, np.uint8), vt.box_space_spec(0, 255, [84, 84, 3], "uint8"), 64)
    box = vt.box_space_spec(0, 255, [84, 84, 3], "uint8")
    joined = vt.decode_batch(lanes, box)
    assert isinstance(joined, vt.Tensor) and joined.shape == [64, 84, 84, 3]
    stacked = vt.decode_batch(lanes, box, "numpy")
    assert stacked.shape == (64, 84, 84, 3) and stacked.dtype == np.uint8 and stacked.flags.writeable
    assert int(stacked.sum()) == 7 * stacked.size
    native = vt.decode_batch(lanes, box, "native")
    assert isinstance(native, list) and len(native) == 64

    discrete = vt.discrete_space_spec(5)
    ints = vt.encode_batch([1, 2, 3], discrete, 3)
    assert vt.decode_batch(ints, discrete) == [1, 2, 3]
    assert vt.decode_batch(ints, discrete, "numpy").tolist() == [1, 2, 3]
    empty = vt.encode_batch([], BOX, 0)
    assert vt.decode_batch(empty, BOX).shape == [0, 3]
    assert vt.decode_batch(empty, vt.dict_space_spec({"a": BOX}))["a"].shape == [0, 3]


def test_decoding_refuses_lanes_of_the_wrong_form():
    two = vt.tuple_space_spec([vt.discrete_space_spec(3)] * 2)
    three = vt.tuple_space_spec([vt.discrete_space_spec(3)] * 3)
    lanes = vt.join([vt.encode((1, 2), two), vt.encode((1, 2, 0), three)])
    with pytest.raises(ValueError, match="tuple arity mismatch: expected 2, got 3"):
        vt.decode_batch(lanes, two)
    mixed = vt.join([vt.encode(1, vt.discrete_space_spec(3)), vt.encode([0.0, 0.0, 0.0], BOX)])
    with pytest.raises(TypeError, match="batched value kind mismatch for Discrete space"):
        vt.decode_batch(mixed, vt.discrete_space_spec(3))
    with pytest.raises(TypeError, match="batched value kind mismatch for Box space"):
        vt.decode_batch(mixed, BOX)
    with pytest.raises(TypeError, match="batched value kind mismatch for Dict space"):
        vt.decode_batch(mixed, vt.dict_space_spec({"a": BOX}))


def test_batched_box_decoded_from_the_wire_owns_its_memory():
    space = vt.box_space_spec(0, 255, [84, 84, 3], "uint8")
    images = np.random.default_rng(2).integers(0, 256, (8, 84, 84, 3), dtype=np.uint8)
    payload = vt.to_wire(vt.encode_batch(images, space, 8), space)
    batch = vt.decode_batch(vt.from_wire(payload, space, 8), space)
    view = np.asarray(batch)
    assert batch.shape == [8, 84, 84, 3]
    assert not np.shares_memory(view, np.frombuffer(payload, np.uint8))
    assert view.ctypes.data % 64 == 0
    np.testing.assert_array_equal(view, images)
    # Lanes gathered from different places are copied into one fresh tensor.
    scattered = vt.join([vt.encode(images[i], space) for i in range(3)])
    np.testing.assert_array_equal(np.asarray(vt.decode_batch(scattered, space)), images[:3])
    # The numpy decoder always hands out a fresh, writable array.
    stacked = vt.decode_batch(vt.from_wire(payload, space, 8), space, "numpy")
    assert stacked.flags.writeable and not np.shares_memory(stacked, np.frombuffer(payload, np.uint8))
