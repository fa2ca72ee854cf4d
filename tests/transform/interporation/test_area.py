"""Box-averaging resize and affine kernels against NumPy references."""
import math

import numpy as np
import pytest

from korbane.transform.interporation.area import area_affine_kernel, area_kernel


# ----- area_kernel ---------------------------------------------------------------------

def overlap_weights(n_out, n_in):
    """Row o: how much of each source pixel the footprint of output pixel o covers."""
    ratio = float(np.float32(n_in) / np.float32(n_out))
    w = np.zeros((n_out, n_in))
    for o in range(n_out):
        left, right = o * ratio, (o + 1) * ratio
        for i in range(n_in):
            w[o, i] = max(0.0, min(right, i + 1) - max(left, i))
    return w


def area_resize_reference(img, oh, ow):
    ih, iw, _ = img.shape
    wy, wx = overlap_weights(oh, ih), overlap_weights(ow, iw)
    out = np.einsum("yi,xj,ijc->yxc", wy, wx, img.astype(np.float64))
    return out / (wy.sum(1)[:, None] * wx.sum(1)[None, :])[..., None]


def run_resize(launch, img, oh, ow):
    ih, iw, ch = img.shape
    return launch(area_kernel, img, (oh, ow, ch), iw, ih, ow, oh, ch)


def test_halving_gives_the_means_of_the_blocks(launch):
    img = np.arange(16, dtype=np.float32).reshape(4, 4, 1) / 16
    got = run_resize(launch, img, 2, 2)
    expected = img.reshape(2, 2, 2, 2).mean(axis=(1, 3)).reshape(2, 2, 1)
    np.testing.assert_allclose(got, expected, rtol=1e-6)


@pytest.mark.parametrize("channels", [1, 3, 5])
def test_same_size_gives_back_the_input(launch, rng, channels):
    img = rng.random((19, 23, channels), dtype=np.float32)
    np.testing.assert_array_equal(run_resize(launch, img, 19, 23), img)


def test_enlarging_copies_the_pixel_each_footprint_lies_in(launch):
    img = np.array([[[0.25, 0.5, 0.75], [0.9, 0.1, 0.3]]], dtype=np.float32)  # 1 x 2
    got = run_resize(launch, img, 1, 4)
    np.testing.assert_array_equal(got, img[:, [0, 0, 1, 1]])


@pytest.mark.parametrize("channels", [1, 3, 4, 5])
@pytest.mark.parametrize("ih, iw, oh, ow", [
    (37, 23, 16, 9),   # non-integer shrink, not a multiple of the block
    (13, 7, 29, 18),   # non-integer enlargement
    (20, 9, 7, 31),    # shrink one axis, enlarge the other
])
def test_resize_matches_reference(launch, rng, channels, ih, iw, oh, ow):
    img = rng.random((ih, iw, channels), dtype=np.float32)
    np.testing.assert_allclose(run_resize(launch, img, oh, ow), area_resize_reference(img, oh, ow),
                               rtol=0, atol=1e-5)


# ----- area_affine_kernel --------------------------------------------------------------

def area_affine_reference(img, matrix, oh, ow):
    """A box of the inverse matrix's row lengths around each output pixel's centre.

    Interior rows and columns weigh 1; the first and last ones weigh by how far the
    box reaches into them, also where the box was cut at the image border (which
    can give a weight above 1 there). Box edges lie within 1e8 pixels of the origin:
    one further out is taken at 1e8.
    """
    ih, iw, _ = img.shape
    m = np.asarray(matrix, dtype=np.float32)
    half_w = 0.5 * math.hypot(float(m[0]), float(m[1]))
    half_h = 0.5 * math.hypot(float(m[3]), float(m[4]))
    out = np.zeros((oh, ow, 3))
    for oy in range(oh):
        for ox in range(ow):
            px, py = np.float32(ox + 0.5), np.float32(oy + 0.5)
            with np.errstate(over="ignore", invalid="ignore"):
                cx = m[0] * px + m[1] * py + m[2]
                cy = m[3] * px + m[4] * py + m[5]
            left, right, top, bottom = (float(np.clip(np.float64(v), -1e8, 1e8)) for v in
                                        (cx - half_w, cx + half_w, cy - half_h, cy + half_h))
            x0, x1 = max(0, math.floor(left)), min(iw, math.ceil(right))
            y0, y1 = max(0, math.floor(top)), min(ih, math.ceil(bottom))
            if x0 >= iw or x1 <= 0 or y0 >= ih or y1 <= 0 or x0 >= x1 or y0 >= y1:
                continue
            wx = np.ones(x1 - x0)
            wx[0] = 1 - (left - x0)
            wx[-1] = 1 - (x1 - right)
            wy = np.ones(y1 - y0)
            wy[0] = 1 - (top - y0)
            wy[-1] = 1 - (y1 - bottom)
            w = np.outer(wy, wx)
            if w.sum() > 0:
                out[oy, ox] = np.einsum("ij,ijc->c", w, img[y0:y1, x0:x1]) / w.sum()
    return out


