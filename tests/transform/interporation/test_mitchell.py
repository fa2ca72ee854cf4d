"""BC-cubic (Mitchell-Netravali) resize and affine kernels against NumPy references."""
import math

import numpy as np
import pytest

from korbane.transform.interporation.mitchell import mitchell_affine_kernel, mitchell_kernel

MITCHELL = (1.0 / 3.0, 1.0 / 3.0)
CATMULL_ROM = (0.0, 0.5)
B_SPLINE = (1.0, 0.0)
FILTERS = pytest.mark.parametrize(
    "B, C", [MITCHELL, CATMULL_ROM, B_SPLINE], ids=["mitchell", "catmull-rom", "b-spline"])


# ----- reference, written from the filter's definition ---------------------------------

def bc_weight(d, B, C):
    """Mitchell-Netravali filter, in float64."""
    ad = np.abs(np.asarray(d, dtype=np.float64))
    near = ((12 - 9 * B - 6 * C) * ad**3 + (-18 + 12 * B + 6 * C) * ad**2 + (6 - 2 * B)) / 6
    far = ((-B - 6 * C) * ad**3 + (6 * B + 30 * C) * ad**2 + (-12 * B - 48 * C) * ad
           + (8 * B + 24 * C)) / 6
    return np.where(ad < 1, near, np.where(ad < 2, far, 0.0))


def centre_aligned(n_out, n_in):
    """Source coordinate of each output pixel centre, in float32 like the kernel."""
    x = np.arange(n_out, dtype=np.float32)
    return (x + np.float32(0.5)) * np.float32(n_in) / np.float32(n_out) - np.float32(0.5)


def axis_weights(src, n_in, B, C):
    """Row i: weight of every source pixel within distance 2 of src[i].

    Pixels outside the image simply do not exist, so normalising each row by its
    sum is the 'drop and renormalise' edge rule.
    """
    d = src[:, None].astype(np.float64) - np.arange(n_in)[None, :]
    return np.where(np.abs(d) < 2, bc_weight(d, B, C), 0.0)


def mitchell_resize_reference(img, oh, ow, B, C):
    """The filtered image as the resize kernel writes it: clamped to [0, 1]."""
    ih, iw, _ = img.shape
    wy = axis_weights(centre_aligned(oh, ih), ih, B, C)
    wx = axis_weights(centre_aligned(ow, iw), iw, B, C)
    out = np.einsum("yi,xj,ijc->yxc", wy, wx, img.astype(np.float64))
    return np.clip(out / (wy.sum(1)[:, None] * wx.sum(1)[None, :])[..., None], 0, 1)


def affine_positions(matrix, oh, ow):
    """Source position of each output pixel (no half-pixel shift), in float32."""
    m = np.asarray(matrix, dtype=np.float32)
    y, x = np.mgrid[0:oh, 0:ow].astype(np.float32)
    return m[0] * x + m[1] * y + m[2], m[3] * x + m[4] * y + m[5]


def mitchell_affine_reference(img, matrix, oh, ow, B, C):
    ih, iw, _ = img.shape
    sx, sy = affine_positions(matrix, oh, ow)
    out = np.zeros((oh, ow, 3))
    for y in range(oh):
        for x in range(ow):
            px, py = float(sx[y, x]), float(sy[y, x])
            # Only positions whose whole 4 x 4 neighbourhood lies in the image are used.
            if not (1 <= px < iw - 2 and 1 <= py < ih - 2):
                continue
            xs = np.arange(math.floor(px) - 1, math.floor(px) + 3)
            ys = np.arange(math.floor(py) - 1, math.floor(py) + 3)
            w = np.outer(bc_weight(py - ys, B, C), bc_weight(px - xs, B, C))
            out[y, x] = np.einsum("ij,ijc->c", w, img[np.ix_(ys, xs)]) / w.sum()
    return out


# ----- mitchell_kernel -----------------------------------------------------------------

