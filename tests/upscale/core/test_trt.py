import inspect
import re
import types
import typing

import numpy as np
import pytest

from korbane._device import cp, on_gpu
from korbane._host import tensorrt as stand_in
import korbane.upscale.core.trt as T
from korbane.upscale.core.trt import TrtUpscaler

on_stand_in = pytest.mark.skipif(T.trt is not stand_in, reason="engines of the host device's TensorRT stand-in")

LOADED = "engine loaded \u2714  tensors: "


@pytest.fixture(scope="module")
def engine_for(models):
    """`engine_for(height, width, **model_options)`: a stand-in engine of the conv-resize model
    for (1, 3, height, width) inputs."""
    made = {}

    def build(height, width, **options):
        key = (height, width, tuple(sorted((k, repr(v)) for k, v in options.items())))
        if key not in made:
            made[key] = stand_in.build_engine(models.conv_resize(shape=(height, width), **options))
        return made[key]

    return build


@pytest.fixture
def upscaler(engine_for, capsys):
    up = TrtUpscaler(model_bytes=engine_for(4, 5))
    capsys.readouterr()
    return up


class RecordingContext:
    """Passes every call on to the real execution context and records it."""

    def __init__(self, real):
        self.real, self.calls = real, []

    def __getattr__(self, name):
        method = getattr(self.real, name)

        def record(*args):
            self.calls.append((name, args))
            return method(*args)

        return record


def upscale(upscaler, image):
    return cp.asnumpy(upscaler.get(cp.asarray(image)))


# ---------------------------------------------------------------- module and construction


def test_module_binds_its_libraries():
    assert T.Optional is typing.Optional and T.cp is cp
    try:
        import tensorrt
    except ImportError:
        assert T.trt is stand_in
    else:
        assert T.trt is tensorrt
    assert TrtUpscaler.__bases__ == (object,) and TrtUpscaler.__init__.__defaults__ == (None, None, 0)
    assert str(inspect.signature(TrtUpscaler.__init__)) == (
        "(self, model_path: 'Optional[str]' = None, model_bytes: 'Optional[bytes]' = None, "
        "device_id: 'int' = 0) -> 'None'")
    assert TrtUpscaler.initialize.__doc__ == "Initialize processing"
    assert TrtUpscaler.pre_process.__doc__ == "Execute preprocessing in-place"
    # A single result is the instance's own buffer: the one method callers use says so.
    assert "overwrites it" in TrtUpscaler.get.__doc__ and "`.copy()`" in TrtUpscaler.get.__doc__


@on_stand_in
def test_construction_loads_the_engine_and_gives_every_tensor_an_array(engine_for, capsys):
    up = TrtUpscaler(model_bytes=engine_for(4, 5))
    assert capsys.readouterr().out == LOADED + str(up.engine) + "\n"
    assert up.device_id == 0 and up.input_tensor == "image" and up.output_tensor == "result"
    assert isinstance(up.logger, stand_in.Logger) and up.logger.min_severity == stand_in.Logger.WARNING
    assert isinstance(up.runtime, stand_in.Runtime) and isinstance(up.stream, cp.cuda.Stream)
    [(name_in, array_in)] = up.d_inputs.items()
    [(name_out, array_out)] = up.d_outputs.items()
    assert array_in.shape == (1, 3, 4, 5) and array_in.dtype == np.float32
    assert array_out.shape == (1, 3, 8, 10) and array_out.dtype == np.float32
    assert up.ctx.get_tensor_address(name_in) == array_in.data.ptr
    assert up.ctx.get_tensor_address(name_out) == array_out.data.ptr
    assert up.input_buffer is None and up.output_buffer is None


@on_stand_in
def test_a_path_wins_over_bytes(engine_for, tmp_path, capsys):
    path = tmp_path / "model.engine"
    path.write_bytes(engine_for(4, 5))
    up = TrtUpscaler(str(path), engine_for(2, 3))
    assert up.d_inputs["image"].shape == (1, 3, 4, 5)
    with pytest.raises(FileNotFoundError):
        TrtUpscaler(str(tmp_path / "missing.engine"), engine_for(2, 3))


