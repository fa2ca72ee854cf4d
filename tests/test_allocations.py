"""A call allocates its output and nothing else of frame size: no clipped, swapped or
flattened copies, no clamp passes into new arrays.

tracemalloc sees every array NumPy allocates, so on the host device the peak of
traced memory during a call bounds what the call allocated. The memory pool is
emptied first, so that the output is a fresh allocation and no temporary can hide
in a pooled block.
"""
import tracemalloc

import numpy as np
import pytest

from korbane._device import cp, on_gpu
from korbane.color import gradecube as G
from korbane.color import wirepack as W
from korbane.color import ycbcr as Y
from korbane.transform import resize as R

pytestmark = pytest.mark.skipif(on_gpu, reason="counts host allocations")

H, W_ = 301, 403  # non-square, not a multiple of any block; about 1.5 MB a float32 frame
SLACK = 64 * 1024  # Python objects, argument tuples


def allocated_during(fn):
    pool = cp.get_default_memory_pool()
    pool.free_all_blocks()
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base = tracemalloc.get_traced_memory()[0]
        result = fn()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    return result, peak - base


@pytest.fixture(scope="module")
def frames():
    rng = np.random.default_rng(5)
    rgb = rng.random((H, W_, 3), dtype=np.float32) * 1.2 - 0.1
    return {
        "rgb": cp.asarray(rgb),
        "uyvy": cp.asarray(rng.integers(0, 256, (2 * H, 2 * W_ + 2, 2), dtype=np.uint8)),
        "lut": cp.asarray(rng.random((17, 17, 17, 3), dtype=np.float32)),
    }


CALLS = {
    "rgb_to_ycbcr": lambda f: Y.rgb_to_ycbcr(f["rgb"]),
    "ycbcr_to_rgb": lambda f: Y.ycbcr_to_rgb(f["rgb"]),
    "ycbcr_full_to_legal": lambda f: Y.ycbcr_full_to_legal(f["rgb"]),
    "ycbcr_legal_to_full": lambda f: Y.ycbcr_legal_to_full(f["rgb"]),
    "ndi bilinear": lambda f: W.ndi_uyvy422_to_ycbcr444(f["uyvy"], True),
    "ndi integer mean": lambda f: W.ndi_uyvy422_to_ycbcr444(f["uyvy"], False),
    "gradecube trilinear": lambda f: G.gradecube(f["rgb"], f["lut"], 0),
    "gradecube tetrahedral": lambda f: G.gradecube(f["rgb"], f["lut"], 1),
}
for _name in ["INTER_NEAREST", "INTER_LINEAR", "INTER_CUBIC", "INTER_AREA", "INTER_LANCZOS3",
              "INTER_MITCHELL", "INTER_CATMULL_ROM"]:
    CALLS[f"resize {_name}"] = (
        lambda f, _mode=getattr(R, _name): R.resize(f["rgb"], (W_ * 3 // 2, H * 3 // 2), interpolation=_mode))


@pytest.mark.parametrize("name", sorted(CALLS))
def test_a_call_allocates_only_its_output(frames, name):
    CALLS[name](frames)  # warm up: first-call caches do not count
    result, allocated = allocated_during(lambda: CALLS[name](frames))
    assert result.nbytes >= 1 << 20
    assert allocated <= result.nbytes + SLACK, f"{name}: {allocated} bytes for a {result.nbytes}-byte output"
