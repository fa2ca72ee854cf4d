import inspect

import numpy as np
import pytest

from korbane._device import cp
import korbane.color.uyvy422 as U

PATHS = ["kernel", "cp"]


def uyvy_bytes(luma, u, v):
    """A UYVY frame built byte by byte: pair k of a row is U_k, Y_2k, V_k, Y_2k+1."""
    height, width = luma.shape
    raw = bytearray()
    for r in range(height):
        for k in range(width // 2):
            raw += bytes([u[r, k], luma[r, 2 * k], v[r, k], luma[r, 2 * k + 1]])
    return np.frombuffer(bytes(raw), np.uint8).copy()


def reference(luma, u, v):
    """Each pixel: its own Y, its pair's U and V unchanged."""
    height, width = luma.shape
    out = np.empty((height, width, 3), np.uint8)
    for r in range(height):
        for c in range(width):
            out[r, c] = (luma[r, c], u[r, c // 2], v[r, c // 2])
    return out


def random_planes(rng, height, width, high=256):
    return (rng.integers(0, high, (height, width), dtype=np.uint8),
            rng.integers(0, high, (height, width // 2), dtype=np.uint8),
            rng.integers(0, high, (height, width // 2), dtype=np.uint8))


def convert(path, frame, height, width):
    function = U.uyvy422_to_ycbcr444 if path == "kernel" else U.uyvy422_to_ycbcr444_cp
    return function(frame, height, width)


def zero_stride(length):
    small = cp.zeros(4, dtype=cp.uint8)
    return cp.ndarray((length,), cp.uint8, memptr=small.data, strides=(0,))


@pytest.fixture
def rng():
    return np.random.default_rng(4)


@pytest.fixture
def spy(launch_spy):
    return launch_spy(U, "uyvy422_to_ycbcr444_kernel")


def test_hand_built_frame_layout(rng):
    # OpenCV reads the test's bytes as UYVY: luma and the chroma of each pair.
    cv2 = pytest.importorskip("cv2")
    luma, u, v = random_planes(rng, 5, 12)
    frame = uyvy_bytes(luma, u, v).reshape(5, 12, 2)
    np.testing.assert_array_equal(cv2.cvtColor(frame, cv2.COLOR_YUV2GRAY_UYVY), luma)
    np.testing.assert_array_equal(frame[:, 0::2, 0], u)
    np.testing.assert_array_equal(frame[:, 1::2, 0], v)


@pytest.mark.parametrize("path", PATHS)
def test_two_by_two_example(path):
    frame = cp.asarray(np.array([10, 20, 30, 40, 50, 60, 70, 80], np.uint8))
    out = convert(path, frame, 2, 2)
    assert out.get().tolist() == [[[20, 10, 30], [40, 10, 30]], [[60, 50, 70], [80, 50, 70]]]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("height, width", [(7, 38), (1, 2), (37, 46), (9, 258), (4, 6)])
def test_matches_the_definition(rng, path, height, width):
    planes = random_planes(rng, height, width)
    out = convert(path, cp.asarray(uyvy_bytes(*planes)), height, width)
    assert out.shape == (height, width, 3) and out.dtype == cp.uint8 and out.flags.c_contiguous
    np.testing.assert_array_equal(out.get(), reference(*planes))


def test_paths_agree_on_random_frames(rng):
    for height, width in [(13, 2), (31, 70), (72, 128)]:
        frame = cp.asarray(rng.integers(0, 256, height * width * 2, dtype=np.uint8))
        np.testing.assert_array_equal(U.uyvy422_to_ycbcr444(frame, height, width).get(),
                                      U.uyvy422_to_ycbcr444_cp(frame, height, width).get())


@pytest.mark.parametrize("path", PATHS)
def test_any_c_ordered_shape_serves(rng, path):
    flat = rng.integers(0, 256, 5 * 8 * 2, dtype=np.uint8)
    want = convert(path, cp.asarray(flat), 5, 8).get()
    for shape in [(5, 16), (5, 8, 2)]:
        np.testing.assert_array_equal(convert(path, cp.asarray(flat.reshape(shape)), 5, 8).get(), want)


@pytest.mark.parametrize("path", PATHS)
def test_strided_and_longer_buffers(rng, path):
    big = cp.asarray(rng.integers(0, 256, (10, 32), dtype=np.uint8))
    view = big[::2]
    assert not view.flags.c_contiguous
    want = convert(path, cp.ascontiguousarray(view), 5, 16).get()
    np.testing.assert_array_equal(convert(path, view, 5, 16).get(), want)
    longer = cp.asarray(np.concatenate([view.get().ravel(), np.arange(11, dtype=np.uint8)]))
    np.testing.assert_array_equal(convert(path, longer, 5, 16).get(), want)


@pytest.mark.parametrize("path", PATHS)
def test_result_is_new_and_input_kept(rng, path):
    frame = cp.asarray(rng.integers(0, 256, 4 * 6 * 2, dtype=np.uint8))
    before = frame.get()
    out = convert(path, frame, 4, 6)
    assert out.shape == (4, 6, 3)
    out[...] = 0
    np.testing.assert_array_equal(frame.get(), before)


# ---------------------------------------------------------------- launches


@pytest.mark.parametrize("height, width", [(7, 38), (16, 16), (1, 2), (3, 600)])
def test_launch_geometry(spy, height, width):
    frame = cp.zeros(height * width * 2, dtype=cp.uint8)
    out = U.uyvy422_to_ycbcr444(frame, height, width)
    [(_, grid, block, args)] = spy
    total = height * width
    assert grid == ((total + 255) // 256,) and block == (256,)
    data, flat, h, w = args
    assert data is frame  # no copy of a contiguous uint8 frame
    assert flat.shape == (total * 3,) and flat.dtype == cp.uint8
    assert (h, w) == (height, width) and type(h) is int and type(w) is int
    assert out.shape == (height, width, 3)


def test_array_path_launches_nothing(spy):
    U.uyvy422_to_ycbcr444_cp(cp.zeros(48, cp.uint8), 4, 6)
    assert spy == []


@pytest.mark.parametrize("height, width", [(7, 38), (3, 2), (11, 46)])
def test_kernel_writes_every_pixel_and_nothing_else(rng, height, width):
    planes = random_planes(rng, height, width, high=250)  # 0xFA marks unwritten bytes
    total = height * width
    out = cp.asarray(np.full(total * 3 + 5, 0xFA, np.uint8))
    U.uyvy422_to_ycbcr444_kernel(((total + 255) // 256,), (256,), (cp.asarray(uyvy_bytes(*planes)), out, height, width))
    got = out.get()
    assert (got[total * 3:] == 0xFA).all()
    np.testing.assert_array_equal(got[: total * 3].reshape(height, width, 3), reference(*planes))


def test_module_names_and_kernel():
    name = "uyvy422_to_ycbcr444_kernel"
    assert U.uyvy422_to_ycbcr444_kernel.name == name
    assert (f'extern "C" __global__ void {name}(\n    const unsigned char* __restrict__ uyvy_data,\n'
            '    unsigned char* __restrict__ yuv444_data,\n    int height,\n    int width)') in U.uyvy422_to_ycbcr444_kernel_code
    for function in [U.uyvy422_to_ycbcr444, U.uyvy422_to_ycbcr444_cp]:
        assert list(inspect.signature(function).parameters) == ["uyvy_data", "height", "width"]
        assert function.__doc__.splitlines()[0] == "Convert UYVY422 to YCbCr444."


# ---------------------------------------------------------------- refusals


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("height, width", [(0, 6), (4, 0), (0, 0)])
def test_zero_sized_frames_give_empty_uint8_without_a_launch(spy, path, height, width):
    out = convert(path, cp.zeros(0, cp.uint8), height, width)
    assert out.shape == (height, width, 3) and out.dtype == cp.uint8
    assert spy == []


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize(
    "frame, height, width, error, message",
    [
        (lambda: cp.zeros(60, cp.uint8), 4, 5, ValueError, r"even width .* got width 5"),
        (lambda: cp.zeros(47, cp.uint8), 4, 6, ValueError, r"a 6 x 4 UYVY frame needs 48 bytes, got 47"),
        (lambda: cp.zeros((4, 6, 2), cp.float32), 4, 6, TypeError, r"dtype uint8, got float32"),
        (lambda: cp.zeros((4, 6, 2), cp.uint16), 4, 6, TypeError, r"dtype uint8, got uint16"),
        (lambda: np.zeros(48, np.uint8), 4, 6, TypeError, r"cp\.asarray"),
        (lambda: cp.zeros(48, cp.uint8), -4, 6, ValueError, r"negative size"),
        (lambda: cp.zeros(48, cp.uint8), 4, -2**64, ValueError, r"width cannot have a negative size, got -\d+$"),
        (lambda: cp.zeros(48, cp.uint8), 2**100, 6, ValueError, r"height is \d+; .*2\*\*31 - 1$"),
        (lambda: zero_stride(32768 * 21846 * 2), 32768, 21846, ValueError, r"2\*\*31"),
    ],
)
def test_bad_frames_are_refused_before_any_launch(spy, path, frame, height, width, error, message):
    with pytest.raises(error, match=message):
        convert(path, frame(), height, width)
    assert spy == []


class ShortCopies:
    """The device module, except that a contiguous copy comes back shorter than the
    array it was made from."""

    def __init__(self, real):
        self._real = real

    def __getattr__(self, name):
        return getattr(self._real, name)

    def ascontiguousarray(self, a, dtype=None):
        return self._real.ascontiguousarray(a, dtype)[:4]


@pytest.mark.parametrize("path", PATHS)
def test_the_length_is_checked_on_the_buffer_actually_read(monkeypatch, spy, path):
    strided = cp.zeros(2 * 4 * 6 * 2, cp.uint8)[::2]
    monkeypatch.setattr(U, "cp", ShortCopies(cp))
    with pytest.raises(ValueError, match=r"^uyvy422_to_ycbcr444(_cp)?\(\): uyvy_data changed shape while it was copied$"):
        convert(path, strided, 4, 6)
    assert spy == []


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("height, got", [(True, "bool"), (2.0, "float")])
def test_sizes_must_be_exact_ints(path, height, got):
    with pytest.raises(TypeError, match=rf"^Argument 'height' has incorrect type \(expected int, got {got}\)$"):
        convert(path, cp.zeros(8, cp.uint8), height, 2)
