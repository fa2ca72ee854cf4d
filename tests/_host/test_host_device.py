"""The host device: a CuPy-shaped layer over NumPy that is at least as strict as CuPy."""

import gc
import operator
import warnings

import numpy as np
import pytest
import torch

import korbane._host as cp
from korbane._host import cuda

IMPLICIT = "Implicit conversion to a NumPy array is not allowed. Please use `.get()` to construct a NumPy array explicitly."


@pytest.fixture
def host():
    """A non-square float32 image plane with negative, fractional and repeated values."""
    return (np.arange(35, dtype=np.float32).reshape(5, 7) - 11.5) / 4


@pytest.fixture
def dev(host):
    return cp.asarray(host)


def on_both(fn, host):
    """Runs `fn(xp, a)` on NumPy and on the device with the same data."""
    return fn(np, host.copy()), fn(cp, cp.asarray(host))


def assert_same(device_result, expected):
    assert isinstance(device_result, cp.ndarray)
    got = device_result.get()
    expected = np.asarray(expected)
    assert got.shape == expected.shape
    assert got.dtype == expected.dtype
    np.testing.assert_array_equal(got, expected)


# Types and strictness -------------------------------------------------------------------


def test_device_and_numpy_arrays_are_distinct_types(dev, host):
    assert isinstance(dev, cp.ndarray)
    assert not isinstance(dev, np.ndarray)
    assert not isinstance(host, cp.ndarray)
    assert not hasattr(dev, "__array_interface__")
    assert not hasattr(dev, "__cuda_array_interface__")


@pytest.mark.parametrize("name", ["float16", "float32", "float64", "uint8", "uint16", "int32", "int64", "bool_"])
def test_dtype_names_are_numpy_scalar_types(name):
    assert getattr(cp, name) is getattr(np, name)


@pytest.mark.parametrize("convert", [
    np.asarray, np.array, np.ascontiguousarray,
    lambda d: np.concatenate([d, d]),
    lambda d: np.zeros((5, 7), np.float32) + np.asarray(d),
], ids=["asarray", "array", "ascontiguousarray", "concatenate", "asarray_in_expression"])
def test_implicit_conversion_to_numpy_is_refused(dev, convert):
    with pytest.raises(TypeError, match=r"^Implicit conversion to a NumPy array is not allowed\. Please use `\.get\(\)`"):
        convert(dev)
    with pytest.raises(TypeError) as info:
        dev.__array__()
    assert str(info.value) == IMPLICIT


def _iadd(d, h):
    d += h


@pytest.mark.parametrize("mix", [
    lambda d, h: d + h, lambda d, h: h + d, lambda d, h: d - h, lambda d, h: h * d,
    lambda d, h: d / h, lambda d, h: h ** d, lambda d, h: d @ h.T, lambda d, h: h.T @ d,
    lambda d, h: d == h, lambda d, h: h < d, _iadd, lambda d, h: np.add(h, d),
    lambda d, h: cp.maximum(d, h), lambda d, h: cp.where(d > 0, d, h), lambda d, h: cp.where(h > 0, d, 0),
    lambda d, h: cp.concatenate([d, h]), lambda d, h: cp.stack((h, d)), lambda d, h: cp.dot(d, h.T),
    lambda d, h: cp.clip(d, h, 1), lambda d, h: d.clip(0, h), lambda d, h: cp.sqrt(h),
    lambda d, h: cp.zeros_like(h), lambda d, h: cp.ascontiguousarray(h), lambda d, h: cp.linalg.norm(h),
    lambda d, h: cp.full_like(d, h), lambda d, h: cp.mean(h), lambda d, h: cp.sum(d, out=h[0]),
])
def test_numpy_arrays_are_refused_as_operands(dev, host, mix):
    with pytest.raises(TypeError):
        mix(dev, host)


@pytest.mark.parametrize("mix", [
    lambda d: d + [1.0] * 7, lambda d: cp.sqrt([1.0, 4.0]), lambda d: cp.dot(d, 2.0), lambda d: cp.mean(3.0),
])
def test_lists_and_misplaced_scalars_are_refused_as_arrays(dev, mix):
    with pytest.raises(TypeError):
        mix(dev)


@pytest.mark.parametrize("store, error", [
    (lambda d, h: d.__setitem__(slice(None), h), ValueError),
    (lambda d, h: d.__setitem__(0, h[0]), ValueError),
    (lambda d, h: d.fill(h), ValueError),
    (lambda d, h: d.fill(d), ValueError),
    (lambda d, h: d.__setitem__(0, list(h[0])), TypeError),
])
def test_host_data_is_not_stored_into_device_memory_implicitly(dev, host, store, error):
    before = dev.get()
    with pytest.raises(error):
        store(dev, host)
    np.testing.assert_array_equal(dev.get(), before)


@pytest.mark.parametrize("expr, expected", [
    (lambda d: d + 2, lambda h: h + 2),
    (lambda d: np.float32(2) * d, lambda h: np.float32(2) * h),
    (lambda d: d / np.float32(4), lambda h: h / np.float32(4)),
    (lambda d: 1 - d, lambda h: 1 - h),
    (lambda d: cp.clip(d, np.float32(-1), 1.5), lambda h: np.clip(h, -1, 1.5)),
    (lambda d: cp.where(d > 0, d, np.float32(0)), lambda h: np.where(h > 0, h, np.float32(0))),
    (lambda d: cp.maximum(d, 0.5), lambda h: np.maximum(h, np.float32(0.5))),
])
def test_python_and_numpy_scalars_mix_with_device_arrays(dev, host, expr, expected):
    assert_same(expr(dev), expected(host))


def test_scalar_stores_convert_to_the_array_type(dev, host):
    dev[0, 0] = np.float64(2.25)
    dev[1] = 3
    dev[2, 1:3] = np.array(-4.5)  # a 0-d host array is a scalar
    dev[3] = cp.asarray(host[4])
    host[0, 0], host[1], host[2, 1:3], host[3] = 2.25, 3, -4.5, host[4]
    assert_same(dev, host)
    dev.fill(np.int64(7))
    assert_same(dev, np.full((5, 7), 7, np.float32))
    dev.fill(cp.asarray(np.float32(1.5)))
    assert_same(dev, np.full((5, 7), 1.5, np.float32))


