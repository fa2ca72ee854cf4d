import errno
import os
import signal
import stat
import struct

import cv2
import Imath
import numpy as np
import OpenEXR
import pytest
import torch

from korbane._device import cp
import korbane.io.picsave as P
from korbane.io.picsave import picsave


@pytest.fixture
def rng():
    return np.random.default_rng(5)


def smooth_bgr(rng, h=37, w=52):
    """A float image with structure, so lossy codecs have something to lose."""
    y, x = np.mgrid[0:h, 0:w] / max(h, w)
    planes = [0.5 + 0.4 * np.sin(6 * x + 3 * y), 0.5 + 0.4 * np.cos(5 * y - 2 * x), x * y]
    noisy = np.stack(planes, -1) + rng.normal(0, 0.02, (h, w, 3))
    return np.clip(noisy, 0, 1).astype(np.float32)


def full_scale(image, top):
    """Integer full-scale values of a 0..1 float image, from the definition."""
    return np.rint(np.clip(image.astype(np.float64), 0, 1) * top)


def read(path):
    return cv2.imread(str(path), cv2.IMREAD_UNCHANGED)


def assert_near(got, expected, atol):
    # The library scales in float32, the reference in float64: a tie may round either way.
    assert got.shape == expected.shape
    assert np.abs(got.astype(np.float64) - expected).max() <= atol


def tiff_compression(path):
    """The Compression tag (259) of the first image of a TIFF file."""
    data = path.read_bytes()
    order = {b"II": "<", b"MM": ">"}[data[:2]]
    (ifd,) = struct.unpack_from(order + "I", data, 4)
    (count,) = struct.unpack_from(order + "H", data, ifd)
    for i in range(count):
        tag, kind, _, value = struct.unpack_from(order + "HHI4s", data, ifd + 2 + 12 * i)
        if tag == 259:
            return struct.unpack_from(order + "H", value)[0]
    return 1  # the TIFF default: no compression


def exr_planes(path):
    exr = OpenEXR.File(str(path), separate_channels=True)
    return exr.header(), {name: channel.pixels for name, channel in exr.channels().items()}


# ------------------------------------------------------------------ OpenCV formats and their parameter


@pytest.mark.parametrize(
    "ext, param, flag, value",
    [
        (".jpg", -1, cv2.IMWRITE_JPEG_QUALITY, 100),
        (".jpg", 80, cv2.IMWRITE_JPEG_QUALITY, 80),
        (".jpeg", -1, cv2.IMWRITE_JPEG_QUALITY, 100),
        (".jpeg", 7, cv2.IMWRITE_JPEG_QUALITY, 7),
        (".png", -1, cv2.IMWRITE_PNG_COMPRESSION, 3),
        (".png", 9, cv2.IMWRITE_PNG_COMPRESSION, 9),
        (".png", 0, cv2.IMWRITE_PNG_COMPRESSION, 0),
        (".tif", -1, cv2.IMWRITE_TIFF_COMPRESSION, 5),
        (".tiff", -1, cv2.IMWRITE_TIFF_COMPRESSION, 5),
        (".tif", 1, cv2.IMWRITE_TIFF_COMPRESSION, 1),
        (".tiff", 8, cv2.IMWRITE_TIFF_COMPRESSION, 8),
    ],
)
def test_uint8_file_is_what_opencv_writes_with_the_parameter(tmp_path, rng, ext, param, flag, value):
    image = np.rint(smooth_bgr(rng) * 255).astype(np.uint8)
    target = tmp_path / f"out{ext}"
    assert picsave(str(target), image, param) is None
    ok, reference = cv2.imencode(ext, image, [flag, value])
    assert ok and target.read_bytes() == reference.tobytes()


def test_jpeg_quality_orders_size_and_error(tmp_path, rng):
    image = smooth_bgr(rng, 96, 128)
    reference = full_scale(image, 255)
    sizes, errors = {}, {}
    for quality in [-1, 90, 50, 10]:
        target = tmp_path / f"q{quality}.jpg"
        picsave(str(target), image, quality)
        sizes[quality] = target.stat().st_size
        errors[quality] = np.abs(read(target).astype(np.float64) - reference).mean()
    assert sizes[-1] > sizes[90] > sizes[50] > sizes[10]
    assert errors[-1] < errors[90] < errors[50] < errors[10]


def test_png_compression_level_orders_size(tmp_path, rng):
    image = smooth_bgr(rng, 96, 128)
    sizes = {}
    for level in [0, -1, 9]:
        target = tmp_path / f"c{level}.png"
        picsave(str(target), image, level)
        sizes[level] = target.stat().st_size
        assert_near(read(target), full_scale(image, 65535), 1)
    assert sizes[0] > sizes[-1] >= sizes[9]


@pytest.mark.parametrize("ext, param, tag", [(".tif", -1, 5), (".tiff", -1, 5), (".tif", 1, 1), (".tiff", 32946, 32946)])
def test_tiff_compression_tag(tmp_path, rng, ext, param, tag):
    image = smooth_bgr(rng)
    target = tmp_path / f"out{ext}"
    picsave(str(target), image, param)
    assert tiff_compression(target) == tag
    assert_near(read(target), full_scale(image, 65535), 1)


