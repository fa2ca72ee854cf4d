"""Copies of large device arrays on all cores of the host device.

On a GPU a copy (a contiguous copy of a strided view, a channel reversal) is a kernel
that runs on the whole device; NumPy copies on one core. The host device therefore
splits copies of frame-sized arrays into bands of rows that the kernel launcher's
worker pool copies.
"""
from . import _memory

MIN_BYTES = 4 << 20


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
    from . import _launch

    target = _memory.pooled_empty(source.shape, source.dtype)
    _launch.copy_into(target, source)
    return target
