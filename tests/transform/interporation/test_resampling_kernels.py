"""Nearest, bilinear, bicubic and Lanczos resize and affine kernels.

Resizes sample at aligned pixel centres, so the first three compare with OpenCV's
resize; Lanczos and the affine kernels compare with NumPy references.
"""
import math

import cv2
import numpy as np
import pytest

from korbane.transform.interporation.bicubic import bicubic_affine_kernel, bicubic_kernel
from korbane.transform.interporation.bilinear import bilinear_affine_kernel, bilinear_kernel
from korbane.transform.interporation.lanczos import lanczos_affine_kernel, lanczos_kernel
from korbane.transform.interporation.nearest import nearest_affine_kernel, nearest_kernel

SIZES = pytest.mark.parametrize("ih, iw, oh, ow", [
    (13, 19, 29, 41),  # enlarge, non-square, not a multiple of the block
    (37, 23, 11, 17),  # shrink
    (21, 34, 7, 100),  # shrink one axis, enlarge the other
])


def as_resize_returns(values):
    """What the resize kernels write: NaN as 0, every value clamped to [0, 1]."""
    return np.clip(np.nan_to_num(values, nan=0.0, posinf=1.0, neginf=0.0), 0, 1).astype(np.float32)


def run_resize(launch, kernel, img, oh, ow, a=None):
    """Form A (w, h, w, h, channels), or form C with the Lanczos window before channels."""
    ih, iw, ch = img.shape
    window = () if a is None else (a,)
    return launch(kernel, img, (oh, ow, ch), iw, ih, ow, oh, *window, ch)


def lanczos_axis_weights(n_out, n_in, a):
    """Row o: Lanczos weights of the source pixels for output o; taps outside the
    image do not exist, and each row is renormalised to sum 1."""
    x = np.arange(n_out, dtype=np.float32)
    src = (x + np.float32(0.5)) * np.float32(n_in) / np.float32(n_out) - np.float32(0.5)
    d = src[:, None].astype(np.float64) - np.arange(n_in)[None, :]
    w = np.where(np.abs(d) < a, np.sinc(d) * np.sinc(d / a), 0.0)
    return w / w.sum(1, keepdims=True)


# ----- resize --------------------------------------------------------------------------

@pytest.mark.parametrize("kernel, flag, atol", [
    (nearest_kernel, cv2.INTER_NEAREST_EXACT, 0.0),
    (bilinear_kernel, cv2.INTER_LINEAR, 1e-5),
    (bicubic_kernel, cv2.INTER_CUBIC, 1e-5),
], ids=["nearest", "bilinear", "bicubic"])
@pytest.mark.parametrize("channels", [1, 3, 4])
@SIZES
def test_resize_matches_opencv(launch, rng, kernel, flag, atol, channels, ih, iw, oh, ow):
    img = rng.random((ih, iw, channels), dtype=np.float32)
    expected = as_resize_returns(cv2.resize(img, (ow, oh), interpolation=flag).reshape(oh, ow, channels))
    np.testing.assert_allclose(run_resize(launch, kernel, img, oh, ow), expected, rtol=0, atol=atol)


def keys_float32(ax):
    """Keys' kernel (a = -0.75) in float32, operation by operation as written for the
    kernel, pieces chosen by the distance."""
    f = np.float32
    inner = ((f(1.25) * ax - f(2.25)) * ax) * ax + f(1.0)
    outer = ((f(-0.75) * ax - f(-3.75)) * ax + f(-6.0)) * ax - f(-3.0)
    return np.where(ax <= 1, inner, np.where(ax < 2, outer, f(0.0))).astype(np.float32)


@pytest.mark.parametrize("ih, iw, oh, ow", [
    (7, 9, 7, 9),      # same size: every sample on a whole pixel, t = 0
    (5, 6, 15, 18),    # x3: t = 0 on every third pixel
    (11, 13, 32, 31),  # t close to 0 and to 1 among the others
])
def test_bicubic_resize_is_exact(launch, rng, ih, iw, oh, ow):
    # The kernel picks each tap's piece of the filter by its place in the window; the
    # result must be the very bits of choosing it by distance, including where
    # rounding puts a tap at exactly 1 or 2 pixels.
    f = np.float32
    img = rng.uniform(-0.5, 1.5, (ih, iw, 3)).astype(np.float32)
    got = run_resize(launch, bicubic_kernel, img, oh, ow)
    sx = (np.arange(ow, dtype=np.float32) + f(0.5)) * f(iw) / f(ow) - f(0.5)
    sy = (np.arange(oh, dtype=np.float32) + f(0.5)) * f(ih) / f(oh) - f(0.5)
    fx, fy = np.floor(sx), np.floor(sy)
    tx, ty = sx - fx, sy - fy
    total = np.zeros((oh, ow, 3), np.float32)
    for j in range(4):
        row = np.zeros((oh, ow, 3), np.float32)
        iy = np.clip(fy.astype(int) + j - 1, 0, ih - 1)
        wy = keys_float32(np.abs(ty - f(j - 1)))
        for k in range(4):
            ix = np.clip(fx.astype(int) + k - 1, 0, iw - 1)
            wx = keys_float32(np.abs(tx - f(k - 1)))
            row = row + img[iy][:, ix] * wx[None, :, None]
        total = total + row * wy[:, None, None]
    np.testing.assert_array_equal(got, as_resize_returns(total))


