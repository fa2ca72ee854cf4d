import inspect
import re
import sys
import types

import numpy as np
import onnxruntime
import pytest

from korbane._device import cp, on_gpu
import korbane.upscale.core.onnx as O
from korbane.upscale.core.onnx import OnnxUpscaler

pytestmark = pytest.mark.filterwarnings("ignore:Specified provider 'CUDAExecutionProvider'")


@pytest.fixture(scope="module")
def model(models):
    return models.conv_resize()


@pytest.fixture
def upscaler(model):
    return OnnxUpscaler(model_bytes=model)


class RecordingBinding:
    """Passes every call on to the real IO binding and records the binding calls."""

    def __init__(self, real):
        self.real, self.calls = real, []

    def __getattr__(self, name):
        method = getattr(self.real, name)
        if name.startswith(("bind", "clear")):
            def record(*args, **kwargs):
                self.calls.append((name, kwargs))
                return method(*args, **kwargs)
            return record
        return method


class RecordingSession:
    def __init__(self, real):
        self.real, self.runs = real, 0

    def __getattr__(self, name):
        return getattr(self.real, name)

    def run_with_iobinding(self, io):
        self.runs += 1
        return self.real.run_with_iobinding(io.real if isinstance(io, RecordingBinding) else io)


@pytest.fixture
def recorded(upscaler):
    upscaler.io = RecordingBinding(upscaler.io)
    upscaler.session = RecordingSession(upscaler.session)
    return upscaler


def upscale(upscaler, image):
    return cp.asnumpy(upscaler.get(cp.asarray(image)))


# ---------------------------------------------------------------- module and construction


def test_module_binds_its_libraries():
    assert O.onnxruntime is onnxruntime and O.cp is cp
    assert OnnxUpscaler.__bases__ == (object,) and OnnxUpscaler.__doc__ is None
    assert OnnxUpscaler.__init__.__defaults__ == (None, None, 0, None)
    assert str(inspect.signature(OnnxUpscaler.__init__)) == (
        "(self, model_path: 'str | None' = None, model_bytes: 'bytes | None' = None, device_id: 'int' = 0, "
        "provider_options: 'list | None' = None) -> 'None'")
    assert OnnxUpscaler.pre_process.__doc__ == "Optimized in-place preprocessing"
    assert OnnxUpscaler._ensure_buffers.__doc__ == "Ensure necessary buffers are allocated (optimized version)"


def test_construction_state(upscaler):
    assert upscaler.device_id == 0 and upscaler.provider_options == [{"device_id": "0"}, {}]
    assert upscaler.input_name == "image" and upscaler.output_name == "result"
    assert list(upscaler.dtype_map) == ["tensor(float)", "tensor(float16)", "tensor(double)", "tensor(int32)",
                                        "tensor(int64)", "tensor(uint8)"]
    assert upscaler.dtype_map["tensor(float16)"] is cp.float16
    assert upscaler.input_buffer is None and upscaler.output_buffer is None
    assert upscaler.last_input_shape is None and upscaler.binding_configured is False
    assert not hasattr(upscaler, "providers")


@pytest.fixture
def session_spy(monkeypatch):
    """Records what InferenceSession is given, then makes the real session."""
    calls = []
    real = onnxruntime.InferenceSession

    def session(model, **kwargs):
        options = kwargs["sess_options"]
        calls.append(dict(kwargs, model=model, settings=(
            options.log_severity_level, options.enable_mem_pattern, options.enable_cpu_mem_arena,
            options.graph_optimization_level, options.get_session_config_entry("session.disable_prepacking"))))
        return real(model, **kwargs)

    monkeypatch.setattr(O, "onnxruntime", types.SimpleNamespace(
        SessionOptions=onnxruntime.SessionOptions, GraphOptimizationLevel=onnxruntime.GraphOptimizationLevel,
        InferenceSession=session))
    return calls


def test_session_settings_and_provider_options(model, session_spy):
    up = OnnxUpscaler(model_bytes=model, device_id=0)
    [call] = session_spy
    assert call["model"] is model and call["providers"] == ["CUDAExecutionProvider", "CPUExecutionProvider"]
    assert call["provider_options"] is up.provider_options
    assert call["settings"] == (4, True, True, onnxruntime.GraphOptimizationLevel.ORT_ENABLE_ALL, "1")
    options = [{}, {}]
    up = OnnxUpscaler(model_bytes=model, provider_options=options)
    assert up.provider_options is options and session_spy[1]["provider_options"] is options


