import math
import types

import numpy as np
import pytest

cv2 = pytest.importorskip("cv2")

from korbane._device import cp  # noqa: E402
import korbane.draw.text as T  # noqa: E402
from korbane.transform.resize import resize  # noqa: E402

FONT, AA = cv2.FONT_HERSHEY_SIMPLEX, cv2.LINE_AA
KEYWORDS = ["text", "org", "fontFace", "fontScale", "color", "thickness", "lineType"]


def opencv_text(image8, text, org, color8, scale=1.0, thickness=2, font=FONT, line=AA):
    """OpenCV drawing on an 8-bit host copy: the reference for every image type."""
    out = image8.copy()
    cv2.putText(out, text, org, font, scale, color8, thickness, line)
    return out


@pytest.fixture
def rng():
    return np.random.default_rng(6)


@pytest.fixture
def grey8(rng):
    """A textured 8-bit background, non-square and not a multiple of anything."""
    return rng.integers(40, 200, (45, 133, 3), dtype=np.uint8)


@pytest.fixture
def drawn(monkeypatch):
    """Records each cv2.putText call of the module (image shape and dtype, keywords) and
    lets it draw."""
    calls = []

    def put_text(image, **kwargs):
        calls.append((image.shape, image.dtype, list(kwargs), kwargs))
        return cv2.putText(image, **kwargs)

    monkeypatch.setattr(T, "cv2", types.SimpleNamespace(putText=put_text))
    return calls


# ---------------------------------------------------------------- put_text


def test_uint8_image_is_drawn_by_opencv(grey8):
    image = cp.asarray(grey8)
    out = T.put_text(image, "Korbane 42", (5, 30), color=(250.0, 20.0, 120.0))
    assert out is not image and out.dtype == cp.uint8 and out.shape == grey8.shape
    np.testing.assert_array_equal(out.get(), opencv_text(grey8, "Korbane 42", (5, 30), (250, 20, 120)))
    np.testing.assert_array_equal(image.get(), grey8)


@pytest.mark.parametrize(
    "dtype, full, atol",
    [(np.float32, 255.0, 1.0), (np.float64, 255.0, 1.0), (np.float16, 255.0, 1.0), (np.uint16, 255.0 * 257, 1.0)],
)
def test_other_image_types_blend_like_opencv_on_an_8bit_copy(grey8, dtype, full, atol):
    # The 8-bit codes scaled to the type's range: the text must land where OpenCV's
    # does, with the same anti-aliased edges, up to rounding.
    image = (grey8.astype(np.float64) * (full / 255)).astype(dtype)
    colour = (250.0, 20.0, 120.0)
    out = T.put_text(cp.asarray(image), "Korbane 42", (5, 30), color=tuple(c * full / 255 for c in colour))
    assert out.dtype == dtype and out.shape == image.shape
    got = out.get().astype(np.float64) * (255 / full)
    want = opencv_text(grey8, "Korbane 42", (5, 30), colour)
    np.testing.assert_allclose(got, want, atol=atol + (0.5 if dtype == np.float16 else 0))
    assert (want != grey8).sum() > 300  # the comparison covered real text


@pytest.mark.parametrize("shape", [(37, 90), (37, 90, 1), (37, 90, 4)])
def test_one_and_four_channel_images(rng, shape):
    image8 = rng.integers(0, 256, shape, dtype=np.uint8)
    want = opencv_text(image8, "ab", (3, 25), (200, 90, 10))
    out8 = T.put_text(cp.asarray(image8), "ab", (3, 25), color=(200.0, 90.0, 10.0)).get()
    np.testing.assert_array_equal(out8, want)
    outf = T.put_text(cp.asarray(image8.astype(np.float32) / 255), "ab", (3, 25),
                      color=(200 / 255, 90 / 255, 10 / 255)).get()
    assert outf.shape == shape
    colour_channels = slice(0, 3) if len(shape) == 3 else slice(None)
    np.testing.assert_allclose(outf[..., colour_channels] * 255, want[..., colour_channels], atol=1.0)
    if shape[-1] == 4:
        # Alpha becomes opaque under the text (OpenCV 5 does so at 8 bits where the text is solid).
        solid = (want[..., 3] == 255) & (image8[..., 3] != 255)
        assert solid.sum() > 50 and (outf[..., 3][solid] == 1.0).all()


