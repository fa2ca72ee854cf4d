import numpy as np
import pytest

from korbane._device import cp
import korbane.color.ycbcr as Y

KR_709, KB_709 = 0.2126, 0.0722
KR_601, KB_601 = 0.299, 0.114

LAUNCHING = ["rgb_to_ycbcr", "ycbcr_to_rgb", "ycbcr_full_to_legal", "ycbcr_legal_to_full"]
ALL_CHECKED = LAUNCHING + ["bgr_to_ycbcr", "ycbcr_to_bgr"]
KERNEL_OF = {
    "rgb_to_ycbcr": "rgb_to_ycbcr_kernel",
    "ycbcr_to_rgb": "ycbcr_to_rgb_kernel",
    "ycbcr_full_to_legal": "ycbcr_full_to_legal_kernel",
    "ycbcr_legal_to_full": "ycbcr_legal_to_full_kernel",
}


def device(a):
    return cp.asarray(np.asarray(a, np.float32))


def ycbcr_reference(rgb, kr, kb):
    """Full-range YCbCr from the definition: Y = Kr R + Kg G + Kb B, Cb and Cr the
    colour differences B - Y and R - Y scaled to +-0.5 and centred on 0.5."""
    rgb = np.asarray(rgb, np.float64)
    r, g, b = rgb[..., 0], rgb[..., 1], rgb[..., 2]
    luma = kr * r + (1 - kr - kb) * g + kb * b
    return np.stack([luma, (b - luma) / (2 * (1 - kb)) + 0.5, (r - luma) / (2 * (1 - kr)) + 0.5], axis=-1)


def rgb_reference(ycbcr, kr, kb):
    """The exact inverse of ycbcr_reference."""
    ycbcr = np.asarray(ycbcr, np.float64)
    luma, cb, cr = ycbcr[..., 0], ycbcr[..., 1] - 0.5, ycbcr[..., 2] - 0.5
    r = luma + 2 * (1 - kr) * cr
    b = luma + 2 * (1 - kb) * cb
    g = (luma - kr * r - kb * b) / (1 - kr - kb)
    return np.stack([r, g, b], axis=-1)


def legal_reference(ycbcr):
    """Full to 10-bit legal range as fractions of 1023: luma 0..1 to codes 64..940,
    chroma keeps its centre 0.5 and its excursion shrinks to 896 codes."""
    ycbcr = np.asarray(ycbcr, np.float64)
    return np.stack([64 / 1023 + ycbcr[..., 0] * 876 / 1023,
                     0.5 + (ycbcr[..., 1] - 0.5) * 896 / 1023,
                     0.5 + (ycbcr[..., 2] - 0.5) * 896 / 1023], axis=-1)


@pytest.fixture
def rng():
    return np.random.default_rng(11)


@pytest.fixture
def spy(launch_spy):
    """Records every launch of the module's kernel objects."""
    return launch_spy(Y, *KERNEL_OF.values())


# ---------------------------------------------------------------- RGB <-> YCbCr


def test_reference_formula_agrees_with_opencv_for_rec601(rng):
    # OpenCV has no Rec.709 YCbCr, but its float RGB2YCrCb is the same full-range
    # definition with the Rec.601 weights (and Cr before Cb): this pins the
    # reference formula the module is checked against below.
    cv2 = pytest.importorskip("cv2")
    rgb = rng.random((13, 21, 3), dtype=np.float32)
    want = cv2.cvtColor(rgb, cv2.COLOR_RGB2YCrCb)[..., [0, 2, 1]]
    np.testing.assert_allclose(ycbcr_reference(rgb, KR_601, KB_601), want, atol=5e-4)


def test_rgb_to_ycbcr_is_rec709_full_range(rng):
    rgb = rng.random((37, 45, 3), dtype=np.float32)
    out = Y.rgb_to_ycbcr(device(rgb))
    assert out.shape == rgb.shape and out.dtype == cp.float32 and out.flags.c_contiguous
    np.testing.assert_allclose(out.get(), ycbcr_reference(rgb, KR_709, KB_709), atol=1e-6)


