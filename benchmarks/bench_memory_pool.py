"""The host device's memory pool in a per-frame loop whose frame size alternates
(4K, 1080p, 4K, ...) after earlier work has filled the pool to its limit, beside the
same loop on a fresh pool.

    python benchmarks/bench_memory_pool.py [--quick]

The earlier work is gradecube_cp on a 2560x1440 frame (which leaves its
temporaries), then arrays of other sizes until the free blocks reach the pool's
limit: none of the blocks it leaves has a size the loop asks for. Each contender
runs on a pool of its own, made the default one just before its call, so the two
pools see the same alternating stream of frames. A ratio near 1 means the filled
pool serves the loop as well as a fresh one; above it, calls pay the page faults of
new memory again. The filled pool holds up to its limit (2 GiB at most) of memory.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from _common import SIZES, device_line, header, interleaved, row  # noqa: E402

from korbane._device import cp, on_gpu  # noqa: E402
import korbane.color.filmspace as F  # noqa: E402
from korbane.color import ycbcr as Y  # noqa: E402
from korbane.color.gradecube import gradecube_cp  # noqa: E402


def filled_pool(memory):
    """A new pool, its free blocks taken by earlier work up to its limit."""
    pool = memory.MemoryPool()
    memory._default_pool = pool
    frame = cp.asarray(np.random.default_rng(1).random((1440, 2560, 3), dtype=np.float32))
    for mode in (0, 1):
        gradecube_cp(frame, F.rrt_lut, mode)
    # Blocks of sizes the loop never asks for (a little over 3 MiB each, all different).
    blocks, size = [], 3 << 20
    while pool.free_bytes() + sum(b.nbytes for b in blocks) < pool.get_limit():
        size += 4096
        blocks.append(cp.empty(size, cp.uint8))
    del blocks
    return pool


def main(repeat):
    if on_gpu:
        print("this measures the host device's own pool; CuPy's keeps every freed block")
        return
    from korbane._host import _memory

    print(device_line())
    rng = np.random.default_rng(0)
    frames = {size: cp.asarray(rng.random((h, w, 3), dtype=np.float32)) for size, (h, w) in SIZES.items()}
    filled = filled_pool(_memory)
    fresh = _memory.MemoryPool()
    print(f"filled pool: {filled.free_bytes() / 2 ** 30:.2f} GiB free of a {filled.get_limit() / 2 ** 30:.2f} GiB "
          "limit before the loop")
    header("alternating 4K and 1080p frames, after earlier work (peer: the same loop on a fresh pool)")
    for name, fn in [("rgb_to_ycbcr", Y.rgb_to_ycbcr), ("aces2065_1_to_acescg", F.aces2065_1_to_acescg)]:
        fns = {}
        # In this order the filled pool sees 4K, 1080p, 4K, ... and so does the fresh one.
        for label, pool in [("filled", filled), ("fresh", fresh)]:
            for size, frame in frames.items():
                def call(pool=pool, frame=frame):
                    _memory._default_pool = pool
                    fn(frame)

                fns[label, size] = call
        t = interleaved(fns, repeat=repeat, warmup=2)
        for size in frames:
            row(f"{name} {size}", t["filled", size], t["fresh", size], "fresh pool")
    print(f"filled pool after the loop: {filled.free_bytes() / 2 ** 30:.2f} GiB free, "
          f"{filled.n_free_blocks()} blocks")


if __name__ == "__main__":
    main(repeat=5 if "--quick" in sys.argv else 15)
