"""resize on 1080p and 4K frames beside OpenCV's CPU resize and the memory floor.

    python benchmarks/bench_resize.py

Ratios above 1 mean korbane is slower. On a machine without a GPU korbane runs on the
host device, so this compares the same CUDA kernels compiled for the CPU against
OpenCV's hand-tuned CPU code.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _common import SIZES, best_of, floor_seconds, row  # noqa: E402

from korbane._device import cp, on_gpu  # noqa: E402
from korbane.transform import resize as R  # noqa: E402

try:
    import cv2
except ImportError:
    cv2 = None

MODES = [
    ("nearest", R.INTER_NEAREST, "INTER_NEAREST_EXACT"),
    ("bilinear", R.INTER_LINEAR, "INTER_LINEAR"),
    ("bicubic", R.INTER_CUBIC, "INTER_CUBIC"),
    ("area", R.INTER_AREA, "INTER_AREA"),
    ("lanczos4", R.INTER_LANCZOS4, "INTER_LANCZOS4"),
    ("mitchell", R.INTER_MITCHELL, None),
]


def main():
    print(f"device: {'GPU' if on_gpu else 'host device'}; cores: {os.cpu_count()}")
    rng = np.random.default_rng(0)
    for size, (h, w) in SIZES.items():
        host = rng.random((h, w, 3), dtype=np.float32)
        frame = cp.asarray(host)
        for direction, dsize in [("down x0.5", (w // 2, h // 2)), ("up x1.5", (w * 3 // 2, h * 3 // 2))]:
            print(f"\n{size} {direction} -> {dsize[0]}x{dsize[1]}")
            out_bytes = dsize[0] * dsize[1] * 3 * 4
            floor = floor_seconds(host.nbytes + out_bytes)
            for label, mode, cv_mode in MODES:
                if mode == R.INTER_AREA and direction.startswith("up"):
                    continue
                ours = best_of(lambda: R.resize(frame, dsize, interpolation=mode), repeat=3)
                other = None
                if cv2 is not None and cv_mode:
                    flag = getattr(cv2, cv_mode)
                    other = best_of(lambda: cv2.resize(host, dsize, interpolation=flag), repeat=3)
                row(label, ours, other, "opencv", floor)


if __name__ == "__main__":
    main()