@pytest.mark.parametrize(
    "ext, dtype, stored",
    [
        (".png", np.uint8, np.uint8), (".png", np.float32, np.uint16), (".png", np.float16, np.uint16),
        (".png", np.uint16, np.uint16), (".png", np.float64, np.uint16),
        (".tif", np.uint8, np.uint8), (".tiff", np.float32, np.uint16), (".tif", np.uint16, np.uint16),
        (".jpg", np.float32, np.uint8), (".jpeg", np.uint16, np.uint8), (".jpg", np.uint8, np.uint8),
    ],
)
def test_element_type_written(tmp_path, rng, ext, dtype, stored):
    source = smooth_bgr(rng)
    if dtype == np.uint8:
        image = full_scale(source, 255).astype(np.uint8)
    elif dtype == np.uint16:
        image = full_scale(source, 65535).astype(np.uint16)
    else:
        image = source.astype(dtype)
    target = tmp_path / f"out{ext}"
    picsave(str(target), image)
    back = read(target)
    assert back.dtype == stored and back.shape == image.shape
    expected = full_scale(image.astype(np.float64) / (np.iinfo(dtype).max if dtype in (np.uint8, np.uint16) else 1),
                          np.iinfo(stored).max)
    if ext in (".jpg", ".jpeg"):  # lossy even at quality 100 (chroma subsampling)
        assert np.abs(back - expected).mean() < 4
    else:
        assert_near(back, expected, 0 if dtype in (np.uint8, np.uint16) else 1)


@pytest.mark.parametrize("ext", [".png", ".jpg", ".tif", ".bmp", ".PNG"])
def test_rgb_input_is_swapped_to_bgr_and_left_untouched(tmp_path, rng, ext):
    bgr = np.rint(smooth_bgr(rng) * 255).astype(np.uint8)
    rgb = np.ascontiguousarray(bgr[..., ::-1])
    snapshot = rgb.copy()
    picsave(str(tmp_path / f"bgr{ext}"), bgr)
    picsave(str(tmp_path / f"rgb{ext}"), rgb, is_rgb=True)
    assert (tmp_path / f"rgb{ext}").read_bytes() == (tmp_path / f"bgr{ext}").read_bytes()
    np.testing.assert_array_equal(rgb, snapshot)


@pytest.mark.parametrize("truth, swapped", [(1, True), ("yes", True), (None, False), (0, False)])
def test_is_rgb_is_taken_for_its_truth(tmp_path, rng, truth, swapped):
    image = np.rint(smooth_bgr(rng) * 255).astype(np.uint8)
    picsave(str(tmp_path / "out.png"), image, -1, truth)
    np.testing.assert_array_equal(read(tmp_path / "out.png"), image[..., ::-1] if swapped else image)


@pytest.mark.parametrize("name", ["out.bmp", "OUT.BMP", "out.webp"])
def test_other_extensions_go_to_opencv_unconverted_without_parameters(tmp_path, rng, name):
    image = np.rint(smooth_bgr(rng) * 255).astype(np.uint8)
    target = tmp_path / name
    picsave(str(target), image, 10)
    ok, reference = cv2.imencode(target.suffix, image)
    assert ok and target.read_bytes() == reference.tobytes()


@pytest.mark.parametrize("name, reader", [
    ("a.PNG", lambda p: cv2.imread(p, cv2.IMREAD_UNCHANGED)),
    ("a.Tif", lambda p: cv2.imread(p, cv2.IMREAD_UNCHANGED)),
    ("a.JPG", lambda p: cv2.imread(p, cv2.IMREAD_UNCHANGED)),
])
def test_extensions_match_case_insensitively(tmp_path, rng, name, reader):
    # A float image is scaled to the format's integers as for the lower-case name.
    image = smooth_bgr(rng)
    picsave(str(tmp_path / name), image)
    picsave(str(tmp_path / name.lower()), image)
    got, want = reader(str(tmp_path / name)), reader(str(tmp_path / name.lower()))
    assert got.dtype == want.dtype and got.max() > 100
    np.testing.assert_array_equal(got, want)


@pytest.fixture
def opencv_spy(monkeypatch):
    """Keeps what reaches cv2.imencode and cv2.imwrite, which still do their work."""
    calls = []

    class Recorder:
        def __getattr__(self, name):
            return getattr(cv2, name)

        def imencode(self, *args, **kwargs):
            calls.append(("imencode", args, kwargs))
            return cv2.imencode(*args, **kwargs)

        def imwrite(self, *args, **kwargs):
            calls.append(("imwrite", args, kwargs))
            return cv2.imwrite(*args, **kwargs)

    monkeypatch.setattr(P, "cv2", Recorder())
    return calls


@pytest.mark.parametrize(
    "name, param, options",
    [
        ("out.jpg", -1, [cv2.IMWRITE_JPEG_QUALITY, 100]),
        ("out.png", 12, [cv2.IMWRITE_PNG_COMPRESSION, 12]),
        ("out.tiff", -7, [cv2.IMWRITE_TIFF_COMPRESSION, -7]),
        ("out.PNG", 4, [cv2.IMWRITE_PNG_COMPRESSION, 4]),
        ("out.JPEG", -1, [cv2.IMWRITE_JPEG_QUALITY, 100]),
        ("out.webp", 50, []),
    ],
)
def test_options_and_image_handed_to_opencv(tmp_path, rng, opencv_spy, name, param, options):
    image = smooth_bgr(rng)
    target = tmp_path / name
    picsave(str(target), image, param)
    # The encoder is named by the extension of the caller's path itself.
    [(function, (extension, written, given), kwargs)] = opencv_spy
    assert function == "imencode" and extension == os.path.splitext(name)[1].lower() and kwargs == {}
    assert type(given) is list and given == options and all(type(v) is int for v in given)
    if options:
        assert written.dtype != np.float32
    else:  # outside the table nothing is converted
        assert written is image
    assert os.listdir(tmp_path) == [name]


def test_last_extension_decides(tmp_path, rng):
    image = smooth_bgr(rng)
    target = tmp_path / "frames.tar.png"
    picsave(str(target), image)
    assert_near(read(target), full_scale(image, 65535), 1)


