"""ACES conversions: matrices and ACEScct from their definitions, the display Rec.709
pair against OpenColorIO applied directly."""
import importlib.util
import os
import pathlib

import numpy as np
import pytest

from korbane._device import cp
import korbane.color.filmspace as F
from korbane.color.gradecube import gradecube

try:
    import PyOpenColorIO as ocio
except ImportError:  # the comparisons with OpenColorIO are skipped without it
    ocio = None
needs_ocio = pytest.mark.skipif(ocio is None, reason="OpenColorIO (pip opencolorio) is not installed")

ROOT = pathlib.Path(__file__).resolve().parents[2]
A, B, C = 12.144, 0.001186, -1.5 * 1e-8


def device(a, dtype=np.float32):
    return cp.asarray(np.ascontiguousarray(a, dtype=dtype))


def greys(values):
    values = np.asarray(values, np.float64)
    return np.repeat(values[:, None, None], 3, axis=2).reshape(-1, 1, 3)


# ------------------------------------------------------------------ matrices

def rgb_to_xyz(primaries, white):
    """The RGB to XYZ matrix of a colour space from its chromaticities."""
    xyz = lambda x, y: np.array([x / y, 1.0, (1 - x - y) / y])
    columns = np.stack([xyz(*p) for p in primaries], axis=1)
    scale = np.linalg.solve(columns, xyz(*white))
    return columns * scale


ACES_WHITE = (0.32168, 0.33767)
AP0 = rgb_to_xyz([(0.7347, 0.2653), (0.0, 1.0), (0.0001, -0.0770)], ACES_WHITE)
AP1 = rgb_to_xyz([(0.713, 0.293), (0.165, 0.830), (0.128, 0.044)], ACES_WHITE)


@pytest.mark.parametrize("function, matrix", [
    (F.aces2065_1_to_acescg, np.linalg.inv(AP1) @ AP0),
    (F.acescg_to_aces2065_1, np.linalg.inv(AP0) @ AP1),
])
@pytest.mark.parametrize("shape", [(5, 7, 3), (4, 3), (3,)])
def test_ap0_and_ap1_conversions_follow_the_primaries(function, matrix, shape):
    image = np.random.default_rng(0).uniform(-0.1, 4.0, shape).astype(np.float32)
    got = function(device(image))
    assert isinstance(got, cp.ndarray) and got.dtype == np.float64 and got.shape == shape
    np.testing.assert_allclose(got.get(), image.astype(np.float64) @ matrix.T, rtol=1e-8, atol=1e-8)


def test_aces_to_xyz_matrix_follows_the_ap0_primaries():
    np.testing.assert_allclose(F.aces_to_xyz_matrix.get(), AP0, atol=1e-6)
    assert F.xyz_to_709_matrix.dtype == np.float64 and F.xyz_to_709_matrix.shape == (3, 3)


@pytest.mark.parametrize("function", [F.aces2065_1_to_acescg, F.acescg_to_aces2065_1])
def test_white_stays_white(function):
    np.testing.assert_allclose(function(device([1.0, 1.0, 1.0])).get(), [1.0, 1.0, 1.0], atol=1e-9)


@pytest.mark.parametrize("function", [F.aces2065_1_to_acescg, F.acescg_to_aces2065_1,
                                      F.aces2065_1_to_acescct, F.acescct_to_aces2065_1])
def test_a_last_axis_of_four_fails(function):
    with pytest.raises(ValueError):
        function(cp.zeros((2, 2, 4), dtype=cp.float32))


def test_float64_images_are_reduced_to_float32_first():
    value = 0.1 + 1e-9
    from64 = F.aces2065_1_to_acescg(device([[value, value, value]], np.float64)).get()
    from32 = F.aces2065_1_to_acescg(device([[value, value, value]], np.float32)).get()
    np.testing.assert_array_equal(from64, from32)


# ------------------------------------------------------------------ ACEScct

@pytest.mark.parametrize("x, encoded", [
    (0.0, 0.0729055341958355), (0.0078125, 0.155251141552511), (0.18, 0.4135884), (1.0, 0.5547945),
    (65504.0, 1.4679963), (-0.01, -0.0324968),
])
def test_acescct_encodes_known_greys(x, encoded):
    got = F.aces2065_1_to_acescct(device(greys([x]))).get()
    assert got.dtype == np.float64
    np.testing.assert_allclose(got, encoded, atol=5e-8)


