"""The host device: the part of CuPy's API that korbane uses, run on the CPU with NumPy.

Code that runs here must also run on a GPU with CuPy, so this layer is at least as
strict as CuPy is: its `ndarray` is a type of its own (not a NumPy array), data moves
between host and device only through `asarray`, `asnumpy` and `get`, NumPy arrays are
refused as operands, and integer-array indices wrap around as they do in CuPy.
"""

import builtins
import concurrent.futures
import math
import operator
import os
import types

import numpy as np

from . import _launch, _memory, _parallel, cuda
from ._kernel import RawKernel

float16 = np.float16
float32 = np.float32
float64 = np.float64
uint8 = np.uint8
uint16 = np.uint16
int32 = np.int32
int64 = np.int64
bool_ = np.bool_
newaxis = None
nan = np.nan
inf = np.inf
pi = np.pi

# Operands that need no transfer: Python numbers and NumPy scalars (not 0-d arrays).
_SCALARS = (bool, int, float, complex, np.generic)
# Element kinds that device memory cannot hold.
_UNSUPPORTED_KINDS = "OUSVMm"

_IMPLICIT_CONVERSION = (
    "Implicit conversion to a NumPy array is not allowed. "
    "Please use `.get()` to construct a NumPy array explicitly."
)


def _device_dtype(dtype):
    """`dtype`, which device memory must be able to hold: numbers only, as CuPy's does.
    (Raw memory read as Python objects would be followed as pointers.)"""
    kind, size = dtype.kind, dtype.itemsize
    if kind in _UNSUPPORTED_KINDS or (kind == "f" and size > 8) or (kind == "c" and size > 16):
        raise ValueError(f"Unsupported dtype {dtype}")
    return dtype


def _unsupported(value):
    return TypeError(f"Unsupported type {type(value)}")


class _Flags:
    __slots__ = ("c_contiguous", "f_contiguous", "owndata")

    def __init__(self, flags):
        self.c_contiguous = flags.c_contiguous
        self.f_contiguous = flags.f_contiguous
        self.owndata = flags.owndata

    def __getitem__(self, name):
        return getattr(self, name.lower())

    def __repr__(self):
        return "\n".join(f"  {name.upper()} : {getattr(self, name)}" for name in self.__slots__)


class _ForeignBuffer:
    """Presents raw memory to NumPy; the array made from it keeps this object, and so
    the memory's owner, alive."""

    __slots__ = ("__array_interface__", "_memptr")

    def __init__(self, ptr, memptr, shape, dtype, strides):
        self._memptr = memptr
        self.__array_interface__ = {
            "version": 3,
            "shape": shape,
            "typestr": dtype.str,
            "data": (ptr, False),
            "strides": strides,
        }


