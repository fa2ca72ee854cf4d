import numpy as np
import pytest

from korbane import _host as cp


@pytest.mark.parametrize("shape", [(7, 5), (1100, 1000)])  # below and above the size where work is split
def test_divide_into_a_float32_output_matches_numpy(shape):
    host = np.random.default_rng(2).integers(0, 256, shape, dtype=np.uint8)
    out = cp.empty(shape, cp.float32)
    assert cp.divide(cp.asarray(host), np.float32(255), out=out) is out
    want = host / np.float32(255)
    assert want.dtype == np.float32
    np.testing.assert_array_equal(out.get(), want)


def test_divide_returns_a_new_array_and_takes_scalars_either_side():
    a = cp.asarray(np.float32([1, 2, 4]))
    np.testing.assert_array_equal(cp.divide(a, 2.0).get(), [0.5, 1, 2])
    np.testing.assert_array_equal(cp.divide(8, a).get(), [8, 4, 2])


def test_divide_refuses_host_arrays():
    with pytest.raises(TypeError):
        cp.divide(cp.asarray(np.ones(3)), np.ones(3))