@pytest.mark.parametrize("encoded, x", [(0.0729055341958355, 0.0), (0.5547945205479452, 1.0)])
def test_acescct_decodes_known_greys(encoded, x):
    np.testing.assert_allclose(F.acescct_to_aces2065_1(device(greys([encoded]))).get(), x, atol=1e-6)


@pytest.mark.parametrize("encoded", [1.4679963120447153, 2.0, 40.0, np.inf])
def test_acescct_decoding_saturates_at_the_largest_half_float(encoded):
    got = F.acescct_to_aces2065_1(device(greys([encoded]))).get()
    ap1_to_ap0 = np.linalg.inv(AP0) @ AP1
    np.testing.assert_allclose(got[0, 0], 65504.0 * ap1_to_ap0.sum(axis=1), rtol=1e-7)


def acescct_reference(ap1):
    """ACEScct from its definition, in float64."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(ap1 <= 2.0 ** -7, 10.5402377416545 * ap1 + 0.0729055341958355,
                        (np.log2(ap1) + 9.72) / 17.52)


def test_acescct_round_trip_and_reference_on_random_colours():
    image = np.random.default_rng(4).lognormal(-2.0, 2.0, (9, 11, 3)).astype(np.float32)
    image[0, 0] = [-0.02, 0.0, 0.005]
    encoded = F.aces2065_1_to_acescct(device(image))
    ap1 = image.astype(np.float64) @ (np.linalg.inv(AP1) @ AP0).T
    np.testing.assert_allclose(encoded.get(), acescct_reference(ap1), rtol=1e-7, atol=1e-8)
    back = F.acescct_to_aces2065_1(encoded).get()
    np.testing.assert_allclose(back, image, rtol=2e-5, atol=1e-6)


def test_acescct_gives_no_nan_for_zero_and_negative_values(recwarn):
    got = F.aces2065_1_to_acescct(device(greys([0.0, -1.0, -1e6]))).get()
    assert np.isfinite(got).all()
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]


MATRIX_AND_CURVE = [F.aces2065_1_to_acescg, F.acescg_to_aces2065_1, F.aces2065_1_to_acescct,
                    F.acescct_to_aces2065_1]


@pytest.mark.parametrize("function", MATRIX_AND_CURVE)
@pytest.mark.parametrize("channel", [0, 1, 2])
def test_nan_stays_nan(function, channel):
    """A NaN takes no segment of the curve: it stays NaN, and the matrix carries it into
    every channel of its pixel, and of no other."""
    pixel = np.full(3, 0.4)
    pixel[channel] = np.nan
    got = function(device([pixel, [0.4, 0.4, 0.4]])).get()
    assert np.isnan(got[0]).all()
    np.testing.assert_allclose(got[1], function(device([[0.4, 0.4, 0.4]])).get()[0], rtol=1e-12)


def acescct_decoding_reference(encoded):
    """AP1 values of ACEScct from the curve's definition, in float64."""
    with np.errstate(over="ignore"):
        return np.where(encoded <= 0.155251141552511, (encoded - 0.0729055341958355) / 10.5402377416545,
                        np.where(encoded >= (np.log2(65504.0) + 9.72) / 17.52, 65504.0,
                                 2.0 ** (encoded * 17.52 - 9.72)))


# Infinities in each channel position, alone and together.
INFINITE_PIXELS = np.array([[np.inf, 0.3, 0.3], [0.3, -np.inf, 0.3], [0.3, 0.3, np.inf], [-np.inf, 0.3, np.inf],
                            [np.inf, np.inf, np.inf], [-np.inf, -np.inf, -np.inf]], np.float32)


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")  # inf - inf in the matrix
def test_infinities_take_the_segments_their_values_belong_to():
    ap0_to_ap1 = np.linalg.inv(AP1) @ AP0
    with np.errstate(invalid="ignore"):
        ap1 = INFINITE_PIXELS.astype(np.float64) @ ap0_to_ap1.T
    np.testing.assert_allclose(F.aces2065_1_to_acescct(device(INFINITE_PIXELS)).get(), acescct_reference(ap1),
                               rtol=1e-7)
    with np.errstate(invalid="ignore"):
        ap0 = acescct_decoding_reference(INFINITE_PIXELS.astype(np.float64)) @ (np.linalg.inv(AP0) @ AP1).T
    np.testing.assert_allclose(F.acescct_to_aces2065_1(device(INFINITE_PIXELS)).get(), ap0, rtol=1e-7)


