import array
import ctypes
import gc
import struct
import sys

import numpy as np
import pytest

from tovrel import Tensor


def test_float32_scalar_vector_properties():
    t = Tensor(b"\x00\x00\x80\x3f", [1], "float32")
    assert (t.shape, t.strides, t.nbytes, t.ndim, t.size, t.dtype, t.device) == ([1], [4], 4, 1, 1, "float32", "cpu")
    assert repr(t) == "Tensor(dtype=float32, shape=[1], bytes=4)"
    assert np.asarray(t).tolist() == [1.0]


def test_scalar_tensor():
    t = Tensor(bytes(8), [], "float64")
    assert (t.shape, t.ndim, t.size, t.strides, t.is_contiguous()) == ([], 0, 1, [], True)
    assert repr(t) == "Tensor(dtype=float64, shape=[], bytes=8)"
    assert np.asarray(t).shape == ()


def tensor_of(array):
    array = np.ascontiguousarray(array)
    return Tensor(array, list(array.shape), str(array.dtype))


@pytest.mark.parametrize(
    "array",
    [np.array([False, False]), np.array([[1]], np.int64), np.array(0.0), np.array([-0.0], np.float16),
     np.array([np.nan], np.float32), np.array([2**63], np.uint64), np.array([-1], np.int8), np.array([True]),
     np.array([5e-324]), np.zeros((0,)), np.zeros((2, 0, 3), np.uint8)],
    ids=repr,
)
def test_truth_follows_numpy(array):
    """`if flags:` on batched flags that are all False must not pass: one element gives its own
    truth, more than one or none is ambiguous, as with numpy."""
    try:
        expected = bool(array)
    except ValueError:
        expected = None
    t = tensor_of(array)
    if expected is not None:
        assert bool(t) is expected
        return
    if array.size == 0:
        message = "The truth value of an empty Tensor is ambiguous. Use `tensor.size > 0` to check that a tensor is not empty."
    else:
        message = ("The truth value of a Tensor with more than one element is ambiguous. "
                   "Use numpy.asarray(tensor).any() or .all()")
    with pytest.raises(ValueError) as caught:
        bool(t)
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "args, error, text",
    [
        ((bytes(3), [2], "uint8"), ValueError, "tensor byte length mismatch: expected 2 bytes for shape [2] and dtype uint8, got 3"),
        ((bytes(4), [2, 2], "float"), ValueError, "unsupported tensor dtype float"),
        ((bytes(4), [2, 2], "Float32"), ValueError, "unsupported tensor dtype Float32"),
        ((bytes(4), [-1, 4], "uint8"), ValueError, "negative dimension -1 in shape"),
        ((bytes(4), [2**62, 2**62], "uint8"), OverflowError, "tensor element count overflow"),
        (([1, 256], [2], "uint8"), TypeError, "expected a Tensor, bytes-like object, or value with tobytes()"),
        (("ab", [2], "uint8"), TypeError, "expected a Tensor, bytes-like object, or value with tobytes()"),
        ((None, [2], "uint8"), TypeError, "expected a Tensor, bytes-like object, or value with tobytes()"),
        (([1.0, 2.0], [2], "uint8"), TypeError, "expected a Tensor, bytes-like object, or value with tobytes()"),
    ],
)
def test_constructor_refusals(args, error, text):
    with pytest.raises(error) as caught:
        Tensor(*args)
    assert str(caught.value) == text


def test_argument_conversion_failures_carry_notes():
    with pytest.raises(TypeError) as caught:
        Tensor(b"ab", "ab", "uint8")
    assert caught.value.__notes__ == ["while processing 'shape'"]
    with pytest.raises(TypeError) as caught:
        Tensor(b"ab", [2], b"uint8")
    assert caught.value.__notes__ == ["while processing 'dtype'"]
    with pytest.raises(TypeError, match=r"Tensor\(\) missing 1 required positional argument: 'dtype'"):
        Tensor(b"ab", [2])
    with pytest.raises(TypeError, match=r"Tensor\(\) got an unexpected keyword argument 'order'"):
        Tensor(b"ab", [2], "uint8", order="C")
    with pytest.raises(TypeError, match=r"Tensor\(\) got multiple values for argument 'shape'"):
        Tensor(b"ab", [2], "uint8", shape=[2])
    with pytest.raises(TypeError, match=r"Tensor\(\) takes 3 positional arguments but 4 were given"):
        Tensor(b"ab", [2], "uint8", 1)
    t = Tensor(dtype="uint8", shape=(2,), buffer=b"ab")
    assert t.tobytes() == b"ab"


