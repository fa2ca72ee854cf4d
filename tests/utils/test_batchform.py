"""Images to network batches and back, pixel-shift batches and their fusion, against
NumPy written from the definitions."""
import numpy as np
import pytest
import torch

from korbane._device import cp
import korbane.utils.batchform as BF
from korbane.transform.resize import INTER_AUTO, resize
from korbane.utils.batchform import (batch_to_images, guess_image_layout, image_to_batch, image_to_batch_pixelshift,
                                     images_to_batch, pixelshift_fuse)

MEAN_ERROR = "Mean must be a single value or a tuple of three values."


def device(a, dtype=np.float32):
    return cp.asarray(np.ascontiguousarray(a, dtype=dtype))


def host_image(h=6, w=9, c=3, seed=0):
    return np.random.default_rng(seed).uniform(0, 1, (h, w, c)).astype(np.float32)


def as_batch(hwc):
    """(H, W, C) to (1, C, H, W), from the definition of the batch order."""
    return np.ascontiguousarray(hwc.transpose(2, 0, 1))[None]


# ------------------------------------------------------------------ layout guessing

@pytest.mark.parametrize("shape, layout", [
    ((480, 640), "HW"), ((3, 480, 640), "CHW"), ((480, 640, 3), "HWC"), ((2, 64, 64), "CHW"), ((64, 64, 2), "HWC"),
    ((1, 3, 5), "CHW"), ((3, 5, 3), "ambiguous"), ((4, 4, 4), "ambiguous"), ((5, 5, 5), "ambiguous"),
    ((1, 3, 256, 256), "NCHW"), ((2, 256, 256, 3), "NHWC"), ((1, 3, 4, 4), "ambiguous"), ((4, 4, 4, 4), "ambiguous"),
    ((3,), "unsupported"), ((1, 1, 3, 8, 8), "unsupported"),
])
@pytest.mark.parametrize("make", [lambda s: cp.zeros(s, dtype=cp.uint8), lambda s: np.zeros(s, np.uint8),
                                  lambda s: torch.zeros(s, dtype=torch.uint8)], ids=["device", "numpy", "torch"])
def test_guess_image_layout(shape, layout, make):
    assert guess_image_layout(make(shape)) == layout


# ------------------------------------------------------------------ image_to_batch

def test_defaults_give_an_rgb_batch_of_a_bgr_image():
    image = host_image()
    got = image_to_batch(device(image))
    assert got.shape == (1, 3, 6, 9) and got.dtype == np.float32
    np.testing.assert_array_equal(got.get(), as_batch(image[..., ::-1]))


@pytest.mark.parametrize("mean", [0.5, (0.5,), (0.5, 0.5, 0.5), [0.5], np.array([0.5, 0.5, 0.5])])
@pytest.mark.parametrize("swap_rb", [True, False])
def test_mean_then_scale(mean, swap_rb):
    image = host_image()
    got = image_to_batch(device(image), scalefactor=2.5, mean=mean, swap_rb=swap_rb)
    channels = image[..., ::-1] if swap_rb else image
    np.testing.assert_allclose(got.get(), as_batch((channels - 0.5) * 2.5), rtol=1e-6)


def test_a_mean_of_three_values_meets_the_channels_after_the_exchange():
    image = host_image()
    got = image_to_batch(device(image), mean=(0.1, 0.2, 0.3)).get()
    np.testing.assert_allclose(got, as_batch(image[..., ::-1] - np.float32([0.1, 0.2, 0.3])), rtol=1e-6)


def test_mean_true_subtracts_one():
    image = host_image()
    np.testing.assert_allclose(image_to_batch(device(image), mean=True, swap_rb=False).get(), as_batch(image - 1))


@pytest.mark.parametrize("mean, error, message", [
    ((1, 2), ValueError, MEAN_ERROR), ((1, 2, 3, 4), ValueError, MEAN_ERROR), (np.float32(0.5), TypeError, "len"),
])
def test_bad_means_are_refused_and_the_image_is_kept(mean, error, message):
    image = host_image()
    dev = device(image)
    with pytest.raises(error, match=message):
        image_to_batch(dev, scalefactor=2.0, mean=mean, swap_rb=False)
    np.testing.assert_array_equal(dev.get(), image)


