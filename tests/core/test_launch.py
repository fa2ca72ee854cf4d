"""What every launching function hands its kernels: arrays and sizes read from the
memory itself, whatever a device-array subclass claims about its shape, strides,
dtype or copies. A lie that reached a kernel would make it read or write outside
the memory (a crash at best), so every case runs in a child interpreter."""
import json
import re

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


def child_results(source):
    """What a child process running `source` printed last, as JSON: a fault that the
    checks let through kills the child, not the suite."""
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, f"the child died ({done.returncode}):\n{done.stderr[-3000:]}"
    return json.loads(done.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def lying_results():
    return child_results(CHILD)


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


# A subclass may shadow the attribute that holds a device array's memory with one that
# hands out a new array on every read, which nothing keeps once the read is over. What
# a kernel is handed must be the memory the array was made over, kept alive by the
# view made for the kernel; an object with no memory of its own is refused. The child
# prints, per case, "same" when the result is that of the memory, the exception type
# when it raised, or "differs".
SHADOW_CHILD = r'''
import gc, json
import numpy as np
from korbane._device import cp
from korbane.color import gradecube as G, wirepack as W, ycbcr as Y
from korbane.transform import resize as R

rng = np.random.default_rng(8)
lut = cp.asarray(rng.random((5, 5, 5, 3)).astype(np.float32))
CALLS = {
    "resize": (lambda a: R.resize(a, (64, 48)), (6, 10, 3), np.float32),
    "resize_gray": (lambda a: R.resize(a, (9, 7), interpolation=R.INTER_CUBIC), (6, 10), np.float32),
    "rgb_to_ycbcr": (lambda a: Y.rgb_to_ycbcr(a), (6, 10, 3), np.float32),
    "gradecube": (lambda a: G.gradecube(a, lut, 1), (6, 10, 3), np.float32),
    "wirepack": (lambda a: W.ndi_uyvy422_to_ycbcr444(a, False), (6, 10, 2), np.uint8),
}
# The shape the shadowing attribute's arrays claim, from the real one.
CLAIMS = {"larger": lambda shape: (2048, 2048) + shape[2:], "smaller": lambda shape: (2, 2) + shape[2:]}

def shadow(shape, dtype):
    return property(lambda self: np.full(shape, 7, dtype))

results = {}
for name, (call, shape, dtype) in CALLS.items():
    host = (rng.random(shape) * 200).astype(dtype)
    # Made without the constructor: it has no memory at all.
    nothing = type("Shadow", (cp.ndarray,), {"__slots__": (), "_array": shadow(shape, dtype)})
    cases = {"no_memory": (object.__new__(nothing), None)}
    for claim, claimed in CLAIMS.items():
        cls = type("Shadow", (cp.ndarray,), {"__slots__": ()})
        given = cls(shape, dtype)
        given[...] = cp.asarray(host)
        cls._array = shadow(claimed(shape), dtype)
        # The memory's own values, in the claimed shape where it holds that many.
        size = int(np.prod(claimed(shape)))
        mine = host.reshape(-1)[:size].reshape(claimed(shape)) if size <= host.size else None
        cases[claim] = (given, mine)
    for case, (given, mine) in cases.items():
        try:
            got = call(given).get()
            gc.collect()
            same = mine is not None and np.array_equal(got, call(cp.asarray(mine)).get(), equal_nan=True)
            results[f"{name}-{case}"] = "same" if same else "differs"
        except Exception as e:
            results[f"{name}-{case}"] = type(e).__name__
print(json.dumps(results))
'''


@pytest.fixture(scope="module")
def shadow_results():
    return child_results(SHADOW_CHILD)


@pytest.mark.parametrize("case, outcomes", [
    ("no_memory", {"TypeError"}),
    # the view the kernel would get does not fit the memory
    ("larger", {"ValueError"}),
    ("smaller", {"same"}),
])
@pytest.mark.parametrize("call", ["resize", "resize_gray", "rgb_to_ycbcr", "gradecube", "wirepack"])
def test_a_subclass_shadowing_its_memory_gets_the_memory_it_was_made_over(shadow_results, call, case, outcomes):
    assert shadow_results[f"{call}-{case}"] in outcomes


# A device array may hold a NumPy subclass whose `shape` claims more than its memory,
# whether the array is of the device type itself or a subclass of it: the launch checks
# read the claim, while the launcher hands the kernel the memory. An output may come
# shorter than asked for from a rebound `empty`. No kernel may run on either; the child
# prints, per case, the exception raised, or "returned" when the call returned.
NUMPY_LIAR_CHILD = r"""
import json
import numpy as np
from korbane._device import cp
from korbane.color import gradecube as G, wirepack as W, ycbcr as Y
from korbane.filter import gaussian as GB
from korbane.transform import affine as A, resize as R

M = np.array([[1.5, 0.1, 2.0], [-0.1, 1.5, 1.0]])
lut = cp.asarray(np.random.default_rng(2).random((5, 5, 5, 3)).astype(np.float32))
CALLS = {
    "rgb_to_ycbcr": (Y, lambda a: Y.rgb_to_ycbcr(a), 3, np.float32),
    "gradecube": (G, lambda a: G.gradecube(a, lut, 0), 3, np.float32),
    "wirepack": (W, lambda a: W.ndi_uyvy422_to_ycbcr444(a, True), 2, np.uint8),
    "resize": (R, lambda a: R.resize(a, (40, 30)), 3, np.float32),
    "gaussian_blur": (GB, lambda a: GB.gaussian_blur(a, 5, 1.5), 3, np.float32),
    "affine_transform": (A, lambda a: A.affine_transform(a, M, (30, 40)), 3, np.float32),
}

class Sub(cp.ndarray):
    __slots__ = ()

def lying(channels, dtype, own_memory):
    # Its shape, and the strides of that shape in C order.
    item = np.dtype(dtype).itemsize
    claims = {"shape": (4096, 4096, channels), "strides": (4096 * channels * item, channels * item, item),
              "size": 4096 * 4096 * channels}
    cls = type("Lying", (np.ndarray,), {k: property(lambda self, v=v: v) for k, v in claims.items()})
    if own_memory:  # the memory is its own, not a view of a NumPy array's
        inner = cls((2, 2, channels), dtype)
        np.ndarray.fill(inner, 0)
        return inner
    return np.zeros((2, 2, channels), dtype).view(cls)

class ShortOutputs:
    # The module's `cp`, whose `empty` and `zeros` give three elements whatever was asked for.
    def __getattr__(self, name):
        return getattr(cp, name)

    @staticmethod
    def empty(shape, dtype=float):
        return cp.zeros(3, dtype)

    zeros = empty

def outcome(call, *args):
    try:
        call(*args)
        return "returned"
    except Exception as e:
        return f"{type(e).__name__}: {e}"

results = {}
for name, (module, call, channels, dtype) in CALLS.items():
    for holder in (cp.ndarray, Sub):
        for own_memory in (False, True):
            given = holder((2, 2, channels), dtype)
            given._array = lying(channels, dtype, own_memory)
            case = f"{name}-{holder.__name__}-{'own' if own_memory else 'view'}"
            results[case] = outcome(call, given)
    module.cp = ShortOutputs()
    results[f"{name}-short_output"] = outcome(call, cp.zeros((64, 48, channels), dtype))
    module.cp = cp
print(json.dumps(results))
"""


@pytest.fixture(scope="module")
def numpy_liar_results():
    return child_results(NUMPY_LIAR_CHILD)


@pytest.mark.parametrize("case, message", [
    # the sizes as the array gives them, against the memory's own count
    ("ndarray-view", r"has shape \(4096, 4096, \d\), \d+ elements, but its memory holds \d+$"),
    ("ndarray-own", r"has shape \(4096, 4096, \d\), \d+ elements, but its memory holds \d+$"),
    ("short_output", r"(has shape \(\d+(, \d+)*\), \d+ elements, but its memory holds 3"
                     r"|cp\.zeros gave the output image shape \(3,\), not \(30, 40, 3\))$"),
    # the view made over a subclass's memory cannot reach past it
    ("Sub-view", "needs bytes 0 to"),
    ("Sub-own", "needs bytes 0 to"),
])
@pytest.mark.parametrize("call", ["rgb_to_ycbcr", "gradecube", "wirepack", "resize", "gaussian_blur", "affine_transform"])
def test_memory_shorter_than_the_sizes_a_kernel_gets_is_refused(numpy_liar_results, call, case, message):
    assert re.search(rf"^ValueError: .*{message}", numpy_liar_results[f"{call}-{case}"])


# ---------------------------------------------------------------- the checks, in process
# Every launching function goes through the same core checks; one table covers them
# all, with a spy on every kernel object, so that a refusal is seen to come before
# any launch.

import numpy as np  # noqa: E402

from korbane._device import cp  # noqa: E402
from korbane.color import gradecube as G, wirepack as W, ycbcr as Y  # noqa: E402
from korbane.transform import resize as R  # noqa: E402

KERNELS = {
    Y: ["rgb_to_ycbcr_kernel", "ycbcr_to_rgb_kernel", "ycbcr_full_to_legal_kernel", "ycbcr_legal_to_full_kernel"],
    G: ["lut_trilinear_kernel", "lut_tetrahedral_kernel"],
    W: ["ndi_uyvy422_to_ycbcr444_kernel", "ndi_uyvy422_to_ycbcr444_bilinear_kernel"],
    R: ["nearest_kernel", "bilinear_kernel", "bicubic_kernel", "area_kernel", "lanczos_kernel", "mitchell_kernel"],
}
LUT = cp.asarray(np.random.default_rng(0).random((3, 3, 3, 3)).astype(np.float32))
# name, call, channels and dtype of a valid input
FUNCTIONS = [
    ("rgb_to_ycbcr", lambda a: Y.rgb_to_ycbcr(a), 3, np.float32),
    ("ycbcr_to_rgb", lambda a: Y.ycbcr_to_rgb(a), 3, np.float32),
    ("ycbcr_full_to_legal", lambda a: Y.ycbcr_full_to_legal(a), 3, np.float32),
    ("ycbcr_legal_to_full", lambda a: Y.ycbcr_legal_to_full(a), 3, np.float32),
    ("bgr_to_ycbcr", lambda a: Y.bgr_to_ycbcr(a), 3, np.float32),
    ("gradecube", lambda a: G.gradecube(a, LUT, 1), 3, np.uint8),
    ("ndi_uyvy422_to_ycbcr444", lambda a: W.ndi_uyvy422_to_ycbcr444(a), 2, np.uint8),
    ("resize", lambda a: R.resize(a, (3, 5), interpolation=R.INTER_LINEAR), 3, np.uint8),
]


@pytest.fixture
def launches(launch_spy):
    for module, names in KERNELS.items():
        launch_spy(module, *names)
    return launch_spy(Y)


def _over_one_element(shape, dtype):
    one = cp.zeros(1, dtype)
    return cp.ndarray(shape, dtype, memptr=one.data, strides=(0,) * len(shape))


BAD = [
    # what, make(channels, dtype), error, message
    ("host array", lambda ch, dt: np.zeros((4, 6, ch), dt), TypeError, r"as an array on the device \(cp\.ndarray\)"),
    ("side past int", lambda ch, dt: _over_one_element((1, 2 ** 31, ch), dt), ValueError,
     r"has a side of 2147483648; kernels take sizes of at most 2\*\*31 - 1"),
    ("elements past 2**31", lambda ch, dt: _over_one_element((46341, 46342, ch), dt), ValueError,
     r"holds \d+ elements; kernels index at most 2\*\*31 - 1 elements"),
]


@pytest.mark.parametrize("what, make, error, message", BAD, ids=[b[0] for b in BAD])
@pytest.mark.parametrize("name, call, channels, dtype", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_inputs_no_kernel_can_take_are_refused_before_any_launch(launches, name, call, channels, dtype, what, make,
                                                                 error, message):
    with pytest.raises(error, match=rf"^{name}\(\).*{message}"):
        call(make(channels, dtype))
    assert launches == []


@pytest.mark.parametrize("name, call, channels, dtype", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_the_kernel_gets_an_exact_dense_array_over_the_callers_memory(launches, name, call, channels, dtype):
    class Sub(cp.ndarray):
        __slots__ = ()

    dense = cp.asarray(np.random.default_rng(1).random((6, 8, channels)).astype(dtype))
    for given, same_memory in [(dense, True), (Sub(dense.shape, dense.dtype, memptr=dense.data), True),
                               (cp.asarray(np.zeros((6, 16, channels), dtype))[:, ::2], False)]:
        launches.clear()
        call(given)
        [(_, _, _, args)] = launches
        source = args[0]
        assert type(source) is cp.ndarray and source.flags.c_contiguous
        if name in ("rgb_to_ycbcr", "bgr_to_ycbcr", "gradecube", "resize"):
            continue  # the kernel reads a clipped, swapped or converted copy
        assert (source.data.ptr == given.data.ptr) == same_memory


# ---------------------------------------------------------------- empty, with a side past int
# An empty input launches nothing, yet its other sides must still fit a kernel's `int`:
# CuPy hands a GPU only the low 32 bits of a larger one, so a size that passes here
# would mean something else there. Every launching function refuses it by its name.

from korbane.color import grayscale as GR, uyvy422 as U, yuv420 as YUV  # noqa: E402
from korbane.filter import gaussian as GB  # noqa: E402
from korbane.transform import affine as A, erode as E  # noqa: E402

ALL_KERNELS = {**KERNELS, **{
    GR: ["rgb_to_grayscale_kernel"],
    U: ["uyvy422_to_ycbcr444_kernel"],
    YUV: ["yuv420p_to_ycbcr444_nearest_kernel", "yuv420p_to_ycbcr444_bilinear_kernel"],
    GB: ["horizontal_blur_kernel", "vertical_blur_kernel"],
    E: ["erode_kernel"],
    A: ["nearest_affine_kernel", "bilinear_affine_kernel", "bicubic_affine_kernel", "area_affine_kernel",
        "lanczos_affine_kernel", "mitchell_affine_kernel"],
}}
PAST_INT = 2 ** 31
IMAGE = (0, PAST_INT, 3)
EMPTY_PAST_INT = [
    # name in the message, call
    ("rgb_to_ycbcr", lambda: Y.rgb_to_ycbcr(_over_one_element(IMAGE, np.float32))),
    ("ycbcr_to_rgb", lambda: Y.ycbcr_to_rgb(_over_one_element(IMAGE, np.float32))),
    ("gradecube", lambda: G.gradecube(_over_one_element(IMAGE, np.float32), LUT, 1)),
    ("ndi_uyvy422_to_ycbcr444", lambda: W.ndi_uyvy422_to_ycbcr444(_over_one_element((0, PAST_INT, 2), np.uint8))),
    ("resize", lambda: R.resize(_over_one_element(IMAGE, np.float32), (3, 5))),
    ("rgb_to_grayscale", lambda: GR.rgb_to_grayscale(_over_one_element(IMAGE, np.float32))),
    ("bgr_to_grayscale", lambda: GR.bgr_to_grayscale(_over_one_element(IMAGE, np.float32))),
    ("erode", lambda: E.erode(_over_one_element(IMAGE, np.float32), 3)),
    ("erode", lambda: E.erode(cp.zeros((4, 6, 3), cp.float32), 3, _over_one_element((0, PAST_INT), np.int32))),
    ("gaussian_blur", lambda: GB.gaussian_blur(_over_one_element(IMAGE, np.float32), 3, 1.0)),
    ("affine_transform", lambda: A.affine_transform(_over_one_element(IMAGE, np.float32), np.eye(2, 3), (4, 6))),
    ("affine_transform", lambda: A.affine_transform(cp.zeros((4, 6, 3), cp.float32), np.eye(2, 3), (0, PAST_INT))),
    ("uyvy422_to_ycbcr444", lambda: U.uyvy422_to_ycbcr444(cp.zeros(8, cp.uint8), 0, PAST_INT)),
    ("uyvy422_to_ycbcr444", lambda: U.uyvy422_to_ycbcr444(_over_one_element((0, PAST_INT), np.uint8), 0, 2)),
    ("yuv420p_to_ycbcr444", lambda: YUV.yuv420p_to_ycbcr444(cp.zeros(8, cp.uint8), PAST_INT, 0)),
    ("yuv420p_to_ycbcr444", lambda: YUV.yuv420p_to_ycbcr444(_over_one_element((PAST_INT,), np.uint8), 0, 0)),
]


@pytest.mark.parametrize("name, call", EMPTY_PAST_INT, ids=[f"{i}-{c[0]}" for i, c in enumerate(EMPTY_PAST_INT)])
def test_an_empty_input_with_a_side_past_int_is_refused(launch_spy, name, call):
    launches = [launch_spy(module, *names) for module, names in ALL_KERNELS.items()][0]
    with pytest.raises(ValueError, match=rf"^{name}\(\): .*(side of|is) 2147483648; kernels take sizes of at most"):
        call()
    assert launches == []


# Int arguments past 64 bits: the interpreter's OverflowError ("cannot fit 'int' into an
# index-sized integer") names neither the function nor the argument.
BIG = 2 ** 63
INT_ARGUMENTS = [
    ("crop_from_kps", "size", lambda m, image, kps: m.affine.crop_from_kps(image, kps, BIG)),
    ("crop_from_kps", "size", lambda m, image, kps: m.affine.crop_from_kps(image, kps, -BIG - 1)),
    ("affine_transform", "an item of dsize",
     lambda m, image, kps: m.affine.affine_transform(image, m.cp.asarray(m.np.eye(2, 3)), (BIG, 1))),
    ("create_erode_kernel", "kernel_size", lambda m, image, kps: m.erode.erode(image, BIG)),
    ("gaussian_blur", "ksize", lambda m, image, kps: m.gaussian.gaussian_blur(image, (3, BIG), 1.0)),
    ("get_gaussian_kernel", "ksize", lambda m, image, kps: m.gaussian.get_gaussian_kernel(BIG, 1.0)),
    ("get", "ksize", lambda m, image, kps: m.gaussian.GaussianBlur().get(image, BIG, 1.0)),
    ("add_label", "label_size", lambda m, image, kps: m.text.add_label(image, "a", label_size=BIG)),
    ("image_to_batch_pixelshift", "dim", lambda m, image, kps: m.batchform.image_to_batch_pixelshift(image, dim=BIG)),
    ("pixelshift_fuse", "start_idx", lambda m, image, kps: m.batchform.pixelshift_fuse(
        m.cp.zeros((1, 3, 2, 2)), m.cp.zeros((1, 3, 4, 4)), m.cp.zeros((1, 1, 4, 4)), BIG, 2)),
]


@pytest.mark.parametrize("function, argument, call", INT_ARGUMENTS, ids=[f"{c[0]}-{c[1]}" for c in INT_ARGUMENTS])
def test_int_arguments_past_64_bits_are_refused_by_name(function, argument, call):
    import types

    import numpy as np

    from korbane._device import cp
    from korbane.draw import text
    from korbane.filter import gaussian
    from korbane.transform import affine, erode
    from korbane.utils import batchform

    m = types.SimpleNamespace(np=np, cp=cp, text=text, gaussian=gaussian, affine=affine, erode=erode,
                              batchform=batchform)
    image = cp.zeros((6, 7, 3), cp.float32)
    kps = cp.asarray(np.array([[1, 2], [5, 2], [3, 4], [2, 6], [4, 6]], np.float32))
    with pytest.raises(ValueError, match=rf"^{function}\(\): {argument} is -?\d{{19}}, outside the integers"):
        call(m, image, kps)