def test_float_colour_is_not_saturated_at_8_bits():
    # Out-of-range colours stay as given on float images (HDR values pass through).
    out = T.put_text(cp.zeros((30, 60, 3), cp.float32), "I", (10, 25), color=(4.0, -1.0, 0.5), thickness=5).get()
    assert out[..., 0].max() == 4.0 and out[..., 1].min() == -1.0


def test_position_is_truncated_and_keywords_passed_in_order(drawn, grey8):
    image = cp.asarray(grey8)
    T.put_text(image, "x", (10.7, 20.2), FONT, 1.5, [1, 0, 0], 3, cv2.LINE_8)
    [(shape, dtype, keys, kwargs)] = drawn
    assert keys == KEYWORDS and shape == grey8.shape and dtype == np.uint8
    assert kwargs == {"text": "x", "org": (10, 20), "fontFace": FONT, "fontScale": 1.5, "color": (1.0, 0.0, 0.0),
                      "thickness": 3, "lineType": cv2.LINE_8}
    assert type(kwargs["org"][0]) is int and all(type(v) is float for v in kwargs["color"])


def test_non_8bit_images_draw_coverage_on_an_8bit_plane(drawn):
    T.put_text(cp.zeros((20, 30, 3), cp.float32), "x", (2, 15), color=(0.2, 0.4, 0.6))
    [(shape, dtype, _, kwargs)] = drawn
    assert shape == (20, 30) and dtype == np.uint8 and kwargs["color"] == (255.0, 255.0, 255.0)


def test_density_two_draws_on_the_doubled_image(drawn, grey8):
    image = grey8.astype(np.float32) / 255
    out = T.put_text(cp.asarray(image), "Hi there", (10, 20), color=(1.0, 1.0, 0.0), density=2.0)
    [(shape, _, _, kwargs)] = drawn
    assert shape == (90, 266) and kwargs["org"] == (20, 40)
    assert kwargs["fontScale"] == 2.0 and kwargs["thickness"] == 4
    assert out.shape == image.shape and out.dtype == cp.float32
    # Reference: the enlarged image drawn by OpenCV at 8 bits, reduced back.
    up = resize(cp.asarray(image), fx=2.0, fy=2.0).get()
    up8 = np.rint(up * 255).astype(np.uint8)
    drawn8 = opencv_text(up8, "Hi there", (20, 40), (255, 255, 0), scale=2.0, thickness=4)
    want = resize(cp.asarray(drawn8.astype(np.float32) / 255), dsize=(133, 45)).get()
    np.testing.assert_allclose(out.get(), want, atol=2 / 255)


def test_uint8_image_with_density_scales_the_colour(drawn, grey8):
    out = T.put_text(cp.asarray(grey8), "Hi", (10, 30), color=(255.0, 127.5, 0.0), thickness=6, density=2.0)
    [(shape, dtype, _, kwargs)] = drawn
    assert shape == (90, 266) and dtype == np.uint8  # the coverage plane of the enlarged float image
    got = out.get()
    assert out.dtype == cp.float32 and got.min() >= 0 and got.max() <= 1
    # Where the text is solid, the colour reads as (1, 0.5, 0) of the 0..1 image.
    solid = opencv_text(np.zeros((45, 133), np.uint8), "Hi", (10, 30), (255,), thickness=6, line=cv2.LINE_8) > 0
    core = cv2.erode(solid.astype(np.uint8), np.ones((5, 5), np.uint8)).astype(bool)
    assert core.sum() > 20
    np.testing.assert_allclose(got[core], np.broadcast_to([1.0, 0.5, 0.0], got[core].shape), atol=0.08)


@pytest.mark.parametrize("density", [0.5, 0.01, 1.0])
def test_density_up_to_one_draws_as_one(drawn, grey8, density):
    out = T.put_text(cp.asarray(grey8), "x", (10, 20), color=(9.0, 9.0, 9.0), thickness=2, density=density)
    [(shape, _, _, kwargs)] = drawn
    assert shape == grey8.shape and kwargs["org"] == (10, 20)
    assert kwargs["fontScale"] == 1.0 and kwargs["thickness"] == 2
    np.testing.assert_array_equal(out.get(), opencv_text(grey8, "x", (10, 20), (9, 9, 9)))