@pytest.mark.parametrize("kwargs, error, message", [
    ({}, ValueError, "^model_bytes must be provided if model_path is not specified$"),
    ({"model_bytes": b"x", "device_id": True}, TypeError,
     re.escape("Argument 'device_id' has incorrect type (expected int, got bool)")),
    ({"model_path": b"x.engine"}, TypeError,
     re.escape("Argument 'model_path' has incorrect type (expected str, got bytes)")),
])
def test_construction_errors(kwargs, error, message, capsys):
    with pytest.raises(error, match=message):
        TrtUpscaler(**kwargs)
    assert capsys.readouterr().out == ""


@on_stand_in
def test_bytes_that_hold_no_engine(capsys):
    # Deserialisation reports the reason and gives None, as TensorRT's does; the constructor
    # then fails on the missing engine.
    with pytest.raises(AttributeError, match="create_execution_context"):
        TrtUpscaler(model_bytes=b"")
    captured = capsys.readouterr()
    assert captured.out == "" and "cannot deserialise the engine" in captured.err


@pytest.mark.skipif(on_gpu, reason="the host device has only device 0")
def test_a_device_the_host_does_not_have(engine_for):
    with pytest.raises(RuntimeError, match="invalid device ordinal"):
        TrtUpscaler(model_bytes=engine_for(4, 5), device_id=1)


# ---------------------------------------------------------------- the class's own logic, on a fake TensorRT


class FakeTrt:
    """Just enough of TensorRT to follow what the class asks of it: an engine whose
    tensors are `tensors` [(name, is_input, shape)], all float32."""

    def __init__(self, tensors):
        self.log, self.runs = [], True
        fake = self

        class Logger:
            WARNING = "warning"

            def __init__(self, severity):
                fake.log.append(("Logger", severity))

        class Runtime:
            def __init__(self, logger):
                fake.log.append(("Runtime", type(logger).__name__))

            def deserialize_cuda_engine(self, data):
                fake.log.append(("deserialize_cuda_engine", data))
                return Engine()

        class Engine:
            def __iter__(self):
                return iter([name for name, _, _ in tensors])

            def get_tensor_mode(self, name):
                return "in" if dict((n, i) for n, i, _ in tensors)[name] else "out"

            def get_tensor_dtype(self, name):
                return "f32"

            def create_execution_context(self):
                fake.log.append(("create_execution_context",))
                return Context()

            def __repr__(self):
                return "<fake engine>"

        class Context:
            def get_tensor_shape(self, name):
                fake.log.append(("get_tensor_shape", name))
                return [np.int64(d) for d in dict((n, s) for n, _, s in tensors)[name]]

            def set_tensor_address(self, name, address):
                fake.log.append(("set_tensor_address", name, address))
                return True

            def execute_async_v3(self, stream):
                fake.log.append(("execute_async_v3", stream))
                return fake.runs

        self.Logger, self.Runtime = Logger, Runtime
        self.TensorIOMode = types.SimpleNamespace(INPUT="in")
        self.nptype = lambda dtype: {"f32": np.float32}[dtype]


@pytest.fixture
def fake_trt(monkeypatch):
    def install(tensors):
        fake = FakeTrt(tensors)
        monkeypatch.setattr(T, "trt", fake)
        return fake

    return install


TWO_BY_TWO = [("out_a", False, (1, 4, 4, 6)), ("in_a", True, (1, 3, 2, 3)), ("in_b", True, (2, 2)),
              ("out_b", False, (3,))]


