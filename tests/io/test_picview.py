import itertools
import os
import shutil
import subprocess
import sys
import types

import cv2
import numpy as np
import pytest
import torch

from korbane._device import cp
import korbane.io.picview as V
from korbane.io.picview import destroy_all_windows, picview, waitkey

_titles = itertools.count()


def unique_title(word="view"):
    return f"{word}{next(_titles)}"


def to8(image):
    """Display bytes of a 0..1 float image, written from the definition."""
    return np.rint(np.clip(np.nan_to_num(np.asarray(image, np.float64)), 0, 1) * 255).astype(np.uint8)


def is_open(name):
    try:
        return cv2.getWindowProperty(name, cv2.WND_PROP_VISIBLE) >= 1
    except cv2.error:  # no window system started yet
        return False


def assert_close(shown, expected, atol=1):
    assert shown.dtype == np.uint8 and shown.shape == expected.shape
    assert np.abs(shown.astype(np.int16) - expected.astype(np.int16)).max() <= atol


class Recorder:
    """Real cv2 underneath; keeps what was shown and can replace key codes."""

    def __init__(self, keys=None):
        self.shown = []
        self.waits = []
        self.keys = keys

    def __getattr__(self, name):
        return getattr(cv2, name)

    def imshow(self, name, image):
        self.shown.append((name, np.array(image, copy=True)))
        return cv2.imshow(name, image)

    def waitKey(self, *args):
        self.waits.append(args)
        key = cv2.waitKey(*args)
        return key if self.keys is None else self.keys.pop(0)


