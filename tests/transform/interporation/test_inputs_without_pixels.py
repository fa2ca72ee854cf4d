"""The resize and affine kernels launched directly on an input without rows or columns.

An output pixel then has no tap at all: every kernel writes 0 for each of its values
and loads nothing (clamping an index into 0 .. size - 1 gives -1 there). On the host
device the input lies in memory that faults when read, so a kernel that loads anything
kills the child process that runs the case; the output starts as a sentinel, so every value must be
written. Each case runs under every instruction-set build of the host device.
"""
import pathlib

import pytest

# The folder of fenced.py, which the child processes import.
FENCED_DIR = str(pathlib.Path(__file__).resolve().parents[1])

# (module, kernel object, argument form, extra arguments to try)
KERNELS = [
    ("nearest", "nearest_kernel", "wh", [()]),
    ("bilinear", "bilinear_kernel", "wh", [()]),
    ("bicubic", "bicubic_kernel", "wh", [()]),
    ("area", "area_kernel", "wh", [()]),
    ("mitchell", "mitchell_kernel", "hw", [(1 / 3, 1 / 3), (0.0, 0.5), (1.0, 0.0)]),
    ("lanczos", "lanczos_kernel", "wh+a", [(1,), (2,), (3,), (4,), (6,)]),
    ("nearest", "nearest_affine_kernel", "affine", [()]),
    ("bilinear", "bilinear_affine_kernel", "affine", [()]),
    ("bicubic", "bicubic_affine_kernel", "affine", [()]),
    ("area", "area_affine_kernel", "affine", [()]),
    ("mitchell", "mitchell_affine_kernel", "affine", [(1 / 3, 1 / 3), (0.0, 0.5), (1.0, 0.0)]),
    ("lanczos", "lanczos_affine_kernel", "affine", [(2,), (3,), (4,)]),
]

CHILD = """
import sys
sys.path.insert(0, {fenced_dir!r})
import numpy as np
from fenced import unreadable
from korbane._device import cp, on_gpu
from korbane.transform.interporation import {module} as module

kernel = module.{name}
form = {form!r}
extras = {extras!r}
isas = ["gpu"] if on_gpu else ["base", "sse4.1", "avx2", "avx512"]
SENTINEL = np.float32(-7.0)
oh, ow = 19, 37  # neither a multiple of the block
channel_counts = [3] if form == "affine" else [1, 3, 4, 6]
matrices = [[1, 0, 0, 0, 1, 0], [0.6, 0.1, -2.0, -0.2, 0.8, 1.5], [float("nan"), 0, 0, 0, 1, 0]]

for isa in isas:
    if not on_gpu:
        from korbane._host import _launch
        _launch.set_isa(isa)
    for ih, iw in [(0, 1000), (1000, 0), (0, 0)]:
        for ch in channel_counts:
            for extra in extras:
                for m in matrices if form == "affine" else [None]:
                    src = unreadable((ih, iw, ch))
                    out = cp.full((oh, ow, ch), SENTINEL, dtype=cp.float32)
                    grid, block = ((ow + 15) // 16, (oh + 15) // 16), (16, 16)
                    tail = tuple(v if isinstance(v, int) else np.float32(v) for v in extra)
                    case = f"{{isa}} input {{(ih, iw, ch)}} extra {{extra}} matrix {{m}}"
                    print(case, flush=True)  # a crash leaves its case as the last line
                    if form == "affine":
                        matrix = cp.asarray(np.asarray(m, np.float32))
                        kernel(grid, block + (1,), (src, out, matrix, ih, iw, oh, ow) + tail)
                    elif form == "hw":
                        kernel(grid, block, (src, out, ih, iw, oh, ow, ch) + tail)
                    elif form == "wh+a":
                        kernel(grid, block, (src, out, iw, ih, ow, oh) + tail + (ch,))
                    else:
                        kernel(grid, block, (src, out, iw, ih, ow, oh, ch))
                    host = out.get()
                    assert (host == 0).all(), f"{{case}}: {{np.unique(host)}}"
print("ok", flush=True)
"""


@pytest.mark.parametrize("module, name, form, extras", KERNELS, ids=[k[1] for k in KERNELS])
def test_input_without_rows_or_columns_gives_zeros_and_is_not_read(run_isolated, module, name, form, extras):
    source = CHILD.format(fenced_dir=FENCED_DIR, module=module, name=name, form=form, extras=extras)
    done = run_isolated(source, timeout=120)
    last = done.stdout.splitlines()[-1:]
    assert done.returncode == 0 and last == ["ok"], (done.returncode, last, done.stderr[-2000:])
