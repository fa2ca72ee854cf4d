"""Erosion against OpenCV's erode (constant border, the same anchor at k // 2) and
against the definition where OpenCV's differs (the minimum starts at 1.0)."""
import cv2
import numpy as np
import pytest

from korbane._device import cp
import korbane.transform.erode as E
from korbane.transform.erode import create_erode_kernel, erode


@pytest.fixture
def rng():
    return np.random.default_rng(5)


@pytest.fixture
def image(rng):
    # Non-square and not a multiple of the 16 x 16 block.
    return rng.random((37, 53, 3), dtype=np.float32)


@pytest.fixture
def spy(launch_spy):
    return launch_spy(E, "erode_kernel")


@pytest.fixture
def sentinel_outputs(nan_outputs):
    """Outputs start as NaN instead of whatever memory held, so a value the kernel
    forgot to write shows up."""
    nan_outputs(E)


def reference(img, element, border_value):
    """OpenCV's erosion over the entries equal to 1, capped at 1.0 where the minimum starts."""
    mask = (np.asarray(element) == 1).astype(np.uint8)
    if not mask.any():
        return np.ones_like(img)
    out = cv2.erode(img, mask, borderType=cv2.BORDER_CONSTANT, borderValue=(border_value,) * 4)
    return np.minimum(out, 1.0)


@pytest.mark.parametrize("k", [1, 2, 3, 4, 5, 9])
@pytest.mark.parametrize("border_value", [0.0, 0.4, 1.0, 2.0])
def test_full_square_matches_opencv(sentinel_outputs, image, k, border_value):
    got = erode(cp.asarray(image), k, border_value=border_value).get()
    np.testing.assert_array_equal(got, reference(image, np.ones((k, k)), border_value))


def test_shaped_elements_match_opencv(sentinel_outputs, rng, image):
    cross = np.zeros((5, 5), np.int32)
    cross[2, :] = cross[:, 2] = 1
    lopsided = np.zeros((4, 4), np.int32)
    lopsided[0, 0] = lopsided[3, 1] = 1  # the footprint of an even element reaches -2 .. +1
    scattered = rng.choice(np.array([0, 1, 2, -1, 255], np.int32), size=(7, 7))
    for element in (cross, lopsided, scattered):
        got = erode(cp.asarray(image), 0, cp.asarray(element), 0.25).get()
        np.testing.assert_array_equal(got, reference(image, element, 0.25))


def test_nan_pixels_are_ignored_as_by_cudas_min(image):
    holes = image.copy()
    holes[5, 7] = np.nan
    holes[0, 0, 1] = np.nan
    got = erode(cp.asarray(holes), 3, border_value=np.nan).get()
    # A NaN border is ignored too, so the border is as if it were 1.0.
    want = reference(np.where(np.isnan(holes), np.inf, holes), np.ones((3, 3)), 1.0)
    np.testing.assert_array_equal(got, want)


def test_values_above_one_come_out_as_at_most_one(image):
    bright = image * 3
    got = erode(cp.asarray(bright), 1).get()
    np.testing.assert_array_equal(got, np.minimum(bright, 1.0))


@pytest.mark.parametrize("element", [np.zeros((3, 3), np.int32), np.full((3, 3), 2, np.int32),
                                     np.zeros((0, 0), np.int32)], ids=["zeros", "twos", "empty"])
def test_elements_without_a_one_give_one_everywhere(image, element):
    assert (erode(cp.asarray(image), 3, cp.asarray(element)).get() == 1.0).all()


def test_kernel_size_zero_gives_one_everywhere(image):
    assert (erode(cp.asarray(image), 0).get() == 1.0).all()


def test_uniform_image_and_edge_band():
    flat = np.full((20, 30, 3), 0.6, np.float32)
    assert (erode(cp.asarray(flat), 5, border_value=0.6).get() == np.float32(0.6)).all()
    got = erode(cp.asarray(flat), 5, border_value=0.1).get()
    band = np.ones((20, 30), bool)
    band[2:-2, 2:-2] = False
    assert (got[band] == np.float32(0.1)).all() and (got[~band] == np.float32(0.6)).all()


# ----- the structuring element as given -----------------------------------------------------

@pytest.mark.parametrize("element, takes_part", [
    (np.array([[0, 255, 0], [1, 1, 1], [0, 255, 0]], np.uint8), [[0, 0, 0], [1, 1, 1], [0, 0, 0]]),
    (np.array([[False, True, False], [True, True, True], [False, True, False]]),
     [[0, 1, 0], [1, 1, 1], [0, 1, 0]]),
    (np.array([[1.0, 1.5, 0.0], [0.999, 1.0, 0.0], [0.0, 0.0, 1.0]]), [[1, 0, 0], [0, 1, 0], [0, 0, 1]]),
    # A cast to int32 would wrap 2**32 + 1 to 1.
    (np.array([[2**32 + 1, 0, 0], [0, 1, 0], [0, 0, 2**33]], np.int64), [[0, 0, 0], [0, 1, 0], [0, 0, 0]]),
], ids=["uint8-255", "bool", "float", "int64"])
@pytest.mark.parametrize("where", ["host", "device"])
def test_other_element_types_keep_their_meaning(image, element, takes_part, where):
    given = element if where == "host" else cp.asarray(element)
    got = erode(cp.asarray(image), 99, given).get()
    np.testing.assert_array_equal(got, reference(image, np.array(takes_part), 0.0))
    np.testing.assert_array_equal(cp.asnumpy(given), element)


