"""gradecube_cp: 3D LUT grading by array arithmetic, the twin of the gradecube kernels."""
import numpy as np
import pytest

from korbane._device import cp
from korbane.color.gradecube import gradecube, gradecube_cp

TRILINEAR, TETRAHEDRAL = 0, 1
BOTH = pytest.mark.parametrize("mode", [TRILINEAR, TETRAHEDRAL], ids=["trilinear", "tetrahedral"])
TOL = dict(rtol=1e-6, atol=1e-6)


def device(a, dtype=np.float32):
    return cp.asarray(np.ascontiguousarray(a, dtype=dtype))


@pytest.fixture
def lut():
    """A 5^3 LUT of unrelated random values: any wrong cell or weight shows."""
    return np.random.default_rng(3).uniform(-0.5, 1.5, (5, 5, 5, 3)).astype(np.float32)


# ------------------------------------------------------------------ references
# Per pixel, in float64, written from the definitions of the two interpolations.


def trilinear_pixel(rgb, lut):
    """The cell whose lower corner is floor(v * (N - 1)) held to 0..N-2; the fractions
    are not held, so values outside 0..1 extrapolate from the edge cell."""
    n = lut.shape[0]
    scaled = [float(v) * (n - 1) for v in rgb]
    low = [int(min(max(np.floor(s), 0), n - 2)) if not np.isnan(s) else 0 for s in scaled]
    t = [s - lo for s, lo in zip(scaled, low)]
    out = np.zeros(3)
    for dr in (0, 1):
        for dg in (0, 1):
            for db in (0, 1):
                w = ((t[0] if dr else 1 - t[0]) * (t[1] if dg else 1 - t[1]) * (t[2] if db else 1 - t[2]))
                out += w * lut[low[0] + dr, low[1] + dg, low[2] + db].astype(np.float64)
    return out


def tetrahedral_pixel(rgb, lut):
    """Values held to 0..(N-1)-1e-5 (NaN as 0); walk from the floor corner to the
    ceiling corner raising the axis of largest fraction first, ties by the order
    red-over-green, green-over-blue, red-over-blue (blue-over-green, blue-over-red)."""
    n = lut.shape[0]
    bound = float(np.float32((n - 1) - 0.00001))
    scaled = [0.0 if np.isnan(v) else min(max(float(np.float32(v) * np.float32(n - 1)), 0.0), bound) for v in rgb]
    fl = [int(np.floor(s)) for s in scaled]
    ce = [int(np.ceil(s)) for s in scaled]
    fx, fy, fz = [s - f for s, f in zip(scaled, fl)]
    if fx > fy:
        order = (0, 1, 2) if fy > fz else ((0, 2, 1) if fx > fz else (2, 0, 1))
    else:
        order = (2, 1, 0) if fz > fy else ((1, 2, 0) if fz > fx else (1, 0, 2))
    frac = (fx, fy, fz)
    fs = [frac[k] for k in order]
    weights = [1 - fs[0], fs[0] - fs[1], fs[1] - fs[2], fs[2]]
    vertex = list(fl)
    out = weights[0] * lut[tuple(vertex)].astype(np.float64)
    for step, axis in enumerate(order):
        vertex[axis] = ce[axis]
        out = out + weights[step + 1] * lut[tuple(vertex)].astype(np.float64)
    return out


REFERENCE = {TRILINEAR: trilinear_pixel, TETRAHEDRAL: tetrahedral_pixel}


def reference(image, lut, mode):
    out = np.zeros(image.shape[:2] + (3,), np.float64)
    for y, x in np.ndindex(*image.shape[:2]):
        out[y, x] = REFERENCE[mode](image[y, x, :3], lut)
    return out


# ------------------------------------------------------------------ values