# Indexing ----------------------------------------------------------------------------------

# Each key with the same key written with in-range indices: out-of-range integer-array
# indices wrap around the axis they index (5 rows, 7 columns).
WRAPPED_KEYS = [
    ([0, 5, -6, 13], [0, 0, 4, 3]),
    ((slice(None), [7, -8, 20]), (slice(None), [0, 6, 6])),
    ((Ellipsis, [9, -1]), (Ellipsis, [2, 6])),
    (([5, 1], [7, -9]), ([0, 1], [0, 5])),
    ((None, [6], slice(1, 3)), (None, [1], slice(1, 3))),
    ((2, [10, 3]), (2, [3, 3])),
    ((np.array([[12], [-7]]), slice(None, None, 2)), (np.array([[2], [3]]), slice(None, None, 2))),
    ((np.array([True, False, True, True, False]), [8]), (np.array([True, False, True, True, False]), [1])),
]


@pytest.mark.parametrize("key, in_range", WRAPPED_KEYS)
def test_integer_array_indices_wrap_around(dev, host, key, in_range):
    assert_same(dev[key], host[in_range])


@pytest.mark.parametrize("key, in_range", WRAPPED_KEYS[:4])
def test_integer_array_indices_wrap_around_on_store(dev, host, key, in_range):
    dev[key] = -100.0
    host[in_range] = -100.0
    assert_same(dev, host)


def test_device_arrays_index_device_arrays(dev, host):
    rows = cp.asarray(np.array([4, 6, -1], dtype=np.int32))
    assert_same(dev[rows], host[[4, 1, 4]])
    assert_same(dev[:, cp.asarray(np.array([7]))], host[:, [0]])
    assert_same(dev[dev > 1], host[host > 1])
    assert_same(dev[[]], host[[]])
    dev[dev < 0] = 0
    host[host < 0] = 0
    assert_same(dev, host)


@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int16, np.uint32, np.uint64])
def test_small_index_types_index_long_axes(dtype):
    # An int8 index into 300 rows: the axis length does not fit the index's type.
    host = np.arange(300 * 2, dtype=np.float32).reshape(300, 2)
    index = np.array([0, 5, 100, -1, -128, 127] if np.dtype(dtype).kind == "i" else [0, 5, 255, 200, 7, 1],
                     dtype=dtype)
    assert_same(cp.asarray(host)[cp.asarray(index)], host[index.astype(np.int64) % 300])


def test_wraparound_follows_the_axis_in_three_dimensions():
    host = np.arange(2 * 3 * 4, dtype=np.int32).reshape(2, 3, 4)
    dev = cp.asarray(host)
    assert_same(dev[..., [4, -5]], host[..., [0, 3]])
    assert_same(dev[:, [3]], host[:, [0]])
    assert_same(dev[np.ones((2, 3), bool), [5]], host[np.ones((2, 3), bool), [1]])


@pytest.mark.parametrize("key", [5, -6, (0, 7), (Ellipsis, -8)])
def test_plain_integer_indices_out_of_range_raise(dev, key):
    with pytest.raises(IndexError):
        dev[key]


# Views -----------------------------------------------------------------------------------


@pytest.mark.parametrize("make_view", [
    lambda xp, a: a[1:4],
    lambda xp, a: a[:, ::3],
    lambda xp, a: a[1],
    lambda xp, a: a.T,
    lambda xp, a: a.transpose(1, 0),
    lambda xp, a: xp.transpose(a),
    lambda xp, a: a.reshape(7, 5),
    lambda xp, a: a.ravel(),
    lambda xp, a: a.view(),
    lambda xp, a: xp.expand_dims(a, 1),
    lambda xp, a: a[..., xp.newaxis],
    lambda xp, a: xp.squeeze(a[None]),
    lambda xp, a: a[None].squeeze(0),
    lambda xp, a: xp.moveaxis(a, 0, 1),
    lambda xp, a: next(iter(a)),
], ids=["rows", "step", "row", "T", "transpose_method", "transpose", "reshape", "ravel", "view",
        "expand_dims", "newaxis", "squeeze", "squeeze_method", "moveaxis", "iter"])
def test_views_share_memory_with_their_base(host, make_view):
    expected, dev = host.copy(), cp.asarray(host)
    make_view(np, expected)[...] = -9
    view = make_view(cp, dev)
    assert isinstance(view, cp.ndarray)
    view[...] = -9
    assert_same(dev, expected)
    dev[...] = 3
    assert (view.get() == 3).all()


class Claiming(np.ndarray):
    """A NumPy array that claims a larger shape, strides and size than its memory's."""

    shape = property(lambda self: (3000, 3000))
    strides = property(lambda self: (12000, 4))
    size = property(lambda self: 9_000_000)


class Sub(cp.ndarray):
    __slots__ = ()


@pytest.mark.parametrize("dtype, type_, expected", [
    (np.uint32, None, np.uint32),
    ("i4", None, np.int32),
    (None, Sub, np.float32),
    (np.int32, Sub, np.int32),
])
def test_view_takes_a_dtype_or_a_device_array_type(dev, host, dtype, type_, expected):
    view = dev.view(dtype, type_) if type_ else dev.view(dtype)
    assert type(view) is (type_ or cp.ndarray) and view.dtype == expected and type(view._array) is np.ndarray
    assert_same(cp.ndarray(host.shape, host.dtype, memptr=view.data), host)
    view[...] = 0
    assert (dev.get() == 0).all()


@pytest.mark.parametrize("args, error", [
    ((Claiming,), TypeError),  # NumPy's view would make the array inside a Claiming
    ((np.matrix,), TypeError),
    ((None, Claiming), ValueError),
    ((None, np.ndarray), ValueError),
    ((object,), ValueError),  # an object dtype, which device memory cannot hold
])
def test_view_refuses_numpy_array_types(dev, args, error):
    with pytest.raises(error):
        dev.view(*args)


@pytest.mark.parametrize("make", [
    lambda host: host.copy().view(Claiming),
    lambda host: np.ndarray.__new__(Claiming, host.shape, host.dtype),
], ids=["view", "own memory"])
def test_the_memory_and_size_of_an_array_holding_a_numpy_subclass_are_the_memorys(host, make):
    held = cp.asarray(host)
    held._array = make(host)
    assert held.size == host.size
    assert held.data.mem.size == host.nbytes


