import inspect

import numpy as np
import pytest

from korbane._device import cp
import korbane.color.grayscale as G

KR, KG, KB = 0.2126, 0.7152, 0.0722


def luma_reference(rgb):
    """Rec.709 luma from the definition, in float64."""
    rgb = np.asarray(rgb, np.float64)
    return KR * rgb[..., 0] + KG * rgb[..., 1] + KB * rgb[..., 2]


def gray_reference(rgb):
    return np.repeat(luma_reference(rgb)[..., None], 3, axis=-1)


def zero_stride(shape, dtype=cp.float32):
    """A device array of `shape` over a few bytes of memory: sizes without the memory."""
    small = cp.zeros(4, dtype=dtype)
    return cp.ndarray(shape, dtype, memptr=small.data, strides=(0,) * len(shape))


@pytest.fixture
def rng():
    return np.random.default_rng(3)


@pytest.fixture
def spy(launch_spy):
    return launch_spy(G, "rgb_to_grayscale_kernel")


def convert(how, image):
    return getattr(G, how)(image)


# ---------------------------------------------------------------- values


@pytest.mark.parametrize(
    "rgb, gray",
    [((1, 0, 0), np.float32(0.2126)), ((0, 1, 0), np.float32(0.7152)), ((0, 0, 1), np.float32(0.0722)),
     ((1, 1, 1), 1.0), ((0, 0, 0), 0.0)],
)
def test_primaries_give_their_weights(rgb, gray):
    out = G.rgb_to_grayscale(cp.asarray(np.broadcast_to(np.float32(rgb), (3, 5, 3)).copy())).get()
    np.testing.assert_allclose(out, np.full((3, 5, 3), gray, np.float32), rtol=0, atol=1e-7)


def test_random_image_matches_the_definition(rng):
    rgb = rng.random((37, 45, 3), dtype=np.float32) * 1.4 - 0.2  # not clamped
    out = G.rgb_to_grayscale(cp.asarray(rgb))
    assert out.shape == rgb.shape and out.dtype == cp.float32 and out.flags.c_contiguous
    got = out.get()
    np.testing.assert_allclose(got, gray_reference(rgb), atol=2e-7)
    assert (got[..., 0] == got[..., 1]).all() and (got[..., 1] == got[..., 2]).all()


def test_bgr_red_is_the_rgb_red():
    red_bgr = cp.asarray(np.broadcast_to(np.float32([0, 0, 1]), (2, 3, 3)).copy())
    np.testing.assert_allclose(G.bgr_to_grayscale(red_bgr).get(), np.float32(0.2126), atol=1e-7)


def test_bgr_reverses_the_channels_first(rng):
    bgr = rng.random((9, 14, 3), dtype=np.float32)
    np.testing.assert_allclose(G.bgr_to_grayscale(cp.asarray(bgr)).get(), gray_reference(bgr[..., ::-1]), atol=2e-7)


@pytest.mark.parametrize("how", ["rgb_to_grayscale", "bgr_to_grayscale"])
@pytest.mark.parametrize("dtype, full", [(np.uint8, 255), (np.uint16, 65535), (np.float64, 1)])
def test_other_element_types_become_float32(rng, how, dtype, full):
    image = (rng.random((6, 11, 3)) * full).astype(dtype)
    out = convert(how, cp.asarray(image))
    assert out.dtype == cp.float32 and out.shape == image.shape
    rgb = image[..., ::-1] if how == "bgr_to_grayscale" else image
    np.testing.assert_allclose(out.get(), gray_reference(rgb.astype(np.float64) / full), atol=1e-6)


@pytest.mark.parametrize("how", ["rgb_to_grayscale", "bgr_to_grayscale"])
def test_input_kept_and_new_array_each_call(rng, how):
    image = cp.asarray(rng.random((5, 7, 3), dtype=np.float32))
    before = image.get()
    first, second = convert(how, image), convert(how, image)
    assert first is not second and first is not image
    first[...] = 7
    np.testing.assert_array_equal(image.get(), before)
    assert (second.get() != 7).all()


@pytest.mark.parametrize("how", ["rgb_to_grayscale", "bgr_to_grayscale"])
@pytest.mark.parametrize("view", [lambda a: a[::2, 1::3], lambda a: a[:, ::-1], lambda a: a[..., ::-1],
                                  lambda a: a.transpose(1, 0, 2)])
def test_strided_views_read_as_their_contiguous_copy(rng, how, view):
    image = cp.asarray(rng.random((20, 33, 3), dtype=np.float32))
    v = view(image)
    assert not v.flags.c_contiguous
    np.testing.assert_array_equal(convert(how, v).get(), convert(how, cp.ascontiguousarray(v)).get())


def test_bgr_uses_the_rgb_conversion_at_call_time(monkeypatch):
    seen = []
    monkeypatch.setattr(G, "rgb_to_grayscale", lambda image: seen.append(image.get()) or "sentinel")
    assert G.bgr_to_grayscale(cp.asarray(np.float32([[[1, 2, 3]]]))) == "sentinel"
    np.testing.assert_array_equal(seen[0], [[[3, 2, 1]]])


# ---------------------------------------------------------------- launches


