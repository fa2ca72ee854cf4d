"""Copies of large device arrays on all cores of the host device.

On a GPU a copy (a contiguous copy of a strided view, a channel reversal) is a kernel
that runs on the whole device; NumPy copies on one core. The host device therefore
splits copies of frame-sized arrays into row bands, copied in threads (NumPy releases
the GIL while it copies).
"""
import concurrent.futures
import os
import threading

import numpy as np

from . import _memory

MIN_BYTES = 4 << 20

_lock = threading.Lock()
_executor = None
_owner = None


def _pool():
    global _executor, _owner
    with _lock:
        # A forked child has none of its parent's threads: it starts its own.
        if _executor is None or _owner != os.getpid():
            _executor = concurrent.futures.ThreadPoolExecutor(len(os.sched_getaffinity(0)),
                                                              thread_name_prefix="korbane-copy")
            _owner = os.getpid()
        return _executor


def worth_it(source):
    return source.nbytes >= MIN_BYTES and source.ndim >= 1 and source.shape[0] >= 2 and not source.dtype.hasobject


def copies_to_c_order(source, order):
    """Whether NumPy's copy of `source` in `order` is C-ordered: "K" keeps the order of
    the axes in memory, "A" keeps Fortran order."""
    if order == "C" or source.flags.c_contiguous:
        return True
    if order == "A":
        return not source.flags.f_contiguous
    steps = [abs(step) for step, extent in zip(source.strides, source.shape) if extent > 1]
    return steps == sorted(steps, reverse=True)


def copy_c(source):
    """A new C-order copy of the NumPy array `source` (its values, shape and dtype)."""
    target = _memory.pooled_empty(source.shape, source.dtype)
    pool = _pool()
    bands = min(source.shape[0], pool._max_workers * 2)
    edges = [source.shape[0] * i // bands for i in range(bands + 1)]
    futures = [pool.submit(np.copyto, target[a:b], source[a:b]) for a, b in zip(edges, edges[1:]) if b > a]
    for future in futures:
        future.result()
    return target
