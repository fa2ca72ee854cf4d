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
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _common import SIZES, device_name, floor_seconds, interleaved, row  # noqa: E402

from korbane._device import cp  # noqa: E402
from korbane.color import grayscale as G  # noqa: E402
from korbane.color import uyvy422 as U  # noqa: E402
from korbane.color import yuv420 as Y  # noqa: E402

try:
    import cv2
except ImportError:
    cv2 = None

REPEAT = 7


def compare(ours, cv_fn):
    """Median seconds of each of our callables and of OpenCV's (None without OpenCV),
    run interleaved."""
    fns = dict(ours)
    if cv2 is not None:
        fns["opencv"] = cv_fn
    times = interleaved(fns, repeat=REPEAT)
    return times, times.get("opencv")


def main():
    print(f"device: {device_name()}; cores: {os.cpu_count()}; interleaved medians of {REPEAT}")
    rng = np.random.default_rng(0)
    for size, (h, w) in SIZES.items():
        pixels = h * w

        i420_host = rng.integers(0, 256, pixels * 3 // 2, dtype=np.uint8)
        i420 = cp.asarray(i420_host)
        print(f"\n{size} I420 -> YCbCr 4:4:4 float32 ({w}x{h})")
        i420_floor = floor_seconds(pixels * (1.5 + 12))  # 1.5 bytes in, 3 float32 out per pixel
        times, cv_i420 = compare({
            "yuv420 (bilinear kernel)": lambda: Y.yuv420p_to_ycbcr444(i420, w, h, 1),
            "yuv420 (nearest kernel)": lambda: Y.yuv420p_to_ycbcr444(i420, w, h, 0),
            "yuv420 _cp (bilinear resize)": lambda: Y.yuv420p_to_ycbcr444_cp(i420, w, h, 1),
        }, lambda: cv2.cvtColor(i420_host.reshape(h * 3 // 2, w), cv2.COLOR_YUV2RGB_I420))
        for label in ("yuv420 (bilinear kernel)", "yuv420 (nearest kernel)", "yuv420 _cp (bilinear resize)"):
            row(label, times[label], cv_i420, "opencv I420->RGB", i420_floor)
        # The kernels take the frame as normalised float32, which must be written and read
        # back: 7.5 + 4.5 bytes a pixel more than the frame itself.
        print(f"{'':34s} floor with the float32 frame the kernels read: "
              f"{floor_seconds(pixels * (1.5 + 6 + 6 + 12)) * 1e3:.2f} ms")

        uyvy_host = rng.integers(0, 256, (h, w, 2), dtype=np.uint8)
        uyvy = cp.asarray(uyvy_host.reshape(-1))
        print(f"\n{size} UYVY 4:2:2 -> YCbCr 4:4:4 uint8")
        uyvy_floor = floor_seconds(pixels * (2 + 3))  # 2 bytes in, 3 out per pixel
        times, cv_uyvy = compare({
            "uyvy422 (kernel)": lambda: U.uyvy422_to_ycbcr444(uyvy, h, w),
            "uyvy422 _cp (array arithmetic)": lambda: U.uyvy422_to_ycbcr444_cp(uyvy, h, w),
        }, lambda: cv2.cvtColor(uyvy_host, cv2.COLOR_YUV2RGB_UYVY))
        for label in ("uyvy422 (kernel)", "uyvy422 _cp (array arithmetic)"):
            row(label, times[label], cv_uyvy, "opencv UYVY->RGB", uyvy_floor)

        rgb_host = rng.random((h, w, 3), dtype=np.float32)
        rgb = cp.asarray(rgb_host)
        print(f"\n{size} float32 RGB -> grayscale")
        gray_floor = floor_seconds(2 * rgb_host.nbytes)  # 12 bytes in, 12 out per pixel
        times, cv_gray = compare({"rgb_to_grayscale": lambda: G.rgb_to_grayscale(rgb)},
                                 lambda: cv2.cvtColor(rgb_host, cv2.COLOR_RGB2GRAY))
        row("rgb_to_grayscale", times["rgb_to_grayscale"], cv_gray, "opencv RGB2GRAY", gray_floor)

if __name__ == "__main__":
    main()
