"""The three upscalers on one network at 1080p input, beside calling each back-end directly.

    python benchmarks/bench_upscale.py

The network is the 2x Compact of examples/upscalers.py (1920x1080 in, 3840x2160 out).
"direct" is the back-end alone on input that is already packed: the PyTorch network on a
ready tensor, ONNX Runtime's run on the bound buffers, the engine's run on its arrays.
The ratio is the upscaler's time over the back-end's: what packing the BGR frame into
planar RGB and unpacking the result costs on top (1.00 would be no overhead at all).
Medians of a few frames each; on the host device everything runs on the CPU.
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "examples"))
from _common import SIZES, interleaved  # noqa: E402
from upscalers import build_upscalers  # noqa: E402

from korbane._device import cp, on_gpu  # noqa: E402


def direct_calls(upscalers, frame):
    """Each back-end's own call, on inputs prepared once by its upscaler."""
    torch_up, onnx_up = upscalers["PyTorch"], upscalers["ONNX Runtime"]
    tensor = torch_up.pre_process(frame)

    def run_torch():
        with torch.no_grad():
            torch_up.model.model(tensor)

    onnx_up.get(frame)  # binds the input and output once
    calls = {"PyTorch": run_torch, "ONNX Runtime": lambda: onnx_up.session.run_with_iobinding(onnx_up.io)}
    if "TensorRT" in upscalers:
        trt_up = upscalers["TensorRT"]

        def run_engine():
            trt_up.ctx.execute_async_v3(trt_up.stream.ptr)
            trt_up.stream.synchronize()

        calls["TensorRT"] = run_engine
    return calls


def main():
    height, width = SIZES["1080p"]
    print(f"device: {'GPU' if on_gpu else 'host device'}; cores: {os.cpu_count()}; "
          f"{width}x{height} BGR float32 in, 2x out")
    frame = cp.asarray(torch.rand(height, width, 3, generator=torch.Generator().manual_seed(0)).numpy())
    upscalers = build_upscalers(height, width)
    for name, direct in direct_calls(upscalers, frame).items():
        upscaler = upscalers[name]
        times = interleaved({"ours": lambda: upscaler.get(frame), "alone": direct}, repeat=3)
        ours, alone = times["ours"], times["alone"]
        print(f"{name:14s} upscaler {ours * 1e3:9.1f} ms  direct {alone * 1e3:9.1f} ms  "
              f"overhead {(ours - alone) * 1e3:8.1f} ms  ratio {ours / alone:5.2f}x")


if __name__ == "__main__":
    main()