@pytest.mark.parametrize("name", ["noextension", ".hidden", ".png", ".tif", "dir.d/noextension", "dir.d/.jpg"])
def test_empty_extension_is_opencvs_error(tmp_path, rng, name):
    # A name that is only a suffix has none: OpenCV is not left to find one in it.
    (tmp_path / "dir.d").mkdir()
    with pytest.raises(cv2.error):
        picsave(str(tmp_path / name), np.full((6, 7, 3), 0.5, np.float32))
    assert not (tmp_path / name).exists()
    assert os.listdir(tmp_path) == ["dir.d"] and os.listdir(tmp_path / "dir.d") == []


@pytest.mark.parametrize("name", ["a.png ", "b.png\t", "c.png~", "d.jpg-1", "e.PNG\u00a0", "f.tif\u00e9", "g.exr "])
def test_an_extension_opencv_would_read_as_another_is_refused(tmp_path, name):
    # OpenCV reads the letters and digits after the dot and stops at anything else:
    # "a.png " would be a PNG of the float image unconverted, all black.
    target = tmp_path / name
    target.write_bytes(EARLIER)
    with pytest.raises(ValueError, match="cannot tell the format of"):
        picsave(str(target), np.full((6, 7, 3), 0.5, np.float32))
    assert target.read_bytes() == EARLIER and os.listdir(tmp_path) == [name]


@pytest.mark.parametrize("link_ext, real_name", [
    (".png", "photo.jpg"), (".jpg", "photo.png"), (".tiff", "photo.bmp"), (".png", "photo"),
    (".hdr", "photo.png"), (".hdr", "f" * 251 + ".png"), (".exr", "photo.tif"),
])
def test_through_a_link_the_file_pointed_to_is_written_in_the_format_of_the_callers_name(tmp_path, rng, link_ext,
                                                                                         real_name):
    image = smooth_bgr(rng)
    real = tmp_path / real_name
    real.write_bytes(EARLIER)
    link = tmp_path / f"link{link_ext}"
    link.symlink_to(real.name)
    picsave(str(link), image)
    direct = tmp_path / f"direct{link_ext}"
    picsave(str(direct), image)
    assert link.is_symlink() and real.read_bytes() == direct.read_bytes()
    assert sorted(os.listdir(tmp_path)) == sorted([link.name, real.name, direct.name])


@pytest.mark.parametrize("name", ["missing/out.png", "missing/out.jpg", "missing/out.bmp"])
def test_write_that_opencv_refuses_raises(tmp_path, rng, name):
    target = tmp_path / name
    with pytest.raises(OSError, match="could not write the image file"):
        picsave(str(target), smooth_bgr(rng))
    assert not target.exists() and not target.parent.exists()


# ------------------------------------------------------------------ shapes

EARLIER = b"earlier frame"


@pytest.mark.parametrize("ext", [".bmp", ".pfm", ".png", ".jpg", ".exr"])
@pytest.mark.parametrize("shape", [(2, 6, 5, 3), (6, 5, 2), (6, 5, 5), (6,), ()])
def test_a_shape_no_image_file_holds_is_refused_before_the_file_is_touched(tmp_path, ext, shape):
    # OpenCV "writes" a (2, 6, 5, 3) array as a .bmp or .pfm that nothing reads back.
    target = tmp_path / f"keep{ext}"
    target.write_bytes(EARLIER)
    with pytest.raises(ValueError, match=r"cannot write an image of shape"):
        picsave(str(target), np.full(shape, 0.5, np.float32))
    assert target.read_bytes() == EARLIER
    assert os.listdir(tmp_path) == [target.name]


@pytest.mark.parametrize("ext", [".bmp", ".png"])
def test_a_device_array_of_such_a_shape_is_refused(tmp_path, ext):
    target = tmp_path / f"keep{ext}"
    target.write_bytes(EARLIER)
    with pytest.raises(ValueError, match=r"shape \(2, 6, 5, 3\)"):
        picsave(str(target), cp.zeros((2, 6, 5, 3), cp.uint8))
    assert target.read_bytes() == EARLIER


@pytest.mark.parametrize("ext, options", [(".bmp", []), (".png", [cv2.IMWRITE_PNG_COMPRESSION, 3])])
@pytest.mark.parametrize("shape", [(6, 5), (6, 5, 1), (6, 5, 3), (6, 5, 4)])
def test_every_shape_an_image_file_holds_is_written(tmp_path, rng, ext, options, shape):
    image = rng.integers(0, 256, shape, dtype=np.uint8)
    target = tmp_path / f"out{ext}"
    picsave(str(target), image)
    ok, reference = cv2.imencode(ext, image, options)
    assert ok and target.read_bytes() == reference.tobytes()


# ------------------------------------------------------------------ sources moved to the host


@pytest.mark.parametrize("kind", ["cupy", "tensor_chw", "tensor_nchw"])
def test_device_arrays_and_tensors_are_written(tmp_path, rng, kind):
    image = smooth_bgr(rng)
    chw = np.ascontiguousarray(image.transpose(2, 0, 1))
    source = {
        "cupy": lambda: cp.asarray(image),
        "tensor_chw": lambda: torch.from_numpy(chw),
        "tensor_nchw": lambda: torch.from_numpy(chw[None]),
    }[kind]()
    picsave(str(tmp_path / "out.png"), source)
    assert_near(read(tmp_path / "out.png"), full_scale(image, 65535), 1)


# ------------------------------------------------------------------ OpenEXR


@pytest.fixture
def exr_spy(monkeypatch):
    """Keeps the header and planes handed to the OpenEXR writer, which still writes."""
    seen = {}

    class Writer:
        def __init__(self, path, header):
            seen["header"] = dict(header)
            self._real = OpenEXR.OutputFile(path, header)

        def writePixels(self, planes):
            seen["planes"] = dict(planes)
            return self._real.writePixels(planes)

    class Binding:
        Header = staticmethod(OpenEXR.Header)
        OutputFile = Writer

    monkeypatch.setattr(P, "OpenEXR", Binding)
    return seen