def test_integer_indexing_gives_a_zero_dim_view(dev, host):
    element = dev[2, 3]
    assert isinstance(element, cp.ndarray) and element.shape == ()
    element[...] = 99
    dev[1][4][...] = 98
    host[2, 3], host[1, 4] = 99, 98
    assert_same(dev, host)


def test_advanced_indexing_and_copies_do_not_share_memory(dev, host):
    for detached in (dev[[0, 1]], dev[dev > 0], dev.copy(), dev.flatten(), cp.copy(dev), dev.astype(cp.float64)):
        detached[...] = -1
    assert_same(dev, host)


# Moving data between host and device ---------------------------------------------------


def test_asarray_passes_device_arrays_through(dev):
    assert cp.asarray(dev) is dev
    assert cp.asarray(dev, dtype=cp.float32) is dev
    assert cp.asarray(dev, order="C") is dev
    assert dev.astype(np.float32, copy=False) is dev
    assert cp.array(dev, copy=False) is dev


@pytest.mark.parametrize("convert", [
    lambda d: cp.asarray(d, dtype=cp.float64),
    lambda d: cp.asarray(d.T, order="C"),
    lambda d: d.astype(cp.float64),
    lambda d: d.astype(cp.float32),
    lambda d: cp.array(d),
    lambda d: cp.array(d, dtype=cp.float16, copy=False),
])
def test_asarray_and_astype_copy_when_they_must(dev, host, convert):
    result = convert(dev)
    assert result is not dev
    result[...] = 0
    assert_same(dev, host)


def test_asarray_copies_host_data_to_the_device(host):
    dev = cp.asarray(host)
    host_before = host.copy()
    host[...] = 0
    assert_same(dev, host_before)
    assert_same(cp.asarray([[1, 2], [3, 4]], dtype=cp.uint8), np.array([[1, 2], [3, 4]], np.uint8))
    assert_same(cp.asarray(2.5), np.array(2.5))
    assert_same(cp.asarray(np.float32(2.5)), np.array(2.5, np.float32))
    assert_same(cp.array([1, 2], ndmin=2), np.array([[1, 2]]))


def test_asarray_copies_cpu_tensors():
    tensor = torch.arange(6, dtype=torch.float32).reshape(2, 3)
    dev = cp.asarray(tensor)
    tensor.zero_()
    assert_same(dev, np.arange(6, dtype=np.float32).reshape(2, 3))


class _GpuResident:
    __cuda_array_interface__ = {"shape": (2,), "typestr": "<f4", "data": (1234, False), "version": 3}


@pytest.mark.parametrize("obj, error", [(_GpuResident(), TypeError), (["a", "b"], ValueError), ([{}], ValueError)])
def test_asarray_refuses_what_device_memory_cannot_hold(obj, error):
    with pytest.raises(error):
        cp.asarray(obj)


@pytest.mark.parametrize("to_host", [cp.asnumpy, lambda d: d.get()])
def test_asnumpy_and_get_return_new_writable_host_copies(host, to_host):
    dev = cp.asarray(host)
    out = to_host(dev[:, 1:5])
    assert type(out) is np.ndarray
    assert out.flags.writeable and out.flags.c_contiguous
    np.testing.assert_array_equal(out, host[:, 1:5])
    out[...] = 0
    assert_same(dev, host)
    assert to_host(dev) is not to_host(dev)


def test_asnumpy_of_host_data_is_numpy_asarray(host):
    assert cp.asnumpy(host) is host
    np.testing.assert_array_equal(cp.asnumpy([1, 2]), np.array([1, 2]))


def test_ascontiguousarray_copies_only_non_contiguous_arrays(dev, host):
    assert cp.ascontiguousarray(dev) is dev
    transposed = cp.ascontiguousarray(dev.T)
    assert transposed.flags.c_contiguous and not dev.T.flags.c_contiguous
    assert_same(transposed, host.T)
    converted = cp.ascontiguousarray(dev, dtype=cp.float64)
    assert_same(converted, host.astype(np.float64))


def test_wrap_builds_a_device_array_around_host_memory_without_copying(host):
    dev = cp.ndarray._wrap(host)
    assert dev._array is host
    dev[0, 0] = 123
    assert host[0, 0] == 123


# Array functions -------------------------------------------------------------------------

SPECIAL = np.array([[0.25, -np.inf, 2.5, np.nan], [np.inf, -1.5, 9.0, -0.75]], np.float32)


@pytest.mark.parametrize("fn", [
    lambda xp, a: xp.sqrt(xp.abs(a)), lambda xp, a: xp.floor(a), lambda xp, a: xp.ceil(a), lambda xp, a: xp.abs(a),
    lambda xp, a: xp.round(a), lambda xp, a: xp.round(a, 1), lambda xp, a: xp.clip(a, -1, 2),
    lambda xp, a: xp.clip(a, a_min=None, a_max=a[0]), lambda xp, a: a.clip(-2, a[1]), lambda xp, a: xp.where(a > 0, a, -a),
    lambda xp, a: xp.where(a > 0), lambda xp, a: xp.maximum(a, a[::-1]), lambda xp, a: xp.minimum(a, 0.5),
    lambda xp, a: xp.dot(a, a.T), lambda xp, a: xp.matmul(a.T, a), lambda xp, a: a @ a.T,
    lambda xp, a: xp.isfinite(a), lambda xp, a: xp.isnan(a), lambda xp, a: xp.all(a > -3),
    lambda xp, a: xp.any(a > 2, axis=1), lambda xp, a: xp.mean(a, axis=0), lambda xp, a: xp.sum(a),
    lambda xp, a: xp.sum(a, axis=(0, 1), keepdims=True), lambda xp, a: a.sum(axis=1), lambda xp, a: a.mean(),
    lambda xp, a: a.max(axis=0), lambda xp, a: a.min(), lambda xp, a: a.all(), lambda xp, a: a.any(axis=0),
    lambda xp, a: xp.expand_dims(a, -1), lambda xp, a: xp.squeeze(a[:1]), lambda xp, a: xp.transpose(a[None], (2, 0, 1)),
    lambda xp, a: xp.moveaxis(a[None], 0, -1), lambda xp, a: xp.concatenate((a, a[:2]), axis=0),
    lambda xp, a: xp.concatenate([a, a], axis=1), lambda xp, a: xp.stack([a, a, a], axis=-1),
    lambda xp, a: xp.dstack((a, a[..., None])), lambda xp, a: xp.repeat(a, 2, axis=1), lambda xp, a: xp.copy(a.T),
    lambda xp, a: a.reshape((7, 5)), lambda xp, a: a.reshape(35), lambda xp, a: a.flatten(), lambda xp, a: a.ravel(),
    lambda xp, a: a.squeeze(), lambda xp, a: a.astype(np.uint8), lambda xp, a: a.view(np.int32),
    lambda xp, a: xp.ascontiguousarray(a.T),
], ids=lambda _: "")
def test_array_functions_agree_with_numpy(host, fn):
    expected, got = on_both(fn, host)
    if isinstance(expected, tuple):
        assert isinstance(got, tuple) and len(got) == len(expected)
        for g, e in zip(got, expected):
            assert_same(g, e)
    else:
        assert_same(got, expected)


