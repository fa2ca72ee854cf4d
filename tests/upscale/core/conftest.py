import types

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

SCALE = 2
# A 1x1 convolution mixing the three input planes into each output plane; values
# outside 0..1 in the bias show that results are neither clipped nor scaled.
WEIGHTS = np.array([[0.5, 0.25, -0.125], [0.0, 1.0, 0.5], [-0.25, 0.75, 0.125]], np.float32)
BIAS = np.array([0.25, -0.5, 1.5], np.float32)

_ONNX_TYPES = {
    np.float32: TensorProto.FLOAT, np.float16: TensorProto.FLOAT16, np.uint8: TensorProto.UINT8,
    np.int8: TensorProto.INT8, np.bool_: TensorProto.BOOL, np.float64: TensorProto.DOUBLE,
}


def conv_resize_model(weights=WEIGHTS, bias=BIAS, precision=np.float32, output_type=None, input_type=np.float32,
                      second_output=False, shape=("h", "w")):
    """ONNX bytes of: input (1, 3, H, W) of `input_type` -> cast to `precision` -> 1x1 convolution
    with `weights` (out planes x 3) and `bias` -> 2x nearest resize [-> cast to `output_type`].
    `shape` gives H and W (ints fix them, texts leave them open). With `second_output`, the
    negated result is a second output after the first."""
    planes = weights.shape[0]
    nodes, source = [], "image"
    if precision is not input_type:
        nodes.append(helper.make_node("Cast", [source], ["cast_in"], to=_ONNX_TYPES[precision]))
        source = "cast_in"
    initializers = [
        numpy_helper.from_array(weights.reshape(planes, 3, 1, 1).astype(precision), "W"),
        numpy_helper.from_array(bias.astype(precision), "B"),
        numpy_helper.from_array(np.array([1, 1, SCALE, SCALE], np.float32), "scales"),
    ]
    nodes.append(helper.make_node("Conv", [source, "W", "B"], ["mixed"]))
    nodes.append(helper.make_node("Resize", ["mixed", "", "scales"], ["up"], mode="nearest",
                                  coordinate_transformation_mode="asymmetric", nearest_mode="floor"))
    result_type = precision if output_type is None else output_type
    if result_type is not precision:
        nodes.append(helper.make_node("Cast", ["up"], ["result"], to=_ONNX_TYPES[result_type]))
    else:
        nodes.append(helper.make_node("Identity", ["up"], ["result"]))
    h, w = shape
    out_h, out_w = (h * SCALE if isinstance(h, int) else "h2"), (w * SCALE if isinstance(w, int) else "w2")
    outputs = [helper.make_tensor_value_info("result", _ONNX_TYPES[result_type], [1, planes, out_h, out_w])]
    if second_output:
        nodes.append(helper.make_node("Neg", ["up"], ["negated"]))
        outputs.append(helper.make_tensor_value_info("negated", _ONNX_TYPES[precision], [1, planes, out_h, out_w]))
    graph = helper.make_graph(
        nodes, "conv_resize", [helper.make_tensor_value_info("image", _ONNX_TYPES[input_type], [1, 3, h, w])],
        outputs, initializers)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model.SerializeToString()


def network_planes(image):
    """The float32 (3, H, W) RGB planes a network is fed for a BGR, BGRA or grey image."""
    image = image.astype(np.float32)
    if image.ndim == 2:
        return np.stack([image] * 3)
    return image[..., 2::-1].transpose(2, 0, 1)


def expected_output(image, weights=WEIGHTS, bias=BIAS, precision=np.float32):
    """(planes, 2H, 2W) network output for an image, from the definition of the model."""
    x = network_planes(image).astype(precision).astype(np.float32)
    mixed = np.einsum("ok,khw->ohw", weights.astype(precision).astype(np.float32), x) + bias.astype(
        precision).astype(np.float32)[:, None, None]
    return mixed.repeat(SCALE, axis=1).repeat(SCALE, axis=2)


def expected_bgr(image, **kwargs):
    """The upscaler's result for an image: planes 0, 1, 2 of the output as channels B, G, R."""
    return expected_output(image, **kwargs)[2::-1].transpose(1, 2, 0)


def random_image(rng, shape, dtype):
    if dtype == np.uint8:
        return rng.integers(0, 256, shape).astype(np.uint8)
    return rng.random(shape, dtype=np.float32).astype(dtype)


@pytest.fixture
def rng():
    return np.random.default_rng(11)


@pytest.fixture(scope="session")
def models():
    return types.SimpleNamespace(conv_resize=conv_resize_model, expected_bgr=expected_bgr,
                                 expected_output=expected_output, network_planes=network_planes,
                                 random_image=random_image, WEIGHTS=WEIGHTS, BIAS=BIAS, SCALE=SCALE)


@pytest.fixture
def recording_device():
    """A stand-in for cp.cuda.Device whose contexts write to its `log`: ("enter",
    device number) on entering, ("exit", exception type or None) on leaving."""
    log = []

    class RecordingDevice:
        def __init__(self, device_id):
            self.device_id = device_id

        def __enter__(self):
            log.append(("enter", self.device_id))
            return self

        def __exit__(self, kind, value, traceback):
            log.append(("exit", kind))
            return None

    RecordingDevice.log = log
    return RecordingDevice
