"""The host device's memory pool: the memory of freed frame-sized arrays is kept and
handed out again, as CuPy's default pool does on a GPU.

A fresh frame-sized array costs the operating system a page fault per 4 KiB page the
first time it is written (milliseconds for a 4K float frame), on every call of a
per-frame loop. Arrays of at least `MIN_POOLED` bytes made by `empty` and
`empty_like` therefore come from here: when the last array (or view) using a block
goes away, the block waits in the pool for the next request of its size. The blocks
kept are bounded by a limit; a freed block makes room for itself by dropping the
blocks that have waited longest, so that whatever sizes came before, a steady stream
of frames is served from the pool.
"""
import collections
import gc
import operator
import os
import threading
import weakref

import numpy as np

# Smaller requests go to NumPy's allocator directly: they fault few pages, and
# malloc serves them fast.
MIN_POOLED = 1 << 20
_ROUND = 512

_get_ident = threading.get_ident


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
    buffer to the pool it was counted in (`era`)."""

    __slots__ = ("__array_interface__", "_buffer", "_pool", "_era")

    def __init__(self, pool, buffer, era, shape, dtype):
        self._buffer = buffer
        self._pool = pool
        self._era = era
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
            self._pool._release(self._buffer, self._era)
        except Exception:  # interpreter shutdown: the memory goes back to the system
            pass


class MemoryPool:
    """The part of CuPy's memory pool interface that callers use to look at or empty
    it; allocation goes through `empty` and `empty_like`."""

    def __init__(self, limit=None):
        self._limit = _default_limit() if limit is None else limit
        self._start()
        _pools.add(self)

    def _start(self):
        """An empty pool with a lock of its own: at creation, and in a forked child, whose
        copy of the lock may be held by a thread the child does not have, and whose
        copy of the free lists may have been left halfway through a change. Blocks of
        an earlier era (the parent's) go back to the system when their arrays end."""
        self._lock = threading.RLock()
        # The thread inside a pool operation. The same thread can come back in before
        # it is over, from a finaliser run by the garbage collector (or a signal
        # handler): a change it asks for then (a block freed, the blocks emptied, a new
        # limit) waits in `_deferred` for the operation to end, and a block asked for
        # then is served outside the pool.
        self._holder = None
        self._deferred = collections.deque()
        self._era = object()
        self._free = {}  # rounded size -> buffers waiting for reuse, oldest first (a few)
        self._waiting = collections.OrderedDict()  # id(buffer) -> buffer, longest waiting first
        self._free_bytes = 0
        self._used_bytes = 0

    def _enter(self):
        """Starts a pool operation; False, with nothing done, on a thread that is
        already inside one."""
        if self._holder == _get_ident():
            return False
        self._lock.acquire()
        self._holder = _get_ident()
        return True

    def _leave(self):
        """Ends a pool operation, after the changes deferred while it ran."""
        try:
            while self._deferred:
                change, *args = self._deferred.popleft()
                change(*args)
        finally:
            self._holder = None
            self._lock.release()

    def _change(self, change, *args):
        """change(*args) on the books, as a pool operation of its own, or once the
        operation this thread is inside has ended."""
        if not self._enter():
            self._deferred.append((change, *args))
            return
        try:
            change(*args)
        finally:
            self._leave()

    def _take(self, nbytes):
        """A buffer of at least `nbytes` bytes, and the era it is counted in."""
        size = -(-nbytes // _ROUND) * _ROUND
        if not self._enter():
            return np.empty(size, np.uint8), None
        try:
            era = self._era
            waiting = self._free.get(size)
            if waiting:
                buffer = waiting.pop()
                if not waiting:
                    del self._free[size]
                del self._waiting[id(buffer)]
                self._free_bytes -= size
            else:
                buffer = None
            self._used_bytes += size
        finally:
            self._leave()
        if buffer is None:
            try:
                buffer = self._allocate(size)
            except BaseException:
                self._change(self._uncount, size, era)
                raise
        return buffer, era

    def _allocate(self, size):
        """New memory of `size` bytes. Before giving up, the memory held for reuse goes
        back to the system, then that of arrays that only unreachable reference cycles
        still hold."""
        try:
            return np.empty(size, np.uint8)
        except MemoryError:
            pass
        self.free_all_blocks()
        try:
            return np.empty(size, np.uint8)
        except MemoryError:
            pass
        gc.collect()  # the arrays it ends return their blocks to the pool
        self.free_all_blocks()
        return np.empty(size, np.uint8)

    def _uncount(self, size, era):
        if era is self._era:
            self._used_bytes -= size

    def _release(self, buffer, era):
        self._change(self._keep, buffer, era)

    def _keep(self, buffer, era):
        # Called with the lock held.
        if era is not self._era:
            return
        size = buffer.nbytes
        self._used_bytes -= size
        if size > self._limit:
            return
        if self._free_bytes + size > self._limit:
            self._drop_until(self._limit - size)
        waiting = self._free.get(size)
        if waiting is None:
            self._free[size] = [buffer]
        else:
            waiting.append(buffer)
        self._waiting[id(buffer)] = buffer
        self._free_bytes += size

    def _drop_until(self, free_bytes):
        """Drops the blocks that have waited longest until at most `free_bytes` are kept."""
        while self._free_bytes > free_bytes:
            _, buffer = self._waiting.popitem(last=False)
            size = buffer.nbytes
            waiting = self._free[size]
            del waiting[0]  # the longest waiting of its size is the longest waiting of all
            if not waiting:
                del self._free[size]
            self._free_bytes -= size

    def array(self, shape, dtype):
        """A new uninitialised C-order array, from the pool."""
        nbytes = dtype.itemsize
        for extent in shape:
            nbytes *= extent
        buffer, era = self._take(nbytes)
        return np.asarray(_Block(self, buffer, era, shape, dtype))

    def used_bytes(self):
        """Bytes held by live arrays."""
        return self._used_bytes

    def free_bytes(self):
        """Bytes of freed blocks kept for reuse."""
        return self._free_bytes

    def total_bytes(self):
        return self._used_bytes + self._free_bytes

    def n_free_blocks(self):
        return len(self._waiting)

    def free_all_blocks(self, stream=None):
        """Gives the memory of every block kept for reuse back to the system."""
        self._change(self._drop_until, 0)

    def get_limit(self):
        return self._limit

    def set_limit(self, size=None, fraction=None):
        if fraction is not None:
            raise ValueError("the host device's pool takes a limit in bytes")
        limit = _default_limit() if size is None else int(size)
        if limit < 0:
            raise ValueError(f"the pool's limit is a number of bytes, at least 0; got {size!r}")
        self._change(self._apply_limit, limit)

    def _apply_limit(self, limit):
        self._limit = limit
        self._drop_until(limit)


_pools = weakref.WeakSet()


def _start_afresh_in_child():
    for pool in list(_pools):
        pool._start()


os.register_at_fork(after_in_child=_start_afresh_in_child)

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