@pytest.mark.parametrize("param, level", [(-1, 1.0), (45, 45.0), (0, 0.0), (250, 250.0)])
def test_exr_header(tmp_path, rng, param, level):
    target = tmp_path / "out.exr"
    picsave(str(target), smooth_bgr(rng), param)
    header, planes = exr_planes(target)
    assert header["compression"] == OpenEXR.DWAA_COMPRESSION
    assert header["dwaCompressionLevel"] == level and type(header["dwaCompressionLevel"]) is float
    assert sorted(planes) == ["B", "G", "R"]
    legacy = OpenEXR.InputFile(str(target)).header()
    assert {name: str(c.type) for name, c in legacy["channels"].items()} == {"R": "HALF", "G": "HALF", "B": "HALF"}
    assert legacy["dataWindow"].max.x == 51 and legacy["dataWindow"].max.y == 36


@pytest.mark.parametrize(
    "is_rgb, channels, order",
    [(False, 3, [2, 1, 0]), (True, 3, [0, 1, 2]), (True, 4, [0, 1, 2]), (False, 4, [2, 1, 0])],
)
def test_exr_planes(tmp_path, rng, exr_spy, is_rgb, channels, order):
    image = rng.random((13, 22, channels), dtype=np.float32)
    snapshot = image.copy()
    target = tmp_path / "out.exr"
    picsave(str(target), image, -1, is_rgb)
    planes = exr_spy["planes"]
    assert list(planes) == ["R", "G", "B"]
    for name, index in zip("RGB", order):
        assert planes[name] == image[:, :, index].astype(np.float16).tobytes()
    assert list(exr_spy["header"]["channels"]) == ["R", "G", "B"]
    np.testing.assert_array_equal(image, snapshot)
    # DWA is lossy for colour channels; the file must still hold the planes.
    _, stored = exr_planes(target)
    for name, index in zip("RGB", order):
        assert stored[name].dtype == np.float16 and stored[name].shape == (13, 22)
        assert np.abs(stored[name].astype(np.float32) - image[:, :, index]).mean() < 0.02


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float64])
def test_exr_converts_to_half_floats_in_unit_range(tmp_path, rng, exr_spy, dtype):
    unit = rng.random((9, 14, 3))
    image = (np.rint(unit * np.iinfo(dtype).max).astype(dtype) if dtype != np.float64 else unit)
    picsave(str(tmp_path / "out.exr"), image, is_rgb=True)
    expected = image.astype(np.float64) / (np.iinfo(dtype).max if dtype != np.float64 else 1)
    got = np.frombuffer(exr_spy["planes"]["G"], np.float16).reshape(9, 14)
    np.testing.assert_allclose(got, expected[:, :, 1], atol=1e-3)


def test_exr_from_device_array(tmp_path, rng, exr_spy):
    image = rng.random((11, 6, 3), dtype=np.float32)
    picsave(str(tmp_path / "out.exr"), cp.asarray(image))
    assert exr_spy["planes"]["R"] == image[:, :, 2].astype(np.float16).tobytes()


@pytest.mark.parametrize(
    "image, error",
    [
        (np.full((8, 9), 0.5, np.float32), IndexError),  # grey
        (np.full((8, 9, 1), 0.5, np.float32), IndexError),  # one channel
        (np.full((8, 9, 2), 0.5, np.float32), ValueError),  # two channels: no image file holds them
        (np.full((0, 9, 3), 0.5, np.float32), ValueError),  # no rows
        (np.full((8, 0, 3), 0.5, np.float32), ValueError),  # no columns
    ],
)
def test_exr_failure_leaves_an_existing_file_intact(tmp_path, image, error):
    target = tmp_path / "keep.exr"
    target.write_bytes(b"earlier frame")
    with pytest.raises(error):
        picsave(str(target), image)
    assert target.read_bytes() == b"earlier frame"


def test_exr_level_too_large_for_a_float(tmp_path, rng):
    target = tmp_path / "keep.exr"
    target.write_bytes(b"earlier frame")
    with pytest.raises(OverflowError):
        picsave(str(target), smooth_bgr(rng), 10**400)
    assert target.read_bytes() == b"earlier frame"


def test_exr_unopenable_path_is_the_bindings_error(tmp_path, rng):
    with pytest.raises(OSError):
        picsave(str(tmp_path / "missing" / "out.exr"), smooth_bgr(rng))


# ------------------------------------------------------------------ arguments


@pytest.mark.parametrize(
    "args",
    [
        (b"out.png", np.zeros((2, 2, 3), np.uint8)),
        (None, np.zeros((2, 2, 3), np.uint8)),
        ("out.png", np.zeros((2, 2, 3), np.uint8), True),
        ("out.png", np.zeros((2, 2, 3), np.uint8), None),
        ("out.png", np.zeros((2, 2, 3), np.uint8), 3.0),
        ("out.png",),
        ("out.png", np.zeros((2, 2, 3), np.uint8), -1, False, 0),
    ],
)
def test_argument_errors_before_any_work(tmp_path, monkeypatch, args):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(P, "cv2", None)
    with pytest.raises(TypeError):
        picsave(*args)
    assert list(tmp_path.iterdir()) == []


def test_keywords(tmp_path, rng):
    image = np.rint(smooth_bgr(rng) * 255).astype(np.uint8)
    picsave(image=image[..., ::-1], is_rgb=True, param=0, output_path=str(tmp_path / "out.png"))
    ok, reference = cv2.imencode(".png", image, [cv2.IMWRITE_PNG_COMPRESSION, 0])
    assert (tmp_path / "out.png").read_bytes() == reference.tobytes()


# ------------------------------------------------------------------ names the libraries cannot take


