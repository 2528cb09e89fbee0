"""Strided tensors (views the codecs hand out) through the buffer protocol, numpy and DLPack.
Python cannot build one directly, so the test-support module makes them from the same
sources as the module's own Tensor class."""

import numpy as np
import pytest

import _tovrel_testing as testing
from test_tensor import PYBUF_C_CONTIGUOUS, request_buffer

PYBUF_ND = 0x0008


@pytest.fixture
def transposed():
    # Storage holds a 2x3 float32 C-order matrix; the view is its 3x2 transpose.
    storage = np.arange(6, dtype=np.float32)
    return testing.strided_tensor(storage.tobytes(), "float32", [3, 2], [1, 3], 0), storage.reshape(2, 3).T


def test_properties_of_a_transposed_view(transposed):
    t, expected = transposed
    assert t.shape == [3, 2] and t.strides == [4, 12] and not t.is_contiguous()
    assert t.tobytes() == np.ascontiguousarray(expected).tobytes()
    assert repr(t) == "Tensor(dtype=float32, shape=[3, 2], bytes=24)"


def test_numpy_reads_strides_without_copying(transposed):
    t, expected = transposed
    array = np.asarray(t)
    assert array.strides == (4, 12)
    assert np.array_equal(array, expected)
    assert np.shares_memory(array, np.asarray(t))
    view = memoryview(t)
    assert view.strides == (4, 12) and not view.c_contiguous


def test_requests_without_strides_or_c_order_are_refused(transposed):
    t, _ = transposed
    with pytest.raises(BufferError, match="^tensor is not C-contiguous; the buffer request requires strides$"):
        request_buffer(t, PYBUF_ND)
    with pytest.raises(BufferError, match="C-contiguous"):
        request_buffer(t, PYBUF_C_CONTIGUOUS)


def test_copy_and_reshape_gather(transposed):
    t, expected = transposed
    copied = t.copy()
    assert copied.is_contiguous() and np.array_equal(np.asarray(copied), expected)
    flat = t.reshape([-1])
    assert flat.is_contiguous() and np.asarray(flat).tolist() == [0, 3, 1, 4, 2, 5]


def test_dlpack_exports_element_strides(transposed):
    t, expected = transposed
    array = np.from_dlpack(t)
    assert np.array_equal(array, expected)
    assert array.strides == (4, 12)
    assert np.shares_memory(array, np.asarray(t))

    class CopyingExporter:
        def __dlpack__(self, **kwargs):
            return t.__dlpack__(max_version=(1, 0), copy=True)

        def __dlpack_device__(self):
            return t.__dlpack_device__()

    copied = np.from_dlpack(CopyingExporter())
    assert np.array_equal(copied, expected) and copied.flags.writeable and copied.flags.c_contiguous
    assert not np.shares_memory(copied, np.asarray(t))
    imported = type(t).from_dlpack(t)
    assert imported.is_contiguous() and np.array_equal(np.asarray(imported), expected)


def test_byte_offset_views():
    storage = np.arange(8, dtype=np.int16)
    t = testing.strided_tensor(storage.tobytes(), "int16", [2, 2], [4, 1], 4)  # rows 2..3 of a 4x? layout
    assert np.asarray(t).tolist() == [[2, 3], [6, 7]]
    assert np.from_dlpack(t).tolist() == [[2, 3], [6, 7]]
    assert t.tobytes() == np.array([[2, 3], [6, 7]], dtype=np.int16).tobytes()


def test_out_of_bounds_views_are_refused():
    with pytest.raises(ValueError):
        testing.strided_tensor(bytes(8), "float32", [3], [1], 0)
