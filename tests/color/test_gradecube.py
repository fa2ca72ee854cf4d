"""3D LUT grading on the device: trilinear and tetrahedral interpolation."""
import pathlib

import numpy as np
import pytest

from korbane._device import cp, on_gpu
import korbane.color.gradecube as G
from korbane.color.gradecube import gradecube

TRILINEAR, TETRAHEDRAL = 0, 1
BOTH = pytest.mark.parametrize("mode", [TRILINEAR, TETRAHEDRAL], ids=["trilinear", "tetrahedral"])
SENTINEL = -7.0
# GPU and host may differ in the last bits (fused multiply-add), the reference is float64.
TOL = dict(rtol=2e-6, atol=2e-6)


def device(a, dtype=np.float32):
    return cp.asarray(np.ascontiguousarray(a, dtype=dtype))


def identity_lut(n):
    axis = np.linspace(0.0, 1.0, n)
    r, g, b = np.meshgrid(axis, axis, axis, indexing="ij")
    return np.stack([r, g, b], axis=-1).astype(np.float32)


def random_lut(n, seed=0):
    return np.random.default_rng(seed).uniform(-0.5, 1.5, (n, n, n, 3)).astype(np.float32)


# ------------------------------------------------------------------ references
# Written from the definitions, in float64, with nothing shared with the kernels.


def trilinear_reference(image, lut):
    """Weighted sum over the eight corners of the cell whose lower corner is the
    truncated coordinate clamped to 0..N-2; weights are products of the per-axis
    fractions (unclamped, so values outside 0..1 extrapolate linearly)."""
    n = lut.shape[0]
    lut = lut.astype(np.float64)
    scaled = image.astype(np.float64) * (n - 1)
    low = np.clip(np.trunc(np.nan_to_num(scaled, nan=0.0)), 0, n - 2).astype(np.int64)
    frac = scaled - low
    out = np.zeros(image.shape, np.float64)
    magnitude = np.zeros(image.shape, np.float64)
    for corner in np.ndindex(2, 2, 2):
        weight = np.ones(image.shape[:-1])
        index = []
        for axis, bit in enumerate(corner):
            weight = weight * (frac[..., axis] if bit else 1.0 - frac[..., axis])
            index.append(low[..., axis] + bit)
        term = weight[..., None] * lut[tuple(index)]
        out += term
        magnitude += np.abs(term)
    return out, magnitude


def tetrahedral_reference(image, lut):
    """Barycentric interpolation along the path c000 -> ... -> c111 that steps the
    axes in order of decreasing fraction; the upper index is held at N-1, so an
    axis above 1 behaves as 1 and an axis below 0 extrapolates from the first cell."""
    n = lut.shape[0]
    lut = lut.astype(np.float64)
    scaled = image.astype(np.float64) * (n - 1)
    low = np.clip(np.trunc(np.nan_to_num(scaled, nan=0.0)), 0, n - 1).astype(np.int64)
    high = np.minimum(low + 1, n - 1)
    frac = scaled - low
    order = np.argsort(-frac, axis=-1, kind="stable")
    sorted_frac = np.take_along_axis(frac, order, axis=-1)
    weights = [1.0 - sorted_frac[..., 0], sorted_frac[..., 0] - sorted_frac[..., 1],
               sorted_frac[..., 1] - sorted_frac[..., 2], sorted_frac[..., 2]]
    vertex = low.copy()
    out = weights[0][..., None] * lut[vertex[..., 0], vertex[..., 1], vertex[..., 2]]
    magnitude = np.abs(out)
    for step in range(3):
        axis = order[..., step]
        np.put_along_axis(vertex, axis[..., None], np.take_along_axis(high, axis[..., None], -1), axis=-1)
        term = weights[step + 1][..., None] * lut[vertex[..., 0], vertex[..., 1], vertex[..., 2]]
        out += term
        magnitude += np.abs(term)
    return out, magnitude