@needs_ocio
@pytest.mark.parametrize("builtin, function", [
    ("ACEScct_to_ACES2065-1", F.acescct_to_aces2065_1), ("ACEScg_to_ACES2065-1", F.acescg_to_aces2065_1),
])
def test_acescct_and_acescg_match_opencolorio(builtin, function):
    values = np.random.default_rng(8).uniform(-0.1, 1.2, (6, 5, 3)).astype(np.float32)
    expected = apply(processor(ocio.BuiltinTransform(builtin)), values)
    np.testing.assert_allclose(function(device(values)).get(), expected, rtol=1e-4, atol=1e-5)
    inverse = processor(ocio.BuiltinTransform(builtin), inverse=True)
    forward_name = {F.acescct_to_aces2065_1: F.aces2065_1_to_acescct,
                    F.acescg_to_aces2065_1: F.aces2065_1_to_acescg}[function]
    scene = np.random.default_rng(9).uniform(0.001, 8.0, (6, 5, 3)).astype(np.float32)
    np.testing.assert_allclose(forward_name(device(scene)).get(), apply(inverse, scene), rtol=1e-4, atol=1e-5)


# ------------------------------------------------------------------ display Rec.709

def processor(*transforms, inverse=False):
    group = ocio.GroupTransform()
    for transform in transforms:
        group.appendTransform(transform)
    if inverse:
        group.setDirection(ocio.TRANSFORM_DIR_INVERSE)
    return ocio.Config.CreateRaw().getProcessor(group).getDefaultCPUProcessor()


def apply(proc, rgb):
    pixels = np.array(rgb, np.float32).reshape(-1, 3)
    proc.applyRGB(pixels)
    return pixels.reshape(np.shape(rgb))


def scene_to_display_ocio(rgb, inverse=False):
    """ACES 1.0 SDR video output to Rec.709 (BT.1886), straight from OpenColorIO."""
    return apply(processor(ocio.BuiltinTransform("ACES-OUTPUT - ACES2065-1_to_CIE-XYZ-D65 - SDR-VIDEO_1.0"),
                           ocio.BuiltinTransform("DISPLAY - CIE-XYZ-D65_to_REC.1886-REC.709"),
                           inverse=inverse), rgb)


def scene_to_display(rgb):
    return F.rec709_to_aces2065_1(device(rgb)).get()


def display_to_scene(rgb):
    return F.aces2065_1_to_rec709(device(rgb)).get()


@pytest.mark.parametrize("scene, display", [(0.18, 0.3895), (1.0, 0.8218)])
def test_scene_to_display_known_greys(scene, display):
    np.testing.assert_allclose(scene_to_display(greys([scene])), display, atol=0.01)


def test_display_to_scene_known_grey():
    np.testing.assert_allclose(display_to_scene(greys([0.5])), 0.2753, atol=0.0025)


@needs_ocio
def test_greys_across_the_shaper_range_match_opencolorio():
    scene = greys(np.exp(np.linspace(0.0, 1.0, 301) * A) * B + C)
    np.testing.assert_allclose(scene_to_display(scene), np.clip(scene_to_display_ocio(scene), 0, 1), atol=0.01)
    display = greys(np.linspace(0.0, 1.0, 301))
    expected = np.clip(scene_to_display_ocio(display, inverse=True), 0, 1)
    np.testing.assert_allclose(display_to_scene(display), expected, atol=0.0025)


def read_cube(name):
    """A shipped LUT file read with NumPy: indexed [blue, green, red], as the file lists
    its rows with red changing fastest."""
    with open(os.path.join(F.current_dir, "lut", name)) as file:
        lines = file.read().splitlines()
    size = next(int(line.split()[1]) for line in lines if line.startswith("LUT_3D_SIZE"))
    rows = [line for line in lines if line[:1].isdigit() or line[:1] in "-."]
    return np.array(" ".join(rows).split(), np.float64).reshape(size, size, size, 3)


def trilinear(table, rgb):
    """Trilinear interpolation of a [blue, green, red] table at rgb in 0..1."""
    n = table.shape[0]
    position = np.asarray(rgb, np.float64) * (n - 1)
    low = np.clip(np.floor(position), 0, n - 2).astype(int)
    fraction = position - low
    result = 0.0
    for corner in np.ndindex(2, 2, 2):
        index = low + np.array(corner)
        weight = np.prod(np.where(np.array(corner) == 1, fraction, 1 - fraction), axis=-1, keepdims=True)
        result = result + weight * table[index[..., 2], index[..., 1], index[..., 0]]
    return result


