import inspect

import numpy as np
import pytest

from korbane._device import cp
import korbane.color.wirepack as W

KERNELS = ["ndi_uyvy422_to_ycbcr444_kernel", "ndi_uyvy422_to_ycbcr444_bilinear_kernel"]


def uyvy_frame(luma, u, v):
    """An NDI frame built byte by byte from the UYVY layout: pair k of a row is
    U_k, Y_2k, V_k, Y_2k+1, and the frame is those bytes read as (height, width, 2)."""
    height, width = luma.shape
    assert u.shape == v.shape == (height, width // 2)
    raw = bytearray()
    for r in range(height):
        for k in range(width // 2):
            raw += bytes([u[r, k], luma[r, 2 * k], v[r, k], luma[r, 2 * k + 1]])
    return np.frombuffer(bytes(raw), np.uint8).reshape(height, width, 2).copy()


def expected_444(luma, u, v):
    """Chroma sited on the even pixel of its pair: the even pixel takes its pair's
    value, the odd one the mean with the next pair rounded down, the last pixel of a
    row its own pair's."""
    height, width = luma.shape
    out = np.empty((height, width, 3), np.uint8)
    for r in range(height):
        for c in range(width):
            k = c // 2
            if c % 2 == 0 or k + 1 == width // 2:
                cb, cr = u[r, k], v[r, k]
            else:
                cb, cr = (int(u[r, k]) + int(u[r, k + 1])) // 2, (int(v[r, k]) + int(v[r, k + 1])) // 2
            out[r, c] = (luma[r, c], cb, cr)
    return out


def random_planes(rng, height, width, high=256):
    return (rng.integers(0, high, (height, width), dtype=np.uint8),
            rng.integers(0, high, (height, width // 2), dtype=np.uint8),
            rng.integers(0, high, (height, width // 2), dtype=np.uint8))


def convert(frame, how):
    if how == "cp":
        return W.ndi_uyvy422_to_ycbcr444_cp(frame)
    return W.ndi_uyvy422_to_ycbcr444(frame, how == "bilinear")


HOWS = ["bilinear", "mean", "cp"]
KERNEL_HOWS = ["bilinear", "mean"]


@pytest.fixture
def rng():
    return np.random.default_rng(5)


@pytest.fixture
def spy(launch_spy):
    return launch_spy(W, *KERNELS)


# ---------------------------------------------------------------- values


def test_hand_built_frame_layout(rng):
    # The test's own layout against OpenCV's reading of UYVY luma.
    cv2 = pytest.importorskip("cv2")
    luma, u, v = random_planes(rng, 5, 12)
    frame = uyvy_frame(luma, u, v)
    np.testing.assert_array_equal(cv2.cvtColor(frame, cv2.COLOR_YUV2GRAY_UYVY), luma)
    np.testing.assert_array_equal(frame[:, 0::2, 0], u)
    np.testing.assert_array_equal(frame[:, 1::2, 0], v)


@pytest.mark.parametrize("how", KERNEL_HOWS)
@pytest.mark.parametrize("height, width", [(7, 38), (1, 2), (3, 2), (37, 46), (9, 258)])
def test_matches_the_chroma_siting_definition(rng, how, height, width):
    luma, u, v = random_planes(rng, height, width)
    out = convert(cp.asarray(uyvy_frame(luma, u, v)), how)
    assert out.shape == (height, width, 3) and out.dtype == cp.uint8 and out.flags.c_contiguous
    np.testing.assert_array_equal(out.get(), expected_444(luma, u, v))


def expected_from_frame(frame, cols=None):
    """The same siting read straight off a (height, width, 2) frame, for the columns
    `cols` (all by default): the odd pixel blends with the next pair, clamped to the
    row's last."""
    width = frame.shape[1]
    cols = np.arange(width) if cols is None else cols
    u, v = frame[:, 0::2, 0].astype(int), frame[:, 1::2, 0].astype(int)
    pair = cols // 2
    following = np.minimum(pair + 1, width // 2 - 1)
    odd = cols % 2 == 1
    return np.stack([frame[:, cols, 1],
                     np.where(odd, (u[:, pair] + u[:, following]) // 2, u[:, pair]),
                     np.where(odd, (v[:, pair] + v[:, following]) // 2, v[:, pair])], axis=-1)


@pytest.mark.parametrize("how", KERNEL_HOWS)
@pytest.mark.parametrize("width", [2, 6, 30, 82, 126, 128, 130, 254, 256, 258, 460, 510, 514, 720, 1922])
def test_every_row_end_falls_where_the_width_puts_it(rng, how, width):
    # Blocks of 256 pixels cross row ends at every phase: many rows to a block for
    # narrow frames, a row end inside most blocks for wide ones. At widths 82 and
    # 460 a float estimate of the column at some row starts comes out a row short.
    frame = rng.integers(0, 256, (2 + 3000 // width, width, 2), dtype=np.uint8)
    out = convert(cp.asarray(frame), how).get()
    np.testing.assert_array_equal(out, expected_from_frame(frame))


@pytest.mark.parametrize("how", KERNEL_HOWS)
@pytest.mark.parametrize("offset", [1, 2, 3, 4])
def test_frame_off_a_word_boundary(spy, rng, how, offset):
    # A frame cut from a byte buffer (after a header) may start anywhere; a GPU reads
    # the pairs only from 4-byte boundaries, so such a frame is handed over as a copy.
    frame = rng.integers(0, 256, (5, 38, 2), dtype=np.uint8)
    raw = cp.zeros(frame.size + offset, dtype=cp.uint8)
    raw[offset:] = cp.asarray(frame.reshape(-1))
    view = raw[offset:].reshape(frame.shape)
    out = convert(view, how).get()
    [(_, _, _, args)] = spy
    assert args[0].data.ptr % 4 == 0
    assert (args[0] is view) == (offset == 4)
    np.testing.assert_array_equal(out, expected_from_frame(frame))
    np.testing.assert_array_equal(raw[offset:].get(), frame.reshape(-1))


@pytest.mark.parametrize("how", KERNEL_HOWS)
def test_eight_pixel_row(how):
    luma = np.arange(8, dtype=np.uint8).reshape(1, 8) + 100
    u = np.array([[10, 13, 40, 200]], np.uint8)
    v = np.array([[0, 255, 7, 8]], np.uint8)
    out = convert(cp.asarray(uyvy_frame(luma, u, v)), how).get()[0]
    assert out[:, 0].tolist() == list(range(100, 108))
    assert out[:, 1].tolist() == [10, 11, 13, 26, 40, 120, 200, 200]
    assert out[:, 2].tolist() == [0, 127, 255, 131, 7, 7, 8, 8]


@pytest.mark.parametrize("how", HOWS)
def test_luma_is_copied_and_input_kept(rng, how):
    frame = cp.asarray(rng.integers(0, 256, (6, 20, 2), dtype=np.uint8))
    before = frame.get()
    out = convert(frame, how)
    np.testing.assert_array_equal(out.get()[..., 0], before[..., 1])
    out[...] = 0
    np.testing.assert_array_equal(frame.get(), before)


@pytest.mark.parametrize("how", HOWS)
def test_strided_frame_equals_its_contiguous_copy(rng, how):
    big = cp.asarray(rng.integers(0, 256, (10, 30, 2), dtype=np.uint8))
    view = big[::2, 4:24]
    assert not view.flags.c_contiguous
    np.testing.assert_array_equal(convert(view, how).get(), convert(cp.ascontiguousarray(view), how).get())


def test_both_kernels_agree_on_random_frames(rng):
    for height, width in [(13, 2), (31, 70), (72, 128)]:
        frame = cp.asarray(rng.integers(0, 256, (height, width, 2), dtype=np.uint8))
        ref = W.ndi_uyvy422_to_ycbcr444(frame).get()
        np.testing.assert_array_equal(W.ndi_uyvy422_to_ycbcr444(frame, False).get(), ref)


@pytest.mark.parametrize("height, width", [(7, 38), (4, 8), (37, 46), (1, 2)])
def test_cp_twin_upsamples_chroma_bicubically_to_bytes(rng, height, width):
    cv2 = pytest.importorskip("cv2")
    luma, u, v = random_planes(rng, height, width)
    out = W.ndi_uyvy422_to_ycbcr444_cp(cp.asarray(uyvy_frame(luma, u, v)))
    assert out.shape == (height, width, 3) and out.dtype == cp.uint8
    got = out.get()
    np.testing.assert_array_equal(got[..., 0], luma)
    for channel, plane in [(1, u), (2, v)]:
        up = cv2.resize(plane.astype(np.float32) / 255, (width, height), interpolation=cv2.INTER_CUBIC)
        np.testing.assert_allclose(got[..., channel], np.rint(np.clip(up, 0, 1) * 255), atol=1)


# ---------------------------------------------------------------- launches


@pytest.mark.parametrize(
    "flag, kernel",
    [(True, KERNELS[1]), (1, KERNELS[1]), ("no", KERNELS[1]), ([0], KERNELS[1]),
     (False, KERNELS[0]), (None, KERNELS[0]), (0, KERNELS[0]), ([], KERNELS[0])],
)
def test_flag_picks_the_kernel_by_truth(spy, flag, kernel):
    W.ndi_uyvy422_to_ycbcr444(cp.zeros((3, 4, 2), dtype=cp.uint8), flag)
    assert [name for name, *_ in spy] == [kernel]


def test_default_is_bilinear(spy):
    assert inspect.signature(W.ndi_uyvy422_to_ycbcr444).parameters["use_bilinear"].default is True
    W.ndi_uyvy422_to_ycbcr444(cp.zeros((3, 4, 2), dtype=cp.uint8))
    assert [name for name, *_ in spy] == [KERNELS[1]]


@pytest.mark.parametrize("height, width", [(7, 38), (16, 16), (1, 2)])
def test_launch_geometry(spy, height, width):
    frame = cp.zeros((height, width, 2), dtype=cp.uint8)
    out = W.ndi_uyvy422_to_ycbcr444(frame)
    [(_, grid, block, args)] = spy
    total = height * width
    assert grid == ((total + 255) // 256,) and block == (256,)
    src, written, h, w = args
    # The kernel gets the dense frame itself (no copy of a dense one) and writes the result.
    assert src is frame
    assert written is out and out.dtype == cp.uint8 and out.flags.c_contiguous
    assert (h, w) == (height, width) and type(h) is int and type(w) is int
    assert out.shape == (height, width, 3)


def test_cp_twin_launches_nothing(spy, rng):
    W.ndi_uyvy422_to_ycbcr444_cp(cp.asarray(rng.integers(0, 256, (4, 8, 2), dtype=np.uint8)))
    assert spy == []


@pytest.mark.parametrize("kernel", KERNELS)
@pytest.mark.parametrize("height, width", [(7, 38), (3, 2), (11, 46)])
def test_kernels_write_every_pixel_and_nothing_else(rng, kernel, height, width):
    # Values stay below 250, so the sentinel 0xFA cannot be mistaken for output.
    luma, u, v = random_planes(rng, height, width, high=250)
    total = height * width
    out = cp.asarray(np.full(total * 3 + 5, 0xFA, np.uint8))  # five spare bytes
    frame = cp.asarray(uyvy_frame(luma, u, v).reshape(-1))
    getattr(W, kernel)(((total + 255) // 256,), (256,), (frame, out, height, width))
    got = out.get()
    assert (got[total * 3:] == 0xFA).all()
    np.testing.assert_array_equal(got[: total * 3].reshape(height, width, 3), expected_444(luma, u, v))


def test_kernel_sources():
    for name in KERNELS:
        code = getattr(W, name + "_code")
        assert getattr(W, name).name == name
        assert code.count('extern "C" __global__ void') == 1
        assert (f'extern "C" __global__ void {name}(\n    const unsigned char* __restrict__ uyvy_data,\n'
                f'    unsigned char* __restrict__ yuv444_data,\n    int height,\n    int width)') in code


# ---------------------------------------------------------------- refusals


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize("shape", [(0, 6, 2), (5, 0, 2), (0, 0, 2)])
def test_empty_frames_return_empty_without_a_launch(spy, how, shape):
    out = convert(cp.zeros(shape, dtype=cp.uint8), how)
    assert out.shape == shape[:2] + (3,) and out.dtype == cp.uint8
    assert spy == []


def _zero_stride(shape):
    """A uint8 device frame of `shape` over two bytes of memory."""
    small = cp.zeros(2, dtype=cp.uint8)
    return cp.ndarray(shape, cp.uint8, memptr=small.data, strides=(0, 0, 1))


@pytest.mark.parametrize("how", HOWS)
@pytest.mark.parametrize(
    "frame, error, message",
    [
        (lambda: cp.zeros((4, 6), dtype=cp.uint8), ValueError, r"^need more than 2 values to unpack$"),
        (lambda: cp.zeros((4, 6, 2, 1), dtype=cp.uint8), ValueError, r"^too many values to unpack \(expected 3\)$"),
        (lambda: cp.zeros((4, 6, 3), dtype=cp.uint8), ValueError, r"^Input must have 2 channels \(UV, Y\)$"),
        (lambda: cp.zeros((4, 5, 2), dtype=cp.uint8), ValueError, r"even width .* got width 5"),
        (lambda: cp.zeros((4, 1, 2), dtype=cp.uint8), ValueError, r"even width .* got width 1"),
        (lambda: cp.zeros((4, 6, 2), dtype=cp.float32), TypeError, r"dtype uint8, got float32"),
        (lambda: cp.zeros((4, 6, 2), dtype=cp.uint16), TypeError, r"dtype uint8, got uint16"),
        (lambda: np.zeros((4, 6, 2), np.uint8), TypeError, r"cp\.asarray"),
        (lambda: _zero_stride((357913942, 2, 2)), ValueError, r"2\*\*31"),
    ],
)
def test_bad_frames_are_refused_before_any_launch(spy, how, frame, error, message):
    with pytest.raises(error, match=message):
        convert(frame(), how)
    assert spy == []


@pytest.mark.parametrize("use_bilinear", [True, False])
def test_rows_wider_than_float_precision_convert_exactly(rng, use_bilinear):
    # Past 2**24 pixels a float column index no longer tells a pixel's pair; the
    # kernels find it in integers, so the widest rows convert like any other.
    width = (1 << 24) + 6
    frame = rng.integers(0, 256, (1, width, 2), dtype=np.uint8)
    out = W.ndi_uyvy422_to_ycbcr444(cp.asarray(frame), use_bilinear).get()
    cols = np.r_[(1 << 24) - 4:(1 << 24) + 4, width - 3:width]
    np.testing.assert_array_equal(out[:, cols], expected_from_frame(frame, cols))