@pytest.mark.parametrize("a", [2, 3, 4])
@pytest.mark.parametrize("channels", [1, 3, 5])
@SIZES
def test_lanczos_resize_matches_reference(launch, rng, a, channels, ih, iw, oh, ow):
    img = rng.random((ih, iw, channels), dtype=np.float32)
    wy, wx = lanczos_axis_weights(oh, ih, a), lanczos_axis_weights(ow, iw, a)
    expected = as_resize_returns(np.einsum("yi,xj,ijc->yxc", wy, wx, img.astype(np.float64)))
    np.testing.assert_allclose(run_resize(launch, lanczos_kernel, img, oh, ow, a), expected,
                               rtol=0, atol=2e-5)


@pytest.mark.parametrize("a, window", [(0, 1), (1, 1), (5, 4)])
@pytest.mark.parametrize("channels", [1, 3])
def test_lanczos_window_is_clamped_to_what_it_serves(launch, rng, a, window, channels):
    # Windows past 1..4 are served by the nearest one. (On the host device these run
    # the build for any window; 2, 3 and 4 have builds of their own.)
    img = rng.random((13, 17, channels), dtype=np.float32)
    wy, wx = lanczos_axis_weights(29, 13, window), lanczos_axis_weights(11, 17, window)
    expected = as_resize_returns(np.einsum("yi,xj,ijc->yxc", wy, wx, img.astype(np.float64)))
    np.testing.assert_allclose(run_resize(launch, lanczos_kernel, img, 29, 11, a), expected, rtol=0, atol=2e-5)


@pytest.mark.parametrize("a", [2, 3, 4])
@pytest.mark.parametrize("channels", [1, 3, 5])
def test_lanczos_same_size_is_the_identity(launch, rng, a, channels):
    img = rng.random((19, 26, channels), dtype=np.float32)
    # Neighbours of a non-finite pixel must not be touched by it either.
    img[7, 9, 0] = np.nan
    img[12, 3, -1] = np.inf
    got = run_resize(launch, lanczos_kernel, img, 19, 26, a)
    np.testing.assert_array_equal(got, as_resize_returns(img))


@pytest.mark.parametrize("kernel, a", [
    (nearest_kernel, None), (bilinear_kernel, None), (bicubic_kernel, None),
    (lanczos_kernel, 2), (lanczos_kernel, 4),
], ids=["nearest", "bilinear", "bicubic", "lanczos2", "lanczos4"])
@pytest.mark.parametrize("ih, iw, oh, ow", [(5, 7, 23, 31), (29, 17, 6, 11)])
def test_resize_keeps_a_flat_image_flat(launch, kernel, a, ih, iw, oh, ow):
    img = np.full((ih, iw, 3), 0.61, dtype=np.float32)
    np.testing.assert_allclose(run_resize(launch, kernel, img, oh, ow, a), 0.61, rtol=0, atol=1e-6)


# ----- affine --------------------------------------------------------------------------

def keys_weight(d, a=-0.75):
    d = abs(d)
    if d <= 1:
        return (a + 2) * d**3 - (a + 3) * d**2 + 1
    if d < 2:
        return a * d**3 - 5 * a * d**2 + 8 * a * d - 4 * a
    return 0.0


def separable_sample(img, px, py, taps, weight, normalise=False):
    """Weighted taps around floor(p); taps beyond the image repeat its edge."""
    h, w, _ = img.shape
    xs = [math.floor(px) + k for k in taps]
    ys = [math.floor(py) + k for k in taps]
    wx = np.array([weight(px - i) for i in xs])
    wy = np.array([weight(py - j) for j in ys])
    if normalise:
        wx, wy = wx / wx.sum(), wy / wy.sum()
    patch = img[np.ix_(np.clip(ys, 0, h - 1), np.clip(xs, 0, w - 1))]
    return np.einsum("i,j,ijc->c", wy, wx, patch)


def sample_nearest(img, px, py):
    return img[math.floor(py + 0.5), math.floor(px + 0.5)]


