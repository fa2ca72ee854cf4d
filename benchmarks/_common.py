"""Shared timing helpers for the hand-run benchmarks (never run as tests)."""
import time

import numpy as np

SIZES = {"1080p": (1080, 1920), "4K": (2160, 3840)}


def best_of(fn, repeat=5, warmup=1):
    """Best wall time of `fn()` in seconds; the device is synchronised around each run."""
    from korbane._device import cp

    for _ in range(warmup):
        fn()
    cp.cuda.Device().synchronize()
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        cp.cuda.Device().synchronize()
        best = min(best, time.perf_counter() - t0)
    return best


_bandwidth = None


def copy_bandwidth():
    """Bytes per second this machine copies in RAM (read + write counted), measured once."""
    global _bandwidth
    if _bandwidth is None:
        a = np.ones(64 * 1024 * 1024 // 4, np.float32)
        b = np.empty_like(a)
        t = best_of(lambda: np.copyto(b, a), repeat=5)
        _bandwidth = 2 * a.nbytes / t
    return _bandwidth


def floor_seconds(bytes_moved):
    return bytes_moved / copy_bandwidth()


def row(label, ours, other=None, other_label="", floor=None):
    parts = [f"{label:34s} {ours * 1e3:9.2f} ms"]
    if other is not None:
        parts.append(f"{other_label} {other * 1e3:8.2f} ms  ratio {ours / other:6.2f}x")
    if floor is not None:
        parts.append(f"floor {floor * 1e3:7.2f} ms  ratio {ours / floor:6.1f}x")
    print("  ".join(parts))
