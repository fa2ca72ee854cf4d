"""Affine warps, inverse matrices and keypoint face crops.

Warps compare with OpenCV's warpAffine where both define the same sampling (source
position = inverse matrix times the output pixel, no half-pixel shift) and with
references written from the definitions elsewhere. Positions are chosen on
multiples of 1/32, where OpenCV's fixed-point coordinates are exact, and away from
the kernels' inside-the-image boundaries, where a last-bit difference in the
coordinate arithmetic may move a pixel in or out.
"""
import cv2
import numpy as np
import pytest

from korbane._device import cp
import korbane.transform.affine as A
from korbane.transform.affine import affine_transform, crop_from_kps, get_inverse_matrix

KERNELS = ("nearest_affine_kernel", "bilinear_affine_kernel", "bicubic_affine_kernel", "area_affine_kernel",
           "lanczos_affine_kernel", "mitchell_affine_kernel")

# The five-point face template of a 112-pixel crop.
TEMPLATE = np.array([[38.2946, 51.6963], [73.5318, 51.5014], [56.0252, 71.7366], [41.5493, 92.3655],
                     [70.7299, 92.2041]])


@pytest.fixture
def rng():
    return np.random.default_rng(11)


@pytest.fixture
def spy(launch_spy):
    return launch_spy(A, *KERNELS)


@pytest.fixture
def frame(rng):
    return rng.random((37, 53, 3), dtype=np.float32)


def source_positions(M, oh, ow):
    """Where each output pixel samples the source, from the inverse of M (float64)."""
    inv = cv2.invertAffineTransform(np.asarray(M, np.float64))
    y, x = np.mgrid[0:oh, 0:ow].astype(np.float64)
    return inv[0, 0] * x + inv[0, 1] * y + inv[0, 2], inv[1, 0] * x + inv[1, 1] * y + inv[1, 2]


# ----- warps against OpenCV ---------------------------------------------------------

MATRICES = [
    np.array([[0.5, 0.0, 3.125], [0.0, 0.5, 2.0625]]),  # shrink, sub-pixel shift
    np.array([[2.0, 0.0, -7.0], [0.0, 4.0, -10.0]]),  # enlarge, anisotropic
    np.array([[0.0, 1.0, 0.0], [-1.0, 0.0, 52.0]]),  # quarter turn
    np.array([[1.0, 0.5, -3.0], [0.0, 1.0, 1.0]]),  # shear
]


@pytest.mark.parametrize("M", MATRICES, ids=["shrink", "enlarge", "turn", "shear"])
@pytest.mark.parametrize("flag, cv_flag, atol", [
    (A.INTER_NEAREST, cv2.INTER_NEAREST, 0.0),
    (A.INTER_LINEAR, cv2.INTER_LINEAR, 1e-5),
    (A.INTER_CUBIC, cv2.INTER_CUBIC, 1e-5),
], ids=["nearest", "linear", "cubic"])
def test_warp_matches_opencv_inside_the_source(frame, M, flag, cv_flag, atol):
    oh, ow = 29, 41
    got = affine_transform(cp.asarray(frame), M, (oh, ow), flag).get()
    # Taps beyond the edge repeat it, as OpenCV's replicated border does.
    want = cv2.warpAffine(frame, M, (ow, oh), flags=cv_flag, borderMode=cv2.BORDER_REPLICATE)
    sx, sy = source_positions(M, oh, ow)
    h, w = frame.shape[:2]
    inside = (sx >= 0.01) & (sx <= w - 1.01) & (sy >= 0.01) & (sy <= h - 1.01)
    outside = (sx < -0.01) | (sx > w - 0.99) | (sy < -0.01) | (sy > h - 0.99)
    assert inside.sum() > 100
    np.testing.assert_allclose(got[inside], want[inside], rtol=0, atol=atol)
    assert (got[outside] == 0).all()


def test_inverse_matrix_matches_opencv(rng):
    for _ in range(5):
        M = rng.normal(size=(2, 3))
        np.testing.assert_allclose(get_inverse_matrix(M), cv2.invertAffineTransform(M), rtol=1e-12, atol=1e-12)


# ----- modes against their definitions ------------------------------------------------

