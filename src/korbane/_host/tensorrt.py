"""A stand-in for NVIDIA TensorRT on machines without it: engines run through ONNX Runtime on the CPU.

It offers what korbane's TensorRT upscaler uses of TensorRT, and only that: a logger, a
runtime that deserialises engines, engines that name their tensors with modes, shapes and
element types, execution contexts that take tensor addresses and run the engine with
`execute_async_v3`, and `nptype`.

A serialised engine here is a format of korbane's own, made by `build_engine` from the
bytes of an ONNX model:

    b"KORBANE-TRT-ENGINE\\0" | version (uint32 LE) | header length (uint32 LE)
    | header (UTF-8 JSON) | ONNX model bytes

The header lists the engine's tensors in engine order, each with its name, its mode
("INPUT" or "OUTPUT"), its element type (a `DataType` name) and its fixed shape. As in
TensorRT, an engine runs on the shapes it was built for, and the context reads its inputs
from and writes its outputs to the memory at the addresses registered for them: here,
host-device arrays (`array.data.ptr`). Deserialising holds the header to its model (an
engine whose declared shapes the model refuses or does not give is refused), and a run
that fails gives False with the reason logged, as TensorRT's does.
"""

import enum
import json
import struct
import sys

import numpy as np
import onnxruntime

__all__ = ["DataType", "ICudaEngine", "IExecutionContext", "Logger", "Runtime", "TensorIOMode",
           "build_engine", "nptype"]

MAGIC = b"KORBANE-TRT-ENGINE\0"
VERSION = 1
_PREFIX = struct.Struct("<II")


class DataType(enum.Enum):
    """Element types of engine tensors."""

    FLOAT = 0
    HALF = 1
    INT8 = 2
    INT32 = 3
    BOOL = 4
    UINT8 = 5
    INT64 = 8


_NUMPY_TYPES = {
    DataType.FLOAT: np.float32,
    DataType.HALF: np.float16,
    DataType.INT8: np.int8,
    DataType.INT32: np.int32,
    DataType.BOOL: np.bool_,
    DataType.UINT8: np.uint8,
    DataType.INT64: np.int64,
}

# ONNX Runtime's names of element types.
_FROM_ONNX = {
    "tensor(float)": DataType.FLOAT,
    "tensor(float16)": DataType.HALF,
    "tensor(int8)": DataType.INT8,
    "tensor(int32)": DataType.INT32,
    "tensor(bool)": DataType.BOOL,
    "tensor(uint8)": DataType.UINT8,
    "tensor(int64)": DataType.INT64,
}


def nptype(data_type):
    """The NumPy scalar type of a `DataType`."""
    try:
        return _NUMPY_TYPES[data_type]
    except (KeyError, TypeError):
        raise TypeError(f"no NumPy type for {data_type!r}") from None


class TensorIOMode(enum.Enum):
    NONE = 0
    INPUT = 1
    OUTPUT = 2


class Logger:
    """Writes messages at `min_severity` or more severe to standard error."""

    class Severity(enum.IntEnum):
        INTERNAL_ERROR = 0
        ERROR = 1
        WARNING = 2
        INFO = 3
        VERBOSE = 4

    INTERNAL_ERROR = Severity.INTERNAL_ERROR
    ERROR = Severity.ERROR
    WARNING = Severity.WARNING
    INFO = Severity.INFO
    VERBOSE = Severity.VERBOSE

    def __init__(self, min_severity=Severity.WARNING):
        self.min_severity = Logger.Severity(min_severity)

    def log(self, severity, msg):
        if severity <= self.min_severity:
            # One letter a severity; an internal error is fatal, and must not read as [I]nfo.
            print(f"[TRT] [{'FEWIV'[Logger.Severity(severity)]}] {msg}", file=sys.stderr)


class _Tensor:
    __slots__ = ("name", "mode", "dtype", "shape")

    def __init__(self, name, mode, dtype, shape):
        self.name, self.mode, self.dtype, self.shape = name, mode, dtype, shape

    def to_json(self):
        return {"name": self.name, "mode": self.mode.name, "dtype": self.dtype.name, "shape": list(self.shape)}

    @classmethod
    def from_json(cls, entry):
        if not isinstance(entry, dict) or set(entry) != {"name", "mode", "dtype", "shape"}:
            raise ValueError(f"malformed tensor entry {entry!r}")
        name, mode, dtype, shape = entry["name"], entry["mode"], entry["dtype"], entry["shape"]
        if not isinstance(name, str) or mode not in ("INPUT", "OUTPUT") or dtype not in DataType.__members__:
            raise ValueError(f"malformed tensor entry {entry!r}")
        if not isinstance(shape, list) or not all(type(d) is int and d >= 0 for d in shape):
            raise ValueError(f"tensor {name!r} has no fixed shape: {shape!r}")
        return cls(name, TensorIOMode[mode], DataType[dtype], tuple(shape))


