"""Chooses, once per process, the array module every korbane module calls `cp`.

CuPy when it imports and sees a CUDA device; otherwise korbane's host device,
which does the same work on the CPU.
"""


def _select():
    try:
        import cupy

        if cupy.cuda.runtime.getDeviceCount() > 0:
            return cupy
    except Exception:  # no CuPy, no driver, or no device: all mean "no GPU here"
        pass
    from korbane import _host

    return _host


cp = _select()
on_gpu = cp.__name__ == "cupy"