def trilinear_in_steps(image, lut):
    """The trilinear value as the definition forms it: lerp along red, then green, then
    blue. Equal to the weighted sum above for finite inputs; with an infinite input it
    tells +inf, -inf and NaN apart as the weighted sum cannot (finite parts are summed
    before the infinite ratio multiplies them)."""
    n = lut.shape[0]
    lut = lut.astype(np.float64)
    scaled = image.astype(np.float64) * (n - 1)
    low = np.clip(np.trunc(np.nan_to_num(scaled, nan=0.0)), 0, n - 2).astype(np.int64)
    t = scaled - low
    r, g, b = low[..., 0], low[..., 1], low[..., 2]

    def lerp(a, c, ratio):
        return a * (1 - ratio[..., None]) + c * ratio[..., None]

    def along_red(dg, db):
        return lerp(lut[r, g + dg, b + db], lut[r + 1, g + dg, b + db], t[..., 0])

    c0 = lerp(along_red(0, 0), along_red(1, 0), t[..., 1])
    c1 = lerp(along_red(0, 1), along_red(1, 1), t[..., 1])
    return lerp(c0, c1, t[..., 2])


REFERENCE = {TRILINEAR: trilinear_reference, TETRAHEDRAL: tetrahedral_reference}


def assert_matches(out, image, lut, mode, where=Ellipsis):
    """`out` equals the reference up to float32 rounding of its terms: the bound
    grows with the size of the terms summed (large when far outside 0..1)."""
    expected, magnitude = REFERENCE[mode](np.asarray(image), np.asarray(lut))
    expected, magnitude = expected[where], magnitude[where]
    out = np.asarray(out)
    assert out.shape == expected.shape
    bound = 1e-6 + 16 * np.finfo(np.float32).eps * magnitude
    error = np.abs(out.astype(np.float64) - expected)
    worst = np.unravel_index(np.argmax(error - bound), error.shape)
    assert (error <= bound).all(), f"error {error[worst]} above {bound[worst]} at {worst}"


@pytest.fixture
def rng():
    return np.random.default_rng(11)


@pytest.fixture
def spy(launch_spy):
    """Records each launch (kernel name, grid, block, args) and runs it."""
    return launch_spy(G, "lut_trilinear_kernel", "lut_tetrahedral_kernel")


# ------------------------------------------------------------------ values


@BOTH
@pytest.mark.parametrize("n", [2, 5, 17])
def test_identity_lut_returns_the_image(rng, mode, n):
    image = rng.random((37, 45, 3), dtype=np.float32)
    image[0, 0] = [0.0, 1.0, 1.0]
    image[0, 1] = [1.0, 1.0, 1.0]
    out = gradecube(device(image), device(identity_lut(n)), mode)
    np.testing.assert_allclose(out.get(), image, rtol=0, atol=1e-6)


def affine_lut(n, matrix, offset):
    return (identity_lut(n).astype(np.float64) @ matrix.T + offset).astype(np.float32)


@BOTH
@pytest.mark.parametrize("n", [2, 4, 9])
def test_affine_lut_reproduces_the_affine_function(rng, mode, n):
    matrix = rng.uniform(-1, 1, (3, 3))
    offset = rng.uniform(-0.5, 0.5, 3)
    lut = affine_lut(n, matrix, offset)
    image = rng.uniform(-0.5, 1.5, (23, 41, 3)).astype(np.float32)
    # Both interpolations are exact for affine LUTs; above 1 the tetrahedral one
    # holds the axis at its last plane, below 0 both extrapolate linearly.
    seen = image.astype(np.float64) if mode == TRILINEAR else np.minimum(image, 1.0)
    expected = seen @ matrix.T + offset
    out = gradecube(device(image), device(lut), mode).get()
    np.testing.assert_allclose(out, expected, rtol=0, atol=2e-5)


@BOTH
@pytest.mark.parametrize("n, shape", [(2, (33, 65, 3)), (5, (37, 70, 3)), (33, (1, 100, 3)), (7, (97, 1, 3))])
def test_random_lut_matches_the_reference(rng, mode, n, shape):
    lut = random_lut(n, seed=n)
    image = rng.uniform(-0.3, 1.3, shape).astype(np.float32)
    flat = image.reshape(-1, 3)
    flat[:: 7] = rng.integers(0, n, (len(flat[:: 7]), 3)) / np.float32(n - 1)  # exact grid points
    flat[3] = [1.0, 1.0, 1.0]
    flat[5] = [0.0, 0.0, 0.0]
    out = gradecube(device(image), device(lut), mode)
    assert out.shape == shape and out.dtype == cp.float32
    assert_matches(out.get(), image, lut, mode)


