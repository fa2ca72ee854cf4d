"""The host device's memory pool: frame-sized arrays reuse the memory of freed ones."""
import builtins
import collections
import gc
import itertools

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


@pytest.mark.parametrize("shape, error", [
    ((2 ** 31, 2 ** 31, 3), ValueError),  # more bytes than NumPy can count
    ((2 ** 62,), MemoryError),  # more memory than any machine has
])
def test_a_failed_allocation_leaves_the_counts_as_they_were(pool, shape, error):
    held = cp.empty(BIG, dtype=cp.float32)
    before = (pool.used_bytes(), pool.free_bytes())
    with pytest.raises(error):
        cp.empty(shape, dtype=cp.float32 if len(shape) > 1 else cp.uint8)
    assert (pool.used_bytes(), pool.free_bytes()) == before
    del held


@pytest.mark.parametrize("size", [-1, -(1 << 40)])
def test_a_negative_limit_is_refused_and_changes_nothing(limited, size):
    limited.set_limit(size=6 << 20)
    free_in_order([cp.empty(BIG, dtype=cp.float32)])
    with pytest.raises(ValueError, match="at least 0"):
        limited.set_limit(size=size)
    assert limited.get_limit() == 6 << 20 and limited.n_free_blocks() == 1
    assert served_from_pool(limited, BIG) == [True]