def test_undecodable_path_is_refused_before_any_library_sees_it(run_isolated, tmp_path):
    # OpenCV and OpenEXR crash the process on a lone surrogate, which os.fsdecode
    # makes of a file name that is not UTF-8.
    script = f"""
import os, numpy as np
from korbane.io.picsave import picsave
image = np.zeros((4, 5, 3), np.uint8)
for ext in (".png", ".exr", ".jpg", ".bmp"):
    path = os.path.join({str(tmp_path)!r}, os.fsdecode(b"caf\\xe9") + ext)
    try:
        picsave(path, image)
    except ValueError as e:
        print(ext, "ValueError", "lone surrogate" in str(e))
"""
    done = run_isolated(script)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n") == [f"{ext} ValueError True" for ext in (".png", ".exr", ".jpg", ".bmp")] + [""]
    assert list(tmp_path.iterdir()) == []


def test_link_to_an_undecodable_name_is_refused_before_any_library_sees_it(run_isolated, tmp_path):
    # The file is written through a symbolic link under the name it points to, which
    # need not be UTF-8 even when the link's own name is.
    script = f"""
import os, numpy as np
from korbane.io.picsave import picsave
folder = os.fsencode({str(tmp_path)!r})
for ext in (".png", ".exr"):
    link = os.path.join({str(tmp_path)!r}, "link" + ext)
    os.symlink(os.path.join(folder, b"caf\\xe9" + ext.encode()), link)
    try:
        picsave(link, np.zeros((4, 5, 3), np.uint8))
    except ValueError as e:
        print(ext, "ValueError", "lone surrogate (U+DCE9)" in str(e))
"""
    done = run_isolated(script)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n") == [".png ValueError True", ".exr ValueError True", ""]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["link.exr", "link.png"]


@pytest.mark.parametrize("name", ["keep\x00.exr", "keep\x00.png", "keep.png\x00.jpg"])
def test_path_with_a_nul_byte_is_refused(tmp_path, name):
    with pytest.raises(ValueError, match="^embedded null byte$"):
        picsave(str(tmp_path / name), np.zeros((4, 5, 3), np.uint8))
    assert list(tmp_path.iterdir()) == []


# ------------------------------------------------------------------ long names

# Names up to the file system's limit of 255 bytes, which OpenCV itself writes.
LONG_NAMES = [
    "f" * 230 + ".png",  # 234 bytes
    "f" * 251 + ".png",  # 255 bytes
    "f" * 247 + ".tar.png",
    "f" * 250 + ".tiff",
    "\u00e9" * 125 + "a.png",  # 255 bytes in 130 characters
    "\U0001f39e" * 62 + "a.png",  # 253 bytes in 67 characters
    "f" * 251 + ".exr",
]


def name_id(name):
    return f"{len(os.fsencode(name))}-bytes{os.path.splitext(name)[1]}"


@pytest.mark.parametrize("name", LONG_NAMES, ids=name_id)
@pytest.mark.parametrize("existing", [False, True], ids=["new", "replaced"])
def test_a_name_up_to_the_limit_is_written(tmp_path, rng, name, existing):
    image = np.rint(smooth_bgr(rng) * 255).astype(np.uint8)
    target = tmp_path / name
    if existing:
        target.write_bytes(EARLIER)
    picsave(str(target), image)
    if name.endswith(".exr"):
        _, planes = exr_planes(target)
        assert planes["R"].shape == image.shape[:2]
    else:
        ext = os.path.splitext(name)[1]
        defaults = {".png": [cv2.IMWRITE_PNG_COMPRESSION, 3], ".tiff": [cv2.IMWRITE_TIFF_COMPRESSION, 5]}
        ok, reference = cv2.imencode(ext, image, defaults[ext])
        assert ok and target.read_bytes() == reference.tobytes()
    assert os.listdir(tmp_path) == [name]


@pytest.fixture
def renames(monkeypatch):
    """Keeps each (temporary file, target) pair that a write renames into place."""
    seen = []
    real = os.replace

    def spy(source, destination, *args, **kwargs):
        seen.append((os.fspath(source), os.fspath(destination)))
        return real(source, destination, *args, **kwargs)

    monkeypatch.setattr(os, "replace", spy)
    return seen


@pytest.mark.parametrize("name", ["a.png", "frame_0001.png", "f" * 251 + ".png", "\u00e9" * 125 + "a.png",
                                  "f" * 251 + ".hdr", "a.exr"], ids=name_id)
def test_temporary_names_are_hidden_random_and_no_longer_than_the_target(tmp_path, renames, name):
    image = np.zeros((4, 5, 3), np.float32)
    picsave(str(tmp_path / name), image)
    picsave(str(tmp_path / name), image)
    assert [target for _, target in renames] == [str(tmp_path / name)] * 2
    temps = [temp for temp, _ in renames]
    assert temps[0] != temps[1]
    for temp in temps:
        folder, base = os.path.split(temp)
        assert folder == str(tmp_path) and base.startswith(".") and base.endswith(os.path.splitext(name)[1])
        # Only a name shorter than the random part itself gets a (short) longer one.
        assert len(os.fsencode(base)) <= max(len(os.fsencode(name)), 24)


# ------------------------------------------------------------------ every format, and files cut short

# Every extension that this OpenCV writes; EXR is written by OpenEXR.
OPENCV_EXTENSIONS = [".bmp", ".dib", ".jpg", ".jpeg", ".jpe", ".jp2", ".png", ".apng", ".webp", ".avif", ".pbm",
                     ".pgm", ".ppm", ".pnm", ".pam", ".pfm", ".sr", ".ras", ".tif", ".tiff", ".hdr", ".pic", ".gif"]
DEFAULT_OPTIONS = {".jpg": [cv2.IMWRITE_JPEG_QUALITY, 100], ".jpeg": [cv2.IMWRITE_JPEG_QUALITY, 100],
                   ".png": [cv2.IMWRITE_PNG_COMPRESSION, 3], ".tif": [cv2.IMWRITE_TIFF_COMPRESSION, 5],
                   ".tiff": [cv2.IMWRITE_TIFF_COMPRESSION, 5]}