@BOTH
def test_grid_points_return_their_cell(mode):
    n = 4
    lut = random_lut(n, seed=2)
    index = np.stack(np.meshgrid(*[np.arange(n)] * 3, indexing="ij"), axis=-1).reshape(-1, 1, 3)
    image = (index / np.float32(n - 1)).astype(np.float32)
    out = gradecube(device(image), device(lut), mode).get()
    np.testing.assert_allclose(out[:, 0], lut[index[:, 0, 0], index[:, 0, 1], index[:, 0, 2]], rtol=0, atol=1e-6)


@pytest.mark.parametrize("mode, expected", [(TRILINEAR, [1.5, -0.25, 0.5]), (TETRAHEDRAL, [1.0, -0.25, 0.5])])
def test_outside_the_range(mode, expected):
    out = gradecube(device([[[1.5, -0.25, 0.5]]]), device(identity_lut(2)), mode)
    np.testing.assert_allclose(out.get()[0, 0], expected, rtol=0, atol=1e-6)


def test_input_of_exactly_one_uses_the_last_plane():
    n = 3
    lut = random_lut(n, seed=4)
    image = np.array([[[1.0, 0.25, 0.75]]], np.float32)
    for mode in (TRILINEAR, TETRAHEDRAL):
        assert_matches(gradecube(device(image), device(lut), mode).get(), image, lut, mode)


# Each tie, with the four cells of the arm it takes and their weights (zeros included).
# Every other cell of the N = 2 LUT is made NaN: a kernel that breaks the tie another
# way reads one of them, and even at weight 0 the NaN shows.
TIES = [
    # all equal: the last arm
    ([0.3, 0.3, 0.3], [(0, 0, 0), (0, 1, 0), (1, 1, 0), (1, 1, 1)], lambda dx, dy, dz: [1 - dy, 0.0, 0.0, dz]),
    # dx == dy > dz: not dx > dy, not dz > dy, not dz > dx, so the last arm
    ([0.6, 0.6, 0.2], [(0, 0, 0), (0, 1, 0), (1, 1, 0), (1, 1, 1)],
     lambda dx, dy, dz: [1 - dy, 0.0, dx - dz, dz]),
    # dx == dy < dz: not dx > dy, then dz > dy
    ([0.2, 0.2, 0.6], [(0, 0, 0), (0, 0, 1), (0, 1, 1), (1, 1, 1)],
     lambda dx, dy, dz: [1 - dz, dz - dy, 0.0, dx]),
    # dy == dz < dx: dx > dy, not dy > dz, then dx > dz
    ([0.6, 0.2, 0.2], [(0, 0, 0), (1, 0, 0), (1, 0, 1), (1, 1, 1)],
     lambda dx, dy, dz: [1 - dx, dx - dz, 0.0, dy]),
    # dx == dz > dy: dx > dy, not dy > dz, not dx > dz
    ([0.6, 0.2, 0.6], [(0, 0, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1)],
     lambda dx, dy, dz: [1 - dz, 0.0, dx - dy, dy]),
    # dx == dz < dy: not dx > dy, not dz > dy, not dz > dx
    ([0.2, 0.6, 0.2], [(0, 0, 0), (0, 1, 0), (1, 1, 0), (1, 1, 1)],
     lambda dx, dy, dz: [1 - dy, dy - dx, 0.0, dz]),
    # dy == dz > dx: not dx > dy, not dz > dy, then dz > dx
    ([0.2, 0.6, 0.6], [(0, 0, 0), (0, 1, 0), (0, 1, 1), (1, 1, 1)],
     lambda dx, dy, dz: [1 - dy, 0.0, dz - dx, dx]),
]