def test_device_number_goes_into_the_default_options(model, monkeypatch):
    seen = []
    monkeypatch.setattr(O, "onnxruntime", types.SimpleNamespace(
        SessionOptions=onnxruntime.SessionOptions, GraphOptimizationLevel=onnxruntime.GraphOptimizationLevel,
        InferenceSession=lambda model, **kwargs: seen.append(kwargs) or (_ for _ in ()).throw(OSError("stop"))))
    with pytest.raises(OSError, match="stop"):
        OnnxUpscaler(model_bytes=model, device_id=1)
    assert seen[0]["provider_options"] == [{"device_id": "1"}, {}]


def test_reads_a_model_file_as_bytes(model, tmp_path, session_spy):
    path = tmp_path / "model.onnx"
    path.write_bytes(model)
    OnnxUpscaler(model_path=str(path))
    assert session_spy[0]["model"] == model and isinstance(session_spy[0]["model"], bytes)


def test_bytes_win_over_a_path_that_is_never_opened(model, tmp_path):
    up = OnnxUpscaler(str(tmp_path / "missing.onnx"), model)
    assert up.output_name == "result"


@pytest.mark.parametrize("kwargs, error, message", [
    ({}, ValueError, "^model_path or model_bytes is required$"),
    ({"model_path": "/nonexistent/model.onnx"}, FileNotFoundError, "model.onnx"),
    ({"model_bytes": b"", "device_id": True}, TypeError,
     re.escape("Argument 'device_id' has incorrect type (expected int, got bool)")),
    ({"model_bytes": bytearray(b"x")}, TypeError,
     re.escape("Argument 'model_bytes' has incorrect type (expected bytes, got bytearray)")),
    ({"model_bytes": b"", "provider_options": ()}, TypeError,
     re.escape("Argument 'provider_options' has incorrect type (expected list, got tuple)")),
])
def test_construction_errors(kwargs, error, message):
    with pytest.raises(error, match=message):
        OnnxUpscaler(**kwargs)