class ndarray:
    """An array in device memory (held in `_array`, a NumPy array the caller never sees)."""

    __slots__ = ("_array", "__weakref__")
    # NumPy operators and ufuncs give way to ours, which then refuse NumPy arrays.
    __array_priority__ = 100
    __array_ufunc__ = None
    __hash__ = None

    def __init__(self, shape, dtype=float, memptr=None, strides=None, order="C"):
        shape = (shape,) if isinstance(shape, (int, np.integer)) else tuple(shape)
        dtype = _device_dtype(np.dtype(dtype))
        if memptr is None:
            self._array = np.ndarray(shape, dtype, strides=strides, order=order)
            return
        if not isinstance(memptr, cuda.MemoryPointer):
            raise TypeError(f"memptr must be a MemoryPointer, got {type(memptr)}")
        # Each read once: what is checked is what the view is made over.
        ptr, mem = memptr.ptr, memptr.mem
        if ptr == 0 and np.prod(shape) > 0:
            raise ValueError("cannot view a null pointer as a non-empty array")
        if strides is None:
            strides, step = [], dtype.itemsize
            for extent in reversed(shape) if order != "F" else shape:
                strides.append(step)
                step *= extent
            if order != "F":
                strides.reverse()
        strides = tuple(strides)
        if len(strides) != len(shape):
            raise ValueError(f"strides {strides} do not match shape {shape}")
        # The view must lie inside the memory it is made over, as far as that memory's
        # size is known: NumPy would otherwise read and write beyond it.
        low = high = 0
        if 0 not in shape:
            for extent, stride in zip(shape, strides):
                if stride < 0:
                    low += (extent - 1) * stride
                else:
                    high += (extent - 1) * stride
            high += dtype.itemsize
        size = getattr(mem, "size", None)
        offset = ptr - mem.ptr
        if size is not None and (offset + low < 0 or offset + high > size):
            raise ValueError(
                f"a view of shape {shape} and strides {strides} needs bytes {offset + low} to "
                f"{offset + high} of the memory, which holds {size} bytes")
        self._array = np.asarray(_ForeignBuffer(ptr, memptr, shape, dtype, strides))

    @classmethod
    def _wrap(cls, array):
        """A device array around the NumPy array `array` itself, without copying."""
        _device_dtype(array.dtype)
        self = object.__new__(cls)
        self._array = array
        return self

    # Attributes ----------------------------------------------------------------

    shape = property(lambda self: self._array.shape)
    dtype = property(lambda self: self._array.dtype)
    ndim = property(lambda self: self._array.ndim)
    # The elements the memory holds, as NumPy itself counts them: what a kernel may
    # reach through this array, whatever the NumPy array inside says of its shape.
    size = property(lambda self: _np_size(self._array))
    nbytes = property(lambda self: self._array.nbytes)
    itemsize = property(lambda self: self._array.itemsize)
    strides = property(lambda self: self._array.strides)
    flags = property(lambda self: _Flags(self._array.flags))
    T = property(lambda self: _wrap(self._array.T))
    device = property(lambda self: cuda.Device(0))

    @property
    def data(self):
        # As in CuPy, the memory is the whole allocation the array lies in (as far as
        # it is known here) and the pointer an offset into it, so that a view made
        # over `data` may reach every element this array reaches. The NumPy array is
        # read once, through the slot itself (a subclass may shadow `_array` with
        # anything), and the memory's owner is the array the pointer points into: a
        # kernel handed a view made over `data` keeps that very buffer alive.
        try:
            array = _own_array(self)
        except AttributeError:
            raise TypeError(f"this {type(self).__name__} holds no device memory: it was made without "
                            "ndarray's constructor") from None
        # The memory's extent is NumPy's own account of the arrays, which a NumPy
        # subclass cannot change.
        ptr = start = end = _launch.address(array)
        root = array
        if isinstance(_np_base(root), np.ndarray):
            while isinstance(_np_base(root), np.ndarray):
                root = _np_base(root)
            start = end = _launch.address(root)
        if _np_size(root):
            for extent, stride in zip(_np_shape(root), _np_strides(root)):
                if stride < 0:
                    start += (extent - 1) * stride
                else:
                    end += (extent - 1) * stride
            end += _np_itemsize(root)
        return _MemoryPointer(_UnownedMemory(start, end - start, root), ptr - start)

    # Moving to the host ----------------------------------------------------------

    def get(self, stream=None, order="C"):
        """A new NumPy array holding a copy of the data."""
        return np.array(self._array, order=order, copy=True)

    def __array__(self, dtype=None, copy=None):
        raise TypeError(_IMPLICIT_CONVERSION)

    def __dlpack__(self, **kwargs):
        return self._array.__dlpack__(**kwargs)

    def __dlpack_device__(self):
        return self._array.__dlpack_device__()

    # Methods ---------------------------------------------------------------------

    def view(self, dtype=None, type=None):
        """A view of the same memory, of another element type or of a subclass of this
        array type. A NumPy array type is refused: the array inside would then be one
        whose own account of its shape and memory is any Python code."""
        if type is not None and not (isinstance(type, builtins.type) and issubclass(type, ndarray)):
            raise ValueError(f"view() takes a subclass of cp.ndarray as its type, got {type!r}")
        if isinstance(dtype, builtins.type) and issubclass(dtype, np.ndarray):
            raise TypeError(f"view() takes a dtype, got the NumPy array type {dtype.__name__}: "
                            "device memory is not held in NumPy arrays")
        if dtype is None:
            array = self._array.view(np.ndarray)
        else:
            array = self._array.view(_device_dtype(np.dtype(dtype)), np.ndarray)
        return (type or ndarray)._wrap(array)

    def astype(self, dtype, order="K", casting=None, subok=None, copy=True):
        if not copy and np.dtype(dtype) == self.dtype:
            return self
        return _wrap(_astype(self._array, dtype, order))

    def fill(self, value):
        if isinstance(value, ndarray):
            if value.ndim:
                raise ValueError("non-scalar cupy.ndarray cannot be used for fill")
            value = value._array
        _fill_in_parallel(self._array, _assignable(value))

    def item(self):
        return self._array.item()

    def __copy__(self):
        return self.copy()

    def __deepcopy__(self, memo):
        return self.copy()

    # Indexing ------------------------------------------------------------------

    def __getitem__(self, key):
        taken = _take_rows(self._array, key)
        if taken is not None:
            return _wrap(taken)
        return _wrap(self._array[_device_index(self._array.shape, key)])

    def __setitem__(self, key, value):
        if isinstance(value, ndarray):
            value = value._array
        else:
            value = _assignable(value)
        index = _device_index(self._array.shape, key)
        if not _assign_in_parallel(self._array, index, value):
            self._array[index] = value

    def __len__(self):
        return len(self._array)

    def __iter__(self):
        if self._array.ndim == 0:
            raise TypeError("iteration over a 0-d array")
        return (self[i] for i in range(len(self._array)))

    # Conversions to Python scalars wait for the device, as in CuPy ----------------

    def _scalar(self):
        if self._array.size != 1:
            raise TypeError("only size-1 arrays can be converted to Python scalars")
        return self._array.item()

    def __bool__(self):
        return bool(self._array)

    def __int__(self):
        return int(self._scalar())

    def __float__(self):
        return float(self._scalar())

    def __complex__(self):
        return complex(self._scalar())

    def __repr__(self):
        return repr(self._array)

    def __str__(self):
        return str(self._array)