def run_resize(launch, img, oh, ow, B, C):
    ih, iw, ch = img.shape
    return launch(mitchell_kernel, img, (oh, ow, ch), ih, iw, oh, ow, ch, B, C)


@FILTERS
@pytest.mark.parametrize("channels", [1, 3, 4])
@pytest.mark.parametrize("ih, iw, oh, ow", [
    (13, 19, 29, 41),  # enlarge, non-square, not a multiple of the block
    (37, 23, 17, 11),  # shrink
    (10, 30, 25, 12),  # taller and narrower
    (7, 5, 7, 5),      # same size
])
def test_resize_matches_reference(launch, rng, B, C, channels, ih, iw, oh, ow):
    img = rng.random((ih, iw, channels), dtype=np.float32)
    got = run_resize(launch, img, oh, ow, B, C)
    np.testing.assert_allclose(got, mitchell_resize_reference(img, oh, ow, B, C), rtol=0, atol=2e-5)


def test_resize_zeroes_channels_beyond_the_fourth(launch, rng):
    img = rng.random((9, 6, 6), dtype=np.float32)
    got = run_resize(launch, img, 14, 11, *MITCHELL)
    expected = mitchell_resize_reference(img[..., :4], 14, 11, *MITCHELL)
    np.testing.assert_allclose(got[..., :4], expected, rtol=0, atol=2e-5)
    assert np.all(got[..., 4:] == 0)


@FILTERS
@pytest.mark.parametrize("ih, iw, oh, ow", [(5, 7, 23, 31), (17, 13, 6, 5)])
def test_resize_keeps_a_flat_image_flat_up_to_its_corners(launch, B, C, ih, iw, oh, ow):
    img = np.full((ih, iw, 3), 0.37, dtype=np.float32)
    got = run_resize(launch, img, oh, ow, B, C)
    np.testing.assert_allclose(got, 0.37, rtol=0, atol=1e-6)


@pytest.mark.parametrize("B, C, overshoots", [(*CATMULL_ROM, True), (*B_SPLINE, False)],
                         ids=["catmull-rom", "b-spline"])
def test_resize_overshoot_at_a_sharp_edge(launch, B, C, overshoots):
    # An edge inside 0..1, so that the overshoot is not hidden by the clamp to [0, 1].
    img = np.full((4, 8, 1), 0.25, dtype=np.float32)
    img[:, 4:] = 0.75
    got = run_resize(launch, img, 4, 29, B, C)
    beyond = got.max() > 0.75 + 1e-3 and got.min() < 0.25 - 1e-3
    assert beyond == overshoots
    if not overshoots:
        assert got.min() >= 0.25 - 1e-6 and got.max() <= 0.75 + 1e-6


def test_resize_clamps_what_it_writes(launch):
    # Catmull-Rom overshoots a full-range edge; NaN and infinities come out as resize returns them.
    img = np.zeros((4, 8, 1), dtype=np.float32)
    img[:, 4:] = 1.0
    got = run_resize(launch, img, 4, 29, *CATMULL_ROM)
    assert got.min() == 0.0 and got.max() == 1.0
    for value, expected in [(np.nan, 0.0), (np.inf, 1.0), (-np.inf, 0.0)]:
        # Mitchell at the same size has positive weights only, so infinities stay infinite.
        got = run_resize(launch, np.full((6, 5, 1), value, dtype=np.float32), 6, 5, *MITCHELL)
        np.testing.assert_array_equal(got, np.full((6, 5, 1), expected, np.float32))


