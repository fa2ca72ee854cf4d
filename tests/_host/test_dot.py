"""cp.dot of a frame-sized image and a matrix (each pixel through a colour matrix) is
taken as one matrix product of the image's rows; it must give what NumPy's dot gives,
for the shapes and types NumPy would, and leave every other case to NumPy."""
import numpy as np
import pytest

import korbane._host as cp

MATRIX = np.array([[1.4514393161, -0.2365107469, -0.2149285693],
                   [-0.0765537734, 1.1762296998, -0.0996759264],
                   [0.0083161484, -0.0060324498, 0.9977163014]])


def image(shape, dtype=np.float32, seed=4):
    rng = np.random.default_rng(seed)
    a = (rng.random(shape) * 3 - 1).astype(dtype)
    flat = a.reshape(-1)
    # Specials in a few pixels only: each must spoil its own pixel's result and no other.
    where = np.array([7, 1000, 5001, 90001])
    flat[where % flat.size] = [np.nan, np.inf, -np.inf, -0.0]
    return a


CASES = {
    "float32 image, float64 matrix": (lambda: image((601, 807, 3)), lambda: MATRIX.T),
    "float64 image and matrix": (lambda: image((601, 807, 3), np.float64), lambda: MATRIX),
    "float32 image and matrix": (lambda: image((601, 807, 3)), lambda: MATRIX.astype(np.float32)),
    "four channels to two": (lambda: image((301, 901, 4)), lambda: np.arange(8.0).reshape(4, 2) - 3),
    "4-D batch": (lambda: image((2, 301, 807, 3)), lambda: MATRIX),
    "small image": (lambda: image((5, 7, 3)), lambda: MATRIX),
    "integer image": (lambda: np.arange(601 * 807 * 3, dtype=np.int32).reshape(601, 807, 3) % 97,
                      lambda: np.eye(3, dtype=np.int32) * 2),
    "strided image": (lambda: image((601, 1614, 3))[:, ::2], lambda: MATRIX),
    "2-D image": (lambda: image((484_000, 3)), lambda: MATRIX),
}


@pytest.mark.filterwarnings("ignore:invalid value encountered in dot")  # inf times a 0 entry, as NumPy
@pytest.mark.parametrize("name", list(CASES))
def test_dot_gives_numpys_values(name):
    make_a, make_b = CASES[name]
    a, b = make_a(), make_b()
    expected = np.dot(a, b)
    got = cp.dot(cp.asarray(a), cp.asarray(b))
    assert isinstance(got, cp.ndarray)
    assert got.shape == expected.shape and got.dtype == expected.dtype
    got = cp.asnumpy(got)
    np.testing.assert_array_equal(np.isnan(got), np.isnan(expected))
    # BLAS may take a row of the image in another order than NumPy's dot of one pixel:
    # a rounding apart at most.
    rtol = 1e-6 if expected.dtype == np.float32 else 1e-14
    np.testing.assert_allclose(got, expected, rtol=rtol, atol=rtol)


def test_dot_into_out_is_numpys():
    a = image((601, 807, 3), np.float64)
    out = cp.empty((601, 807, 3), np.float64)
    assert cp.dot(cp.asarray(a), cp.asarray(MATRIX), out=out) is out
    np.testing.assert_allclose(cp.asnumpy(out), np.dot(a, MATRIX), rtol=1e-14)


@pytest.mark.parametrize("b, error", [
    (np.ones((4, 3)), ValueError),        # the image's 3 channels against 4 rows
    (np.ones((3,)), None),                # a vector: NumPy's own route
])
def test_dot_shapes_are_numpys(b, error):
    a = image((601, 807, 3))
    if error:
        with pytest.raises(error):
            cp.dot(cp.asarray(a), cp.asarray(b))
    else:
        np.testing.assert_allclose(cp.asnumpy(cp.dot(cp.asarray(a), cp.asarray(b))), np.dot(a, b), rtol=1e-12)