@pytest.mark.parametrize("fn", [
    lambda xp, a: xp.nan_to_num(a), lambda xp, a: xp.nan_to_num(a, nan=-1.0, posinf=2.0, neginf=-2.0),
    lambda xp, a: xp.isfinite(a), lambda xp, a: xp.isnan(a), lambda xp, a: xp.maximum(a, 0),
])
def test_functions_on_nan_and_infinities_agree_with_numpy(fn):
    expected, got = on_both(fn, SPECIAL)
    assert_same(got, expected)


def test_nan_to_num_in_place_writes_the_device_array():
    dev = cp.asarray(SPECIAL)
    cp.nan_to_num(dev, copy=False)
    assert_same(dev, np.nan_to_num(SPECIAL))


def test_out_argument_is_written_and_returned(dev, host):
    assert cp.clip(dev, -1, 1, out=dev) is dev
    assert_same(dev, np.clip(host, -1, 1))
    total = cp.empty((7,), cp.float32)
    assert cp.sum(dev, axis=0, out=total) is total
    assert_same(total, np.clip(host, -1, 1).sum(axis=0))


@pytest.mark.parametrize("make, expected", [
    (lambda: cp.zeros((2, 3), cp.uint8), np.zeros((2, 3), np.uint8)),
    (lambda: cp.ones(4), np.ones(4)),
    (lambda: cp.full((3, 2), 7, dtype=cp.int32), np.full((3, 2), 7, np.int32)),
    (lambda: cp.full((2,), cp.asarray(np.float32(1.5))), np.full((2,), 1.5, np.float32)),
    (lambda: cp.arange(5), np.arange(5)),
    (lambda: cp.arange(1, 2, 0.25, dtype=cp.float32), np.array([1, 1.25, 1.5, 1.75], np.float32)),
    (lambda: cp.zeros_like(cp.ones((2, 5), cp.float16)), np.zeros((2, 5), np.float16)),
    (lambda: cp.ones_like(cp.zeros((3,)), dtype=cp.int64), np.ones(3, np.int64)),
    (lambda: cp.full_like(cp.zeros((2, 2), cp.uint16), 9), np.full((2, 2), 9, np.uint16)),
    (lambda: cp.full_like(cp.zeros((2,)), cp.asarray(np.float64(3))), np.full(2, 3.0)),
])
def test_creation_functions(make, expected):
    assert_same(make(), expected)


@pytest.mark.parametrize("make, shape, dtype", [
    (lambda: cp.empty((3, 4), dtype=cp.float32), (3, 4), np.float32),
    (lambda: cp.empty(6), (6,), np.float64),
    (lambda: cp.empty_like(cp.zeros((2, 5), cp.uint8)), (2, 5), np.uint8),
    (lambda: cp.ndarray((4, 3), cp.int32), (4, 3), np.int32),
    (lambda: cp.ndarray(5), (5,), np.float64),
])
def test_uninitialised_allocations(make, shape, dtype):
    out = make()
    assert isinstance(out, cp.ndarray) and out.shape == shape and out.dtype == dtype and out.flags.owndata


# Operators -------------------------------------------------------------------------------

BINARY = [operator.add, operator.sub, operator.mul, operator.truediv, operator.floordiv, operator.mod,
          operator.pow, operator.lt, operator.le, operator.gt, operator.ge, operator.eq, operator.ne]


@pytest.mark.parametrize("op", BINARY, ids=lambda op: op.__name__)
@pytest.mark.parametrize("dtype", [np.float32, np.int32])
def test_binary_operators_agree_with_numpy(op, dtype):
    a = np.array([[-7, -2, 3], [4, 9, 1]], dtype)
    b = np.array([[2, 3, -5], [1, 2, 3]], dtype)
    if op is operator.pow:
        a, b = np.abs(a), np.abs(b) % 4
    assert_same(op(cp.asarray(a), cp.asarray(b)), op(a, b))
    assert_same(op(cp.asarray(a), 3), op(a, 3))
    assert_same(op(2, cp.asarray(b)), op(2, b))
    assert_same(op(cp.asarray(a), np.float32(2)), op(a, np.float32(2)))
    assert_same(op(np.float32(2), cp.asarray(b)), op(np.float32(2), b))


@pytest.mark.parametrize("op", [operator.and_, operator.or_, operator.xor], ids=lambda op: op.__name__)
def test_logical_operators_on_masks(host, op):
    a, b = host > 0, host < 2
    assert_same(op(cp.asarray(a), cp.asarray(b)), op(a, b))
    assert_same(op(cp.asarray(a), True), op(a, True))


def test_matmul_operator(host):
    assert_same(cp.asarray(host) @ cp.asarray(host.T), host @ host.T)


@pytest.mark.parametrize("op", [operator.neg, operator.pos, operator.abs, lambda a: ~(a > 0)],
                         ids=["neg", "pos", "abs", "invert"])
def test_unary_operators(host, op):
    assert_same(op(cp.asarray(host)), op(host))


@pytest.mark.parametrize("op", [operator.iadd, operator.isub, operator.imul, operator.itruediv,
                                operator.ifloordiv, operator.imod, operator.ipow],
                         ids=lambda op: op.__name__)