def test_what_the_class_asks_of_tensorrt(fake_trt, capsys):
    fake = fake_trt(TWO_BY_TWO)
    up = TrtUpscaler(model_bytes=b"engine")
    assert capsys.readouterr().out == LOADED + "<fake engine>\n"
    assert fake.log[:4] == [("Logger", "warning"), ("Runtime", "Logger"), ("deserialize_cuda_engine", b"engine"),
                            ("create_execution_context",)]
    assert fake.log[4:8] == [("get_tensor_shape", name) for name, _, _ in TWO_BY_TWO]
    arrays = {**up.d_inputs, **up.d_outputs}
    assert list(up.d_inputs) == ["in_a", "in_b"] and list(up.d_outputs) == ["out_a", "out_b"]
    assert fake.log[8:] == [("set_tensor_address", name, arrays[name].data.ptr) for name, _, _ in TWO_BY_TWO]
    assert {name: a.shape for name, a in arrays.items()} == {name: shape for name, _, shape in TWO_BY_TWO}
    assert up.input_tensor == "in_a" and up.output_tensor == "out_a"


def test_only_the_first_input_is_fed_and_the_first_output_unpacked(fake_trt, rng):
    fake = fake_trt(TWO_BY_TWO)
    up = TrtUpscaler(model_bytes=b"engine")
    up.d_inputs["in_b"][...] = -7
    planes = rng.random((1, 4, 4, 6), dtype=np.float32)
    up.d_outputs["out_a"][...] = cp.asarray(planes)
    image = rng.random((2, 3, 3), dtype=np.float32)
    del fake.log[:]
    out = up.get(cp.asarray(image))
    assert fake.log == [("execute_async_v3", up.stream.ptr)]
    np.testing.assert_array_equal(cp.asnumpy(up.d_inputs["in_a"])[0], image[..., ::-1].transpose(2, 0, 1))
    assert (cp.asnumpy(up.d_inputs["in_b"]) == -7).all()
    np.testing.assert_array_equal(cp.asnumpy(out), planes[0, 2::-1].transpose(1, 2, 0))


def test_an_engine_without_inputs(fake_trt):
    fake_trt([("out", False, (1, 3, 2, 2))])
    up = TrtUpscaler(model_bytes=b"engine")
    assert up.input_tensor == "input" and up.output_tensor == "out"
    with pytest.raises(KeyError, match="input"):
        up.get(cp.zeros((2, 2, 3), cp.float32))


@pytest.fixture
def device_log(monkeypatch, recording_device):
    cuda = types.SimpleNamespace(Device=recording_device, Stream=cp.cuda.Stream, Event=cp.cuda.Event)
    monkeypatch.setattr(T, "cp", types.SimpleNamespace(cuda=cuda, empty=cp.empty, float32=cp.float32))
    return recording_device.log


def test_construction_runs_in_its_device_context(fake_trt, device_log):
    fake_trt(TWO_BY_TWO)
    up = TrtUpscaler(model_bytes=b"engine", device_id=3)
    assert up.device_id == 3 and device_log == [("enter", 3), ("exit", None)]
    with pytest.raises(ValueError):
        TrtUpscaler(device_id=2)
    assert device_log[2:] == [("enter", 2), ("exit", ValueError)]


@pytest.fixture
def cuda_log(monkeypatch):
    """A stand-in for the module's cp.cuda whose streams and events write to the returned
    list what is asked of them: ("record" | "wait_event", stream, event), ("synchronize",
    stream), ("Event", disable_timing). Its instances' stream is "engine" (handle 4321);
    the caller's current stream is "caller" (handle 0), or another stream after
    `log.make_current(name)`."""
    class Log(list):
        def make_current(self, name):
            current[0] = Stream(name)

    log = Log()

    class Event:
        def __init__(self, block=False, disable_timing=False, interprocess=False):
            self.name = f"event {sum(entry[0] == 'Event' for entry in log)}"
            log.append(("Event", disable_timing))

    class Stream:
        def __init__(self, name="engine"):
            self.name, self.ptr = name, {"engine": 4321, "caller": 0}.get(name, 1234)

        def record(self, event=None):
            log.append(("record", self.name, event.name))
            return event

        def wait_event(self, event):
            log.append(("wait_event", self.name, event.name))

        def synchronize(self):
            log.append(("synchronize", self.name))

    current = [Stream("caller")]
    cuda = types.SimpleNamespace(Device=cp.cuda.Device, Stream=Stream, Event=Event,
                                 get_current_stream=lambda: current[0])

    class Device:
        def __getattr__(self, name):
            return cuda if name == "cuda" else getattr(cp, name)

    monkeypatch.setattr(T, "cp", Device())
    return log