def sample_for(ext, rng, h=48, w=61):
    """Noise (which compresses badly) of a kind the format takes as it is."""
    if ext not in (".exr",) and not cv2.haveImageWriter("x" + ext):
        pytest.skip(f"this OpenCV has no writer for {ext}")
    if ext in (".pbm", ".pgm"):
        return rng.integers(0, 256, (h, w), dtype=np.uint8)
    if ext in (".pfm", ".hdr", ".pic", ".exr"):
        return rng.random((h, w, 3), dtype=np.float32)
    return rng.integers(0, 256, (h, w, 3), dtype=np.uint8)


@pytest.mark.parametrize("ext", OPENCV_EXTENSIONS)
def test_every_format_opencv_writes_is_the_file_imwrite_makes(tmp_path, rng, ext):
    image = sample_for(ext, rng)
    picsave(str(tmp_path / f"out{ext}"), image)
    assert cv2.imwrite(str(tmp_path / f"reference{ext}"), image, DEFAULT_OPTIONS.get(ext, []))
    assert (tmp_path / f"out{ext}").read_bytes() == (tmp_path / f"reference{ext}").read_bytes()
    assert sorted(os.listdir(tmp_path)) == [f"out{ext}", f"reference{ext}"]


@pytest.mark.parametrize("ext", OPENCV_EXTENSIONS + [".exr"])
def test_a_write_the_disk_cuts_short_raises_and_keeps_the_old_file(run_isolated, tmp_path, rng, ext):
    # A file size limit cuts the file as a full disk would, here one byte before its end
    # (which OpenCV's own writer, flushing its last buffer unchecked, takes for success)
    # and halfway.
    np.save(tmp_path / "image.npy", sample_for(ext, rng))
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / f"frame{ext}"
    script = f"""
import os, resource, signal, numpy as np
from korbane.io.picsave import picsave
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
image = np.load({str(tmp_path / "image.npy")!r})
target = {str(target)!r}
picsave(target, image)
size = os.path.getsize(target)
for cut in sorted({{size - 1, size // 2}}):
    with open(target, "wb") as f:
        f.write({EARLIER!r})
    resource.setrlimit(resource.RLIMIT_FSIZE, (cut, resource.RLIM_INFINITY))
    try:
        picsave(target, image)
        print("returned")
    except OSError as e:
        print("OSError", target in str(e))
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    with open(target, "rb") as f:
        print(f.read() == {EARLIER!r}, os.listdir({str(folder)!r}) == ["frame{ext}"])
"""
    done = run_isolated(script)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n") == ["OSError True", "True True"] * 2 + [""]


# ------------------------------------------------------------------ atomic replacement


class _FailingCv2:
    """OpenCV whose imwrite (which writes the formats it cannot encode in memory) writes
    part of a file, then fails as a full disk would."""

    def __getattr__(self, name):
        return getattr(cv2, name)

    @staticmethod
    def imwrite(path, image, params=()):
        with open(path, "wb") as f:
            f.write(b"#?RADIANCE partial")
        raise OSError(28, "No space left on device")


class _FailingExr:
    Header = staticmethod(OpenEXR.Header)

    class OutputFile:
        def __init__(self, path, header):
            with open(path, "wb") as f:
                f.write(b"v/1\x01 partial")

        def writePixels(self, planes):
            raise OSError(28, "No space left on device")


FAILED_WRITES = [
    # name, image, param, patch, error
    ("big.jpg", np.zeros((2, 70000, 3), np.uint8), -1, None, (cv2.error, OSError)),
    ("bad.tif", np.zeros((4, 5, 3), np.uint8), 3, None, OSError),  # CCITT G3 takes 1-bit images only
    ("full.hdr", np.zeros((4, 5, 3), np.float32), -1, ("cv2", _FailingCv2()), OSError),
    ("full.exr", np.zeros((4, 5, 3), np.float32), -1, ("OpenEXR", _FailingExr), OSError),
    ("grey.exr", np.zeros((4, 5), np.float32), -1, None, IndexError),
]


@pytest.mark.parametrize("name, image, param, patch, error", FAILED_WRITES, ids=[f[0] for f in FAILED_WRITES])
def test_a_failed_write_keeps_the_existing_file_whole(tmp_path, monkeypatch, name, image, param, patch, error):
    target = tmp_path / name
    target.write_bytes(b"earlier frame")
    if patch:
        monkeypatch.setattr(P, *patch)
    with pytest.raises(error):
        picsave(str(target), image, param)
    assert target.read_bytes() == b"earlier frame"
    assert sorted(p.name for p in tmp_path.iterdir()) == [name]  # no temporary file left


@pytest.mark.parametrize("name", ["frame.exr", "frame.png", "f" * 251 + ".exr"], ids=name_id)
def test_a_write_that_fails_midway_names_the_users_path(run_isolated, tmp_path, name):
    # A file size limit fails the writer with the file half written, as a full disk
    # would; its message names the file it was writing.
    target = tmp_path / name
    target.write_bytes(EARLIER)
    script = f"""
import resource, signal, numpy as np
from korbane.io.picsave import picsave
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (400, 400))
try:
    picsave({str(target)!r}, np.random.default_rng(1).random((64, 64, 3), dtype=np.float32))
except OSError as e:
    print(e)
"""
    done = run_isolated(script)
    assert done.returncode == 0, done.stderr
    message = done.stdout.strip()
    assert str(target) in message and message.count(str(tmp_path)) == 1, message
    assert target.read_bytes() == EARLIER
    assert os.listdir(tmp_path) == [name]


