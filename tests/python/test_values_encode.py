"""Python values into space values: every kind, the three array roads (Tensor, numpy, plain),
validation, and refusals that must raise the documented exception instead of crashing."""
import collections
import math

import numpy as np
import pytest

import _tovrel_values_testing as vt

DTYPES = ["bool", "uint8", "uint16", "uint32", "uint64", "int8", "int16", "int32", "int64",
          "float16", "float32", "float64"]


def roundtrip(value, space, native=False, decoder="tensor"):
    return vt.decode(vt.encode(value, space, native), space, decoder)


def unbounded(shape, dtype):
    return vt.box_space_spec(-math.inf, math.inf, shape, dtype)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("native", [False, True])
def test_box_of_every_dtype_round_trips_numpy_and_lists(dtype, native):
    space = unbounded([2, 3], dtype)
    array = (np.arange(6).reshape(2, 3) % 2 == 1) if dtype == "bool" else np.arange(6, dtype=dtype).reshape(2, 3)
    out = np.asarray(roundtrip(array, space, native))
    assert out.dtype == np.dtype(dtype) and out.shape == (2, 3)
    np.testing.assert_array_equal(out, array)
    np.testing.assert_array_equal(np.asarray(roundtrip(array.tolist(), space, native)), array)


def test_strided_and_reversed_arrays_are_gathered_in_c_order():
    space = unbounded([3, 2], "int16")
    base = np.arange(24, dtype=np.int16).reshape(4, 6)
    for view in (base[:3, ::3], base[::-1, ::-1][:3, :2], base.T[:3, :2]):
        np.testing.assert_array_equal(np.asarray(roundtrip(view, space)), np.ascontiguousarray(view).reshape(3, 2))


@pytest.mark.parametrize("native", [False, True])
def test_other_element_types_convert_as_the_road_says(native):
    f32 = unbounded([3], "float32")
    np.testing.assert_array_equal(np.asarray(roundtrip(np.array([0.5, 1.5, -2.0]), f32, native)), [0.5, 1.5, -2.0])
    i32 = unbounded([2], "int32")
    if native:
        # The interpreter's int conversion refuses floats, whatever their value.
        with pytest.raises(TypeError, match="cannot be interpreted as an integer"):
            vt.encode(np.array([1.0, 2.0]), i32, True)
        with pytest.raises(TypeError):
            vt.encode([1.5, 2.0], i32, True)
        with pytest.raises(OverflowError, match="out of range"):
            vt.encode([300], unbounded([1], "uint8"), True)
    else:
        np.testing.assert_array_equal(np.asarray(roundtrip([1.0, 2.0], i32)), [1, 2])
        for bad in ([1.5, 2.0], [math.nan, 1.0], np.array([1.0, math.inf])):
            with pytest.raises(ValueError, match="float value supplied for integer dtype int32 is not integral"):
                vt.encode(bad, i32)
        for bad in ([300], [-1], np.array([256], np.int64)):
            with pytest.raises(ValueError, match="integer dtype uint8 is not representable in its range"):
                vt.encode(bad, unbounded([1], "uint8"))


def test_uint64_keeps_its_whole_range_and_refuses_beyond_it():
    space = unbounded([2], "uint64")
    top = 2**64 - 1
    assert np.asarray(roundtrip([top, 0], space, True)).tolist() == [top, 0]
    for native in (False, True):
        assert np.asarray(roundtrip(np.array([top, 1], np.uint64), space, native)).tolist() == [top, 1]
    with pytest.raises(OverflowError, match="18446744073709551616 is out of range"):
        vt.encode([2**64, 0], space, True)
    # numpy reads a list holding 2**64 - 1 as float64, whose 2**64 is out of range.
    with pytest.raises(ValueError, match="uint64 is not representable in its range"):
        vt.encode([top, 0], space, False)


def test_bool_targets_treat_nonzero_and_nan_as_true():
    space = vt.multi_binary_space_spec([4], "bool")
    for native in (False, True):
        out = np.asarray(roundtrip([0, 2, math.nan, 0.0], vt.box_space_spec(-math.inf, math.inf, [4], "bool"), native))
        assert out.tolist() == [False, True, True, False]
    assert np.asarray(roundtrip([0, 2, 1, 0], space)).tolist() == [False, True, True, False]


