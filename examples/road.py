"""The road of one frame through korbane.

An NDI frame (UYVY 4:2:2 bytes, as it arrives from the network) becomes YCbCr 4:4:4,
then RGB; it is graded with a 3D LUT read from a .cube file, upscaled 2x by a PyTorch
model and written as PNG and OpenEXR.

    python examples/road.py [OUT_DIR]

Everything it needs is made here: the test frame, the LUT file and a tiny upscaling
model (a Compact network whose weights make it a clean 2x nearest-neighbour upscale).
"""
import io
import os
import sys
import time

import numpy as np

from _demo import print_device, step
from korbane._device import cp
from korbane.color.bgr import rgb_to_bgr
from korbane.color.cubeload import cubeload
from korbane.color.gradecube import gradecube
from korbane.color.wirepack import ndi_uyvy422_to_ycbcr444
from korbane.color.ycbcr import rgb_to_ycbcr, ycbcr_to_rgb
from korbane.io.picsave import picsave
from korbane.upscale.core.torch import TorchUpscaler


def test_pattern(height, width):
    """Colour bars over a luma ramp, with a grey disc: easy to judge by eye."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    bars = np.array([[1, 1, 1], [1, 1, 0], [0, 1, 1], [0, 1, 0], [1, 0, 1], [1, 0, 0], [0, 0, 1], [0, 0, 0]],
                    np.float32)
    rgb = bars[(x * len(bars) // width).astype(int)] * 0.75
    ramp = y > height * 2 / 3
    rgb[ramp] = (x[ramp] / (width - 1))[:, None]
    disc = (x - width / 2) ** 2 + (y - height / 3) ** 2 < (height / 6) ** 2
    rgb[disc] = 0.5
    return rgb


def ndi_frame(rgb):
    """Pack an RGB image as an NDI UYVY frame: (H, W, 2) bytes, U/V of each pixel pair
    taken from its first pixel, luma in channel 1."""
    ycc = cp.asnumpy(rgb_to_ycbcr(cp.asarray(rgb)))
    ycc8 = np.rint(np.clip(ycc, 0, 1) * 255).astype(np.uint8)
    frame = np.empty(ycc8.shape[:2] + (2,), np.uint8)
    frame[..., 1] = ycc8[..., 0]
    frame[:, 0::2, 0] = ycc8[:, 0::2, 1]
    frame[:, 1::2, 0] = ycc8[:, 0::2, 2]
    return frame


def write_cube(path, size=17):
    """A warm grade with a gentle S-curve, as a .cube file (red index fastest)."""
    grid = np.linspace(0, 1, size, dtype=np.float64)
    lines = [f"TITLE \"korbane demo warm\"", f"LUT_3D_SIZE {size}"]
    for b in grid:
        for g in grid:
            for r in grid:
                rgb = np.array([r * 1.06 + 0.02, g * 1.0, b * 0.88])
                rgb = np.clip(rgb, 0, 1)
                rgb = rgb + 0.12 * np.sin(2 * np.pi * rgb) * (rgb * (1 - rgb))  # S-curve
                lines.append(" ".join(f"{v:.6f}" for v in np.clip(rgb, 0, 1)))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def tiny_upscaler_weights():
    """State dict of a 2x Compact network that upsamples by nearest neighbour: its last
    convolution is zero, so only the network's built-in upsampled input remains."""
    import torch
    from spandrel.architectures.Compact import Compact

    net = Compact(num_in_ch=3, num_out_ch=3, num_feat=8, num_conv=2, upscale=2)
    state = net.state_dict()
    last = max(k for k in state if k.endswith(".weight"))
    state[last].zero_()
    state[last.replace(".weight", ".bias")].zero_()
    buffer = io.BytesIO()
    torch.save(state, buffer)
    return buffer.getvalue()


def main(out_dir="out"):
    os.makedirs(out_dir, exist_ok=True)
    print_device()
    height, width = 270, 480

    host_frame = ndi_frame(test_pattern(height, width))
    frame = cp.asarray(host_frame)  # the frame arrives on the device
    cube_path = os.path.join(out_dir, "warm.cube")
    write_cube(cube_path)
    upscaler = TorchUpscaler(model_bytes=tiny_upscaler_weights())

    t0 = time.perf_counter()
    ycc8 = ndi_uyvy422_to_ycbcr444(frame)
    step("1. NDI UYVY frame -> YCbCr 4:4:4 (uint8)", t0, ycc8)
    t0 = time.perf_counter()
    ycc = ycc8.astype(cp.float32) / 255
    rgb = ycbcr_to_rgb(ycc)
    step("2. scaled to 0..1, YCbCr -> RGB", t0, rgb)
    t0 = time.perf_counter()
    lut = cubeload(cube_path)
    graded = gradecube(rgb, lut)
    step(f"3. graded with {os.path.basename(cube_path)} ({lut.shape[0]}^3, trilinear)", t0, graded)
    t0 = time.perf_counter()
    upscaled = upscaler.get(rgb_to_bgr(graded))
    step("4. RGB -> BGR, upscaled 2x by the PyTorch model", t0, upscaled)
    for name in ["road.png", "road.exr"]:
        t0 = time.perf_counter()
        path = os.path.join(out_dir, name)
        picsave(path, upscaled)
        step(f"5. written {path}", t0)


if __name__ == "__main__":
    main(*sys.argv[1:])
