"""Warp, erode and blur a generated test frame and save the results beside it.

    python examples/geometry.py [OUT_DIR]

Writes out/geometry_frame.png (the input), out/warped.png (rotated 12 degrees about the
centre and zoomed 1.2x, bicubic), out/eroded.png (5x5 erosion: the thin white grid
vanishes, the dark disc grows, and the border value 0 darkens a 2-pixel band at the
edges) and out/blurred.png (Gaussian, 21x21, sigma 4), to compare by eye.
"""
import os
import sys

import numpy as np

from _demo import print_device
from korbane._device import cp
from korbane.filter.gaussian import GaussianBlur
from korbane.transform.affine import INTER_CUBIC, affine_transform
from korbane.transform.erode import erode


def test_frame(height=270, width=480):
    """Colour ramps, a fine white grid and a sharp-edged dark disc."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    frame = np.empty((height, width, 3), np.float32)
    frame[..., 0] = x / (width - 1)
    frame[..., 1] = y / (height - 1)
    frame[..., 2] = 0.5
    grid = (x % 24 < 2) | (y % 24 < 2)
    frame[grid] = (1.0, 1.0, 1.0)
    disc = (x - width * 0.7) ** 2 + (y - height * 0.5) ** 2 < (height * 0.25) ** 2
    frame[disc] = (0.05, 0.05, 0.1)
    return frame


def save_png(path, image):
    import cv2

    bgr = np.ascontiguousarray(image[..., ::-1])
    cv2.imwrite(path, np.rint(np.clip(bgr, 0, 1) * 255).astype(np.uint8))
    return path


def rotation_about_centre(height, width, degrees, zoom):
    angle = np.deg2rad(degrees)
    c, s = zoom * np.cos(angle), zoom * np.sin(angle)
    cx, cy = width / 2, height / 2
    return np.array([[c, -s, cx - c * cx + s * cy], [s, c, cy - s * cx - c * cy]])


def main(out_dir="out"):
    os.makedirs(out_dir, exist_ok=True)
    print_device()
    host = test_frame()
    height, width = host.shape[:2]
    frame = cp.asarray(host)  # the frame moves to the device explicitly
    print(f"test frame {width}x{height} -> {save_png(os.path.join(out_dir, 'geometry_frame.png'), host)}")

    M = rotation_about_centre(height, width, 12.0, 1.2)
    warped = affine_transform(frame, M, (height, width), INTER_CUBIC)
    eroded = erode(frame, 5)
    blurred = GaussianBlur().get(frame, 21, 4.0)
    for label, result in [("warped", warped), ("eroded", eroded), ("blurred", blurred)]:
        path = save_png(os.path.join(out_dir, f"{label}.png"), cp.asnumpy(result))
        print(f"{label:8s} {result.shape[1]}x{result.shape[0]}  mean {float(result.mean()):.4f}  {path}")


if __name__ == "__main__":
    main(*sys.argv[1:])