@BOTH
def test_matches_the_reference_inside_and_outside_the_lut_range(lut, mode):
    rng = np.random.default_rng(7)
    image = rng.uniform(-0.3, 1.3, (7, 11, 3)).astype(np.float32)
    image[0, :4] = [[0.5, 0.5, 0.5], [0.7, 0.7, 0.2], [0.2, 0.6, 0.6], [0.25, 0.5, 0.25]]  # ties
    got = gradecube_cp(device(image), device(lut), mode)
    assert isinstance(got, cp.ndarray) and got.dtype == np.float32 and got.shape == image.shape
    np.testing.assert_allclose(got.get(), reference(image, lut, mode), **TOL)


@BOTH
def test_agrees_with_the_kernel_twin_on_values_in_range(mode):
    lut = np.random.default_rng(5).uniform(0, 1, (9, 9, 9, 3)).astype(np.float32)
    image = np.random.default_rng(6).uniform(0, 1, (37, 45, 3)).astype(np.float32)
    kernel = gradecube(device(image), device(lut), mode).get()
    np.testing.assert_allclose(gradecube_cp(device(image), device(lut), mode).get(), kernel, **TOL)


def test_trilinear_outside_the_range_grades_like_the_kernel_twin(lut):
    image = np.array([[[1.5, 0.2, 0.3], [-0.01, 0.4, 0.9], [1.0, 1.0, 1.0], [2.0, -1.0, 0.5]]], np.float32)
    np.testing.assert_allclose(gradecube_cp(device(image), device(lut)).get(),
                               gradecube(device(image), device(lut)).get(), **TOL)


@BOTH
def test_black_reads_the_first_cell_exactly(lut, mode):
    got = gradecube_cp(device(np.zeros((2, 3, 3))), device(lut), mode).get()
    assert (got == lut[0, 0, 0]).all()


def test_white_reads_the_last_cell_exactly_in_trilinear_mode(lut):
    got = gradecube_cp(device(np.ones((2, 3, 3))), device(lut), TRILINEAR).get()
    assert (got == lut[-1, -1, -1]).all()


def test_white_in_tetrahedral_mode_sits_just_below_the_last_cell():
    n = 33
    lut = np.random.default_rng(1).uniform(0, 1, (n, n, n, 3)).astype(np.float32)
    w = float(np.float32(n - 1 - 0.00001)) - (n - 2)
    expected = (1 - w) * lut[n - 2, n - 2, n - 2].astype(np.float64) + w * lut[n - 1, n - 1, n - 1]
    got = gradecube_cp(device(np.ones((1, 1, 3))), device(lut), TETRAHEDRAL).get()[0, 0]
    np.testing.assert_allclose(got, expected, rtol=1e-6)


@pytest.mark.parametrize("outside, inside", [(1.5, 1.0), (40.0, 1.0), (np.inf, 1.0), (-0.5, 0.0),
                                             (-np.inf, 0.0), (np.nan, 0.0)])
def test_tetrahedral_holds_values_to_the_lut_range(lut, outside, inside):
    image = np.array([[[outside, 0.3, 0.6], [0.3, outside, 0.6], [0.3, 0.6, outside]]], np.float32)
    held = np.where(np.isnan(image) | np.isinf(image) | (image < 0) | (image > 1), inside, image)
    got = gradecube_cp(device(image), device(lut), TETRAHEDRAL).get()
    np.testing.assert_array_equal(got, gradecube_cp(device(held), device(lut), TETRAHEDRAL).get())
    assert np.isfinite(got).all()


@pytest.mark.parametrize("value", [np.nan, 1e30, -1e30, 33.0])
def test_trilinear_never_reads_a_wrapped_cell(value):
    """Every red cell holds a different value, so a wrapped index (cell index mod N) would
    give another result than the extrapolation from the edge cell."""
    n = 4
    lut = np.zeros((n, n, n, 3), np.float32)
    lut[..., 0] = np.array([1.0, 10.0, 100.0, 1000.0])[:, None, None]
    image = np.array([[[value, 0.0, 0.0]]], np.float32)
    got = gradecube_cp(device(image), device(lut), TRILINEAR).get()
    expected = trilinear_pixel(image[0, 0], lut)
    np.testing.assert_allclose(got[0, 0], expected, rtol=1e-6)