def test_small_arrays_bypass_the_pool(pool):
    before = pool.used_bytes()
    a = cp.empty(_memory.MIN_POOLED // 8, dtype=cp.float32)
    assert pool.used_bytes() == before
    del a


# Eviction ---------------------------------------------------------------------------
# Frame shapes of distinct sizes, each about 4 MB of float32 and pooled (whole
# multiples of the 512 bytes the pool rounds to).
FRAMES = [(600 + i, 512, 3) for i in range(6)]


def nbytes(shape):
    return int(np.prod(shape)) * 4


def served_from_pool(pool, *shapes):
    """Whether new arrays of `shapes` (held until all are made, then freed) each take a
    waiting block."""
    served, held = [], []
    for shape in shapes:
        before = pool.n_free_blocks()
        held.append(cp.empty(shape, dtype=cp.float32))
        served.append(pool.n_free_blocks() == before - 1)
    return served


def free_in_order(arrays):
    while arrays:
        arrays.pop(0)


@pytest.fixture
def limited(pool):
    limit = pool.get_limit()
    yield pool
    pool.set_limit(size=limit)


def test_a_steady_stream_of_new_sizes_is_served_once_earlier_blocks_fill_the_pool(limited):
    # Earlier work leaves blocks of other sizes up to the limit; the loop's frames
    # alternate between two sizes it has not asked for before.
    limited.set_limit(size=sum(nbytes(s) for s in FRAMES[:4]))
    earlier = [cp.empty(s, dtype=cp.float32) for s in FRAMES[:4]]
    free_in_order(earlier)
    assert limited.n_free_blocks() == 4
    served = []
    for _ in range(4):
        for shape in FRAMES[4:]:
            served += served_from_pool(limited, shape)
    assert served == [False, False] + [True] * 6
    assert limited.free_bytes() <= limited.get_limit()
    assert limited.used_bytes() == 0


def test_a_freed_block_drops_the_longest_waiting_blocks_and_no_more(limited):
    sizes = [nbytes(s) for s in FRAMES]
    # Room for the blocks of frames 1, 2 and 4 together, not for 0 beside them.
    limited.set_limit(size=sizes[1] + sizes[2] + sizes[4])
    free_in_order([cp.empty(s, dtype=cp.float32) for s in FRAMES[:3]])  # frame 0 waits longest
    assert limited.free_bytes() == sum(sizes[:3])
    served_from_pool(limited, FRAMES[4])
    assert limited.free_bytes() == sizes[1] + sizes[2] + sizes[4]
    assert served_from_pool(limited, *FRAMES[:5]) == [False, True, True, False, True]


def test_a_lower_limit_keeps_the_most_recently_freed_blocks(limited):
    free_in_order([cp.empty(s, dtype=cp.float32) for s in FRAMES[:4]])
    limited.set_limit(size=nbytes(FRAMES[2]) + nbytes(FRAMES[3]))
    assert limited.n_free_blocks() == 2
    assert served_from_pool(limited, *FRAMES[:4]) == [False, False, True, True]


class ChangesInside(collections.OrderedDict):
    """The pool's record of waiting blocks, which calls `inside()` at every change made
    to it: a finaliser run by the garbage collector in the middle of the pool's own
    work, on the same thread, would do that."""

    def __init__(self, inside):
        super().__init__()
        self.inside = inside

    def __setitem__(self, key, value):
        super().__setitem__(key, value)
        self.inside()

    def __delitem__(self, key):
        super().__delitem__(key)
        self.inside()

    def popitem(self, last=True):
        item = super().popitem(last)
        self.inside()
        return item


def check_books(pool):
    """The pool's counts agree with the blocks it holds, within its limit."""
    by_size = [b for waiting in pool._free.values() for b in waiting]
    assert sorted(map(id, by_size)) == sorted(pool._waiting)
    assert pool.free_bytes() == builtins.sum(b.nbytes for b in by_size) <= pool.get_limit()
    assert pool.n_free_blocks() == len(by_size)


@pytest.mark.parametrize("shapes", [FRAMES, FRAMES[:2]], ids=["distinct sizes", "repeated sizes"])
def test_the_books_stay_exact_when_blocks_are_freed_inside_pool_work(shapes):
    f32 = np.dtype(np.float32)
    pool = _memory.MemoryPool(limit=3 * nbytes(shapes[-1]))
    doomed = []
    pool._waiting = ChangesInside(lambda: doomed and doomed.pop())
    live = 0
    for i in range(60):
        doomed.append(pool.array(shapes[(i * 5) % len(shapes)], f32))
        held = pool.array(shapes[i % len(shapes)], f32)
        check_books(pool)
        live = builtins.sum(a.nbytes for a in doomed) + held.nbytes
        assert pool.used_bytes() == live
        del held
        check_books(pool)
    doomed.clear()
    check_books(pool)
    assert pool.used_bytes() == 0


def limits_in_turn(pool):
    """Sets the pool's limit to each of a few values in turn, the last of them kept."""
    limits = itertools.cycle([2 * nbytes(FRAMES[-1]), 0, 5 * nbytes(FRAMES[-1])])
    return lambda: pool.set_limit(size=next(limits))


@pytest.mark.parametrize("inside", [lambda pool: pool.free_all_blocks, limits_in_turn],
                         ids=["free_all_blocks", "set_limit"])
def test_the_books_stay_exact_when_the_pool_is_emptied_or_limited_inside_pool_work(inside):
    f32 = np.dtype(np.float32)
    pool = _memory.MemoryPool(limit=3 * nbytes(FRAMES[-1]))
    act = inside(pool)
    changes = itertools.count()
    pool._waiting = ChangesInside(lambda: next(changes) % 3 == 0 and act())  # at every third change
    held = collections.deque()
    for i in range(60):
        held.append(pool.array(FRAMES[(i * 5) % len(FRAMES)], f32))
        if len(held) > 3:
            held.popleft()
        check_books(pool)
        assert pool.used_bytes() == builtins.sum(a.nbytes for a in held)
    held.clear()
    check_books(pool)
    assert pool.used_bytes() == 0
    pool.free_all_blocks()
    assert pool.free_bytes() == pool.n_free_blocks() == 0


def test_arrays_only_unreachable_cycles_hold_are_collected_before_an_allocation_fails(run_isolated):
    # Under a cap on the address space, three blocks held by garbage in reference
    # cycles leave no room for a fourth and fifth; the collector has been turned off.
    script = r'''
import gc, resource
import korbane._host as cp

gc.disable()
with open("/proc/self/statm") as statm:
    in_use = int(statm.read().split()[0]) * resource.getpagesize()
block = 128 << 20
resource.setrlimit(resource.RLIMIT_AS, (in_use + block * 7 // 2, resource.RLIM_INFINITY))
for _ in range(3):
    cycle = [cp.empty(block, cp.uint8)]
    cycle.append(cycle)
del cycle
pool = cp.get_default_memory_pool()
a = cp.empty(2 * block, cp.uint8)
print(pool.used_bytes() == a.nbytes, pool.free_bytes())
'''
    done = run_isolated(script, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["True", "0"]


# Forked children ----------------------------------------------------------------------
# Threads allocate and free pooled arrays without pause while the process forks: the
# child inherits the pool at any point of its work, its lock perhaps held by a thread
# the child does not have. The child allocates, frees, and frees blocks it inherited.

CHURNING = r'''
import os, sys, threading, time
import korbane._host as cp

def churn():
    while True:
        a = cp.empty(1 << 20, cp.uint8)
        del a

inherited = [cp.empty(3 << 20, cp.uint8) for _ in range(16)]
for _ in range(4):
    threading.Thread(target=churn, daemon=True).start()
time.sleep(0.05)

def child_work(i):
    """What a child does; its result is whether the pool's books are right."""
    pool = cp.get_default_memory_pool()
    if inherited:
        inherited.pop()
    a = cp.empty((1 << 20) + 4096 * i, cp.uint8)
    a.fill(i % 256)
    exact = pool.used_bytes() == a.nbytes
    del a
    waiting = pool.n_free_blocks()
    b = cp.empty((1 << 20) + 4096 * i, cp.uint8)  # the block just freed
    return exact and pool.n_free_blocks() == waiting - 1 and pool.used_bytes() == b.nbytes
'''


def test_a_child_forked_while_threads_allocate_can_allocate_and_free(run_isolated):
    script = CHURNING + r'''
for i in range(10):
    pid = os.fork()
    if pid == 0:
        os._exit(0 if child_work(i) else 3)
    deadline = time.monotonic() + 10
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            print("exit", os.waitstatus_to_exitcode(status))
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            print("stuck")
            break
        time.sleep(0.01)
'''
    done = run_isolated(script, timeout=200)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split("\n")[:-1] == ["exit 0"] * 10


def test_multiprocessing_fork_workers_started_while_threads_allocate_keep_working(run_isolated):
    script = CHURNING + r'''
import multiprocessing

with multiprocessing.get_context("fork").Pool(3) as workers:
    try:
        print(workers.map_async(child_work, range(24)).get(timeout=30))
    except multiprocessing.TimeoutError:
        print("stuck")
'''
    done = run_isolated(script, timeout=200)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == str([True] * 24)