def test_in_place_operators_write_the_same_array(host, op):
    expected, dev = host.copy(), cp.asarray(host)
    row = dev[1:3]
    expected_row = expected[1:3]
    result = op(row, 2)
    assert result is row
    op(expected_row, 2)
    assert_same(dev, expected)
    result = op(row, cp.asarray(host[:2]))
    op(expected_row, host[:2])
    assert result is row
    assert_same(dev, expected)


def on_host(a):
    return a.get() if isinstance(a, cp.ndarray) else a


def assigned(target, key, value):
    target[key] = value
    return target


def looked_up(xp, table, index):
    # The device wraps integer indices around the axis, as CuPy does; NumPy is told to.
    return table[index % len(table)] if xp is np else table[index]


@pytest.fixture(scope="module")
def frame_sized():
    # Large enough to be split over the cores; odd-sized, with the values that break
    # careless arithmetic.
    rng = np.random.default_rng(5)
    a = (rng.standard_normal((1025, 1027)) * 4).astype(np.float32)
    a[0, :6] = [np.nan, np.inf, -np.inf, -0.0, 0.0, 1e-45]
    b = (rng.standard_normal((1025, 1027)) * 4).astype(np.float32)
    b[0, :6] = [0.0, -0.0, np.inf, np.nan, -1.0, 3.0]
    return a, b


@pytest.mark.parametrize("make", [
    lambda xp, a, b: a + b, lambda xp, a, b: 2.5 - a, lambda xp, a, b: a * np.float64(3.0),
    lambda xp, a, b: a / b, lambda xp, a, b: a // 3, lambda xp, a, b: 7 % b,
    lambda xp, a, b: a <= b, lambda xp, a, b: (a > 0) ^ (b > 0),
    lambda xp, a, b: a.astype(xp.int32) / 4, lambda xp, a, b: xp.maximum(a, 0.5), lambda xp, a, b: xp.log2(a),
    lambda xp, a, b: a.astype(xp.float64) * b,
    lambda xp, a, b: (a * 40).astype(xp.uint8), lambda xp, a, b: a.astype(np.int16),
    lambda xp, a, b: xp.clip(a, -1.0, 2.5), lambda xp, a, b: xp.where(a > b, a, 0.5), lambda xp, a, b: xp.where(a, b, a),
    lambda xp, a, b: xp.where(a > 0, a.astype(xp.float64), b), lambda xp, a, b: a.T.copy(),
    lambda xp, a, b: xp.copy(a[:, ::-1]), lambda xp, a, b: xp.dstack((a, b[:, ::-1], a)),
    lambda xp, a, b: xp.zeros_like(a) - 0.0, lambda xp, a, b: xp.ones(a.shape, np.uint8),
    lambda xp, a, b: (lambda c: (c.fill(0.75), c)[1])(a.copy()),
    lambda xp, a, b: assigned(a.copy(), (slice(None), slice(0, 500)), b[:, 500:1000]),
    lambda xp, a, b: assigned(xp.dstack((a, a, a)), (Ellipsis, 1), b),
    lambda xp, a, b: (lambda c: assigned(c, slice(1, None), c[:-1]))(a.copy()),
    lambda xp, a, b: assigned(xp.zeros(a.shape, np.uint8), Ellipsis, a * 40),
    lambda xp, a, b: xp.asarray(torch.from_numpy(np.stack([on_host(a), on_host(b)])).permute(1, 2, 0)),
    lambda xp, a, b: a * b[0], lambda xp, a, b: xp.maximum(a, b[:, :1]), lambda xp, a, b: a[:, :1026:2] + b[:, 1::2],
    lambda xp, a, b: xp.dstack((a, b, a)) * xp.asarray([0.5, 2.0, -1.0], xp.float32),
    lambda xp, a, b: (xp.dstack((a, b, a))[..., 1] - 1) / b[::-1],
    lambda xp, a, b: (lambda c: (c[:, ::2].__imul__(3), c)[1])(a.copy()),
    lambda xp, a, b: (lambda c: (xp.maximum(c[:-1], 2, out=c[1:]), c)[1])(a.copy()),
    lambda xp, a, b: (lambda c: (xp.divide(c[:, 1:], c[:, :-1], out=c[:, 1:]), c)[1])(a.copy()),
    lambda xp, a, b: looked_up(xp, a.reshape(-1)[:3000].reshape(1000, 3), (b * 700).astype(xp.int32)),
    lambda xp, a, b: looked_up(xp, a[:40, :3].copy(), (b * 9).astype(xp.int64)),
    lambda xp, a, b: xp.where(a[:, :1026:2] > b[:, 1::2][:, 0:1], a[:, 1::2], b[0, :513]),
    lambda xp, a, b: xp.where(a > 0, xp.dstack((a, b, a))[..., 2], 7),
], ids=["add", "rsub", "mul_np_float64", "div", "floordiv", "rmod", "le", "xor", "int_div", "maximum", "log2",
        "mixed_precision", "to_uint8", "to_int16", "clip", "where_scalar", "where_on_values", "where_promotes", "copy_transposed",
        "copy_reversed", "dstack", "zeros_like", "ones",
        "fill", "assign_block", "assign_channel", "assign_overlapping", "assign_casting",
        "asarray_of_a_permuted_tensor", "broadcast_row", "broadcast_column", "strided", "per_channel_weights",
        "channel_view_and_reversed_rows", "in_place_on_a_strided_view", "out_overlapping_rows",
        "out_overlapping_columns", "table_lookup_wrapping", "row_lookup_int64",
        "where_broadcast_and_strided", "where_on_a_channel_view"])
def test_frame_sized_arithmetic_agrees_with_numpy(frame_sized, make):
    # Split over the cores, each element is the same operation as NumPy's, and the
    # result has NumPy's type (Python scalars do not widen float32).
    a, b = frame_sized
    with np.errstate(all="ignore"):
        expected = make(np, a, b)
        got = make(cp, cp.asarray(a), cp.asarray(b))
    assert_same(got, expected)
    if expected.dtype.kind == "f":
        np.testing.assert_array_equal(got.get().view(f"u{expected.itemsize}"), expected.view(f"u{expected.itemsize}"))