_wrap = ndarray._wrap
# The slot's own reader, and the memory types as defined here rather than as a
# caller may have rebound them: what `data` gives must hold what it points into.
_own_array = ndarray._array.__get__
# NumPy's own readers of an array's layout, which a NumPy subclass cannot override.
_np_base, _np_shape, _np_strides = np.ndarray.base.__get__, np.ndarray.shape.__get__, np.ndarray.strides.__get__
_np_size, _np_itemsize = np.ndarray.size.__get__, np.ndarray.itemsize.__get__
_MemoryPointer, _UnownedMemory = cuda.MemoryPointer, cuda.UnownedMemory


def _result(value):
    """Wraps what NumPy returned: arrays and NumPy scalars become device arrays (reductions
    give 0-d arrays as in CuPy), tuples are wrapped element by element."""
    if isinstance(value, np.ndarray):
        return _wrap(value)
    if isinstance(value, np.generic):
        return _wrap(np.asarray(value))
    if isinstance(value, tuple):
        return tuple(_result(v) for v in value)
    return value


def _device_array(value):
    if isinstance(value, ndarray):
        return value._array
    raise _unsupported(value)


def _array_or_scalar(value):
    if isinstance(value, ndarray):
        return value._array
    if value is None or isinstance(value, _SCALARS):
        return value
    raise _unsupported(value)


def _unwrap(value):
    """An argument that is not an array operand (axis, shape, dtype, ...): device arrays
    are unwrapped and NumPy arrays refused; anything else passes to NumPy as it is."""
    if isinstance(value, ndarray):
        return value._array
    if isinstance(value, np.ndarray):
        raise _unsupported(value)
    return value


def _assignable(value):
    """A value written into device memory from the host: scalars only, as in CuPy."""
    if isinstance(value, np.ndarray):
        if value.ndim:
            raise ValueError("non-scalar numpy.ndarray cannot be used for fill")
        return value
    if isinstance(value, _SCALARS):
        return value
    raise _unsupported(value)


_ROLES = {"a": _device_array, "s": _array_or_scalar}


# Elementwise work on large arrays is spread over the cores, as a GPU would spread
# it over its threads; below this many elements the hand-off costs more than it saves.
_PARALLEL_MIN_ELEMENTS = 1 << 20
_workers = None
_workers_pid = None


def _worker_pool():
    # A forked child has none of its parent's threads: it makes a pool of its own.
    global _workers, _workers_pid
    if _workers is None or _workers_pid != os.getpid():
        _workers = concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 1, "korbane-host")
        _workers_pid = os.getpid()
    return _workers


def _apply_ufunc(ufunc, args, out):
    """`ufunc(*args, out=out)`, in parts on several cores when that gives the same result:
    `out` large, no argument overlapping `out` except exactly (in place), and either every
    array argument of `out`'s shape and, like `out`, C-contiguous (split into runs of
    elements), or `out` of at least as many rows as there are cores (split into bands of
    rows, each argument banded with it unless it broadcasts along the rows)."""
    workers = os.cpu_count() or 1
    arrays = [a for a in args if isinstance(a, np.ndarray) and a.ndim]
    if (workers < 2 or out.size < _PARALLEL_MIN_ELEMENTS
            or builtins.any(a.dtype.hasobject or (np.may_share_memory(a, out) and not _same_view(a, out))
                            for a in arrays)):
        ufunc(*args, out=out)
        return
    # The caller's floating-point error handling holds in the worker threads too.
    errors = np.geterr()
    if out.flags.c_contiguous and builtins.all(a.shape == out.shape and a.flags.c_contiguous for a in arrays):
        flat = [a.reshape(-1) if isinstance(a, np.ndarray) and a.ndim else a for a in args]
        flat_out = out.reshape(-1)

        def part(start, stop):
            with np.errstate(**errors):
                ufunc(*[a[start:stop] if isinstance(a, np.ndarray) and a.ndim else a for a in flat],
                      out=flat_out[start:stop])

        _in_bands(out.size, part)
        return
    if out.ndim == 0 or out.shape[0] < workers:
        ufunc(*args, out=out)
        return
    # An argument of fewer dimensions, or of one row, is the same for every band.
    banded = [isinstance(a, np.ndarray) and a.ndim == out.ndim and a.shape[0] == out.shape[0] for a in args]

    def rows(start, stop):
        with np.errstate(**errors):
            ufunc(*[a[start:stop] if split else a for a, split in zip(args, banded)], out=out[start:stop])

    _in_bands(out.shape[0], rows)