def _session(onnx_model):
    options = onnxruntime.SessionOptions()
    # Failures reach the caller through the engine's logger; ONNX Runtime's own report of
    # them would say the same again.
    options.log_severity_level = 4
    return onnxruntime.InferenceSession(onnx_model, sess_options=options, providers=["CPUExecutionProvider"])


def _data_type(node):
    try:
        return _FROM_ONNX[node.type]
    except KeyError:
        raise TypeError(f"tensor {node.name!r} has element type {node.type}, which engines cannot hold") from None


def _require_fit(node, shape):
    """Refuses `shape` for the model input `node` unless it has the input's rank and the
    dimensions the model fixes."""
    declared = node.shape
    if len(shape) != len(declared) or any(type(d) is int and d != s for d, s in zip(declared, shape)):
        raise ValueError(f"shape {shape} does not fit input {node.name!r} of shape {declared}")


def _output_shapes(session, inputs):
    """The shapes of the model's outputs, in its order, for inputs of the shapes of the
    tensors `inputs`: found by running the model once on zeros, since a model may leave
    them open or declare them wrongly."""
    feeds = {t.name: np.zeros(t.shape, nptype(t.dtype)) for t in inputs}
    results = session.run([node.name for node in session.get_outputs()], feeds)
    return [tuple(int(d) for d in result.shape) for result in results]


def build_engine(onnx_model, input_shapes=None):
    """A serialised engine running the ONNX model `onnx_model` (bytes) on fixed shapes.

    `input_shapes` maps input names to shapes; it is needed for every input whose shape
    the model leaves open, and must agree with the dimensions the model fixes. The output
    shapes are found by running the model once on zeros.
    """
    input_shapes = dict(input_shapes or {})
    session = _session(bytes(onnx_model))
    inputs = []
    for node in session.get_inputs():
        declared = node.shape
        shape = input_shapes.pop(node.name, None)
        if shape is None:
            if not all(type(d) is int for d in declared):
                raise ValueError(f"input {node.name!r} has the open shape {declared}: give it in input_shapes")
            shape = declared
        shape = tuple(int(d) for d in shape)
        _require_fit(node, shape)
        if any(d < 0 for d in shape):
            raise ValueError(f"shape {shape} of input {node.name!r} has a negative dimension")
        inputs.append(_Tensor(node.name, TensorIOMode.INPUT, _data_type(node), shape))
    if input_shapes:
        raise ValueError(f"the model has no inputs named {sorted(input_shapes)}")
    outputs = [_Tensor(node.name, TensorIOMode.OUTPUT, _data_type(node), shape)
               for node, shape in zip(session.get_outputs(), _output_shapes(session, inputs))]
    header = json.dumps({"tensors": [t.to_json() for t in inputs + outputs]}).encode()
    return MAGIC + _PREFIX.pack(VERSION, len(header)) + header + bytes(onnx_model)


class Runtime:
    def __init__(self, logger):
        self.logger = logger

    def deserialize_cuda_engine(self, serialized_engine):
        """The engine held in `serialized_engine`, or None (with the reason logged) when
        the bytes hold no engine of this format."""
        try:
            return ICudaEngine._load(bytes(serialized_engine), self.logger)
        except Exception as error:  # a bad engine is reported, as TensorRT does, not raised
            self.logger.log(Logger.ERROR, f"cannot deserialise the engine: {error}")
            return None