def test_an_error_that_names_the_temporary_file_as_its_filename_names_the_users_path(tmp_path, monkeypatch):
    class Exr:
        Header = staticmethod(OpenEXR.Header)

        @staticmethod
        def OutputFile(path, header):
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), path)

    monkeypatch.setattr(P, "OpenEXR", Exr)
    target = tmp_path / "out.exr"
    with pytest.raises(OSError) as raised:
        picsave(str(target), np.zeros((4, 5, 3), np.float32))
    assert raised.value.filename == str(target) and raised.value.errno == errno.ENOSPC
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("ext", [".png", ".bmp", ".hdr"])
def test_an_error_that_only_close_reports_raises_and_keeps_the_old_file(tmp_path, monkeypatch, rng, ext):
    # NFS, among others, may report a failed write only when the file is closed. Here
    # the close of the file written beside the target closes it, then fails; the
    # temporary file is also made by an open and a close, which must go through.
    target = tmp_path / f"frame{ext}"
    target.write_bytes(EARLIER)
    real_write, real_close = os.write, os.close
    written = set()

    def write(fd, data):
        if os.path.dirname(os.readlink(f"/proc/self/fd/{fd}")) == str(tmp_path):
            written.add(fd)
        return real_write(fd, data)

    def close(fd):
        real_close(fd)
        if fd in written:
            written.discard(fd)
            raise OSError(errno.EIO, os.strerror(errno.EIO))

    monkeypatch.setattr(os, "write", write)
    monkeypatch.setattr(os, "close", close)
    with pytest.raises(OSError) as raised:
        picsave(str(target), sample_for(ext, rng))
    assert raised.value.errno == errno.EIO and raised.value.filename == str(target)
    assert target.read_bytes() == EARLIER
    assert os.listdir(tmp_path) == [target.name]


@pytest.mark.parametrize("ext", [".png", ".bmp", ".hdr", ".exr"])
def test_a_killed_write_leaves_the_old_file_whole_and_nothing_more_open_than_it(run_isolated, tmp_path, rng, ext):
    # A file size limit kills the writer (SIGXFSZ) partway through the new file, as a
    # SIGKILL would. The old file is private: what is left of the new one, readable
    # before while it was written, must be private too, beside the target or in the
    # temporary folder where OpenCV writes the formats it cannot encode in memory.
    np.save(tmp_path / "image.npy", sample_for(ext, rng))
    folder, temporary = tmp_path / "out", tmp_path / "tmp"
    folder.mkdir()
    temporary.mkdir()
    target = folder / f"frame{ext}"
    target.write_bytes(EARLIER)
    target.chmod(0o600)
    script = f"""
import os, resource, signal, numpy as np
from korbane.io.picsave import picsave
image = np.load({str(tmp_path / "image.npy")!r})
os.umask(0o022)
signal.signal(signal.SIGXFSZ, signal.SIG_DFL)  # the interpreter ignores it
resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))
picsave({str(target)!r}, image)
"""
    done = run_isolated(script, env={**os.environ, "TMPDIR": str(temporary)})
    assert done.returncode == -signal.SIGXFSZ, done.stderr
    assert target.read_bytes() == EARLIER and stat.S_IMODE(target.stat().st_mode) == 0o600
    left = [p for p in folder.iterdir() if p != target] + list(temporary.iterdir())
    assert left, "the writer was not stopped partway"
    for part in left:
        assert stat.S_IMODE(part.stat().st_mode) & 0o077 == 0, (part.name, oct(part.stat().st_mode))


def test_replacing_keeps_the_files_permissions(tmp_path, rng):
    target = tmp_path / "out.png"
    target.write_bytes(b"earlier frame")
    target.chmod(0o604)
    picsave(str(target), smooth_bgr(rng))
    assert (target.stat().st_mode & 0o777) == 0o604
    assert read(target).shape == (37, 52, 3)


def test_a_new_file_gets_the_permissions_open_gives(tmp_path, rng):
    reference = tmp_path / "reference"
    reference.write_bytes(b"")
    picsave(str(tmp_path / "out.png"), smooth_bgr(rng))
    assert (tmp_path / "out.png").stat().st_mode == reference.stat().st_mode


def test_a_symbolic_link_is_written_through(tmp_path, rng):
    (tmp_path / "real").mkdir()
    real = tmp_path / "real" / "out.png"
    real.write_bytes(b"earlier frame")
    link = tmp_path / "link.png"
    link.symlink_to(real)
    image = np.rint(smooth_bgr(rng) * 255).astype(np.uint8)
    picsave(str(link), image)
    assert link.is_symlink()
    np.testing.assert_array_equal(read(real), image)


@pytest.mark.parametrize("ext", [".png", ".exr"])
def test_a_read_only_file_is_not_replaced(tmp_path, run_without, ext):
    # Root writes any file: the writer runs without that privilege, as a user would.
    target = tmp_path / f"out{ext}"
    target.write_bytes(EARLIER)
    target.chmod(0o444)
    script = f"""
import numpy as np
from korbane.io.picsave import picsave
try:
    picsave({str(target)!r}, np.zeros((4, 5, 3), np.float32))
except OSError as e:
    print(e)
"""
    done = run_without(["dac_override", "dac_read_search", "fowner"], script)
    assert done.returncode == 0, done.stderr
    assert "Permission denied" in done.stdout
    assert target.read_bytes() == EARLIER
    assert os.listdir(tmp_path) == [target.name]


@pytest.mark.parametrize("mode", [0o644, 0o6775, 0o4755], ids=oct)
def test_replacing_keeps_the_files_owner_group_and_set_id_bits(tmp_path, rng, mode):
    target = tmp_path / "out.png"
    target.write_bytes(EARLIER)
    if os.geteuid() == 0:
        owner = (4321, 8765)
    else:
        others = [g for g in os.getgroups() if g != os.getegid()]
        if not others:
            pytest.skip("only root gives a file away, and this user has no second group to give it")
        owner = (os.geteuid(), others[0])
    os.chown(target, *owner)
    target.chmod(mode)  # after chown, which clears the set-id bits
    picsave(str(target), smooth_bgr(rng))
    st = target.stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (*owner, mode)
    assert read(target).shape == (37, 52, 3)


