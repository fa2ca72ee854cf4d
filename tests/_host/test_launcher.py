"""The host launcher refuses what a GPU launch would not survive, before any thread runs."""
import copy
import pickle
import weakref

import numpy as np
import pytest

from korbane._device import cp
from korbane._host import RawKernel, _launch
from korbane.color import ycbcr
from korbane.transform import resize as R

KERNEL = ycbcr.rgb_to_ycbcr_kernel  # (const float* input, float* output, int width, int height)


def image(h=5, w=7):
    return cp.asarray(np.random.default_rng(0).random((h, w, 3), dtype=np.float32))


def good_args():
    src = image()
    return [src, cp.zeros_like(src), 7, 5]


def misaligned():
    raw = cp.zeros(5 * 7 * 3 * 4 + 1, dtype=cp.uint8)
    return raw[1:].view(cp.float32).reshape(5, 7, 3)


def read_only():
    out = cp.zeros((5, 7, 3), dtype=cp.float32)
    out._array.flags.writeable = False
    return out


@pytest.mark.parametrize(
    "index, value, error, message",
    [
        (0, np.zeros((5, 7, 3), np.float32), TypeError, "device array"),
        (0, cp.zeros((5, 7, 3), dtype=cp.float64), TypeError, "float32"),
        (0, cp.zeros((5, 14, 3), dtype=cp.float32)[:, ::2], TypeError, "C-contiguous"),
        (1, read_only(), TypeError, "writable"),
        (0, misaligned(), ValueError, "aligned"),
        (2, 7.0, TypeError, "Python int"),
        (2, True, TypeError, "Python int"),
        (2, np.int32(7), TypeError, "Python int"),
        (2, 2**31, OverflowError, "32-bit"),
    ],
)
def test_argument_refusals(index, value, error, message):
    args = good_args()
    args[index] = value
    with pytest.raises(error, match=message):
        KERNEL((1, 1), (16, 16), tuple(args))


def test_float_parameters_take_float32_scalars_only():
    src = cp.zeros((4, 4, 3), dtype=cp.float32)
    out = cp.empty_like(src)
    base = (src, out, 4, 4, 4, 4, 3)
    with pytest.raises(TypeError, match="float32 scalar"):
        R.mitchell_kernel((1, 1), (16, 16), base + (1 / 3, cp.float32(1 / 3)))
    R.mitchell_kernel((1, 1), (16, 16), base + (cp.float32(1 / 3), cp.float32(1 / 3)))


@pytest.mark.parametrize(
    "grid, block, args, error, message",
    [
        ((1, 1), (16, 16), "list", TypeError, "tuple"),
        ((1, 1), (16, 16), "short", TypeError, "takes 4 arguments"),
        ((0, 1), (16, 16), "good", ValueError, "between 1"),
        ((1, 1), (32, 64), "good", ValueError, "1024 threads"),
        ((1, 70000), (16, 16), "good", ValueError, "65535"),
        ([1, 1], (16, 16), "good", TypeError, "tuple"),
        ((1.0, 1), (16, 16), "good", TypeError, "ints"),
        # Thread indices are ints on the host: a row of more than 2**31 threads is refused.
        ((2**21 + 1, 1), (1024, 1), "good", ValueError, r"past 2\*\*31 - 1"),
        ((2**21, 65535, 65535), (1024, 1, 1), "good", ValueError, "more threads than"),
    ],
)
def test_launch_geometry_and_argument_list(grid, block, args, error, message):
    values = good_args()
    args = {"list": values, "short": tuple(values[:3]), "good": tuple(values)}[args]
    with pytest.raises(error, match=message):
        KERNEL(grid, block, args)


def rec709_ycbcr(rgb):
    """What the kernel computes, from the definition (Rec.709, full range), in float64."""
    r, g, b = (np.asarray(rgb, np.float64)[..., i] for i in range(3))
    luma = 0.2126 * r + 0.7152 * g + 0.0722 * b
    return np.stack([luma, (b - luma) / 1.8556 + 0.5, (r - luma) / 1.5748 + 0.5], axis=-1)