def test_identity_with_auto_copies_the_top_left_region(spy, frame):
    out = affine_transform(cp.asarray(frame), np.array([[1.0, 0, 0], [0, 1.0, 0]]), (45, 20)).get()
    assert [name for name, *_ in spy] == ["area_affine_kernel"]
    np.testing.assert_allclose(out[:37], frame[:, :20], rtol=0, atol=1e-6)
    assert (out[37:] == 0).all()


def test_area_halving_averages_two_by_two_blocks(frame):
    out = affine_transform(cp.asarray(frame), np.array([[0.5, 0, 0], [0, 0.5, 0]]), (18, 26), A.INTER_AREA).get()
    np.testing.assert_allclose(out, cv2.resize(frame[:36, :52], (26, 18), interpolation=cv2.INTER_AREA),
                               rtol=0, atol=1e-6)


def test_catmull_rom_identity_copies_where_the_whole_window_is_inside(frame):
    out = affine_transform(cp.asarray(frame), np.eye(3), (37, 53), A.INTER_CATMULL_ROM).get()
    np.testing.assert_allclose(out[1:35, 1:51], frame[1:35, 1:51], rtol=0, atol=1e-6)
    border = np.ones((37, 53), bool)
    border[1:35, 1:51] = False
    assert (out[border] == 0).all()


def test_catmull_rom_is_not_clipped():
    step = np.zeros((12, 16, 3), np.float32)
    step[:, 8:] = 1.0
    M = np.array([[1.0, 0, -0.5], [0, 1.0, 0]])  # samples half-way between columns
    out = affine_transform(cp.asarray(step), M, (12, 16), A.INTER_CATMULL_ROM).get()
    assert out.max() > 1.0 and out.min() < 0.0


@pytest.mark.parametrize("M, kernel, bc", [
    ([[1, 0, 0], [0, 1, 0]], "area_affine_kernel", None),
    ([[2, 0, 0], [0, 2, 0]], "mitchell_affine_kernel", (1 / 3, 1 / 3)),
    ([[0.5, 0, 0], [0, 0.5, 0]], "area_affine_kernel", None),
    ([[2, 0, 0], [0, 0.5, 0]], "mitchell_affine_kernel", (1 / 3, 1 / 3)),
    ([[0.5, 0, 0], [0, 2, 0]], "mitchell_affine_kernel", (1 / 3, 1 / 3)),
    ([[0, -1, 0], [1, 0, 0], [7, 7, 7]], "area_affine_kernel", None),
])
@pytest.mark.parametrize("library", ["numpy", "device"])
def test_auto_mode_follows_the_column_lengths(spy, frame, M, kernel, bc, library):
    M = np.array(M, np.float64)
    affine_transform(cp.asarray(frame), M if library == "numpy" else cp.asarray(M), (9, 11))
    [(name, _, _, args)] = spy
    assert name == kernel
    if bc:
        assert [type(v) for v in args[7:]] == [np.float32, np.float32]
        assert args[7:] == (np.float32(bc[0]), np.float32(bc[1]))


@pytest.mark.parametrize("mode, kernel, extra", [
    (A.INTER_LINEAR, "bilinear_affine_kernel", ()),
    (A.INTER_NEAREST, "nearest_affine_kernel", ()),
    (A.INTER_AREA, "area_affine_kernel", ()),
    (A.INTER_CUBIC, "bicubic_affine_kernel", ()),
    (A.INTER_MITCHELL, "mitchell_affine_kernel", (np.float32(1 / 3), np.float32(1 / 3))),
    (A.INTER_CATMULL_ROM, "mitchell_affine_kernel", (np.float32(0), np.float32(0.5))),
    (A.INTER_B_SPLINE, "mitchell_affine_kernel", (np.float32(1), np.float32(0))),
    (A.INTER_LANCZOS2, "lanczos_affine_kernel", (2,)),
    (A.INTER_LANCZOS3, "lanczos_affine_kernel", (3,)),
    (A.INTER_LANCZOS4, "lanczos_affine_kernel", (4,)),
])
def test_dispatch_and_arguments(spy, frame, mode, kernel, extra):
    src = cp.asarray(frame)
    M = np.array([[2.0, 0.0, 10.0], [0.0, 4.0, 20.0]])
    out = affine_transform(src, M, (21, 35), mode)
    [(name, grid, block, args)] = spy
    assert name == kernel and block == (16, 16, 1) and grid == (3, 2)
    assert args[0] is src and args[1] is out and out.shape == (21, 35, 3) and out.dtype == cp.float32
    assert args[2].dtype == cp.float32 and args[2].shape == (6,)
    np.testing.assert_allclose(args[2].get(), [0.5, 0, -5, 0, 0.25, -5])
    assert args[3:7] == (37, 53, 21, 35) and all(type(v) is int for v in args[3:7])
    assert args[7:] == extra and [type(v) for v in args[7:]] == [type(v) for v in extra]