@pytest.fixture(scope="module")
def cube_files():
    return (read_cube("Log2_48_nits_Shaper.RRT.Rec.709.cube"), read_cube("InvRRT.Rec.709.Log2_48_nits_Shaper.cube"))


def colour_wedge(values):
    """Three channels over the same values in different orders, so that every axis of
    the LUT is crossed on its own."""
    values = np.asarray(values, np.float64)
    return np.stack([values, values[::-1], np.roll(values, len(values) // 3)], axis=-1).reshape(1, -1, 3)


@pytest.mark.parametrize("tonemap", [True, False])
def test_scene_to_display_is_the_shaper_then_the_shipped_lut(cube_files, tonemap):
    shaper = np.linspace(0.0, 1.0, 513)
    wedge = colour_wedge(np.exp(shaper * A) * B + C if tonemap else shaper).astype(np.float32)
    scene = wedge.astype(np.float64)
    if tonemap:
        scene = np.clip(np.log((scene - C) / B) / A, 0.0, 1.0)
    expected = np.clip(trilinear(cube_files[0], scene), 0.0, 1.0)
    got = F.rec709_to_aces2065_1(device(wedge), tonemap).get()
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-5)


@pytest.mark.parametrize("tonemap", [True, False])
def test_display_to_scene_is_the_shipped_lut_then_the_inverse_shaper(cube_files, tonemap):
    wedge = colour_wedge(np.linspace(0.0, 1.0, 513)).astype(np.float32)
    shaped = trilinear(cube_files[1], wedge.astype(np.float64))
    expected = np.clip(np.exp(shaped * A) * B + C if tonemap else shaped, 0.0, 1.0)
    got = F.aces2065_1_to_rec709(device(wedge), tonemap).get()
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-5)


@needs_ocio
@pytest.mark.parametrize("direction, mean_bound, p99_bound", [("scene", 0.003, 0.08), ("display", 0.0003, 0.005)])
def test_random_colours_match_opencolorio(direction, mean_bound, p99_bound):
    rng = np.random.default_rng(11)
    if direction == "scene":
        # Spread over the shaper's range, as scene values are spread over exposures.
        rgb = (np.exp(rng.uniform(0.0, 1.0, (120, 100, 3)) * A) * B + C).astype(np.float32)
        got, expected = scene_to_display(rgb), np.clip(scene_to_display_ocio(rgb), 0, 1)
    else:
        rgb = rng.uniform(0.0, 1.0, (120, 100, 3)).astype(np.float32)
        got, expected = display_to_scene(rgb), np.clip(scene_to_display_ocio(rgb, inverse=True), 0, 1)
    error = np.abs(got.astype(np.float64) - expected)
    assert error.mean() < mean_bound and np.percentile(error, 99) < p99_bound


@pytest.mark.parametrize("dark", [0.0, -1.0, -np.inf, np.nan, C, B + C])
def test_black_negatives_and_nan_give_display_black(dark):
    image = np.array([[[dark, dark, dark], [dark, 0.18, 0.18]]], np.float32)
    got = scene_to_display(image)
    black = scene_to_display(greys([B + C]))[0, 0]
    np.testing.assert_array_equal(got[0, 0], black)
    assert (black < 1e-3).all() and np.isfinite(got).all()
    np.testing.assert_array_equal(got[0, 1], scene_to_display(np.array([[[B + C, 0.18, 0.18]]], np.float32))[0, 0])


@pytest.mark.parametrize("bright", [np.inf, 1e9, 500.0])
def test_very_bright_values_give_white(bright):
    np.testing.assert_array_equal(scene_to_display(greys([bright])), 1.0)


@pytest.mark.parametrize("outside, inside", [(-0.5, 0.0), (-np.inf, 0.0), (np.nan, 0.0), (1.5, 1.0), (np.inf, 1.0)])
@pytest.mark.parametrize("tonemap", [True, False])
def test_display_input_is_held_to_the_lut_range(outside, inside, tonemap):
    image = np.array([[[outside, 0.3, 0.6], [inside, 0.3, 0.6]]], np.float32)
    got = F.aces2065_1_to_rec709(device(image), tonemap).get()
    np.testing.assert_array_equal(got[0, 0], got[0, 1])


@pytest.mark.parametrize("function", [F.rec709_to_aces2065_1, F.aces2065_1_to_rec709])
@pytest.mark.parametrize("tonemap", [True, False, None, "yes"])
def test_rec709_results_are_float32_in_the_unit_range(function, tonemap):
    image = np.random.default_rng(3).uniform(-2.0, 300.0, (33, 35, 3)).astype(np.float32)
    got = function(device(image), tonemap=tonemap)
    assert isinstance(got, cp.ndarray) and got.dtype == np.float32 and got.shape == image.shape
    values = got.get()
    assert np.isfinite(values).all() and values.min() >= 0 and values.max() <= 1


def test_without_tonemap_scene_to_display_is_the_lut_then_the_clip():
    image = np.random.default_rng(5).uniform(-0.2, 1.2, (17, 19, 3)).astype(np.float32)
    expected = np.clip(gradecube(device(image), F.rrt_lut).get(), 0, 1)
    np.testing.assert_array_equal(F.rec709_to_aces2065_1(device(image), False).get(), expected)


def test_functions_read_the_module_luts_at_each_call(monkeypatch):
    n = 3
    axis = np.linspace(0.0, 1.0, n)
    identity = np.stack(np.meshgrid(axis, axis, axis, indexing="ij"), axis=-1)
    monkeypatch.setattr(F, "rrt_lut", device(identity))
    monkeypatch.setattr(F, "inv_rrt_lut", device(identity))
    image = np.random.default_rng(6).uniform(0.0, 1.0, (5, 7, 3)).astype(np.float32)
    np.testing.assert_allclose(F.rec709_to_aces2065_1(device(image), False).get(), image, atol=1e-6)
    np.testing.assert_allclose(F.aces2065_1_to_rec709(device(image), False).get(), image, atol=1e-6)


def test_display_greys_come_back_through_scene_values():
    """Up to display 0.8 the scene values stay below 1, where display to scene does not clip."""
    display = greys(np.linspace(0.0, 0.8, 81))
    back = scene_to_display(display_to_scene(display))
    np.testing.assert_allclose(back, display, atol=0.01)


# ------------------------------------------------------------------ the LUT files

def test_luts_are_loaded_from_the_package_and_cached_in_the_temporary_cache():
    assert F.rrt_lut.shape == F.inv_rrt_lut.shape == (65, 65, 65, 3)
    assert F.rrt_lut.dtype == F.inv_rrt_lut.dtype == np.float32
    assert os.path.isdir(os.path.join(F.current_dir, "lut"))
    cache_home = os.environ["XDG_CACHE_HOME"]
    cached = list(pathlib.Path(cache_home).rglob("*.npy"))
    assert len(cached) >= 2 and "korbane-test-cache-" in cache_home


@pytest.mark.parametrize("name", ["Log2_48_nits_Shaper.RRT.Rec.709.cube", "InvRRT.Rec.709.Log2_48_nits_Shaper.cube"])
def test_lut_headers_name_their_source(name):
    with open(os.path.join(F.current_dir, "lut", name)) as file:
        head = [next(file) for _ in range(7)]
    text = "".join(head)
    assert "OpenColorIO 2.6.0" in text and "SDR-VIDEO_1.0" in text and "REC.1886-REC.709" in text
    assert "LUT_3D_SIZE 65\n" in head


@needs_ocio
def test_the_generator_makes_the_committed_files_again(tmp_path):
    spec = importlib.util.spec_from_file_location("make_aces_luts", ROOT / "tools" / "make_aces_luts.py")
    tool = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tool)
    if ocio.__version__ != tool.OCIO_VERSION:
        pytest.skip(f"the files were made with OpenColorIO {tool.OCIO_VERSION}, not {ocio.__version__}")
    assert (tool.SHAPER_A, tool.SHAPER_B, tool.SHAPER_C) == (A, B, C)
    tool.main(["make_aces_luts.py", str(tmp_path)])
    for name in (tool.FORWARD_NAME, tool.INVERSE_NAME):
        made = (tmp_path / name).read_text().splitlines()
        committed = (ROOT / "src" / "korbane" / "color" / "lut" / name).read_text().splitlines()
        assert made[:7] == committed[:7] and len(made) == len(committed) == 7 + 65 ** 3
        # OpenColorIO picks its SIMD code by processor, so the last printed digit may differ.
        np.testing.assert_allclose(np.loadtxt(made[7:]), np.loadtxt(committed[7:]), rtol=0, atol=2.1e-6)