def test_frame_sized_arithmetic_keeps_the_callers_error_handling(frame_sized):
    zeros = cp.zeros(frame_sized[0].shape, cp.float32)
    with np.errstate(divide="raise"), pytest.raises(FloatingPointError):
        cp.log2(zeros)
    with np.errstate(divide="raise"), pytest.raises(FloatingPointError):
        1.0 / zeros
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with np.errstate(all="ignore"):
            cp.log2(zeros)
            zeros /= 0.0


def test_in_place_operators_keep_numpy_casting_rules():
    dev = cp.zeros((3,), cp.int32)
    with pytest.raises(TypeError):
        dev += 1.5


# Scalars, length, iteration ------------------------------------------------------------


@pytest.mark.parametrize("values", [np.array([2.5], np.float32), np.array([[-3.0]]), np.array(7, np.int64)])
def test_size_one_arrays_convert_to_python_scalars(values):
    dev = cp.asarray(values)
    assert float(dev) == float(values.reshape(-1)[0])
    assert int(dev) == int(values.reshape(-1)[0])
    assert bool(dev) is bool(values.reshape(-1)[0])
    assert dev.item() == values.reshape(-1)[0] and type(dev.item()) is type(values.reshape(-1)[0].item())


@pytest.mark.parametrize("convert, error", [(float, TypeError), (int, TypeError), (bool, ValueError)])
def test_larger_arrays_do_not_convert_to_scalars(dev, convert, error):
    with pytest.raises(error):
        convert(dev)


def test_reductions_give_zero_dim_device_arrays(dev, host):
    for total in (dev.sum(), cp.sum(dev), cp.linalg.norm(dev), dev.max()):
        assert isinstance(total, cp.ndarray) and total.shape == ()
    assert float(dev.sum()) == pytest.approx(float(host.sum()))


def test_length_and_iteration(dev, host):
    assert len(dev) == 5
    rows = list(dev)
    assert len(rows) == 5
    for row, expected in zip(rows, host):
        assert_same(row, expected)
    elements = list(dev[0])
    assert all(isinstance(e, cp.ndarray) and e.shape == () for e in elements)
    elements[2][...] = 77  # elements are views, as in CuPy
    assert float(dev[0, 2]) == 77
    zero_dim = dev[0, 0]
    with pytest.raises(TypeError):
        len(zero_dim)
    with pytest.raises(TypeError):
        iter(zero_dim)


def test_repr_shows_the_values(dev, host):
    assert repr(dev) == repr(host)
    assert str(dev) == str(host)


def test_copy_module_copies_the_data(dev, host):
    import copy
    for duplicate in (copy.copy(dev), copy.deepcopy(dev)):
        duplicate[...] = 0
    assert_same(dev, host)


def test_device_arrays_are_not_hashable(dev):
    with pytest.raises(TypeError):
        hash(dev)


# Attributes and raw memory -----------------------------------------------------------------


@pytest.mark.parametrize("select", [lambda a: a, lambda a: a[1:, ::2], lambda a: a.T, lambda a: a[3]])
def test_array_attributes_describe_the_data(host, select):
    view, expected = select(cp.asarray(host)), select(host)
    assert (view.shape, view.dtype, view.ndim, view.size) == (expected.shape, expected.dtype, expected.ndim, expected.size)
    assert (view.nbytes, view.itemsize, view.strides) == (expected.nbytes, expected.itemsize, expected.strides)
    assert view.flags.c_contiguous == expected.flags.c_contiguous == view.flags["C_CONTIGUOUS"]
    assert view.flags.f_contiguous == expected.flags.f_contiguous
    assert_same(view.T, expected.T)
    assert view.device.id == 0
    assert isinstance(view.device, cuda.Device)


def test_data_pointer_is_the_address_of_the_first_element(dev):
    assert isinstance(dev.data, cuda.MemoryPointer)
    base = dev.data.ptr
    assert isinstance(base, int) and base != 0
    assert dev[2:].data.ptr == base + 2 * dev.strides[0]
    assert dev[:, 3].data.ptr == base + 3 * dev.itemsize
    assert dev[1, 2].data.ptr == base + (7 + 2) * dev.itemsize
    assert torch.from_dlpack(dev).data_ptr() == base


def test_owndata_tells_allocations_from_views(dev):
    assert dev.flags.owndata
    assert not dev[1:].flags.owndata


@pytest.mark.parametrize("offset, shape, order, strides, expected", [
    (0, (5, 7), "C", None, lambda h: h),
    (4 * 7, (2, 7), "C", None, lambda h: h[1:3]),
    (4 * 3, (4,), "C", None, lambda h: h[0, 3:]),
    (0, (7, 5), "F", None, lambda h: h.T),
    (4 * 8, (3, 2), "C", (4 * 7, 4 * 2), lambda h: h[1:4, 1:5:2]),
])
def test_raw_memory_round_trip_shares_the_device_array(dev, host, offset, shape, order, strides, expected):
    memory = cuda.UnownedMemory(dev.data.ptr, dev.nbytes, dev)
    pointer = cuda.MemoryPointer(memory, offset)
    assert pointer.ptr == dev.data.ptr + offset and memory.size == dev.nbytes
    view = cp.ndarray(shape, dtype=cp.float32, memptr=pointer, strides=strides, order=order)
    assert_same(view, expected(host))
    view[...] = -5
    expected(host)[...] = -5
    assert_same(dev, host)


def test_raw_memory_view_keeps_its_owner_alive():
    def make():
        owner = cp.asarray(np.arange(6, dtype=np.int64))
        memory = cuda.UnownedMemory(owner.data.ptr, owner.nbytes, owner)
        return cp.ndarray(shape=(6,), dtype=cp.int64, memptr=cuda.MemoryPointer(memory, 0))

    view = make()
    gc.collect()
    _ = [np.full(6, -1, np.int64) for _ in range(100)]
    assert_same(view, np.arange(6, dtype=np.int64))


@pytest.mark.parametrize("attribute, make", [
    ("mem", lambda dev: dev.data),
    ("ptr", lambda dev: dev.data),
    ("ptr", lambda dev: dev.data.mem),
    ("size", lambda dev: dev.data.mem),
    ("device_id", lambda dev: dev.data.mem),
])
def test_raw_memory_cannot_be_moved_under_a_view(dev, host, attribute, make):
    # As in CuPy these are read-only: a view made over the memory relies on them.
    memory = make(dev)
    with pytest.raises(AttributeError):
        setattr(memory, attribute, cuda.UnownedMemory(0, 0, None) if attribute == "mem" else 0)


