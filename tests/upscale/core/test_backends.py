"""One network through the three upscalers: PyTorch, ONNX Runtime and TensorRT."""
import io
import os
import warnings

import numpy as np
import pytest
import torch
from spandrel import ModelLoader
from spandrel.architectures.Compact import Compact

from korbane._device import cp, on_gpu
from korbane._host import tensorrt as stand_in
import korbane.upscale.core.trt as T
from korbane.upscale.core.onnx import OnnxUpscaler
from korbane.upscale.core.torch import TorchUpscaler
from korbane.upscale.core.trt import TrtUpscaler

HEIGHT, WIDTH = 7, 10


@pytest.fixture(scope="module")
def network():
    """A small 2x Compact network with random weights, as a state dict and as ONNX bytes
    exported for (1, 3, HEIGHT, WIDTH) inputs."""
    net = Compact(num_in_ch=3, num_out_ch=3, num_feat=8, num_conv=2, upscale=2)
    generator = torch.Generator().manual_seed(17)
    state = {name: torch.randn(value.shape, generator=generator) * 0.3 for name, value in net.state_dict().items()}
    weights = io.BytesIO()
    torch.save(state, weights)
    model = ModelLoader().load_from_state_dict(state).model.eval()
    exported = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(model, (torch.zeros(1, 3, HEIGHT, WIDTH),), exported, input_names=["input"],
                          output_names=["output"], dynamo=False, opset_version=17)
    return weights.getvalue(), exported.getvalue(), model


@pytest.mark.filterwarnings("ignore:Specified provider 'CUDAExecutionProvider'")
@pytest.mark.skipif(T.trt is not stand_in, reason="builds an engine of the host device's TensorRT stand-in")
@pytest.mark.parametrize("dtype", [np.float32, np.uint8])
def test_the_three_backends_agree(network, dtype, capsys):
    weights, onnx_model, model = network
    rng = np.random.default_rng(8)
    image = (rng.integers(0, 256, (HEIGHT, WIDTH, 3)).astype(np.uint8) if dtype == np.uint8
             else rng.random((HEIGHT, WIDTH, 3), dtype=np.float32))
    torch_up = TorchUpscaler(model_bytes=weights, device="cuda" if on_gpu else "cpu")
    onnx_up = OnnxUpscaler(model_bytes=onnx_model)
    trt_up = TrtUpscaler(model_bytes=stand_in.build_engine(onnx_model))
    results = [cp.asnumpy(up.get(cp.asarray(image))) for up in (torch_up, onnx_up, trt_up)]

    # The network itself, fed as the upscalers feed it: RGB planes, float32. The PyTorch
    # upscaler scales 8-bit images to 0..1 first; the others pass values on unscaled.
    for scaled, result in zip((True, False, False), results):
        planes = image[..., ::-1].astype(np.float32) / (255 if scaled and dtype == np.uint8 else 1)
        with torch.no_grad():
            reference = model(torch.from_numpy(planes.transpose(2, 0, 1).copy())[None])[0].numpy()
        assert result.shape == (2 * HEIGHT, 2 * WIDTH, 3) and result.dtype == np.float32
        np.testing.assert_allclose(result, reference.transpose(1, 2, 0)[..., ::-1], rtol=1e-4, atol=1e-4 * (
            255 if dtype == np.uint8 and not scaled else 1))
    if dtype == np.float32:
        np.testing.assert_allclose(results[1], results[0], rtol=1e-5, atol=1e-5)
        np.testing.assert_allclose(results[2], results[0], rtol=1e-5, atol=1e-5)
    np.testing.assert_array_equal(results[1], results[2])


@pytest.mark.filterwarnings("ignore:Specified provider 'CUDAExecutionProvider'")
@pytest.mark.skipif(T.trt is not stand_in, reason="builds an engine of the host device's TensorRT stand-in")
@pytest.mark.parametrize("kind", ["onnx", "trt"])
@pytest.mark.parametrize("make, type_name", [
    (lambda: np.zeros((HEIGHT, WIDTH, 3), np.float32), "numpy.ndarray"),
    (lambda: torch.zeros(HEIGHT, WIDTH, 3), "Tensor"),
])
def test_images_of_other_array_libraries_are_refused_by_name(network, kind, make, type_name, capsys):
    # Packing them would fail inside an assignment, with a message about fills or types.
    onnx_model = network[1]
    up = (OnnxUpscaler(model_bytes=onnx_model) if kind == "onnx"
          else TrtUpscaler(model_bytes=stand_in.build_engine(onnx_model)))
    name = type(up).__name__
    with pytest.raises(TypeError, match=rf"^{name} takes \(H, W, C\) BGR images as device arrays \(cp\.ndarray\), "
                                        rf"got {type_name}; .*korbane\.utils\.dlpack\.to_cupy$"):
        up.get([make()])
    assert up.input_buffer is None
    # An object without a shape still fails on it.
    with pytest.raises(AttributeError, match="shape"):
        up.get((cp.zeros((HEIGHT, WIDTH, 3), cp.float32),))


MAKERS = {
    "OnnxUpscaler": "from korbane.upscale.core.onnx import OnnxUpscaler as U; make = lambda p: U(model_path=p)",
    "TrtUpscaler": "from korbane.upscale.core.trt import TrtUpscaler as U; make = lambda p: U(model_path=p)",
    "TorchUpscaler": "from korbane.upscale.core.torch import TorchUpscaler as U; "
                     "make = lambda p: U(model_path=p, device='cpu')",
}


@pytest.mark.parametrize("name", sorted(MAKERS))
def test_model_paths_that_are_no_regular_files_are_refused_unread(name, tmp_path, run_isolated):
    # /dev/zero would be read until memory runs out and a FIFO would block forever; the
    # child runs with a memory ceiling and a time limit so that a regression fails here.
    fifo = tmp_path / "model"
    os.mkfifo(fifo)
    script = f"""
import resource
resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))
{MAKERS[name]}
for path in ("/dev/zero", {str(fifo)!r}, {str(tmp_path)!r}):
    try:
        make(path)
    except OSError as e:
        print(type(e).__name__, e)
"""
    done = run_isolated(script, timeout=90)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        f"OSError {name} cannot read a model from /dev/zero: it is not a regular file",
        f"OSError {name} cannot read a model from {fifo}: it is not a regular file",
        f"IsADirectoryError [Errno 21] Is a directory: {str(tmp_path)!r}",
    ]
