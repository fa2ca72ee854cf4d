"""Affine warp, erosion and Gaussian blur on 1080p and 4K frames beside OpenCV's CPU
functions on the same data and the memory floor.

    python benchmarks/bench_geometry.py

Ratios above 1 mean korbane is slower. On a machine without a GPU korbane runs on the
host device, so this compares the same CUDA kernels compiled for the CPU against
OpenCV's hand-tuned CPU code.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _common import SIZES, device_name, floor_seconds, interleaved, row  # noqa: E402

from korbane._device import cp  # noqa: E402
from korbane.filter import gaussian as G  # noqa: E402
from korbane.transform import affine as A  # noqa: E402
from korbane.transform import erode as E  # noqa: E402

try:
    import cv2
except ImportError:
    cv2 = None

WARP_MODES = [
    ("nearest", A.INTER_NEAREST, "INTER_NEAREST"),
    ("bilinear", A.INTER_LINEAR, "INTER_LINEAR"),
    ("bicubic", A.INTER_CUBIC, "INTER_CUBIC"),
    ("area", A.INTER_AREA, None),
    ("lanczos2", A.INTER_LANCZOS2, None),
    ("lanczos3", A.INTER_LANCZOS3, None),
    ("lanczos4", A.INTER_LANCZOS4, "INTER_LANCZOS4"),
    ("mitchell", A.INTER_MITCHELL, None),
    ("catmull-rom", A.INTER_CATMULL_ROM, None),
    ("b-spline", A.INTER_B_SPLINE, None),
]


def warp_matrix(h, w):
    """A small rotation with a slight zoom about the frame centre: every source pixel is
    used and few output pixels fall outside."""
    angle, scale = np.deg2rad(7.0), 1.05
    c, s = scale * np.cos(angle), scale * np.sin(angle)
    cx, cy = w / 2, h / 2
    return np.array([[c, -s, cx - c * cx + s * cy], [s, c, cy - s * cx - c * cy]])


def main(repeat):
    print(f"device: {device_name()}; cores: {os.cpu_count()}")
    rng = np.random.default_rng(0)
    for size, (h, w) in SIZES.items():
        host = rng.random((h, w, 3), dtype=np.float32)
        frame = cp.asarray(host)
        frame_bytes = host.nbytes

        M = warp_matrix(h, w)
        print(f"\n{size} affine warp (rotate 7 degrees, zoom 1.05)")
        # Reads the frame once and writes it once; the zero fill writes it once more.
        floor = floor_seconds(2 * frame_bytes)
        for label, mode, cv_mode in WARP_MODES:
            fns = {"ours": lambda: A.affine_transform(frame, M, (h, w), mode)}
            if cv2 is not None and cv_mode:
                flag = getattr(cv2, cv_mode)
                fns["cv"] = lambda: cv2.warpAffine(host, M, (w, h), flags=flag)
            t = interleaved(fns, repeat=repeat)
            row(label, t["ours"], t.get("cv"), "opencv", floor)

        print(f"\n{size} erosion, full square element")
        for k in (3, 9):
            fns = {"ours": lambda: E.erode(frame, k)}
            if cv2 is not None:
                element = np.ones((k, k), np.uint8)
                fns["cv"] = lambda: cv2.erode(host, element, borderType=cv2.BORDER_CONSTANT, borderValue=0)
            t = interleaved(fns, repeat=repeat)
            row(f"erode {k}x{k}", t["ours"], t.get("cv"), "opencv", floor)

        print(f"\n{size} Gaussian blur (two passes through a scratch image)")
        # Each pass reads and writes one frame.
        blur_floor = floor_seconds(4 * frame_bytes)
        for k, sigma in ((9, 2.0), (31, 6.0)):
            blur = G.GaussianBlur()
            fns = {"ours": lambda: blur.get(frame, k, sigma)}
            if cv2 is not None:
                fns["cv"] = lambda: cv2.GaussianBlur(host, (k, k), sigma, borderType=cv2.BORDER_REPLICATE)
            t = interleaved(fns, repeat=repeat)
            row(f"blur {k}x{k}", t["ours"], t.get("cv"), "opencv", blur_floor)

if __name__ == "__main__":
    main(repeat=3 if "--quick" in sys.argv else 7)