@pytest.mark.parametrize("function", [image_to_batch, images_to_batch, batch_to_images])
@pytest.mark.parametrize("scalefactor", [1, True, np.float32(1.0), "1"])
def test_scalefactor_must_be_exactly_a_float(function, scalefactor):
    with pytest.raises(TypeError, match=r"Argument 'scalefactor' has incorrect type \(expected float, got ") as e:
        function(cp.zeros((1, 3, 8, 8), dtype=cp.float32), scalefactor)
    if scalefactor == 1 and type(scalefactor) is int:
        assert str(e.value) == "Argument 'scalefactor' has incorrect type (expected float, got int)"


@pytest.mark.parametrize("size, shape", [(256, (1, 3, 256, 256)), ((320, 240), (1, 3, 240, 320)),
                                         ((5, 4), (1, 3, 4, 5))])
def test_size_resizes_to_width_by_height(size, shape):
    image = host_image()
    got = image_to_batch(device(image), size=size, swap_rb=False)
    assert got.shape == shape and got.dtype == np.float32
    dsize = (size, size) if isinstance(size, int) else size
    expected = resize(device(image), dsize=dsize, interpolation=INTER_AUTO).get()
    np.testing.assert_array_equal(got.get(), as_batch(expected))


def test_resize_of_an_integer_image_keeps_the_fractions_of_the_mean():
    image = (host_image() * 255).astype(np.uint8)
    got = image_to_batch(device(image, np.uint8), size=(9, 6), mean=0.25, swap_rb=False).get()
    resized = resize(device(image, np.uint8), dsize=(9, 6), interpolation=INTER_AUTO).get()
    np.testing.assert_allclose(got, as_batch(resized - 0.25), rtol=1e-6)


@pytest.mark.parametrize("layout", ["CHW", None])
def test_size_on_a_channels_first_image_resizes_each_plane(layout):
    chw = np.random.default_rng(4).uniform(0, 1, (3, 10, 12)).astype(np.float32)
    got = image_to_batch(device(chw), size=(7, 5), layout=layout)
    hwc = np.ascontiguousarray(chw.transpose(1, 2, 0))
    expected = image_to_batch(device(hwc), size=(7, 5), swap_rb=False)
    assert got.shape == (1, 3, 5, 7)
    np.testing.assert_array_equal(got.get(), expected.get())


def test_the_mean_of_a_channels_first_image_is_per_channel():
    chw = np.random.default_rng(5).uniform(0, 1, (3, 6, 7)).astype(np.float32)
    got = image_to_batch(device(chw), mean=(0.1, 0.2, 0.3), scalefactor=2.0, layout="CHW").get()
    np.testing.assert_allclose(got, ((chw - np.float32([0.1, 0.2, 0.3])[:, None, None]) * 2)[None], rtol=1e-6)


def test_nchw_is_passed_on_and_nhwc_is_only_transposed():
    batch = cp.zeros((2, 3, 8, 8), dtype=cp.float32)
    assert image_to_batch(batch, 2.0, 16, 0.5, True, "NCHW") is batch
    nhwc = np.random.default_rng(1).uniform(0, 1, (2, 6, 7, 3)).astype(np.float32)
    dev = device(nhwc)
    got = image_to_batch(dev, 2.0, 16, 0.5, True, "NHWC")
    np.testing.assert_array_equal(got.get(), nhwc.transpose(0, 3, 1, 2))
    np.testing.assert_array_equal(dev.get(), nhwc)


def test_without_resize_or_exchange_the_batch_is_a_view_of_the_changed_image():
    image = host_image()
    dev = device(image)
    got = image_to_batch(dev, scalefactor=2.0, swap_rb=False)
    np.testing.assert_allclose(dev.get(), image * 2)
    dev[0, 0, 0] = 100.0
    assert float(got[0, 0, 0, 0]) == 100.0


def test_a_channels_first_array_under_the_default_layout_is_read_channels_last():
    chw = np.random.default_rng(2).uniform(0, 1, (3, 6, 7)).astype(np.float32)
    got = image_to_batch(device(chw)).get()
    assert got.shape == (1, 7, 3, 6)
    np.testing.assert_array_equal(got, as_batch(chw[..., ::-1]))
    guessed = image_to_batch(device(chw), layout=None).get()
    np.testing.assert_array_equal(guessed, chw[None])