@pytest.mark.parametrize(
    "rgb, ycbcr",
    [
        ((0, 0, 0), (0, 0.5, 0.5)),
        ((1, 1, 1), (1, 0.5, 0.5)),
        ((0.37, 0.37, 0.37), (0.37, 0.5, 0.5)),
        ((1, 0, 0), (KR_709, 0.5 - KR_709 / (2 * (1 - KB_709)), 1.0)),  # red: Cr at its maximum
        ((0, 0, 1), (KB_709, 1.0, 0.5 - KB_709 / (2 * (1 - KR_709)))),  # blue: Cb at its maximum
        ((2.0, -1.0, 0.5), ycbcr_reference((1.0, 0.0, 0.5), KR_709, KB_709)),  # clipped first
    ],
)
def test_rgb_to_ycbcr_known_values(rgb, ycbcr):
    image = device(np.broadcast_to(np.float32(rgb), (3, 5, 3)))
    out = Y.rgb_to_ycbcr(image).get()
    np.testing.assert_allclose(out, np.broadcast_to(np.float32(ycbcr), (3, 5, 3)), atol=1e-6)
    np.testing.assert_array_equal(image.get()[0, 0], np.float32(rgb))  # the caller's array keeps its values


def test_ycbcr_to_rgb_inverts_the_definition(rng):
    ycbcr = ycbcr_reference(rng.random((29, 34, 3)), KR_709, KB_709).astype(np.float32)
    out = Y.ycbcr_to_rgb(device(ycbcr)).get()
    # Its coefficients are rounded to four decimals: about 2e-5 from the exact inverse.
    np.testing.assert_allclose(out, rgb_reference(ycbcr, KR_709, KB_709), atol=5e-5)


@pytest.mark.parametrize(
    "ycbcr, rgb",
    [
        ((0.42, 0.5, 0.5), (0.42, 0.42, 0.42)),
        ((1.0, 1.0, 1.0), (1.7874, 0.6723, 1.9278)),  # not clipped
        ((0.0, 0.0, 0.0), (-0.7874, 0.3277, -0.9278)),
    ],
)
def test_ycbcr_to_rgb_known_values(ycbcr, rgb):
    out = Y.ycbcr_to_rgb(device(np.broadcast_to(np.float32(ycbcr), (2, 3, 3)))).get()
    np.testing.assert_allclose(out, np.broadcast_to(np.float32(rgb), (2, 3, 3)), atol=2e-6)


def test_round_trip(rng):
    rgb = rng.random((31, 47, 3), dtype=np.float32)
    back = Y.ycbcr_to_rgb(Y.rgb_to_ycbcr(device(rgb))).get()
    np.testing.assert_allclose(back, rgb, atol=1e-4)


def test_bgr_variants_reverse_the_channels(rng):
    image = rng.random((9, 14, 3), dtype=np.float32) * 1.4 - 0.2
    np.testing.assert_array_equal(Y.bgr_to_ycbcr(device(image)).get(),
                                  Y.rgb_to_ycbcr(device(image[..., ::-1])).get())
    np.testing.assert_array_equal(Y.ycbcr_to_bgr(device(image)).get(),
                                  Y.ycbcr_to_rgb(device(image)).get()[..., ::-1])
    out = Y.ycbcr_to_bgr(device(image))
    assert out.flags.c_contiguous and out.dtype == cp.float32


def test_bgr_variants_find_the_rgb_conversions_at_call_time(monkeypatch):
    seen = []
    monkeypatch.setattr(Y, "rgb_to_ycbcr", lambda image: seen.append("rgb_to_ycbcr") or image)
    monkeypatch.setattr(Y, "ycbcr_to_rgb", lambda image: seen.append("ycbcr_to_rgb") or image)
    image = device(np.zeros((2, 2, 3)))
    Y.bgr_to_ycbcr(image)
    Y.ycbcr_to_bgr(image)
    assert seen == ["rgb_to_ycbcr", "ycbcr_to_rgb"]


# ---------------------------------------------------------------- range changes


def test_full_to_legal_matches_the_definition(rng):
    full = rng.random((23, 41, 3), dtype=np.float32) * 1.2 - 0.1  # nothing is clamped
    out = Y.ycbcr_full_to_legal(device(full)).get()
    # The kernel's constants carry six decimals.
    np.testing.assert_allclose(out, legal_reference(full), atol=1e-6)


@pytest.mark.parametrize(
    "full, legal",
    [
        ((0.0, 0.5, 0.5), (0.062561, 0.5, 0.5)),
        ((1.0, 0.0, 1.0), (0.918866, 0.0620725, 0.9379275)),
    ],
)
def test_full_to_legal_known_values(full, legal):
    out = Y.ycbcr_full_to_legal(device(np.broadcast_to(np.float32(full), (2, 3, 3)))).get()
    np.testing.assert_allclose(out, np.broadcast_to(np.float32(legal), (2, 3, 3)), atol=1e-7)


