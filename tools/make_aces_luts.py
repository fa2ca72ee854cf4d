"""Writes the two ACES output LUTs of korbane.color.filmspace.

    python tools/make_aces_luts.py [output folder]   (default: src/korbane/color/lut)

Both LUTs are sampled from OpenColorIO's built-in ACES 1.0 SDR video output for a
Rec.709 (BT.1886) display, on a 65^3 grid, with scene-linear ACES2065-1 values
carried by the logarithmic shaper s = ln((x - c) / b) / a that filmspace applies
around them:

- Log2_48_nits_Shaper.RRT.Rec.709.cube: shaper-encoded scene RGB in, display RGB out;
- InvRRT.Rec.709.Log2_48_nits_Shaper.cube: display RGB in, shaper-encoded scene RGB out.

The files are committed, so installing korbane needs no OpenColorIO. The script refuses
any OpenColorIO but the pinned version, so that the committed files can be made again
(byte for byte on the same kind of processor; OpenColorIO picks its SIMD code by processor,
which may move a last printed digit); a new version is a deliberate change of OCIO_VERSION
and of the files.
"""

import os
import sys
import tempfile

import numpy as np

OCIO_VERSION = "2.6.0"
SIZE = 65
# The shaper of filmspace, with its constants exactly as it uses them.
SHAPER_A = 12.144
SHAPER_B = 0.001186
SHAPER_C = -1.5 * 1e-8
OUTPUT_TRANSFORM = "ACES-OUTPUT - ACES2065-1_to_CIE-XYZ-D65 - SDR-VIDEO_1.0"
DISPLAY_TRANSFORM = "DISPLAY - CIE-XYZ-D65_to_REC.1886-REC.709"
FORWARD_NAME = "Log2_48_nits_Shaper.RRT.Rec.709.cube"
INVERSE_NAME = "InvRRT.Rec.709.Log2_48_nits_Shaper.cube"


def scene_to_display_processor(ocio, inverse=False):
    """OpenColorIO's CPU processor for ACES2065-1 to display Rec.709, or its inverse."""
    group = ocio.GroupTransform()
    group.appendTransform(ocio.BuiltinTransform(OUTPUT_TRANSFORM))
    group.appendTransform(ocio.BuiltinTransform(DISPLAY_TRANSFORM))
    if inverse:
        group.setDirection(ocio.TRANSFORM_DIR_INVERSE)
    return ocio.Config.CreateRaw().getProcessor(group).getDefaultCPUProcessor()


def apply(processor, rgb):
    """The processor applied to an (..., 3) array, in float32 as OpenColorIO works."""
    pixels = np.array(rgb, dtype=np.float32, order="C").reshape(-1, 3)
    processor.applyRGB(pixels)
    return pixels.reshape(np.shape(rgb))


def shaper(x):
    # Negative scene values would have no logarithm; filmspace clips its scene output
    # to 0..1, so they are stored as 0.
    return np.log((np.maximum(np.asarray(x, np.float64), 0.0) - SHAPER_C) / SHAPER_B) / SHAPER_A


def inverse_shaper(s):
    return np.exp(np.asarray(s, np.float64) * SHAPER_A) * SHAPER_B + SHAPER_C


def grid(size=SIZE):
    """(size, size, size, 3) cell coordinates in 0..1, red along axis 0."""
    axis = np.linspace(0.0, 1.0, size)
    r, g, b = np.meshgrid(axis, axis, axis, indexing="ij")
    return np.stack([r, g, b], axis=-1)


def build(ocio, size=SIZE):
    """The forward and the inverse LUT as (size, size, size, 3) float64 arrays."""
    coordinates = grid(size)
    forward = apply(scene_to_display_processor(ocio), inverse_shaper(coordinates)).astype(np.float64)
    inverse = shaper(apply(scene_to_display_processor(ocio, inverse=True), coordinates))
    for name, lut in ((FORWARD_NAME, forward), (INVERSE_NAME, inverse)):
        if not np.all(np.isfinite(lut)):
            raise SystemExit(f"{name}: OpenColorIO gave values that are not finite")
    return forward, inverse


def cube_text(lut, title, direction, version):
    size = lut.shape[0]
    header = [
        f"# {direction}",
        f"# Made by tools/make_aces_luts.py with OpenColorIO {version} from its built-in transforms",
        f"#   '{OUTPUT_TRANSFORM}' then",
        f"#   '{DISPLAY_TRANSFORM}'",
        f"# Shaper s = ln((x - c) / b) / a with a = {SHAPER_A!r}, b = {SHAPER_B!r}, c = {SHAPER_C!r}",
        f'TITLE "{title}"',
        f"LUT_3D_SIZE {size}",
    ]
    # A reader takes every line of exactly three fields for a data line.
    assert all(len(line.split()) != 3 for line in header), header
    # Data lines run with the red index fastest, then green, then blue.
    cells = lut.transpose(2, 1, 0, 3).reshape(-1, 3)
    data = "\n".join(f"{r:.6f} {g:.6f} {b:.6f}" for r, g, b in cells.tolist())
    return "\n".join(header) + "\n" + data + "\n"


def write_atomically(path, text):
    folder = os.path.dirname(os.path.abspath(path))
    fd, temp = tempfile.mkstemp(prefix=".lut.", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(fd, "w", newline="\n") as file:
            file.write(text)
        os.chmod(temp, 0o644)
        os.replace(temp, path)
    except BaseException:
        if os.path.exists(temp):
            os.remove(temp)
        raise


def main(argv):
    import PyOpenColorIO as ocio

    if ocio.__version__ != OCIO_VERSION:
        raise SystemExit(f"OpenColorIO {OCIO_VERSION} is needed (pip install opencolorio=={OCIO_VERSION}), "
                         f"found {ocio.__version__}")
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    folder = argv[1] if len(argv) > 1 else os.path.join(root, "src", "korbane", "color", "lut")
    forward, inverse = build(ocio)
    write_atomically(os.path.join(folder, FORWARD_NAME),
                     cube_text(forward, "ACES 1.0 SDR video Rec.709, log2 shaper in",
                               "Shaper-encoded ACES2065-1 in, display Rec.709 (BT.1886) RGB out", ocio.__version__))
    write_atomically(os.path.join(folder, INVERSE_NAME),
                     cube_text(inverse, "Inverse ACES 1.0 SDR video Rec.709, log2 shaper out",
                               "Display Rec.709 (BT.1886) RGB in, shaper-encoded ACES2065-1 out", ocio.__version__))
    print(f"wrote {FORWARD_NAME} and {INVERSE_NAME} ({SIZE}^3, OpenColorIO {ocio.__version__}) to {folder}")


if __name__ == "__main__":
    main(sys.argv)
