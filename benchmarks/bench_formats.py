"""Raw frame formats and grayscale on 1080p and 4K, beside OpenCV's CPU conversions
and the memory floor.

    python benchmarks/bench_formats.py

Times are medians of several runs; ratios above 1 mean korbane is slower. OpenCV's
peers do comparable work per pixel on the same bytes: I420 and UYVY to 8-bit RGB
(its own chroma upsampling plus a colour matrix), and float32 RGB to one-channel
gray. The floor is the bytes an operation must read and write once (the frame in,
the output out), over this machine's copy bandwidth.
"""
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _common import SIZES, floor_seconds, row  # noqa: E402

from korbane._device import cp, on_gpu  # noqa: E402
from korbane.color import grayscale as G  # noqa: E402
from korbane.color import uyvy422 as U  # noqa: E402
from korbane.color import yuv420 as Y  # noqa: E402

try:
    import cv2
except ImportError:
    cv2 = None

REPEAT = 7


def median_of(fn, repeat=REPEAT):
    """Median wall time of `fn()` in seconds, the device synchronised around each run."""
    fn()
    times = []
    for _ in range(repeat):
        cp.cuda.Device().synchronize()
        t0 = time.perf_counter()
        fn()
        cp.cuda.Device().synchronize()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def peer(fn):
    return median_of(fn) if cv2 is not None else None


def main():
    print(f"device: {'GPU' if on_gpu else 'host device'}; cores: {os.cpu_count()}; medians of {REPEAT}")
    rng = np.random.default_rng(0)
    for size, (h, w) in SIZES.items():
        pixels = h * w

        i420_host = rng.integers(0, 256, pixels * 3 // 2, dtype=np.uint8)
        i420 = cp.asarray(i420_host)
        print(f"\n{size} I420 -> YCbCr 4:4:4 float32 ({w}x{h})")
        cv_i420 = peer(lambda: cv2.cvtColor(i420_host.reshape(h * 3 // 2, w), cv2.COLOR_YUV2RGB_I420))
        i420_floor = floor_seconds(pixels * (1.5 + 12))  # 1.5 bytes in, 3 float32 out per pixel
        for label, fn in [
            ("yuv420 (bilinear kernel)", lambda: Y.yuv420p_to_ycbcr444(i420, w, h, 1)),
            ("yuv420 (nearest kernel)", lambda: Y.yuv420p_to_ycbcr444(i420, w, h, 0)),
            ("yuv420 _cp (bilinear resize)", lambda: Y.yuv420p_to_ycbcr444_cp(i420, w, h, 1)),
        ]:
            row(label, median_of(fn), cv_i420, "opencv I420->RGB", i420_floor)
        # The kernels take the frame as normalised float32, which must be written and read
        # back: 7.5 + 4.5 bytes a pixel more than the frame itself.
        print(f"{'':34s} floor with the float32 frame the kernels read: "
              f"{floor_seconds(pixels * (1.5 + 6 + 6 + 12)) * 1e3:.2f} ms")

        uyvy_host = rng.integers(0, 256, (h, w, 2), dtype=np.uint8)
        uyvy = cp.asarray(uyvy_host.reshape(-1))
        print(f"\n{size} UYVY 4:2:2 -> YCbCr 4:4:4 uint8")
        cv_uyvy = peer(lambda: cv2.cvtColor(uyvy_host, cv2.COLOR_YUV2RGB_UYVY))
        uyvy_floor = floor_seconds(pixels * (2 + 3))  # 2 bytes in, 3 out per pixel
        for label, fn in [
            ("uyvy422 (kernel)", lambda: U.uyvy422_to_ycbcr444(uyvy, h, w)),
            ("uyvy422 _cp (array arithmetic)", lambda: U.uyvy422_to_ycbcr444_cp(uyvy, h, w)),
        ]:
            row(label, median_of(fn), cv_uyvy, "opencv UYVY->RGB", uyvy_floor)

        rgb_host = rng.random((h, w, 3), dtype=np.float32)
        rgb = cp.asarray(rgb_host)
        print(f"\n{size} float32 RGB -> grayscale")
        cv_gray = peer(lambda: cv2.cvtColor(rgb_host, cv2.COLOR_RGB2GRAY))
        gray_floor = floor_seconds(2 * rgb_host.nbytes)  # 12 bytes in, 12 out per pixel
        row("rgb_to_grayscale", median_of(lambda: G.rgb_to_grayscale(rgb)), cv_gray, "opencv RGB2GRAY", gray_floor)


if __name__ == "__main__":
    main()
