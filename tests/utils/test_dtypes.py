import numpy as np
import pytest

from korbane._device import cp
from korbane.utils.dtypes import to_float16, to_float32, to_uint8, to_uint16

LIBS = [pytest.param(np, id="numpy"), pytest.param(cp, id="device")]


def lib_array(xp, values, dtype):
    a = np.asarray(values, dtype=dtype)
    return cp.asarray(a) if xp is cp else a


def host(a):
    return cp.asnumpy(a) if isinstance(a, cp.ndarray) else a


U8 = np.arange(256)
U16 = np.array([0, 1, 2, 127, 128, 255, 256, 257, 32767, 32768, 32895, 65279, 65534, 65535])


@pytest.mark.parametrize("xp", LIBS)
@pytest.mark.parametrize(
    "fn, values, dtype, expected, out_dtype",
    [
        # Integers scale from the full range of their type: v / 255, v / 65535.
        (to_float32, [0, 51, 255], np.uint8, [0.0, 0.2, 1.0], np.float32),
        (to_float32, U8, np.uint8, U8 / 255, np.float32),
        (to_float32, U16, np.uint16, U16 / 65535, np.float32),
        (to_float32, [0.25, 2.0], np.float64, [0.25, 2.0], np.float32),
        (to_float32, [False, True], np.bool_, [0.0, 1.0], np.float32),
        (to_float16, [0, 255], np.uint8, [0.0, 1.0], np.float16),
        (to_float16, [0, 32768, 65535], np.uint16, [0.0, 32768 / 65535, 1.0], np.float16),
        (to_float16, [0.5, 1.0], np.float32, [0.5, 1.0], np.float16),
        # Floats: clipped to 0..1, scaled to the full range, rounded half to even; NaN is 0.
        (to_uint8, [0.0, 0.5, 1.0, 1.7, -0.3, np.nan, np.inf, -np.inf], np.float32,
         [0, 128, 255, 255, 0, 0, 255, 0], np.uint8),
        (to_uint8, [0.0, 1.0], np.float64, [0, 255], np.uint8),
        (to_uint8, [1.5 / 255, 2.5 / 255, 0.7 / 255, 254.4 / 255], np.float64, [2, 2, 1, 254], np.uint8),
        (to_uint16, [0.0, 0.5, 1.0, np.nan], np.float32, [0, 32768, 65535, 0], np.uint16),
        (to_uint16, [1.0, 2.0, 65534.5 / 65535, 0.25, -np.inf, np.inf], np.float64,
         [65535, 65535, 65534, 16384, 0, 65535], np.uint16),
        # Integer to integer: full range to full range, rounded to the nearest.
        (to_uint8, [0, 257, 65535, 128], np.uint16, [0, 1, 255, 0], np.uint8),
        (to_uint8, U16, np.uint16, (U16 * 255 * 2 + 65535) // (2 * 65535), np.uint8),
        (to_uint16, [0, 1, 255], np.uint8, [0, 257, 65535], np.uint16),
        (to_uint16, U8, np.uint8, U8 * 257, np.uint16),
    ],
)
def test_conversions(xp, fn, values, dtype, expected, out_dtype):
    out = fn(lib_array(xp, values, dtype))
    assert isinstance(out, cp.ndarray if xp is cp else np.ndarray)
    assert out.dtype == out_dtype
    # The exact values: the definition in float64, rounded once to the result's type.
    np.testing.assert_array_equal(host(out), np.asarray(expected, np.float64).astype(out_dtype))


@pytest.mark.parametrize("xp", LIBS)
def test_float32_comes_back_unchanged(xp):
    a = lib_array(xp, np.arange(6).reshape(2, 3) / 5, np.float32)
    assert to_float32(a) is a


@pytest.mark.parametrize("xp", LIBS)
def test_converted_views_are_dense(xp):
    a = lib_array(xp, np.arange(24).reshape(2, 4, 3), np.uint8)[:, ::2]
    out = to_float32(a)
    assert out.flags.c_contiguous and out.shape == (2, 2, 3)
    np.testing.assert_allclose(host(out), host(a) / 255.0)


def test_round_trip_uint8_is_exact():
    a = np.arange(256, dtype=np.uint8)
    np.testing.assert_array_equal(host(to_uint8(to_float32(cp.asarray(a)))), a)
    np.testing.assert_array_equal(to_uint8(to_uint16(a)), a)


def test_unsupported_dtype():
    with pytest.raises(TypeError, match="cannot convert"):
        to_float32(np.array(["a"]))
