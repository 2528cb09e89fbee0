import ctypes
import gc

import numpy as np
import pytest

from tovrel import Tensor

# --- DLPack structures and capsules made by hand, to feed the importer every corner case ---


class DLDevice(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class DLDataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class DLTensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", DLDevice),
        ("ndim", ctypes.c_int32),
        ("dtype", DLDataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


DELETER = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


class DLManagedTensor(ctypes.Structure):
    _fields_ = [("dl_tensor", DLTensor), ("manager_ctx", ctypes.c_void_p), ("deleter", DELETER)]


class DLPackVersion(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint32), ("minor", ctypes.c_uint32)]


class DLManagedTensorVersioned(ctypes.Structure):
    _fields_ = [
        ("version", DLPackVersion),
        ("manager_ctx", ctypes.c_void_p),
        ("deleter", DELETER),
        ("flags", ctypes.c_uint64),
        ("dl_tensor", DLTensor),
    ]


capsule_new = ctypes.pythonapi.PyCapsule_New
capsule_new.restype = ctypes.py_object
capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
capsule_name = ctypes.pythonapi.PyCapsule_GetName
capsule_name.restype = ctypes.c_char_p
capsule_name.argtypes = [ctypes.py_object]
capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
capsule_pointer.restype = ctypes.c_void_p
capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


class HandMade:
    """A capsule over ctypes-owned structures; counts deleter calls."""

    def __init__(self, array=None, shape=(), strides=None, code=2, bits=32, lanes=1, device=1,
                 versioned=False, major=1, data=None, ndim=None, null_shape=False):
        self.deleted = 0
        self.array = array
        self.shape = (ctypes.c_int64 * max(len(shape), 1))(*shape)
        self.strides = None if strides is None else (ctypes.c_int64 * len(strides))(*strides)
        if data is None and array is not None:
            data = array.ctypes.data
        tensor = DLTensor(
            data, DLDevice(device, 0), len(shape) if ndim is None else ndim, DLDataType(code, bits, lanes),
            None if null_shape else ctypes.cast(self.shape, ctypes.POINTER(ctypes.c_int64)),
            None if self.strides is None else ctypes.cast(self.strides, ctypes.POINTER(ctypes.c_int64)), 0)

        def deleter(_pointer):
            self.deleted += 1

        self.deleter = DELETER(deleter)
        if versioned:
            self.managed = DLManagedTensorVersioned(DLPackVersion(major, 0), None, self.deleter, 0, tensor)
            name = b"dltensor_versioned"
        else:
            self.managed = DLManagedTensor(tensor, None, self.deleter)
            name = b"dltensor"
        self.capsule = capsule_new(ctypes.addressof(self.managed), name, None)


def name_of(capsule):
    return capsule_name(capsule).decode()


def data_address(capsule, versioned):
    name = b"dltensor_versioned" if versioned else b"dltensor"
    pointer = capsule_pointer(capsule, name)
    if versioned:
        managed = DLManagedTensorVersioned.from_address(pointer)
    else:
        managed = DLManagedTensor.from_address(pointer)
    return managed


def buffer_address(t):
    return np.asarray(t).__array_interface__["data"][0]


@pytest.fixture
def t():
    return Tensor(np.arange(6, dtype=np.float32), [2, 3], "float32")


# --- export ---


def test_legacy_and_versioned_capsules(t):
    legacy = t.__dlpack__()
    assert name_of(legacy) == "dltensor"
    managed = data_address(legacy, False)
    assert managed.dl_tensor.data == buffer_address(t)
    assert (managed.dl_tensor.device.device_type, managed.dl_tensor.ndim) == (1, 2)
    assert (managed.dl_tensor.dtype.code, managed.dl_tensor.dtype.bits, managed.dl_tensor.dtype.lanes) == (2, 32, 1)
    assert [managed.dl_tensor.shape[i] for i in range(2)] == [2, 3]
    assert [managed.dl_tensor.strides[i] for i in range(2)] == [3, 1]
    for max_version in [(1, 0), (2, 5)]:
        capsule = t.__dlpack__(max_version=max_version)
        assert name_of(capsule) == "dltensor_versioned"
        versioned = data_address(capsule, True)
        assert (versioned.version.major, versioned.version.minor, versioned.flags) == (1, 0, 1)
        assert versioned.dl_tensor.data == buffer_address(t)
    assert name_of(t.__dlpack__(max_version=(0, 8))) == "dltensor"


def test_copy_export_is_writable_and_separate(t):
    capsule = t.__dlpack__(max_version=(1, 0), copy=True)
    managed = data_address(capsule, True)
    assert managed.flags == 0
    assert managed.dl_tensor.data != buffer_address(t)
    assert data_address(t.__dlpack__(copy=False), False).dl_tensor.data == buffer_address(t)


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"stream": 0}, BufferError, "stream must be None for CPU tensors"),
        ({"dl_device": (2, 0)}, BufferError, "cannot export to device (2, 0); only CPU (1, 0) is supported"),
        ({"dl_device": (1, 1)}, BufferError, "cannot export to device (1, 1); only CPU (1, 0) is supported"),
    ],
)
def test_export_refusals(t, kwargs, error, text):
    with pytest.raises(error) as caught:
        t.__dlpack__(**kwargs)
    assert str(caught.value) == text


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"max_version": [1, 0]}, "max_version"),
        ({"max_version": (1, 0, 0)}, "max_version"),
        ({"max_version": (1.0, 0)}, "max_version"),
        ({"dl_device": (1, 2**40)}, "dl_device"),
        ({"copy": 1}, "copy"),
    ],
)
def test_export_argument_conversion(t, kwargs, name):
    with pytest.raises((TypeError, OverflowError)) as caught:
        t.__dlpack__(**kwargs)
    assert caught.value.__notes__ == [f"while processing '{name}'"]