def test_uint8_images_are_read_as_full_scale_and_inputs_are_left_alone(lut):
    image = np.array([[[0, 128, 255], [255, 255, 255]]], np.uint8)
    dev_image, dev_lut = device(image, np.uint8), device(lut)
    got = gradecube_cp(dev_image, dev_lut).get()
    np.testing.assert_allclose(got, reference(image / 255.0, lut, TRILINEAR), **TOL)
    np.testing.assert_array_equal(dev_image.get(), image)
    np.testing.assert_array_equal(dev_lut.get(), lut)


def test_four_channels_grade_the_first_three_and_leave_the_fourth_at_zero(lut):
    image = np.random.default_rng(2).uniform(0, 1, (3, 4, 4)).astype(np.float32)
    got = gradecube_cp(device(image), device(lut)).get()
    np.testing.assert_allclose(got[..., :3], reference(image, lut, TRILINEAR), **TOL)
    assert (got[..., 3] == 0).all()


@BOTH
@pytest.mark.parametrize("shape", [(0, 5, 3), (4, 0, 3)])
def test_empty_images_give_empty_results(lut, mode, shape):
    got = gradecube_cp(cp.zeros(shape, dtype=cp.float32), device(lut), mode)
    assert got.shape == shape and got.dtype == np.float32


# ------------------------------------------------------------------ errors


@pytest.mark.parametrize("interpolation", [2, -1])
def test_unknown_interpolation_is_refused_before_anything_runs(capsys, interpolation):
    with pytest.raises(ValueError, match="interpolation must be 0 .* or 1"):
        gradecube_cp(device(np.zeros((2, 2, 3))), object(), interpolation)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("interpolation", [True, 1.0, None, np.int32(1)])
def test_interpolation_must_be_exactly_an_int(capsys, interpolation):
    with pytest.raises(TypeError, match=r"Argument 'interpolation' has incorrect type \(expected int, got "):
        gradecube_cp(device(np.zeros((2, 2, 3))), device(np.zeros((2, 2, 2, 3))), interpolation)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("mode, shape, message", [
    (TRILINEAR, (4, 5), "need more than 2 values to unpack"),
    (TETRAHEDRAL, (4, 5), "need more than 2 values to unpack"),
    (TRILINEAR, (1, 4, 5, 3), r"too many values to unpack \(expected 3\)"),
    (TETRAHEDRAL, (3, 4, 4), r"too many values to unpack \(expected 3\)"),
    (TETRAHEDRAL, (3, 4, 1), "need more than 1 value to unpack"),
])
def test_shape_errors_print_one_line_and_raise(capsys, lut, mode, shape, message):
    with pytest.raises(ValueError, match=message) as raised:
        gradecube_cp(cp.zeros(shape, dtype=cp.float32), device(lut), mode)
    assert capsys.readouterr().out == f"Error gradecube: {raised.value}\n"


def test_trilinear_on_fewer_than_three_channels_fails(capsys, lut):
    with pytest.raises(IndexError):
        gradecube_cp(cp.zeros((2, 2, 2), dtype=cp.float32), device(lut))
    assert capsys.readouterr().out.startswith("Error gradecube: ")


@BOTH
@pytest.mark.parametrize("shape", [(4, 4, 4), (4, 3, 3, 3), (4, 4, 4, 4), (1, 1, 1, 3), (5, 4, 4, 3)])
def test_luts_of_another_shape_are_refused_rather_than_indexed_around(capsys, mode, shape):
    with pytest.raises(ValueError, match=r"needs lut of shape \(N, N, N, 3\) with N >= 2"):
        gradecube_cp(device(np.full((2, 2, 3), 0.9)), cp.zeros(shape, dtype=cp.float32), mode)
    assert capsys.readouterr().out.startswith("Error gradecube: ")


def test_signature():
    import inspect

    assert str(inspect.signature(gradecube_cp)) == \
        "(image: 'cp.ndarray', lut: 'cp.ndarray', interpolation: 'int' = 0) -> 'cp.ndarray'"
    assert gradecube_cp.__doc__.startswith("Apply a 3D LUT to an image with trilinear interpolation.")