def test_a_model_without_inputs_is_refused():
    from onnx import TensorProto, helper, numpy_helper

    constant = helper.make_node("Constant", [], ["result"], value=numpy_helper.from_array(
        np.zeros((1, 3, 2, 2), np.float32)))
    graph = helper.make_graph([constant], "constant", [],
                              [helper.make_tensor_value_info("result", TensorProto.FLOAT, [1, 3, 2, 2])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    with pytest.raises(ValueError, match="^OnnxUpscaler needs a model with at least one input and one output$"):
        OnnxUpscaler(model_bytes=model.SerializeToString())


# ---------------------------------------------------------------- CPU fallback


def fake_onnxruntime(first_error, retry_error=None):
    made = []

    def session(model, sess_options, providers, provider_options):
        made.append((sess_options, providers, provider_options))
        if len(made) == 1:
            raise first_error
        if retry_error is not None:
            raise retry_error
        return onnxruntime.InferenceSession(model, providers=["CPUExecutionProvider"])

    module = types.SimpleNamespace(SessionOptions=onnxruntime.SessionOptions,
                                   GraphOptimizationLevel=onnxruntime.GraphOptimizationLevel,
                                   InferenceSession=session)
    return module, made


@pytest.mark.parametrize("text", [
    "[ONNXRuntimeError] : 1 : FAIL : Type Error: Type (tensor(float16)) of input 1 of LayerNormalization ...",
    "TYPE ERROR: input X and Y are BOUND TO DIFFERENT TYPES",
])
def test_type_inconsistency_falls_back_to_the_cpu(model, monkeypatch, capsys, text):
    module, made = fake_onnxruntime(Exception(text))
    monkeypatch.setattr(O, "onnxruntime", module)
    up = OnnxUpscaler(model_bytes=model)
    assert capsys.readouterr().out == (
        f"\u26a0\ufe0f Type inconsistency detected in ONNX model: {text}\n"
        "\U0001f527 Attempting to fix with CPU provider and relaxed settings...\n"
        "\u2705 Successfully loaded model with CPU provider\n")
    relaxed, providers, provider_options = made[1]
    assert relaxed.graph_optimization_level == onnxruntime.GraphOptimizationLevel.ORT_DISABLE_ALL
    assert relaxed.log_severity_level == 4
    assert relaxed.get_session_config_entry("session.disable_prepacking") == "1"
    assert up.providers is providers and providers == ["CPUExecutionProvider"]
    assert up.provider_options is provider_options and provider_options == [{}]
    # The fallback instance works (on the host device its buffers are host memory).
    image = np.zeros((2, 3, 3), np.float32)
    assert up.get(cp.asarray(image)).shape == (4, 6, 3)


@pytest.mark.parametrize("error", [
    Exception("type error in Conv node"),
    Exception("inputs are bound to different types"),
    ValueError("Type Error: LayerNormalization"[::-1]),
    KeyboardInterrupt("type error layernormalization"),
])
def test_other_failures_are_raised_unchanged(model, monkeypatch, capsys, error):
    module, made = fake_onnxruntime(error)
    monkeypatch.setattr(O, "onnxruntime", module)
    with pytest.raises(type(error)) as info:
        OnnxUpscaler(model_bytes=model)
    assert info.value is error and len(made) == 1 and capsys.readouterr().out == ""


def test_a_failed_fallback_reports_and_chains_both_errors(model, monkeypatch, capsys):
    first, retry = Exception("Type Error: LayerNormalization mixed"), OSError("still broken")
    module, _ = fake_onnxruntime(first, retry)
    monkeypatch.setattr(O, "onnxruntime", module)
    with pytest.raises(RuntimeError) as info:
        OnnxUpscaler(model_bytes=model)
    assert str(info.value) == (
        "ONNX model type inconsistency cannot be resolved. Original error: Type Error: LayerNormalization mixed")
    assert info.value.__context__ is retry and retry.__context__ is first and info.value.__cause__ is None
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 7 and lines[2] == "\u274c CPU provider also failed: still broken"
    assert lines[3:] == ["\U0001f4a1 Suggestions:",
                         "   1. Re-export ONNX model with consistent precision (all fp32 or all fp16)",
                         "   2. Use PyTorch inference instead",
                         "   3. Try ONNX simplifier: python -m onnxsim model.onnx model_simplified.onnx"]


# ---------------------------------------------------------------- upscaling


@pytest.mark.parametrize("shape", [(5, 7, 3), (6, 3, 4), (1, 1, 3), (5, 7), (4, 1), (3, 2), (5, 3), (2, 4)])
@pytest.mark.parametrize("dtype", [np.float32, np.uint8])
def test_upscales_bgr_bgra_and_grey_images(upscaler, models, rng, shape, dtype):
    image = models.random_image(rng, shape, dtype)
    out = upscale(upscaler, image)
    assert out.dtype == np.float32 and out.shape == (shape[0] * 2, shape[1] * 2, 3)
    np.testing.assert_allclose(out, models.expected_bgr(image), rtol=1e-6, atol=1e-4 if dtype == np.uint8 else 1e-6)


def test_grey_images_are_fed_as_three_equal_planes(upscaler, models, rng):
    for width in (1, 2, 3, 4, 6):
        grey = models.random_image(rng, (3, width), np.float32)
        planes = cp.asnumpy(upscaler.pre_process(cp.asarray(grey)))
        assert planes.shape == (1, 3, 3, width)
        for p in range(3):
            np.testing.assert_array_equal(planes[0, p], grey)


@pytest.mark.parametrize("output_type, result_dtype", [(None, np.float16), (np.float32, np.float32)])
def test_half_precision_networks(models, rng, output_type, result_dtype):
    up = OnnxUpscaler(model_bytes=models.conv_resize(precision=np.float16, output_type=output_type))
    image = models.random_image(rng, (4, 5, 3), np.float32)
    out = upscale(up, image)
    assert out.dtype == result_dtype
    np.testing.assert_allclose(out.astype(np.float32), models.expected_bgr(image, precision=np.float16),
                               rtol=2e-3, atol=2e-3)


def test_uint8_outputs_give_uint8_results(models, rng):
    up = OnnxUpscaler(model_bytes=models.conv_resize(weights=np.eye(3, dtype=np.float32), bias=np.zeros(3, np.float32),
                                                     output_type=np.uint8))
    image = models.random_image(rng, (3, 4, 3), np.uint8)
    out = upscale(up, image)
    assert out.dtype == np.uint8
    np.testing.assert_array_equal(out, image.repeat(2, axis=0).repeat(2, axis=1))


def test_only_the_first_output_is_unpacked(models, rng):
    up = OnnxUpscaler(model_bytes=models.conv_resize(second_output=True))
    assert up.output_name == "result"
    image = models.random_image(rng, (3, 5, 3), np.float32)
    np.testing.assert_allclose(upscale(up, image), models.expected_bgr(image), rtol=1e-6, atol=1e-6)


def test_the_output_view_declares_its_real_size(upscaler, monkeypatch):
    sizes = []
    real = cp.cuda.UnownedMemory

    def memory(ptr, size, owner, *args):
        if not isinstance(owner, cp.ndarray):  # not the view that `.data` of an array makes
            sizes.append(size)
        return real(ptr, size, owner, *args)

    monkeypatch.setattr(cp.cuda, "UnownedMemory", memory)
    upscaler.get(cp.zeros((3, 5, 3), cp.float32))
    assert sizes == [1 * 3 * 6 * 10 * 4]


def test_unknown_output_types_are_refused_before_the_run(models, rng):
    up = OnnxUpscaler(model_bytes=models.conv_resize(weights=np.eye(3, dtype=np.float32), bias=np.zeros(3, np.float32),
                                                     output_type=np.int8))
    up.session = RecordingSession(up.session)
    image = cp.asarray(models.random_image(rng, (2, 3, 3), np.uint8) // 2)
    with pytest.raises(TypeError, match=re.escape("cannot unpack a network output of element type tensor(int8)")):
        up.get(image)
    assert up.session.runs == 0 and up.output_buffer is None and up.input_buffer is None
    # The instance stays usable: taught the type, it reads the output in that type.
    up.dtype_map["tensor(int8)"] = np.int8
    out = cp.asnumpy(up.get(image))
    assert out.dtype == np.int8
    np.testing.assert_array_equal(out, cp.asnumpy(image).astype(np.int8).repeat(2, axis=0).repeat(2, axis=1))


@pytest.mark.parametrize("output_type, read_as", [(np.float16, np.float32), (np.uint8, np.float32),
                                                  (np.float32, np.float16)])
def test_output_types_read_as_another_width_are_refused(models, rng, output_type, read_as):
    # A view in a wider type would reach past the end of the network output.
    up = OnnxUpscaler(model_bytes=models.conv_resize(output_type=output_type))
    text = {np.float16: "tensor(float16)", np.uint8: "tensor(uint8)", np.float32: "tensor(float)"}[output_type]
    up.dtype_map[text] = read_as
    up.session = RecordingSession(up.session)
    with pytest.raises(TypeError, match=re.escape(
            f"OnnxUpscaler cannot read a network output of element type {text} "
            f"({np.dtype(output_type).itemsize} bytes a value) as {np.dtype(read_as)} "
            f"({np.dtype(read_as).itemsize} bytes)")):
        up.get(cp.zeros((2, 3, 3), cp.float32))
    assert up.session.runs == 0 and up.output_buffer is None


def test_the_output_read_is_the_one_named_by_output_name(models, rng):
    # Only the output that is bound and read has to be of a type the class can unpack.
    up = OnnxUpscaler(model_bytes=models.conv_resize(second_output=True, output_type=np.int8))
    up.output_name = "negated"
    image = models.random_image(rng, (3, 4, 3), np.float32)
    np.testing.assert_allclose(upscale(up, image), -models.expected_bgr(image), rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("planes", [4, 5])
def test_outputs_with_more_planes_give_their_first_three(models, rng, planes):
    weights = np.vstack([models.WEIGHTS, np.full((planes - 3, 3), 9, np.float32)])
    bias = np.concatenate([models.BIAS, np.full(planes - 3, 7, np.float32)])
    up = OnnxUpscaler(model_bytes=models.conv_resize(weights=weights, bias=bias))
    image = models.random_image(rng, (3, 4, 3), np.float32)
    out = upscale(up, image)
    assert out.shape == (6, 8, 3)
    np.testing.assert_allclose(out, models.expected_bgr(image), rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("planes", [1, 2])
def test_outputs_with_fewer_planes_are_refused(models, planes):
    up = OnnxUpscaler(model_bytes=models.conv_resize(weights=models.WEIGHTS[:planes], bias=models.BIAS[:planes]))
    with pytest.raises(ValueError, match=re.escape(
            f"OnnxUpscaler needs a network output of shape (N, C, H, W) with N >= 1 and at least 3 planes, "
            f"got shape (1, {planes}, 4, 6)")):
        up.get(cp.zeros((2, 3, 3), cp.float32))
    assert up.output_buffer is None


@pytest.mark.parametrize("shape", [(4, 5, 1), (4, 5, 2), (4, 5, 5), (1, 4, 5, 3), (7,)])
def test_images_that_would_leave_planes_unfilled_are_refused(recorded, models, rng, shape):
    good = cp.asarray(models.random_image(rng, (4, 5, 3), np.float32))
    first = recorded.get(good)
    buffer, contents = recorded.input_buffer, cp.asnumpy(recorded.input_buffer)
    calls, runs = len(recorded.io.calls), recorded.session.runs
    with pytest.raises(ValueError, match=re.escape(
            f"OnnxUpscaler takes (H, W, 3) BGR, (H, W, 4) BGRA or (H, W) grey images, got shape {shape}")):
        recorded.get(cp.ones(shape, cp.float32))
    assert recorded.input_buffer is buffer and recorded.binding_configured
    np.testing.assert_array_equal(cp.asnumpy(buffer), contents)
    assert len(recorded.io.calls) == calls and recorded.session.runs == runs
    np.testing.assert_array_equal(cp.asnumpy(recorded.get(good)), cp.asnumpy(first))


def test_values_pass_unscaled_and_unclipped(upscaler, models):
    for image in (np.full((2, 2, 3), 200, np.uint8), np.zeros((2, 2, 3), np.float32)):
        out = upscale(upscaler, image)
        np.testing.assert_allclose(out, models.expected_bgr(image), rtol=1e-6)
    assert upscale(upscaler, np.full((2, 2, 3), 200, np.uint8)).min() > 100
    assert out.min() < 0 and out.max() > 1


# ---------------------------------------------------------------- binding and buffers


def test_binds_once_per_input_shape(recorded):
    recorded.get(cp.zeros((3, 5, 3), cp.float32))
    buffer = recorded.input_buffer
    device_type = "cuda" if on_gpu else "cpu"
    assert recorded.io.calls == [
        ("clear_binding_inputs", {}), ("clear_binding_outputs", {}),
        ("bind_input", {"name": "image", "device_type": device_type, "device_id": 0, "element_type": np.float32,
                        "shape": (1, 3, 3, 5), "buffer_ptr": buffer.data.ptr}),
        ("bind_output", {"name": "result", "device_type": device_type, "device_id": 0}),
    ]
    assert recorded.last_input_shape == (1, 3, 3, 5) and recorded.binding_configured
    recorded.get(cp.ones((3, 5, 3), cp.uint8))
    assert len(recorded.io.calls) == 4 and recorded.input_buffer is buffer and recorded.session.runs == 2
    recorded.get(cp.zeros((4, 5), cp.float32))
    assert len(recorded.io.calls) == 8 and recorded.input_buffer is not buffer
    assert recorded.io.calls[6][1]["shape"] == (1, 3, 4, 5)


def test_pre_process_fills_and_returns_the_input_buffer(upscaler, rng):
    image = rng.random((3, 4, 4), dtype=np.float32)
    packed = upscaler.pre_process(cp.asarray(image))
    assert packed is upscaler.input_buffer and packed.dtype == np.float32 and packed.shape == (1, 3, 3, 4)
    np.testing.assert_array_equal(cp.asnumpy(packed)[0], image[..., 2::-1].transpose(2, 0, 1))
    assert upscaler.pre_process(cp.asarray(image)) is packed


@pytest.mark.skipif(sys.flags.optimize > 0, reason="assertions are off")
def test_pre_process_asserts_a_buffer(upscaler):
    class NoBuffers(OnnxUpscaler):
        def _ensure_buffers(self, input_shape):
            pass

    upscaler.__class__ = NoBuffers
    with pytest.raises(AssertionError, match="^Input buffer must be initialized before preprocessing.$"):
        upscaler.pre_process(cp.zeros((2, 2, 3), cp.float32))


def test_results_are_new_arrays(upscaler, models, rng):
    a, b = (models.random_image(rng, (3, 4, 3), np.float32) for _ in range(2))
    first = upscaler.get(cp.asarray(a))
    second = upscaler.get(cp.asarray(b))
    assert first is not second and upscaler.output_buffer is second
    np.testing.assert_allclose(cp.asnumpy(first), models.expected_bgr(a), rtol=1e-6, atol=1e-6)


def test_post_process_unpacks_rgb_planes_to_bgr(upscaler):
    planes = np.arange(2 * 4 * 2 * 3, dtype=np.float32).reshape(2, 4, 2, 3)
    out = upscaler.post_process(cp.asarray(planes))
    assert out is upscaler.output_buffer
    np.testing.assert_array_equal(cp.asnumpy(out), planes[0, 2::-1].transpose(1, 2, 0))


def test_get_maps_lists(recorded, models, rng):
    images = [models.random_image(rng, (2 + i, 3, 3), np.float32) for i in range(3)]

    class ImageList(list):
        pass

    out = recorded.get(ImageList(cp.asarray(image) for image in images))
    assert type(out) is list and len({id(r) for r in out}) == 3
    for result, image in zip(out, images):
        np.testing.assert_allclose(cp.asnumpy(result), models.expected_bgr(image), rtol=1e-6, atol=1e-6)
    runs = recorded.session.runs
    assert recorded.get([]) == [] and recorded.session.runs == runs
    with pytest.raises(AttributeError):
        recorded.get(tuple(cp.asarray(image) for image in images))


def test_a_pre_process_that_returns_new_arrays_is_bound_to_each(recorded, models, rng):
    # A subclass may hand the session an array of its own instead of the input buffer: the
    # binding must follow it, not keep the address of an array that is gone.
    class Scaled(OnnxUpscaler):
        def pre_process(self, input_frame):
            return super().pre_process(input_frame) / 255

    recorded.__class__ = Scaled
    for _ in range(3):
        image = models.random_image(rng, (5, 6, 3), np.uint8)
        clutter = [cp.full((1, 3, 5, 6), 1e6, cp.float32) for _ in range(4)]  # reuses freed memory
        np.testing.assert_allclose(upscale(recorded, image), models.expected_bgr(image.astype(np.float32) / 255),
                                   rtol=1e-5, atol=1e-5)
        del clutter
    assert [name for name, _ in recorded.io.calls].count("bind_input") == 3


def test_a_strided_network_input_is_refused_before_the_run(recorded):
    # ONNX Runtime reads a bound buffer as dense memory from its first element: a view
    # with gaps or reversed rows would be read past its end.
    class Flipped(OnnxUpscaler):
        def pre_process(self, input_frame):
            return super().pre_process(input_frame)[:, :, ::-1]

    recorded.__class__ = Flipped
    with pytest.raises(ValueError, match=re.escape(
            "OnnxUpscaler binds the network input as dense memory; pre_process gave a strided array of shape "
            "(1, 3, 4, 5)")):
        recorded.get(cp.zeros((4, 5, 3), cp.float32))
    assert recorded.io.calls == [] and recorded.session.runs == 0


def test_a_session_whose_providers_cannot_be_read(upscaler, monkeypatch):
    monkeypatch.setattr(upscaler, "session", types.SimpleNamespace(
        get_outputs=upscaler.session.get_outputs, get_providers=lambda: None))
    with pytest.raises(TypeError):
        upscaler.get(cp.zeros((2, 3, 3), cp.float32))
    assert upscaler.input_buffer is None


def test_get_goes_through_the_instance(model):
    class Recording(OnnxUpscaler):
        def _get(self, image):
            return ("done", image)

    up = Recording(model_bytes=model)
    assert up.get(["a", "b"]) == [("done", "a"), ("done", "b")] and up.get(("a",)) == ("done", ("a",))


@pytest.mark.skipif(on_gpu, reason="shows what a session without CUDA does here")
def test_buffers_are_bound_where_the_session_runs(recorded, monkeypatch):
    monkeypatch.setattr(recorded.session, "get_providers", lambda: ["CUDAExecutionProvider", "CPUExecutionProvider"],
                        raising=False)
    with pytest.raises(Exception):  # this ONNX Runtime has no CUDA to bind to
        recorded.get(cp.zeros((2, 3, 3), cp.float32))
    bind_input = dict(recorded.io.calls)["bind_input"]
    assert bind_input["device_type"] == "cuda" and bind_input["device_id"] == recorded.device_id


@pytest.mark.skipif(on_gpu, reason="shows what a session without CUDA does here")
def test_a_cpu_session_cannot_serve_gpu_buffers(recorded, monkeypatch):
    import korbane._device

    monkeypatch.setattr(korbane._device, "on_gpu", True)
    with pytest.raises(RuntimeError, match=re.escape(
            "OnnxUpscaler's session runs on the CPU only (providers ['CPUExecutionProvider']) and cannot read GPU "
            "buffers")):
        recorded.get(cp.zeros((2, 3, 3), cp.float32))
    assert recorded.io.calls == [] and recorded.session.runs == 0 and recorded.input_buffer is None
