"""YCbCr conversions and NDI UYVY frames on 1080p and 4K, beside OpenCV's CPU
conversions and the memory floor, then the cost of one call on a 64 x 64 image.

    python benchmarks/bench_color.py [--quick]

Ratios above 1 mean korbane is slower. OpenCV has no Rec.709 float YCbCr, so its
Rec.601 RGB->YCrCb on float32 (the same work per pixel) stands in for every
conversion; its uint8 time is printed beside it. For the NDI frame OpenCV converts
UYVY to BGR: the same 2 bytes in and 3 out per pixel, with a colour matrix on top.
The floor is the bytes an operation must read and write once, at the machine's
multi-threaded copy bandwidth.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _common import SIZES, device_line, floor_seconds, header, interleaved, per_call, row  # noqa: E402

from korbane._device import cp  # noqa: E402
from korbane.color import wirepack as W  # noqa: E402
from korbane.color import ycbcr as Y  # noqa: E402

import cv2  # noqa: E402

CONVERSIONS = ["rgb_to_ycbcr", "bgr_to_ycbcr", "ycbcr_to_rgb", "ycbcr_to_bgr", "ycbcr_full_to_legal",
               "ycbcr_legal_to_full"]


def main(repeat):
    print(device_line())
    rng = np.random.default_rng(0)
    for size, (h, w) in SIZES.items():
        rgb_host = rng.random((h, w, 3), dtype=np.float32)
        rgb8 = (rgb_host * 255).astype(np.uint8)
        rgb = cp.asarray(rgb_host)
        floor = floor_seconds(2 * rgb_host.nbytes)  # 12 bytes in, 12 out per pixel
        header(f"{size} float32 RGB / YCbCr ({w}x{h})")
        for name in CONVERSIONS:
            fn = getattr(Y, name)
            t = interleaved({
                "ours": lambda: fn(rgb),
                "cv": lambda: cv2.cvtColor(rgb_host, cv2.COLOR_RGB2YCrCb),
                "cv8": lambda: cv2.cvtColor(rgb8, cv2.COLOR_RGB2YCrCb),
            }, repeat=repeat)
            row(name, t["ours"], t["cv"], "cv2 RGB2YCrCb", floor, extra=f"(cv2 uint8 {t['cv8'] * 1e3:.2f} ms)")

        frame_host = rng.integers(0, 256, (h, w, 2), dtype=np.uint8)
        frame = cp.asarray(frame_host)
        ndi_floor = floor_seconds(frame_host.nbytes + h * w * 3)  # 2 bytes in, 3 out per pixel
        header(f"{size} NDI UYVY -> YCbCr 4:4:4 uint8")
        for label, use_bilinear in [("ndi (bilinear kernel)", True), ("ndi (integer-mean kernel)", False)]:
            t = interleaved({
                "ours": lambda: W.ndi_uyvy422_to_ycbcr444(frame, use_bilinear),
                "cv": lambda: cv2.cvtColor(frame_host, cv2.COLOR_YUV2BGR_UYVY),
            }, repeat=repeat)
            row(label, t["ours"], t["cv"], "cv2 UYVY2BGR", ndi_floor)

    print("\none call on a 64x64 image, per call")
    small = rng.random((64, 64, 3), dtype=np.float32)
    small_dev = cp.asarray(small)
    ours = per_call(lambda: Y.rgb_to_ycbcr(small_dev))
    theirs = per_call(lambda: cv2.cvtColor(small, cv2.COLOR_RGB2YCrCb))
    print(f"  {'rgb_to_ycbcr':26s} korbane {ours * 1e6:7.1f} us   cv2 {theirs * 1e6:6.1f} us")
    uyvy = rng.integers(0, 256, (64, 64, 2), dtype=np.uint8)
    uyvy_dev = cp.asarray(uyvy)
    ours = per_call(lambda: W.ndi_uyvy422_to_ycbcr444(uyvy_dev, True))
    theirs = per_call(lambda: cv2.cvtColor(uyvy, cv2.COLOR_YUV2BGR_UYVY))
    print(f"  {'ndi_uyvy422_to_ycbcr444':26s} korbane {ours * 1e6:7.1f} us   cv2 {theirs * 1e6:6.1f} us")


if __name__ == "__main__":
    main(repeat=3 if "--quick" in sys.argv else 9)
