"""The host device's memory pool: the memory of freed frame-sized arrays is kept and
handed out again, as CuPy's default pool does on a GPU.

A fresh frame-sized array costs the operating system a page fault per 4 KiB page the
first time it is written (milliseconds for a 4K float frame), on every call of a
per-frame loop. Arrays of at least `MIN_POOLED` bytes made by `empty` and
`empty_like` therefore come from here: when the last array (or view) using a block
goes away, the block waits in the pool for the next request of its size.
"""
import operator
import os
import threading

import numpy as np

# Smaller requests go to NumPy's allocator directly: they fault few pages, and
# malloc serves them fast.
MIN_POOLED = 1 << 20
_ROUND = 512


def _default_limit():
    """Free blocks kept at most: an eighth of the machine's memory, and 2 GiB (twenty
    4K float frames); the host's memory is everyone's, unlike a GPU's."""
    try:
        total = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (ValueError, OSError, AttributeError):
        total = 4 << 30
    return min(total // 8, 2 << 30)


class _Block:
    """Lends one pooled buffer to NumPy as an array of a given shape and dtype; the
    array (and every view of it) keeps this object alive, and its end returns the
    buffer to the pool."""

    __slots__ = ("__array_interface__", "_buffer", "_pool")

    def __init__(self, pool, buffer, shape, dtype):
        self._buffer = buffer
        self._pool = pool
        self.__array_interface__ = {
            "version": 3,
            "shape": shape,
            "typestr": dtype.str,
            "descr": dtype.descr,
            "data": (buffer.ctypes.data, False),
            "strides": None,
        }

    def __del__(self):
        try:
            self._pool._release(self._buffer)
        except Exception:  # interpreter shutdown: the memory goes back to the system
            pass


class MemoryPool:
    """The part of CuPy's memory pool interface that callers use to look at or empty
    it; allocation goes through `empty` and `empty_like`."""

    def __init__(self, limit=None):
        self._lock = threading.RLock()
        self._free = {}  # rounded size -> buffers waiting for reuse
        self._free_bytes = 0
        self._used_bytes = 0
        self._limit = _default_limit() if limit is None else limit

    def _take(self, nbytes):
        size = -(-nbytes // _ROUND) * _ROUND
        with self._lock:
            waiting = self._free.get(size)
            buffer = waiting.pop() if waiting else None
            if buffer is not None:
                self._free_bytes -= size
            self._used_bytes += size
        if buffer is None:
            try:
                buffer = np.empty(size, np.uint8)
            except MemoryError:
                # Memory held for reuse is given back before giving up.
                self.free_all_blocks()
                try:
                    buffer = np.empty(size, np.uint8)
                except MemoryError:
                    with self._lock:
                        self._used_bytes -= size
                    raise
        return buffer

    def _release(self, buffer):
        size = buffer.nbytes
        with self._lock:
            self._used_bytes -= size
            if self._free_bytes + size <= self._limit:
                self._free.setdefault(size, []).append(buffer)
                self._free_bytes += size

    def array(self, shape, dtype):
        """A new uninitialised C-order array, from the pool."""
        nbytes = dtype.itemsize
        for extent in shape:
            nbytes *= extent
        block = _Block(self, self._take(nbytes), shape, dtype)
        return np.asarray(block)

    def used_bytes(self):
        """Bytes held by live arrays."""
        return self._used_bytes

    def free_bytes(self):
        """Bytes of freed blocks kept for reuse."""
        return self._free_bytes

    def total_bytes(self):
        return self._used_bytes + self._free_bytes

    def n_free_blocks(self):
        with self._lock:
            return builtins_sum(len(v) for v in self._free.values())

    def free_all_blocks(self, stream=None):
        """Gives the memory of every block kept for reuse back to the system."""
        with self._lock:
            self._free.clear()
            self._free_bytes = 0

    def get_limit(self):
        return self._limit

    def set_limit(self, size=None, fraction=None):
        if fraction is not None:
            raise ValueError("the host device's pool takes a limit in bytes")
        with self._lock:
            self._limit = _default_limit() if size is None else int(size)
            if self._free_bytes > self._limit:
                self._free.clear()
                self._free_bytes = 0


builtins_sum = sum

_default_pool = MemoryPool()


def get_default_memory_pool():
    return _default_pool


def pooled_empty(shape, dtype):
    """An uninitialised C-order NumPy array for `empty`: pooled when it is large."""
    if type(shape) is tuple:  # the usual case, without raising and catching a TypeError
        dims = shape
    else:
        try:
            dims = (operator.index(shape),)
        except TypeError:
            dims = tuple(shape)
    dtype = np.dtype(dtype)
    nbytes = dtype.itemsize
    for extent in dims:
        nbytes *= extent
    if nbytes < MIN_POOLED or dtype.hasobject or min(dims, default=0) < 0:
        return np.empty(dims, dtype)  # NumPy's allocation, and NumPy's errors
    return _default_pool.array(tuple(operator.index(n) for n in dims), dtype)
