"""gradecube (trilinear and tetrahedral) on 1080p and 4K frames beside OpenColorIO's
CPU processor for the same .cube file (`pip install opencolorio`), run on all cores
over 8 row strips in threads (its applyRGB releases the GIL), a NumPy trilinear LUT
and the memory floor.

    python benchmarks/bench_lut.py [--quick]

Ratios above 1 mean korbane is slower. On a machine without a GPU korbane runs on
the host device, so this compares the CUDA kernels compiled for the CPU against
vectorised NumPy. The floor counts the image read and the result written (24 bytes
a pixel); the LUT itself stays in cache.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
import concurrent.futures  # noqa: E402

from _common import SIZES, device_line, floor_seconds, header, interleaved, row  # noqa: E402

from korbane._device import cp, on_gpu  # noqa: E402
from korbane.color.gradecube import gradecube  # noqa: E402

LUT_SIZE = 33


def numpy_trilinear(image, lut):
    """Trilinear 3D LUT lookup with NumPy: what a user without korbane would write."""
    n = lut.shape[0]
    flat_lut = lut.reshape(-1, 3)
    scaled = image.reshape(-1, 3) * np.float32(n - 1)
    low = np.clip(scaled.astype(np.int32), 0, n - 2)
    frac = scaled - low
    base = (low[:, 0] * n + low[:, 1]) * n + low[:, 2]
    out = np.zeros_like(scaled)
    for dr in (0, 1):
        wr = frac[:, 0] if dr else 1 - frac[:, 0]
        for dg in (0, 1):
            wg = wr * (frac[:, 1] if dg else 1 - frac[:, 1])
            for db in (0, 1):
                w = wg * (frac[:, 2] if db else 1 - frac[:, 2])
                out += w[:, None] * flat_lut[base + (dr * n + dg) * n + db]
    return out.reshape(image.shape)


def write_cube(path, lut):
    n = lut.shape[0]
    with open(path, "w") as f:
        f.write(f"LUT_3D_SIZE {n}\n")
        # .cube lines run red fastest; the array's axis 0 is red
        for b in range(n):
            for g in range(n):
                for r in range(n):
                    f.write("%.7f %.7f %.7f\n" % tuple(lut[r, g, b]))


def ocio_processors(lut):
    """CPU processors of OpenColorIO for the LUT, trilinear and tetrahedral, or None."""
    try:
        import PyOpenColorIO as ocio
    except ImportError:
        return None
    import tempfile

    path = os.path.join(tempfile.mkdtemp(), "bench.cube")
    write_cube(path, lut)
    config = ocio.Config.CreateRaw()
    procs = {}
    for label, interp in [("trilinear", ocio.INTERP_LINEAR), ("tetrahedral", ocio.INTERP_TETRAHEDRAL)]:
        transform = ocio.FileTransform(src=path, interpolation=interp)
        procs[label] = config.getProcessor(transform).getDefaultCPUProcessor()
    return procs


def threaded(processor, image, pool, strips=8):
    """`processor.applyRGB` over `strips` row strips of `image`, in place, in threads."""
    parts = np.array_split(image, strips)
    return lambda: list(pool.map(processor.applyRGB, parts))


def main(repeat):
    print(device_line() + f"; LUT {LUT_SIZE}^3")
    rng = np.random.default_rng(0)
    lut_host = rng.random((LUT_SIZE,) * 3 + (3,), dtype=np.float32)
    lut = cp.asarray(lut_host)
    ocio = ocio_processors(lut_host)
    if ocio is None:
        print("PyOpenColorIO is not installed: pip install opencolorio")
    workers = len(os.sched_getaffinity(0))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        for size, (h, w) in SIZES.items():
            host = rng.random((h, w, 3), dtype=np.float32)
            frame = cp.asarray(host)
            floor = floor_seconds(2 * host.nbytes)
            header(f"{size} ({w}x{h}), float32 RGB")
            numpy_time = interleaved({"np": lambda: numpy_trilinear(host, lut_host)}, repeat=1, warmup=0)["np"]
            for label, mode in [("trilinear", 0), ("tetrahedral", 1)]:
                fns = {"ours": lambda: gradecube(frame, lut, mode)}
                if ocio:
                    work = host.copy()  # applyRGB works in place: keep our input intact
                    fns["ocio"] = threaded(ocio[label], work, pool)
                t = interleaved(fns, repeat=repeat)
                if ocio:
                    row(label, t["ours"], t["ocio"], "OCIO 8 strips", floor)
                row(label, t["ours"], numpy_time, "numpy trilinear (1 core)", floor)


if __name__ == "__main__":
    main(repeat=3 if "--quick" in sys.argv else 9)
