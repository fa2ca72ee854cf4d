import json
import struct

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper

from korbane._host import asarray, asnumpy, empty
from korbane._host import tensorrt as trt


def two_by_two_model(rows="rows"):
    """Inputs a (rows, 3) float32 and b (1, 3) uint8; outputs sum = a + b (float32) and
    flag = a > 0.5 (bool)."""
    nodes = [helper.make_node("Cast", ["b"], ["b_float"], to=TensorProto.FLOAT),
             helper.make_node("Add", ["a", "b_float"], ["sum"]),
             helper.make_node("Greater", ["a", "half"], ["flag"])]
    graph = helper.make_graph(
        nodes, "two_by_two",
        [helper.make_tensor_value_info("a", TensorProto.FLOAT, [rows, 3]),
         helper.make_tensor_value_info("b", TensorProto.UINT8, [1, 3])],
        [helper.make_tensor_value_info("sum", TensorProto.FLOAT, [rows, 3]),
         helper.make_tensor_value_info("flag", TensorProto.BOOL, [rows, 3])],
        [helper.make_tensor("half", TensorProto.FLOAT, [], [0.5])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model.SerializeToString()


@pytest.fixture(scope="module")
def engine_bytes():
    return trt.build_engine(two_by_two_model(), {"a": (4, 3)})


@pytest.fixture
def engine(engine_bytes):
    return trt.Runtime(trt.Logger()).deserialize_cuda_engine(engine_bytes)


def rebuilt(engine_bytes, edit):
    """The engine with its header changed by `edit(header)`."""
    start = len(trt.MAGIC) + 8
    version, size = struct.unpack_from("<II", engine_bytes, len(trt.MAGIC))
    header = json.loads(engine_bytes[start:start + size])
    edit(header)
    text = json.dumps(header).encode()
    return trt.MAGIC + struct.pack("<II", version, len(text)) + text + engine_bytes[start + size:]


def test_engines_name_their_tensors_in_order(engine):
    assert list(engine) == ["a", "b", "sum", "flag"] and engine.num_io_tensors == 4
    assert [engine.get_tensor_name(i) for i in range(4)] == list(engine)
    modes = [engine.get_tensor_mode(name) for name in engine]
    assert modes == [trt.TensorIOMode.INPUT] * 2 + [trt.TensorIOMode.OUTPUT] * 2
    assert [engine.get_tensor_dtype(name) for name in engine] == [
        trt.DataType.FLOAT, trt.DataType.UINT8, trt.DataType.FLOAT, trt.DataType.BOOL]
    context = engine.create_execution_context()
    assert [tuple(context.get_tensor_shape(name)) for name in engine] == [(4, 3), (1, 3), (4, 3), (4, 3)]
    assert "input 'a' (4, 3) FLOAT" in repr(engine) and "output 'flag' (4, 3) BOOL" in repr(engine)
    with pytest.raises(KeyError, match="no tensor named 'c'"):
        engine.get_tensor_mode("c")


@pytest.mark.parametrize("data_type, numpy_type", [
    (trt.DataType.FLOAT, np.float32), (trt.DataType.HALF, np.float16), (trt.DataType.INT8, np.int8),
    (trt.DataType.INT32, np.int32), (trt.DataType.INT64, np.int64), (trt.DataType.UINT8, np.uint8),
    (trt.DataType.BOOL, np.bool_),
])
def test_nptype(data_type, numpy_type):
    assert trt.nptype(data_type) is numpy_type


def test_nptype_refuses_what_is_no_data_type():
    with pytest.raises(TypeError):
        trt.nptype("float32")


def test_the_engine_reads_and_writes_the_registered_memory(engine):
    rng = np.random.default_rng(2)
    a, b = rng.random((4, 3), dtype=np.float32), rng.integers(0, 256, (1, 3)).astype(np.uint8)
    arrays = {"a": asarray(a), "b": asarray(b), "sum": empty((4, 3), np.float32), "flag": empty((4, 3), np.bool_)}
    arrays["sum"].fill(-1)
    context = engine.create_execution_context()
    for name, array in arrays.items():
        assert context.set_tensor_address(name, array.data.ptr) is True
        assert context.get_tensor_address(name) == array.data.ptr
    assert context.execute_async_v3(0) is True
    np.testing.assert_array_equal(asnumpy(arrays["sum"]), a + b.astype(np.float32))
    np.testing.assert_array_equal(asnumpy(arrays["flag"]), a > 0.5)
    # A second run reads the inputs anew.
    arrays["a"][...] = 1
    assert context.execute_async_v3(7) is True
    np.testing.assert_array_equal(asnumpy(arrays["sum"]), 1 + b.astype(np.float32).repeat(4, axis=0))


def test_a_run_needs_every_address(engine, capsys):
    context = engine.create_execution_context()
    a = empty((4, 3), np.float32)
    context.set_tensor_address("a", a.data.ptr)
    assert context.execute_async_v3(0) is False
    assert "no address set for tensors ['b', 'sum', 'flag']" in capsys.readouterr().err


def test_addresses_are_checked(engine, capsys):
    context = engine.create_execution_context()
    assert context.set_tensor_address("nothing", 4096) is False
    assert context.set_tensor_address("a", 0) is False
    assert capsys.readouterr().err.count("[TRT] [E]") == 2
    with pytest.raises(TypeError, match="a tensor address is an int"):
        context.set_tensor_address("a", 4096.0)
    assert context.get_tensor_address("a") == 0


def test_a_run_takes_the_raw_stream_handle(engine):
    # The handle, not the stream object: code that passes the object would fail on TensorRT.
    from korbane._host import cuda

    context = engine.create_execution_context()
    with pytest.raises(TypeError, match="a stream handle is an int, got Stream"):
        context.execute_async_v3(cuda.Stream())


def test_open_shapes_must_be_given(engine_bytes):
    model = two_by_two_model()
    with pytest.raises(ValueError, match="input 'a' has the open shape"):
        trt.build_engine(model)
    with pytest.raises(ValueError, match="does not fit input 'b'"):
        trt.build_engine(model, {"a": (4, 3), "b": (2, 3)})
    with pytest.raises(ValueError, match=r"no inputs named \['c'\]"):
        trt.build_engine(model, {"a": (4, 3), "c": (1,)})
    fixed = trt.build_engine(two_by_two_model(rows=4))
    assert fixed.endswith(two_by_two_model(rows=4))


def test_models_with_types_engines_cannot_hold_are_refused():
    graph = helper.make_graph([helper.make_node("Identity", ["x"], ["y"])], "strings",
                              [helper.make_tensor_value_info("x", TensorProto.STRING, [1])],
                              [helper.make_tensor_value_info("y", TensorProto.STRING, [1])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    with pytest.raises(TypeError, match="element type tensor\\(string\\)"):
        trt.build_engine(model.SerializeToString())


def _version_2(data):
    return data[:len(trt.MAGIC)] + struct.pack("<I", 2) + data[len(trt.MAGIC) + 4:]


@pytest.mark.parametrize("corrupt, reason", [
    (lambda data: b"", "not a serialised engine"),
    (lambda data: b"\x08\x01" + data, "not a serialised engine"),
    (lambda data: data[:len(trt.MAGIC) + 20], "truncated"),
    (_version_2, "format version 2"),
    (lambda data: rebuilt(data, lambda h: h["tensors"].pop()), "not those of its model"),
    (lambda data: rebuilt(data, lambda h: h["tensors"][0].update(mode="OUTPUT")), "does not match its model"),
    (lambda data: rebuilt(data, lambda h: h["tensors"][0].update(shape=[-1, 3])), "no fixed shape"),
    (lambda data: rebuilt(data, lambda h: h["tensors"][1].update(dtype="FLOAT")), "does not match its model"),
    (lambda data: data[:-10], "cannot deserialise"),
    # Shapes that the model refuses or does not give: every run of such an engine would fail.
    (lambda data: rebuilt(data, lambda h: h["tensors"][0].update(shape=[4, 2])), "does not fit input 'a'"),
    (lambda data: rebuilt(data, lambda h: h["tensors"][1].update(shape=[3])), "does not fit input 'b'"),
    (lambda data: rebuilt(data, lambda h: h["tensors"][2].update(shape=[4, 2])),
     "output 'sum' is declared (4, 2), but its model gives (4, 3)"),
    (lambda data: rebuilt(data, lambda h: h["tensors"][0].update(shape=[5, 3])),
     "output 'sum' is declared (4, 3), but its model gives (5, 3)"),
    (lambda data: rebuilt(data, lambda h: h["tensors"][3].update(shape=[12])),
     "output 'flag' is declared (12,), but its model gives (4, 3)"),
])
def test_bytes_without_an_engine_give_none(engine_bytes, capsys, corrupt, reason):
    runtime = trt.Runtime(trt.Logger(trt.Logger.WARNING))
    assert runtime.deserialize_cuda_engine(corrupt(engine_bytes)) is None
    err = capsys.readouterr().err
    assert err.startswith("[TRT] [E] cannot deserialise the engine") and reason in err


def gather_model():
    """Input `at` (2,) int64; output `picked` = [10, 20, 30][at]: a run fails on an index
    past the end, whatever the shapes."""
    graph = helper.make_graph(
        [helper.make_node("Gather", ["table", "at"], ["picked"])], "gather",
        [helper.make_tensor_value_info("at", TensorProto.INT64, [2])],
        [helper.make_tensor_value_info("picked", TensorProto.FLOAT, [2])],
        [helper.make_tensor("table", TensorProto.FLOAT, [3], [10, 20, 30])])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    return model.SerializeToString()


def test_a_run_that_fails_gives_false_and_is_reported(capsys):
    engine = trt.Runtime(trt.Logger()).deserialize_cuda_engine(trt.build_engine(gather_model()))
    context = engine.create_execution_context()
    at, picked = asarray(np.array([2, 0], np.int64)), empty((2,), np.float32)
    context.set_tensor_address("at", at.data.ptr)
    context.set_tensor_address("picked", picked.data.ptr)
    assert context.execute_async_v3(0) is True
    np.testing.assert_array_equal(asnumpy(picked), [30, 10])
    at[...] = asarray(np.array([1, 7], np.int64))
    assert context.execute_async_v3(0) is False
    err = capsys.readouterr().err
    assert err.startswith("[TRT] [E] the engine failed")
    np.testing.assert_array_equal(asnumpy(picked), [30, 10])


@pytest.mark.parametrize("minimum, shown", [
    (trt.Logger.INTERNAL_ERROR, ["[TRT] [F] f"]),
    (trt.Logger.ERROR, ["[TRT] [F] f", "[TRT] [E] e"]),
    (trt.Logger.WARNING, ["[TRT] [F] f", "[TRT] [E] e", "[TRT] [W] w"]),
    (trt.Logger.VERBOSE, ["[TRT] [F] f", "[TRT] [E] e", "[TRT] [W] w", "[TRT] [I] i", "[TRT] [V] v"]),
])
def test_the_logger_shows_messages_down_to_its_severity(capsys, minimum, shown):
    logger = trt.Logger(minimum)
    for severity, text in [(trt.Logger.INTERNAL_ERROR, "f"), (trt.Logger.ERROR, "e"), (trt.Logger.WARNING, "w"),
                           (trt.Logger.INFO, "i"), (trt.Logger.VERBOSE, "v")]:
        logger.log(severity, text)
    assert capsys.readouterr().err.splitlines() == shown


def test_the_engine_format_holds_the_model_unchanged(engine_bytes):
    assert engine_bytes.startswith(trt.MAGIC) and engine_bytes.endswith(two_by_two_model())
    onnx.load_from_string(engine_bytes[-len(two_by_two_model()):])
