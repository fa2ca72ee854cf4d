"""`RawKernel` of the host device: the CPU build of a kernel, found by name."""
import os

from . import _launch


_types_told = False


def _tell_launcher_types():
    global _types_told
    if not _types_told:
        import numpy

        from . import ndarray

        _launch.set_types(ndarray, numpy.float32)
        # Every instruction set gives the same bits; keeping to a lower one only
        # trades speed, say on a CPU whose wide gathers are slow.
        isa = os.environ.get("KORBANE_HOST_ISA")
        if isa is not None:
            if isa not in _launch.ISA_NAMES:
                raise ValueError(f"KORBANE_HOST_ISA={isa!r} is not one of {', '.join(_launch.ISA_NAMES)}")
            _launch.set_isa(isa)
        _types_told = True


class RawKernel:
    """A kernel compiled into a korbane module, launched as `kernel(grid, block, args)`.

    The source text must be the one the module was built from: the host device
    cannot compile new code, and a different text would silently run another kernel.
    """

    def __init__(self, code, name, options=(), backend="nvrtc", translate_cucomplex=False,
                 *, enable_cooperative_groups=False, jitify=None):
        if not isinstance(code, str) or not isinstance(name, str):
            raise TypeError("RawKernel takes the source text and the kernel name as str")
        _tell_launcher_types()
        entry = _launch.lookup(name)
        if entry is None:
            raise RuntimeError(f"no host build of kernel '{name}': only kernels built into korbane "
                               "modules run on the host device")
        if options:
            raise ValueError(f"kernel '{name}': the host device runs kernels as they were built and "
                             f"cannot apply compile options {tuple(options)!r}")
        if _launch.code(entry) != code:
            raise ValueError(f"kernel '{name}': the source differs from the one korbane was built with")
        self.code = code
        self.name = name
        self.options = tuple(options)
        self._entry = entry

    def __call__(self, grid, block, args, *, shared_mem=0, stream=None):
        if shared_mem:
            raise ValueError("the host device gives kernels no shared memory")
        _launch.launch(self._entry, grid, block, args)

    def __repr__(self):
        return f"<RawKernel {self.name} (host device)>"