def test_legal_range_in_10_bit_codes():
    full = device([[[0.0, 0.0, 0.5], [1.0, 1.0, 0.5]]])
    codes = Y.ycbcr_full_to_legal(full).get().astype(np.float64) * 1023
    np.testing.assert_allclose(codes[0, :, 0], [64, 940], atol=1e-3)  # black and white
    np.testing.assert_allclose(codes[0, 1, 1] - codes[0, 0, 1], 896, atol=1e-3)  # chroma span
    assert (Y.ycbcr_full_to_legal(full).get()[..., 2] == 0.5).all()  # the centre stays exact


def test_legal_to_full_round_trip_and_no_clamp(rng):
    full = rng.random((19, 26, 3), dtype=np.float32)
    back = Y.ycbcr_legal_to_full(Y.ycbcr_full_to_legal(device(full))).get()
    np.testing.assert_allclose(back, full, atol=1e-6)

    below_black = Y.ycbcr_legal_to_full(device(np.full((1, 1, 3), [0.02, 0.5, 0.5]))).get()[0, 0]
    assert below_black[0] < 0 and below_black[1] == 0.5 and below_black[2] == 0.5


def test_range_kernels_evaluate_in_double(rng):
    # The literals carry no f suffix: each expression is evaluated in double from
    # the float32 input and rounded once when stored.
    full = rng.random((8, 9, 3), dtype=np.float32)
    f = full.astype(np.float64)
    want = np.stack([f[..., 0] * 0.856305 + 0.062561,
                     (f[..., 1] - 0.5) * 0.875855 + 0.5,
                     (f[..., 2] - 0.5) * 0.875855 + 0.5], axis=-1).astype(np.float32)
    np.testing.assert_array_max_ulp(Y.ycbcr_full_to_legal(device(full)).get(), want, maxulp=1)


def test_constants():
    assert [type(getattr(Y, n)) for n in ["SCALE_Y_F2L", "SCALE_C_F2L", "OFFS_Y_L", "OFFS_C_CENTER",
                                          "SCALE_Y_L2F", "SCALE_C_L2F"]] == [float] * 6
    assert (Y.SCALE_Y_F2L, Y.SCALE_C_F2L, Y.OFFS_Y_L) == (876 / 1023, 896 / 1023, 64 / 1023)
    assert (Y.OFFS_C_CENTER, Y.SCALE_Y_L2F, Y.SCALE_C_L2F) == (0.5, 1023 / 876, 1023 / 896)


def test_range_kernel_sources_carry_the_constants():
    fmt = lambda v: f"{v:.6f}"  # noqa: E731
    c = fmt(Y.OFFS_C_CENTER)
    to_legal = [
        f"out[idx] = Y * {fmt(Y.SCALE_Y_F2L)} + {fmt(Y.OFFS_Y_L)};",
        f"out[idx + 1] = (Cb - {c}) * {fmt(Y.SCALE_C_F2L)} + {c};",
        f"out[idx + 2] = (Cr - {c}) * {fmt(Y.SCALE_C_F2L)} + {c};",
    ]
    to_full = [
        f"out[idx] = (Y - {fmt(Y.OFFS_Y_L)}) * {fmt(Y.SCALE_Y_L2F)};",
        f"out[idx + 1] = (Cb - {c}) * {fmt(Y.SCALE_C_L2F)} + {c};",
        f"out[idx + 2] = (Cr - {c}) * {fmt(Y.SCALE_C_L2F)} + {c};",
    ]
    for code, lines in [(Y.ycbcr_full_to_legal_kernel_code, to_legal), (Y.ycbcr_legal_to_full_kernel_code, to_full)]:
        stripped = [line.strip() for line in code.splitlines()]
        for line in lines:
            assert line in stripped


def test_kernel_objects_bind_their_cuda_functions():
    for obj, function in [("rgb_to_ycbcr_kernel", "rgb_to_ycbcr_kernel"), ("ycbcr_to_rgb_kernel", "ycbcr_to_rgb_kernel"),
                          ("ycbcr_full_to_legal_kernel", "ycbcr_full_to_legal"),
                          ("ycbcr_legal_to_full_kernel", "ycbcr_legal_to_full")]:
        code = getattr(Y, obj + "_code")
        assert getattr(Y, obj).name == function
        assert code.count('extern "C" __global__ void') == 1
        assert f'extern "C" __global__ void {function}(' in code


# ---------------------------------------------------------------- launches