class ICudaEngine:
    """An engine: an ONNX model with fixed tensor shapes, run by ONNX Runtime on the CPU."""

    def __init__(self, *args, **kwargs):
        raise TypeError("engines are made by Runtime.deserialize_cuda_engine")

    @classmethod
    def _load(cls, data, logger):
        start = len(MAGIC) + _PREFIX.size
        if len(data) < start or not data.startswith(MAGIC):
            raise ValueError("not a serialised engine of korbane's host device")
        version, header_size = _PREFIX.unpack_from(data, len(MAGIC))
        if version != VERSION:
            raise ValueError(f"engine format version {version}, expected {VERSION}")
        if len(data) < start + header_size:
            raise ValueError("the engine is truncated")
        header = json.loads(data[start:start + header_size].decode())
        if not isinstance(header, dict) or not isinstance(header.get("tensors"), list):
            raise ValueError("the engine header lists no tensors")
        tensors = [_Tensor.from_json(entry) for entry in header["tensors"]]
        session = _session(data[start + header_size:])
        model = {node.name: (TensorIOMode.INPUT, node) for node in session.get_inputs()}
        model.update({node.name: (TensorIOMode.OUTPUT, node) for node in session.get_outputs()})
        if len({t.name for t in tensors}) != len(tensors) or {t.name for t in tensors} != set(model):
            raise ValueError("the engine's tensors are not those of its model")
        for t in tensors:
            mode, node = model[t.name]
            if t.mode != mode or t.dtype != _data_type(node):
                raise ValueError(f"tensor {t.name!r} does not match its model")
            if mode == TensorIOMode.INPUT:
                _require_fit(node, t.shape)
        # As TensorRT knows its output shapes once an engine is built, an engine whose
        # header declares shapes its model does not give is refused here, not left to fail
        # at every run.
        inputs = [t for t in tensors if t.mode == TensorIOMode.INPUT]
        for node, shape in zip(session.get_outputs(), _output_shapes(session, inputs)):
            declared = next(t.shape for t in tensors if t.name == node.name)
            if declared != shape:
                raise ValueError(f"output {node.name!r} is declared {declared}, but its model gives {shape}")
        self = object.__new__(cls)
        self._tensors = {t.name: t for t in tensors}
        self._names = [t.name for t in tensors]
        self._session = session
        self._logger = logger
        return self

    def _tensor(self, name):
        try:
            return self._tensors[name]
        except (KeyError, TypeError):
            raise KeyError(f"the engine has no tensor named {name!r}") from None

    @property
    def num_io_tensors(self):
        return len(self._names)

    def get_tensor_name(self, index):
        return self._names[index]

    def __iter__(self):
        return iter(list(self._names))

    def get_tensor_mode(self, name):
        return self._tensor(name).mode

    def get_tensor_dtype(self, name):
        return self._tensor(name).dtype

    def get_tensor_shape(self, name):
        return self._tensor(name).shape

    def create_execution_context(self):
        return IExecutionContext(self)

    def __repr__(self):
        tensors = ", ".join(f"{t.mode.name.lower()} {t.name!r} {t.shape} {t.dtype.name}"
                            for t in self._tensors.values())
        return f"<host TensorRT engine: {tensors}>"


class IExecutionContext:
    """Runs its engine on the memory at the addresses registered for its tensors."""

    def __init__(self, engine):
        self.engine = engine
        self._addresses = {}

    def get_tensor_shape(self, name):
        return self.engine._tensor(name).shape

    def set_tensor_address(self, name, memory):
        if type(memory) is not int:
            raise TypeError(f"a tensor address is an int, got {type(memory).__name__}")
        if name not in self.engine._tensors or memory <= 0:
            self._error(f"cannot use address {memory:#x} for tensor {name!r}")
            return False
        self._addresses[name] = memory
        return True

    def get_tensor_address(self, name):
        self.engine._tensor(name)
        return self._addresses.get(name, 0)

    def _error(self, message):
        self.engine._logger.log(Logger.ERROR, message)

    def execute_async_v3(self, stream_handle):
        """Runs the engine now (work on the host device is done when a call returns);
        False, with the reason on standard error, when it cannot run."""
        if type(stream_handle) is not int:
            raise TypeError(f"a stream handle is an int, got {type(stream_handle).__name__}")
        missing = [name for name in self.engine._names if name not in self._addresses]
        if missing:
            self._error(f"no address set for tensors {missing}")
            return False
        try:
            binding = self.engine._session.io_binding()
            for name in self.engine._names:
                t = self.engine._tensors[name]
                bind = binding.bind_input if t.mode == TensorIOMode.INPUT else binding.bind_output
                bind(name, "cpu", 0, nptype(t.dtype), list(t.shape), self._addresses[name])
            self.engine._session.run_with_iobinding(binding)
        except Exception as error:
            self._error(f"the engine failed: {error}")
            return False
        return True