@pytest.mark.parametrize("height, width", [(1, 33), (45, 37), (70, 3)])
def test_launch_geometry(spy, height, width):
    out = G.rgb_to_grayscale(cp.zeros((height, width, 3), dtype=cp.float32))
    [(name, grid, block, args)] = spy
    assert block == (32, 32) and grid == ((width + 31) // 32, (height + 31) // 32)
    assert args[1] is out and args[2:] == (width, height) and all(type(a) is int for a in args[2:])
    assert args[0].flags.c_contiguous and args[0].dtype == cp.float32


@pytest.mark.parametrize("height, width", [(7, 38), (33, 65), (1, 1)])
def test_kernel_writes_every_pixel_and_nothing_else(rng, height, width):
    rgb = rng.random((height, width, 3), dtype=np.float32)
    out = cp.asarray(np.full(height * width * 3 + 4, -9.0, np.float32))  # four spare elements
    grid = ((width + 31) // 32, (height + 31) // 32)
    G.rgb_to_grayscale_kernel(grid, (32, 32), (cp.asarray(rgb), out, width, height))
    got = out.get()
    assert (got[-4:] == -9.0).all()
    np.testing.assert_allclose(got[:-4].reshape(height, width, 3), gray_reference(rgb), atol=2e-7)


def test_module_names_and_kernel():
    assert G.rgb_to_grayscale_kernel.name == "rgb_to_grayscale_kernel"
    code = G.rgb_to_grayscale_kernel_code
    assert code.count('extern "C" __global__ void') == 1
    assert ('extern "C" __global__ void rgb_to_grayscale_kernel(\n    const float* __restrict__ rgb,\n'
            '    float* __restrict__ gray,\n    int width,\n    int height)') in code
    assert G.rgb_to_grayscale.__doc__.splitlines()[0] == "Convert RGB to Grayscale"
    assert G.bgr_to_grayscale.__doc__.splitlines()[0] == "Convert BGR to Grayscale"
    assert list(inspect.signature(G.rgb_to_grayscale).parameters) == ["image"]


# ---------------------------------------------------------------- refusals


@pytest.mark.parametrize("how", ["rgb_to_grayscale", "bgr_to_grayscale"])
@pytest.mark.parametrize("shape", [(0, 5, 3), (4, 0, 3), (0, 0, 3), (65535 * 32 + 1, 0, 3)])
def test_empty_images_give_empty_float32_without_a_launch(spy, how, shape):
    out = convert(how, cp.zeros(shape, dtype=cp.uint8))
    assert out.shape == shape and out.dtype == cp.float32
    assert spy == []


@pytest.mark.parametrize("how", ["rgb_to_grayscale", "bgr_to_grayscale"])
@pytest.mark.parametrize(
    "image, error, message",
    [
        (lambda: cp.zeros((4, 6), cp.float32), ValueError, r"^need more than 2 values to unpack$"),
        (lambda: cp.zeros((6,), cp.float32), ValueError, r"^need more than 1 value to unpack$"),
        (lambda: cp.zeros((1, 4, 6, 3), cp.float32), ValueError, r"^too many values to unpack \(expected 3\)$"),
        (lambda: cp.zeros((4, 6, 4), cp.float32), ValueError, r"shape \(height, width, 3\), got 4 channels"),
        (lambda: cp.zeros((4, 6, 1), cp.float32), ValueError, r"got 1 channels"),
        (lambda: np.zeros((4, 6, 3), np.float32), TypeError, r"cp\.asarray"),
        (lambda: zero_stride((32768, 32768, 3)), ValueError, r"2\*\*31"),
        (lambda: zero_stride((65535 * 32 + 1, 1, 3)), ValueError, r"at most 2097120 rows"),
    ],
)
def test_bad_images_are_refused_before_any_launch(spy, how, image, error, message):
    with pytest.raises(error, match=message):
        convert(how, image())
    assert spy == []


def liar(image, **attrs):
    """A device-array subclass over `image`'s memory that misreports what `attrs` name."""
    cls = type("Liar", (cp.ndarray,), dict(attrs, __slots__=()))
    return cls(image.shape, image.dtype, memptr=image.data, strides=image.strides)


@pytest.fixture
def recorded(monkeypatch):
    """Launches of the kernel, recorded and not run: a wrong launch must not write."""
    launches = []
    monkeypatch.setattr(G, "rgb_to_grayscale_kernel", lambda grid, block, args: launches.append(args))
    return launches


@pytest.mark.parametrize("converted", [(2, 2), (5,), (300, 300, 3), (8, 16, 1)])
def test_a_conversion_of_another_shape_is_refused_before_the_launch(recorded, converted):
    # The kernel indexes three channels of the checked height and width in the array it
    # is handed; whatever to_float32 returns must have exactly those sizes.
    image = cp.zeros((8, 16, 3), cp.uint8)
    lying = liar(image, astype=lambda self, *a, **k: cp.zeros(converted, cp.float32))
    with pytest.raises(ValueError, match=r"^rgb_to_grayscale\(\): to_float32 gave an array of another shape$"):
        G.rgb_to_grayscale(lying)
    assert recorded == []


@pytest.mark.parametrize("lie", [{"ndim": property(lambda self: 2)}, {"shape": property(lambda self: (2, 2, 3))},
                                 {"strides": property(lambda self: (0, 0, 0))}])
@pytest.mark.parametrize("dtype", [np.float32, np.uint8])
def test_bgr_swaps_the_memory_it_checked(rng, lie, dtype):
    bgr = (rng.random((8, 16, 3)) * (255 if dtype == np.uint8 else 1)).astype(dtype)
    lie = dict(lie, astype=lambda self, *a, **k: cp.zeros((2, 2), cp.float32))
    want = gray_reference(bgr[..., ::-1] / (255.0 if dtype == np.uint8 else 1.0))
    got = G.bgr_to_grayscale(liar(cp.asarray(bgr), **lie))
    assert type(got) is cp.ndarray
    np.testing.assert_allclose(got.get(), want, atol=1e-6)


def test_argument_count():
    with pytest.raises(TypeError, match=r"^rgb_to_grayscale\(\) takes exactly 1 positional argument \(2 given\)$"):
        G.rgb_to_grayscale(cp.zeros((1, 1, 3), cp.float32), 1)