@pytest.mark.parametrize(
    "pixel, vertices, weights", TIES,
    ids=["all_equal", "dx_equals_dy", "dx_equals_dy_below_dz", "dy_equals_dz", "dx_equals_dz",
         "dx_equals_dz_below_dy", "dy_equals_dz_above_dx"],
)
def test_tetrahedral_ties(pixel, vertices, weights):
    lut = random_lut(2, seed=5)
    poisoned = np.full_like(lut, np.nan)
    for v in vertices:
        poisoned[v] = lut[v]
    image = np.array([[pixel]], np.float32)
    out = gradecube(device(image), device(poisoned), TETRAHEDRAL).get()
    assert np.isfinite(out).all()
    w = weights(*image[0, 0])
    expected = sum(wi * lut[v].astype(np.float64) for wi, v in zip(w, vertices))
    np.testing.assert_allclose(out[0, 0], expected, **TOL)
    assert_matches(out, image, lut, TETRAHEDRAL)  # zero weights: the other arms' cells do not count


@BOTH
def test_nan_pixels_give_nan_and_leave_their_neighbours_alone(rng, mode):
    lut = random_lut(3, seed=6)
    image = rng.random((5, 7, 3), dtype=np.float32)
    image[1, 2, 0] = np.nan
    image[3, 4, 2] = np.nan
    out = gradecube(device(image), device(lut), mode).get()
    assert np.isnan(out[1, 2]).all() and np.isnan(out[3, 4]).all()
    mask = ~np.isnan(image).any(axis=-1)
    assert np.isfinite(out[mask]).all()
    assert_matches(out[mask], image, lut, mode, where=mask)


def signed_lut(n, axis, seed):
    """Random magnitudes with a sign that alternates along `axis`: an infinite input on
    that axis then gives +inf, -inf or NaN according to which two planes it weighs."""
    magnitude = np.random.default_rng(seed).uniform(0.25, 1.25, (n, n, n, 3))
    shape = [1, 1, 1, 1]
    shape[axis] = n
    return (magnitude * (-1.0) ** np.arange(n).reshape(shape)).astype(np.float32)


EXTREMES = [-np.inf, -1e6, 1e6, np.inf]


def extreme_pixels(axis):
    """Every extreme value on `axis` beside in-range values on the other two, then every
    combination of extremes and in-range values on all three."""
    inside = [0.15, 0.4, 0.85]
    pixels = []
    for value in EXTREMES:
        for a, b in [(0.3, 0.7), (0.7, 0.3), (0.45, 0.45)]:
            pixel = [a, b]
            pixel.insert(axis, value)
            pixels.append(pixel)
    pixels += [list(p) for p in np.array(np.meshgrid(*[EXTREMES + inside] * 3, indexing="ij")).reshape(3, -1).T]
    return np.array(pixels, np.float32).reshape(1, -1, 3)


@BOTH
@pytest.mark.parametrize("axis", [0, 1, 2], ids=["red", "green", "blue"])
def test_infinities_stay_inside_the_lut(mode, axis):
    """Huge and infinite inputs pick cells inside the LUT (the coordinate is clamped in
    float before it becomes an index) and give what the arithmetic makes of them: where
    the definition gives inf or NaN the kernel gives the same."""
    n = 3
    lut = signed_lut(n, axis, seed=7 + axis)
    image = extreme_pixels(axis)
    # The LUT sits inside a NaN-filled buffer: a read outside it turns a finite result into NaN.
    pad = 4 * n * n * 3
    buffer = cp.full((lut.size + 2 * pad,), cp.float32(np.nan), dtype=cp.float32)
    inner = buffer[pad:pad + lut.size].reshape(lut.shape)
    inner[...] = device(lut)
    assert inner.flags.c_contiguous
    out = gradecube(device(image), inner, mode).get()
    with np.errstate(invalid="ignore", over="ignore"):
        expected = trilinear_in_steps(image, lut) if mode == TRILINEAR else tetrahedral_reference(image, lut)[0]
    finite = np.isfinite(expected)
    assert (~finite).any() and finite.any()
    np.testing.assert_array_equal(out[~finite], expected[~finite])  # the same inf, NaN for NaN
    assert np.isfinite(out[finite]).all()
    with np.errstate(invalid="ignore", over="ignore"):
        assert_matches(out[finite], image, lut, mode, where=finite)
    assert out.shape == image.shape
    # Scaled in float, +-3e38 overflows to +-inf before any cell is chosen.
    overflowing = np.where(np.isinf(image), np.copysign(np.float32(3e38), image), image).astype(np.float32)
    np.testing.assert_array_equal(gradecube(device(overflowing), inner, mode).get(), out)