def test_data_is_the_memory_the_array_was_made_over_whatever_a_subclass_shadows(host):
    class Shadow(cp.ndarray):
        __slots__ = ()

    given = Shadow(host.shape, host.dtype)
    given[...] = cp.asarray(host)
    real = given.data.ptr
    # Every read of the shadow makes a new array, which nothing holds afterwards.
    Shadow._array = property(lambda self: np.zeros((3000, 3000), np.float32))
    pointer = given.data
    assert pointer.ptr == real and pointer.mem.size == host.nbytes
    del given
    gc.collect()
    _ = [np.full(host.shape, -1, host.dtype) for _ in range(100)]
    assert_same(cp.ndarray(host.shape, host.dtype, memptr=pointer), host)
    with pytest.raises(TypeError, match="holds no device memory"):
        object.__new__(Shadow).data


@pytest.mark.parametrize("offset, shape, strides, fits", [
    (0, (5, 7), None, True),  # the whole block
    (4, (5, 7), None, False),  # one element past its end
    (0, (5, 8), None, False),
    (4 * 34, (1,), None, True),  # the last element
    (4 * 35, (1,), None, False),
    (4 * 35, (0, 3), None, True),  # nothing to reach
    (4 * 34, (5, 7), (-28, -4), True),  # every element, backwards from the last
    (4 * 33, (5, 7), (-28, -4), False),
    (0, (2, 7), (4 * 28, 4), True),
    (0, (2, 7), (4 * 29, 4), False),
    (0, (1000, 3), (0, 4), True),  # broadcast over three elements
    (0, (3000, 3000, 3), None, False),
])
def test_ndarray_view_must_lie_inside_its_memory(dev, offset, shape, strides, fits):
    memory = cuda.UnownedMemory(dev.data.ptr, dev.nbytes, dev)
    make = lambda: cp.ndarray(shape, cp.float32, memptr=cuda.MemoryPointer(memory, offset), strides=strides)
    if fits:
        assert make().shape == shape
    else:
        with pytest.raises(ValueError, match="of the memory, which holds 140 bytes"):
            make()


def test_data_of_a_view_reaches_all_the_view_reaches(dev, host):
    # As in CuPy, `data` of a view is a pointer into the whole allocation, so the
    # view can be rebuilt from it; the memory ends where the allocation does.
    for view, expected in [(dev[:, ::2], host[:, ::2]), (dev[::-1, 1:], host[::-1, 1:]), (dev[2:, 3], host[2:, 3])]:
        again = cp.ndarray(view.shape, view.dtype, memptr=view.data, strides=view.strides)
        assert_same(again, expected)
        assert view.data.mem.size == dev.nbytes and view.data.mem.ptr <= view.data.ptr < view.data.mem.ptr + dev.nbytes


@pytest.mark.parametrize("memptr, error", [(1234, TypeError), (cuda.MemoryPointer(cuda.UnownedMemory(0, 0, None), 0), ValueError)])
def test_ndarray_refuses_bad_memory_pointers(memptr, error):
    with pytest.raises(error):
        cp.ndarray((2,), cp.float32, memptr=memptr)


@pytest.mark.parametrize("dtype", [object, np.dtype([("a", np.float32), ("b", object)]), "U2", np.longdouble])
@pytest.mark.parametrize("over_memory", [False, True])
def test_ndarray_holds_numbers_only(dev, dtype, over_memory):
    # Raw memory read as objects would be followed as pointers (a crash); CuPy refuses
    # these too.
    memptr = dev.data if over_memory else None
    with pytest.raises(ValueError, match="Unsupported dtype"):
        cp.ndarray((2,), dtype, memptr=memptr)


def test_dlpack_gives_cpu_tensors_sharing_memory(dev, host):
    assert dev.__dlpack_device__() == (1, 0)
    for tensor in (torch.from_dlpack(dev), torch.as_tensor(dev, device="cpu")):
        assert tensor.device.type == "cpu"
        assert tensor.dtype == torch.float32 and tuple(tensor.shape) == host.shape
        np.testing.assert_array_equal(tensor.numpy(), host)
    strided = torch.from_dlpack(dev[:, 1::2])
    strided.fill_(42)
    host[:, 1::2] = 42
    assert_same(dev, host)


# Files -----------------------------------------------------------------------------------


@pytest.mark.parametrize("values", [
    np.arange(12, dtype=np.uint8).reshape(3, 4),
    np.linspace(-1, 1, 30, dtype=np.float32).reshape(2, 5, 3),
    np.array([1.5, np.nan, -np.inf], np.float16),
    np.arange(6, dtype=np.int64).reshape(2, 3).T,
])
def test_save_and_load_round_trip(tmp_path, values):
    path = tmp_path / "array.npy"
    cp.save(path, cp.asarray(values))
    loaded = cp.load(path)
    assert_same(loaded, values)
    np.testing.assert_array_equal(np.load(path), values)  # the file is plain .npy
    with open(path, "rb") as f:
        assert_same(cp.load(f), values)


def test_save_accepts_host_arrays_and_load_refuses_npz(tmp_path):
    cp.save(tmp_path / "host.npy", np.arange(3))
    assert_same(cp.load(tmp_path / "host.npy"), np.arange(3))
    np.savez(tmp_path / "many.npz", a=np.arange(3))
    with pytest.raises(ValueError):
        cp.load(tmp_path / "many.npz")


def test_load_with_mmap_gives_device_memory(tmp_path):
    path = tmp_path / "array.npy"
    np.save(path, np.arange(4.0))
    dev = cp.load(path, mmap_mode="r")
    dev[0] = 5  # device memory is writable whatever the file is
    assert_same(dev, np.array([5.0, 1, 2, 3]))
    np.testing.assert_array_equal(np.load(path), np.arange(4.0))


# Linear algebra (checked against the definitions) --------------------------------------