def test_tensor_values_pass_through_and_share_storage_when_they_fit():
    space = unbounded([2, 2], "float32")
    tensor = vt.Tensor(np.arange(4, dtype=np.float32), [2, 2], "float32")
    out = roundtrip(tensor, space)
    assert np.shares_memory(np.asarray(out), np.asarray(tensor))
    with pytest.raises(ValueError, match="tensor dtype float64 does not match space dtype float32"):
        vt.encode(vt.Tensor(bytes(32), [4], "float64"), space)
    with pytest.raises(ValueError, match="data is 32 bytes but shape and dtype require exactly 16"):
        vt.encode(vt.Tensor(bytes(32), [8], "float32"), space)
    with pytest.raises(ValueError, match="tensor element count 3 is not a multiple of the space element count 4"):
        vt.encode(vt.Tensor(bytes(12), [3], "float32"), space)


def test_box_validation_reports_nan_but_lets_bounds_through():
    space = vt.box_space_spec(0.0, 1.0, [3])
    assert np.asarray(roundtrip([5.0, -3.0, 0.5], space)).tolist() == [5.0, -3.0, 0.5]
    with pytest.raises(ValueError, match=r"^\$: Box value at element 1 is NaN$"):
        vt.encode([0.5, math.nan, math.nan], space)
    with pytest.raises(ValueError, match="invalid box value: data is 8 bytes but shape and dtype require exactly 12"):
        vt.encode([0.5, 0.5], space)


def test_discrete_accepts_the_natural_forms():
    space = vt.discrete_space_spec(10, start=-3)
    for value, expected in ((True, 1), (3.0, 3), (np.int64(4), 4), (np.array(4), 4), (-3, -3)):
        assert roundtrip(value, space) == expected
    with pytest.raises(ValueError, match="Discrete value must be an integer, got 3.5"):
        vt.encode(3.5, space)
    with pytest.raises(ValueError, match="Discrete value must be an integer, got NaN"):
        vt.encode(math.nan, space)
    # Beyond 64 bits is refused, never saturated onto a value the space might hold.
    edge = vt.discrete_space_spec(2, start=2**63 - 2)
    assert roundtrip(2**63 - 1, edge) == 2**63 - 1
    for huge in (2**70, float(2**63), -(2.0**64)):
        with pytest.raises(ValueError, match="is out of range for"):
            vt.encode(huge, edge)
    # An int is named by its own digits, not by the nearest double (18446744073709552000).
    for huge in (2**64 - 1, np.uint64(2**64 - 1), -(2**63) - 1):
        with pytest.raises(ValueError, match=f"^value {int(huge)} is out of range for Int64$"):
            vt.encode(huge, edge)
    with pytest.raises(TypeError):
        vt.encode("3", space)


def test_multi_binary_and_multi_discrete():
    mb = vt.multi_binary_space_spec([3])
    assert np.asarray(roundtrip([0, 2, 1], mb)).tolist() == [0, 1, 1]
    with pytest.raises(ValueError, match=r"^\$: "):
        vt.encode([0, 1], mb)
    md = vt.multi_discrete_space_spec([3, 4])
    out = roundtrip(np.array([2, 3]), md)
    assert out.dtype == "int64" and np.asarray(out).tolist() == [2, 3]
    with pytest.raises(ValueError, match=r"^\$: "):
        vt.encode([3, 0], md)


def test_text_dict_tuple_and_named_tuples():
    text = vt.text_space_spec(5, charset="abc")
    assert roundtrip("cab", text) == "cab"
    with pytest.raises(TypeError, match="int"):
        vt.encode(5, text)
    with pytest.raises(ValueError, match=r"^\$: "):
        vt.encode("xyz", text)
    with pytest.raises(UnicodeEncodeError):
        vt.encode("a\ud800", vt.text_space_spec(5))

    pair = vt.dict_space_spec({"pos": vt.box_space_spec(-1.0, 1.0, [2]), "n": vt.discrete_space_spec(3)})
    out = roundtrip({"n": 2, "pos": [0.5, -0.5], "extra": "ignored"}, pair)
    assert list(out) == ["n", "pos"] and out["n"] == 2
    Point = collections.namedtuple("Point", "n pos")
    assert roundtrip(Point(1, [0.0, 0.0]), pair)["n"] == 1
    with pytest.raises(KeyError, match="missing dict key 'pos'"):
        vt.encode({"n": 1}, pair)
    with pytest.raises(ValueError, match=r"^\$\.n: "):
        vt.encode({"n": 7, "pos": [0.0, 0.0]}, pair)
    with pytest.raises(TypeError, match="^'list' object is not an instance of 'dict'$"):
        vt.encode([1, 2], pair)

    tup = vt.tuple_space_spec([vt.discrete_space_spec(3), vt.text_space_spec(3)])
    assert roundtrip((2, "ab"), tup) == (2, "ab")
    assert roundtrip(Point(1, "a"), tup) == (1, "a")  # a named tuple is taken item by item
    with pytest.raises(ValueError, match="Tuple space expected 2 items, got 3"):
        vt.encode([1, "a", 2], tup)
    with pytest.raises(TypeError, match="Tuple space values must be a tuple or list"):
        vt.encode({"a": 1}, tup)
    with pytest.raises(ValueError, match=r"^\$\[0\]: "):
        vt.encode((5, "a"), tup)


