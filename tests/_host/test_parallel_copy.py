"""Copies of frame-sized device arrays run in row bands on all cores; they must give
exactly what NumPy's copy gives."""
import numpy as np
import pytest

import korbane._host as cp


@pytest.fixture(scope="module")
def frame():
    # 4.6 MB of float32: above the size from which copies are split
    return np.random.default_rng(3).random((501, 767, 3), dtype=np.float32)


VIEWS = {
    "channels reversed": lambda a: a[..., ::-1],
    "rows reversed": lambda a: a[::-1],
    "every other column": lambda a: a[:, ::2],
    "transposed": lambda a: a.transpose(1, 0, 2),
    "contiguous": lambda a: a,
}


@pytest.mark.parametrize("view", sorted(VIEWS))
@pytest.mark.parametrize("copy", [
    lambda xp, a: xp.array(a, copy=True, order="C"),
    lambda xp, a: xp.array(a),
    lambda xp, a: xp.ascontiguousarray(a),
], ids=["array order C", "array", "ascontiguousarray"])
def test_copies_equal_numpys(frame, view, copy):
    expected = copy(np, VIEWS[view](frame))
    device = cp.asarray(frame)
    got = copy(cp, VIEWS[view](device))
    assert got.shape == expected.shape and got.dtype == expected.dtype
    assert got.flags.c_contiguous == expected.flags.c_contiguous
    np.testing.assert_array_equal(cp.asnumpy(got), expected)
    if view != "contiguous":  # a copy, not a view of the source
        got[0, 0, 0] = -5.0
        assert -5.0 not in cp.asnumpy(device)


def test_fortran_order_is_kept_as_numpy_keeps_it(frame):
    fortran = np.asfortranarray(frame)
    got = cp.array(cp.asarray(fortran, order="F"))
    assert got.flags.f_contiguous and not got.flags.c_contiguous
    np.testing.assert_array_equal(cp.asnumpy(got), frame)


@pytest.mark.parametrize("make, view", [
    (lambda rng: rng.integers(0, 256, (2001, 1500, 2), dtype=np.uint8), lambda a: a[:, ::-1]),
    (lambda rng: rng.random(700_000), lambda a: a[::-1]),                                  # 1-D float64
    (lambda rng: rng.random((80, 30, 50, 20), dtype=np.float32), lambda a: a[:, ::2, ::-1]),  # 4-D
    (lambda rng: rng.integers(0, 60000, (1100, 2100), dtype=np.uint16), lambda a: a[::-1, 1:]),
], ids=["uint8", "1-D float64", "4-D", "uint16"])
def test_other_types_and_ranks(make, view):
    host = make(np.random.default_rng(9))
    expected = np.ascontiguousarray(view(host))
    assert expected.nbytes >= 4 << 20
    got = cp.ascontiguousarray(view(cp.asarray(host)))
    assert got.flags.c_contiguous and got.dtype == expected.dtype
    np.testing.assert_array_equal(cp.asnumpy(got), expected)
