"""Raw frame formats and captions.

A generated test frame is packed as a planar I420 frame (as decoders and capture cards
deliver it) and as a packed UYVY 4:2:2 frame (as SDI delivers it); each is converted
back to YCbCr 4:4:4 and RGB by korbane and written as a PNG with a caption drawn on it.
Then the final frame of the road (examples/road.py, written as out/road.png) gets a
label strip below it, and a grayscale copy.

    python examples/formats.py [OUT_DIR]

Everything it needs is made here; if the road has not been run yet, it runs it first.
"""
import os
import sys
import time

import cv2
import numpy as np

from _demo import print_device, step
from korbane._device import cp
from korbane.color.grayscale import bgr_to_grayscale
from korbane.color.uyvy422 import uyvy422_to_ycbcr444
from korbane.color.ycbcr import rgb_to_ycbcr, ycbcr_to_rgb
from korbane.color.yuv420 import yuv420p_to_ycbcr444, yuv420p_to_ycbcr444_cp
from korbane.draw.text import add_label, put_text
from korbane.io.picsave import picsave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import road  # noqa: E402  (the road's test pattern and the road itself)


def ycbcr_bytes(rgb):
    """Full-range Rec.709 YCbCr of a host RGB image, as 8-bit codes."""
    ycc = cp.asnumpy(rgb_to_ycbcr(cp.asarray(rgb)))
    return np.rint(np.clip(ycc, 0, 1) * 255).astype(np.uint8)


def i420_frame(rgb):
    """I420 bytes: the Y plane, then U and V, each chroma sample the mean of its 2 x 2
    block, sited (as korbane reads it) on the block's top-left pixel."""
    ycc = ycbcr_bytes(rgb).astype(np.float64)
    h, w = ycc.shape[:2]
    chroma = ycc.reshape(h // 2, 2, w // 2, 2, 3).mean(axis=(1, 3))
    planes = [ycc[..., 0], chroma[..., 1], chroma[..., 2]]
    return np.concatenate([np.rint(p).astype(np.uint8).ravel() for p in planes])


def uyvy_frame(rgb):
    """UYVY bytes: pixel pair k of a row is U_k, Y_2k, V_k, Y_2k+1, the pair's chroma
    taken from its first pixel."""
    ycc = ycbcr_bytes(rgb)
    h, w = ycc.shape[:2]
    frame = np.empty((h, w // 2, 4), np.uint8)
    frame[..., 0] = ycc[:, 0::2, 1]
    frame[..., 1] = ycc[:, 0::2, 0]
    frame[..., 2] = ycc[:, 0::2, 2]
    frame[..., 3] = ycc[:, 1::2, 0]
    return frame.ravel()


def caption(image_bgr, text):
    """The text in white over the dark end of the pattern's ramp, drawn supersampled."""
    return put_text(image_bgr, text, (12, image_bgr.shape[0] - 14), font_scale=0.7, color=(1.0, 1.0, 1.0),
                    thickness=2, density=2.0)


def main(out_dir="out"):
    os.makedirs(out_dir, exist_ok=True)
    print_device()
    height, width = 270, 480
    rgb = road.test_pattern(height, width)

    i420 = cp.asarray(i420_frame(rgb))
    t0 = time.perf_counter()
    ycc = yuv420p_to_ycbcr444(i420, width, height)
    step("I420 frame -> YCbCr 4:4:4 (bilinear chroma kernel)", t0, ycc)
    twin = yuv420p_to_ycbcr444_cp(i420, width, height)
    print(f"{'':4s}array-arithmetic twin (bilinear resize) differs by at most "
          f"{float(cp.abs(twin - ycc).max()) * 255:.1f} codes (chroma siting)")
    image = road.rgb_to_bgr(ycbcr_to_rgb(ycc))
    picsave(os.path.join(out_dir, "formats_i420.png"), caption(image, "I420 4:2:0 -> YCbCr 4:4:4 -> RGB"))

    uyvy = cp.asarray(uyvy_frame(rgb))
    t0 = time.perf_counter()
    ycc8 = uyvy422_to_ycbcr444(uyvy, height, width)
    step("UYVY 4:2:2 frame -> YCbCr 4:4:4 (uint8)", t0, ycc8)
    image = road.rgb_to_bgr(ycbcr_to_rgb(ycc8.astype(cp.float32) / 255))
    picsave(os.path.join(out_dir, "formats_uyvy.png"), caption(image, "UYVY 4:2:2 -> YCbCr 4:4:4 -> RGB"))

    road_png = os.path.join(out_dir, "road.png")
    if not os.path.exists(road_png):
        road.main(out_dir)
    final = cp.asarray(cv2.imread(road_png, cv2.IMREAD_COLOR))  # uint8 BGR
    text = "korbane: NDI UYVY > YCbCr > RGB > warm LUT > 2x upscale"
    scale = 0.9
    while cv2.getTextSize(text, cv2.FONT_HERSHEY_SIMPLEX, scale, 2)[0][0] > final.shape[1] - 20 and scale > 0.3:
        scale -= 0.05
    t0 = time.perf_counter()
    labelled = add_label(final, text, font_scale=scale, color=(255.0, 255.0, 255.0), label_size=44,
                         label_color=(32.0, 32.0, 32.0), density=2.0)
    step("label strip under the road's final frame", t0, labelled)
    picsave(os.path.join(out_dir, "road_labelled.png"), labelled)
    t0 = time.perf_counter()
    gray = bgr_to_grayscale(labelled)
    step("the labelled frame in grayscale", t0, gray)
    picsave(os.path.join(out_dir, "road_labelled_gray.png"), gray)
    names = ["formats_i420.png", "formats_uyvy.png", "road_labelled.png", "road_labelled_gray.png"]
    print("written " + ", ".join(os.path.join(out_dir, n) for n in names))


if __name__ == "__main__":
    main(*sys.argv[1:])