def logging_copies(up, log):
    """Makes the copy into the engine input array and the unpacking of `up` write to `log`."""

    class EngineInput:
        def __init__(self, real):
            self.real = real

        @property
        def shape(self):
            return self.real.shape

        def __setitem__(self, key, value):
            log.append(("copy into the engine input",))
            self.real[key] = value

    up.d_inputs[up.input_tensor] = EngineInput(up.d_inputs[up.input_tensor])
    post_process = up.post_process

    def unpack(output_frame):
        log.append(("post_process",))
        return post_process(output_frame)

    up.post_process = unpack


ONE_RUN = [("copy into the engine input",), ("record", "caller", "event 0"), ("wait_event", "engine", "event 0"),
           ("execute_async_v3", 4321), ("record", "engine", "event 1"), ("wait_event", "caller", "event 1"),
           ("post_process",)]


def test_the_engine_and_the_callers_stream_wait_for_each_other(fake_trt, cuda_log):
    # The engine reads its input only once the copy queued on the caller's stream is done,
    # and the unpacking on the caller's stream reads the output only once the run is done;
    # the host waits for the engine's stream once, after the whole list.
    fake = fake_trt([("in", True, (1, 3, 2, 2)), ("out", False, (1, 3, 4, 4))])
    up = TrtUpscaler(model_bytes=b"engine")
    assert cuda_log == [("Event", True)] * 3
    fake.log = cuda_log
    logging_copies(up, cuda_log)
    del cuda_log[:]
    out = up.get([cp.zeros((2, 2, 3), cp.float32)] * 3)
    assert cuda_log == ONE_RUN * 3 + [("synchronize", "engine")]
    assert len({id(r) for r in out} | {id(up.output_buffer)}) == 4
    del cuda_log[:]
    assert up.get([]) == [] and cuda_log == [("synchronize", "engine")]
    del cuda_log[:]
    assert up.get(cp.zeros((2, 2, 3), cp.float32)) is up.output_buffer
    assert cuda_log == ONE_RUN + [("synchronize", "engine")]


def test_a_refused_run_raises_before_anything_is_unpacked(fake_trt, cuda_log):
    fake = fake_trt([("in", True, (1, 3, 2, 2)), ("out", False, (1, 3, 4, 4))])
    up = TrtUpscaler(model_bytes=b"engine")
    fake.log, fake.runs = cuda_log, False
    logging_copies(up, cuda_log)
    del cuda_log[:]
    with pytest.raises(RuntimeError, match=re.escape(
            "TrtUpscaler's engine refused the run (execute_async_v3 returned False); TensorRT's log says why")):
        up.get([cp.zeros((2, 2, 3), cp.float32)])
    assert cuda_log == ONE_RUN[:4] and up.output_buffer is None