def test_three_rows_numpy_and_device_matrices_agree(frame):
    src = cp.asarray(frame)
    M = np.array([[0.8, 0.3, -2.0], [-0.25, 0.9, 4.0]])
    M3 = np.vstack([M, [5.0, -1.0, 9.0]])
    want = affine_transform(src, M, (30, 40), A.INTER_LINEAR).get()
    for variant in (M3, cp.asarray(M), cp.asarray(M3), M.astype(np.float32)):
        np.testing.assert_allclose(affine_transform(src, variant, (30, 40), A.INTER_LINEAR).get(), want,
                                   rtol=0, atol=1e-5)


# ----- inverse matrix ---------------------------------------------------------------------

@pytest.mark.parametrize("M", [
    [[2, 0, 10], [0, 4, 20]],
    [[2, 0, 10], [0, 4, 20], [0, 0, 2]],
], ids=["2x3", "3x3"])
@pytest.mark.parametrize("library", ["numpy", "device"])
def test_inverse_matrix_known_values(M, library):
    M = np.array(M, np.float64)
    inv = get_inverse_matrix(M if library == "numpy" else cp.asarray(M))
    assert isinstance(inv, np.ndarray if library == "numpy" else cp.ndarray)
    assert inv.shape == (2, 3)
    np.testing.assert_array_equal(cp.asnumpy(inv), [[0.5, 0, -5], [0, 0.25, -5]])


def test_inverse_matrix_refuses_other_types():
    class Shaped:
        shape = (2, 3)

    with pytest.raises(ValueError, match=r"^Unsupported type: <class '.*Shaped'>$"):
        get_inverse_matrix(Shaped())
    with pytest.raises(ValueError, match=r"^Unsupported type: <class '.*Shaped'>$"):
        affine_transform(cp.zeros((4, 4, 3), cp.float32), Shaped(), (2, 2), A.INTER_LINEAR)


# ----- input conversion --------------------------------------------------------------------

def test_other_element_types_and_strided_views_are_converted(rng):
    M = np.array([[0.75, 0.1, 1.0], [-0.1, 0.75, 2.0]])
    pixels = rng.integers(0, 256, (20, 30, 3), dtype=np.uint8)
    from_uint8 = affine_transform(cp.asarray(pixels), M, (15, 25), A.INTER_LINEAR).get()
    from_float = affine_transform(cp.asarray(pixels / np.float32(255)), M, (15, 25), A.INTER_LINEAR).get()
    np.testing.assert_allclose(from_uint8, from_float, atol=1e-6)

    wide = rng.random((20, 60, 3), dtype=np.float32)
    view = cp.asarray(wide)[:, ::2]
    before = view.get()
    got = affine_transform(view, M, (15, 25), A.INTER_CUBIC).get()
    want = affine_transform(cp.asarray(np.ascontiguousarray(wide[:, ::2])), M, (15, 25), A.INTER_CUBIC).get()
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(view.get(), before)


@pytest.mark.parametrize("dsize, shape", [((0, 7), (0, 7, 3)), ((5, 0), (5, 0, 3)), ((0, 0), (0, 0, 3)),
                                         ((65535 * 16 + 1, 0), (65535 * 16 + 1, 0, 3))])
def test_empty_output_launches_nothing(spy, frame, dsize, shape):
    out = affine_transform(cp.asarray(frame), np.eye(3), dsize, A.INTER_LINEAR)
    assert out.shape == shape and out.dtype == cp.float32 and spy == []


