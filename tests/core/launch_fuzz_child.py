"""Calls every public function that launches a kernel with random arrays: element
types, ranks, sizes, strided and broadcast views, and device-array subclasses that
lie about themselves or hold NumPy subclasses that do. Run as a script by
test_launch_fuzz.py, in a process of its own: `python launch_fuzz_child.py SEED SECONDS`.

Before each call it prints the case, so that a crash names it; after each call it
prints the outcome. A call must return device arrays whose memory can be read, or
raise ValueError or TypeError (IndexError where resize unpacks a shape of rank < 2 or
affine_transform indexes a matrix of one row);
anything else is printed as UNEXPECTED. Functions that launch kernels through another
module's (the Gaussian blur object, the face crop, the display conversions, batches,
text) are called too. resize and the affine warp are also given inputs without rows or
columns in memory that faults when read (tests/transform/fenced.py): they must give
zeros and load nothing."""
import math
import pathlib
import resource
import sys
import time

# A regression that converts or allocates before it checks must fail, not swap.
resource.setrlimit(resource.RLIMIT_AS, (8 << 30, 8 << 30))

import cv2  # noqa: E402
import numpy as np  # noqa: E402

from korbane._device import cp  # noqa: E402
from korbane.color import gradecube as G, grayscale as GR, uyvy422 as U, wirepack as W, ycbcr as Y  # noqa: E402
from korbane.color import yuv420 as YUV  # noqa: E402
from korbane.color import filmspace as F  # noqa: E402
from korbane.draw import text as TX  # noqa: E402
from korbane.filter import gaussian as GB  # noqa: E402
from korbane.transform import affine as A, erode as E, resize as R  # noqa: E402
from korbane.utils import batchform as BF  # noqa: E402

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "transform"))
from fenced import unreadable  # noqa: E402

seed, seconds = int(sys.argv[1]), float(sys.argv[2])
rng = np.random.default_rng(seed)

DTYPES = [np.float32, np.float32, np.float32, np.uint8, np.uint8, np.float64, np.float16, np.uint16, np.int32,
          np.int8, np.bool_, np.complex64]
SIDES = [0, 1, 2, 3, 4, 5, 7, 17, 33]


def pick(seq):
    return seq[int(rng.integers(len(seq)))]


def random_shape(pattern):
    """A shape that follows `pattern` (None: any side) most of the time, else any rank."""
    if rng.random() < 0.25:
        return tuple(pick(SIDES) for _ in range(int(rng.integers(0, 6))))
    return tuple(pick(SIDES) if p is None else p for p in pattern)


def values(shape, dtype):
    dtype = np.dtype(dtype)
    if dtype.kind in "ui":
        info = np.iinfo(dtype)
        return rng.integers(info.min, int(info.max) + 1, shape).astype(dtype)
    if dtype.kind == "b":
        return rng.random(shape) < 0.5
    host = rng.normal(0.5, 1.0, shape)
    host[rng.random(shape) < 0.02] = pick([np.nan, np.inf, -np.inf])
    return host.astype(dtype)


def strided(array):
    """The same values as a view of another layout, sometimes."""
    kind = int(rng.integers(6))
    if kind == 1 and array.ndim >= 2:  # every other column of a wider array
        wide = cp.zeros((array.shape[0], array.shape[1] * 2) + array.shape[2:], array.dtype)
        wide[:, ::2] = array
        return wide[:, ::2]
    if kind == 2 and array.ndim >= 1:  # reversed rows
        return cp.ascontiguousarray(array[::-1])[::-1]
    if kind == 3 and array.ndim >= 2:  # Fortran order
        return cp.ascontiguousarray(array.T).T
    if kind == 4 and array.size and array.ndim:  # a broadcast view: one row repeated
        first = cp.ascontiguousarray(array[:1])
        return cp.ndarray(array.shape, array.dtype, memptr=first.data, strides=(0,) + first.strides[1:])
    return array


def huge_view(pattern, dtype):
    """A view over a few elements whose shape exceeds what a kernel indexes or a grid covers."""
    # Only sizes past a limit: a large size within the limits is real work, not a test.
    free = [i for i, p in enumerate(pattern) if p is None]
    kind = int(rng.integers(3))
    if kind == 0 and len(free) > 1:  # two sides whose product is past the index limit
        big = {free[0]: 46341, free[1]: 46341}
    elif kind == 1 and free == [0, 1] or kind == 1 and free[:1] == [0]:  # more rows than a grid covers
        big = {0: 65535 * 32 + 1}
    else:
        big = {pick(free): pick([1 << 31, 2 ** 40])} if free else {}
    sides = [big.get(i, pick(SIDES[1:4]) if p is None else p) for i, p in enumerate(pattern)]
    dtype = np.dtype(dtype)
    one = cp.zeros(8, dtype)
    return cp.ndarray(tuple(sides), dtype, memptr=one.data, strides=(0,) * len(sides))


