import pathlib

import numpy as np
import pytest

from korbane._device import cp
import korbane.transform.resize as R
from korbane.transform.resize import resize

BC_MODES = [R.INTER_MITCHELL, R.INTER_CATMULL_ROM, R.INTER_B_SPLINE]
ALL_MODES = [0, 1, 2, 3, 4, R.INTER_LANCZOS2, R.INTER_LANCZOS3, *BC_MODES, R.INTER_AUTO]


def device(a):
    return cp.asarray(np.asarray(a))


@pytest.fixture
def rng():
    return np.random.default_rng(7)


@pytest.fixture
def sentinel_outputs(nan_outputs):
    """Makes resize's uninitialised outputs start as NaN rather than reused memory."""
    nan_outputs(R)


@pytest.fixture
def spy(launch_spy):
    """Records which kernel object each launch went to, and with what."""
    return launch_spy(R, "nearest_kernel", "bilinear_kernel", "bicubic_kernel", "area_kernel", "lanczos_kernel",
                      "mitchell_kernel")


@pytest.mark.parametrize(
    "shape, kwargs, expected",
    [
        ((720, 1280, 3), {"dsize": (640, 480)}, (480, 640, 3)),
        ((5, 5, 3), {"fx": 0.5, "fy": 0.5}, (2, 2, 3)),
        ((5, 7, 3), {"dsize": (4, 9), "fx": 10.0, "fy": 10.0}, (9, 4, 3)),
        ((6, 10), {"dsize": (5, 3)}, (3, 5, 1)),
        ((6, 10, 4), {"fx": 1.5, "fy": 0.5}, (3, 15, 4)),
    ],
)
def test_output_shape(rng, shape, kwargs, expected):
    out = resize(device(rng.random(shape, dtype=np.float32)), **kwargs)
    assert isinstance(out, cp.ndarray)
    assert out.shape == expected and out.dtype == cp.float32 and out.flags.c_contiguous