def test_a_grey_image_becomes_a_one_channel_batch():
    grey = np.random.default_rng(3).uniform(0, 1, (5, 7)).astype(np.float32)
    for layout in ("HW", None):
        np.testing.assert_array_equal(image_to_batch(device(grey), swap_rb=False, layout=layout).get(),
                                      grey[None, None])
    with pytest.raises(ValueError):
        image_to_batch(device(grey), mean=0.5, swap_rb=False, layout="HW")


@pytest.mark.parametrize("shape, layout, guessed", [((3, 5, 3), None, "ambiguous"), ((4, 4, 4), "guess", "ambiguous"),
                                                    ((2, 2, 2, 2, 2), 7, "unsupported")])
def test_unknown_layouts_are_refused_before_any_step(monkeypatch, shape, layout, guessed):
    calls = []
    monkeypatch.setattr(BF, "resize", lambda *a, **k: calls.append(a))
    image = np.ones(shape, np.float32)
    dev = device(image)
    with pytest.raises(ValueError, match=f"^Unsupported image layout: {guessed}$"):
        image_to_batch(dev, scalefactor=3.0, size=(4, 4), mean=0.5, swap_rb=False, layout=layout)
    assert calls == []
    np.testing.assert_array_equal(dev.get(), image)


@pytest.mark.parametrize("shape, layout", [((6, 9), "HWC"), ((6, 9, 3), "HW"), ((6, 9, 3), "NCHW"),
                                           ((1, 3, 6, 9), "CHW"), ((6, 9, 3), "NHWC")])
def test_a_given_layout_must_match_the_number_of_axes(shape, layout):
    image = np.ones(shape, np.float32)
    dev = device(image)
    with pytest.raises(ValueError, match=f"layout '{layout}' for an array of {len(shape)} axes"):
        image_to_batch(dev, scalefactor=3.0, mean=0.5, swap_rb=False, layout=layout)
    np.testing.assert_array_equal(dev.get(), image)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int32])
def test_an_integer_image_with_a_float_scale_is_refused_unchanged(dtype):
    image = np.arange(6 * 9 * 3).reshape(6, 9, 3).astype(dtype)
    dev = device(image, dtype)
    with pytest.raises(TypeError, match="cannot scale an image of dtype"):
        image_to_batch(dev, scalefactor=1 / 255, mean=10, swap_rb=False)
    np.testing.assert_array_equal(dev.get(), image)


def test_an_integer_image_takes_an_integer_mean_without_a_scale():
    image = np.full((6, 9, 3), 200, np.uint8)
    got = image_to_batch(device(image, np.uint8), mean=100.7, swap_rb=False)
    assert got.dtype == np.uint8
    np.testing.assert_array_equal(got.get(), as_batch(image - 100))


# ------------------------------------------------------------------ images_to_batch

def test_a_list_of_images_joins_along_the_batch_axis():
    images = [host_image(seed=s) for s in range(3)]
    got = images_to_batch([device(i) for i in images], scalefactor=0.5, mean=0.25)
    expected = np.concatenate([as_batch((i[..., ::-1] - 0.25) * 0.5) for i in images])
    assert got.shape == (3, 3, 6, 9)
    np.testing.assert_allclose(got.get(), expected, rtol=1e-6)
    assert images_to_batch([device(images[0])]).shape == (1, 3, 6, 9)


def test_an_element_that_is_a_batch_contributes_its_images():
    batch = np.random.default_rng(4).uniform(0, 1, (2, 3, 6, 9)).astype(np.float32)
    got = images_to_batch([device(host_image()), device(batch)], layout=None)
    assert got.shape == (3, 3, 6, 9)
    np.testing.assert_array_equal(got.get()[1:], batch)


def test_one_image_is_the_same_as_image_to_batch():
    image = host_image()
    np.testing.assert_array_equal(images_to_batch(device(image), mean=0.5).get(),
                                  image_to_batch(device(image), mean=0.5).get())
    with pytest.raises(AttributeError):
        images_to_batch((device(image), device(image)))


