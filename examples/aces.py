"""An ACES round trip of one frame: scene-linear ACES2065-1 to display Rec.709 and back.

    python examples/aces.py [OUT_DIR]

The frame is made here: an exposure wedge of greys from about 1/256 to 1 (eight
stops) above a row of moderately saturated patches, all scene-linear. It goes to
display Rec.709 through the ACES 1.0 SDR video output transform (filmspace's LUT
pair, made from OpenColorIO's built-in transforms), is written as a PNG, comes back
to scene-linear values, is written as a half-float EXR, and the script prints the
largest difference between the frame and its round trip. Through ACEScct the frame
goes the same way and comes back exactly up to float precision.
"""
import os
import sys
import time

import numpy as np

from _demo import print_device, step
from korbane._device import cp
from korbane.color import filmspace
from korbane.io.picsave import picsave


def scene_frame(height, width):
    """Greys in eight stops across the top two thirds, colour patches below: colours
    a Rec.709 camera could see, taken into ACES2065-1 (AP0) primaries."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    stops = np.floor(x * 8 / width)
    frame = np.repeat((2.0 ** (stops - 8 + 1))[..., None], 3, axis=2).astype(np.float32)
    rec709 = np.array([[0.30, 0.10, 0.08], [0.28, 0.22, 0.08], [0.10, 0.22, 0.08], [0.08, 0.16, 0.26],
                       [0.08, 0.09, 0.30], [0.22, 0.09, 0.22], [0.40, 0.30, 0.22], [0.12, 0.12, 0.12]])
    rec709_to_ap0 = np.linalg.inv(filmspace.xyz_to_709_matrix.get() @ filmspace.aces_to_xyz_matrix.get())
    patches = (rec709 @ rec709_to_ap0.T).astype(np.float32)
    below = y >= height * 2 // 3
    frame[below] = patches[(x[below] * len(patches) // width).astype(int)]
    return frame


def main(out_dir="out"):
    os.makedirs(out_dir, exist_ok=True)
    print_device()
    scene = cp.asarray(scene_frame(270, 480))

    t0 = time.perf_counter()
    # The Rec.709 pair is named the other way round: this one goes scene to display.
    display = filmspace.rec709_to_aces2065_1(scene)
    step("1. ACES2065-1 -> display Rec.709 (ACES 1.0 SDR video)", t0, display)
    png = os.path.join(out_dir, "aces_display.png")
    picsave(png, display, is_rgb=True)
    t0 = time.perf_counter()
    back = filmspace.aces2065_1_to_rec709(display)
    step("2. display Rec.709 -> ACES2065-1", t0, back)
    exr = os.path.join(out_dir, "aces_roundtrip.exr")
    picsave(exr, back, is_rgb=True)
    print(f"   written {png} and {exr}")

    error = cp.abs(back - scene)
    worst = float(error.max())
    relative = float((error / scene).max())
    print(f"largest ACES round-trip error (scene -> display -> scene): {worst:.5f} "
          f"({relative * 100:.2f}% of the value)")

    t0 = time.perf_counter()
    cct = filmspace.acescct_to_aces2065_1(filmspace.aces2065_1_to_acescct(scene))
    step("3. ACES2065-1 -> ACEScct -> ACES2065-1", t0, cct)
    print(f"largest ACEScct round-trip error: {float(cp.abs(cct - scene).max()):.2e}")


if __name__ == "__main__":
    main(*sys.argv[1:])