@pytest.mark.parametrize(
    "in_shape, dsize, kernel, window",
    [
        ((8, 12, 3), (6, 4), "area_kernel", None),
        ((8, 12, 3), (24, 16), "lanczos_kernel", 4),
        ((8, 12, 3), (12, 8), "lanczos_kernel", 4),
        ((8, 12, 3), (24, 4), "area_kernel", None),
    ],
)
def test_auto_mode_choice(rng, spy, in_shape, dsize, kernel, window):
    resize(device(rng.random(in_shape, dtype=np.float32)), dsize)
    [(name, grid, block, args)] = spy
    assert name == kernel and block == (16, 16)
    assert grid == ((dsize[0] + 15) // 16, (dsize[1] + 15) // 16)
    if window:
        assert args[6] == window and type(args[6]) is int


@pytest.mark.parametrize(
    "mode, kernel, form_tail",
    [
        (R.INTER_NEAREST, "nearest_kernel", ("w", "h", "ow", "oh", "c")),
        (R.INTER_LINEAR, "bilinear_kernel", ("w", "h", "ow", "oh", "c")),
        (R.INTER_CUBIC, "bicubic_kernel", ("w", "h", "ow", "oh", "c")),
        (R.INTER_AREA, "area_kernel", ("w", "h", "ow", "oh", "c")),
        (R.INTER_MITCHELL, "mitchell_kernel", ("h", "w", "oh", "ow", "c", 1 / 3, 1 / 3)),
        (R.INTER_CATMULL_ROM, "mitchell_kernel", ("h", "w", "oh", "ow", "c", 0.0, 0.5)),
        (R.INTER_B_SPLINE, "mitchell_kernel", ("h", "w", "oh", "ow", "c", 1.0, 0.0)),
        (R.INTER_LANCZOS2, "lanczos_kernel", ("w", "h", "ow", "oh", 2, "c")),
        (R.INTER_LANCZOS3, "lanczos_kernel", ("w", "h", "ow", "oh", 3, "c")),
        (R.INTER_LANCZOS4, "lanczos_kernel", ("w", "h", "ow", "oh", 4, "c")),
    ],
)
def test_dispatch_and_argument_forms(rng, spy, mode, kernel, form_tail):
    src = device(rng.random((9, 13, 2), dtype=np.float32))
    resize(src, (21, 17), interpolation=mode)
    [(name, _, _, args)] = spy
    sizes = {"w": 13, "h": 9, "ow": 21, "oh": 17, "c": 2}
    assert name == kernel
    assert args[0] is src and args[1].shape == (17, 21, 2)
    tail = args[2:]
    assert len(tail) == len(form_tail)
    for got, want in zip(tail, form_tail):
        if isinstance(want, float):
            assert type(got) is np.float32 and got == np.float32(want)
        else:
            assert type(got) is int and got == sizes.get(want, want)


@pytest.mark.parametrize("mode", ALL_MODES)
def test_constant_image_stays_constant_everywhere(sentinel_outputs, mode):
    # Every output element is written (the output starts uninitialised, here NaN,
    # which the clean-up would turn into 0), on a non-square size that is not a
    # multiple of the block.
    src = device(np.full((11, 29, 3), 0.25, np.float32))
    for dsize in [(45, 17), (7, 5), (29, 11)]:
        out = resize(src, dsize, interpolation=mode).get()
        np.testing.assert_allclose(out, 0.25, atol=1e-6)


def test_same_size_auto_returns_the_image(rng):
    a = rng.random((13, 17, 3), dtype=np.float32)
    np.testing.assert_array_equal(resize(device(a), (17, 13)).get(), a)


@pytest.mark.parametrize("mode, cv_mode", [(1, "INTER_LINEAR"), (3, "INTER_AREA")])
def test_matches_opencv(rng, mode, cv_mode):
    cv2 = pytest.importorskip("cv2")
    a = rng.random((24, 36, 3), dtype=np.float32)
    for dsize in [(18, 12), (12, 8)]:
        want = cv2.resize(a, dsize, interpolation=getattr(cv2, cv_mode))
        np.testing.assert_allclose(resize(device(a), dsize, interpolation=mode).get(), want, atol=1e-5)


def test_results_are_clean_and_clipped():
    a = np.full((6, 8, 3), 0.5, np.float32)
    a[2, 3] = np.nan
    a[4, 6] = 7.0
    a[0, 0] = -np.inf
    out = resize(device(a), (16, 12), interpolation=R.INTER_CATMULL_ROM).get()
    assert np.isfinite(out).all() and out.min() >= 0 and out.max() <= 1
    near_nan = resize(device(a), (8, 6), interpolation=R.INTER_NEAREST).get()
    assert near_nan[2, 3].tolist() == [0, 0, 0] and near_nan[4, 6].tolist() == [1, 1, 1]


def test_input_types(rng, monkeypatch):
    a = rng.integers(0, 256, (6, 10, 3), dtype=np.uint8)
    seen = []
    real = R.to_float32
    monkeypatch.setattr(R, "to_float32", lambda x: seen.append(x.dtype) or real(x))
    out = resize(device(a), (10, 6), interpolation=R.INTER_NEAREST).get()
    assert seen == [np.uint8]
    np.testing.assert_allclose(out, a / 255.0, atol=1e-6)

    f = device(rng.random((6, 10, 3), dtype=np.float32))
    before = f.get()
    resize(f, (5, 3))
    assert seen == [np.uint8]  # float32 is not converted
    np.testing.assert_array_equal(f.get(), before)


def test_strided_input_is_read_correctly(rng):
    a = rng.random((10, 20, 3), dtype=np.float32)
    view = device(a)[:, ::2]
    np.testing.assert_allclose(resize(view, (5, 5), interpolation=3).get(),
                               resize(device(np.ascontiguousarray(a[:, ::2])), (5, 5), interpolation=3).get())


def test_lists():
    a, b = device(np.zeros((4, 4, 3), np.float32)), device(np.ones((6, 2, 3), np.float32))

    class Frames(list):
        pass

    out = resize(Frames([a, b]), (3, 5))
    assert type(out) is list and [o.shape for o in out] == [(5, 3, 3), (5, 3, 3)]
    assert out[0].get().max() == 0 and out[1].get().min() == 1
    assert resize([], (3, 5)) == []
    with pytest.raises(AttributeError):
        resize((a, b), (3, 5))


@pytest.mark.parametrize(
    "src, kwargs, error, message",
    [
        (np.zeros((4, 4, 3), np.float32), {"dsize": (2, 2)}, TypeError, "cp.asarray"),
        ("device", {"fx": 2.0}, ValueError, "^Either dsize or fx and fy must be specified.$"),
        ("device", {"dsize": (640.0, 480.0)}, TypeError, "^Expected int, got float$"),
        ("device", {"dsize": (2,)}, IndexError, None),
        ("device", {"dsize": (2, 2), "interpolation": 999}, ValueError, "^Unsupported interpolation: 999$"),
        ("device", {"dsize": (-2, 2)}, ValueError, "must not be negative"),
        ("device", {"fx": -1.0, "fy": 1.0}, ValueError, "must not be negative"),
        ("5ch", {"dsize": (2, 2), "interpolation": R.INTER_MITCHELL}, ValueError, "1 to 4 channels"),
        ("4d", {"dsize": (2, 2)}, ValueError, r"^too many values to unpack \(expected 2\)$"),
        ("1d", {"dsize": (2, 2)}, IndexError, None),
        ("device", {"dsize": (1, 65535 * 16 + 1)}, ValueError, "at most 1048560 rows"),
        ("device", {"fx": 1e6, "fy": 1e6}, ValueError, "2\\*\\*31"),
        ("device", {"fx": 1e12, "fy": 1e12}, ValueError, "2\\*\\*31"),
        ("device", {"fx": 1e20, "fy": 1e20}, ValueError, r"^resize\(\): fy=1e\+20 scales the input height of 4 "),
        ("device", {"dsize": (2**70, 2)}, ValueError, r"^resize\(\): dsize\[0\], the output width, is 1180591620717411303424;"),
        ("device", {"fx": float("nan"), "fy": 1.0}, ValueError, r"^resize\(\) fx must be a finite scale factor, got nan$"),
        ("device", {"fx": 1.0, "fy": float("inf")}, ValueError, r"^resize\(\) fy must be a finite scale factor, got inf$"),
        ("device", {"fx": float("-inf"), "fy": 1.0}, ValueError, r"fx must be a finite scale factor, got -inf$"),
        ("device", {"fx": 1e300, "fy": 1.0}, ValueError,
         r"^resize\(\): fx=1e\+300 scales the input width of 4 to 4e\+300; kernels take sizes of at most 2\*\*31 - 1$"),
        ("device", {"dsize": (2**63, 1)}, ValueError,
         r"^resize\(\): dsize\[0\], the output width, is 9223372036854775808; kernels take sizes of at most"),
        ("device", {"dsize": (1, 2**31)}, ValueError, r"^resize\(\): dsize\[1\], the output height, is 2147483648;"),
        ("device", {"dsize": (-2**64, 1)}, ValueError, r"output width must not be negative, got -18446744073709551616"),
    ],
)
def test_errors(src, kwargs, error, message):
    arrays = {
        "device": np.zeros((4, 4, 3), np.float32),
        "5ch": np.zeros((4, 4, 5), np.float32),
        "4d": np.zeros((2, 4, 4, 3), np.float32),
        "1d": np.zeros(4, np.float32),
    }
    if isinstance(src, str):
        src = device(arrays[src])
    with pytest.raises(error, match=message):
        resize(src, **kwargs)


@pytest.mark.parametrize("dsize, shape", [((0, 5), (5, 0, 3)), ((4, 0), (0, 4, 3))])
def test_empty_output_launches_nothing(spy, dsize, shape):
    out = resize(device(np.zeros((4, 4, 3), np.float32)), dsize)
    assert out.shape == shape and spy == []


def test_same_size_keeps_six_channels(rng):
    a = rng.random((7, 9, 6), dtype=np.float32)
    for mode in [R.INTER_LANCZOS3, R.INTER_AREA, R.INTER_LINEAR]:
        out = resize(device(a), (9, 7), interpolation=mode).get()
        np.testing.assert_allclose(out, a, atol=1e-6)


def test_list_changed_while_resizing_is_walked_as_python_would(monkeypatch):
    images = [device(np.full((4, 4, 3), v, np.float32)) for v in (0.1, 0.2, 0.3)]
    real = R._resize

    def shrinking(item, *args):
        out = real(item, *args)
        images.clear()
        return out

    monkeypatch.setattr(R, "_resize", shrinking)
    out = resize(images, (2, 2), None, None, R.INTER_NEAREST)
    assert len(out) == 1 and float(out[0].get().mean()) == pytest.approx(0.1)


def test_list_subclass_iteration_is_used():
    class Reversed(list):
        def __iter__(self):
            return iter(list(list.__iter__(self))[::-1])

    images = Reversed([device(np.zeros((4, 4, 3), np.float32)), device(np.ones((4, 4, 3), np.float32))])
    out = resize(images, (2, 2), interpolation=R.INTER_NEAREST)
    assert [float(o.get().mean()) for o in out] == [1.0, 0.0]


@pytest.mark.parametrize("mode", [R.INTER_AREA, R.INTER_MITCHELL, R.INTER_LANCZOS4, R.INTER_AUTO])
def test_empty_input_gives_zeros_where_the_filter_drops_outside_taps(mode):
    out = resize(device(np.zeros((0, 5, 3), np.float32)), (4, 3), interpolation=mode)
    assert out.shape == (3, 4, 3) and not out.get().any()


# An input without rows or columns, in memory that faults when read (fenced.py), with
# the other side large: a kernel that clamps an index into 0 .. size - 1 and loads
# before dropping the tap reads far before the buffer.
EMPTY_INPUT_CHILD = """
import sys
sys.path.insert(0, {fenced_dir!r})
from fenced import unreadable
from korbane._device import cp
from korbane.transform.resize import resize

for make in [lambda: unreadable((0, 1000, 3)), lambda: unreadable((1000, 0, 4)), lambda: unreadable((0, 0, 3)),
             lambda: unreadable((0, 7)), lambda: cp.zeros((0, 1_000_000, 3), cp.float32)]:
    for dsize in [(5, 4), (1_000_001, 1)]:
        src = make()
        print(src.shape, dsize, flush=True)  # a crash leaves its case as the last line
        out = resize(src, dsize, interpolation={mode})
        channels = src.shape[2] if src.ndim == 3 else 1
        assert out.shape == (dsize[1], dsize[0], channels) and out.dtype == cp.float32, out.shape
        assert not out.any(), "not all zeros"
print("ok", flush=True)
"""


@pytest.mark.parametrize("mode", [R.INTER_AREA, R.INTER_MITCHELL, R.INTER_CATMULL_ROM, R.INTER_B_SPLINE,
                                  R.INTER_LANCZOS2, R.INTER_LANCZOS3, R.INTER_LANCZOS4, R.INTER_AUTO],
                         ids=["area", "mitchell", "catmull-rom", "b-spline", "lanczos2", "lanczos3", "lanczos4",
                              "auto"])
def test_input_without_rows_or_columns_gives_zeros_of_the_asked_size(run_isolated, mode):
    fenced_dir = str(pathlib.Path(__file__).resolve().parent)
    done = run_isolated(EMPTY_INPUT_CHILD.format(fenced_dir=fenced_dir, mode=mode), timeout=120)
    last = done.stdout.splitlines()[-1:]
    assert done.returncode == 0 and last == ["ok"], (done.returncode, last, done.stderr[-2000:])


@pytest.mark.parametrize("mode", [R.INTER_NEAREST, R.INTER_LINEAR, R.INTER_CUBIC])
def test_empty_input_is_refused_where_the_filter_clamps_to_the_edge(mode):
    with pytest.raises(ValueError, match="empty image"):
        resize(device(np.zeros((0, 5, 3), np.float32)), (4, 3), interpolation=mode)


def test_converter_giving_another_dtype_is_refused(monkeypatch):
    monkeypatch.setattr(R, "to_float32", lambda x: x.astype(cp.float16))
    with pytest.raises(TypeError, match="float32"):
        resize(device(np.zeros((4, 4, 3), np.uint8)), (2, 2))


def _zero_stride_view(shape, dtype):
    """A device array of `shape` over one element of memory (every stride zero)."""
    one = cp.zeros(1, dtype)
    return cp.ndarray(shape, dtype, memptr=one.data, strides=(0,) * len(shape))


@pytest.mark.parametrize("shape, kwargs, message", [
    ((46341, 46341), {"dsize": (2, 2)}, r"src holds 2147488281 elements"),
    ((46341, 46341, 1), {"fx": 0.5, "fy": 0.5}, r"src holds 2147488281 elements"),
    ((4, 4, 3), {"dsize": (50000, 50000)}, r"the output image holds 7500000000 elements"),
])
def test_limits_are_checked_before_the_image_is_converted(monkeypatch, spy, shape, kwargs, message):
    converted = []
    monkeypatch.setattr(R, "to_float32", lambda image: converted.append(image) or image.astype(cp.float32))
    with pytest.raises(ValueError, match=message):
        resize(_zero_stride_view(shape, cp.uint8), **kwargs)
    assert converted == [] and spy == []


@pytest.mark.parametrize("src, kwargs, message", [
    (np.zeros((4, 4, 3), np.float32), {"dsize": (2, 2)}, r"^resize\(\) takes src as an array on the device"),
    ("device", {"fx": float("nan"), "fy": 1.0}, r"^resize\(\) fx must be"),
    ("device", {"dsize": (2, 2), "interpolation": R.INTER_MITCHELL, "channels": 5}, r"^resize\(\): the Mitchell"),
])
@pytest.mark.parametrize("as_list", [False, True], ids=["image", "list"])
def test_errors_name_the_function_the_user_called(src, kwargs, message, as_list):
    kwargs = dict(kwargs)
    if isinstance(src, str):
        src = device(np.zeros((4, 4, kwargs.pop("channels", 3)), np.float32))
    with pytest.raises((ValueError, TypeError), match=message):
        resize([src] if as_list else src, **kwargs)
