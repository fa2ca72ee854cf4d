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
from _common import SIZES, floor_seconds, interleaved, row  # noqa: E402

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


def compare(label, ours, procs, key, host, floor, repeat):
    """Times `ours` (a callable) interleaved with OpenColorIO's processor for `key`."""
    fns = {"ours": ours}
    proc = procs.get(key)
    if proc is not None:
        work = host.copy()
        fns["ocio"] = lambda: proc.applyRGB(work)
    t = interleaved(fns, repeat=repeat)
    row(label, t["ours"], t.get("ocio"), "opencolorio", floor)


def main(repeat):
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
            t = interleaved({"kernel": lambda: gradecube(frame, lut, mode),
                             "arrays": lambda: gradecube_cp(frame, lut, mode)}, repeat=1)
            row(f"gradecube_cp {label}", t["arrays"], t["kernel"], "gradecube kernel")
            compare(f"gradecube {label}", lambda: gradecube(frame, lut, mode), procs, f"lut {label}", host,
                    floor32, repeat)
            compare(f"gradecube_cp {label}", lambda: gradecube_cp(frame, lut, mode), procs, f"lut {label}", host,
                    floor32, 1)
        for label, fn, key, floor in [
            ("rec709_to_aces2065_1 (to display)", F.rec709_to_aces2065_1, "scene to display", floor32),
            ("aces2065_1_to_rec709 (to scene)", F.aces2065_1_to_rec709, "display to scene", floor32),
            ("aces2065_1_to_acescg", F.aces2065_1_to_acescg, "to acescg", floor64),
            ("acescg_to_aces2065_1", F.acescg_to_aces2065_1, "from acescg", floor64),
            ("aces2065_1_to_acescct", F.aces2065_1_to_acescct, "to acescct", floor64),
            ("acescct_to_aces2065_1", F.acescct_to_aces2065_1, "from acescct", floor64),
        ]:
            compare(label, lambda: fn(frame), procs, key, host, floor, repeat)


if __name__ == "__main__":
    main(repeat=3 if "--quick" in sys.argv else 7)
