"""What every demo script prints: the device it runs on, and each step's time."""
import time

from korbane._device import on_gpu


def print_device():
    print(f"device: {'GPU (CuPy)' if on_gpu else 'host device (CPU)'}")


def step(label, t0, array=None):
    """Prints `label` with the milliseconds since `t0` (and `array`'s shape and type)."""
    shape = f"  {tuple(array.shape)} {array.dtype}" if array is not None else ""
    print(f"{label:58s}{(time.perf_counter() - t0) * 1e3:8.1f} ms{shape}")