@pytest.mark.parametrize("second, error", [
    (np.ones((7, 9, 3), np.float32), "cannot join"), (np.ones((6, 9, 1), np.float32), "three channels"),
    (np.ones((3, 5, 3), np.float32), "Unsupported image layout: ambiguous"),
])
def test_a_failing_list_changes_no_image(second, error):
    first = host_image()
    devices = [device(first), device(second)]
    with pytest.raises(ValueError, match=error):
        images_to_batch(devices, scalefactor=4.0, mean=0.5, swap_rb=False, layout=None)
    np.testing.assert_array_equal(devices[0].get(), first)
    np.testing.assert_array_equal(devices[1].get(), second)


def test_a_boolean_image_later_in_the_list_refuses_the_mean_before_any_image_changes():
    first = host_image()
    devices = [device(first), cp.ones((6, 9, 3), dtype=cp.bool_)]
    with pytest.raises(TypeError, match="subtract a mean"):
        images_to_batch(devices, mean=0.5, swap_rb=False)
    np.testing.assert_array_equal(devices[0].get(), first)


def test_an_empty_list_is_refused():
    with pytest.raises(ValueError):
        images_to_batch([])


# ------------------------------------------------------------------ batch_to_images

def test_a_batch_splits_into_bgr_images():
    batch = np.random.default_rng(6).uniform(0, 1, (3, 3, 6, 9)).astype(np.float32)
    got = batch_to_images(device(batch))
    assert isinstance(got, list) and len(got) == 3
    for image, element in zip(got, batch):
        np.testing.assert_array_equal(image.get(), element.transpose(1, 2, 0)[..., ::-1])


def test_unscale_then_add_the_mean_in_the_exchanged_order():
    batch = np.random.default_rng(7).uniform(0, 1, (2, 3, 6, 9)).astype(np.float32)
    got = batch_to_images(device(batch), scalefactor=0.5, mean=(0.1, 0.2, 0.3))
    for image, element in zip(got, batch):
        expected = element.transpose(1, 2, 0)[..., ::-1] * np.float32(2.0) + np.float32([0.1, 0.2, 0.3])
        np.testing.assert_allclose(image.get(), expected, rtol=1e-6)


@pytest.mark.parametrize("mean", [None, 0.5, (0.3, 0.6, 0.3)])
def test_round_trip_restores_the_image(mean):
    image = host_image()
    batch = image_to_batch(device(image), scalefactor=0.25, mean=mean)
    back = batch_to_images(batch, scalefactor=0.25, mean=mean)[0]
    np.testing.assert_allclose(back.get(), image, rtol=1e-6, atol=1e-6)


def test_an_empty_batch_gives_an_empty_list_without_reading_the_mean():
    assert batch_to_images(cp.zeros((0, 3, 6, 9), dtype=cp.float32), mean=(1, 2)) == []


@pytest.mark.parametrize("kwargs, error", [
    (dict(scalefactor=0.0), ZeroDivisionError), (dict(scalefactor=2.0, mean=(1, 2)), ValueError),
    (dict(scalefactor=2.0, mean=0.5, layout="guess"), ValueError),
])
def test_refused_batches_are_not_divided(kwargs, error):
    batch = np.random.default_rng(8).uniform(0, 1, (2, 1, 6, 9)).astype(np.float32)
    dev = device(batch)
    with pytest.raises(error):
        batch_to_images(dev, swap_rb=False, **kwargs)
    np.testing.assert_array_equal(dev.get(), batch)


def test_a_three_axis_array_is_an_unsupported_batch():
    with pytest.raises(ValueError, match="^Unsupported image layout: CHW$"):
        batch_to_images(cp.zeros((3, 8, 8), dtype=cp.float32), layout="HWC")
    with pytest.raises(ValueError, match="layout 'NCHW' for an array of 3 axes"):
        batch_to_images(cp.zeros((3, 8, 8), dtype=cp.float32))


