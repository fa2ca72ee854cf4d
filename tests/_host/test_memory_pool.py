"""The host device's memory pool: frame-sized arrays reuse the memory of freed ones."""
import gc

import numpy as np
import pytest

import korbane._host as cp
from korbane._host import _memory

BIG = (600, 700, 3)  # float32: about 5 MB, pooled


@pytest.fixture
def pool():
    pool = cp.get_default_memory_pool()
    gc.collect()  # arrays of earlier tests still held in reference cycles go first
    pool.free_all_blocks()
    yield pool
    pool.free_all_blocks()


def address(a):
    return a.data.ptr


def test_freed_memory_is_handed_out_again(pool):
    prototype = cp.zeros(BIG, dtype=cp.float32)
    a = cp.empty(BIG, dtype=cp.float32)
    first = address(a)
    assert pool.used_bytes() >= a.nbytes and pool.n_free_blocks() == 0
    del a
    gc.collect()
    assert pool.n_free_blocks() == 1 and pool.free_bytes() >= 600 * 700 * 3 * 4
    b = cp.empty_like(prototype)
    assert address(b) == first and pool.n_free_blocks() == 0
    assert b.shape == BIG and b.dtype == np.float32 and b.flags.c_contiguous
    # another size does not take it
    c = cp.empty((601, 700, 3), dtype=cp.float32)
    assert address(c) != first


def test_a_view_keeps_its_block(pool):
    a = cp.empty(BIG, dtype=cp.float32)
    a.fill(0.25)
    view = a[10:20, :, 1]
    ptr = address(a)
    del a
    gc.collect()
    assert pool.n_free_blocks() == 0
    # a new array of the same size must not get the memory the view still uses
    b = cp.empty(BIG, dtype=cp.float32)
    b.fill(7.0)
    assert address(b) != ptr
    assert np.all(cp.asnumpy(view) == 0.25)
    del view
    gc.collect()
    assert pool.n_free_blocks() == 1


@pytest.mark.parametrize("shape, dtype, order", [
    ((3, 4), np.float32, "C"),             # small: NumPy's allocator
    (BIG, np.uint8, "C"),
    ((2000, 1000), np.float64, "F"),       # Fortran order is not pooled
    ((0, 5000, 3), np.float32, "C"),
])
def test_arrays_keep_their_shape_dtype_and_layout(pool, shape, dtype, order):
    a = cp.empty(shape, dtype=dtype, order=order)
    assert a.shape == shape and a.dtype == dtype
    assert a.flags.c_contiguous or order == "F"
    like = cp.empty_like(a)
    assert like.shape == shape and like.dtype == dtype
    assert address(like) != address(a) or a.size == 0


def test_negative_sizes_are_refused_as_numpy_does(pool):
    with pytest.raises(ValueError):
        cp.empty((-1, 3), dtype=cp.float32)


def test_the_limit_bounds_what_is_kept(pool):
    limit = pool.get_limit()
    try:
        pool.set_limit(size=6 << 20)
        arrays = [cp.empty(BIG, dtype=cp.float32) for _ in range(3)]
        del arrays
        gc.collect()
        assert pool.free_bytes() <= 6 << 20 and pool.n_free_blocks() == 1
    finally:
        pool.set_limit(size=limit)


def test_small_arrays_bypass_the_pool(pool):
    before = pool.used_bytes()
    a = cp.empty(_memory.MIN_POOLED // 8, dtype=cp.float32)
    assert pool.used_bytes() == before
    del a