def test_a_run_waits_for_the_last_result_read_on_another_stream(fake_trt, cuda_log):
    # The run overwrites the output array that the last call unpacked on its own stream, and
    # its unpacking the buffer that call returned: a caller that moves to another stream (or
    # another thread) must not see its last result, or a copy of it queued after the call,
    # change under it. The point recorded is the moment of the new call, so that copy counts.
    fake = fake_trt([("in", True, (1, 3, 2, 2)), ("out", False, (1, 3, 4, 4))])
    up = TrtUpscaler(model_bytes=b"engine")
    fake.log = cuda_log
    logging_copies(up, cuda_log)
    up.get(cp.zeros((2, 2, 3), cp.float32))
    cuda_log.make_current("other")
    del cuda_log[:]
    up.get(cp.zeros((2, 2, 3), cp.float32))
    assert cuda_log == [("copy into the engine input",), ("record", "other", "event 0"),
                        ("wait_event", "engine", "event 0"), ("record", "caller", "event 2"),
                        ("wait_event", "engine", "event 2"), ("execute_async_v3", 4321),
                        ("record", "engine", "event 1"), ("wait_event", "other", "event 1"), ("post_process",),
                        ("synchronize", "engine")]
    # Back on the first stream, the run waits for what "other" queued; on the same stream
    # again, stream order alone serves.
    cuda_log.make_current("caller")
    del cuda_log[:]
    up.get([cp.zeros((2, 2, 3), cp.float32)] * 2)
    assert cuda_log[3:5] == [("record", "other", "event 2"), ("wait_event", "engine", "event 2")]
    assert cuda_log[9:] == ONE_RUN + [("synchronize", "engine")]