@pytest.mark.parametrize("function", LAUNCHING)
@pytest.mark.parametrize("height, width", [(1, 33), (45, 37), (70, 3)])
def test_launch_geometry(spy, function, height, width):
    image = device(np.full((height, width, 3), 0.5))
    out = getattr(Y, function)(image)
    [(name, grid, block, args)] = spy
    assert name == KERNEL_OF[function]
    assert block == (32, 32) and grid == ((width + 31) // 32, (height + 31) // 32)
    assert args[1] is out and args[2:] == (width, height)
    assert all(type(a) is int for a in args[2:])
    if function != "rgb_to_ycbcr":
        assert args[0] is image


@pytest.mark.parametrize(
    "kernel, reference",
    [
        ("rgb_to_ycbcr_kernel", lambda a: ycbcr_reference(a, KR_709, KB_709)),
        ("ycbcr_to_rgb_kernel", lambda a: rgb_reference(a, KR_709, KB_709)),
        ("ycbcr_full_to_legal_kernel", legal_reference),
        ("ycbcr_legal_to_full_kernel", lambda a: np.stack([(a[..., 0] - 64 / 1023) * 1023 / 876,
                                                           0.5 + (a[..., 1] - 0.5) * 1023 / 896,
                                                           0.5 + (a[..., 2] - 0.5) * 1023 / 896], axis=-1)),
    ],
)
def test_kernels_write_every_pixel_and_nothing_else(rng, kernel, reference):
    height, width = 37, 45
    src = rng.random((height, width, 3), dtype=np.float32)
    # One spare row after the image: it must keep its sentinel.
    out = device(np.full((height + 1, width, 3), -7.0))
    getattr(Y, kernel)(((width + 31) // 32, (height + 31) // 32), (32, 32), (device(src), out, width, height))
    got = out.get()
    assert (got[height] == -7).all()
    np.testing.assert_allclose(got[:height], reference(src.astype(np.float64)), atol=5e-5)


@pytest.mark.parametrize("function", LAUNCHING + ["bgr_to_ycbcr", "ycbcr_to_bgr", "ycbcr_to_grayscale"])
def test_results_are_new_arrays(function):
    image = device(np.full((4, 6, 3), 0.25))
    out = getattr(Y, function)(image)
    assert out is not image and out.shape == (4, 6, 3)
    out[...] = 9
    assert (image.get() == 0.25).all()


@pytest.mark.parametrize("function", ALL_CHECKED)
def test_strided_views_are_read_as_their_elements(rng, function):
    base = rng.random((12, 22, 3), dtype=np.float32)
    view = device(base)[::2, 1::3]
    want = getattr(Y, function)(device(np.ascontiguousarray(base[::2, 1::3]))).get()
    out = getattr(Y, function)(view)
    assert out.flags.c_contiguous
    np.testing.assert_array_equal(out.get(), want)


@pytest.mark.parametrize("function", ALL_CHECKED)
@pytest.mark.parametrize("shape", [(0, 5, 3), (4, 0, 3), (0, 0, 3)])
def test_empty_images_return_empty_without_a_launch(spy, function, shape):
    out = getattr(Y, function)(device(np.zeros(shape)))
    assert out.shape == shape and out.dtype == cp.float32
    assert spy == []


def _zero_stride(shape):
    """A device array of `shape` over three floats of memory: large shapes without
    large allocations."""
    small = cp.zeros(3, dtype=cp.float32)
    return cp.ndarray(shape, cp.float32, memptr=small.data, strides=(0, 0, 4))


@pytest.mark.parametrize("function", ALL_CHECKED)
@pytest.mark.parametrize(
    "image, error, message",
    [
        (lambda: device(np.zeros((4, 5))), ValueError, r"^need more than 2 values to unpack$"),
        (lambda: device(np.zeros((2, 4, 5, 3))), ValueError, r"^too many values to unpack \(expected 3\)$"),
        (lambda: device(np.zeros((4, 5, 4))), ValueError, r"shape \(height, width, 3\), got 4 channels"),
        (lambda: device(np.zeros((4, 5, 1))), ValueError, r"got 1 channels"),
        (lambda: cp.zeros((4, 5, 3), dtype=cp.float64), TypeError, r"dtype float32, got float64"),
        (lambda: cp.zeros((4, 5, 3), dtype=cp.uint8), TypeError, r"dtype float32, got uint8"),
        (lambda: np.zeros((4, 5, 3), np.float32), TypeError, r"cp\.asarray"),
        (lambda: _zero_stride((715827883, 1, 3)), ValueError, r"2\*\*31"),
        (lambda: _zero_stride((65535 * 32 + 1, 1, 3)), ValueError, r"at most 2097120 rows"),
    ],
)
def test_bad_images_are_refused_before_any_launch(spy, function, image, error, message):
    with pytest.raises(error, match=message):
        getattr(Y, function)(image())
    assert spy == []


def test_errors_name_the_called_function():
    with pytest.raises(ValueError, match=r"^bgr_to_ycbcr\(\)"):
        Y.bgr_to_ycbcr(device(np.zeros((2, 2, 4))))
    with pytest.raises(TypeError, match=r"^ycbcr_legal_to_full\(\)"):
        Y.ycbcr_legal_to_full(cp.zeros((2, 2, 3), dtype=cp.float16))


def test_host_array_refused_before_the_channel_swap(monkeypatch):
    monkeypatch.setattr(Y, "bgr_to_rgb", lambda image: pytest.fail("swapped a refused image"))
    with pytest.raises(TypeError, match=r"^bgr_to_ycbcr\(\)"):
        Y.bgr_to_ycbcr(np.zeros((2, 2, 3), np.float32))


@pytest.mark.parametrize("name", ["rgb_to_ycbcr", "ycbcr_to_rgb", "ycbcr_full_to_legal", "bgr_to_ycbcr"])
def test_a_view_of_another_rank_is_refused_before_it_is_copied(run_isolated, name):
    # A zero-stride view of nearly 2**31 elements in 8 bytes of memory: copying it
    # densely would need 8 GB, far past the child's address-space limit.
    done = run_isolated(f"""
import resource
resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
from korbane._device import cp
import korbane.color.ycbcr as Y
m = cp.zeros(8, cp.float32)
view = cp.ndarray((46340, 46340), cp.float32, memptr=m.data, strides=(0, 0))
try:
    Y.{name}(view)
except ValueError as e:
    print(e)
""")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "need more than 2 values to unpack"


# ---------------------------------------------------------------- grayscale


@pytest.mark.parametrize(
    "shape, dtype",
    [((5, 7, 3), np.uint8), ((6, 4, 3), np.float32), ((3, 8, 3), np.float16), ((0, 4, 3), np.float32),
     ((6, 4, 1), np.float32), ((3, 8, 4), np.float16)],
)
def test_grayscale_repeats_the_luma(rng, shape, dtype):
    # Channel 0 is the luma whatever follows it: a luma-only image works, later channels are ignored.
    image = (rng.random(shape) * 200).astype(dtype)
    out = Y.ycbcr_to_grayscale(cp.asarray(image))
    assert out.shape == shape[:2] + (3,) and out.dtype == dtype
    np.testing.assert_array_equal(out.get(), np.repeat(image[..., :1], 3, axis=2))


@pytest.mark.parametrize(
    "image, error, message",
    [
        pytest.param(lambda: device(np.zeros((1, 2, 2, 3))), ValueError, r"^too many values to unpack \(expected 3\)$",
                     id="batch of one"),
        pytest.param(lambda: device(np.zeros((2, 4, 5, 3))), ValueError, r"^too many values to unpack \(expected 3\)$",
                     id="batch"),
        pytest.param(lambda: device(np.zeros((4, 5))), ValueError, r"^need more than 2 values to unpack$", id="2-D"),
        pytest.param(lambda: device(np.zeros(5)), ValueError, r"^need more than 1 value to unpack$", id="1-D"),
        pytest.param(lambda: device(np.zeros((6, 4, 0))), ValueError,
                     r"^ycbcr_to_grayscale\(\) takes an image of shape \(height, width, channels\) with the luma in "
                     r"channel 0, got 0 channels$", id="no channels"),
        pytest.param(lambda: np.zeros((4, 5, 3), np.float32), TypeError,
                     r"^ycbcr_to_grayscale\(\) takes image .*cp\.asarray", id="host array"),
    ],
)
def test_grayscale_refuses_anything_but_one_image_with_a_luma(image, error, message):
    with pytest.raises(error, match=message):
        Y.ycbcr_to_grayscale(image())


@pytest.mark.parametrize("name, summary", [("bgr_to_ycbcr", "Convert BGR to YCbCr"),
                                           ("ycbcr_to_bgr", "Convert YCbCr to BGR")])
def test_bgr_variants_are_documented(name, summary):
    doc = getattr(Y, name).__doc__
    assert doc.splitlines()[0] == summary
    assert "Shape 3D array (height, width, 3)" in doc
    for section in ("Parameters", "Returns", "Raises"):
        assert f"\n{section}\n" in doc