@pytest.fixture
def screen(x_display, monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(V, "cv2", recorder)
    yield recorder
    cv2.destroyAllWindows()
    cv2.waitKey(1)


@pytest.fixture
def rng():
    return np.random.default_rng(11)


def rgb_float(rng, h=21, w=34):
    return rng.random((h, w, 3), dtype=np.float32)


# ------------------------------------------------------------------ what reaches the window


@pytest.mark.parametrize(
    "make, is_rgb, suffix, expected",
    [
        (lambda a: cp.asarray(a), True, " (Cupy / RGB / FLOAT32)", lambda a: to8(a[..., ::-1])),
        (lambda a: cp.asarray(a), False, " (Cupy / BGR / FLOAT32)", to8),
        (lambda a: to8(a), False, " (Numpy / BGR / UINT8)", to8),
        (lambda a: to8(a), True, " (Numpy / RGB / UINT8)", lambda a: to8(a)[..., ::-1]),
        (lambda a: np.rint(a * 65535).astype(np.uint16), False, " (Numpy / BGR / UINT16)", to8),
        (lambda a: a.astype(np.float16), False, " (Numpy / BGR / FLOAT16)", lambda a: to8(a.astype(np.float16))),
        (lambda a: a.astype(np.float64), True, " (Numpy / RGB / FLOAT64)", lambda a: to8(a[..., ::-1])),
        (lambda a: cp.asarray(np.rint(a * 2**31 - 1).astype(np.int32)), False, " (Cupy / BGR)", None),
    ],
)
def test_window_name_and_pixels(screen, rng, make, is_rgb, suffix, expected):
    source = rgb_float(rng)
    title = unique_title()
    image = make(source)
    snapshot = cp.asnumpy(image) if isinstance(image, cp.ndarray) else image.copy()
    assert picview(title, image, is_rgb=is_rgb) is None
    [(name, shown)] = screen.shown
    assert name == f"{title} - {suffix}"
    assert is_open(name)
    assert shown.shape == source.shape and shown.dtype == np.uint8
    if expected is not None:
        assert_close(shown, expected(source))
    np.testing.assert_array_equal(cp.asnumpy(image) if isinstance(image, cp.ndarray) else image, snapshot)
    assert screen.waits == [(1,)]


def test_numpy_uint8_shown_unchanged(screen, rng):
    image = rng.integers(0, 256, (19, 27, 3), dtype=np.uint8)
    picview(unique_title(), image)
    np.testing.assert_array_equal(screen.shown[0][1], image)


@pytest.fixture
def scaling_calls(monkeypatch):
    """Records each call of the module's to_float32 and resize as (name, args, kwargs,
    result); the real functions still run."""
    calls = []
    for name in ("to_float32", "resize"):
        real = getattr(V, name)

        def spy(*args, _name=name, _real=real, **kwargs):
            result = _real(*args, **kwargs)
            calls.append((_name, args, kwargs, result))
            return result

        monkeypatch.setattr(V, name, spy)
    return calls


@pytest.mark.parametrize(
    "scale, out_size, type_word",
    [(0.5, (10, 15), " / FLOAT32"), (2, (42, 62), " / FLOAT32"), (float("nan"), (21, 31), " / UINT8"),
     (1, (21, 31), " / UINT8")],
)
def test_scale(screen, scaling_calls, scale, out_size, type_word):
    # Constant planes stay constant under any resampling that preserves constants.
    image = np.empty((21, 31, 3), np.uint8)
    image[...] = (10, 128, 250)
    title = unique_title()
    device_image = cp.asarray(image)
    picview(title, device_image, scale=scale)
    [(name, shown)] = screen.shown
    assert name == f"{title} -  (Cupy / BGR{type_word})"
    assert shown.shape == (*out_size, 3)
    assert_close(shown, np.broadcast_to(image[:1, :1], shown.shape))
    if out_size == (21, 31):  # 1.0 and NaN: neither converted nor resized
        assert scaling_calls == []
        return
    # The float image goes to resize by position with no output size; both factors are
    # the scale as a float, bicubic (code 2) by keyword. A scale of 0.5 tells the
    # factors from the interpolation code, and 2 (an int) shows the conversion to float.
    [(first, float_args, float_kwargs, as_float), (second, resize_args, resize_kwargs, _)] = scaling_calls
    assert first == "to_float32" and len(float_args) == 1 and float_args[0] is device_image and float_kwargs == {}
    assert second == "resize" and len(resize_args) == 2
    assert resize_args[0] is as_float and resize_args[1] is None
    assert resize_kwargs == {"fx": scale, "fy": scale, "interpolation": 2}
    assert [type(resize_kwargs[k]) for k in ("fx", "fy", "interpolation")] == [float, float, int]


@pytest.mark.parametrize("shape", [(3, 13, 22), (1, 3, 13, 22)])
def test_tensor_is_taken_as_rgb_whatever_is_rgb_says(screen, rng, shape):
    tensor = torch.from_numpy(rng.random(shape, dtype=np.float32))
    hwc = tensor.numpy().reshape(3, 13, 22).transpose(1, 2, 0)
    title = unique_title()
    picview(title, tensor, is_rgb=False)
    picview(title, tensor, is_rgb=True)
    [(bgr_name, bgr_shown), (rgb_name, rgb_shown)] = screen.shown
    assert bgr_name == f"{title} -  (Torch / BGR / FLOAT32)"
    assert rgb_name == f"{title} -  (Torch / RGB / FLOAT32)"
    assert_close(bgr_shown, to8(hwc[..., ::-1]))
    np.testing.assert_array_equal(rgb_shown, bgr_shown)


def test_nvimgcodec_image_swapped_only_when_rgb(screen, rng, device_codec_image):
    source = rgb_float(rng)
    image = device_codec_image(V, source)
    title = unique_title()
    picview(title, image, is_rgb=True)
    picview(title, image, is_rgb=False)
    [(rgb_name, rgb_shown), (bgr_name, bgr_shown)] = screen.shown
    assert rgb_name == f"{title} -  (nvimgcodec / RGB / FLOAT32)"
    assert bgr_name == f"{title} -  (nvimgcodec / BGR / FLOAT32)"
    assert_close(rgb_shown, to8(source[..., ::-1]))
    assert_close(bgr_shown, to8(source))


def test_each_source_order_and_type_gets_its_own_window(screen, rng):
    source = rgb_float(rng)
    title = unique_title()
    picview(title, source)
    picview(title, source, is_rgb=True)
    picview(title, to8(source))
    picview(title, cp.asarray(source))
    names = [name for name, _ in screen.shown]
    assert len(set(names)) == 4
    assert all(is_open(name) for name in names)


# ------------------------------------------------------------------ keys


@pytest.mark.skipif(shutil.which("xdotool") is None, reason="xdotool (Debian package xdotool) is not installed")
def test_escape_key_raises_keyboard_interrupt_and_keeps_windows(screen, rng):
    title = unique_title("escape")
    other = unique_title("bystander")
    picview(other, rgb_float(rng))
    picview(title, rgb_float(rng))
    subprocess.run(["xdotool", "search", "--sync", "--name", f"^{title} - ", "windowfocus", "--sync", "key",
                    "Escape"], check=True, timeout=60)
    # The key waits in the window system's queue until a poll picks it up.
    with pytest.raises(KeyboardInterrupt) as raised:
        for _ in range(2000):
            picview(title, rgb_float(rng))
    assert raised.type is KeyboardInterrupt and raised.value.args == ()
    assert is_open(f"{title} -  (Numpy / BGR / FLOAT32)")
    assert is_open(f"{other} -  (Numpy / BGR / FLOAT32)")


@pytest.mark.skipif(shutil.which("xdotool") is None, reason="xdotool (Debian package xdotool) is not installed")
def test_waitkey_returns_the_key_pressed(screen, rng):
    title = unique_title("keys")
    picview(title, rgb_float(rng))
    subprocess.run(["xdotool", "search", "--sync", "--name", f"^{title} - ", "windowfocus", "--sync", "key", "q"],
                   check=True, timeout=60)
    for _ in range(2000):
        key = waitkey(1)
        if key != -1:
            break
    assert key & 0xFF == ord("q")


@pytest.mark.parametrize(
    "key, interrupts",
    [(27, True), (0x10001B, True), (27 + 256, True), (-1, False), (ord("q"), False), (0, False), (255, False)],
)
def test_only_escape_in_the_low_byte_interrupts(screen, rng, key, interrupts):
    screen.keys = [key]
    title = unique_title()
    if interrupts:
        with pytest.raises(KeyboardInterrupt):
            picview(title, rgb_float(rng))
    else:
        assert picview(title, rgb_float(rng)) is None
    assert screen.waits == [(1,)]
    assert is_open(f"{title} -  (Numpy / BGR / FLOAT32)")


def test_waitkey_and_destroy_all_windows(screen, rng):
    title = unique_title()
    picview(title, rgb_float(rng))
    name = f"{title} -  (Numpy / BGR / FLOAT32)"
    assert is_open(name)
    assert waitkey(1) == -1
    assert screen.waits[-1] == (1,)
    assert destroy_all_windows() is None
    cv2.waitKey(1)
    assert not is_open(name)


@pytest.mark.parametrize("result, ok", [(5, True), (None, True), (True, False), (1.0, False), ("27", False)])
def test_waitkey_result_must_be_int_or_none(monkeypatch, result, ok):
    calls = []
    monkeypatch.setattr(V, "cv2", types.SimpleNamespace(waitKey=lambda *a, **k: calls.append((a, k)) or result))
    if ok:
        assert waitkey(7) is result
    else:
        with pytest.raises(TypeError, match=f"^Expected int, got {type(result).__name__}$"):
            waitkey(7)
    assert calls == [((7,), {})]


@pytest.mark.parametrize("args", [(True,), (None,), (1.0,), ()])
def test_waitkey_delay_must_be_an_int(args):
    with pytest.raises(TypeError):
        waitkey(*args)


# ------------------------------------------------------------------ failures


def test_invalid_image_type_closes_every_window(screen, rng):
    name = f"{unique_title()} -  (Numpy / BGR / FLOAT32)"
    picview(name.split(" - ")[0], rgb_float(rng))
    assert is_open(name)
    with pytest.raises(ValueError, match=r"^Invalid image type: <class 'list'>$"):
        picview("t", [[0.5]])
    cv2.waitKey(1)
    assert not is_open(name)


def test_failure_inside_opencv_closes_windows(screen, rng):
    name = f"{unique_title()} -  (Numpy / BGR / FLOAT32)"
    picview(name.split(" - ")[0], rgb_float(rng))
    with pytest.raises(cv2.error):  # OpenCV cannot show two channels
        picview("two", rng.random((5, 6, 2), dtype=np.float32))
    cv2.waitKey(1)
    assert not is_open(name)


@pytest.mark.parametrize("raised, closes", [(KeyboardInterrupt, False), (SystemExit, False), (RuntimeError, True)])
def test_which_exceptions_close_windows(screen, rng, monkeypatch, raised, closes):
    name = f"{unique_title()} -  (Numpy / BGR / FLOAT32)"
    picview(name.split(" - ")[0], rgb_float(rng))
    failure = raised("inside")

    def to_uint8(image):
        raise failure

    monkeypatch.setattr(V, "to_uint8", to_uint8)
    with pytest.raises(raised) as info:
        picview("x", rgb_float(rng))
    assert info.value is failure
    cv2.waitKey(1)
    assert is_open(name) is not closes


def test_failing_teardown_replaces_the_error_and_keeps_it_as_context(screen, monkeypatch):
    def destroy_all():
        raise RuntimeError("teardown")

    monkeypatch.setattr(screen, "destroyAllWindows", destroy_all, raising=False)
    with pytest.raises(RuntimeError, match="^teardown$") as info:
        picview("t", object())
    assert isinstance(info.value.__context__, ValueError)
    assert str(info.value.__context__).startswith("Invalid image type: ")


class Title(str):
    pass


@pytest.mark.parametrize(
    "args, kwargs",
    [((b"t", np.zeros((2, 2, 3))), {}), ((Title("t"), np.zeros((2, 2, 3))), {}),
     (("t", np.zeros((2, 2, 3)), "2"), {}), (("t",), {}), (("t", np.zeros((2, 2, 3))), {"colour": 1})],
)
def test_argument_errors_come_before_anything_is_shown(monkeypatch, args, kwargs):
    monkeypatch.setattr(V, "cv2", None)  # any use of OpenCV would fail differently
    with pytest.raises(TypeError):
        picview(*args, **kwargs)


def test_is_rgb_is_taken_for_its_truth(screen, rng):
    source = rgb_float(rng)
    title = unique_title()
    picview(title, source, 1.0, "no")
    picview(title, source, is_rgb=None)
    assert [name for name, _ in screen.shown] == [f"{title} -  (Numpy / RGB / FLOAT32)",
                                                  f"{title} -  (Numpy / BGR / FLOAT32)"]


@pytest.mark.parametrize("title, message", [
    ("os.fsdecode(b'caf\\xe9')", "lone surrogate"),
    ("'left\\x00right'", "^embedded null byte$"),
])
def test_titles_opencv_cannot_take_are_refused(x_display, run_isolated, title, message):
    # OpenCV crashes the process on a lone surrogate and cuts a name at a NUL.
    script = f"""
import os, re, numpy as np
from korbane.io.picview import picview
try:
    picview({title}, np.zeros((4, 5, 3), np.uint8))
except ValueError as e:
    print("ValueError", bool(re.search({message!r}, str(e))))
"""
    done = run_isolated(script)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ValueError True\n"


# ------------------------------------------------------------------ without a display

NO_DISPLAY = r"^picview\(\) cannot open a window: no display is available"
DISPLAY_VARIABLES = ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")


def test_without_a_display_picview_raises_instead_of_aborting(run_isolated):
    # OpenCV's Qt back-end aborts the whole process when it finds no display.
    env = {name: value for name, value in os.environ.items() if name not in DISPLAY_VARIABLES}
    script = f"""
import re, numpy as np
from korbane.io.picview import picview
for image in (np.zeros((4, 5, 3), np.uint8), np.zeros((4, 5, 3), np.uint8)):
    try:
        picview("batch job", image)
    except RuntimeError as error:
        print("RuntimeError", bool(re.search({NO_DISPLAY!r}, str(error))))
print("still running")
"""
    done = run_isolated(script, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "RuntimeError True\nRuntimeError True\nstill running\n"


class OpenCVLog:
    """Stands in for cv2 and shows nothing: records which of its functions were called."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self.calls.append(name)
            return -1 if name == "waitKey" else None

        return call


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="displays named in the environment are Linux's")
@pytest.mark.parametrize(
    "env, has_display",
    [
        ({}, False),
        ({"DISPLAY": "", "WAYLAND_DISPLAY": ""}, False),
        ({"DISPLAY": ":0"}, True),
        ({"WAYLAND_DISPLAY": "wayland-0"}, True),
        ({"DISPLAY": "", "WAYLAND_DISPLAY": "wayland-1"}, True),
        # Qt told to draw where no display is needed.
        ({"QT_QPA_PLATFORM": "offscreen"}, True),
        ({"QT_QPA_PLATFORM": "offscreen:fontengine=freetype"}, True),
        ({"QT_QPA_PLATFORM": "wayland;offscreen"}, True),
        # Qt told to use X11 or Wayland, whose display is missing.
        ({"QT_QPA_PLATFORM": ""}, False),
        ({"QT_QPA_PLATFORM": "xcb"}, False),
        ({"QT_QPA_PLATFORM": "wayland-egl;xcb:nomitshm"}, False),
    ],
    ids=["nothing-set", "empty", "x11", "wayland", "wayland-beside-empty-x11", "qt-offscreen",
         "qt-offscreen-with-options", "qt-list-with-offscreen", "qt-empty", "qt-x11", "qt-list-of-display-platforms"],
)
def test_a_display_is_found_before_opencv_is_touched(monkeypatch, env, has_display):
    for name in DISPLAY_VARIABLES:
        if name in env:
            monkeypatch.setenv(name, env[name])
        else:
            monkeypatch.delenv(name, raising=False)
    opencv = OpenCVLog()
    monkeypatch.setattr(V, "cv2", opencv)
    if has_display:
        assert picview("t", np.zeros((4, 5, 3), np.uint8)) is None
        assert opencv.calls == ["imshow", "waitKey"]
        return
    # Refused before the image is looked at, and with no window to close.
    for image in (np.zeros((4, 5, 3), np.uint8), [[0.5]]):
        with pytest.raises(RuntimeError, match=NO_DISPLAY):
            picview("t", image)
    assert opencv.calls == []


@pytest.mark.parametrize("shape", [(46341, 46341, 3), (1, 1 << 31, 1)])
def test_images_past_the_resize_limits_are_refused_before_conversion(screen, monkeypatch, shape):
    # A few bytes viewed as a huge uint8 image: converting it for the resize would make
    # gigabytes of float32 before resize refused it.
    memory = cp.zeros(8, cp.uint8)
    huge = cp.ndarray(shape, cp.uint8, memptr=memory.data, strides=(0,) * len(shape))

    def to_float32(image):
        pytest.fail("the image was converted before its size was checked")

    monkeypatch.setattr(V, "to_float32", to_float32)
    with pytest.raises(ValueError, match=r"^picview\(\): image (holds|has a side of) \d+"):
        V.picview(unique_title(), huge, 0.5)
    assert screen.shown == []