@pytest.mark.parametrize("layout", ["NCHW", "NHWC"])
def test_guessed_batches_give_channels_last_images(layout):
    nchw = np.random.default_rng(9).uniform(0, 1, (2, 3, 6, 9)).astype(np.float32)
    batch = nchw if layout == "NCHW" else nchw.transpose(0, 2, 3, 1)
    got = batch_to_images(device(batch), swap_rb=False, layout=None)
    for image, element in zip(got, nchw):
        assert image.shape == (6, 9, 3)
        np.testing.assert_array_equal(image.get(), element.transpose(1, 2, 0))


# ------------------------------------------------------------------ pixel-shift batches

def pixelshift_reference(image, dim):
    """Sub-image j * dim + i holds rows j, j + dim, ... and columns i, i + dim, ..."""
    h, w, c = image.shape
    out = np.empty((dim * dim, c, h // dim, w // dim), image.dtype)
    for j in range(dim):
        for i in range(dim):
            for y in range(h // dim):
                for x in range(w // dim):
                    out[j * dim + i, :, y, x] = image[j + y * dim, i + x * dim]
    return out


@pytest.mark.parametrize("h, w, dim", [(6, 9, 3), (4, 4, 2), (5, 7, 1), (8, 12, 4)])
def test_pixelshift_batch_holds_every_offset(h, w, dim):
    image = host_image(h, w)
    got = image_to_batch_pixelshift(device(image), dim, swap_rb=False)
    assert got.shape == (dim * dim, 3, h // dim, w // dim) and got.flags.c_contiguous
    np.testing.assert_array_equal(got.get(), pixelshift_reference(image, dim))


def test_pixelshift_of_a_4x4_image_at_dim_2():
    image = np.arange(16, dtype=np.float32).reshape(4, 4, 1)
    got = image_to_batch_pixelshift(device(image), 2, swap_rb=False).get()[:, 0]
    np.testing.assert_array_equal(got, [[[0, 2], [8, 10]], [[1, 3], [9, 11]], [[4, 6], [12, 14]], [[5, 7], [13, 15]]])


@pytest.mark.parametrize("mean", [0.5, (0.5,), (0.5, 0.5, 0.5)])
def test_pixelshift_normalises_swap_mean_scale(mean):
    image = host_image(4, 6)
    got = image_to_batch_pixelshift(device(image), 2, 3.0, mean).get()
    np.testing.assert_allclose(got, pixelshift_reference((image[..., ::-1] - 0.5) * 3, 2), rtol=1e-6)
    np.testing.assert_allclose(image_to_batch_pixelshift(device(image), 2, None, True, False).get(),
                               pixelshift_reference(image - 1, 2))


def test_pixelshift_without_swap_normalises_the_callers_image():
    image = host_image(4, 6)
    dev = device(image)
    image_to_batch_pixelshift(dev, 2, 2.0, 0.25, False)
    np.testing.assert_allclose(dev.get(), (image - 0.25) * 2, rtol=1e-6)


@pytest.mark.parametrize("image, kwargs, error, message", [
    (np.zeros((6, 8, 3)), dict(dim=4), ValueError, "^Image 6\u00d78 not divisible by dim=4$"),
    (np.zeros((6, 8)), dict(dim=0), ValueError, "^dim must be \u2265 1$"),
    (np.zeros((6, 8)), dict(dim=1), ValueError, "^need more than 2 values to unpack$"),
    (np.zeros((1, 6, 8, 3)), dict(dim=1), ValueError, r"^too many values to unpack \(expected 3\)$"),
    (np.zeros((4, 4, 3)), dict(dim=True), TypeError, r"Argument 'dim' has incorrect type \(expected int, got bool\)"),
    (np.zeros((4, 4, 3)), dict(dim=np.int64(2)), TypeError, "Argument 'dim'"),
    (np.zeros((4, 4, 3)), dict(dim=2, scalefactor=2), TypeError, "Argument 'scalefactor'"),
    (np.zeros((4, 4, 3)), dict(dim=2, mean=(0.1, 0.2)), ValueError, MEAN_ERROR),
])
def test_pixelshift_errors(image, kwargs, error, message):
    with pytest.raises(error, match=message):
        image_to_batch_pixelshift(device(image), **kwargs)


def test_pixelshift_refuses_an_integer_image_with_a_float_scale_unchanged():
    image = np.full((4, 4, 3), 9, np.uint8)
    dev = device(image, np.uint8)
    with pytest.raises(TypeError, match="cannot scale"):
        image_to_batch_pixelshift(dev, 2, 0.5, 1, False)
    np.testing.assert_array_equal(dev.get(), image)


@pytest.mark.parametrize("shape, dim, batch", [
    ((0, 6, 3), 3, (9, 3, 0, 2)),
    ((0, 0, 3), 1, (1, 3, 0, 0)),
    ((0, 0, 3), 2, (4, 3, 0, 0)),
    ((0, 0, 1), 7, (49, 1, 0, 0)),
    ((6, 4, 0), 2, (4, 0, 3, 2)),
])
@pytest.mark.parametrize("dtype", [np.float32, np.uint8])
def test_pixelshift_of_an_empty_image(shape, dim, batch, dtype):
    got = image_to_batch_pixelshift(cp.zeros(shape, dtype=dtype), dim)
    assert isinstance(got, cp.ndarray) and got.shape == batch and got.dtype == dtype


def test_pixelshift_of_an_empty_image_with_mean_and_scale():
    got = image_to_batch_pixelshift(cp.zeros((0, 0, 3), dtype=cp.float32), 5, 2.0, (0.1, 0.2, 0.3))
    assert got.shape == (25, 3, 0, 0) and got.dtype == cp.float32


@pytest.mark.parametrize("dim, printed", [
    # dim² sub-images of nothing: made one at a time, these would take hours.
    (100000, "(10000000000, 3, 0, 0) float32"),
    (1 << 32, "ValueError image_to_batch_pixelshift(): dim=4294967296 gives more sub-images than an array can index"),
])
def test_pixelshift_work_on_an_empty_image_is_bounded_by_the_image(run_isolated, dim, printed):
    done = run_isolated(f"""
from korbane._device import cp
from korbane.utils.batchform import image_to_batch_pixelshift
try:
    out = image_to_batch_pixelshift(cp.zeros((0, 0, 3), cp.float32), {dim})
    print(out.shape, out.dtype)
except ValueError as e:
    print("ValueError", e)
""", timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == printed


# ------------------------------------------------------------------ fusion

def fuse_reference(preds, acc, start_idx, dim):
    """Each prediction enlarged by repetition, shifted down and right by its offset
    with wrap-around, added to acc."""
    acc = acc.astype(np.float64).copy()
    _, c, h, w = preds.shape
    for k, pred in enumerate(preds):
        j, i = divmod(start_idx + k, dim)
        for y in range(h * dim):
            for x in range(w * dim):
                acc[:, y, x] += pred[:, ((y - j) % (h * dim)) // dim, ((x - i) % (w * dim)) // dim]
    return acc


@pytest.mark.parametrize("start_idx, count", [(0, 1), (8, 1), (0, 9), (3, 4)])
def test_fuse_adds_shifted_enlargements_and_counts_them(start_idx, count):
    dim = 3
    preds = np.random.default_rng(start_idx).uniform(0, 1, (count, 2, 2, 3)).astype(np.float32)
    acc0 = np.random.default_rng(1).uniform(0, 1, (2, 6, 9)).astype(np.float32)
    acc, hits = device(acc0), cp.zeros((6, 9), dtype=cp.int32)
    assert pixelshift_fuse(device(preds), acc, hits, start_idx, dim) is None
    np.testing.assert_allclose(acc.get(), fuse_reference(preds, acc0, start_idx, dim), rtol=1e-6)
    assert (hits.get() == count).all()


def test_the_last_offset_wraps_into_the_top_rows_and_left_columns():
    dim = 2
    pred = np.arange(6, dtype=np.float32).reshape(1, 1, 2, 3)
    acc = cp.zeros((1, 4, 6), dtype=cp.float32)
    pixelshift_fuse(device(pred), acc, cp.zeros((1,), dtype=cp.float32), 3, dim)
    got = acc.get()[0]
    assert got[0, 0] == pred[0, 0, -1, -1]
    np.testing.assert_array_equal(got[1:3, 1:3], [[0, 0], [0, 0]])
    np.testing.assert_array_equal(got[0, 1:], [3, 3, 4, 4, 5])


def test_two_chunks_of_sixteen_at_dim_8_count_thirty_two():
    preds = np.random.default_rng(2).uniform(0, 1, (16, 1, 2, 2)).astype(np.float32)
    acc, hits = cp.zeros((1, 16, 16), dtype=cp.float32), cp.zeros((16, 16), dtype=cp.float32)
    pixelshift_fuse(device(preds), acc, hits, 0, 8)
    pixelshift_fuse(device(preds), acc, hits, 16, 8)
    assert (hits.get() == 32).all()
    expected = fuse_reference(preds, np.zeros((1, 16, 16)), 0, 8)
    np.testing.assert_allclose(acc.get(), fuse_reference(preds, expected, 16, 8), rtol=1e-6)


def test_fusing_every_offset_of_a_pixelshift_batch_restores_a_flat_image():
    flat = np.full((6, 9, 3), 0.375, np.float32)
    batch = image_to_batch_pixelshift(device(flat), 3, swap_rb=False)
    acc, hits = cp.zeros((3, 6, 9), dtype=cp.float32), cp.zeros((3, 6, 9), dtype=cp.float32)
    pixelshift_fuse(batch, acc, hits, 0, 3)
    np.testing.assert_allclose((acc / hits).get(), flat.transpose(2, 0, 1))


@pytest.mark.parametrize("dim", [0, -1, 4])
def test_no_predictions_change_nothing(dim):
    acc, hits = cp.ones((3, 4, 4), dtype=cp.float32), cp.zeros((1,), dtype=cp.int32)
    pixelshift_fuse(cp.zeros((0, 3, 1, 1), dtype=cp.float32), acc, hits, 0, dim)
    assert (acc.get() == 1).all() and (hits.get() == 0).all()


def test_empty_sub_images_fuse_without_error():
    acc, hits = cp.zeros((3, 0, 0), dtype=cp.float32), cp.zeros((2,), dtype=cp.int32)
    pixelshift_fuse(cp.zeros((2, 3, 0, 0), dtype=cp.float32), acc, hits, 0, 2)
    assert acc.shape == (3, 0, 0) and (hits.get() == 2).all()


@pytest.mark.parametrize("hits, error", [
    (0, TypeError), (np.zeros(1, np.int32), TypeError), ((0,), TypeError), ("bool", TypeError),
])
def test_hits_that_cannot_be_raised_in_place_are_refused_unchanged(hits, error):
    if isinstance(hits, str):
        hits = cp.zeros((4, 6), dtype=cp.bool_)
    acc0 = np.zeros((1, 4, 6), np.float32)
    acc = device(acc0)
    with pytest.raises(error, match="hits"):
        pixelshift_fuse(cp.ones((2, 1, 2, 3), dtype=cp.float32), acc, hits, 0, 2)
    np.testing.assert_array_equal(acc.get(), acc0)


@pytest.mark.parametrize("acc", [np.zeros((1, 4, 6), np.float32), "int"])
def test_acc_must_be_a_float_device_array(acc):
    if isinstance(acc, str):
        acc = cp.zeros((1, 4, 6), dtype=cp.int32)
    hits = cp.zeros((1,), dtype=cp.int32)
    with pytest.raises(TypeError, match="acc"):
        pixelshift_fuse(cp.ones((1, 1, 2, 3), dtype=cp.float32), acc, hits, 0, 2)
    assert int(hits[0]) == 0


@pytest.mark.parametrize("start_idx, count, dim, message", [
    (-1, 1, 2, "sub-image numbers -1 to -1 lie outside 0 to 3"), (3, 2, 2, "sub-image numbers 3 to 4"),
    (0, 5, 2, "outside 0 to 3"), (0, 1, 0, "^dim must be \u2265 1$"), (0, 1, -2, "^dim must be \u2265 1$"),
])
def test_sub_image_numbers_outside_the_grid_are_refused_unchanged(start_idx, count, dim, message):
    acc, hits = cp.zeros((1, 4, 6), dtype=cp.float32), cp.zeros((1,), dtype=cp.int32)
    with pytest.raises(ValueError, match=message):
        pixelshift_fuse(cp.ones((count, 1, 2, 3), dtype=cp.float32), acc, hits, start_idx, dim)
    assert (acc.get() == 0).all() and int(hits[0]) == 0


def test_sub_image_numbers_past_the_largest_index_are_refused_unchanged():
    """start_idx + k past the largest integer must not wrap round to a number inside the grid."""
    acc, hits = cp.zeros((1, 4, 6), dtype=cp.float32), cp.zeros((1,), dtype=cp.int32)
    with pytest.raises(ValueError, match=f"sub-image numbers {2**63 - 1} to {2**63} lie outside 0 to 3"):
        pixelshift_fuse(cp.ones((2, 1, 2, 3), dtype=cp.float32), acc, hits, 2**63 - 1, 2)
    assert (acc.get() == 0).all() and int(hits[0]) == 0


@pytest.mark.parametrize("name, args", [("start_idx", (True, 2)), ("dim", (0, 2.0))])
def test_fuse_integers_must_be_exactly_int(name, args):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        pixelshift_fuse(cp.zeros((0, 1, 1, 1), dtype=cp.float32), cp.zeros(1, dtype=cp.float32),
                        cp.zeros(1, dtype=cp.float32), *args)


# ------------------------------------------------------------------ the module

SCALE = "scalefactor: 'float | None' = None"
MEAN = "mean: 'float | tuple[float, float, float] | None' = None"


@pytest.mark.parametrize("name, signature", [
    ("guess_image_layout", "(image: 'cp.ndarray') -> 'Layout'"),
    ("batch_to_images", f"(batch: 'cp.ndarray', {SCALE}, {MEAN}, swap_rb: 'bool' = True, layout: 'Layout' = 'NCHW')"
                        " -> 'list[cp.ndarray]'"),
    ("image_to_batch", f"(image: 'cp.ndarray', {SCALE}, size: 'int | tuple[int, int] | None' = None, {MEAN}, "
                       "swap_rb: 'bool' = True, layout: 'Layout' = 'HWC') -> 'cp.ndarray'"),
    ("images_to_batch", f"(images: 'cp.ndarray | list[cp.ndarray]', {SCALE}, size: 'int | tuple[int, int] | None'"
                        f" = None, {MEAN}, swap_rb: 'bool' = True, layout: 'Layout' = 'HWC') -> 'cp.ndarray'"),
    ("image_to_batch_pixelshift", f"(image: 'cp.ndarray', dim: 'int' = 4, {SCALE}, {MEAN}, swap_rb: 'bool' = True)"
                                  " -> 'cp.ndarray'"),
    ("pixelshift_fuse", "(preds: 'cp.ndarray', acc: 'cp.ndarray', hits: 'cp.ndarray', start_idx: 'int', dim: 'int')"
                        " -> 'None'"),
])
def test_signatures(name, signature):
    import inspect

    assert str(inspect.signature(getattr(BF, name))) == signature


def test_layout_names_the_seven_layouts():
    import typing

    assert typing.get_args(BF.Layout) == ("HW", "HWC", "CHW", "NHWC", "NCHW", "ambiguous", "unsupported")


def test_functions_use_the_module_resize_at_each_call(monkeypatch):
    calls = []

    def spy(*args, **kwargs):
        calls.append(kwargs)
        return resize(*args, **kwargs)

    monkeypatch.setattr(BF, "resize", spy)
    image_to_batch(device(host_image()), size=4)
    assert calls == [dict(dsize=(4, 4), interpolation=INTER_AUTO)]


@pytest.mark.parametrize("call", [
    lambda: image_to_batch(device(host_image()), layout=None),
    lambda: images_to_batch([device(host_image())], layout=None),
    lambda: batch_to_images(device(np.zeros((2, 3, 6, 9))), layout=None),
], ids=["image_to_batch", "images_to_batch", "batch_to_images"])
def test_functions_guess_through_the_module_guess_image_layout(monkeypatch, call):
    seen = []

    def spy(image):
        seen.append(image.shape)
        return "unsupported"

    monkeypatch.setattr(BF, "guess_image_layout", spy)
    with pytest.raises(ValueError, match="^Unsupported image layout: unsupported$"):
        call()
    assert len(seen) == 1
