"""picsave writing 1080p and 4K frames, beside cv2.imwrite of the same converted image to
the same folder (what a user would otherwise call).

    python benchmarks/bench_picsave.py [--quick] [--dir FOLDER]

picsave converts the element type, encodes in memory, writes the bytes through a write
that checks each one under a temporary name, and renames it over the target; the peer
is handed the image picsave converts to (uint8 or uint16) and writes the file in place,
with the same format parameter. Both replace an existing file each time. FOLDER (by
default the system's temporary folder) should be on the disk the frames would go to.
"""
import argparse
import os
import sys
import tempfile

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _common import SIZES, header, interleaved, row  # noqa: E402

from korbane.io.picsave import picsave  # noqa: E402
from korbane.utils.dtypes import to_uint8, to_uint16  # noqa: E402

# extension, format parameter as picsave's default gives it, picsave's input type
CASES = [
    (".png", [cv2.IMWRITE_PNG_COMPRESSION, 3], np.uint8),
    (".png", [cv2.IMWRITE_PNG_COMPRESSION, 3], np.float32),
    (".jpg", [cv2.IMWRITE_JPEG_QUALITY, 100], np.uint8),
    (".tif", [cv2.IMWRITE_TIFF_COMPRESSION, 5], np.float32),
    (".bmp", [], np.uint8),
    (".ppm", [], np.uint8),
]


def main(repeat, folder):
    rng = np.random.default_rng(0)
    with tempfile.TemporaryDirectory(dir=folder) as out:
        print(f"writing to {out}; times are medians of interleaved runs")
        for size, (h, w) in SIZES.items():
            # A smooth picture with some noise, so that encoders work as on a real frame.
            ramp = np.linspace(0, 1, w, dtype=np.float32)[None, :, None] * np.ones((h, 1, 3), np.float32)
            frame = np.clip(ramp + rng.normal(0, 0.02, (h, w, 3)).astype(np.float32), 0, 1)
            header(f"{size} frames (peer: cv2.imwrite of the converted image)")
            for ext, options, dtype in CASES:
                image = to_uint8(frame) if dtype == np.uint8 else frame
                converted = image if ext in (".bmp", ".ppm") or image.dtype == np.uint8 else (
                    to_uint8(image) if ext == ".jpg" else to_uint16(image))
                ours, theirs = os.path.join(out, "ours" + ext), os.path.join(out, "peer" + ext)
                times = interleaved({"ours": lambda: picsave(ours, image),
                                     "peer": lambda: cv2.imwrite(theirs, converted, options)}, repeat=repeat)
                row(f"picsave {ext} {np.dtype(dtype).name}", times["ours"], times["peer"], "cv2.imwrite")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--dir", default=None)
    args = parser.parse_args()
    main(3 if args.quick else 9, args.dir)
