"""Shared timing helpers for the hand-run benchmarks (never run as tests).

The machine these run on is usually shared, so single timings are noisy: every
comparison runs its contenders interleaved (a, b, c, a, b, c, ...) and reports the
median of each, so that a burst of load elsewhere hits all of them alike.
"""
import concurrent.futures
import os
import statistics
import time

import numpy as np

SIZES = {"1080p": (1080, 1920), "4K": (2160, 3840)}


def _sync():
    from korbane._device import cp

    cp.cuda.Device().synchronize()


def interleaved(fns, repeat=7, warmup=1):
    """Median wall time in seconds of each callable of the dict `fns`, run interleaved."""
    for _ in range(warmup):
        for fn in fns.values():
            fn()
    _sync()
    times = {label: [] for label in fns}
    for _ in range(repeat):
        for label, fn in fns.items():
            t0 = time.perf_counter()
            fn()
            _sync()
            times[label].append(time.perf_counter() - t0)
    return {label: statistics.median(t) for label, t in times.items()}


def per_call(fn, calls=2000, repeat=7):
    """Median seconds per call of `fn` over batches of `calls` calls (small inputs)."""
    fn()
    samples = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        _sync()
        samples.append((time.perf_counter() - t0) / calls)
    return statistics.median(samples)


_bandwidth = None


def copy_bandwidth():
    """Bytes per second this machine copies in RAM (read + write counted) on all cores,
    measured once on 256 MiB buffers, far larger than any cache."""
    global _bandwidth
    if _bandwidth is None:
        workers = len(os.sched_getaffinity(0))
        a = np.ones(256 * 1024 * 1024 // 4, np.float32)
        b = np.zeros_like(a)
        src, dst = np.array_split(a, workers), np.array_split(b, workers)
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            def copy():
                list(pool.map(np.copyto, dst, src))

            t = interleaved({"copy": copy}, repeat=9)["copy"]
        _bandwidth = 2 * a.nbytes / t
    return _bandwidth


def floor_seconds(bytes_moved):
    return bytes_moved / copy_bandwidth()


def header(title):
    print(f"\n{title}")
    print(f"  {'operation':34s} {'korbane':>9s}  {'peer':24s} {'peer':>8s} {'ratio':>7s}"
          f"  {'floor':>7s} {'ratio':>6s}")


def row(label, ours, other=None, other_label="", floor=None, extra=""):
    parts = [f"  {label:34s} {ours * 1e3:6.2f} ms"]
    if other is not None:
        parts.append(f"{other_label:24s} {other * 1e3:5.2f} ms {ours / other:6.2f}x")
    else:
        parts.append(f"{'':24s} {'':8s} {'':7s}")
    if floor is not None:
        parts.append(f"{floor * 1e3:4.2f} ms {ours / floor:5.1f}x")
    line = "  ".join(parts)
    print(line + (f"  {extra}" if extra else ""))


def device_name():
    """GPU, or the host device and the kernel builds it runs (the widest the CPU has)."""
    from korbane._device import on_gpu

    if on_gpu:
        return "GPU"
    from korbane._host import _launch

    return f"host device, {_launch.isa()} kernel builds"


def device_line():
    return (f"device: {device_name()}; cores: {len(os.sched_getaffinity(0))}; "
            f"memory floor: {copy_bandwidth() / 1e9:.1f} GB/s (multi-threaded copy); "
            "times are medians of interleaved runs")
