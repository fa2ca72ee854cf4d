"""ACES conversions and the array-arithmetic LUT twin on 1080p and 4K frames.

    python benchmarks/bench_filmspace.py

- gradecube_cp (array arithmetic) beside gradecube (the kernel twin) and OpenColorIO's
  CPU processor applying the same 65^3 LUT file (filmspace's scene-to-display LUT);
- the six filmspace conversions beside OpenColorIO applying the transform directly
  (its built-in ACES transforms), and beside the memory floor.

Ratios above 1 mean korbane is slower. Without a GPU korbane runs on the host device.
OpenColorIO comparisons need `pip install opencolorio`; without it they are left out.
The floor counts a float32 frame read and a frame written (float64 for the matrix and
ACEScct conversions, as they return float64).
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _common import SIZES, best_of, floor_seconds, row  # noqa: E402

from korbane._device import cp, on_gpu  # noqa: E402
import korbane.color.filmspace as F  # noqa: E402
from korbane.color.gradecube import gradecube, gradecube_cp  # noqa: E402

LUT_FILE = os.path.join(F.current_dir, "lut", "Log2_48_nits_Shaper.RRT.Rec.709.cube")


def ocio_processors():
    """OpenColorIO CPU processors by name, or {} without OpenColorIO."""
    try:
        import PyOpenColorIO as ocio
    except ImportError:
        return {}
    config = ocio.Config.CreateRaw()

    def processor(*transforms, inverse=False):
        group = ocio.GroupTransform()
        for t in transforms:
            group.appendTransform(t)
        if inverse:
            group.setDirection(ocio.TRANSFORM_DIR_INVERSE)
        return config.getProcessor(group).getDefaultCPUProcessor()

    output = [ocio.BuiltinTransform("ACES-OUTPUT - ACES2065-1_to_CIE-XYZ-D65 - SDR-VIDEO_1.0"),
              ocio.BuiltinTransform("DISPLAY - CIE-XYZ-D65_to_REC.1886-REC.709")]
    return {
        "lut trilinear": processor(ocio.FileTransform(src=LUT_FILE, interpolation=ocio.INTERP_LINEAR)),
        "lut tetrahedral": processor(ocio.FileTransform(src=LUT_FILE, interpolation=ocio.INTERP_TETRAHEDRAL)),
        "scene to display": processor(*output),
        "display to scene": processor(*output, inverse=True),
        "to acescg": processor(ocio.BuiltinTransform("ACEScg_to_ACES2065-1"), inverse=True),
        "from acescg": processor(ocio.BuiltinTransform("ACEScg_to_ACES2065-1")),
        "to acescct": processor(ocio.BuiltinTransform("ACEScct_to_ACES2065-1"), inverse=True),
        "from acescct": processor(ocio.BuiltinTransform("ACEScct_to_ACES2065-1")),
    }


def compare(label, ours, procs, key, host, floor):
    proc = procs.get(key)
    if proc is None:
        row(label, ours, floor=floor)
        return
    work = host.copy()
    theirs = best_of(lambda: proc.applyRGB(work), repeat=3)
    row(label, ours, theirs, "opencolorio", floor)


def main():
    print(f"device: {'GPU' if on_gpu else 'host device'}; cores: {os.cpu_count()}; "
          f"LUT {F.rrt_lut.shape[0]}^3 from {os.path.basename(LUT_FILE)}")
    procs = ocio_processors()
    if not procs:
        print("OpenColorIO not installed: its columns are left out")
    rng = np.random.default_rng(0)
    for size, (h, w) in SIZES.items():
        host = rng.random((h, w, 3), dtype=np.float32)
        frame = cp.asarray(host)
        floor32 = floor_seconds(2 * host.nbytes)
        floor64 = floor_seconds(3 * host.nbytes)
        print(f"\n{size} ({w}x{h})")
        lut = F.rrt_lut
        for label, mode in [("trilinear", 0), ("tetrahedral", 1)]:
            kernel = best_of(lambda: gradecube(frame, lut, mode), repeat=3)
            arrays = best_of(lambda: gradecube_cp(frame, lut, mode), repeat=1)
            row(f"gradecube_cp {label}", arrays, kernel, "gradecube kernel")
            compare(f"gradecube {label}", kernel, procs, f"lut {label}", host, floor32)
            compare(f"gradecube_cp {label}", arrays, procs, f"lut {label}", host, floor32)
        for label, fn, key, floor in [
            ("rec709_to_aces2065_1 (to display)", F.rec709_to_aces2065_1, "scene to display", floor32),
            ("aces2065_1_to_rec709 (to scene)", F.aces2065_1_to_rec709, "display to scene", floor32),
            ("aces2065_1_to_acescg", F.aces2065_1_to_acescg, "to acescg", floor64),
            ("acescg_to_aces2065_1", F.acescg_to_aces2065_1, "from acescg", floor64),
            ("aces2065_1_to_acescct", F.aces2065_1_to_acescct, "to acescct", floor64),
            ("acescct_to_aces2065_1", F.acescct_to_aces2065_1, "from acescct", floor64),
        ]:
            ours = best_of(lambda: fn(frame), repeat=3)
            compare(label, ours, procs, key, host, floor)


if __name__ == "__main__":
    main()