def test_empty_source_gives_black(spy):
    out = affine_transform(cp.zeros((0, 5, 3), cp.float32), np.eye(3), (4, 6), A.INTER_CUBIC)
    assert out.shape == (4, 6, 3) and (out.get() == 0).all() and spy == []


def test_numpy_integer_sizes_are_taken_as_ints(spy, frame):
    out = affine_transform(cp.asarray(frame), np.eye(3), (np.int64(7), np.int32(9)), A.INTER_LINEAR)
    assert out.shape == (7, 9, 3)
    [(_, _, _, args)] = spy
    assert args[5:7] == (7, 9) and all(type(v) is int for v in args[5:7])


# ----- refusals ---------------------------------------------------------------------------

SINGULAR = np.array([[1.0, 2.0, 3.0], [2.0, 4.0, 5.0]])
GOOD = np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]])


@pytest.mark.parametrize("src, M, dsize, flags, error, message", [
    (None, GOOD, [8, 8], A.INTER_LINEAR, TypeError,
     r"^Argument 'dsize' has incorrect type \(expected tuple, got list\)$"),
    (None, GOOD, (8, 8), True, TypeError, r"^Argument 'flags' has incorrect type \(expected int, got bool\)$"),
    (None, GOOD, (8, 8), None, TypeError, r"^Argument 'flags' has incorrect type \(expected int, got NoneType\)$"),
    (None, GOOD, (8, 8, 3), A.INTER_LINEAR, ValueError, r"^too many values to unpack \(expected 2\)$"),
    (None, GOOD, (8,), A.INTER_LINEAR, ValueError, r"^need more than 1 value to unpack$"),
    (None, GOOD, (), A.INTER_LINEAR, ValueError, r"^need more than 0 values to unpack$"),
    (None, GOOD, (8, 8), 12345, ValueError, r"^Unsupported interpolation: 12345$"),
    (None, GOOD, (True, 8), A.INTER_LINEAR, TypeError, "dsize as \\(height, width\\) ints, got bool"),
    (None, GOOD, (8, 8.0), A.INTER_LINEAR, TypeError, "got float"),
    (None, GOOD, (-1, 8), A.INTER_LINEAR, ValueError, "negative"),
    (None, GOOD, (50000, 50000), A.INTER_LINEAR, ValueError, "2\\*\\*31"),
    (None, GOOD, (65535 * 16 + 1, 1), A.INTER_LINEAR, ValueError, "at most 1048560 rows"),
    (np.zeros((8, 8, 3), np.float32), GOOD, (8, 8), A.INTER_LINEAR, TypeError, "cp.asarray"),
    ((8, 8), GOOD, (8, 8), A.INTER_LINEAR, ValueError, r"shape \(height, width, 3\), got shape \(8, 8\)"),
    ((8, 8, 4), GOOD, (8, 8), A.INTER_LINEAR, ValueError, r"got shape \(8, 8, 4\)"),
    ((2, 8, 8, 3), GOOD, (8, 8), A.INTER_LINEAR, ValueError, r"got shape \(2, 8, 8, 3\)"),
    (None, SINGULAR, (8, 8), A.INTER_LINEAR, ValueError, "singular"),
    (None, cp.asarray(SINGULAR), (8, 8), A.INTER_LINEAR, ValueError, "singular"),
    (None, np.zeros((2, 3)), (8, 8), A.INTER_AREA, ValueError, "singular"),
    (None, np.array([[0.1, 0.2, 0.0], [0.3, 0.6, 0.0]]), (8, 8), A.INTER_LINEAR, ValueError, "singular"),
    (None, np.array([[1.0, 0, np.nan], [0, 1.0, 0]]), (8, 8), A.INTER_LINEAR, ValueError, "non-finite"),
    (None, cp.asarray(np.array([[np.inf, 0, 0], [0, 1.0, 0]])), (8, 8), A.INTER_LINEAR, ValueError, "non-finite"),
    (None, np.array([[1e-39, 0, 0], [0, 1e-39, 0]]), (8, 8), A.INTER_LINEAR, ValueError, "not finite in float32"),
])
def test_refusals_launch_nothing_and_keep_the_inputs(spy, frame, src, M, dsize, flags, error, message):
    if src is None:
        src = cp.asarray(frame)
    elif isinstance(src, tuple):
        src = cp.zeros(src, cp.float32)
    before_src = cp.asnumpy(src)
    before_M = cp.asnumpy(M)
    with pytest.raises(error, match=message):
        affine_transform(src, M, dsize, flags)
    assert spy == []
    np.testing.assert_array_equal(cp.asnumpy(src), before_src)
    np.testing.assert_array_equal(cp.asnumpy(M), before_M)