def test_export_keywords_only(t):
    with pytest.raises(TypeError, match=r"Tensor.__dlpack__\(\) takes 0 positional arguments but 1 was given"):
        t.__dlpack__(None)
    assert t.__dlpack__(dl_device=(1, 0)) is not None
    assert t.__dlpack_device__() == (1, 0)


def test_numpy_imports_without_copy(t):
    array = np.from_dlpack(t)
    assert np.shares_memory(array, np.asarray(t))
    assert array.__array_interface__["data"][0] == buffer_address(t)
    assert not array.flags.writeable
    assert array.tolist() == [[0, 1, 2], [3, 4, 5]]
    del t
    gc.collect()
    assert array.sum() == 15


def test_zero_element_and_scalar_exports():
    empty = Tensor(b"", [0, 3], "uint8")
    assert np.from_dlpack(empty).shape == (0, 3)
    assert Tensor.from_dlpack(empty).shape == [0, 3]
    scalar = Tensor(np.float64(2.5).tobytes(), [], "float64")
    assert np.from_dlpack(scalar).shape == () and float(np.from_dlpack(scalar)) == 2.5
    strided = Tensor(np.arange(6, dtype=np.float32), [2, 3], "float32").reshape([3, 2])
    assert np.from_dlpack(strided).tolist() == [[0, 1], [2, 3], [4, 5]]


def test_unconsumed_capsules_free_their_block(t):
    for _ in range(1000):
        t.__dlpack__()
        t.__dlpack__(max_version=(1, 0))
    gc.collect()
    assert t.tobytes() == np.arange(6, dtype=np.float32).tobytes()


# --- import ---


def test_from_dlpack_of_tensor_and_numpy(t):
    copied = Tensor.from_dlpack(t)
    assert copied.tobytes() == t.tobytes() and copied.shape == t.shape and copied.dtype == "float32"
    assert not np.shares_memory(np.asarray(copied), np.asarray(t))
    for array in [
        np.arange(12, dtype=np.int64).reshape(3, 4),
        np.array([True, False]),
        np.arange(5, dtype=np.float16),
        np.arange(6, dtype=np.uint16)[::2],
        np.arange(24, dtype=np.int8).reshape(2, 3, 4).transpose(2, 0, 1),
        np.array(3.5),
    ]:
        imported = Tensor.from_dlpack(array)
        assert np.array_equal(np.asarray(imported), array)
        assert imported.shape == list(array.shape)
        assert imported.is_contiguous()


