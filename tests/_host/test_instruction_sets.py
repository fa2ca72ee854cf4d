"""The launcher runs each kernel's build for the widest instruction set the CPU has
(eight threads as one vector with AVX-512 or AVX2, four with SSE4.1, one at a time
otherwise).
Every build must give the same values: the suite otherwise only ever runs the widest.
"""
import os
import subprocess
import sys

import numpy as np
import pytest

from korbane._device import cp
from korbane._host import _launch
from korbane.color import grayscale as G
from korbane.color import uyvy422 as U
from korbane.color import wirepack as W
from korbane.color import ycbcr as C
from korbane.color import yuv420 as Y
from korbane.color.gradecube import gradecube
from korbane.filter.gaussian import gaussian_blur
from korbane.transform import affine as A
from korbane.transform import resize as R
from korbane.transform.erode import erode

ISAS = ("base", "sse4.1", "avx2", "avx512")


@pytest.fixture
def restore_isa():
    before = _launch.isa()
    yield
    _launch.set_isa(before)


def wild(shape, seed=0):
    """Values in and around 0..1, with NaN, infinities, signed zeros and subnormals
    sprinkled in, so that every select and mask of a kernel is taken both ways."""
    rng = np.random.default_rng(seed)
    image = (rng.random(shape, dtype=np.float32) * 1.4 - 0.2).astype(np.float32)
    specials = np.array([np.nan, np.inf, -np.inf, -0.0, 0.0, 1.0, 1e-40, -1e-40, 1e30], np.float32)
    flat = image.reshape(-1)
    picks = rng.choice(flat.size, size=max(1, flat.size // 50), replace=False)
    flat[picks] = rng.choice(specials, size=picks.size)
    return image


def rotation(h, w, degrees=9.0, scale=1.1):
    c, s = scale * np.cos(np.deg2rad(degrees)), scale * np.sin(np.deg2rad(degrees))
    return np.array([[c, -s, w / 2 - c * w / 2 + s * h / 2], [s, c, h / 2 - s * w / 2 - c * h / 2]])


def frame(h, w, c=3):
    return cp.asarray(wild((h, w, c)))


def raw(size, seed=0):
    return cp.asarray(np.random.default_rng(seed).integers(0, 256, size, dtype=np.uint8))


LUT = wild((9, 9, 9, 3), seed=3)

# Odd sizes leave partial vectors at the end of each row of threads, and small ones
# whole launches narrower than a vector.
OPERATIONS = {
    **{f"resize {name} {shape[:2]}->{size} x{shape[2]}": (lambda m=mode, sh=shape, sz=size: R.resize(
        frame(*sh), sz, interpolation=m))
       for name, mode in [("nearest", R.INTER_NEAREST), ("bilinear", R.INTER_LINEAR), ("bicubic", R.INTER_CUBIC),
                          ("area", R.INTER_AREA), ("lanczos2", R.INTER_LANCZOS2), ("lanczos3", R.INTER_LANCZOS3),
                          ("lanczos4", R.INTER_LANCZOS4), ("mitchell", R.INTER_MITCHELL),
                          ("catmull-rom", R.INTER_CATMULL_ROM), ("b-spline", R.INTER_B_SPLINE)]
       for shape, size in [((37, 45, 3), (83, 61)), ((61, 83, 3), (29, 23)), ((5, 3, 1), (7, 11)),
                           ((23, 19, 4), (31, 17)), ((17, 21, 5), (9, 40))]
       if shape[2] <= 4 or name not in ("mitchell", "catmull-rom", "b-spline")},  # these take 1 to 4
    **{f"affine {name}": (lambda m=mode: A.affine_transform(frame(41, 57), rotation(41, 57), (45, 53), m))
       for name, mode in [("nearest", A.INTER_NEAREST), ("bilinear", A.INTER_LINEAR), ("bicubic", A.INTER_CUBIC),
                          ("area", A.INTER_AREA), ("lanczos3", A.INTER_LANCZOS3), ("mitchell", A.INTER_MITCHELL)]},
    **{f"blur {k}": (lambda k=k: gaussian_blur(frame(29, 43), k, 1.7)) for k in [(3, 5), 9, 31, (11, 4)]},
    **{f"erode {k}": (lambda k=k: erode(frame(29, 43), k)) for k in [3, 9, 12]},
    "rgb_to_ycbcr": lambda: C.rgb_to_ycbcr(frame(31, 45)),
    "bgr_to_ycbcr": lambda: C.bgr_to_ycbcr(frame(31, 45)),
    "ycbcr_to_rgb": lambda: C.ycbcr_to_rgb(frame(31, 45)),
    "ycbcr_full_to_legal": lambda: C.ycbcr_full_to_legal(frame(31, 45)),
    "ycbcr_legal_to_full": lambda: C.ycbcr_legal_to_full(frame(31, 45)),
    "grayscale": lambda: G.rgb_to_grayscale(frame(31, 45)),
    "lut trilinear": lambda: gradecube(frame(31, 45), cp.asarray(LUT), 0),
    "lut tetrahedral": lambda: gradecube(frame(31, 45), cp.asarray(LUT), 1),
    "i420 nearest": lambda: Y.yuv420p_to_ycbcr444(raw(46 * 30 * 3 // 2), 46, 30, 0),
    "i420 bilinear": lambda: Y.yuv420p_to_ycbcr444(raw(46 * 30 * 3 // 2), 46, 30, 1),
    "uyvy": lambda: U.uyvy422_to_ycbcr444(raw(30 * 46 * 2), 30, 46),
    "ndi integer": lambda: W.ndi_uyvy422_to_ycbcr444(raw((30, 46, 2)), False),
    "ndi bilinear": lambda: W.ndi_uyvy422_to_ycbcr444(raw((30, 46, 2)), True),
}


@pytest.mark.parametrize("name", list(OPERATIONS))
def test_every_instruction_set_gives_the_same_values(restore_isa, name):
    results = {}
    for isa in ISAS:
        used = _launch.set_isa(isa)
        results[used] = cp.asnumpy(OPERATIONS[name]())
    widest, *others = sorted(results, key=ISAS.index, reverse=True)
    expected = results[widest]
    for isa in others:
        got = results[isa]
        nan = np.isnan(expected) if expected.dtype.kind == "f" else np.zeros(expected.shape, bool)
        # Bits, signed zeros included. A NaN stays a NaN, but its sign may not: x86
        # gives the first operand's NaN, and a vectorised sum may take its operands
        # the other way round (a GPU writes one canonical NaN whatever the operands).
        np.testing.assert_array_equal(np.isnan(got) if got.dtype.kind == "f" else nan, nan, err_msg=isa)
        np.testing.assert_array_equal(got[~nan].view(np.uint8), expected[~nan].view(np.uint8), err_msg=isa)


def test_the_instruction_set_is_chosen_by_name_and_never_above_the_cpus(restore_isa):
    cpu = _launch.set_isa("avx512")
    assert cpu in ISAS
    for isa in ISAS:
        assert _launch.set_isa(isa) == min(isa, cpu, key=ISAS.index) == _launch.isa()
    with pytest.raises(ValueError, match="unknown instruction set 'avx10'"):
        _launch.set_isa("avx10")
    assert _launch.isa() == cpu


@pytest.mark.parametrize("value, outcome", [("sse4.1", "sse4.1"), ("base", "base"), ("AVX2", "ValueError")])
def test_the_instruction_set_can_be_kept_lower_from_the_environment(restore_isa, value, outcome):
    if outcome in ISAS:  # never above what this CPU has
        outcome = min(outcome, _launch.set_isa(ISAS[-1]), key=ISAS.index)
    code = ("from korbane._host import _launch\nimport numpy as np\nfrom korbane._device import cp\n"
            "try:\n    from korbane.transform import resize as R\n    R.resize(cp.zeros((4, 4, 3), np.float32), (8, 8))\n"
            "except ValueError as e:\n    print('ValueError', e)\nelse:\n    print(_launch.isa())\n")
    env = dict(os.environ, KORBANE_HOST_ISA=value)
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout
    assert out.split()[0] == outcome
    if outcome == "ValueError":
        assert "KORBANE_HOST_ISA='AVX2' is not one of base, sse4.1, avx2, avx512" in out
