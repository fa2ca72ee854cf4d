import numpy as np
import pytest

from korbane._device import cp
from korbane.color.bgr import bgr_to_rgb, rgb_to_bgr


@pytest.mark.parametrize("fn", [bgr_to_rgb, rgb_to_bgr])
@pytest.mark.parametrize("on_device", [False, True])
@pytest.mark.parametrize(
    "shape, order",
    [((3, 5, 3), [2, 1, 0]), ((3, 5, 4), [2, 1, 0, 3]), ((3, 5, 1), [0]), ((3, 5), None),
     ((3, 5, 2), [1, 0]), ((3, 5, 5), [4, 3, 2, 1, 0])],
)
def test_swaps_first_and_third_channel(fn, on_device, shape, order):
    a = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    src = cp.asarray(a) if on_device else a
    out = fn(src)
    assert type(out) is type(src) and out.shape == a.shape and out.dtype == a.dtype
    assert out.flags.c_contiguous and out is not src
    got = cp.asnumpy(out) if on_device else out
    np.testing.assert_array_equal(got, a if order is None else a[..., order])


def test_strided_device_view_gives_dense_result():
    a = np.arange(2 * 6 * 3, dtype=np.uint8).reshape(2, 6, 3)
    view = cp.asarray(a)[:, ::2]
    out = bgr_to_rgb(view)
    assert out.flags.c_contiguous
    np.testing.assert_array_equal(cp.asnumpy(out), a[:, ::2, ::-1])
    assert cp.asnumpy(view).tolist() == a[:, ::2].tolist()  # input untouched
