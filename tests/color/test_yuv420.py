import inspect

import numpy as np
import pytest

from korbane._device import cp
import korbane.color.yuv420 as Y

KERNELS = {0: "yuv420p_to_ycbcr444_nearest_kernel", 1: "yuv420p_to_ycbcr444_bilinear_kernel"}
PATHS = ["kernel", "cp"]


def i420(luma, u, v):
    """An I420 frame from its planes: Y, then U, then V, each row after row."""
    return np.concatenate([luma.ravel(), u.ravel(), v.ravel()]).astype(np.uint8)


def random_planes(rng, height, width, high=256):
    return (rng.integers(0, high, (height, width), dtype=np.uint8),
            rng.integers(0, high, (height // 2, width // 2), dtype=np.uint8),
            rng.integers(0, high, (height // 2, width // 2), dtype=np.uint8))


def legal_to_full(code):
    """8-bit code / 255 stretched from the 10-bit legal span 64..940 to 0..1, clamped."""
    return np.clip((np.float64(code) / 255 - 64 / 1023) * 1023 / 876, 0, 1)


def nearest_reference(luma, u, v):
    """Every pixel of a 2 x 2 block takes its chroma sample; luma is expanded."""
    up = lambda plane: np.repeat(np.repeat(plane, 2, axis=0), 2, axis=1) / 255.0  # noqa: E731
    return np.dstack([legal_to_full(luma), up(u), up(v)])


def bilinear_reference(luma, u, v):
    """Chroma sample (cx, cy) sited on pixel (2cx, 2cy); pixels between samples are
    linearly interpolated, and beyond the last sample the edge sample is repeated."""
    height, width = luma.shape

    def up(plane):
        plane = plane.astype(np.float64) / 255
        ys, xs = np.arange(height) / 2, np.arange(width) / 2
        y0, x0 = np.floor(ys).astype(int), np.floor(xs).astype(int)
        y1, x1 = np.minimum(y0 + 1, height // 2 - 1), np.minimum(x0 + 1, width // 2 - 1)
        fy, fx = (ys - y0)[:, None], (xs - x0)[None, :]
        top = plane[y0][:, x0] * (1 - fx) + plane[y0][:, x1] * fx
        bottom = plane[y1][:, x0] * (1 - fx) + plane[y1][:, x1] * fx
        return top * (1 - fy) + bottom * fy

    return np.dstack([luma / 255.0, up(u), up(v)])


def cp_reference(luma, u, v, code):
    """Luma / 255; chroma / 255 resized by OpenCV with the same code, clipped to 0..1."""
    cv2 = pytest.importorskip("cv2")
    height, width = luma.shape
    up = lambda plane: np.clip(cv2.resize(plane.astype(np.float32) / np.float32(255), (width, height),  # noqa: E731
                                          interpolation=code), 0, 1)
    return np.dstack([luma / 255.0, up(u), up(v)])


def convert(path, frame, width, height, *code):
    function = Y.yuv420p_to_ycbcr444 if path == "kernel" else Y.yuv420p_to_ycbcr444_cp
    return function(frame, width, height, *code)


def zero_stride(length):
    small = cp.zeros(4, dtype=cp.uint8)
    return cp.ndarray((length,), cp.uint8, memptr=small.data, strides=(0,))


@pytest.fixture
def rng():
    return np.random.default_rng(8)


@pytest.fixture
def spy(launch_spy):
    return launch_spy(Y, *KERNELS.values())


@pytest.fixture
def resize_calls(monkeypatch):
    calls = []
    real = Y.resize

    def resize(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(Y, "resize", resize)
    return calls


# ---------------------------------------------------------------- the test's own layout


def test_hand_built_frame_layout(rng):
    # OpenCV reads the test's frames as I420: its luma is our Y plane, and changing
    # one sample of our U or V plane changes exactly the 2 x 2 block it covers.
    cv2 = pytest.importorskip("cv2")
    luma, u, v = (p // 4 + 100 for p in random_planes(rng, 6, 10))  # mid-grey: nothing saturates
    decode = lambda planes: cv2.cvtColor(i420(*planes).reshape(9, 10), cv2.COLOR_YUV2BGR_I420)  # noqa: E731
    np.testing.assert_array_equal(cv2.cvtColor(i420(luma, u, v).reshape(9, 10), cv2.COLOR_YUV2GRAY_I420), luma)
    base = decode((luma, u, v))
    for which in (1, 2):
        planes = [luma, u.copy(), v.copy()]
        planes[which][1, 3] += 40  # sample (cx, cy) = (3, 1)
        want = np.zeros((6, 10), bool)
        want[2:4, 6:8] = True
        np.testing.assert_array_equal((decode(planes) != base).any(axis=-1), want)


# ---------------------------------------------------------------- kernel path


@pytest.mark.parametrize("height, width", [(38, 46), (2, 2), (66, 34), (4, 130)])
def test_nearest_kernel_matches_the_definition(rng, height, width):
    planes = random_planes(rng, height, width)
    out = Y.yuv420p_to_ycbcr444(cp.asarray(i420(*planes)), width, height, 0)
    assert out.shape == (height, width, 3) and out.dtype == cp.float32 and out.flags.c_contiguous
    np.testing.assert_allclose(out.get(), nearest_reference(*planes), atol=2e-7)


@pytest.mark.parametrize("height, width", [(38, 46), (2, 2), (66, 34), (4, 130), (2, 8)])
def test_bilinear_kernel_matches_the_definition(rng, height, width):
    planes = random_planes(rng, height, width)
    out = Y.yuv420p_to_ycbcr444(cp.asarray(i420(*planes)), width, height, 1)
    assert out.shape == (height, width, 3) and out.dtype == cp.float32
    np.testing.assert_allclose(out.get(), bilinear_reference(*planes), atol=2e-7)
    # Luma is the code / 255 in float32, exactly.
    np.testing.assert_array_equal(out.get()[..., 0], planes[0].astype(np.float32) / np.float32(255))


def test_bilinear_four_by_four_example():
    # Samples (cx, cy): U = 10, 20 in the top row and 30, 50 below.
    u = np.array([[10, 20], [30, 50]], np.uint8)
    out = Y.yuv420p_to_ycbcr444(cp.asarray(i420(np.zeros((4, 4), np.uint8), u, u)), 4, 4).get()
    cb = np.rint(out[..., 1] * 255 * 4) / 4  # in codes
    assert cb[0, 0] == 10  # pixel (0, 0) takes sample (0, 0)
    assert cb[0, 1] == 15  # pixel (1, 0): the mean of samples (0, 0) and (1, 0)
    assert cb[1, 1] == 27.5  # pixel (1, 1): the mean of all four
    assert cb[0, 3] == 20  # pixel (3, 0): the right neighbour is the last column itself
    assert cb[1, 3] == 35  # pixel (3, 1): the mean of samples (1, 0) and (1, 1)
    assert cb[3, 3] == 50  # pixel (3, 3): sample (1, 1)
    np.testing.assert_array_equal(out[..., 1], out[..., 2])


@pytest.mark.parametrize(
    "code, luma, want",
    [(0, 16, 0.000215), (0, 235, 1.0), (0, 128, 0.51313), (0, 234, 0.99858),
     (1, 16, 16 / 255), (1, 235, 235 / 255)],
)
def test_legal_black_and_white(code, luma, want):
    frame = i420(np.full((4, 6), luma, np.uint8), np.full((2, 3), 128, np.uint8), np.full((2, 3), 128, np.uint8))
    out = Y.yuv420p_to_ycbcr444(cp.asarray(frame), 6, 4, code).get()
    np.testing.assert_allclose(out[..., 0], want, atol=5e-6)
    np.testing.assert_allclose(out[..., 1:], 128 / 255, atol=1e-7)


def test_nearest_kernel_clamps_luma_outside_legal_range():
    luma = np.arange(256, dtype=np.uint8).reshape(16, 16)
    frame = i420(luma, np.zeros((8, 8), np.uint8), np.zeros((8, 8), np.uint8))
    got = Y.yuv420p_to_ycbcr444(cp.asarray(frame), 16, 16, 0).get()[..., 0].ravel()
    assert (got[:16] == 0).all() and (got[235:] == 1).all()
    assert (got[16:235] > 0).all() and (got[16:235] < 1).all()


def test_nearest_blocks_share_chroma(rng):
    out = Y.yuv420p_to_ycbcr444(cp.asarray(i420(*random_planes(rng, 10, 14))), 14, 10, 0).get()
    for dy, dx in [(0, 1), (1, 0), (1, 1)]:
        np.testing.assert_array_equal(out[dy::2, dx::2, 1:], out[::2, ::2, 1:])


@pytest.mark.parametrize("code", [0, 1])
def test_kernels_write_every_pixel_and_nothing_else(rng, code):
    height, width = 38, 66
    planes = random_planes(rng, height, width)
    src = cp.asarray(i420(*planes).astype(np.float32) / np.float32(255))
    out = cp.asarray(np.full(height * width * 3 + 5, -7.0, np.float32))
    grid = ((width + 31) // 32, (height + 31) // 32)
    getattr(Y, KERNELS[code])(grid, (32, 32), (src, out, width, height))
    got = out.get()
    assert (got[-5:] == -7.0).all()
    ref = nearest_reference(*planes) if code == 0 else bilinear_reference(*planes)
    np.testing.assert_allclose(got[:-5].reshape(height, width, 3), ref, atol=2e-7)


def test_default_code_is_bilinear(spy, resize_calls):
    for function in [Y.yuv420p_to_ycbcr444, Y.yuv420p_to_ycbcr444_cp]:
        assert inspect.signature(function).parameters["interpolation"].default == 1
        function(cp.zeros(24, cp.uint8), 4, 4)
    assert [name for name, *_ in spy] == [KERNELS[1]]
    assert [kwargs["interpolation"] for _, kwargs in resize_calls] == [1, 1]


@pytest.mark.parametrize("code", [0, 1])
@pytest.mark.parametrize("height, width", [(2, 66), (38, 46), (64, 32)])
def test_launch_geometry(spy, code, height, width):
    out = Y.yuv420p_to_ycbcr444(cp.zeros(width * height * 3 // 2 + 10, cp.uint8), width, height, code)
    [(name, grid, block, args)] = spy
    assert name == KERNELS[code]
    assert block == (32, 32) and grid == ((width + 31) // 32, (height + 31) // 32)
    src, dst, w, h = args
    assert src.dtype == cp.float32 and src.flags.c_contiguous and src.shape == (width * height * 3 // 2,)
    assert dst is out and (w, h) == (width, height) and type(w) is int and type(h) is int


# ---------------------------------------------------------------- array path


@pytest.mark.parametrize("code", [0, 1, 2])
@pytest.mark.parametrize("height, width", [(38, 46), (2, 2), (10, 4)])
def test_array_path_resizes_chroma_with_the_same_code(rng, code, height, width):
    planes = random_planes(rng, height, width)
    out = Y.yuv420p_to_ycbcr444_cp(cp.asarray(i420(*planes)), width, height, code)
    assert out.shape == (height, width, 3) and out.dtype == cp.float32
    np.testing.assert_allclose(out.get(), cp_reference(*planes, code), atol=1e-6)


@pytest.mark.parametrize("luma", [16, 235])
def test_array_path_keeps_luma(luma):
    frame = i420(np.full((4, 6), luma, np.uint8), np.full((2, 3), 128, np.uint8), np.full((2, 3), 128, np.uint8))
    out = Y.yuv420p_to_ycbcr444_cp(cp.asarray(frame), 6, 4).get()
    np.testing.assert_array_equal(out[..., 0], np.float32(luma) / np.float32(255))


def test_array_path_calls_resize_on_half_size_planes(resize_calls):
    Y.yuv420p_to_ycbcr444_cp(cp.zeros(6 * 10 * 3 // 2, cp.uint8), 10, 6, 2)
    assert len(resize_calls) == 2
    for args, kwargs in resize_calls:
        assert args[0].shape == (3, 5) and args[0].dtype == cp.float32 and args[1] == (10, 6)
        assert kwargs == {"interpolation": 2}


# ---------------------------------------------------------------- both paths


@pytest.mark.parametrize("path", PATHS)
def test_tail_is_ignored_and_input_kept(rng, path):
    planes = random_planes(rng, 6, 8)
    exact = cp.asarray(i420(*planes))
    longer = cp.asarray(np.concatenate([i420(*planes), rng.integers(0, 256, 37, dtype=np.uint8)]))
    before = longer.get()
    np.testing.assert_array_equal(convert(path, longer, 8, 6).get(), convert(path, exact, 8, 6).get())
    np.testing.assert_array_equal(longer.get(), before)


@pytest.mark.parametrize("path", PATHS)
def test_strided_frame_reads_as_its_contiguous_copy(rng, path):
    big = cp.asarray(rng.integers(0, 256, 2 * 72, dtype=np.uint8))
    view = big[::2]
    assert not view.flags.c_contiguous
    np.testing.assert_array_equal(convert(path, view, 8, 6).get(), convert(path, cp.ascontiguousarray(view), 8, 6).get())


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("width, height", [(0, 4), (4, 0), (0, 0), (0, 65535 * 32 + 2)])
def test_zero_sized_frames_give_empty_float32_without_work(spy, resize_calls, path, width, height):
    out = convert(path, cp.zeros(0, cp.uint8), width, height)
    assert out.shape == (height, width, 3) and out.dtype == cp.float32
    assert spy == [] and resize_calls == []


@pytest.mark.parametrize(
    "path, code, served",
    [("kernel", 2, r"0 \(nearest\) or 1 \(bilinear\), got 2$"), ("kernel", -1, r"got -1$"),
     ("kernel", 3, r"got 3$"), ("cp", 3, r"0 \(nearest\), 1 \(bilinear\) or 2 \(bicubic\), got 3$"),
     ("cp", -1, r"got -1$"), ("cp", 2**70, r"got 1180591620717411303424$")],
)
def test_unknown_interpolation_codes_are_refused(spy, resize_calls, path, code, served):
    with pytest.raises(ValueError, match=r"takes interpolation .*" + served):
        convert(path, cp.zeros(24, cp.uint8), 4, 4, code)
    assert spy == [] and resize_calls == []


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize(
    "args, error, message",
    [
        ((lambda: cp.zeros(23, cp.uint8), 4, 4), ValueError, r"4 x 4 I420 frame needs 24 bytes, got 23"),
        ((lambda: cp.zeros(100, cp.uint8), 5, 4), ValueError, r"even width and height .* got 5 x 4"),
        ((lambda: cp.zeros(100, cp.uint8), 4, 3), ValueError, r"got 4 x 3"),
        ((lambda: cp.zeros(24, cp.float32), 4, 4), TypeError, r"dtype uint8, got float32"),
        ((lambda: cp.zeros((6, 4), cp.uint8), 4, 4), ValueError, r"one-dimensional .* got 2 dimensions"),
        ((lambda: np.zeros(24, np.uint8), 4, 4), TypeError, r"cp\.asarray"),
        ((lambda: cp.zeros(24, cp.uint8), -4, 4), ValueError, r"negative size"),
        ((lambda: cp.zeros(24, cp.uint8), 4, -2**70), ValueError, r"height cannot have a negative size, got -\d+$"),
        ((lambda: cp.zeros(24, cp.uint8), 2**63, 4), ValueError, r"width is 9223372036854775808; .*2\*\*31 - 1$"),
        ((lambda: cp.zeros(24, cp.uint8), 4, 2**31), ValueError, r"height is 2147483648; .*2\*\*31 - 1$"),
        ((lambda: zero_stride(32768 * 32768 * 3 // 2), 32768, 32768), ValueError, r"2\*\*31"),
        ((lambda: zero_stride(2 * (65535 * 32 + 2) * 3 // 2), 2, 65535 * 32 + 2), ValueError,
         r"at most 2097120 rows"),
    ],
)
def test_bad_frames_are_refused_before_any_work(spy, resize_calls, path, args, error, message):
    frame, width, height = args
    with pytest.raises(error, match=message):
        convert(path, frame(), width, height)
    assert spy == [] and resize_calls == []


@pytest.mark.parametrize("function", [Y.yuv420p_to_ycbcr444, Y.yuv420p_to_ycbcr444_cp])
@pytest.mark.parametrize(
    "kwargs, name, got",
    [({"width": True}, "width", "bool"), ({"height": 4.0}, "height", "float"), ({"interpolation": True},
                                                                                "interpolation", "bool")],
)
def test_sizes_and_code_must_be_exact_ints(function, kwargs, name, got):
    call = {"yuv420_data": cp.zeros(24, cp.uint8), "width": 4, "height": 4, **kwargs}
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected int, got {got}\)$"):
        function(**call)


def test_module_names_kernels_and_docstrings():
    for code, name in KERNELS.items():
        assert getattr(Y, name).name == name
        source = getattr(Y, name + "_code")
        assert source.count('extern "C" __global__ void') == 1
        assert (f'extern "C" __global__ void {name}(\n    const float* __restrict__ src,\n'
                '    float* __restrict__ dst,\n    int width,\n    int height)') in source
    for function in [Y.yuv420p_to_ycbcr444, Y.yuv420p_to_ycbcr444_cp]:
        assert function.__doc__.splitlines()[0] == "Convert YUV 4:2:0 to YCbCr 4:4:4"
        assert "Input frame. Shape 1D array (uint8)." in function.__doc__
        assert list(inspect.signature(function).parameters) == ["yuv420_data", "width", "height", "interpolation"]
    with pytest.raises(TypeError, match=r"takes at least 3 positional arguments \(2 given\)"):
        Y.yuv420p_to_ycbcr444(cp.zeros(24, cp.uint8), 4)