@pytest.mark.parametrize(
    "buffer, shape, dtype, expected",
    [
        (bytearray(b"\x01\x02\x03\x04\x05\x06"), (2, 3), "uint8", b"\x01\x02\x03\x04\x05\x06"),
        ([1, 2, 3], [3], "uint8", b"\x01\x02\x03"),
        ((255, 0), [2], "uint8", b"\xff\x00"),
        (memoryview(b"xyz"), [3], "uint8", b"xyz"),
        (np.zeros((2, 3), np.float32), [2, 3], "float32", bytes(24)),
        # Buffer first: a wide integer array gives its element bytes, not one byte per item.
        (np.arange(3, dtype=np.int64), [3], "int64", np.arange(3, dtype=np.int64).tobytes()),
        (np.arange(12, dtype=np.int16).reshape(3, 4)[:, ::2], [3, 2], "int16",
         np.ascontiguousarray(np.arange(12, dtype=np.int16).reshape(3, 4)[:, ::2]).tobytes()),
    ],
)
def test_constructor_forms(buffer, shape, dtype, expected):
    assert Tensor(buffer, shape, dtype).tobytes() == expected


@pytest.mark.parametrize(
    "buffer, shape, dtype",
    [
        # One element type under every letter and byte-order prefix that names it.
        (np.array([1, 0]), [2], "int64"),                        # "l"
        (np.array([1, 0], np.longlong), [2], "int64"),           # "q"
        (np.array([1, 0], "=i8"), [2], "int64"),
        (np.array([1.5], "<f8"), [1], "float64"),                # "d"
        (np.array([True, False]), [2], "bool"),                  # "?"
        (np.array([1.0], np.float16), [1], "float16"),           # "e"
        (np.array([7], np.uint64), [1], "uint64"),               # "L"
        (memoryview(bytes(8)).cast("d"), [1], "float64"),
        (array.array("q", [3]), [1], "int64"),
        ((ctypes.c_int32 * 2)(5, 6), [2], "int32"),          # "<i"
        ((ctypes.c_double * 1)(2.5), [1], "float64"),        # "<d"
        # Untyped bytes keep standing for whatever dtype is asked.
        (np.zeros(8, np.uint8), [1], "float64"),
        (np.zeros(8, np.int8), [2], "float32"),
        (memoryview(bytes(4)), [2], "int16"),
        (memoryview(bytes(4)).cast("c"), [1], "int32"),
        ((ctypes.c_uint8 * 8)(), [2], "float32"),            # "<B": a byte has no order
        (Tensor(bytes(8), [8], "uint8"), [2], "float32"),
    ],
    ids=repr,
)
def test_typed_buffers_of_the_same_element_type_are_read(buffer, shape, dtype):
    expected = np.frombuffer(memoryview(buffer).cast("B"), dtype=dtype).reshape(shape)
    np.testing.assert_array_equal(np.asarray(Tensor(buffer, shape, dtype)), expected)


@pytest.mark.parametrize(
    "buffer, shape, dtype, held",
    [
        (np.array([1, 0]), [2], "float64", "int64 elements"),
        (np.zeros(2, np.float32), [2], "int32", "float32 elements"),
        (np.zeros((2, 3)), [2, 3], "int64", "float64 elements"),
        (np.array([True, False]), [2], "uint8", "bool elements"),
        (np.zeros(2, ">f8"), [2], "float64", "elements of format '>d'"),
        (np.zeros(1, np.complex128), [2], "float64", "elements of format 'Zd'"),
        (array.array("i", [1]), [1], "float32", "int32 elements"),
        (Tensor(bytes(8), [2], "float32"), [8], "uint8", "float32 elements"),
    ],
    ids=repr,
)
def test_typed_buffers_of_another_element_type_are_refused(buffer, shape, dtype, held):
    """Reading an int64 array's bytes as float64 gave [5e-324, 0.0] without an error."""
    with pytest.raises(ValueError) as caught:
        Tensor(buffer, shape, dtype)
    assert str(caught.value) == (
        f"buffer holds {held} but dtype is {dtype}: convert it to {dtype} first "
        f'(numpy.asarray(buffer, dtype="{dtype}")), or pass buffer.tobytes() to reinterpret its bytes')
    # Reinterpreting stays possible, by asking for it.
    assert Tensor(memoryview(buffer).tobytes(), shape, dtype).nbytes == memoryview(buffer).nbytes