def liar(array):
    """A subclass over the same memory that misreports one thing about itself."""
    lies = {
        "plain": {},
        "shape": {"shape": property(lambda self: (3000, 3000) + tuple(array.shape[2:]))},
        "small_shape": {"shape": property(lambda self: (1,) * array.ndim)},
        "strides": {"strides": property(lambda self: (1 << 20,) * array.ndim)},
        "ndim": {"ndim": property(lambda self: 7)},
        "size": {"size": property(lambda self: 1 << 40)},
        "dtype": {"dtype": property(lambda self: np.dtype(pick([np.float32, np.uint8, np.float64])))},
        "flatten": {"flatten": lambda self, *a, **k: cp.zeros(1 << 20, array.dtype)},
        "astype": {"astype": lambda self, *a, **k: cp.zeros((3000, 7, 3), np.float32)},
        "getitem": {"__getitem__": lambda self, key: cp.zeros((3000, 3000, 2), array.dtype)},
    }
    name = pick(list(lies) + ["numpy_inner"])
    if name == "numpy_inner":
        return name, numpy_liar(array)
    cls = type(f"Liar_{name}", (cp.ndarray,), dict(lies[name], __slots__=()))
    return name, cls(array.shape, array.dtype, memptr=array.data, strides=array.strides)


def numpy_liar(array):
    """The same values in a device array (of the type itself or a subclass) that holds a
    NumPy subclass claiming a larger shape, with the strides and size of that shape."""
    claimed = (3000, 3000) + tuple(array.shape[2:])
    strides = tuple(math.prod(claimed[i + 1:]) * array.dtype.itemsize for i in range(len(claimed)))
    claims = {"shape": claimed, "strides": strides, "size": math.prod(claimed)}
    inner_type = type("Claiming", (np.ndarray,), {k: property(lambda self, v=v: v) for k, v in claims.items()})
    host = array.get()
    if rng.random() < 0.5:
        inner = host.view(inner_type)
    else:  # memory of its own, not a view of a NumPy array's
        inner = np.ndarray.__new__(inner_type, host.shape, host.dtype)
        np.copyto(inner, host)
    holder = pick([cp.ndarray, type("Holder", (cp.ndarray,), {"__slots__": ()})])
    held = holder(array.shape, array.dtype)
    held._array = inner
    return held


def image(pattern):
    """A random device array following `pattern`, described for the log."""
    dtype = pick(DTYPES)
    if rng.random() < 0.08:
        a = huge_view(pattern, dtype)
        return a, f"huge {a.shape} {a.dtype}"
    shape = random_shape(pattern)
    a = strided(cp.asarray(values(shape, dtype)))
    text = f"{a.shape} {a.dtype} strides={a.strides}"
    if rng.random() < 0.3:
        lie, a = liar(a)
        text += f" liar={lie}"
    return a, text


def lut():
    if rng.random() < 0.75:
        n = pick([2, 3, 5])
        a = cp.asarray(values((n, n, n, 3), np.float32))
        a = strided(a)
        text = f"lut {a.shape} strides={a.strides}"
        if rng.random() < 0.2:
            lie, a = liar(a)
            text += f" liar={lie}"
        return a, text
    a, text = image((None, None, None, 3))
    return a, "lut " + text


def dsize_or_factors():
    kind = int(rng.integers(4))
    if kind == 0:
        return {"dsize": (pick(SIDES + [-1, 1 << 31, 2 ** 63]), pick(SIDES + [-3, 1 << 20]))}
    if kind == 1:
        f = lambda: pick([0.0, 0.5, 1.0, 1.7, 3.0, -1.0, math.nan, math.inf, 1e300, 1e-300])  # noqa: E731
        return {"fx": f(), "fy": f()}
    return {"dsize": (pick(SIDES[1:]), pick(SIDES[1:]))}


def interpolation():
    modes = [0, 1, 2, 3, 4, R.INTER_LANCZOS2, R.INTER_LANCZOS3, R.INTER_MITCHELL, R.INTER_CATMULL_ROM,
             R.INTER_B_SPLINE, R.INTER_AUTO]
    return pick(modes + [99, -5])


