"""Resize a generated test frame with several interpolation modes and save the results.

    python examples/resize_modes.py [OUT_DIR]
"""
import os
import sys

import numpy as np

from _demo import print_device
from korbane._device import cp
from korbane.transform import resize as R


def test_frame(height=270, width=480):
    """Colour ramps, a checkerboard and a sharp-edged disc: shows blur, ringing and aliasing."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    frame = np.empty((height, width, 3), np.float32)
    frame[..., 0] = x / (width - 1)
    frame[..., 1] = y / (height - 1)
    frame[..., 2] = (((x // 8) + (y // 8)) % 2).astype(np.float32)
    disc = (x - width * 0.7) ** 2 + (y - height * 0.5) ** 2 < (height * 0.3) ** 2
    frame[disc] = (1.0, 1.0, 1.0)
    return frame


def save_png(path, image):
    try:
        import cv2
    except ImportError:
        np.save(path.replace(".png", ".npy"), image)
        return path.replace(".png", ".npy")
    bgr = np.ascontiguousarray(image[..., ::-1])
    cv2.imwrite(path, np.rint(np.clip(bgr, 0, 1) * 255).astype(np.uint8))
    return path


def main(out_dir="out"):
    os.makedirs(out_dir, exist_ok=True)
    print_device()
    host = test_frame()
    frame = cp.asarray(host)  # the frame moves to the device explicitly
    print(f"test frame {host.shape[1]}x{host.shape[0]} -> {save_png(os.path.join(out_dir, 'frame.png'), host)}")
    for label, mode, dsize in [
        ("nearest_x2", R.INTER_NEAREST, (960, 540)),
        ("bilinear_x2", R.INTER_LINEAR, (960, 540)),
        ("bicubic_x2", R.INTER_CUBIC, (960, 540)),
        ("lanczos4_x2", R.INTER_LANCZOS4, (960, 540)),
        ("mitchell_x2", R.INTER_MITCHELL, (960, 540)),
        ("catmull_rom_x2", R.INTER_CATMULL_ROM, (960, 540)),
        ("area_half", R.INTER_AREA, (240, 135)),
        ("auto_quarter", R.INTER_AUTO, (120, 68)),
    ]:
        result = R.resize(frame, dsize, interpolation=mode)
        path = save_png(os.path.join(out_dir, f"{label}.png"), cp.asnumpy(result))
        print(f"resize {label:15s} -> {result.shape[1]}x{result.shape[0]}  mean {float(result.mean()):.4f}  {path}")


if __name__ == "__main__":
    main(*sys.argv[1:])
