"""What every launching function hands its kernels: arrays and sizes read from the
memory itself, whatever a device-array subclass claims about its shape, strides,
dtype or copies. A lie that reached a kernel would make it read or write outside
the memory (a crash at best), so every case runs in a child interpreter."""
import json

import pytest

# Each case calls a public launching function on a lying array and on an honest copy
# of the same memory; the child prints, per case, "same" when the results agree, the
# exception type when it raised, or "differs".
CHILD = r'''
import json, sys
import numpy as np
from korbane._device import cp
from korbane.color import gradecube as G, wirepack as W, ycbcr as Y
from korbane.transform import resize as R

rng = np.random.default_rng(5)

def strided(shape, dtype):
    """A strided view (every other column) of random values."""
    wide = (shape[0], shape[1] * 2) + shape[2:]
    if np.dtype(dtype).kind == "u":
        host = rng.integers(0, 256, wide).astype(dtype)
    else:
        host = rng.random(wide).astype(dtype)
    return cp.asarray(host)[:, ::2]

def liar(real, lie):
    name, value = lie
    if name == "flatten":
        attrs = {"flatten": lambda self, *a, **k: value}
    elif name == "astype":
        attrs = {"astype": lambda self, *a, **k: value}
    else:
        attrs = {name: property(lambda self: value)}
    cls = type("Liar", (cp.ndarray,), dict(attrs, __slots__=()))
    return cls(real.shape, real.dtype, memptr=real.data, strides=real.strides)

big = cp.zeros((300, 300, 3), cp.float32)
LIES = {
    "huge_shape": lambda real: ("shape", (3000, 3000) + real.shape[2:]),
    "small_shape": lambda real: ("shape", (2, 2) + real.shape[2:]),
    "zero_strides": lambda real: ("strides", (0,) * real.ndim),
    "huge_strides": lambda real: ("strides", tuple(s * 1000 for s in real.strides)),
    "ndim": lambda real: ("ndim", 2),
    "size": lambda real: ("size", 10 ** 9),
    "dtype": lambda real: ("dtype", np.dtype(np.uint8 if real.dtype == np.float32 else np.float32)),
    "flatten": lambda real: ("flatten", cp.zeros(10 ** 6, real.dtype)),
    "astype": lambda real: ("astype", big),
}

lut = cp.asarray(rng.random((5, 5, 5, 3)).astype(np.float32))
CALLS = {
    "rgb_to_ycbcr": (lambda a: Y.rgb_to_ycbcr(a), (8, 16, 3), np.float32),
    "ycbcr_to_rgb": (lambda a: Y.ycbcr_to_rgb(a), (8, 16, 3), np.float32),
    "ycbcr_full_to_legal": (lambda a: Y.ycbcr_full_to_legal(a), (8, 16, 3), np.float32),
    "ycbcr_legal_to_full": (lambda a: Y.ycbcr_legal_to_full(a), (8, 16, 3), np.float32),
    "bgr_to_ycbcr": (lambda a: Y.bgr_to_ycbcr(a), (8, 16, 3), np.float32),
    "ycbcr_to_bgr": (lambda a: Y.ycbcr_to_bgr(a), (8, 16, 3), np.float32),
    "gradecube_image": (lambda a: G.gradecube(a, lut, 0), (8, 16, 3), np.float32),
    "gradecube_uint8_image": (lambda a: G.gradecube(a, lut, 1), (8, 16, 3), np.uint8),
    "gradecube_lut": (lambda a: G.gradecube(cp.full((4, 6, 3), 0.3, cp.float32), a, 1), (5, 5, 5, 3), np.float32),
    "wirepack": (lambda a: W.ndi_uyvy422_to_ycbcr444(a, False), (8, 16, 2), np.uint8),
    "wirepack_bilinear": (lambda a: W.ndi_uyvy422_to_ycbcr444(a, True), (8, 16, 2), np.uint8),
    "resize": (lambda a: R.resize(a, (7, 5), interpolation=R.INTER_LINEAR), (8, 16, 3), np.float32),
    "resize_uint8": (lambda a: R.resize(a, (7, 5), interpolation=R.INTER_LANCZOS4), (8, 16, 3), np.uint8),
    "resize_gray": (lambda a: R.resize(a, (9, 11), interpolation=R.INTER_MITCHELL), (8, 16), np.float32),
}

results = {}
for call_name, (call, shape, dtype) in CALLS.items():
    for lie_name, lie in LIES.items():
        real = strided(shape, dtype)
        want = call(cp.ascontiguousarray(real)).get()
        try:
            got = call(liar(real, lie(real)))
        except Exception as e:
            results[f"{call_name}-{lie_name}"] = type(e).__name__
            continue
        same = type(got) is cp.ndarray and got.shape == want.shape and np.array_equal(got.get(), want, equal_nan=True)
        results[f"{call_name}-{lie_name}"] = "same" if same else "differs"
print(json.dumps(results))
'''


@pytest.fixture(scope="module")
def lying_results():
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"the child died ({done.returncode}):\n{done.stderr[-3000:]}"
    return json.loads(done.stdout.splitlines()[-1])


CALLS = ["rgb_to_ycbcr", "ycbcr_to_rgb", "ycbcr_full_to_legal", "ycbcr_legal_to_full", "bgr_to_ycbcr",
         "ycbcr_to_bgr", "gradecube_image", "gradecube_uint8_image", "gradecube_lut", "wirepack",
         "wirepack_bilinear", "resize", "resize_uint8", "resize_gray"]
# Lies about the memory's extent never reach a kernel: the result is that of the memory.
EXTENT_LIES = ["huge_shape", "small_shape", "zero_strides", "huge_strides", "size", "flatten"]
# A lying dtype, ndim or astype may steer what is done before a launch (a conversion,
# a channel swap), so the values may differ; what reaches the kernel is still checked.
STEERING_LIES = ["dtype", "ndim", "astype"]


@pytest.mark.parametrize("lie", EXTENT_LIES)
@pytest.mark.parametrize("call", CALLS)
def test_a_subclass_lying_about_its_extent_gives_the_result_of_its_memory(lying_results, call, lie):
    assert lying_results[f"{call}-{lie}"] in ("same", "TypeError", "ValueError")


@pytest.mark.parametrize("lie", STEERING_LIES)
@pytest.mark.parametrize("call", CALLS)
def test_a_subclass_lying_about_its_type_gives_a_result_or_a_clean_error(lying_results, call, lie):
    assert lying_results[f"{call}-{lie}"] in ("same", "differs", "TypeError", "ValueError")