MATRICES = [
    np.array([[2.0, 1.0], [0.5, 3.0]], np.float32),
    np.array([[0.8, -0.6, 0.1], [0.6, 0.8, -0.3], [0.0, 0.2, 1.5]]),
    np.array([[1.0, 2.0, 0.0], [0.0, 1.0, 4.0], [5.0, 0.0, 1.0]], np.float32),
]


@pytest.mark.parametrize("matrix", MATRICES)
def test_inverse_times_matrix_is_identity(matrix):
    inverse = cp.linalg.inv(cp.asarray(matrix))
    assert isinstance(inverse, cp.ndarray) and inverse.dtype == matrix.dtype
    np.testing.assert_allclose(matrix @ inverse.get(), np.eye(len(matrix)), atol=1e-5)


@pytest.mark.parametrize("matrix", MATRICES + [np.arange(12, dtype=np.float32).reshape(3, 4)])
def test_svd_reconstructs_the_matrix(matrix):
    u, s, vt = cp.linalg.svd(cp.asarray(matrix))
    assert all(isinstance(x, cp.ndarray) for x in (u, s, vt))
    u, s, vt = u.get(), s.get(), vt.get()
    k = len(s)
    np.testing.assert_allclose(u[:, :k] * s @ vt[:k], matrix, atol=1e-5)
    np.testing.assert_allclose(u.T @ u, np.eye(len(u)), atol=1e-5)
    np.testing.assert_allclose(vt @ vt.T, np.eye(len(vt)), atol=1e-5)
    assert (s[:-1] >= s[1:]).all() and (s >= 0).all()


def test_norm_and_det_known_values():
    assert float(cp.linalg.norm(cp.asarray(np.array([3.0, 4.0], np.float32)))) == 5.0
    assert float(cp.linalg.norm(cp.asarray(np.array([[1.0, 2.0], [2.0, 4.0]])))) == pytest.approx(5.0)
    assert_same(cp.linalg.norm(cp.asarray(np.array([[3.0, 4.0], [6.0, 8.0]])), axis=1), np.array([5.0, 10.0]))
    assert float(cp.linalg.det(cp.asarray(np.diag([2.0, 3.0, 4.0])))) == pytest.approx(24.0)
    reflection = np.diag([1.0, 1.0, -1.0])
    assert cp.linalg.det(cp.asarray(reflection)) < 0


# CUDA namespace --------------------------------------------------------------------------


def test_device_zero_is_the_only_device():
    assert cuda.Device().id == 0 and cuda.Device(0).id == 0
    assert cuda.device.get_device_id() == 0
    with cuda.Device(0) as device:
        assert device.id == 0
        device.use()
        device.synchronize()
    assert cuda.Device(0) == cuda.Device()


@pytest.mark.parametrize("make", [lambda: cuda.Device(1), lambda: cuda.Device(-1),
                                  lambda: cuda.UnownedMemory(0, 0, None, device_id=2)])
def test_other_device_numbers_are_invalid(make):
    with pytest.raises(RuntimeError, match="^invalid device ordinal$"):
        make()


def test_streams_have_distinct_handles():
    streams = [cuda.Stream(), cuda.Stream(non_blocking=True), cuda.Stream()]
    handles = [s.ptr for s in streams]
    assert len(set(handles)) == 3 and 0 not in handles
    assert cuda.Stream.null.ptr == 0
    for stream in streams:
        stream.synchronize()


def test_current_stream_follows_with_blocks():
    first, second = cuda.Stream(), cuda.Stream()
    assert cuda.get_current_stream() is cuda.Stream.null
    with first:
        assert cuda.get_current_stream() is first
        with pytest.raises(KeyError):
            with second:
                assert cuda.get_current_stream() is second
                raise KeyError
        assert cuda.get_current_stream() is first
    assert cuda.get_current_stream() is cuda.Stream.null
    second.use()
    assert cuda.get_current_stream() is second
    cuda.Stream.null.use()


def test_raw_kernel_is_the_host_launcher():
    from korbane._host import _kernel
    assert cp.RawKernel is _kernel.RawKernel


# Large elementwise work is split over cores; the result must not depend on it ------


BIG = (1100, 1000)  # above the size where work is split


@pytest.mark.parametrize(
    "call, reference",
    [
        (lambda d: cp.fmax(d, 0.25, out=d), lambda h: np.fmax(h, 0.25)),
        (lambda d: cp.fmin(d, d, out=d), lambda h: np.fmin(h, h)),
        (lambda d: cp.rint(d * 7, out=d), lambda h: np.rint(h * 7)),
        (lambda d: d.__imul__(3.0), lambda h: h * 3.0),
        (lambda d: d.__itruediv__(cp.float32(3)), lambda h: h / np.float32(3)),
    ],
)
def test_split_elementwise_work_matches_numpy(call, reference):
    host = np.random.default_rng(1).standard_normal(BIG).astype(np.float32)
    host[::97, ::13] = np.nan
    device = cp.asarray(host)
    call(device)
    np.testing.assert_array_equal(cp.asnumpy(device), reference(host.copy()))


def test_shifted_overlap_is_computed_as_numpy_does():
    host = np.arange(BIG[0] * BIG[1], dtype=np.float64)
    device = cp.asarray(host)
    flat = device.reshape(-1)
    cp.fmax(flat[1:], flat[:-1], out=flat[:-1])
    want = host.copy()
    np.fmax(want[1:], want[:-1], out=want[:-1])
    np.testing.assert_array_equal(cp.asnumpy(device), want)


def test_split_in_place_keeps_casting_rules():
    device = cp.zeros(BIG, dtype=cp.uint8)
    with pytest.raises(TypeError):
        device *= 2.5


def test_kernels_run_in_a_forked_child():
    # A child has none of its parent's worker threads; launches there must not wait on them.
    import multiprocessing

    from korbane.transform.resize import resize

    frame = cp.asarray(np.full((300, 400, 3), 0.5, np.float32))
    resize(frame, (800, 600))  # the parent's workers exist now
    context = multiprocessing.get_context("fork")
    with context.Pool(1) as pool:
        means = pool.apply_async(_resize_mean_in_child).get(timeout=120)
    assert means == pytest.approx(0.5)


def _resize_mean_in_child():
    from korbane.transform.resize import resize

    return float(resize(cp.asarray(np.full((300, 400, 3), 0.5, np.float32)), (800, 600)).mean())
