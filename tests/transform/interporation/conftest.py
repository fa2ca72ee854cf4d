import numpy as np
import pytest

from korbane._device import cp

# Outputs start filled with this value, so a pixel or channel the kernel forgot
# to write shows up as a mismatch.
SENTINEL = -7.0
BLOCK = (16, 16)


def _to_device(value):
    if isinstance(value, np.ndarray):
        return cp.asarray(np.ascontiguousarray(value, dtype=np.float32))
    if isinstance(value, float):
        return cp.float32(value)
    return value


@pytest.fixture
def launch():
    """Run `kernel` once over an output of `out_shape` (height, width, channels).

    The arguments are `src`, the output, then `rest` in order: NumPy arrays go to
    the device as float32, Python floats become float32 scalars, ints stay ints.
    Returns the output as a NumPy array.
    """

    def run(kernel, src, out_shape, *rest):
        height, width = out_shape[0], out_shape[1]
        out = cp.full(out_shape, cp.float32(SENTINEL), dtype=cp.float32)
        grid = ((width + BLOCK[0] - 1) // BLOCK[0], (height + BLOCK[1] - 1) // BLOCK[1])
        args = (_to_device(src), out) + tuple(_to_device(value) for value in rest)
        kernel(grid, BLOCK, args)
        return cp.asnumpy(out)

    return run


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)
