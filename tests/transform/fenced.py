"""Device arrays fenced by memory that faults when read, for launches that must load
nothing outside them (or nothing at all, from an input without rows or columns).

On the host device the array lies in the middle of 64 MiB of address space that may not
be touched, so a kernel's stray load kills the process: use them in a child process.
On a GPU they are plain arrays (a stray load is then only caught by the driver's own
checks).

Child processes import this file by path: `sys.path.insert(0, FENCED_DIR)`.
"""
import ctypes
import mmap
import os

import numpy as np

from korbane._device import cp, on_gpu

FENCED_DIR = os.path.dirname(os.path.abspath(__file__))
_SPAN = 1 << 26
_PAGE = mmap.PAGESIZE
_PROT_NONE = 0  # no access at all; the mmap module names only the access it grants


def unreadable(shape, dtype=np.float32):
    """A device array of `shape`, which holds no element (a side is 0), whose data
    pointer lies in the middle of the fence: any load from it faults."""
    assert 0 in shape
    if on_gpu:
        return cp.empty(shape, dtype)
    fence = mmap.mmap(-1, _SPAN, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS, prot=_PROT_NONE)
    middle = np.frombuffer(fence, np.uint8, count=0, offset=_SPAN // 2).__array_interface__["data"][0]
    memory = cp.cuda.UnownedMemory(middle, 0, fence)
    return cp.ndarray(shape, dtype, memptr=cp.cuda.MemoryPointer(memory, 0))


def fenced(values):
    """A device copy of the NumPy array `values` at the start of the one readable page
    of the fence: a load before it faults (one after it, within that page, does not)."""
    values = np.ascontiguousarray(values)
    if on_gpu:
        return cp.asarray(values)
    assert values.nbytes <= _PAGE
    fence = mmap.mmap(-1, _SPAN, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    np.frombuffer(fence, values.dtype, count=values.size, offset=_SPAN // 2)[:] = values.reshape(-1)
    pin = ctypes.c_char.from_buffer(fence)  # keeps the mapping in place while it is fenced
    base = ctypes.addressof(pin)
    mprotect = ctypes.CDLL(None, use_errno=True).mprotect
    mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    for start, length in [(0, _SPAN // 2), (_SPAN // 2 + _PAGE, _SPAN // 2 - _PAGE)]:
        if mprotect(base + start, length, _PROT_NONE) != 0:
            raise OSError(ctypes.get_errno(), "mprotect failed")
    memory = cp.cuda.UnownedMemory(base + _SPAN // 2, values.nbytes, (fence, pin))
    return cp.ndarray(values.shape, values.dtype, memptr=cp.cuda.MemoryPointer(memory, 0))