def case():
    """(description, call) for one random call of one launching function."""
    kind = int(rng.integers(17))
    if kind == 16:
        return empty_input_case()
    if kind >= 12:
        return caller_case(kind)
    if kind >= 6:
        return newer_case(kind)
    if kind == 0:
        name = pick(["rgb_to_ycbcr", "ycbcr_to_rgb", "ycbcr_full_to_legal", "ycbcr_legal_to_full", "bgr_to_ycbcr",
                     "ycbcr_to_bgr"])
        a, text = image((None, None, 3))
        return f"{name}({text})", lambda: getattr(Y, name)(a)
    if kind == 1:
        a, text = image((None, None, 3))
        l, lut_text = lut()
        mode = pick([0, 1, 1, 2])
        return f"gradecube({text}, {lut_text}, {mode})", lambda: G.gradecube(a, l, mode)
    if kind == 2:
        a, text = image((None, pick([2, 4, 6, 8, 34]), 2))
        flag = bool(rng.integers(2))
        return f"ndi_uyvy422_to_ycbcr444({text}, {flag})", lambda: W.ndi_uyvy422_to_ycbcr444(a, flag)
    if kind == 3:
        a, text = image((None, pick([2, 4, 6, 8, 34]), 2))
        return f"ndi_uyvy422_to_ycbcr444_cp({text})", lambda: W.ndi_uyvy422_to_ycbcr444_cp(a)
    pattern = pick([(None, None, None), (None, None), (None, None, 3)])
    a, text = image(pattern)
    sizes, mode = dsize_or_factors(), interpolation()
    if kind == 5:
        b, text_b = image(pattern)
        return f"resize([{text}, {text_b}], {sizes}, {mode})", lambda: R.resize([a, b], **sizes, interpolation=mode)
    return f"resize({text}, {sizes}, {mode})", lambda: R.resize(a, **sizes, interpolation=mode)


def zeros_only(result):
    if bool(result.any()):
        raise AssertionError("an input without pixels gave values other than 0")
    return result


def empty_input_case():
    """resize or the affine warp of an input without rows or columns whose other side
    may be large, in memory that faults when read: the result is all zeros (or a clean
    refusal), and no kernel loads anything."""
    big = pick([1, 33, 1000, 65536, 1_000_000])
    channels = pick([1, 3, 3, 4, 5])
    shape = pick([(0, big, channels), (big, 0, channels), (0, 0, channels), (0, big), (big, 0)])
    a = unreadable(shape)
    if rng.random() < 0.5:
        sizes, mode = dsize_or_factors(), interpolation()
        return (f"resize(unreadable {shape}, {sizes}, {mode})",
                lambda: zeros_only(R.resize(a, **sizes, interpolation=mode)))
    m = pick([[[1.0, 0.2, 3.0], [-0.1, 0.9, -2.0]], [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0]],
              [[3.0, 0.0, -5.0], [0.0, 0.5, 7.0]]])
    matrix = cp.asarray(np.asarray(m, np.float32))
    dsize = (pick(SIDES[1:]), pick(SIDES[1:]))
    flags = pick([0, 1, 2, 3, 4, R.INTER_LANCZOS2, R.INTER_MITCHELL, R.INTER_AUTO])
    return (f"affine_transform(unreadable {shape}, {m}, {dsize}, {flags})",
            lambda: zeros_only(A.affine_transform(a, matrix, dsize, flags)))


def frame_bytes(sides):
    """A flat uint8 frame for width x height, sometimes short, long, of another type or rank."""
    w, h = sides
    n = max(w * h * 2 + pick([0, 0, 0, -1, 5]), 0)
    a, text = image((n,)) if rng.random() < 0.7 else image((None,))
    return a, text