def test_consumed_capsule_is_renamed_and_refused_again(t):
    capsule = t.__dlpack__()
    Tensor.from_dlpack(capsule)
    assert name_of(capsule) == "used_dltensor"
    with pytest.raises(TypeError, match="^expected a DLPack capsule or an object implementing __dlpack__$"):
        Tensor.from_dlpack(capsule)
    versioned = t.__dlpack__(max_version=(1, 0))
    Tensor.from_dlpack(versioned)
    assert name_of(versioned) == "used_dltensor_versioned"


def test_import_consumes_and_calls_deleter_once():
    source = np.arange(4, dtype=np.float32)
    made = HandMade(source, shape=(4,), versioned=True)
    imported = Tensor.from_dlpack(made.capsule)
    assert made.deleted == 1 and name_of(made.capsule) == "used_dltensor_versioned"
    assert np.asarray(imported).tolist() == [0, 1, 2, 3]


def test_transposed_gather():
    source = np.arange(6, dtype=np.float32)  # storage of a 2x3 tensor with strides [1, 2]
    made = HandMade(source, shape=(2, 3), strides=(1, 2))
    imported = Tensor.from_dlpack(made.capsule)
    assert np.asarray(imported).tolist() == [[0, 2, 4], [1, 3, 5]]


def test_negative_strides_are_followed():
    source = np.arange(4, dtype=np.int32)
    made = HandMade(source, shape=(4,), strides=(-1,), code=0, bits=32, data=source.ctypes.data + 12)
    assert np.asarray(Tensor.from_dlpack(made.capsule)).tolist() == [3, 2, 1, 0]


def test_empty_source_with_null_data():
    made = HandMade(None, shape=(0, 3), data=None)
    imported = Tensor.from_dlpack(made.capsule)
    assert imported.shape == [0, 3] and imported.nbytes == 0


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({"code": 4, "bits": 16}, "unsupported DLPack dtype (code=4, bits=16, lanes=1)"),
        ({"code": 2, "bits": 32, "lanes": 4}, "unsupported DLPack dtype (code=2, bits=32, lanes=4)"),
        ({"code": 6, "bits": 1}, "unsupported DLPack dtype (code=6, bits=1, lanes=1)"),
        ({"code": 5, "bits": 64}, "unsupported DLPack dtype (code=5, bits=64, lanes=1)"),
        ({"device": 2}, "only CPU DLPack tensors are supported, got device type 2"),
        ({"ndim": -1}, "DLPack tensor has negative ndim"),
        ({"null_shape": True}, "DLPack tensor has a null shape"),
        ({"shape": (2, -3)}, "DLPack tensor has a negative dimension"),
        ({"data": None, "shape": (2,)}, "DLPack tensor has null data"),
        ({"versioned": True, "major": 2}, "unsupported DLPack major version 2"),
    ],
)
def test_import_refusals_leave_capsule_unconsumed(kwargs, text):
    kwargs.setdefault("shape", (2,))
    made = HandMade(None, **kwargs)
    with pytest.raises(ValueError) as caught:
        Tensor.from_dlpack(made.capsule)
    assert str(caught.value) == text
    assert made.deleted == 0
    assert name_of(made.capsule) in ("dltensor", "dltensor_versioned")


def test_import_argument_refusals():
    with pytest.raises(TypeError, match="^expected a DLPack capsule or an object implementing __dlpack__$"):
        Tensor.from_dlpack(3)

    class Liar:
        def __dlpack__(self):
            return "not a capsule"

    with pytest.raises(TypeError, match="^__dlpack__ did not return a DLPack capsule$"):
        Tensor.from_dlpack(Liar())

    class Raising:
        def __dlpack__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Tensor.from_dlpack(Raising())
    with pytest.raises(TypeError, match=r"from_dlpack\(\) missing 1 required positional argument: 'obj'"):
        Tensor.from_dlpack()


def test_static_method_signature():
    import inspect

    assert str(inspect.signature(Tensor.from_dlpack)) == "(obj)"
    assert str(inspect.signature(Tensor.__dlpack__)) == "(self, /, *, stream=None, max_version=None, dl_device=None, copy=None)"
