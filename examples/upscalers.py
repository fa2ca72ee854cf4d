"""One network through korbane's three upscalers: PyTorch, ONNX Runtime and TensorRT.

A small 2x Compact network (the architecture of the road demo's upscaler, here with
random weights so that every layer matters) is run by `TorchUpscaler` from its state
dict, exported to ONNX and run by `OnnxUpscaler`, and built into an engine for
`TrtUpscaler`. The script upscales one frame with each and prints the time of each and
the largest difference between their results.

    python examples/upscalers.py

Without TensorRT the engine is one of the host device's stand-in (an ONNX model with
fixed shapes, run by ONNX Runtime on the CPU), built here by `build_engine`.
"""
import io
import time
import warnings

import numpy as np

from _demo import print_device
from korbane._device import cp, on_gpu
from korbane.color.bgr import rgb_to_bgr
from korbane.upscale.core.onnx import OnnxUpscaler
from korbane.upscale.core.torch import TorchUpscaler
from korbane.upscale.core import trt as trt_module
from korbane.upscale.core.trt import TrtUpscaler
from road import test_pattern


def compact_network(seed=0):
    """(state dict bytes, the network as spandrel builds it) of a 2x Compact network with
    random weights."""
    import torch
    from spandrel import ModelLoader
    from spandrel.architectures.Compact import Compact

    net = Compact(num_in_ch=3, num_out_ch=3, num_feat=8, num_conv=2, upscale=2)
    generator = torch.Generator().manual_seed(seed)
    state = {name: torch.randn(value.shape, generator=generator) * 0.3 for name, value in net.state_dict().items()}
    buffer = io.BytesIO()
    torch.save(state, buffer)
    return buffer.getvalue(), ModelLoader().load_from_state_dict(state).model.eval()


def export_onnx(model, height, width):
    """ONNX bytes of `model` for (1, 3, height, width) float32 inputs."""
    import torch

    buffer = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the TorchScript exporter announces its retirement
        torch.onnx.export(model, (torch.zeros(1, 3, height, width),), buffer, input_names=["input"],
                          output_names=["output"], dynamo=False, opset_version=17)
    return buffer.getvalue()


def tensorrt_engine(onnx_model):
    """A serialised engine for `onnx_model`, or None where only real TensorRT is present
    (its engines are built for the GPU at hand, with TensorRT's own tools)."""
    from korbane._host import tensorrt as stand_in

    return stand_in.build_engine(onnx_model) if trt_module.trt is stand_in else None


def build_upscalers(height, width, seed=0):
    """The three upscalers over one network, for frames of height x width (the ONNX
    model and the engine have fixed shapes)."""
    weights, model = compact_network(seed)
    onnx_model = export_onnx(model, height, width)
    upscalers = {"PyTorch": TorchUpscaler(model_bytes=weights, device="cuda" if on_gpu else "cpu")}
    if not on_gpu:
        # Without a GPU, ONNX Runtime says (twice) that it has no CUDA provider for the session.
        import onnxruntime

        onnxruntime.set_default_logger_severity(3)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        upscalers["ONNX Runtime"] = OnnxUpscaler(model_bytes=onnx_model)
    engine = tensorrt_engine(onnx_model)
    if engine is not None:
        upscalers["TensorRT"] = TrtUpscaler(model_bytes=engine)
    return upscalers


def main():
    height, width = 270, 480
    print_device()
    frame = rgb_to_bgr(cp.asarray(test_pattern(height, width)))
    upscalers = build_upscalers(height, width)
    results = {}
    for name, upscaler in upscalers.items():
        upscaler.get(frame)  # the first call allocates and binds
        t0 = time.perf_counter()
        results[name] = cp.asnumpy(upscaler.get(frame))
        print(f"{name:14s} {(time.perf_counter() - t0) * 1e3:8.1f} ms  {results[name].shape} {results[name].dtype}")
    if "TensorRT" not in upscalers:
        print("TensorRT: skipped (real TensorRT present: build its engine with TensorRT's own tools)")
    names = list(results)
    for i, a in enumerate(names):
        for b in names[i + 1:]:
            print(f"largest difference {a} vs {b}: {np.abs(results[a] - results[b]).max():.3g}")
    largest = max(np.abs(results[a] - results[b]).max() for i, a in enumerate(names) for b in names[i + 1:])
    print(f"largest difference between the three upscalers: {largest:.3g}")


if __name__ == "__main__":
    main()