def test_missing_kind_and_unspecified_box_dtype():
    with pytest.raises(ValueError, match="space spec is missing"):
        vt.encode([1.0, 2.0], vt.missing_kind_spec())


class Exploding:
    def tolist(self):
        raise KeyboardInterrupt


class BadIndex:
    def __index__(self):
        raise ZeroDivisionError("inside __index__")


@pytest.mark.parametrize("native", [False, True])
def test_bad_objects_raise_without_crashing(native):
    space = unbounded([2], "float32")
    cyclic = []
    cyclic.append(cyclic)
    deep = 0.0
    for _ in range(100_000):
        deep = [deep]
    for bad in (cyclic, deep, [{"a": 1}, 2.0], object(), None):
        with pytest.raises((TypeError, ValueError, RecursionError)):
            vt.encode(bad, space, native)
    with pytest.raises(ZeroDivisionError):
        vt.encode([BadIndex(), 1], unbounded([2], "int32"), True)


def test_interrupts_raised_by_user_objects_are_never_swallowed():
    with pytest.raises(KeyboardInterrupt):
        vt.encode(Exploding(), unbounded([2], "float32"), True)
    space = vt.discrete_space_spec(3).to_space()
    with pytest.raises(KeyboardInterrupt):
        space.contains(Exploding())


# ---- The buffer road against the per-element roads it replaces ---------------------------

INTEGER_NAMES = DTYPES[1:9]


def numpy_road_reference(array, name):
    """What numpy.asarray plus the whole-array checks give for one array leaf."""
    kind = array.dtype.kind
    if name in INTEGER_NAMES:
        if kind == "f" and not np.all((array == np.rint(array)) & np.isfinite(array)):
            raise ValueError(f"float value supplied for integer dtype {name} is not integral")
        if kind in "fbiu":
            info = np.iinfo(name)
            # Compared as Python integers, exactly.
            values = [int(v) for v in array.ravel().tolist()]
            if not all(info.min <= v <= info.max for v in values):
                raise ValueError(f"value supplied for integer dtype {name} is not representable in its range")
    with np.errstate(all="ignore"):
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return np.asarray(array, name).tobytes()


def plain_road_reference(array, name):
    """The interpreter's conversion of each element of tolist()."""
    out = []
    for item in np.asarray(array).ravel().tolist():
        if name == "bool":
            if isinstance(item, bool):
                out.append(item)
            elif isinstance(item, int):
                out.append(item != 0)
            else:
                out.append(item != 0 or math.isnan(item))
        elif name in INTEGER_NAMES:
            value = item.__index__() if not isinstance(item, float) else None
            if value is None:
                raise TypeError("'float' object cannot be interpreted as an integer")
            info = np.iinfo(name)
            if not info.min <= value <= info.max:
                raise OverflowError(f"value {value} is out of range")
            out.append(value)
        else:
            out.append(float(item))
    with np.errstate(over="ignore"):  # float64 -> float16/float32 overflow to infinity
        return np.array(out, dtype=name).tobytes() if out else b""


def sample_values(dtype, rng):
    if dtype == "bool":
        return rng.integers(0, 2, 12).astype(bool)
    if dtype in INTEGER_NAMES:
        info = np.iinfo(dtype)
        edges = [e for e in (info.min, info.max, 0, 1, 255, 256, -1) if info.min <= e <= info.max]
        return np.array(edges + rng.integers(info.min, info.max, 5, dtype=dtype, endpoint=True).tolist(), dtype)
    with np.errstate(over="ignore"):
        return np.array([0.0, -0.0, 1.0, -1.0, 255.0, 256.0, 2.0**40, 0.5, -2.5, 1e300, math.inf, math.nan],
                        dtype=np.float64).astype(dtype)