class Reshaping(cp.ndarray):
    """A device array whose conversion hands back a smaller image than it is."""

    def astype(self, *args, **kwargs):
        return cp.zeros((2, 2, 1), cp.float32)


def test_source_converted_to_another_shape_is_refused(spy):
    with pytest.raises(ValueError, match=r"src of shape \(height, width, 3\), got shape \(2, 2, 1\)"):
        affine_transform(Reshaping((40, 50, 3), cp.uint8), np.eye(3), (40, 50), A.INTER_LINEAR)
    assert spy == []


def test_nearly_singular_but_invertible_matrix_warps():
    M = np.array([[1e-3, 0, 0], [0, 1e-3, 0]])
    out = affine_transform(cp.ones((4, 4, 3), cp.float32), M, (2, 2), A.INTER_NEAREST).get()
    assert out[0, 0].tolist() == [1, 1, 1] and out.sum() == 3


def test_matrix_without_shape_raises_attribute_error(frame):
    with pytest.raises(AttributeError):
        affine_transform(cp.asarray(frame), [[1, 0, 0], [0, 1, 0]], (4, 4))


def test_default_mode_is_fixed_at_import_and_constants_are_read_at_call_time(monkeypatch, spy, frame):
    auto = A.INTER_AUTO
    assert affine_transform.__defaults__ == (auto,)
    monkeypatch.setattr(A, "INTER_AUTO", A.INTER_LINEAR)
    # The default still holds the old code, which now matches no constant.
    with pytest.raises(ValueError, match=f"^Unsupported interpolation: {auto}$"):
        affine_transform(cp.asarray(frame), np.eye(3), (4, 4))
    affine_transform(cp.asarray(frame), np.eye(3), (4, 4), A.INTER_NEAREST)
    assert [name for name, *_ in spy] == ["nearest_affine_kernel"]


# ----- face crop ----------------------------------------------------------------------------

def scaled_template(size):
    if size % 112 == 0:
        ratio, shift = size / 112, 0
    else:
        ratio = size / 128
        shift = int(8.0 * ratio)
    t = (TEMPLATE.astype(np.float32) * np.float32(ratio)).astype(np.float32)
    t[:, 0] += shift
    return t


def apply(M, points):
    M = cp.asnumpy(M)
    return points @ M[:, :2].T + M[:, 2]


def test_crop_of_the_template_itself_is_the_identity(spy, rng):
    frame = rng.random((530, 520, 3), dtype=np.float32)
    crop, M = crop_from_kps(cp.asarray(frame), cp.asarray(scaled_template(512)))
    assert crop.shape == (512, 512, 3) and crop.dtype == cp.float32
    assert isinstance(M, cp.ndarray) and M.shape == (2, 3) and M.dtype == cp.float64
    np.testing.assert_allclose(M.get(), [[1, 0, 0], [0, 1, 0]], atol=1e-4)
    np.testing.assert_allclose(crop.get()[:-1, :-1], frame[:511, :511], atol=1e-3)
    assert [name for name, *_ in spy] == ["area_affine_kernel"]


def test_worked_template_values():
    np.testing.assert_allclose(scaled_template(512)[[0, 4]], [[185.1784, 206.7852], [314.9196, 368.8164]],
                               atol=1e-4)
    # The fit recovers the template it is given, for each framing rule.
    for size in (448, 224, 256, 200):
        kps = scaled_template(size).astype(np.float64) + [30.0, 12.0]
        _, M = crop_from_kps(cp.zeros((size + 40, size + 40, 3), cp.float32), cp.asarray(kps), size)
        np.testing.assert_allclose(M.get(), [[1, 0, -30], [0, 1, -12]], atol=1e-4)