@pytest.mark.parametrize("function", ["put_text", "add_label"])
def test_text_opencv_cannot_take_is_refused_before_drawing(run_isolated, function):
    # OpenCV crashes the process on a lone surrogate (what os.fsdecode makes of a
    # caption taken from a file name that is not UTF-8) and stops drawing at a NUL.
    script = f"""
import os, re, numpy as np
from korbane._device import cp
import korbane.draw.text as T
image = cp.zeros((30, 90, 3), cp.uint8)
for text, pattern in ((os.fsdecode(b"caf\\xe9"), r"^{function}\\(\\) .* index 3 is a lone surrogate \\(U\\+DCE9\\)"),
                      ("ab\\x00cd", "^embedded null byte$")):
    try:
        T.{function}(image, text, (2, 20))
        print("drawn")
    except ValueError as e:
        print("ValueError", bool(re.search(pattern, str(e))))
print("untouched", not image.get().any())
"""
    done = run_isolated(script)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n") == ["ValueError True", "ValueError True", "untouched True", ""]


@pytest.mark.parametrize("function", ["put_text", "add_label"])
@pytest.mark.parametrize("density", [0.0, -1.0, -0.0, math.nan, math.inf, -math.inf, 0])
def test_density_that_is_no_positive_number_is_refused(drawn, grey8, function, density):
    image = cp.asarray(grey8)
    with pytest.raises(ValueError, match=rf"^{function}\(\) takes a positive finite density, got "):
        getattr(T, function)(image, "x", (1, 2), density=density)
    assert drawn == []
    np.testing.assert_array_equal(image.get(), grey8)


def test_nan_position_raises_and_leaves_the_image(grey8):
    image = cp.asarray(grey8)
    with pytest.raises(ValueError, match="NaN"):
        T.put_text(image, "x", (math.nan, 3))
    np.testing.assert_array_equal(image.get(), grey8)


@pytest.mark.parametrize(
    "color, message",
    [((1.0, 2.0), r"^Expected a sequence of size 3, got size 2$"), (5, r"^Expected a sequence of size 3, got int$")],
)
def test_colour_of_the_wrong_kind(color, message):
    with pytest.raises(TypeError, match=message):
        T.put_text(cp.zeros((5, 5, 3), cp.uint8), "x", (0, 0), color=color)
    with pytest.raises(TypeError, match=message):
        T.add_label(cp.zeros((5, 5, 3), cp.uint8), "x", label_color=color)


@pytest.mark.parametrize(
    "kwargs, message",
    [({"text": 5}, r"'text' has incorrect type \(expected str, got int\)"),
     ({"font_face": True}, r"'font_face' has incorrect type \(expected int, got bool\)"),
     ({"thickness": 2.0}, r"'thickness' has incorrect type \(expected int, got float\)"),
     ({"font_scale": "big"}, r"must be real number, not str")],
)
def test_argument_types(kwargs, message):
    call = {"image": cp.zeros((5, 5, 3), cp.uint8), "text": "x", "org": (0, 0), **kwargs}
    with pytest.raises(TypeError, match=message):
        T.put_text(**call)


def test_defaults_and_arity():
    assert T.put_text.__defaults__ == (FONT, 1.0, (1.0, 1.0, 1.0), 2, AA, 1.0)
    assert T.add_label.__defaults__ == ((0, 0), FONT, 1.0, (1.0, 1.0, 1.0), 2, AA, 20, (0.0, 0.0, 0.0), "bottom", 1.0)
    with pytest.raises(TypeError, match=r"^put_text\(\) takes at least 3 positional arguments \(2 given\)$"):
        T.put_text(cp.zeros((5, 5, 3), cp.uint8), "x")
    with pytest.raises(TypeError, match=r"^add_label\(\) takes at most 12 positional arguments \(13 given\)$"):
        T.add_label(*[None] * 13)


# ---------------------------------------------------------------- add_label


def caption(width, text, baseline, rows=20, scale=1.0, thickness=2):
    """The caption strip from OpenCV: white text on black at (0, baseline), in 0..1."""
    return opencv_text(np.zeros((rows, width, 3), np.uint8), text, (0, baseline), (255, 255, 255),
                       scale=scale, thickness=thickness) / 255.0


def test_default_label_on_a_float_image(rng):
    image = rng.random((31, 140, 3), dtype=np.float32)
    out = T.add_label(cp.asarray(image), "caption")
    assert out.shape == (51, 140, 3) and out.dtype == cp.float32
    got = out.get()
    np.testing.assert_array_equal(got[:31], image)
    np.testing.assert_allclose(got[31:], caption(140, "caption", 15), atol=1 / 255)
    assert got[31:].max() == 1.0


