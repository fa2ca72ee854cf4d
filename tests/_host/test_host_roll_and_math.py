"""Host device functions used by the batch and colour-management modules: roll and the
exponential family, checked against values written from their definitions."""

import math

import numpy as np
import pytest

import korbane._host as cp


def test_roll_moves_elements_down_and_right_with_wrap_around():
    plane = np.arange(12, dtype=np.float32).reshape(1, 3, 4)
    rolled = cp.roll(cp.asarray(plane), (1, 2), axis=(1, 2)).get()
    for y in range(3):
        for x in range(4):
            assert rolled[0, y, x] == plane[0, (y - 1) % 3, (x - 2) % 4]


@pytest.mark.parametrize("shift, axis", [(5, None), (-3, 0), ((1, -1), (0, 1)), (7, -1)])
def test_roll_shifts_modulo_the_axis_length(shift, axis):
    a = np.arange(15, dtype=np.int32).reshape(3, 5)
    got = cp.roll(cp.asarray(a), shift, axis=axis)
    assert isinstance(got, cp.ndarray)
    if axis is None:
        flat = a.ravel()
        expected = np.array([flat[(i - shift) % flat.size] for i in range(flat.size)]).reshape(3, 5)
    else:
        shifts = shift if isinstance(shift, tuple) else (shift,)
        axes = axis if isinstance(axis, tuple) else (axis,)
        expected = a
        for s, ax in zip(shifts, axes):
            n = a.shape[ax]
            expected = np.take(expected, [(i - s) % n for i in range(n)], axis=ax)
    np.testing.assert_array_equal(got.get(), expected)


@pytest.mark.parametrize("shape, shift, axis", [
    ((2, 0, 0), (3, 1), (1, 2)), ((3, 0, 4), (1, 2), (1, 2)), ((0,), 4, None), ((0, 5), 2, 0),
])
def test_roll_over_zero_length_axes_gives_an_empty_copy(shape, shift, axis):
    a = cp.zeros(shape, dtype=cp.float32)
    got = cp.roll(a, shift, axis=axis)
    assert got.shape == shape and got.dtype == np.float32 and got is not a


def test_roll_refuses_host_arrays():
    with pytest.raises(TypeError):
        cp.roll(np.zeros(3), 1)


VALUES = [0.5, 1.0, 2.0, 10.0, 1e-3]


@pytest.mark.parametrize("name, scalar", [
    ("log", math.log), ("log2", math.log2), ("exp", math.exp),
])
def test_exponential_family_matches_the_math_module(name, scalar):
    values = np.array(VALUES, np.float64)
    got = getattr(cp, name)(cp.asarray(values))
    assert isinstance(got, cp.ndarray) and got.dtype == np.float64
    np.testing.assert_allclose(got.get(), [scalar(v) for v in VALUES], rtol=1e-15)
    f32 = getattr(cp, name)(cp.asarray(values.astype(np.float32)))
    assert f32.dtype == np.float32
    np.testing.assert_allclose(f32.get(), [scalar(v) for v in VALUES], rtol=1e-6)


def test_log_of_zero_and_negatives_and_exp_of_infinities():
    with np.errstate(divide="ignore", invalid="ignore"):
        logs = cp.log(cp.asarray(np.array([0.0, -1.0, np.inf], np.float32))).get()
    assert logs[0] == -np.inf and np.isnan(logs[1]) and logs[2] == np.inf
    exps = cp.exp(cp.asarray(np.array([-np.inf, np.inf], np.float32))).get()
    assert exps[0] == 0 and exps[1] == np.inf


@pytest.mark.parametrize("base, exponent, expected", [
    (2.0, np.array([0.0, 3.0, -1.0, 0.5]), [1.0, 8.0, 0.5, math.sqrt(2.0)]),
    (np.array([3.0, 4.0]), 2.0, [9.0, 16.0]),
    (np.array([2.0, 9.0]), np.array([3.0, 0.5]), [8.0, 3.0]),
])
def test_power_takes_arrays_and_scalars_on_either_side(base, exponent, expected):
    as_dev = lambda v: cp.asarray(v) if isinstance(v, np.ndarray) else v
    got = cp.power(as_dev(base), as_dev(exponent))
    assert isinstance(got, cp.ndarray)
    np.testing.assert_allclose(got.get(), expected, rtol=1e-15)


@pytest.mark.parametrize("fn", [cp.log, cp.log2, cp.exp, lambda a: cp.power(a, 2.0)])
def test_math_functions_refuse_host_arrays(fn):
    with pytest.raises(TypeError):
        fn(np.ones(3))