# ------------------------------------------------------------------ the call


@BOTH
def test_launch_geometry_and_arguments(spy, mode):
    height, width, n = 45, 70, 5
    image = device(np.random.default_rng(1).random((height, width, 3)))
    lut = device(random_lut(n))
    out = gradecube(image, lut, mode)
    [(name, grid, block, args)] = spy
    assert block == (32, 32) and grid == ((width + 31) // 32, (height + 31) // 32)
    if mode == TRILINEAR:
        assert name == "lut_trilinear_kernel"
        src, lut_flat, result, *ints = args
        assert lut_flat.shape == (n ** 3 * 3,)
        np.testing.assert_array_equal(lut_flat.get(), lut.get().reshape(-1))
        assert ints == [height, width, n]
    else:
        assert name == "lut_tetrahedral_kernel"
        src, result, lut_arg, *ints = args
        assert lut_arg.shape == (n, n, n, 3)
        assert ints == [height, width, n, n * n]
    assert result is out and all(type(v) is int for v in ints)


def test_default_and_keyword_binding(spy):
    image, lut = device(np.full((3, 4, 3), 0.5)), device(random_lut(2))
    gradecube(image, lut)
    gradecube(image=image, lut=lut, interpolation=1)
    assert [name for name, *_ in spy] == ["lut_trilinear_kernel", "lut_tetrahedral_kernel"]


@pytest.mark.parametrize("value, error, message", [
    (True, TypeError, r"Argument 'interpolation' has incorrect type \(expected int, got bool\)"),
    (None, TypeError, r"expected int, got NoneType"),
    (1.0, TypeError, r"expected int, got float"),
    (2, ValueError, r"interpolation must be 0 \(trilinear\) or 1 \(tetrahedral\), got 2"),
    (-1, ValueError, r"got -1"),
])
def test_interpolation_must_name_a_kernel(spy, value, error, message):
    with pytest.raises(error, match=message):
        gradecube(device(np.zeros((2, 2, 3))), device(random_lut(2)), value)
    assert spy == []


def test_caller_image_is_only_read(rng):
    host = rng.random((9, 11, 3), dtype=np.float32)
    image = device(host)
    out = gradecube(image, device(random_lut(3)))
    assert out is not image
    np.testing.assert_array_equal(image.get(), host)


@BOTH
def test_integer_images_are_scaled_to_0_1_first(rng, mode):
    image = rng.integers(0, 256, (6, 10, 3), dtype=np.uint8)
    lut = random_lut(4, seed=8)
    out = gradecube(device(image, np.uint8), device(lut), mode)
    assert_matches(out.get(), image / np.float32(255), lut, mode)


@BOTH
def test_strided_image_and_lut_are_read_as_their_values(rng, mode):
    wide = device(rng.random((20, 34, 3), dtype=np.float32))
    image = wide[::2, 1::3]
    assert not image.flags.c_contiguous
    padded = device(np.random.default_rng(3).uniform(0, 1, (3, 3, 3, 5)))
    lut = padded[..., 1:4]
    assert not lut.flags.c_contiguous
    out = gradecube(image, lut, mode)
    assert_matches(out.get(), image.get(), lut.get(), mode)
    assert out.flags.c_contiguous


@BOTH
@pytest.mark.parametrize("shape", [(0, 5, 3), (4, 0, 3), (0, 0, 3)])
def test_empty_images_give_empty_results_without_a_launch(spy, mode, shape):
    out = gradecube(device(np.zeros(shape)), device(random_lut(2)), mode)
    assert isinstance(out, cp.ndarray) and out.shape == shape and out.dtype == cp.float32
    assert spy == []


@pytest.mark.parametrize("shape, message", [
    ((4, 5), "need more than 2 values to unpack"),
    ((4,), "need more than 1 value to unpack"),
    ((2, 4, 5, 3), r"too many values to unpack \(expected 3\)"),
    ((4, 5, 4), "got 4 channels"),
    ((4, 5, 1), "got 1 channels"),
])
def test_image_must_be_height_width_3(spy, shape, message):
    with pytest.raises(ValueError, match=message):
        gradecube(device(np.zeros(shape)), device(random_lut(2)))
    assert spy == []


def test_host_image_is_refused(spy):
    with pytest.raises(TypeError, match=r"takes image as an array on the device"):
        gradecube(np.zeros((2, 2, 3), np.float32), device(random_lut(2)))
    assert spy == []


BAD_LUTS = [
    ("host_array", lambda: random_lut(2), TypeError, "takes lut as an array on the device"),
    ("float64", lambda: device(random_lut(2), np.float64), TypeError, "needs lut of dtype float32, got float64"),
    ("float16", lambda: device(random_lut(2), np.float16), TypeError, "dtype float32"),
    ("size_one", lambda: device(np.zeros((1, 1, 1, 3))), ValueError, r"shape \(N, N, N, 3\) with N >= 2"),
    ("size_zero", lambda: device(np.zeros((0, 0, 0, 3))), ValueError, r"got shape \(0, 0, 0, 3\)"),
    ("four_outputs", lambda: device(np.zeros((2, 2, 2, 4))), ValueError, r"got shape \(2, 2, 2, 4\)"),
    ("not_cubic", lambda: device(np.zeros((2, 3, 2, 3))), ValueError, r"got shape \(2, 3, 2, 3\)"),
    ("three_axes", lambda: device(np.zeros((2, 2, 3))), ValueError, r"got shape \(2, 2, 3\)"),
    ("flat", lambda: device(np.zeros(24)), ValueError, r"got shape \(24,\)"),
    ("scalar", lambda: cp.asarray(np.array(0.5, np.float32)), ValueError, r"got shape \(\)"),
]


@BOTH
@pytest.mark.parametrize("make, error, message", [b[1:] for b in BAD_LUTS], ids=[b[0] for b in BAD_LUTS])
def test_lut_must_be_a_float32_n_n_n_3_device_array(spy, mode, make, error, message):
    with pytest.raises(error, match=message):
        gradecube(device(np.zeros((3, 4, 3))), make(), mode)
    assert spy == []


def _huge_view(shape):
    """A device array of `shape` backed by three floats (all strides zero but the last)."""
    strides = (0,) * (len(shape) - 1) + (4,)
    if on_gpu:
        return cp.lib.stride_tricks.as_strided(cp.zeros(3, cp.float32), shape, strides)
    return cp.ndarray._wrap(np.lib.stride_tricks.as_strided(np.zeros(3, np.float32), shape, strides))


@pytest.mark.parametrize("shape, message", [
    ((1, 2 ** 31 // 3 + 1, 3), r"image holds 2147483649 elements"),
    ((65535 * 32 + 1, 1, 3), r"at most 2097120 rows, got 2097121"),
])
def test_images_beyond_one_launch_are_refused(spy, shape, message):
    with pytest.raises(ValueError, match=message):
        gradecube(_huge_view(shape), device(random_lut(2)))
    assert spy == []


# ------------------------------------------------------------------ the kernels alone


def _launch_direct(mode, image, lut, pad=5):
    """Launches the kernel itself over an output prefilled with SENTINEL and `pad`
    spare elements beyond the image, which must stay untouched."""
    height, width, _ = image.shape
    n = lut.shape[0]
    out = cp.full((height * width * 3 + pad,), cp.float32(SENTINEL), dtype=cp.float32)
    grid, block = ((width + 31) // 32, (height + 31) // 32), (32, 32)
    src, lut_dev = device(image), device(lut)
    if mode == TRILINEAR:
        G.lut_trilinear_kernel(grid, block, (src, lut_dev.reshape(-1), out, height, width, n))
    else:
        G.lut_tetrahedral_kernel(grid, block, (src, out, lut_dev, height, width, n, n * n))
    host = out.get()
    return host[: height * width * 3].reshape(height, width, 3), host[height * width * 3:]


@BOTH
@pytest.mark.parametrize("shape", [(33, 31, 3), (1, 70, 3), (50, 1, 3)])
def test_kernel_writes_every_pixel_and_nothing_beyond(rng, mode, shape):
    lut = random_lut(6, seed=9)
    image = rng.uniform(-0.2, 1.2, shape).astype(np.float32)
    written, spare = _launch_direct(mode, image, lut)
    assert_matches(written, image, lut, mode)
    assert (spare == SENTINEL).all()


# The kernels launched directly with a LUT of no cells, which lies in memory that
# faults when read (tests/transform/fenced.py), and with a LUT of one cell, whose
# value every pixel then takes: nothing may be read outside either.
SMALL_LUT_CHILD = """
import sys
sys.path.insert(0, {fenced_dir!r})
import numpy as np
from fenced import fenced, unreadable
from korbane._device import cp, on_gpu
import korbane.color.gradecube as G

image = cp.asarray(np.random.default_rng(3).uniform(-0.2, 1.2, (5, 37, 3)).astype(np.float32))
cell = np.array([0.25, -0.5, 2.0], np.float32)
for isa in ["gpu"] if on_gpu else ["base", "sse4.1", "avx2", "avx512"]:
    if not on_gpu:
        from korbane._host import _launch
        _launch.set_isa(isa)
    for n, lut, expected in [(0, unreadable((0, 0, 0, 3)), np.zeros(3, np.float32)),
                             (1, fenced(cell.reshape(1, 1, 1, 3)), cell)]:
        print(isa, n, flush=True)  # a crash leaves its case as the last line
        out = cp.full(image.shape, cp.float32(-7.0), dtype=cp.float32)
        if {mode} == 0:
            G.lut_trilinear_kernel((2, 1), (32, 32), (image, lut.reshape(-1), out, 5, 37, n))
        else:
            G.lut_tetrahedral_kernel((2, 1), (32, 32), (image, out, lut, 5, 37, n, n * n))
        assert (out.get() == expected).all(), (isa, n, np.unique(out.get()))
print("ok", flush=True)
"""


@BOTH
def test_kernel_with_a_lut_of_no_cells_or_one_reads_nothing_outside_it(run_isolated, mode):
    fenced_dir = str(pathlib.Path(__file__).resolve().parents[1] / "transform")
    done = run_isolated(SMALL_LUT_CHILD.format(fenced_dir=fenced_dir, mode=mode), timeout=120)
    last = done.stdout.splitlines()[-1:]
    assert done.returncode == 0 and last == ["ok"], (done.returncode, last, done.stderr[-2000:])


def test_kernel_sources_are_published():
    assert 'extern "C" __global__ void lut_trilinear_kernel(' in G.lut_trilinear_kernel_code
    code = G.lut_tetrahedral_kernel_code
    assert code.index("get_lut_value(") < code.index('extern "C" __global__ void lut_tetrahedral_kernel(')


@pytest.mark.parametrize("image_shape, lut, error, message", [
    ((46341, 46341, 3), lambda: device(random_lut(2)), ValueError, r"image holds 6442464843 elements"),
    ((65535 * 32 + 1, 1, 3), lambda: device(random_lut(2)), ValueError, r"at most 2097120 rows"),
    ((4, 5, 3), lambda: device(random_lut(2), np.float64), TypeError, r"lut of dtype float32"),
    ((4, 5, 3), lambda: device(np.zeros((2, 3, 2, 3))), ValueError, r"got shape \(2, 3, 2, 3\)"),
])
def test_limits_and_the_lut_are_checked_before_the_image_is_converted(monkeypatch, spy, image_shape, lut, error,
                                                                      message):
    converted = []
    monkeypatch.setattr(G, "to_float32", lambda image: converted.append(image) or image.astype(cp.float32))
    one = cp.zeros(1, cp.uint8)
    image = cp.ndarray(image_shape, cp.uint8, memptr=one.data, strides=(0, 0, 0))
    with pytest.raises(error, match=message):
        gradecube(image, lut())
    assert converted == [] and spy == []
