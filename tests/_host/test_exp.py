"""cp.exp on the host device: CuPy's elementwise exponential."""
import math

import numpy as np
import pytest

import korbane._host as cp


def test_exp_of_a_device_array():
    x = np.array([-745.2, -2.0, -0.5, 0.0, 1.0, 709.0, 710.0, -np.inf, np.nan])
    got = cp.exp(cp.asarray(x))
    assert isinstance(got, cp.ndarray) and got.dtype == np.float64 and got.shape == x.shape
    want = [0.0, math.exp(-2), math.exp(-0.5), 1.0, math.e, math.exp(709), np.inf, 0.0, np.nan]
    np.testing.assert_allclose(got.get(), want, rtol=1e-15)


def test_exp_keeps_float32_and_takes_scalars():
    assert cp.exp(cp.asarray(np.float32([0.0, 1.0]))).dtype == np.float32
    scalar = cp.exp(0.5)
    assert isinstance(scalar, cp.ndarray) and scalar.shape == () and float(scalar) == pytest.approx(math.exp(0.5))


def test_exp_refuses_host_arrays_and_writes_out():
    with pytest.raises(TypeError, match="Unsupported type"):
        cp.exp(np.zeros(3))
    out = cp.zeros(3)
    assert cp.exp(cp.asarray(np.array([0.0, 1.0, 2.0])), out=out) is out
    np.testing.assert_allclose(out.get(), [1.0, math.e, math.e**2])
