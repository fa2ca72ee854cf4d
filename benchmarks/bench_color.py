"""YCbCr conversions and NDI UYVY frames on 1080p and 4K, beside OpenCV's CPU
conversions and the memory floor.

    python benchmarks/bench_color.py

Ratios above 1 mean korbane is slower. OpenCV has no Rec.709 float YCbCr, so its
Rec.601 RGB->YCrCb (same work per pixel) stands in; for the NDI frame it converts
UYVY to BGR: the same 2 bytes in and 3 out per pixel, with a colour matrix on top.
The floor is the bytes an operation
must read and write once, over this machine's copy bandwidth.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _common import SIZES, best_of, floor_seconds, row  # noqa: E402

from korbane._device import cp, on_gpu  # noqa: E402
from korbane.color import wirepack as W  # noqa: E402
from korbane.color import ycbcr as Y  # noqa: E402

try:
    import cv2
except ImportError:
    cv2 = None


def main():
    print(f"device: {'GPU' if on_gpu else 'host device'}; cores: {os.cpu_count()}")
    rng = np.random.default_rng(0)
    for size, (h, w) in SIZES.items():
        rgb_host = rng.random((h, w, 3), dtype=np.float32)
        rgb = cp.asarray(rgb_host)
        ycc = Y.rgb_to_ycbcr(rgb)
        float_floor = floor_seconds(2 * rgb_host.nbytes)  # 12 bytes in, 12 out per pixel
        print(f"\n{size} float32 RGB / YCbCr ({w}x{h})")
        cv_ycrcb = None
        if cv2 is not None:
            cv_ycrcb = best_of(lambda: cv2.cvtColor(rgb_host, cv2.COLOR_RGB2YCrCb), repeat=3)
        for label, fn, arg in [
            ("rgb_to_ycbcr (clip + kernel)", Y.rgb_to_ycbcr, rgb),
            ("ycbcr_to_rgb", Y.ycbcr_to_rgb, ycc),
            ("ycbcr_full_to_legal", Y.ycbcr_full_to_legal, ycc),
            ("ycbcr_legal_to_full", Y.ycbcr_legal_to_full, ycc),
        ]:
            ours = best_of(lambda: fn(arg), repeat=3)
            row(label, ours, cv_ycrcb, "opencv RGB2YCrCb", float_floor)

        frame_host = rng.integers(0, 256, (h, w, 2), dtype=np.uint8)
        frame = cp.asarray(frame_host)
        ndi_floor = floor_seconds(frame_host.nbytes + h * w * 3)  # 2 bytes in, 3 out per pixel
        print(f"\n{size} NDI UYVY -> YCbCr 4:4:4 uint8")
        cv_uyvy = None
        if cv2 is not None:
            cv_uyvy = best_of(lambda: cv2.cvtColor(frame_host, cv2.COLOR_YUV2BGR_UYVY), repeat=3)
        for label, fn in [
            ("ndi (bilinear kernel)", lambda: W.ndi_uyvy422_to_ycbcr444(frame, True)),
            ("ndi (integer-mean kernel)", lambda: W.ndi_uyvy422_to_ycbcr444(frame, False)),
            ("ndi _cp (array arithmetic)", lambda: W.ndi_uyvy422_to_ycbcr444_cp(frame)),
        ]:
            row(label, best_of(fn, repeat=3), cv_uyvy, "opencv UYVY2BGR", ndi_floor)


if __name__ == "__main__":
    main()