@pytest.mark.parametrize("source", DTYPES)
@pytest.mark.parametrize("target", DTYPES)
def test_buffer_road_matches_the_per_element_roads(source, target):
    rng = np.random.default_rng(DTYPES.index(source) * 16 + DTYPES.index(target))
    full = sample_values(source, rng)
    space = unbounded([1], target)
    # One element at a time, so each road's verdict on each value is compared.
    for element in full:
        array = np.array([element], dtype=source)
        for native, reference in ((False, numpy_road_reference), (True, plain_road_reference)):
            try:
                expected = reference(array, target)
            except (ValueError, TypeError, OverflowError) as error:
                with pytest.raises(type(error)):
                    vt.encode(array, space, native, raw=True)
                continue
            got = np.asarray(vt.decode(vt.encode(array, space, native, raw=True), space)).tobytes()
            assert got == expected, (source, target, element, native)


def test_numpy_road_checks_integrality_of_the_whole_array_before_range():
    space = unbounded([2], "uint8")
    with pytest.raises(ValueError, match="is not integral"):
        vt.encode(np.array([300.0, 1.5]), space)
    with pytest.raises(ValueError, match="not representable in its range"):
        vt.encode(np.array([1.0, 300.0]), space)
    with pytest.raises(OverflowError, match="value 300 is out of range"):
        vt.encode(np.array([300, 1]), space, True)  # the plain road stops at the first element


def test_nested_members_are_validated_with_their_paths():
    space = vt.dict_space_spec({
        "pos": vt.box_space_spec(0.0, 1.0, [2]),
        "pair": vt.tuple_space_spec([vt.text_space_spec(3, charset="ab"), vt.box_space_spec(0, 9, [1], "uint8")]),
    })
    ok = {"pos": [5.0, -1.0], "pair": ("ab", [200])}  # Box bounds are not the encoder's business
    assert vt.decode(vt.encode(ok, space), space)["pair"][0] == "ab"
    with pytest.raises(ValueError, match=r"^\$\.pos: Box value at element 1 is NaN$"):
        vt.encode({"pos": [0.0, math.nan], "pair": ("a", [1])}, space)
    with pytest.raises(ValueError, match=r"^\$\.pair\[0\]: character 'x' not in charset$"):
        vt.encode({"pos": [0.0, 0.0], "pair": ("ax", [1])}, space)
    with pytest.raises(ValueError, match=r"^\$\.pair\[0\]: text length 4 exceeds maximum 3$"):
        vt.encode({"pos": [0.0, 0.0], "pair": ("abab", [1])}, space)


class OnDevice:
    """Stands in for another library's tensor that numpy can only read after cpu()."""

    def __array__(self, dtype=None, copy=None):
        raise RuntimeError("tensor lives on a device")

    def cpu(self):
        return np.array([1.0, 2.0])


def test_device_tensors_are_read_after_cpu_and_iterables_are_flattened():
    space = unbounded([2], "float32")
    assert np.asarray(roundtrip(OnDevice(), space)).tolist() == [1.0, 2.0]
    assert np.asarray(roundtrip((x for x in (3, 4)), space, True)).tolist() == [3.0, 4.0]
    assert np.asarray(roundtrip({5}, unbounded([1], "int64"), True)).tolist() == [5]


def test_without_numpy_the_codecs_fall_back_to_plain_python_and_tensors():
    import subprocess
    import sys
    import textwrap

    script = textwrap.dedent("""
        import sys
        sys.modules["numpy"] = None  # importing numpy now fails
        import _tovrel_values_testing as vt
        space = vt.box_space_spec(-10.0, 10.0, [2, 2])
        lanes = vt.encode([[1, 2], [3, 4]], space)
        out = vt.decode(lanes, space, "numpy")
        assert isinstance(out, vt.Tensor) and out.shape == [2, 2], out
        assert vt.decode(vt.encode(3, vt.discrete_space_spec(5)), vt.discrete_space_spec(5), "numpy") == 3
        batch = vt.decode_batch(vt.encode_batch([[[0, 0], [0, 0]]] * 3, space, 3), space, "numpy")
        assert isinstance(batch, list) and len(batch) == 3
        try:
            vt.encode([1.5], vt.box_space_spec(0, 9, [1], "int32"))
        except TypeError:
            pass
        else:
            raise AssertionError("floats must be refused for integers without numpy")
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"