def _same_view(a, b):
    return a.ctypes.data == b.ctypes.data and a.shape == b.shape and a.strides == b.strides


def _in_bands(count, band):
    """band(start, stop) over [0, count) in as many bands as there are cores, on the
    worker pool; returns when all are done (raising what any raised)."""
    workers = os.cpu_count() or 1
    bounds = [count * i // workers for i in range(workers + 1)]
    for done in [_worker_pool().submit(band, lo, hi) for lo, hi in zip(bounds[:-1], bounds[1:]) if hi > lo]:
        done.result()


def _split_shape(arrays):
    """The shape of the elementwise result of `arrays` (broadcast together) where
    `_apply_ufunc` would split the work over the cores: a large result, no object
    arrays, and the arrays of its shape and C-contiguous or the result of at least as
    many rows as there are cores. None otherwise, and where they do not broadcast."""
    workers = os.cpu_count() or 1
    try:
        shape = np.broadcast_shapes(*(a.shape for a in arrays))
    except ValueError:
        return None
    if (workers < 2 or not shape or math.prod(shape) < _PARALLEL_MIN_ELEMENTS
            or builtins.any(a.dtype.hasobject for a in arrays)):
        return None
    if shape[0] >= workers or builtins.all(a.shape == shape and a.flags.c_contiguous for a in arrays):
        return shape
    return None


def _first(value):
    """The first element of an array argument, as an array of the same rank (a scalar as
    it is): what NumPy resolves a call's result type from, without the call's work."""
    return value[(slice(0, 1),) * value.ndim] if isinstance(value, np.ndarray) and value.ndim else value


def _ufunc_result(ufunc, args):
    """`ufunc(*args)` as a new array, computed in parts on several cores where
    `_apply_ufunc` would split it (see `_split_shape`). Each element is the same ufunc of
    the same values either way."""
    arrays = [a for a in args if isinstance(a, np.ndarray) and a.ndim]
    shape = _split_shape(arrays) if ufunc.nout == 1 and arrays else None
    if shape is None:
        return ufunc(*args)  # and NumPy's own errors
    # The result's type as NumPy resolves it for these very arguments (Python scalars
    # are weak); a refusal is raised here, as by the call.
    with np.errstate(all="ignore"):
        probe = ufunc(*map(_first, args))
    out = _memory.pooled_empty(shape, probe.dtype)
    _apply_ufunc(ufunc, args, out)
    return out


# Frame-sized copies, conversions, clips and selections run in slices on several cores
# too (through _apply_ufunc, which splits any elementwise call that takes `out`), into
# pooled memory; each element is what NumPy's single call would give.


def _frame_sized(a):
    return a.size >= _PARALLEL_MIN_ELEMENTS and a.flags.c_contiguous and not a.dtype.hasobject


def _cast(a, out):
    np.copyto(out, a, casting="unsafe")


def _astype(a, dtype, order="K"):
    dtype = np.dtype(dtype)
    if order in ("K", "A", "C") and _frame_sized(a) and not dtype.hasobject:
        out = _memory.pooled_empty(a.shape, dtype)
        _apply_ufunc(_cast, (a,), out)
        return out
    return a.astype(dtype, order=order)


def _dot(a, b, out=None):
    """np.dot. A frame-sized array of more than two dimensions times a matrix (each
    pixel's last axis through a colour matrix, say) is one matrix product of its rows,
    after a cast to the product's type on all cores: given the array as it is, NumPy
    takes a separate dot product for every element of the result, 3.5x the time at 4K,
    and casts on one core. The product goes into pooled memory, as the casts do. The
    values are BLAS's, as from the 2-D product (and from CuPy, which takes the same
    route)."""
    if (out is None and isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.ndim > 2 and b.ndim == 2
            and _frame_sized(a) and a.shape[-1] == b.shape[0]):
        dtype = np.result_type(a, b)
        if dtype in (np.float32, np.float64):
            rows = _astype(a, dtype).reshape(-1, a.shape[-1]) if a.dtype != dtype else a.reshape(-1, a.shape[-1])
            result = _memory.pooled_empty((rows.shape[0], b.shape[1]), dtype)
            np.dot(rows, b.astype(dtype, copy=False), out=result)
            return result.reshape(a.shape[:-1] + b.shape[1:])
    return np.dot(a, b, out=out)


def _copy(a, order="K", subok=False):
    if not subok and _parallel.worth_it(a) and _parallel.copies_to_c_order(a, order):
        return _parallel.copy_c(a)
    return np.copy(a, order=order, subok=subok)


def _clip(a, a_min, a_max, out=None, **kwargs):
    if out is None and not kwargs and np.ndim(a_min) == 0 and np.ndim(a_max) == 0 and _frame_sized(a):
        with np.errstate(all="ignore"):
            probe = np.clip(_first(a), a_min, a_max)
        result = _memory.pooled_empty(a.shape, probe.dtype)
        _apply_ufunc(np.clip, (a, a_min, a_max), result)
        return result
    return np.clip(a, a_min, a_max, out=out, **kwargs)


def _select(condition, x, y, out):
    np.copyto(out, y, casting="unsafe")
    np.copyto(out, x, casting="unsafe", where=condition)


def _dstack(arrays):
    """np.dstack of equal frame-sized 2-D arrays (planes made one image), by bands of
    rows on several cores; anything else as NumPy does it."""
    arrays = list(arrays)
    shape, dtype = (arrays[0].shape, arrays[0].dtype) if arrays else (None, None)
    if (len(arrays) < 2 or len(shape) != 2 or shape[0] < 2 or dtype.hasobject
            or builtins.any(a.shape != shape or a.dtype != dtype for a in arrays)
            or arrays[0].size * len(arrays) < _PARALLEL_MIN_ELEMENTS):
        return np.dstack(arrays)
    out = _memory.pooled_empty((*shape, len(arrays)), dtype)

    def band(lo, hi):
        for i, a in enumerate(arrays):
            out[lo:hi, :, i] = a[lo:hi]

    _in_bands(shape[0], band)
    return out


def _where(condition, *choices):
    """np.where(condition, x, y) with a boolean condition, on several cores where
    `_apply_ufunc` would split it (the condition and the choices of one shape and
    C-contiguous, or broadcast to a result of at least as many rows as there are cores)."""
    if (len(choices) == 2 and isinstance(condition, np.ndarray) and condition.dtype == np.bool_ and condition.ndim
            and builtins.all(np.ndim(v) == 0 or isinstance(v, np.ndarray) for v in choices)):
        shape = _split_shape([condition, *(v for v in choices if np.ndim(v))])
        if shape is not None:
            dtype = np.where(*map(_first, (condition, *choices))).dtype
            if not dtype.hasobject:
                out = _memory.pooled_empty(shape, dtype)
                _apply_ufunc(_select, (condition, *choices), out)
                return out
    return np.where(condition, *choices)  # and NumPy's own errors


def _device_function(np_function, roles="a", sequence=False, name=None):
    """Device version of a NumPy function.

    `roles` gives the leading positional arguments: "a" must be a device array, "s" a
    device array or a scalar. With `sequence`, the first argument is a sequence of device
    arrays instead. A device array given as `out` is written and returned.
    """

    def function(*args, **kwargs):
        if sequence:
            args = ([_device_array(a) for a in args[0]], *map(_unwrap, args[1:]))
        else:
            args = [_ROLES[roles[i]](a) if i < len(roles) else _unwrap(a) for i, a in enumerate(args)]
        out = kwargs.pop("out", None)
        kwargs = {key: _unwrap(value) for key, value in kwargs.items()}
        if out is None:
            if isinstance(np_function, np.ufunc) and not kwargs:
                return _result(_ufunc_result(np_function, args))
            return _result(np_function(*args, **kwargs))
        if isinstance(np_function, np.ufunc) and not kwargs:
            _apply_ufunc(np_function, args, _device_array(out))
        else:
            np_function(*args, out=_device_array(out), **kwargs)
        return out

    function.__name__ = function.__qualname__ = name or np_function.__name__
    function.__doc__ = f"Device version of numpy.{np_function.__name__}."
    return function


def _device_method(name, roles=""):
    unbound = getattr(np.ndarray, name)
    function = _device_function(unbound, "a" + roles, name=name)
    function.__doc__ = f"Device version of numpy.ndarray.{name}."
    return function


for _name, _roles in [
    ("reshape", ""), ("ravel", ""), ("flatten", ""), ("transpose", ""),
    ("squeeze", ""), ("clip", "ss"), ("sum", ""), ("mean", ""),
    ("max", ""), ("min", ""), ("all", ""), ("any", ""),
]:
    setattr(ndarray, _name, _device_method(_name, _roles))
ndarray.copy = _device_function(lambda a, order="C": _copy(a, order), "a", name="copy")
ndarray.copy.__doc__ = "Device version of numpy.ndarray.copy."


# Operators -------------------------------------------------------------------------


def _operator(op, reflected=False, inplace=False):
    def method(self, other):
        if isinstance(other, ndarray):
            other = other._array
        elif not isinstance(other, _SCALARS):
            if isinstance(other, np.ndarray):
                raise _unsupported(other)
            return NotImplemented
        if inplace:
            if op in _INPLACE_UFUNCS:
                _apply_ufunc(_INPLACE_UFUNCS[op], (self._array, other), self._array)
            else:
                op(self._array, other)
            return self
        ufunc = _OPERATOR_UFUNCS.get(op)
        if ufunc is not None:
            return _result(_ufunc_result(ufunc, (other, self._array) if reflected else (self._array, other)))
        return _result(op(other, self._array) if reflected else op(self._array, other))

    return method


# The operators that are elementwise ufuncs, which large arrays apply on several cores
# (not **, which NumPy turns into square, sqrt or reciprocal for some exponents).
_OPERATOR_UFUNCS = {
    operator.add: np.add, operator.sub: np.subtract, operator.mul: np.multiply, operator.truediv: np.true_divide,
    operator.floordiv: np.floor_divide, operator.mod: np.remainder,
    operator.and_: np.bitwise_and, operator.or_: np.bitwise_or, operator.xor: np.bitwise_xor,
    operator.lt: np.less, operator.le: np.less_equal, operator.gt: np.greater, operator.ge: np.greater_equal,
    operator.eq: np.equal, operator.ne: np.not_equal,
}

_INPLACE_UFUNCS = {
    operator.iadd: np.add, operator.isub: np.subtract, operator.imul: np.multiply,
    operator.itruediv: np.true_divide, operator.ifloordiv: np.floor_divide, operator.imod: np.remainder,
    operator.ipow: np.power,
}

for _name in ["add", "sub", "mul", "truediv", "floordiv", "mod", "pow", "matmul", "and", "or", "xor"]:
    _op = getattr(operator, _name + "_" if _name in ("and", "or") else _name)
    setattr(ndarray, f"__{_name}__", _operator(_op))
    setattr(ndarray, f"__r{_name}__", _operator(_op, reflected=True))
    setattr(ndarray, f"__i{_name}__", _operator(getattr(operator, f"i{_name}"), inplace=True))
# CuPy has no in-place matrix product (`a @= b` fails there), and so neither has this.
del ndarray.__imatmul__
for _name in ["lt", "le", "gt", "ge", "eq", "ne"]:
    setattr(ndarray, f"__{_name}__", _operator(getattr(operator, _name)))
for _name in ["neg", "pos", "abs", "invert"]:
    setattr(ndarray, f"__{_name}__", (lambda op: lambda self: _result(op(self._array)))(getattr(operator, _name)))


# Indexing --------------------------------------------------------------------------


def _take_rows(array, key):
    """array[key] for a frame-sized integer device array `key` (a table looked up at
    every pixel, say), in bands of the key on several cores, wrapped around the first
    axis as `_device_index` wraps it; None for any other key."""
    if not isinstance(key, ndarray):
        return None
    rows = key._array
    if (rows.size < _PARALLEL_MIN_ELEMENTS or not rows.flags.c_contiguous or not np.can_cast(rows.dtype, np.intp)
            or rows.dtype == np.bool_ or array.ndim == 0 or array.shape[0] == 0 or array.dtype.hasobject
            or (os.cpu_count() or 1) < 2):
        return None
    out = _memory.pooled_empty(rows.shape + array.shape[1:], array.dtype)
    flat_rows, flat_out = rows.reshape(-1), out.reshape((rows.size,) + array.shape[1:])

    def band(lo, hi):
        # Wrapped by a remainder: take's own "wrap" mode steps a far index back one
        # length at a time.
        wrapped = np.remainder(flat_rows[lo:hi], array.shape[0], dtype=np.intp)
        np.take(array, wrapped, axis=0, mode="clip", out=flat_out[lo:hi])

    _in_bands(rows.size, band)
    return out


def _device_index(shape, key):
    """The NumPy index for `key`: device arrays unwrapped, integer arrays wrapped around
    their axis as CuPy does, and a trailing Ellipsis so that an all-integer index gives a
    0-d view (CuPy) rather than a detached scalar (NumPy)."""
    parts = list(key) if isinstance(key, tuple) else [key]
    advanced = False
    for i, part in enumerate(parts):
        if isinstance(part, ndarray):
            parts[i], advanced = part._array, True
        elif isinstance(part, np.ndarray):
            advanced = True
        elif isinstance(part, list):
            # An empty list selects nothing; NumPy reads it as an integer index too.
            parts[i], advanced = np.asarray(part, dtype=None if part else np.intp), True
    if advanced:
        _wrap_integer_arrays(shape, parts)
    if not builtins.any(part is Ellipsis for part in parts):
        parts.append(Ellipsis)
    return tuple(parts)


def _axes_taken(part):
    if part is None or part is Ellipsis or isinstance(part, (bool, np.bool_)):
        return 0
    if isinstance(part, np.ndarray) and part.dtype == np.bool_:
        return part.ndim
    return 1


def _wrap_integer_arrays(shape, parts):
    axis = 0
    for i, part in enumerate(parts):
        if part is Ellipsis:
            axis += len(shape) - builtins.sum(_axes_taken(p) for p in parts)
        elif isinstance(part, np.ndarray) and part.dtype.kind in "iu" and axis < len(shape) and shape[axis]:
            # In the index's own type the axis length may not fit (an int8 index into
            # 200 rows): the remainder is taken as intp where the values fit it.
            parts[i] = (np.remainder(part, shape[axis], dtype=np.intp) if np.can_cast(part.dtype, np.intp)
                        else part % shape[axis])
        axis += _axes_taken(part)


# Moving data between host and device --------------------------------------------------


def _in_gpu_memory(obj):
    # Asked exactly as CuPy asks, so that an object whose interface raises (an nvImageCodec
    # image in host memory) fails here with the error it gives on a GPU.
    return hasattr(obj, "__cuda_array_interface__")


def _to_device(obj, dtype=None, order=None, ndmin=0):
    if _in_gpu_memory(obj):
        raise TypeError(f"{type(obj)} lives in GPU memory, which the host device cannot read")
    array = np.array(obj, dtype=dtype, copy=None, ndmin=ndmin)
    if array.dtype.kind in _UNSUPPORTED_KINDS:
        raise ValueError(f"Unsupported dtype {array.dtype}")
    # Unless NumPy just made it, this is still the caller's memory (a NumPy array, a view
    # of one, a CPU tensor).
    return _wrap(_device_layout(array, order, fresh=array is not obj and array.flags.owndata))


def _device_layout(array, order, fresh):
    """`array` laid out as CuPy lays out what it copies to a device: contiguous, in C
    order unless F is asked for (or kept, with "K" or "A", from an array that is only
    F-contiguous), in the machine's byte order. Copied unless `fresh` and already so."""
    if order is None:
        order = "C"
    elif order in ("K", "A", "k", "a"):
        order = "F" if array.flags.f_contiguous and not array.flags.c_contiguous else "C"
    native = array.dtype.newbyteorder("=")
    if fresh and array.dtype == native and array.flags[f"{order.upper()}_CONTIGUOUS"]:
        return array
    # A frame (a channels-first tensor seen as channels-last, say) is copied on all cores.
    if order.upper() == "C" and array.dtype == native and _parallel.worth_it(array):
        return _parallel.copy_c(array)
    return np.array(array, dtype=native, order=order, copy=True)


def _layout_matches(array, order):
    return order in (None, "K", "A") or array.flags[{"C": "C_CONTIGUOUS", "F": "F_CONTIGUOUS"}[order]]


def _lent_device_array(obj):
    """The device array whose memory `obj` lends (as a GPU object lends its memory to CuPy
    through __cuda_array_interface__), or `obj` itself."""
    lend = getattr(type(obj), "__device_array__", None)
    return obj if lend is None else lend(obj)


def asarray(a, dtype=None, order=None):
    """A device array of `a`: a device array of that dtype and layout is returned as it is
    (memory lent by another device object is shared, not copied), anything else (NumPy
    arrays, lists, scalars) is copied to the device."""
    a = _lent_device_array(a)
    if isinstance(a, ndarray):
        if (dtype is None or np.dtype(dtype) == a.dtype) and _layout_matches(a._array, order):
            return a
        return _wrap(np.array(a._array, dtype=dtype, order=order or "K", copy=True))
    return _to_device(a, dtype, order)


def array(obj, dtype=None, copy=True, order="K", subok=False, ndmin=0):
    # `subok` is taken where CuPy takes it: there are no subclasses of device arrays here.
    obj = _lent_device_array(obj)
    if isinstance(obj, ndarray):
        source = obj._array
        # Frame-sized copies run on all cores, as CuPy's copy kernels run on the whole GPU.
        if (copy and ndmin <= source.ndim and order in ("C", "K", "A")
                and (dtype is None or np.dtype(dtype) == source.dtype) and _parallel.worth_it(source)
                and _parallel.copies_to_c_order(source, order)):
            return _wrap(_parallel.copy_c(source))
        result = np.array(source, dtype=dtype, copy=copy or None, order=order, ndmin=ndmin)
        return obj if result is source else _wrap(result)
    return _to_device(obj, dtype, order, ndmin)


def ascontiguousarray(a, dtype=None):
    array = _device_array(a)
    same_type = dtype is None or np.dtype(dtype) == array.dtype
    if array.flags.c_contiguous and same_type:
        return a
    if same_type and _parallel.worth_it(array):
        return _wrap(_parallel.copy_c(array))
    return _wrap(np.ascontiguousarray(array, dtype=dtype))


def asnumpy(a, stream=None, order="C"):
    """A new NumPy array holding a copy of a device array; other objects go through
    numpy.asarray."""
    if isinstance(a, ndarray):
        return a.get(stream, order)
    return np.asarray(a, order=order)


def save(file, arr, allow_pickle=None):
    np.save(file, asnumpy(arr), allow_pickle=bool(allow_pickle))


def load(file, mmap_mode=None, allow_pickle=None):
    """Loads a .npy file into a new device array."""
    loaded = np.load(file, mmap_mode=mmap_mode, allow_pickle=bool(allow_pickle))
    if not isinstance(loaded, np.ndarray):
        loaded.close()
        raise ValueError("only .npy files (one array) can be loaded onto the device")
    if loaded.dtype.kind in _UNSUPPORTED_KINDS:
        raise ValueError(f"Unsupported dtype {loaded.dtype}")
    # As cupy.load, which hands what NumPy loaded to cupy.array.
    return _wrap(_device_layout(loaded, "K", fresh=mmap_mode is None))


# Array functions ---------------------------------------------------------------------

def _assign_in_parallel(array, index, value):
    """array[index] = value by bands of the first axis on several cores, for a frame-sized
    array `value` of the very shape of the part it fills (a plane into a channel of an
    image, say), reached by slicing alone and sharing no memory with it. False where
    NumPy is left to do it."""
    if not isinstance(value, np.ndarray) or value.size < _PARALLEL_MIN_ELEMENTS or value.dtype.hasobject:
        return False
    if not builtins.all(part is None or part is Ellipsis or isinstance(part, slice)
                        or (isinstance(part, (int, np.integer)) and not isinstance(part, (bool, np.bool_)))
                        for part in index):
        return False
    target = array[index]
    if target.shape != value.shape or target.ndim < 1 or target.shape[0] < 2 or np.may_share_memory(target, value):
        return False
    errors = np.geterr()

    def band(lo, hi):
        with np.errstate(**errors):
            np.copyto(target[lo:hi], value[lo:hi], casting="unsafe")

    _in_bands(target.shape[0], band)
    return True


def _fill(value, out):
    out.fill(value)


def _fill_in_parallel(array, value):
    """array.fill(value), a frame-sized array in slices on several cores."""
    if _frame_sized(array):
        _apply_ufunc(_fill, (value,), array)
    else:
        array.fill(value)


def _pooled_empty(shape, dtype=float, order="C"):
    # Frame-sized C-order arrays reuse the memory of freed ones, as CuPy's default pool
    # does, so that a per-frame loop pays no page faults for its outputs.
    if order == "C":
        return _memory.pooled_empty(shape, dtype)
    return np.empty(shape, dtype, order)


def _pooled_empty_like(prototype, dtype=None, order="K", subok=None, shape=None):
    if order == "C" or (order in ("K", "A") and prototype.flags.c_contiguous):
        return _memory.pooled_empty(prototype.shape if shape is None else shape,
                                    prototype.dtype if dtype is None else dtype)
    return np.empty_like(prototype, dtype, order, shape=shape)


def empty(shape, dtype=float, order="C"):
    """Device version of numpy.empty; large C-order arrays come from the memory pool."""
    return _wrap(_pooled_empty(shape, dtype, order))


_pooled_empty_like.__name__ = "empty_like"
get_default_memory_pool = _memory.get_default_memory_pool
zeros = _device_function(np.zeros, "")
ones = _device_function(np.ones, "")
full = _device_function(np.full, "")
arange = _device_function(np.arange, "")
empty_like = _device_function(_pooled_empty_like)
zeros_like = _device_function(np.zeros_like)
ones_like = _device_function(np.ones_like)
full_like = _device_function(np.full_like, "as")
copy = _device_function(_copy, name="copy")
concatenate = _device_function(np.concatenate, sequence=True)
stack = _device_function(np.stack, sequence=True)
dstack = _device_function(_dstack, sequence=True, name="dstack")
repeat = _device_function(np.repeat)
expand_dims = _device_function(np.expand_dims)
squeeze = _device_function(np.squeeze)
transpose = _device_function(np.transpose)
moveaxis = _device_function(np.moveaxis)
nan_to_num = _device_function(np.nan_to_num, "s")
clip = _device_function(_clip, "ass", name="clip")
where = _device_function(_where, "ass", name="where")
sqrt = _device_function(np.sqrt, "s")
floor = _device_function(np.floor, "s")
ceil = _device_function(np.ceil, "s")
abs = _device_function(np.abs, "s", name="abs")
round = _device_function(np.round)
maximum = _device_function(np.maximum, "ss")
minimum = _device_function(np.minimum, "ss")
fmax = _device_function(np.fmax, "ss")
fmin = _device_function(np.fmin, "ss")
rint = _device_function(np.rint, "s")
isfinite = _device_function(np.isfinite, "s")
isnan = _device_function(np.isnan, "s")
dot = _device_function(_dot, "aa", name="dot")
matmul = _device_function(np.matmul, "aa")
all = _device_function(np.all)
any = _device_function(np.any)
mean = _device_function(np.mean)
sum = _device_function(np.sum)

# Raw frame conversions: 8-bit codes to float in one pass.
divide = _device_function(np.divide, "ss")
# Used by the Gaussian weights, batches and colour management.
exp = _device_function(np.exp, "s")
roll = _device_function(np.roll)
log = _device_function(np.log, "s")
log2 = _device_function(np.log2, "s")
power = _device_function(np.power, "ss")

linalg = types.ModuleType("korbane._host.linalg", "Linear algebra on device arrays.")
linalg.inv = _device_function(np.linalg.inv)
linalg.svd = _device_function(np.linalg.svd)
linalg.norm = _device_function(np.linalg.norm)
linalg.det = _device_function(np.linalg.det)

del _name, _roles, _op

