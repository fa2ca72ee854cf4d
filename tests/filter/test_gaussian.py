"""Gaussian weights and separable blur against OpenCV (getGaussianKernel, GaussianBlur
with a replicated border) and against the definition where OpenCV has no peer."""
import math

import cv2
import numpy as np
import pytest

from korbane._device import cp
import korbane.filter.gaussian as G
from korbane.filter.gaussian import GaussianBlur, gaussian_blur, get_gaussian_kernel


@pytest.fixture
def rng():
    return np.random.default_rng(3)


@pytest.fixture
def image(rng):
    # Non-square and not a multiple of the 16 x 16 block.
    return rng.random((37, 53, 3), dtype=np.float32)


@pytest.fixture
def spy(launch_spy):
    return launch_spy(G, "horizontal_blur_kernel", "vertical_blur_kernel")


@pytest.fixture
def sentinel_outputs(nan_outputs):
    """The scratch image and the output start as NaN, so a value a pass forgot to write
    shows up (the vertical pass would clamp a NaN it read to 1)."""
    nan_outputs(G)


def opencv_blur(img, kx, ky, sigma):
    """OpenCV's blur with the same odd window sizes (an even size reads one more weight),
    clamped as the vertical pass clamps."""
    out = cv2.GaussianBlur(img, (2 * (kx // 2) + 1, 2 * (ky // 2) + 1), sigmaX=sigma, sigmaY=sigma,
                           borderType=cv2.BORDER_REPLICATE)
    return np.clip(out, 0, 1)


# ----- weights ------------------------------------------------------------------------------

@pytest.mark.parametrize("ksize, sigma, offsets", [
    (5, 1.0, [-2, -1, 0, 1, 2]),
    (4, 1.0, [-2, -1, 0, 1, 2]),
    (3, 0.5, [-1, 0, 1]),
    (0, 1.0, [0]),
    (1, 3.0, [0]),
    (8, 2, [-4, -3, -2, -1, 0, 1, 2, 3, 4]),
])
def test_weights_follow_the_definition(ksize, sigma, offsets):
    w = get_gaussian_kernel(ksize, sigma)
    assert isinstance(w, cp.ndarray) and w.dtype == cp.float32 and w.shape == (len(offsets),)
    want = np.float32([math.exp(-d * d / (2.0 * sigma * sigma)) for d in offsets])
    np.testing.assert_array_equal(w.get(), want)


@pytest.mark.parametrize("ksize, sigma", [(3, 0.8), (9, 2.0), (31, 5.0)])
def test_normalised_weights_match_opencv(ksize, sigma):
    w = get_gaussian_kernel(ksize, sigma).get().astype(np.float64)
    np.testing.assert_allclose(w / w.sum(), cv2.getGaussianKernel(ksize, sigma, cv2.CV_64F).ravel(), rtol=1e-6)


def test_int_sigma_equals_float_sigma():
    np.testing.assert_array_equal(get_gaussian_kernel(7, 2).get(), get_gaussian_kernel(7, 2.0).get())


def test_vanishing_sigma_keeps_the_middle_weight():
    np.testing.assert_array_equal(get_gaussian_kernel(5, 1e-200).get(), [0, 0, 1, 0, 0])


@pytest.mark.parametrize("ksize, sigma, error, message", [
    (5, 0.0, ValueError, "^Sigma must be positive$"),
    (5, -1.0, ValueError, "^Sigma must be positive$"),
    (5, float("nan"), ValueError, "^Sigma must be positive$"),
    (5, "1.0", TypeError, "must be real number"),
    (-3, 1.0, ValueError, "ksize must not be negative, got -3"),
    (True, 1.0, TypeError, r"^Argument 'ksize' has incorrect type \(expected int, got bool\)$"),
    (5.0, 1.0, TypeError, r"^Argument 'ksize' has incorrect type \(expected int, got float\)$"),
])
def test_weight_refusals(ksize, sigma, error, message):
    with pytest.raises(error, match=message):
        get_gaussian_kernel(ksize, sigma)


# ----- blur ---------------------------------------------------------------------------------

@pytest.mark.parametrize("ksize, sigma", [(3, 0.8), (7, 1.5), (4, 1.0), ((3, 7), 1.2), ([9, 2], 2.0), (31, 6.0)])
def test_blur_matches_opencv(sentinel_outputs, image, ksize, sigma):
    kx, ky = (ksize, ksize) if isinstance(ksize, int) else ksize
    got = gaussian_blur(cp.asarray(image), ksize, sigma).get()
    np.testing.assert_allclose(got, opencv_blur(image, kx, ky, sigma), rtol=0, atol=2e-6)


def test_out_of_range_values_survive_the_first_pass_and_are_clamped_by_the_second(sentinel_outputs, image):
    wild = (image - 0.3) * 3
    got = gaussian_blur(cp.asarray(wild), (5, 3), 1.0).get()
    np.testing.assert_allclose(got, opencv_blur(wild, 5, 3, 1.0), rtol=0, atol=5e-6)
    assert got.min() == 0.0 and got.max() == 1.0


def test_nan_comes_out_as_one_where_it_reaches(image):
    holes = image.copy()
    holes[10, 20, 1] = np.nan
    got = gaussian_blur(cp.asarray(holes), 3, 1.0).get()
    assert (got[9:12, 19:22, 1] == 1.0).all()
    untouched = np.ones(got.shape, bool)
    untouched[9:12, 19:22, 1] = False
    np.testing.assert_allclose(got[untouched], opencv_blur(image, 3, 3, 1.0)[untouched], rtol=0, atol=2e-6)


def test_size_zero_returns_the_image_clamped(image):
    wild = (image - 0.3) * 3
    np.testing.assert_array_equal(gaussian_blur(cp.asarray(wild), 0, 1.0).get(), np.clip(wild, 0, 1))


def test_uniform_image_stays_uniform_at_the_borders():
    flat = np.full((19, 23, 3), 0.37, np.float32)
    np.testing.assert_allclose(gaussian_blur(cp.asarray(flat), 15, 4.0).get(), 0.37, rtol=0, atol=1e-6)


def test_given_weights(image):
    src = cp.asarray(image)
    w = get_gaussian_kernel(7, 1.5)
    plain = gaussian_blur(src, 7, 1.5).get()
    normalised = cp.asarray((w.get() / w.get().sum()).astype(np.float32))
    np.testing.assert_allclose(gaussian_blur(src, 7, 99.0, (normalised, normalised)).get(), plain,
                               rtol=0, atol=1e-6)
    # Host, float64 and strided weights are converted, not read as raw memory.
    host64 = w.get().astype(np.float64)
    np.testing.assert_allclose(gaussian_blur(src, 7, 1.5, (host64, host64)).get(), plain, rtol=0, atol=1e-6)
    strided = cp.asarray(np.repeat(w.get(), 2))[::2]
    np.testing.assert_allclose(gaussian_blur(src, 7, 1.5, (strided, cp.asarray(host64))).get(), plain,
                               rtol=0, atol=1e-6)
    # Longer weights are fine: a pass reads the first 2 * (k // 2) + 1.
    longer = cp.asarray(np.concatenate([w.get(), [5.0, 5.0]]).astype(np.float32))
    np.testing.assert_allclose(gaussian_blur(src, 7, 1.5, (longer, w)).get(), plain, rtol=0, atol=1e-6)


def test_weights_summing_to_zero_or_less_are_applied_undivided(image):
    zeros = cp.zeros(5, cp.float32)
    assert (gaussian_blur(cp.asarray(image), 5, 1.0, (zeros, zeros)).get() == 0).all()
    signed = np.float32([-1, 0, 0.5, 0, -1])
    got = gaussian_blur(cp.asarray(image), (5, 1), 1.0, (cp.asarray(signed), cp.ones(1, cp.float32))).get()
    padded = np.pad(image, ((0, 0), (2, 2), (0, 0)), mode="edge")
    want = sum(signed[i] * padded[:, i:i + 53] for i in range(5))
    np.testing.assert_allclose(got, np.clip(want, 0, 1), rtol=0, atol=1e-6)


@pytest.mark.parametrize("weights", [
    [1e-39, 1e-39, 1e-39],           # each weight and the sum subnormal
    [2.5e-38, 0.0, -2.0e-38],        # normal weights whose sum is subnormal
])
def test_weights_summing_to_a_subnormal_count_as_zero(image, weights):
    # A GPU flushes subnormal sums to zero (CuPy compiles with flush-to-zero), so such
    # a sum does not divide there; it must not divide here either, where dividing would
    # turn the vanishing products (about 1e-38) back into image values.
    w = cp.asarray(np.float32(weights))
    got = gaussian_blur(cp.asarray(image), (3, 1), 1.0, (w, cp.ones(1, cp.float32))).get()
    assert np.abs(got).max() < 1e-30


def test_launch_arguments(spy, image):
    src = cp.asarray(image)
    out = gaussian_blur(src, (3, 7), 1.0)
    (h_name, grid, block, h_args), (v_name, grid_v, block_v, v_args) = spy
    assert (h_name, v_name) == ("horizontal_blur_kernel", "vertical_blur_kernel")
    assert grid == grid_v == (4, 3) and block == block_v == (16, 16)
    assert h_args[1] is v_args[0] and h_args[0].shape == h_args[1].shape == v_args[1].shape == (37 * 53 * 3,)
    assert h_args[2].shape == (3,) and v_args[2].shape == (7,)
    assert h_args[3:] == (37, 53, 3) and v_args[3:] == (37, 53, 7)
    assert all(type(v) is int for v in h_args[3:] + v_args[3:])
    assert out.shape == (37, 53, 3) and out.dtype == cp.float32 and out.flags.c_contiguous


def test_other_image_types_and_views(rng):
    pixels = rng.integers(0, 256, (12, 20, 3), dtype=np.uint8)
    src = cp.asarray(pixels)
    got = gaussian_blur(src, 5, 1.0).get()
    np.testing.assert_allclose(got, opencv_blur(pixels / np.float32(255), 5, 5, 1.0), rtol=0, atol=2e-6)
    np.testing.assert_array_equal(src.get(), pixels)
    wide = rng.random((12, 40, 3), dtype=np.float32)
    view = cp.asarray(wide)[:, ::2]
    np.testing.assert_allclose(gaussian_blur(view, 5, 1.0).get(),
                               opencv_blur(np.ascontiguousarray(wide[:, ::2]), 5, 5, 1.0), rtol=0, atol=2e-6)


@pytest.mark.parametrize("shape", [(0, 5, 3), (4, 0, 3), (65535 * 16 + 1, 0, 3)])
def test_empty_image_gives_empty_result_without_launch(spy, shape):
    out = gaussian_blur(cp.zeros(shape, cp.float32), 5, 1.0)
    assert out.shape == shape and out.dtype == cp.float32 and spy == []


class Reshaping(cp.ndarray):
    """A device array whose conversion hands back a smaller image than it is."""

    def astype(self, *args, **kwargs):
        return cp.zeros((2, 2, 1), cp.float32)


def test_image_converted_to_another_shape_is_refused(spy):
    with pytest.raises(ValueError, match=r"image of shape \(height, width, 3\), got shape \(2, 2, 1\)"):
        gaussian_blur(Reshaping((40, 50, 3), cp.uint8), 5, 1.0)
    assert spy == []


W5 = np.ones(5, np.float32)


@pytest.mark.parametrize("image, ksize, sigma, kernel, error, message", [
    (np.zeros((8, 8, 3), np.float32), 3, 1.0, None, TypeError, "cp.asarray"),
    ((8, 8), 3, 1.0, None, ValueError, r"\(height, width, 3\), got shape \(8, 8\)"),
    ((8, 8, 4), 3, 1.0, None, ValueError, r"got shape \(8, 8, 4\)"),
    ((2, 8, 8, 3), 3, 1.0, None, ValueError, r"got shape \(2, 8, 8, 3\)"),
    ((65535 * 16 + 1, 1, 3), 3, 1.0, None, ValueError, "at most 1048560 rows"),
    ((8, 8, 3), 3, 1.0, [W5, W5], TypeError, r"^Argument 'kernel' has incorrect type \(expected tuple, got list\)$"),
    ((8, 8, 3), 3, 1.0, (W5, W5, W5), ValueError, r"^too many values to unpack \(expected 2\)$"),
    ((8, 8, 3), 3, 1.0, (W5,), ValueError, "^need more than 1 value to unpack$"),
    ((8, 8, 3), (3, 5, 7), 1.0, None, ValueError, r"^too many values to unpack \(expected 2\)$"),
    ((8, 8, 3), 3.0, 1.0, None, TypeError, "not iterable"),
    ((8, 8, 3), np.int64(3), 1.0, None, TypeError, "not iterable"),
    ((8, 8, 3), True, 1.0, None, TypeError, r"^Argument 'ksize' has incorrect type \(expected int, got bool\)$"),
    ((8, 8, 3), 3, 0.0, None, ValueError, "^Sigma must be positive$"),
    ((8, 8, 3), 3, float("nan"), None, ValueError, "^Sigma must be positive$"),
    ((8, 8, 3), -3, 1.0, None, ValueError, "^gaussian_blur\\(\\): ksize must not be negative, got -3$"),
    ((8, 8, 3), (3, -1), 1.0, None, ValueError, "ksize must not be negative, got -1"),
    ((8, 8, 3), (3, -1), 1.0, (W5, W5), ValueError, "ksize must not be negative, got -1"),
    ((8, 8, 3), (True, 3), 1.0, (W5, W5), TypeError, "kernel sizes as ints, got bool"),
    ((8, 8, 3), 7, 1.0, (W5, W5), ValueError, "kernel_x holds 5 weights; a pass of size 7 reads 7"),
    ((8, 8, 3), (5, 6), 1.0, (W5, W5), ValueError, "kernel_y holds 5 weights; a pass of size 6 reads 7"),
    ((8, 8, 3), 5, 1.0, (W5.reshape(1, 5), W5), ValueError, r"kernel_x as a 1-D array of weights, got shape \(1, 5\)"),
])
def test_refusals_launch_nothing(spy, image, ksize, sigma, kernel, error, message):
    if isinstance(image, tuple):
        image = cp.zeros(image, cp.float32)
    with pytest.raises(error, match=message):
        gaussian_blur(image, ksize, sigma, kernel)
    assert spy == []


# ----- GaussianBlur -------------------------------------------------------------------------

@pytest.fixture
def builds(monkeypatch):
    """Counts the weight builds that GaussianBlur asks the module for."""
    calls = []
    real = G.get_gaussian_kernel

    def counting(ksize, sigma):
        calls.append((ksize, sigma))
        return real(ksize, sigma)

    monkeypatch.setattr(G, "get_gaussian_kernel", counting)
    return calls


def test_instances_start_empty():
    blur = GaussianBlur()
    assert (blur.ksize, blur.sigma, blur.kernel) == (None, None, None)
    assert type(blur).__bases__ == (object,)


def test_get_is_documented():
    import inspect

    doc = inspect.getdoc(GaussianBlur.get)
    assert doc and doc.splitlines()[0].startswith("Apply Gaussian blur to RGB image")
    assert all(f"{name}:" in doc for name in ("image", "ksize", "sigma"))
    assert "Returns" in doc and "Raises" in doc
    assert str(inspect.signature(GaussianBlur.get)) == (
        "(self, image: 'cp.ndarray', ksize: 'int', sigma: 'float') -> 'cp.ndarray'")


def test_weights_are_built_once_per_size_and_sigma(builds, image):
    blur = GaussianBlur()
    src = cp.asarray(image)
    first = blur.get(src, 7, 2.0).get()
    np.testing.assert_allclose(first, opencv_blur(image, 7, 7, 2.0), rtol=0, atol=2e-6)
    w = blur.kernel[0]
    assert blur.kernel[1] is w and blur.ksize == 7 and blur.sigma == 2.0 and type(blur.sigma) is float
    blur.get(src, 7, 2.0)
    blur.get(src, 7, 2)
    assert builds == [(7, 2.0)] and blur.kernel[0] is w
    blur.get(src, 5, 2.0)
    blur.get(src, 5, 1.0)
    assert builds == [(7, 2.0), (5, 2.0), (5, 1.0)]


def test_failed_rebuild_keeps_nothing_of_it(spy, image):
    blur = GaussianBlur()
    src = cp.asarray(image)
    blur.get(src, 5, 1.0)
    kept = blur.kernel
    spy.clear()
    for _ in range(2):
        with pytest.raises(ValueError, match="^Sigma must be positive$"):
            blur.get(src, 9, float("nan"))
        assert spy == []
        assert (blur.ksize, blur.sigma, blur.kernel) == (5, 1.0, kept)
    for _ in range(2):
        with pytest.raises(ValueError, match="ksize must not be negative, got -9"):
            blur.get(src, -9, 1.0)
        assert spy == []
    np.testing.assert_allclose(blur.get(src, 9, 1.5).get(), opencv_blur(image, 9, 9, 1.5), rtol=0, atol=2e-6)
    assert blur.ksize == 9 and blur.kernel[0].shape == (9,)


def test_first_call_failing_leaves_the_instance_empty(image):
    blur = GaussianBlur()
    with pytest.raises(ValueError, match="^Sigma must be positive$"):
        blur.get(cp.asarray(image), 3, 0.0)
    assert (blur.ksize, blur.sigma, blur.kernel) == (None, None, None)


@pytest.mark.parametrize("ksize, message", [
    (3.0, r"^Argument 'ksize' has incorrect type \(expected int, got float\)$"),
    (True, r"^Argument 'ksize' has incorrect type \(expected int, got bool\)$"),
])
def test_get_refuses_non_int_sizes(ksize, message):
    with pytest.raises(TypeError, match=message):
        GaussianBlur().get(cp.zeros((4, 4, 3), cp.float32), ksize, 1.0)