@pytest.fixture(scope="module")
def lookup_engine():
    """A stand-in engine for (1, 3, 2, 3) images whose 2x output looks each value up in
    the table [0.25, 0.75]: the run fails, as ONNX Runtime refuses an index past the end,
    for a value of 2 or more."""
    import onnx
    from onnx import TensorProto, helper

    nodes = [helper.make_node("Cast", ["image"], ["index"], to=TensorProto.INT64),
             helper.make_node("Gather", ["table", "index"], ["looked_up"]),
             helper.make_node("Resize", ["looked_up", "", "scales"], ["result"], mode="nearest")]
    graph = helper.make_graph(
        nodes, "lookup", [helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, 2, 3])],
        [helper.make_tensor_value_info("result", TensorProto.FLOAT, [1, 3, 4, 6])],
        [helper.make_tensor("table", TensorProto.FLOAT, [2], [0.25, 0.75]),
         helper.make_tensor("scales", TensorProto.FLOAT, [4], [1, 1, 2, 2])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return stand_in.build_engine(model.SerializeToString())


@on_stand_in
def test_a_run_the_engine_fails_never_returns_an_old_or_unwritten_frame(lookup_engine, capsys):
    up = TrtUpscaler(model_bytes=lookup_engine)
    refused = "TrtUpscaler's engine refused the run"
    with pytest.raises(RuntimeError, match=refused):
        up.get(cp.full((2, 3, 3), 5, cp.float32))
    assert up.output_buffer is None and "[TRT] [E] the engine failed" in capsys.readouterr().err
    good = np.zeros((2, 3, 3), np.float32)
    good[..., 0] = 1
    first = up.get(cp.asarray(good))
    expected = np.where(good.repeat(2, 0).repeat(2, 1) == 1, 0.75, 0.25)
    np.testing.assert_array_equal(cp.asnumpy(first), expected)
    with pytest.raises(RuntimeError, match=refused):
        up.get([cp.asarray(good), cp.full((2, 3, 3), 2, cp.float32)])
    assert up.output_buffer is first
    np.testing.assert_array_equal(cp.asnumpy(first), expected)


def test_initialize_again_starts_afresh(fake_trt):
    fake = fake_trt([("in", True, (1, 3, 2, 2)), ("out", False, (1, 3, 4, 4))])
    up = TrtUpscaler(model_bytes=b"engine")
    up.get(cp.zeros((2, 2, 3), cp.float32))
    stream, arrays = up.stream, dict(up.d_inputs)
    del fake.log[:]
    assert up.initialize() is None
    assert up.stream is not stream and up.d_inputs["in"] is not arrays["in"]
    assert up.input_buffer is None and up.output_buffer is None
    assert ("set_tensor_address", "in", up.d_inputs["in"].data.ptr) in fake.log


# ---------------------------------------------------------------- upscaling with stand-in engines


@on_stand_in
@pytest.mark.parametrize("shape", [(4, 5, 3), (3, 6, 4), (1, 1, 3), (4, 5), (3, 1), (2, 2), (5, 3), (3, 4)])
@pytest.mark.parametrize("dtype", [np.float32, np.uint8])
def test_upscales_bgr_bgra_and_grey_images(engine_for, models, rng, shape, dtype, capsys):
    up = TrtUpscaler(model_bytes=engine_for(*shape[:2]))
    image = models.random_image(rng, shape, dtype)
    out = upscale(up, image)
    assert out.dtype == np.float32 and out.shape == (shape[0] * 2, shape[1] * 2, 3)
    np.testing.assert_allclose(out, models.expected_bgr(image), rtol=1e-6, atol=1e-4 if dtype == np.uint8 else 1e-6)


@on_stand_in
def test_half_precision_engines(engine_for, models, rng):
    up = TrtUpscaler(model_bytes=engine_for(3, 4, input_type=np.float16, precision=np.float16))
    assert up.d_inputs["image"].dtype == np.float16 and up.d_outputs["result"].dtype == np.float16
    image = models.random_image(rng, (3, 4, 3), np.float32)
    out = up.get(cp.asarray(image))
    assert out.dtype == np.float16
    np.testing.assert_array_equal(cp.asnumpy(up.d_inputs["image"])[0],
                                  models.network_planes(image).astype(np.float16))
    np.testing.assert_allclose(cp.asnumpy(out).astype(np.float32), models.expected_bgr(image, precision=np.float16),
                               rtol=2e-3, atol=2e-3)


@on_stand_in
def test_single_results_share_the_output_buffer_and_lists_get_copies(upscaler, models, rng):
    a, b, c = (models.random_image(rng, (4, 5, 3), np.float32) for _ in range(3))
    first = upscaler.get(cp.asarray(a))
    second = upscaler.get(cp.asarray(b))
    assert first is second is upscaler.output_buffer
    np.testing.assert_allclose(cp.asnumpy(first), models.expected_bgr(b), rtol=1e-6, atol=1e-6)
    out = upscaler.get([cp.asarray(a), cp.asarray(c)])
    assert type(out) is list and len({id(out[0]), id(out[1]), id(upscaler.output_buffer)}) == 3
    np.testing.assert_allclose(cp.asnumpy(out[0]), models.expected_bgr(a), rtol=1e-6, atol=1e-6)
    np.testing.assert_array_equal(cp.asnumpy(out[1]), cp.asnumpy(upscaler.output_buffer))
    with pytest.raises(AttributeError):
        upscaler.get((cp.asarray(a),))


@on_stand_in
def test_upscales_on_a_non_blocking_stream_of_the_callers(upscaler, models, rng):
    image = models.random_image(rng, (4, 5, 3), np.float32)
    with cp.cuda.Stream(non_blocking=True):
        out = upscale(upscaler, image)
    np.testing.assert_allclose(out, models.expected_bgr(image), rtol=1e-6, atol=1e-6)


@on_stand_in
@pytest.mark.parametrize("shape, packed", [
    ((5, 5, 3), (1, 3, 5, 5)), ((4, 6, 4), (1, 3, 4, 6)), ((4, 6), (1, 3, 4, 6)), ((5, 4), (1, 3, 5, 4)),
])
def test_images_of_another_size_are_refused_before_anything_is_written(upscaler, models, rng, shape, packed):
    good = cp.asarray(models.random_image(rng, (4, 5, 3), np.float32))
    result = upscaler.get(good)
    before = cp.asnumpy(result)
    engine_input = cp.asnumpy(upscaler.d_inputs["image"])
    input_buffer = upscaler.input_buffer
    upscaler.ctx = RecordingContext(upscaler.ctx)
    with pytest.raises(ValueError, match=re.escape(
            f"TrtUpscaler's engine takes an input of shape (1, 3, 4, 5); the image packs to {packed}")):
        upscaler.get(cp.ones(shape, cp.float32))
    assert upscaler.ctx.calls == [] and upscaler.input_buffer is input_buffer
    np.testing.assert_array_equal(cp.asnumpy(upscaler.d_inputs["image"]), engine_input)
    assert upscaler.output_buffer is result
    np.testing.assert_array_equal(cp.asnumpy(result), before)
    other = models.random_image(rng, (4, 5, 3), np.float32)
    np.testing.assert_allclose(upscale(upscaler, other), models.expected_bgr(other), rtol=1e-6, atol=1e-6)
    assert [name for name, _ in upscaler.ctx.calls] == ["execute_async_v3"]


@on_stand_in
@pytest.mark.parametrize("shape", [(4, 5, 1), (4, 5, 2), (4, 5, 5), (1, 4, 5, 3)])
def test_images_that_would_leave_planes_unfilled_are_refused(upscaler, shape):
    upscaler.ctx = RecordingContext(upscaler.ctx)
    with pytest.raises(ValueError, match=re.escape(
            f"TrtUpscaler takes (H, W, 3) BGR, (H, W, 4) BGRA or (H, W) grey images, got shape {shape}")):
        upscaler.get(cp.ones(shape, cp.float32))
    assert upscaler.ctx.calls == [] and upscaler.input_buffer is None


@on_stand_in
def test_outputs_with_more_planes_give_their_first_three(engine_for, models, rng):
    weights = np.vstack([models.WEIGHTS, np.full((1, 3), 9, np.float32)])
    up = TrtUpscaler(model_bytes=engine_for(3, 4, weights=weights, bias=np.append(models.BIAS, 7)))
    image = models.random_image(rng, (3, 4, 3), np.float32)
    out = upscale(up, image)
    assert out.shape == (6, 8, 3)
    np.testing.assert_allclose(out, models.expected_bgr(image), rtol=1e-6, atol=1e-6)


@on_stand_in
def test_outputs_with_fewer_planes_are_refused_before_the_run(engine_for, models):
    up = TrtUpscaler(model_bytes=engine_for(3, 4, weights=models.WEIGHTS[:2], bias=models.BIAS[:2]))
    up.ctx = RecordingContext(up.ctx)
    with pytest.raises(ValueError, match=re.escape("at least 3 planes, got shape (1, 2, 6, 8)")):
        up.get(cp.zeros((3, 4, 3), cp.float32))
    assert up.ctx.calls == [] and up.output_buffer is None


@on_stand_in
def test_post_process_keeps_its_buffer_while_the_shape_stays(upscaler, rng):
    planes = [rng.random((1, 3, 2, 4), dtype=np.float32) for _ in range(2)]
    first = upscaler.post_process(cp.asarray(planes[0]))
    assert upscaler.post_process(cp.asarray(planes[1])) is first
    np.testing.assert_array_equal(cp.asnumpy(first), planes[1][0, ::-1].transpose(1, 2, 0))
    other = upscaler.post_process(cp.asarray(rng.random((1, 3, 3, 4), dtype=np.float32)))
    assert other is not first and other.shape == (3, 4, 3)
    np.testing.assert_array_equal(cp.asnumpy(first), planes[1][0, ::-1].transpose(1, 2, 0))


@on_stand_in
def test_pre_process_keeps_its_buffer_while_the_shape_stays(upscaler, rng):
    image = rng.random((4, 5, 3), dtype=np.float32)
    packed = upscaler.pre_process(cp.asarray(image))
    assert packed is upscaler.input_buffer and packed.shape == (1, 3, 4, 5) and packed.dtype == np.float32
    assert upscaler.pre_process(cp.asarray(image)) is packed
    assert upscaler.pre_process(cp.zeros((2, 2), cp.uint8)) is not packed