def newer_case(kind):
    if kind == 6:
        a, text = image((None, None, 3))
        m = pick([[[1.0, 0.2, 3.0], [-0.1, 0.9, -2.0]], [[0.0, 0.0, 0.0], [0.0, 0.0, 0.0]],
                  [[math.nan, 0.0, 0.0], [0.0, 1.0, 0.0]], [[1e-30, 0, 0], [0, 1e-30, 0]], [[2.0, 0.0, 0.0]]])
        matrix = cp.asarray(np.asarray(m, np.float64 if rng.random() < 0.5 else np.float32))
        dsize = (pick(SIDES + [1 << 31]), pick(SIDES + [65535 * 16 + 1]))
        flags = pick([-1, 0, 1, 2, 3, 4, R.INTER_LANCZOS3, R.INTER_MITCHELL, 99])
        return (f"affine_transform({text}, {m}, {dsize}, {flags})",
                lambda: A.affine_transform(a, matrix, dsize, flags))
    if kind == 7:
        a, text = image((None, None, 3))
        k = pick([1, 2, 3, 5])
        element, element_text = image((k, k)) if rng.random() < 0.5 else (None, "None")
        return f"erode({text}, {k}, {element_text})", lambda: E.erode(a, k, element)
    if kind == 8:
        a, text = image((None, None, 3))
        k, sigma = pick([1, 3, 5, 7]), pick([0.5, 1.5, 3.0])
        weights = None
        if rng.random() < 0.4:
            wx, wx_text = image((pick([1, 3, k]),))
            weights = (wx, wx)
            text += f" weights={wx_text}"
        return f"gaussian_blur({text}, {k}, {sigma})", lambda: GB.gaussian_blur(a, k, sigma, weights)
    if kind == 9:
        name = pick(["rgb_to_grayscale", "bgr_to_grayscale"])
        a, text = image((None, None, 3))
        return f"{name}({text})", lambda: getattr(GR, name)(a)
    w, h = pick([0, 1, 2, 4, 6, 34]), pick([0, 1, 2, 3, 4, 17])
    if kind == 10:
        a, text = frame_bytes((w, (h * 3 + 1) // 4))
        name, mode = pick(["yuv420p_to_ycbcr444", "yuv420p_to_ycbcr444_cp"]), pick([0, 1, 2, -1])
        return f"{name}({text}, {w}, {h}, {mode})", lambda: getattr(YUV, name)(a, w, h, mode)
    a, text = frame_bytes((w, h))
    name = pick(["uyvy422_to_ycbcr444", "uyvy422_to_ycbcr444_cp"])
    return f"{name}({text}, {h}, {w})", lambda: getattr(U, name)(a, h, w)


def caller_case(kind):
    """Functions that launch kernels through another module's launching function."""
    if kind == 12:
        a, text = image((None, None, 3))
        if rng.random() < 0.5:
            k, sigma = pick([1, 3, 5]), pick([0.5, 1.5])
            return f"GaussianBlur().get({text}, {k}, {sigma})", lambda: GB.GaussianBlur().get(a, k, sigma)
        kps = cp.asarray(values((5, 2), np.float32) * 40.0 + 20.0)
        size = pick([1, 7, 112, 130])
        return f"crop_from_kps({text}, {size})", lambda: A.crop_from_kps(a, kps, size)[0]
    if kind == 13:
        a, text = image((None, None, 3))
        name, tonemap = pick(["rec709_to_aces2065_1", "aces2065_1_to_rec709"]), bool(rng.integers(2))
        return f"{name}({text}, {tonemap})", lambda: getattr(F, name)(a, tonemap)
    if kind == 14:
        a, text = image((None, None, 3))
        size = pick([None, 3, (5, 2), (0, 4)])
        return f"image_to_batch({text}, size={size})", lambda: BF.image_to_batch(a, size=size)
    a, text = image((None, None, 3))
    density = pick([1.0, 2.0, 1.5])
    if rng.random() < 0.5:
        return f"put_text({text}, density={density})", lambda: TX.put_text(a, "Ab", (1, 6), density=density)
    return f"add_label({text}, density={density})", lambda: TX.add_label(a, "Ab", label_size=9, density=density)


def touch(result):
    """Reads every result back, so that memory a kernel wrote wrongly is visited."""
    results = result if isinstance(result, list) else [result]
    for r in results:
        assert type(r) is cp.ndarray, type(r)
        r.get()


deadline = time.monotonic() + seconds
count = 0
while time.monotonic() < deadline:
    text, call = case()
    print(f"case {count}: {text}", flush=True)
    try:
        touch(call())
        print("  ok", flush=True)
    except (ValueError, TypeError) as e:
        print(f"  {type(e).__name__}", flush=True)
    except IndexError as e:
        # resize (and the text functions) read the shape of a rank < 2 image by index;
        # affine_transform indexes a matrix of one row as the array library does.
        clean = (text.startswith(("resize(", "put_text(", "add_label(")) and "tuple index out of range" in str(e)
                 or text.startswith("affine_transform(") and "[[2.0, 0.0, 0.0]]" in text)
        print(f"  {'IndexError' if clean else 'UNEXPECTED IndexError: ' + str(e)}", flush=True)
    except (MemoryError, cv2.error) as e:
        # Batches and text are array work on the caller's whole image (a host copy for
        # OpenCV), which a huge view cannot give; OpenCV refuses to draw on no pixels.
        # Array work (a conversion before a launch, say) takes the shape a NumPy array
        # inside a device array claims, and may not find memory for it; NumPy itself
        # never reaches past that array's memory.
        clean = (text.startswith(("image_to_batch(", "put_text(", "add_label("))
                 and (isinstance(e, MemoryError) and "huge" in text or isinstance(e, cv2.error))
                 or isinstance(e, MemoryError) and "liar=numpy_inner" in text)
        print(f"  {type(e).__name__}" if clean else f"  UNEXPECTED {type(e).__name__}: {e}", flush=True)
    except Exception as e:  # noqa: BLE001 - anything else is what the test reports
        print(f"  UNEXPECTED {type(e).__name__}: {e}", flush=True)
    count += 1
print(f"done {count}", flush=True)