@pytest.mark.parametrize("scale, angle, shift, kernel", [
    (0.5, 0.0, (3.0, -4.0), "mitchell_affine_kernel"),
    (2.0, 0.3, (50.0, 80.0), "area_affine_kernel"),
    (1.3, -1.2, (400.0, 10.0), "area_affine_kernel"),
])
def test_fit_maps_keypoints_of_a_moved_face_onto_the_template(spy, scale, angle, shift, kernel):
    c, s = np.cos(angle), np.sin(angle)
    R = np.array([[c, -s], [s, c]])
    template = scaled_template(256).astype(np.float64)
    kps = scale * template @ R.T + shift
    _, M = crop_from_kps(cp.zeros((64, 64, 3), cp.float32), cp.asarray(kps), 256)
    np.testing.assert_allclose(apply(M, kps), template, atol=1e-3)
    np.testing.assert_allclose(np.linalg.det(M.get()[:, :2]), 1 / scale**2, rtol=1e-5)
    assert spy[-1][0] == kernel


def test_mirrored_face_is_rotated_not_mirrored():
    kps = scaled_template(512).astype(np.float64) * [-1, 1]
    _, M = crop_from_kps(cp.zeros((16, 16, 3), cp.float32), cp.asarray(kps))
    assert np.linalg.det(M.get()[:, :2]) > 0


def test_keypoint_types(rng):
    kps = scaled_template(512).astype(np.float64) * 0.7 + 20
    frame = cp.asarray(rng.random((64, 64, 3), dtype=np.float32))
    _, M64 = crop_from_kps(frame, cp.asarray(kps), 128)
    _, M32 = crop_from_kps(frame, cp.asarray(kps.astype(np.float32)), 128)
    crop_host, M_host = crop_from_kps(frame, kps, 128)
    assert M64.dtype == M32.dtype == M_host.dtype == cp.float64
    np.testing.assert_allclose(M32.get(), M64.get(), rtol=1e-5, atol=1e-4)
    np.testing.assert_array_equal(M_host.get(), M64.get())


def test_collinear_keypoints_are_fitted():
    kps = np.array([[10.0, 20.0], [30.0, 20.0], [50.0, 20.0], [70.0, 20.0], [90.0, 20.0]])
    crop, M = crop_from_kps(cp.zeros((40, 100, 3), cp.float32), cp.asarray(kps), 112)
    assert crop.shape == (112, 112, 3) and np.isfinite(M.get()).all()


@pytest.mark.parametrize("kps, size, error, message", [
    (np.full((5, 2), 40.0), 512, ValueError, "coincide or are not finite"),
    (np.where(np.arange(10).reshape(5, 2) == 3, np.nan, 1.0 * np.arange(10).reshape(5, 2)), 512, ValueError,
     "coincide or are not finite"),
    (np.where(np.arange(10).reshape(5, 2) == 3, np.inf, 1.0 * np.arange(10).reshape(5, 2)), 512, ValueError,
     "coincide or are not finite"),
    (TEMPLATE, 0, ValueError, "positive size, got 0"),
    (TEMPLATE, -112, ValueError, "positive size, got -112"),
    (TEMPLATE, 512.0, TypeError, r"^Argument 'size' has incorrect type \(expected int, got float\)$"),
    (TEMPLATE, True, TypeError, r"^Argument 'size' has incorrect type \(expected int, got bool\)$"),
])
def test_crop_refusals(spy, kps, size, error, message):
    with pytest.raises(error, match=message):
        crop_from_kps(cp.zeros((16, 16, 3), cp.float32), cp.asarray(kps), size)
    assert spy == []


def test_crop_keeps_the_channel_order():
    frame = np.zeros((200, 200, 3), np.float32)
    frame[..., 2] = 1.0
    crop, _ = crop_from_kps(cp.asarray(frame), cp.asarray(scaled_template(224) / 2 + 20), 224)
    inside = crop.get()[60:160, 60:160]
    assert (inside[..., 2] > 0.99).all() and (inside[..., :2] == 0).all()