def test_a_converted_buffer_gives_the_numbers():
    assert np.asarray(Tensor(np.asarray(np.array([1, 0]), dtype="float64"), [2], "float64")).tolist() == [1.0, 0.0]


def test_an_unknown_dtype_is_named_before_the_element_type():
    with pytest.raises(ValueError, match="^unsupported tensor dtype float$"):
        Tensor(np.zeros(2, np.float32), [2], "float")


def test_constructor_copies_its_input():
    source = bytearray(4)
    t = Tensor(source, [4], "uint8")
    source[0] = 9
    assert t.tobytes() == bytes(4)


def test_tensor_and_tobytes_objects_as_buffer():
    t = Tensor(struct.pack("<3f", 1, 2, 3), [3], "float32")
    assert Tensor(t, [3], "float32").tobytes() == t.tobytes()

    class HasToBytes:
        def tobytes(self):
            return b"\x01\x02"

    assert Tensor(HasToBytes(), [2], "uint8").tobytes() == b"\x01\x02"


def test_user_exceptions_propagate_and_interrupts_are_never_swallowed():
    class Broken:
        def tobytes(self):
            raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        Tensor(Broken(), [2], "uint8")

    class BadLookup:
        def __getattr__(self, name):
            raise KeyError(name)

    with pytest.raises(KeyError):
        Tensor(BadLookup(), [2], "uint8")

    class Interrupting:
        def __index__(self):
            raise KeyboardInterrupt

    # A failing sequence item is normally discarded for the next form; an interrupt is not.
    with pytest.raises(KeyboardInterrupt):
        Tensor([Interrupting()], [1], "uint8")

    class ExitingSequence:
        def __len__(self):
            return 1

        def __getitem__(self, index):
            raise SystemExit(3)

    with pytest.raises(SystemExit):
        Tensor(ExitingSequence(), [1], "uint8")


def test_hostile_inputs_do_not_crash():
    cyclic = [1]
    cyclic.append(cyclic)
    with pytest.raises(TypeError):
        Tensor(cyclic, [2], "uint8")
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(TypeError):
        Tensor(deep, [1], "uint8")
    with pytest.raises(TypeError):
        Tensor(b"", [deep], "uint8")

    class Shrinking(list):
        pass

    shape = Shrinking([1, 2])
    assert Tensor(b"ab", shape, "uint8").shape == [1, 2]
    with pytest.raises(TypeError):
        Tensor(b"", {1: 2}, "uint8")


def test_shape_accepts_index_objects_and_refuses_floats():
    assert Tensor(bytes(6), [np.int64(2), np.int32(3)], "uint8").shape == [2, 3]
    with pytest.raises(TypeError):
        Tensor(bytes(6), [2.0, 3], "uint8")
    with pytest.raises(OverflowError):
        Tensor(bytes(6), [2**64], "uint8")


def test_reshape_shares_storage_and_refuses_bad_shapes():
    t = Tensor(np.arange(6, dtype=np.float32), [2, 3], "float32")
    flat = t.reshape([-1])
    assert flat.shape == [6]
    assert np.shares_memory(np.asarray(flat), np.asarray(t))
    for shape, text in [
        ([-1, -1], "reshape shape may contain at most one -1"),
        ([4], "cannot reshape 6 elements into 4"),
        ([-2, 3], "negative dimension -2 in shape"),
    ]:
        with pytest.raises(ValueError) as caught:
            t.reshape(shape)
        assert str(caught.value) == text
    with pytest.raises(TypeError, match=r"Tensor.reshape\(\) missing 1 required positional argument: 'shape'"):
        t.reshape()