def test_strided_element_is_read_as_its_values(image):
    wide = np.zeros((3, 6), np.int32)
    wide[:, ::2] = [[1, 0, 0], [1, 1, 0], [0, 0, 1]]
    view = cp.asarray(wide)[:, ::2]
    got = erode(cp.asarray(image), 3, view).get()
    np.testing.assert_array_equal(got, reference(image, wide[:, ::2], 0.0))


def test_element_given_overrides_kernel_size(image):
    element = create_erode_kernel(3)
    np.testing.assert_array_equal(erode(cp.asarray(image), 0, element).get(),
                                  reference(image, np.ones((3, 3)), 0.0))


def test_create_erode_kernel():
    element = create_erode_kernel(4)
    assert isinstance(element, cp.ndarray) and element.dtype == cp.int32 and element.shape == (4, 4)
    assert (element.get() == 1).all()
    assert create_erode_kernel(0).shape == (0, 0)
    with pytest.raises(ValueError):
        create_erode_kernel(-1)
    with pytest.raises(ValueError, match="2\\*\\*31"):
        create_erode_kernel(46341)


# ----- launch and conversions ---------------------------------------------------------------

def test_launch_arguments(spy, image):
    src = cp.asarray(image)
    out = erode(src, 4, border_value=0.5)
    [(name, grid, block, args)] = spy
    assert grid == (4, 3) and block == (16, 16)
    assert args[0].shape == (37 * 53 * 3,) and args[1].shape == (37 * 53 * 3,)
    assert args[2].dtype == cp.int32 and args[2].shape == (4, 4) and args[2].flags.c_contiguous
    assert args[3:7] == (4, 53, 37, 2) and all(type(v) is int for v in args[3:7])
    assert type(args[7]) is np.float32 and args[7] == 0.5
    assert out.shape == (37, 53, 3) and out.dtype == cp.float32 and out.flags.c_contiguous


def test_other_image_types_and_views(rng):
    pixels = rng.integers(0, 256, (12, 20, 3), dtype=np.uint8)
    as_float = pixels / np.float32(255)
    np.testing.assert_allclose(erode(cp.asarray(pixels), 3).get(), reference(as_float, np.ones((3, 3)), 0.0),
                               atol=1e-7)
    wide = rng.random((12, 40, 3), dtype=np.float32)
    view = cp.asarray(wide)[:, ::2]
    before = view.get()
    np.testing.assert_array_equal(erode(view, 3).get(), reference(np.ascontiguousarray(wide[:, ::2]),
                                                                   np.ones((3, 3)), 0.0))
    np.testing.assert_array_equal(view.get(), before)


@pytest.mark.parametrize("shape", [(0, 5, 3), (4, 0, 3), (0, 0, 3), (65535 * 16 + 1, 0, 3)])
def test_empty_image_gives_empty_result_without_launch(spy, shape):
    out = erode(cp.zeros(shape, cp.float32), 3)
    assert out.shape == shape and out.dtype == cp.float32 and spy == []


@pytest.mark.parametrize("image, args, error, message", [
    (np.zeros((8, 8, 3), np.float32), (3,), TypeError, "cp.asarray"),
    ((8, 8), (3,), ValueError, r"\(height, width, 3\), got shape \(8, 8\)"),
    ((8, 8, 1), (3,), ValueError, r"got shape \(8, 8, 1\)"),
    ((8, 8, 4), (3,), ValueError, r"got shape \(8, 8, 4\)"),
    ((2, 8, 8, 3), (3,), ValueError, r"got shape \(2, 8, 8, 3\)"),
    ((65535 * 16 + 1, 1, 3), (3,), ValueError, "at most 1048560 rows"),
    ((8, 8, 3), (3.0,), TypeError, r"^Argument 'kernel_size' has incorrect type \(expected int, got float\)$"),
    ((8, 8, 3), (True,), TypeError, r"^Argument 'kernel_size' has incorrect type \(expected int, got bool\)$"),
    ((8, 8, 3), (3, np.ones((3, 4), np.int32)), ValueError, r"square \(k, k\) structuring element, got shape \(3, 4\)"),
    ((8, 8, 3), (3, np.ones(9, np.int32)), ValueError, r"got shape \(9,\)"),
    ((8, 8, 3), (3, np.ones((3, 3, 1), np.int32)), ValueError, r"got shape \(3, 3, 1\)"),
    ((8, 8, 3), (-2,), ValueError, "negative"),
])
def test_refusals_launch_nothing(spy, image, args, error, message):
    if isinstance(image, tuple):
        image = cp.zeros(image, cp.float32)
    with pytest.raises(error, match=message):
        erode(image, *args)
    assert spy == []


class Reshaping(cp.ndarray):
    """A device array whose own conversions hand back another shape than it has."""

    def astype(self, *args, **kwargs):
        return cp.zeros((2, 2, 1), cp.float32)

    def __eq__(self, other):
        return cp.ones((9, 2), bool)


@pytest.mark.parametrize("image, element, message", [
    (Reshaping((40, 50, 3), cp.uint8), None, r"image of shape \(height, width, 3\), got shape \(2, 2, 1\)"),
    (cp.zeros((40, 50, 3), cp.float32), Reshaping((3, 3), cp.uint8),
     r"square \(k, k\) structuring element, got shape \(9, 2\)"),
], ids=["image", "element"])
def test_conversions_to_another_shape_are_refused(spy, image, element, message):
    with pytest.raises(ValueError, match=message):
        erode(image, 3, element)
    assert spy == []


def test_caller_arrays_are_unchanged(image):
    src = cp.asarray(image)
    element = cp.asarray(np.eye(3, dtype=np.int32))
    out = erode(src, 3, element)
    assert out is not src
    np.testing.assert_array_equal(src.get(), image)
    np.testing.assert_array_equal(element.get(), np.eye(3))