@FILTERS
@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
@pytest.mark.parametrize("channels", [1, 3, 5])
def test_resize_never_reads_a_pixel_at_distance_two(launch, rng, B, C, value, channels):
    # At the same size every sample lands on a pixel, and the window's last tap lies
    # exactly 2 pixels away: its weight is 0, and what it holds must not reach the sample.
    img = rng.random((9, 10, channels), dtype=np.float32)
    clean = run_resize(launch, img, 9, 10, B, C)
    img[4, 6] = value
    got = run_resize(launch, img, 9, 10, B, C)
    # Only the samples within one pixel of it change: those 2 pixels before it, in its
    # rows or its columns, have it as their last tap.
    unchanged = np.ones((9, 10), dtype=bool)
    unchanged[3:6, 5:8] = False
    np.testing.assert_array_equal(got[unchanged], clean[unchanged])


# ----- mitchell_affine_kernel ----------------------------------------------------------

def run_affine(launch, img, matrix, oh, ow, B, C):
    ih, iw, _ = img.shape
    return launch(mitchell_affine_kernel, img, (oh, ow, 3),
                  np.asarray(matrix, dtype=np.float32).ravel(), ih, iw, oh, ow, B, C)


IDENTITY = [1, 0, 0, 0, 1, 0]


def test_affine_identity_catmull_rom_copies_the_inner_pixels(launch, rng):
    img = rng.random((11, 14, 3), dtype=np.float32)
    got = run_affine(launch, img, IDENTITY, 13, 17, *CATMULL_ROM)
    expected = np.zeros((13, 17, 3), dtype=np.float32)
    # At whole-pixel positions Catmull-Rom weighs the centre 1 and its neighbours B/6 = 0.
    expected[1:11 - 2, 1:14 - 2] = img[1:11 - 2, 1:14 - 2]
    np.testing.assert_array_equal(got, expected)


def _rotation(angle, scale, tx, ty):
    c, s = math.cos(angle) * scale, math.sin(angle) * scale
    return [c, -s, tx, s, c, ty]


@FILTERS
@pytest.mark.parametrize("matrix", [
    IDENTITY,                         # B > 0 blurs even at whole-pixel positions
    _rotation(0.3, 0.8, 2.5, -1.25),  # enlarging rotation, part of it falls outside
    _rotation(-0.2, 1.6, 3.3, 0.7),   # shrinking rotation
    [0.37, 0, 1.1, 0, 0.55, 2.05],    # anisotropic enlargement
], ids=["identity", "rotate-enlarge", "rotate-shrink", "anisotropic"])
def test_affine_matches_reference(launch, rng, B, C, matrix):
    img = rng.random((23, 29, 3), dtype=np.float32)
    oh, ow = 21, 26
    got = run_affine(launch, img, matrix, oh, ow, B, C)
    expected = mitchell_affine_reference(img, matrix, oh, ow, B, C)
    # A fused multiply-add on a GPU may move a position across the validity bound by a
    # last-bit; such pixels are left out.
    sx, sy = affine_positions(matrix, oh, ow)
    bounds_x = np.array([1, 29 - 2], dtype=np.float32)
    bounds_y = np.array([1, 23 - 2], dtype=np.float32)
    borderline = (np.abs(sx[..., None] - bounds_x).min(-1) < 1e-4) | \
                 (np.abs(sy[..., None] - bounds_y).min(-1) < 1e-4)
    assert (~borderline).sum() > oh * ow // 2
    np.testing.assert_allclose(got[~borderline], expected[~borderline], rtol=0, atol=2e-5)


@pytest.mark.parametrize("matrix", [
    [float("nan")] * 6,
    [1, 0, float("nan"), 0, 1, 2],
    [float("inf"), 0, 0, 0, float("-inf"), 0],
    [0, 0, 1e30, 0, 0, -1e30],
    [1, 0, 1000, 0, 1, 0],
], ids=["all-nan", "nan-shift", "infinite", "huge-shift", "outside"])
def test_affine_writes_zero_where_the_source_is_unusable(launch, rng, matrix):
    img = rng.random((12, 9, 3), dtype=np.float32)
    got = run_affine(launch, img, matrix, 10, 19, *MITCHELL)
    np.testing.assert_array_equal(got, np.zeros((10, 19, 3), dtype=np.float32))