def run_affine(launch, img, matrix, oh, ow):
    ih, iw, _ = img.shape
    return launch(area_affine_kernel, img, (oh, ow, 3),
                  np.asarray(matrix, dtype=np.float32).ravel(), ih, iw, oh, ow)


def _rotation(angle, scale, tx, ty):
    c, s = math.cos(angle) * scale, math.sin(angle) * scale
    return [c, -s, tx, s, c, ty]


def test_affine_identity_copies_the_image(launch, rng):
    img = rng.random((11, 14, 3), dtype=np.float32)
    got = run_affine(launch, img, [1, 0, 0, 0, 1, 0], 13, 17)
    expected = np.zeros((13, 17, 3), dtype=np.float32)
    expected[:11, :14] = img
    np.testing.assert_array_equal(got, expected)


def test_affine_halving_gives_the_means_of_the_blocks(launch, rng):
    img = rng.random((8, 10, 3), dtype=np.float32)
    got = run_affine(launch, img, [2, 0, 0, 0, 2, 0], 4, 5)
    expected = img.reshape(4, 2, 5, 2, 3).mean(axis=(1, 3))
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-6)


@pytest.mark.parametrize("matrix", [
    _rotation(-0.2, 1.6, 3.3, 0.7),   # shrinking rotation
    [2.5, 0, -4.2, 0, 1.75, -1.6],    # shrink, cut at the left and top borders
    [0.4, 0, 1.3, 0, 0.45, 0.8],      # enlarge with a fractional shift
    _rotation(0.5, 0.7, 5.0, -2.0),   # enlarging rotation, partly outside
], ids=["rotate-shrink", "cut-at-border", "enlarge", "rotate-enlarge"])
def test_affine_matches_reference(launch, rng, matrix):
    img = rng.random((23, 29, 3), dtype=np.float32)
    got = run_affine(launch, img, matrix, 21, 26)
    np.testing.assert_allclose(got, area_affine_reference(img, matrix, 21, 26), rtol=0, atol=2e-5)


@pytest.mark.parametrize("matrix", [
    [3.3e37, 0, 0, 0, 3.3e37, 0],                 # squared entries overflow float32
    [1e20, 0, 0, 0, 1e20, 0],                     # finite lengths, edges far outside
    _rotation(0.3, 2e25, 1e24, -3e24),
    [3.3e37, 0, -1.6e37, 0, 2.0, -3.0],           # one axis extreme, the other normal
], ids=["overflowing-squares", "far-edges", "rotated", "one-axis"])
def test_affine_extreme_shrink_gives_finite_means(launch, rng, matrix):
    # The inverse of a shrink by ~3e-38: every footprint covers the whole image or
    # nothing, and the border pixels' weights are overhangs of up to 1e8 pixels.
    img = rng.random((9, 13, 3), dtype=np.float32)
    got = run_affine(launch, img, matrix, 6, 7)
    assert np.isfinite(got).all()
    assert got.min() >= 0 and got.max() <= img.max()
    np.testing.assert_allclose(got, area_affine_reference(img, matrix, 6, 7), rtol=0, atol=2e-5)


def test_affine_transform_of_an_extreme_shrink_is_finite(rng):
    # INTER_AUTO picks the area kernel for a shrink; a finite image must stay finite.
    from korbane._device import cp
    from korbane.transform.affine import affine_transform

    img = rng.random((9, 13, 3), dtype=np.float32)
    got = cp.asnumpy(affine_transform(cp.asarray(img), np.array([[3e-38, 0, 0], [0, 3e-38, 0]]), (7, 6)))
    assert np.isfinite(got).all()
    assert got.max() > 0  # the pixel the whole image shrinks into is not lost


@pytest.mark.parametrize("matrix", [
    [1, 0, 1000, 0, 1, 0],
    [1, 0, -1000, 0, 1, 0],
    [1, 0, 0, 0, 1, 500],
    [float("nan")] * 6,
    [1, 0, float("nan"), 0, 1, 0],
], ids=["right", "left", "below", "all-nan", "nan-shift"])
def test_affine_writes_zero_where_the_source_is_unusable(launch, rng, matrix):
    img = rng.random((12, 9, 3), dtype=np.float32)
    got = run_affine(launch, img, matrix, 10, 19)
    np.testing.assert_array_equal(got, np.zeros((10, 19, 3), dtype=np.float32))