def test_an_owner_the_process_may_not_set_is_no_error(tmp_path, run_without):
    if os.geteuid() != 0:
        pytest.skip("only root can make a file owned by someone else to replace")
    target = tmp_path / "out.png"
    target.write_bytes(EARLIER)
    os.chown(target, 4321, 8765)
    target.chmod(0o664)
    script = f"""
import numpy as np
from korbane.io.picsave import picsave
picsave({str(target)!r}, np.zeros((4, 5, 3), np.uint8))
"""
    done = run_without(["chown"], script)
    assert done.returncode == 0, done.stderr
    # Owned as a new file of this process is, with the old file's permission bits.
    reference = tmp_path / "reference"
    reference.write_bytes(b"")
    st, new = target.stat(), reference.stat()
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (new.st_uid, new.st_gid, 0o664)
    assert read(target).shape == (4, 5, 3)


# ------------------------------------------------------------------ pipes and devices

# How the target is reached: the caller's name, and what it is (a pipe of that name)
# or what it links to (a pipe of another name, a device). A pipe has a reader.
PIPES = [
    ("out.hdr", "fifo"),
    ("out.hdr", "link to fifo stream.png"),  # another format's name must not pick the encoder
    ("out.pic", "link to fifo stream"),  # nor a name with no format at all
    ("out.jp2", "fifo"),
    ("out.hdr", "link to /dev/null"),
]


@pytest.mark.parametrize("name, kind", PIPES, ids=[f"{n}-{k}" for n, k in PIPES])
def test_a_pipe_or_device_gets_the_file_in_the_callers_format(run_isolated, tmp_path, rng, name, kind):
    ext = os.path.splitext(name)[1]
    image = sample_for(ext, rng)
    np.save(tmp_path / "image.npy", image)
    assert cv2.imwrite(str(tmp_path / f"reference{ext}"), image)
    folder, temporary = tmp_path / "out", tmp_path / "tmp"
    folder.mkdir()
    temporary.mkdir()
    target = folder / name
    if kind == "fifo":
        pipe = target
    elif kind.startswith("link to fifo "):
        pipe = folder / kind.split()[-1]
    else:
        pipe = None
    if pipe is not None:
        os.mkfifo(pipe)
    if pipe != target:
        target.symlink_to(pipe if pipe is not None else kind.split()[-1])
    before = sorted(os.listdir(folder))
    # The reader takes the whole stream, as a consumer of the pipe would. A picsave
    # that reads back from the pipe waits forever: the timeout ends the child.
    script = f"""
import threading, numpy as np
from korbane.io.picsave import picsave
pipe = {str(pipe) if pipe is not None else None!r}
received = []
def read():
    with open(pipe, "rb") as stream:
        received.append(stream.read())
if pipe:
    reader = threading.Thread(target=read, daemon=True)
    reader.start()
try:
    picsave({str(target)!r}, np.load({str(tmp_path / "image.npy")!r}))
    print("returned")
except Exception as e:
    print(type(e).__name__, e)
if pipe:
    reader.join(30)
    with open({str(tmp_path / "received")!r}, "wb") as f:
        f.write(received[0] if received else b"nothing")
"""
    done = run_isolated(script, timeout=60, env={**os.environ, "TMPDIR": str(temporary)})
    assert done.returncode == 0, done.stderr
    assert done.stdout == "returned\n"
    if pipe is not None:
        assert (tmp_path / "received").read_bytes() == (tmp_path / f"reference{ext}").read_bytes()
    assert sorted(os.listdir(folder)) == before and os.listdir(temporary) == []


@pytest.mark.parametrize("name, outcome", [("out.hdr", "writes"), ("out.PIC", "writes"), ("out.jp2", "disk full"),
                                           ("out.hdr", "refuses")])
def test_opencv_writes_its_own_formats_into_a_private_folder_removed_afterwards(tmp_path, monkeypatch, rng, name,
                                                                               outcome):
    import tempfile

    temporary = tmp_path / "tmp"
    temporary.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(temporary))
    written = []

    class Spy:
        def __getattr__(self, attribute):
            return getattr(cv2, attribute)

        @staticmethod
        def imwrite(path, image, params=()):
            written.append((path, stat.S_IMODE(os.stat(os.path.dirname(path)).st_mode)))
            if outcome == "disk full":
                with open(path, "wb") as f:
                    f.write(b"partial")
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), path)
            return outcome == "writes" and cv2.imwrite(path, image, params)

    monkeypatch.setattr(P, "cv2", Spy())
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / name
    target.write_bytes(EARLIER)
    image = sample_for(os.path.splitext(name)[1].lower(), rng)
    if outcome == "writes":
        picsave(str(target), image)
        assert cv2.imread(str(target), cv2.IMREAD_UNCHANGED).shape == image.shape
    else:
        with pytest.raises(OSError) as raised:
            picsave(str(target), image)
        assert str(target) in str(raised.value) and str(temporary) not in str(raised.value)
        if outcome == "disk full":
            assert raised.value.errno == errno.ENOSPC and raised.value.filename == str(target)
        assert target.read_bytes() == EARLIER
    # Only this user may look into the folder; the file's name ends in the extension
    # that picks the encoder.
    [(path, mode)] = written
    assert os.path.dirname(os.path.dirname(path)) == str(temporary) and mode == 0o700
    assert path.lower().endswith(os.path.splitext(name)[1].lower())
    assert os.listdir(temporary) == [] and os.listdir(folder) == [name]