@pytest.mark.parametrize("align, baseline", [("bottom", 35), ("top", 15), ("Bottom", 15), ("", 15)])
def test_label_alignment(rng, align, baseline):
    image = rng.random((12, 150, 3), dtype=np.float32)
    out = T.add_label(cp.asarray(image), "gHj", label_size=40, label_align=align).get()
    assert out.shape == (52, 150, 3)
    np.testing.assert_array_equal(out[:12], image)  # the strip is always below
    np.testing.assert_allclose(out[12:], caption(150, "gHj", baseline, rows=40), atol=1 / 255)


def test_org_plays_no_part(rng):
    image = cp.asarray(rng.random((10, 60, 3), dtype=np.float32))
    np.testing.assert_array_equal(T.add_label(image, "a", (30, 40)).get(), T.add_label(image, "a").get())


def test_label_is_drawn_through_put_text_at_call_time(monkeypatch):
    calls = []

    def put_text(image, **kwargs):
        calls.append((image.shape, kwargs))
        return image

    monkeypatch.setattr(T, "put_text", put_text)
    T.add_label(cp.zeros((4, 50, 3), cp.float32), "t", (9, 9), FONT, 2, [1, 0, 0], 3, AA, 30, (0.5, 0.5, 0.5),
                "bottom", 2)
    [(shape, kwargs)] = calls
    assert shape == (30, 50, 3)
    assert list(kwargs) == ["text", "org", "font_face", "font_scale", "color", "thickness", "line_type", "density"]
    assert kwargs == {"text": "t", "org": (0, 25), "font_face": FONT, "font_scale": 2.0, "color": (1.0, 0.0, 0.0),
                      "thickness": 3, "line_type": AA, "density": 2.0}
    assert type(kwargs["font_scale"]) is float and type(kwargs["density"]) is float


def test_uint8_label_with_density_stays_uint8(grey8):
    out = T.add_label(cp.asarray(grey8), "Road", color=(255.0, 255.0, 255.0), label_color=(10.0, 20.0, 30.0),
                      density=2.0)
    assert out.dtype == cp.uint8 and out.shape == (65, 133, 3)
    got = out.get()
    np.testing.assert_array_equal(got[:45], grey8)
    strip = got[45:].astype(int)
    assert strip.max() == 255  # the caption, in the image's own scale
    assert (np.abs(strip[:, -5:] - [10, 20, 30]) <= 1).all()  # background away from the text


def test_uint8_label_colour_saturates():
    out = T.add_label(cp.zeros((3, 40, 3), cp.uint8), "", label_color=(300.0, -5.0, 128.7)).get()
    assert (out[3:] == [255, 0, 128]).all() and (out[:3] == 0).all()


def test_label_size_zero_gives_a_copy(rng):
    image = cp.asarray(rng.random((6, 20, 3), dtype=np.float32))
    out = T.add_label(image, "x", label_size=0)
    assert out is not image
    np.testing.assert_array_equal(out.get(), image.get())
    out[...] = 0
    assert image.get().any()


def test_negative_label_size_is_refused():
    with pytest.raises(ValueError, match=r"label_size of 0 or more rows, got -3"):
        T.add_label(cp.zeros((6, 20, 3), cp.float32), "x", label_size=-3)


def test_small_strip_puts_the_baseline_above_it():
    out = T.add_label(cp.zeros((6, 80, 3), cp.float32), "gy", label_size=3, color=(1.0, 1.0, 1.0)).get()
    assert out.shape == (9, 80, 3)
    np.testing.assert_allclose(out[6:], caption(80, "gy", -2, rows=3), atol=1 / 255)


def test_more_channels_than_opencv_draws_are_refused_before_drawing(drawn):
    with pytest.raises(ValueError, match=r"draws on images of 1 to 4 channels, got 5"):
        T.put_text(cp.zeros((8, 8, 5), cp.float32), "x", (0, 7))
    assert drawn == []


@pytest.mark.parametrize("function", ["put_text", "add_label"])
def test_host_images_are_refused(function):
    with pytest.raises((TypeError, ValueError)):
        getattr(T, function)(np.zeros((8, 8, 3), np.uint8), "x", (0, 7))