def mirror_package(target, keep_luts):
    """The installed package, linked file by file under `target`, with only the LUT
    files named in `keep_luts`."""
    import korbane

    source = pathlib.Path(korbane.__file__).parent
    for path in source.rglob("*"):
        if "__pycache__" in path.parts or path.is_dir():
            continue
        relative = path.relative_to(source)
        if relative.parts[:2] == ("color", "lut") and path.name not in keep_luts:
            continue
        link = target / "korbane" / relative
        link.parent.mkdir(parents=True, exist_ok=True)
        link.symlink_to(path)


@pytest.mark.parametrize("keep, missing", [
    ((), "Log2_48_nits_Shaper.RRT.Rec.709.cube"),
    (("Log2_48_nits_Shaper.RRT.Rec.709.cube",), "InvRRT.Rec.709.Log2_48_nits_Shaper.cube"),
])
def test_import_fails_when_a_lut_file_is_missing(tmp_path, keep, missing):
    import subprocess
    import sys

    mirror_package(tmp_path / "site", keep)
    env = dict(os.environ, PYTHONPATH=str(tmp_path / "site"), XDG_CACHE_HOME=str(tmp_path / "cache"))
    run = subprocess.run([sys.executable, "-c", "import korbane.color.filmspace"], env=env, cwd=tmp_path,
                         capture_output=True, text=True, timeout=120)
    assert run.returncode != 0
    assert "FileNotFoundError" in run.stderr and missing in run.stderr
    assert f"{tmp_path / 'site' / 'korbane' / 'color'}/./lut/{missing}" in run.stdout + run.stderr