def test_restrict_arguments_may_not_share_memory():
    # The kernel declares its pointers __restrict__, and the host build relies on it
    # across all the threads it runs.
    whole = cp.zeros((10, 7, 3), dtype=cp.float32)
    with pytest.raises(ValueError, match="share memory"):
        KERNEL((1, 1), (16, 16), (whole[:5], whole[:5], 7, 5))
    with pytest.raises(ValueError, match="share memory"):
        KERNEL((1, 1), (16, 16), (whole[:5], whole[4:9], 7, 5))
    # Neighbouring parts of one allocation are separate memory.
    whole[:5] = image()
    KERNEL((1, 1), (16, 16), (whole[:5], whole[5:], 7, 5))
    np.testing.assert_allclose(cp.asnumpy(whole[5:]), rec709_ycbcr(cp.asnumpy(whole[:5])), rtol=0, atol=1e-6)


def test_threads_past_the_kernels_limits_do_not_run():
    # The host runs only the threads the kernel's first test would keep; limits smaller
    # than the grid, or negative, leave the rest of the output alone.
    src = image()
    out = cp.full((5, 7, 3), -1.0, dtype=cp.float32)
    KERNEL((3, 2), (4, 4), (src, out, 6, 3))
    # The kernel lays out a 6 x 3 image: its first 18 pixels, converted one by one.
    want = np.full((5, 7, 3), -1.0)
    want.reshape(-1, 3)[:18] = rec709_ycbcr(cp.asnumpy(src).reshape(-1, 3)[:18])
    np.testing.assert_allclose(cp.asnumpy(out), want, rtol=0, atol=1e-6)
    written = cp.asnumpy(out)
    KERNEL((1, 1), (16, 16), (src, out, -1, 5))
    np.testing.assert_array_equal(cp.asnumpy(out), written)


@pytest.mark.parametrize("width, height, grid, block", [
    (1000, 300, (125, 75), (8, 4)),  # a row of blocks is one full panel and a shorter one
    (777, 123, (160, 45, 2), (5, 3, 2)),  # odd blocks, a deep grid, blocks past the image
    (600, 37, (1, 37), (600, 1)),  # a block wider than a panel
    (3, 2000, (1, 250), (4, 8)),
])
def test_every_pixel_of_a_large_launch_is_run(width, height, grid, block):
    # Enough rows for the launch to be split among the workers at arbitrary rows, and
    # the rows taken in an order other than the blocks' own: none may be left out.
    rng = np.random.default_rng(1)
    src = cp.asarray(rng.random((height, width, 3), dtype=np.float32))
    out = cp.full((height, width, 3), np.nan, dtype=cp.float32)
    KERNEL(grid, block, (src, out, width, height))
    np.testing.assert_allclose(cp.asnumpy(out), rec709_ycbcr(cp.asnumpy(src)), rtol=0, atol=1e-6)


def test_shared_memory_is_refused():
    with pytest.raises(ValueError, match="shared memory"):
        KERNEL((1, 1), (16, 16), tuple(good_args()), shared_mem=64)


def test_raw_kernel_takes_only_built_sources():
    code = ycbcr.rgb_to_ycbcr_kernel_code
    with pytest.raises(RuntimeError, match="no host build"):
        RawKernel(code, "no_such_kernel")
    with pytest.raises(ValueError, match="differs"):
        RawKernel(code + "\n// edited\n", "rgb_to_ycbcr_kernel")
    with pytest.raises(ValueError, match="compile options"):
        RawKernel(code, "rgb_to_ycbcr_kernel", options=("--use_fast_math",))
    assert _launch.lookup("rgb_to_ycbcr_kernel") is not None


@pytest.mark.parametrize("dtype", [object, "U3", np.longdouble])
def test_device_memory_holds_numbers_only(dtype):
    with pytest.raises(ValueError, match="Unsupported dtype"):
        cp.zeros(3, dtype=dtype)


def test_functions_pickle_copy_and_weakref_like_python_functions():
    assert pickle.loads(pickle.dumps(R.resize)) is R.resize
    assert copy.copy(R.resize) is R.resize and copy.deepcopy(R.resize) is R.resize
    ref = weakref.ref(R.resize)
    assert ref() is R.resize