def sample_bilinear(img, px, py):
    return separable_sample(img, px, py, [0, 1], lambda d: max(0.0, 1 - abs(d)))


def sample_bicubic(img, px, py):
    return separable_sample(img, px, py, [-1, 0, 1, 2], keys_weight)


def sample_lanczos(a):
    def weight(d):
        return float(np.sinc(d) * np.sinc(d / a)) if abs(d) < a else 0.0

    def sample(img, px, py):
        return separable_sample(img, px, py, range(1 - a, a + 1), weight, normalise=True)
    return sample


AFFINE_KERNELS = pytest.mark.parametrize("kernel, extra, sample", [
    (nearest_affine_kernel, (), sample_nearest),
    (bilinear_affine_kernel, (), sample_bilinear),
    (bicubic_affine_kernel, (), sample_bicubic),
    (lanczos_affine_kernel, (2,), sample_lanczos(2)),
    (lanczos_affine_kernel, (3,), sample_lanczos(3)),
    (lanczos_affine_kernel, (4,), sample_lanczos(4)),
], ids=["nearest", "bilinear", "bicubic", "lanczos2", "lanczos3", "lanczos4"])


def run_affine(launch, kernel, img, matrix, oh, ow, extra):
    ih, iw, _ = img.shape
    return launch(kernel, img, (oh, ow, 3), np.asarray(matrix, dtype=np.float32).ravel(),
                  ih, iw, oh, ow, *extra)


def _rotation(angle, scale, tx, ty):
    c, s = math.cos(angle) * scale, math.sin(angle) * scale
    return [c, -s, tx, s, c, ty]


@AFFINE_KERNELS
def test_affine_identity_copies_pixels_and_zeroes_the_rest(launch, rng, kernel, extra, sample):
    img = rng.random((11, 14, 3), dtype=np.float32)
    got = run_affine(launch, kernel, img, [1, 0, 0, 0, 1, 0], 15, 19, extra)
    expected = np.zeros((15, 19, 3), dtype=np.float32)
    expected[:11, :14] = img
    np.testing.assert_array_equal(got, expected)


@AFFINE_KERNELS
@pytest.mark.parametrize("matrix", [
    _rotation(0.3, 0.8, 2.5, -1.25),   # enlarging rotation, partly outside
    _rotation(-0.2, 1.6, 3.3, 0.7),    # shrinking rotation
    [0.37, 0, -0.4, 0, 0.55, 0.3],     # anisotropic enlargement past the borders
], ids=["rotate-enlarge", "rotate-shrink", "anisotropic"])
def test_affine_matches_reference(launch, rng, kernel, extra, sample, matrix):
    img = rng.random((23, 29, 3), dtype=np.float32)
    oh, ow = 21, 26
    got = run_affine(launch, kernel, img, matrix, oh, ow, extra)
    m = np.asarray(matrix, dtype=np.float32)
    checked = 0
    for y in range(oh):
        for x in range(ow):
            px = float(m[0] * np.float32(x) + m[1] * np.float32(y) + m[2])
            py = float(m[3] * np.float32(x) + m[4] * np.float32(y) + m[5])
            bounds = (0.0, 28.0, 0.0, 22.0)
            # A GPU's fused multiply-add may move a position by a last bit: skip those
            # that sit on the edge of the defined region or on a rounding tie.
            if min(abs(px - bounds[0]), abs(px - bounds[1]), abs(py - bounds[2]),
                   abs(py - bounds[3])) < 1e-4:
                continue
            if kernel is nearest_affine_kernel and min(abs(px % 1 - 0.5), abs(py % 1 - 0.5)) < 1e-4:
                continue
            if 0 <= px <= 28 and 0 <= py <= 22:
                expected = sample(img, px, py)
            else:
                expected = np.zeros(3)
            np.testing.assert_allclose(got[y, x], expected, rtol=0, atol=2e-5, err_msg=f"pixel {(x, y)}")
            checked += 1
    assert checked > oh * ow // 2


@AFFINE_KERNELS
@pytest.mark.parametrize("matrix", [
    [float("nan")] * 6,
    [1, 0, float("nan"), 0, 1, 2],
    [float("inf"), 0, 0, 0, float("-inf"), 0],
    [0, 0, 1e30, 0, 0, -1e30],
], ids=["all-nan", "nan-shift", "infinite", "huge-shift"])
def test_affine_writes_zero_where_the_source_is_unusable(launch, rng, kernel, extra, sample, matrix):
    img = rng.random((12, 9, 3), dtype=np.float32)
    got = run_affine(launch, kernel, img, matrix, 10, 19, extra)
    np.testing.assert_array_equal(got, np.zeros((10, 19, 3), dtype=np.float32))