@pytest.mark.parametrize("kind", ["directory", "fifo"])
def test_import_parses_the_luts_past_cache_entries_that_are_not_files(tmp_path, run_isolated, kind):
    # The cache only saves work: what sits in it must not fail the import, nor block it
    # (a FIFO, hence the child with a time limit).
    import hashlib

    folder = tmp_path / "cache" / "korbane" / "1"
    folder.mkdir(parents=True)
    entries = []
    for name in ("Log2_48_nits_Shaper.RRT.Rec.709.cube", "InvRRT.Rec.709.Log2_48_nits_Shaper.cube"):
        with open(os.path.join(F.current_dir, "lut", name), "rb") as file:
            entries.append(folder / (hashlib.md5(file.read()).hexdigest() + ".npy"))
        if kind == "fifo":
            os.mkfifo(entries[-1])
        else:
            entries[-1].mkdir()
    script = """
import hashlib
import korbane.color.filmspace as F
print(hashlib.md5(F.rrt_lut.get().tobytes()).hexdigest(), hashlib.md5(F.inv_rrt_lut.get().tobytes()).hexdigest())
"""
    done = run_isolated(script, timeout=120, env=dict(os.environ, XDG_CACHE_HOME=str(tmp_path / "cache")))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [hashlib.md5(lut.get().tobytes()).hexdigest() for lut in (F.rrt_lut, F.inv_rrt_lut)]
    assert done.stderr.count("Warning cubeload: ") == 2
    assert all(entry.is_fifo() if kind == "fifo" else entry.is_dir() for entry in entries)


@pytest.mark.parametrize("name, signature", [
    *[(name, "(image: 'cp.ndarray | np.ndarray') -> 'cp.ndarray | np.ndarray'")
      for name in ("aces2065_1_to_acescg", "acescg_to_aces2065_1", "aces2065_1_to_acescct", "acescct_to_aces2065_1")],
    *[(name, "(image: 'cp.ndarray | np.ndarray', tonemap: 'bool' = True) -> 'cp.ndarray | np.ndarray'")
      for name in ("rec709_to_aces2065_1", "aces2065_1_to_rec709")],
])
def test_signatures(name, signature):
    import inspect

    assert str(inspect.signature(getattr(F, name))) == signature


@pytest.mark.parametrize("name", ["rec709_to_aces2065_1", "aces2065_1_to_rec709"])
@pytest.mark.parametrize("tonemap", [True, False])
@pytest.mark.parametrize("shape", [(46341, 46341, 3), (1, 1 << 31, 3)])
def test_images_past_the_lut_kernel_limits_are_refused_before_conversion(monkeypatch, name, tonemap, shape):
    # A few bytes viewed as a huge uint8 image: converting it would make gigabytes of
    # float32 before the LUT kernel refused it.
    memory = cp.zeros(8, cp.uint8)
    huge = cp.ndarray(shape, cp.uint8, memptr=memory.data, strides=(0, 0, 0))
    def to_float32(image):
        pytest.fail("the image was converted before its size was checked")

    monkeypatch.setattr(F, "to_float32", to_float32)
    with pytest.raises(ValueError, match=rf"^{name}\(\): image (holds|has a side of) \d+"):
        getattr(F, name)(huge, tonemap)
