"""Source coordinates of the affine kernels that land exactly on a boundary.

Where a kernel turns its source coordinate into a choice of pixels (the nearest tap,
inside or outside the image), the coordinate is rounded operation by operation, as both
the GPU build (flush-to-zero, multiply-adds never fused here) and the host build compute
it. Each case below puts one output pixel's coordinate exactly on a boundary while a fused
multiply-add would put it a last bit to the other side, and checks which pixels were read.
"""
import numpy as np
import pytest

from korbane.transform.interporation.area import area_affine_kernel
from korbane.transform.interporation.bicubic import bicubic_affine_kernel
from korbane.transform.interporation.bilinear import bilinear_affine_kernel
from korbane.transform.interporation.lanczos import lanczos_affine_kernel
from korbane.transform.interporation.mitchell import mitchell_affine_kernel
from korbane.transform.interporation.nearest import nearest_affine_kernel

F = np.float32
IH, IW = 7, 10
OH, OW = 11, 19
X, Y = 13, 9  # the output pixel put on the boundary
ROW = 4  # the source row it reads

KERNELS = {
    "nearest": (nearest_affine_kernel, ()),
    "bilinear": (bilinear_affine_kernel, ()),
    "bicubic": (bicubic_affine_kernel, ()),
    "lanczos": (lanczos_affine_kernel, (3,)),
    "mitchell": (mitchell_affine_kernel, (0.0, 0.5)),  # Catmull-Rom: interpolating
}


def product(m, k):
    """m * k rounded to float32, and its exact value (float64 holds it exactly)."""
    return float(F(m) * F(k)), float(F(m)) * float(F(k))


def split(boundary, kx, ky, side, start=37.3):
    """(m0, m1) whose products m0*kx and m1*ky, each rounded to float32, add up exactly to
    `boundary`, while either product left unrounded (fused into the addition, as a
    multiply-add does) moves the sum off the boundary towards `side` (-1 or +1)."""
    m0 = F(start)
    for _ in range(10000):
        m0 = np.nextafter(m0, F(np.inf))
        p0, e0 = product(m0, kx)
        target = boundary - p0
        if np.sign(e0 - p0) != side or float(F(target)) != target:
            continue
        for m1 in (F(target / ky), np.nextafter(F(target / ky), F(-np.inf)), np.nextafter(F(target / ky), F(np.inf))):
            p1, e1 = product(m1, ky)
            if p1 == target and np.sign(e1 - p1) == side:
                assert float(F(F(p0) + F(p1))) == boundary
                assert all(np.sign(float(F(fused)) - boundary) == side for fused in (e0 + p1, e1 + p0))
                return m0, m1
    raise AssertionError(f"no split of {boundary}")


@pytest.fixture
def image(rng):
    # Away from zero, so that a pixel read is told apart from "outside the image".
    return rng.uniform(0.25, 1.0, (IH, IW, 3)).astype(np.float32)


def warp(launch, kernel, image, matrix, extra=()):
    return launch(kernel, image, (OH, OW, 3), np.asarray(matrix, np.float32), IH, IW, OH, OW, *extra)


@pytest.mark.parametrize("name, boundary, side, column", [
    ("nearest", 0.0, -1, 0),
    ("nearest", IW - 1.0, +1, IW - 1),
    ("nearest", 2.5, -1, 3),  # half-way rounds up
    ("bilinear", 0.0, -1, 0),
    ("bilinear", IW - 1.0, +1, IW - 1),
    ("bicubic", 0.0, -1, 0),
    ("bicubic", IW - 1.0, +1, IW - 1),
    ("lanczos", 0.0, -1, 0),
    ("lanczos", IW - 1.0, +1, IW - 1),
    ("mitchell", 1.0, -1, 1),  # its first usable column
    ("mitchell", IW - 2.0, -1, None),  # the first column it leaves out
])
def test_a_coordinate_on_a_boundary_picks_the_rounded_side(launch, image, name, boundary, side, column):
    kernel, extra = KERNELS[name]
    m0, m1 = split(boundary, X, Y, side)
    out = warp(launch, kernel, image, [m0, m1, 0.0, 0.0, 0.0, ROW], extra)
    expected = np.zeros(3, np.float32) if column is None else image[ROW, column]
    np.testing.assert_allclose(out[Y, X], expected, rtol=0, atol=1e-6)


@pytest.mark.parametrize("name", ["nearest", "bilinear", "bicubic", "lanczos"])
@pytest.mark.parametrize("matrix", [
    [0.0, 0.0, -1e-40, 0.0, 0.0, ROW],  # a subnormal offset
    [-1e-39, 0.0, 0.0, 0.0, 0.0, ROW],  # a subnormal scale
], ids=["offset", "scale"])
def test_a_subnormal_coordinate_is_flushed_to_zero(launch, image, name, matrix):
    # CuPy compiles with flush-to-zero: a coordinate a subnormal step left of the image
    # is 0 there, and so inside the image, on both targets.
    kernel, extra = KERNELS[name]
    out = warp(launch, kernel, image, matrix, extra)
    np.testing.assert_allclose(out[Y, X], image[ROW, 0], rtol=0, atol=1e-6)


def test_an_area_footprint_ending_on_the_left_edge_reads_nothing(launch, image):
    # The footprint's right edge lands exactly on 0, so it covers no pixel; a fused
    # multiply-add in its centre would leave it a sliver of column 0, worth all its weight.
    px, py = F(X) + F(0.5), F(Y) + F(0.5)
    start = 37.3
    for _ in range(200):
        m0, m1 = split(-40.0, float(px), float(py), +1, start)
        start = float(m0)
        half = F(0.5) * np.sqrt(F(m0 * m0) + F(m1 * m1))
        m2 = 40.0 - float(half)
        if float(F(m2)) == m2:
            break
    else:
        raise AssertionError("no footprint found")
    center = F(F(F(m0 * px) + F(m1 * py)) + F(m2))
    assert center == -half and F(center + half) == 0
    # One source row, ROW, at full weight.
    out = warp(launch, area_affine_kernel, image, [m0, m1, m2, 0.0, 1.0, ROW - Y])
    np.testing.assert_array_equal(out[Y, X], np.zeros(3, np.float32))
    # The neighbour one output pixel to the right does read column 0.
    assert np.all(out[Y, X + 1] > 0)