def test_zero_element_reshape():
    t = Tensor(b"", [0, 3], "uint8")
    assert t.reshape([-1, 3]).shape == [0, 3]
    with pytest.raises(ValueError, match="^cannot reshape 0 elements into 0$"):
        t.reshape([0, -1])
    assert np.asarray(t).shape == (0, 3)
    assert t.tobytes() == b""


def test_copy_has_fresh_storage():
    t = Tensor(np.arange(4, dtype=np.int32), [2, 2], "int32")
    c = t.copy()
    assert c.tobytes() == t.tobytes() and c.shape == t.shape
    assert not np.shares_memory(np.asarray(c), np.asarray(t))


def test_buffer_protocol_is_read_only_and_typed():
    t = Tensor(np.arange(6, dtype=np.float32), [2, 3], "float32")
    view = memoryview(t)
    assert view.readonly and view.format == "f" and view.shape == (2, 3) and view.strides == (12, 4)
    assert t.buffer.tobytes() == t.tobytes()
    assert memoryview(Tensor(b"\x01\x00", [2], "bool")).format == "?"
    for dtype, fmt in [("uint16", "H"), ("int64", "q"), ("float16", "e"), ("uint64", "Q"), ("int8", "b")]:
        assert memoryview(Tensor(bytes(8), [8 // struct.calcsize(fmt)], dtype)).format == fmt
    array = np.asarray(t)
    assert not array.flags.writeable
    with pytest.raises(ValueError):
        array[0, 0] = 1
    with pytest.raises(BufferError, match="^Tensor buffer is read-only$"):
        request_buffer(t, PYBUF_WRITABLE)
    with pytest.raises(BufferError, match="Fortran"):
        request_buffer(t, PYBUF_F_CONTIGUOUS)
    request_buffer(t, PYBUF_C_CONTIGUOUS)


PYBUF_WRITABLE, PYBUF_C_CONTIGUOUS, PYBUF_F_CONTIGUOUS = 0x0001, 0x0038, 0x0058


def request_buffer(obj, flags):
    """Requests and releases a buffer through the C API, as a C consumer would."""
    view = ctypes.create_string_buffer(256)
    get = ctypes.pythonapi.PyObject_GetBuffer
    get.argtypes = [ctypes.py_object, ctypes.c_void_p, ctypes.c_int]
    get.restype = ctypes.c_int
    if get(obj, ctypes.addressof(view), flags) != 0:
        raise AssertionError("unreachable: ctypes raises the set exception")
    release = ctypes.pythonapi.PyBuffer_Release
    release.argtypes = [ctypes.c_void_p]
    release(ctypes.addressof(view))


def test_numpy_shares_memory_and_keeps_storage_alive():
    t = Tensor(np.arange(6, dtype=np.float64), [6], "float64")
    array = np.asarray(t)
    assert array.__array_interface__["data"][0] == np.asarray(t).__array_interface__["data"][0]
    del t
    gc.collect()
    assert array.tolist() == [0, 1, 2, 3, 4, 5]


def test_array_protocol_options():
    t = Tensor(np.arange(3, dtype=np.float32), [3], "float32")
    copied = t.__array__(copy=True)
    assert copied.flags.writeable and not np.shares_memory(copied, np.asarray(t))
    converted = t.__array__(dtype="float64")
    assert converted.dtype == np.float64 and converted.tolist() == [0, 1, 2]
    assert np.shares_memory(t.__array__(), np.asarray(t))
    assert np.array(t).dtype == np.float32
    with pytest.raises(TypeError) as caught:
        t.__array__(copy="yes")
    assert caught.value.__notes__ == ["while processing 'copy'"]


def test_class_is_sealed():
    t = Tensor(b"a", [1], "uint8")
    with pytest.raises(AttributeError):
        t.extra = 1
    with pytest.raises(AttributeError):
        t.shape = [1]
    with pytest.raises(TypeError):
        type("Sub", (Tensor,), {})
    assert Tensor.__module__ == "tovrel._tovrel"
    assert Tensor.__qualname__ == "Tensor"


def test_refcounts_do_not_leak():
    t = Tensor(bytes(16), [4], "float32")
    before = sys.getrefcount(t)
    for _ in range(100):
        memoryview(t).release()
        t.shape, t.strides, t.reshape([2, 2]), t.copy(), np.asarray(t)
    assert sys.getrefcount(t) == before
