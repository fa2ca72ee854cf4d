"""resize beside OpenCV's CPU resize and the memory floor: down 4K to 1080p and up
1080p to 4K, then the cost of one call on a 64 x 64 image.

    python benchmarks/bench_resize.py [--quick]

Ratios above 1 mean korbane is slower. On a machine without a GPU korbane runs on the
host device, so this compares the same CUDA kernels compiled for the CPU against
OpenCV's hand-tuned CPU code. Peers: the same OpenCV mode on float32 frames; Lanczos
2/3/4 against INTER_LANCZOS4, and Mitchell, Catmull-Rom and B-spline against
INTER_CUBIC (the same 4 x 4 footprint). OpenCV's uint8 time is printed beside it
for reference (a quarter of the bytes). The floor is the input read and the output
written once at the machine's multi-threaded copy bandwidth.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _common import device_line, floor_seconds, header, interleaved, per_call, row  # noqa: E402

from korbane._device import cp  # noqa: E402
from korbane.transform import resize as R  # noqa: E402

import cv2  # noqa: E402

MODES = [
    ("nearest", "INTER_NEAREST", "INTER_NEAREST_EXACT"),
    ("bilinear", "INTER_LINEAR", "INTER_LINEAR"),
    ("bicubic", "INTER_CUBIC", "INTER_CUBIC"),
    ("area", "INTER_AREA", "INTER_AREA"),
    ("lanczos2", "INTER_LANCZOS2", "INTER_LANCZOS4"),
    ("lanczos3", "INTER_LANCZOS3", "INTER_LANCZOS4"),
    ("lanczos4", "INTER_LANCZOS4", "INTER_LANCZOS4"),
    ("mitchell", "INTER_MITCHELL", "INTER_CUBIC"),
    ("catmull-rom", "INTER_CATMULL_ROM", "INTER_CUBIC"),
    ("b-spline", "INTER_B_SPLINE", "INTER_CUBIC"),
]

CASES = [("down 4K -> 1080p", (2160, 3840), (1920, 1080)), ("up 1080p -> 4K", (1080, 1920), (3840, 2160))]


def main(repeat):
    print(device_line())
    rng = np.random.default_rng(0)
    for title, (h, w), dsize in CASES:
        host = rng.random((h, w, 3), dtype=np.float32)
        host8 = (host * 255).astype(np.uint8)
        frame = cp.asarray(host)
        floor = floor_seconds(host.nbytes + dsize[0] * dsize[1] * 3 * 4)
        header(f"{title} ({w}x{h} -> {dsize[0]}x{dsize[1]}), float32 RGB")
        for label, mode_name, cv_name in MODES:
            if mode_name == "INTER_AREA" and title.startswith("up"):
                continue  # OpenCV's area enlarging is bilinear: no like-for-like peer
            mode, flag = getattr(R, mode_name), getattr(cv2, cv_name)
            t = interleaved({
                "ours": lambda: R.resize(frame, dsize, interpolation=mode),
                "cv": lambda: cv2.resize(host, dsize, interpolation=flag),
                "cv8": lambda: cv2.resize(host8, dsize, interpolation=flag),
            }, repeat=repeat)
            row(label, t["ours"], t["cv"], f"cv2 {cv_name[6:].lower()}", floor,
                extra=f"(cv2 uint8 {t['cv8'] * 1e3:.2f} ms)")

    print("\none call on a 64x64 float32 RGB image (enlarged to 96x96, area reduced to 48x48), per call")
    small = rng.random((64, 64, 3), dtype=np.float32)
    small_dev = cp.asarray(small)
    for label, mode_name, cv_name in MODES:
        if mode_name == "INTER_AREA":
            dsize = (48, 48)
        else:
            dsize = (96, 96)
        mode, flag = getattr(R, mode_name), getattr(cv2, cv_name)
        ours = per_call(lambda: R.resize(small_dev, dsize, interpolation=mode))
        theirs = per_call(lambda: cv2.resize(small, dsize, interpolation=flag))
        print(f"  {label:14s} korbane {ours * 1e6:7.1f} us   cv2 {theirs * 1e6:6.1f} us")


if __name__ == "__main__":
    main(repeat=3 if "--quick" in sys.argv else 9)
