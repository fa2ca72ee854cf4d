// The host device's kernel launcher.
//
// Modules register the CPU builds of their kernels here by name; the host
// device's RawKernel looks them up and launches them. A launch is checked the way
// a careful driver would check it (geometry limits, argument count and types,
// element types and contiguity of every buffer), then runs every block of the
// grid, every thread of each block, spread over the CPU cores with the GIL
// released.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "korbane/core.hpp"

using namespace korbane;
using korbane::host::Arg;
using korbane::host::Element;
using korbane::host::Geometry;
using korbane::host::Isa;
using korbane::host::KernelEntry;
using korbane::host::ParamKind;

namespace {

const char *const kCapsuleName = "korbane.host.KernelEntry";

// ---------------------------------------------------------------- worker pool

class Pool {
public:
    static Pool &instance() {
        // Never destroyed: workers may outlive static teardown. A forked child has none
        // of its parent's threads, so it starts a pool of its own (told by an atfork
        // handler rather than a getpid() system call per launch).
        static bool registered = (pthread_atfork(nullptr, nullptr, [] { current_ = nullptr; }), true);
        (void)registered;
        if (!current_) current_ = new Pool();
        return *current_;
    }

    // Most pieces of work one launch is split into. A thread may claim once past the
    // last piece, so the 16 bits that count claims keep room for every thread.
    static constexpr uint64_t kMaxPieces = 0x7fff;

    // Calls work(i) for i in [0, count) on the pool and the calling thread;
    // count <= kMaxPieces.
    void run(uint64_t count, const std::function<void(uint64_t)> &work) {
        std::lock_guard<std::mutex> launch_lock(launch_mutex_);
        bool wake;
        uint32_t generation;
        {
            std::lock_guard<std::mutex> lk(m_);
            if (++generation_ == 0) ++generation_;  // 0 is what a new worker has seen
            generation = generation_;
            work_ = &work;
            done_.store(0, std::memory_order_relaxed);
            // Published last: a worker that claims a piece through the ticket sees
            // work_ and count_ of this launch.
            ticket_.store(pack(generation, (uint32_t)count, 0), std::memory_order_release);
            wake = sleeping_ > 0;
        }
        if (wake) cv_.notify_all();
        drain(generation);
        // Only the pieces are waited for, not every worker: one that the system has
        // not scheduled yet (a busy machine) finds nothing left when it runs.
        if (!spin_until([&] { return done_.load(std::memory_order_acquire) == count; })) {
            std::unique_lock<std::mutex> lk(m_);
            done_cv_.wait(lk, [&] { return done_.load(std::memory_order_acquire) == count; });
        }
        work_ = nullptr;
    }

    size_t size() const { return workers_ + 1; }

private:
    // The ticket packs a launch's generation, its piece count and the next piece
    // to hand out, so that one atomic add claims a piece and says which launch it
    // belongs to and whether it lies past the last.
    static uint64_t pack(uint32_t generation, uint32_t count, uint32_t next) {
        return (uint64_t)generation << 32 | (uint64_t)count << 16 | next;
    }
    static uint32_t generation_of(uint64_t t) { return (uint32_t)(t >> 32); }
    static uint32_t count_of(uint64_t t) { return (uint32_t)(t >> 16) & 0xffff; }
    static uint32_t next_of(uint64_t t) { return (uint32_t)t & 0xffff; }

    Pool() {
        // The cores this process may run on (a container or taskset may allow fewer
        // than the machine has). A thread that cannot be started (a process limit)
        // just leaves the pool smaller: the caller's thread always works too.
        cpu_set_t allowed;
        unsigned n = sched_getaffinity(0, sizeof(allowed), &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
        if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 1; i < n; ++i) {
            try {
                std::thread([this] { loop(); }).detach();
            } catch (const std::system_error &) {
                break;
            }
            ++workers_;
        }
    }

    // Claims and runs pieces of the launch `generation` until none is left. A piece is
    // claimed by one fetch-and-add of the ticket, which unlike a compare-and-swap
    // cannot fail when other threads claim at the same time; pieces done are counted
    // once at the end, so that the counter is touched once per thread, not per piece.
    void drain(uint32_t generation) {
        uint64_t finished = 0;
        uint32_t count = 0;
        while (true) {
            uint64_t t = ticket_.load(std::memory_order_acquire);
            if (generation_of(t) != generation || next_of(t) >= count_of(t)) break;
            t = ticket_.fetch_add(1, std::memory_order_acq_rel);
            const uint32_t claimed_count = count_of(t), next = next_of(t);
            if (next >= claimed_count) break;  // a claim past the end changes nothing
            if (generation_of(t) != generation) {
                // The launch ended between the look and the claim, and this is a piece
                // of the next one (published after work_): it is run and counted for
                // that launch. Nothing of ours is pending, since our launch ended.
                (*work_)(next);
                count_done(1, claimed_count);
                return;
            }
            count = claimed_count;
            (*work_)(next);
            ++finished;
        }
        if (finished) count_done(finished, count);
    }

    void count_done(uint64_t finished, uint32_t count) {
        if (done_.fetch_add(finished, std::memory_order_acq_rel) + finished == count) {
            std::lock_guard<std::mutex> lk(m_);
            done_cv_.notify_one();
        }
    }

    // Spins for up to kSpinMicroseconds until ready() holds; false if it never did.
    template <class Ready>
    static bool spin_until(Ready ready) {
        auto start = std::chrono::steady_clock::now();
        for (unsigned i = 1;; ++i) {
            if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            if (i % 64 == 0 &&
                std::chrono::steady_clock::now() - start > std::chrono::microseconds(kSpinMicroseconds))
                return false;
        }
    }

    uint32_t current() const { return generation_of(ticket_.load(std::memory_order_acquire)); }

    void loop() {
        uint32_t seen = 0;
        while (true) {
            // Launches tend to come in runs (the kernels of one frame, frame after
            // frame): a worker that just finished watches for the next one a little
            // while before it sleeps, since waking a sleeping thread takes tens of
            // microseconds.
            if (!spin_until([&] { return current() != seen; })) {
                std::unique_lock<std::mutex> lk(m_);
                ++sleeping_;
                cv_.wait(lk, [&] { return current() != seen; });
                --sleeping_;
            }
            seen = current();
            drain(seen);
        }
    }

    static inline Pool *current_ = nullptr;
    size_t workers_ = 0;
    std::mutex launch_mutex_, m_;
    std::condition_variable cv_, done_cv_;
    const std::function<void(uint64_t)> *work_ = nullptr;
    uint32_t generation_ = 0;  // guarded by m_
    // The ticket and the count of pieces done each on a cache line of its own: claims,
    // completions and the members beside them would otherwise take the line from one
    // another's cores (about half of what the pool spent on a launch in 8 pieces).
    alignas(64) std::atomic<uint64_t> ticket_{0};
    alignas(64) std::atomic<uint64_t> done_{0};
    char done_line_rest_[64 - sizeof(std::atomic<uint64_t>)];
    size_t sleeping_ = 0;  // workers waiting on cv_, guarded by m_
    static constexpr long kSpinMicroseconds = 100;
};

// ---------------------------------------------------------------- checks

const KernelEntry &entry_of(nb::handle capsule) {
    auto *e = (const KernelEntry *)PyCapsule_GetPointer(capsule.ptr(), kCapsuleName);
    if (!e) throw nb::python_error();
    return *e;
}

void read_dims(const KernelEntry &e, nb::handle value, const char *what, unsigned int out[3]) {
    if (!PyTuple_Check(value.ptr()) || PyTuple_GET_SIZE(value.ptr()) < 1 || PyTuple_GET_SIZE(value.ptr()) > 3)
        raise(PyExc_TypeError, "kernel '%s': %s must be a tuple of 1 to 3 ints, got %.200s", e.name, what,
              tp_name(value));
    out[0] = out[1] = out[2] = 1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value.ptr()); ++i) {
        PyObject *item = PyTuple_GET_ITEM(value.ptr(), i);
        if (!PyLong_Check(item) || PyBool_Check(item))
            raise(PyExc_TypeError, "kernel '%s': %s dimensions must be ints, got %.200s", e.name, what,
                  Py_TYPE(item)->tp_name);
        long long v = PyLong_AsLongLong(item);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        if (v < 1 || v > 0x7fffffffLL)
            raise(PyExc_ValueError, "kernel '%s': %s dimension %zd is %lld; it must be between 1 and 2**31 - 1",
                  e.name, what, i, v);
        out[i] = (unsigned int)v;
    }
}

void check_geometry(const KernelEntry &e, const Geometry &g) {
    const unsigned long long threads = (unsigned long long)g.block[0] * g.block[1] * g.block[2];
    if (g.block[0] > 1024 || g.block[1] > 1024 || g.block[2] > 64 || threads > 1024)
        raise(PyExc_ValueError, "kernel '%s': block (%u, %u, %u) exceeds 1024 threads or (1024, 1024, 64)",
              e.name, g.block[0], g.block[1], g.block[2]);
    if (g.grid[1] > 65535 || g.grid[2] > 65535)
        raise(PyExc_ValueError, "kernel '%s': grid (%u, %u, %u) exceeds 65535 blocks in y or z", e.name,
              g.grid[0], g.grid[1], g.grid[2]);
    // The host build computes thread indices as int (see kernel_host.hpp). A GPU
    // would run a wider grid, but a kernel's int index would wrap there too.
    for (int d = 0; d < 3; ++d)
        if ((uint64_t)g.grid[d] * g.block[d] > (uint64_t)1 << 31)
            raise(PyExc_ValueError,
                  "kernel '%s': grid (%u, %u, %u) of blocks (%u, %u, %u) has thread indices past 2**31 - 1",
                  e.name, g.grid[0], g.grid[1], g.grid[2], g.block[0], g.block[1], g.block[2]);
    // So that the launcher's counts of rows and threads cannot wrap; the host would
    // take years over such a grid anyway.
    const unsigned __int128 all_threads = (unsigned __int128)((uint64_t)g.grid[0] * g.block[0]) *
                                          ((uint64_t)g.grid[1] * g.block[1]) * ((uint64_t)g.grid[2] * g.block[2]);
    if (all_threads >> 62)
        raise(PyExc_ValueError, "kernel '%s': grid (%u, %u, %u) of blocks (%u, %u, %u) has more threads than the "
              "host device runs", e.name, g.grid[0], g.grid[1], g.grid[2], g.block[0], g.block[1], g.block[2]);
}

struct Element_info {
    char format;
    Py_ssize_t itemsize;
    const char *dtype;
};

Element_info element_info(Element el) {
    switch (el) {
    case Element::Float32: return {'f', 4, "float32"};
    case Element::UInt8: return {'B', 1, "uint8"};
    case Element::Int32: return {'i', 4, "int32"};
    case Element::UInt16: return {'H', 2, "uint16"};
    case Element::UInt32: return {'I', 4, "uint32"};
    default: return {'?', 0, "?"};
    }
}

nb::object array_type, float32_type;

class Buffers {
public:
    ~Buffers() {
        for (auto &v : views_) PyBuffer_Release(&v);
    }
    void *acquire(const KernelEntry &e, int index, const host::Param &p, nb::handle arg) {
        if (!array_type.is_valid() || Py_TYPE(arg.ptr()) != (PyTypeObject *)array_type.ptr())
            raise(PyExc_TypeError, "kernel '%s': argument %d (%s) must be a device array, got %.200s", e.name,
                  index, p.name, tp_name(arg));
        Element_info info = element_info(p.element);
        nb::object inner = arg.attr("_array");
        Py_buffer view;
        int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (p.is_const ? 0 : PyBUF_WRITABLE);
        if (PyObject_GetBuffer(inner.ptr(), &view, flags) < 0) {
            PyErr_Clear();
            raise(PyExc_TypeError, "kernel '%s': argument %d (%s) must be a C-contiguous%s %s array", e.name,
                  index, p.name, p.is_const ? "" : " writable", info.dtype);
        }
        views_.push_back(view);
        index_.push_back(index);
        const char *fmt = view.format ? view.format : "B";
        size_t n = strlen(fmt);
        char code = n ? fmt[n - 1] : 'B';
        bool native = n == 1 || (n == 2 && (fmt[0] == '@' || fmt[0] == '=' || fmt[0] == '<'));
        if (!native || code != info.format || view.itemsize != info.itemsize)
            raise(PyExc_TypeError, "kernel '%s': argument %d (%s) must be a %s array, got format '%s'", e.name,
                  index, p.name, info.dtype, fmt);
        // A GPU faults on a load that is not aligned to its element size.
        if ((uintptr_t)view.buf % (uintptr_t)info.itemsize != 0)
            raise(PyExc_ValueError, "kernel '%s': argument %d (%s) is not aligned to its %zd-byte elements",
                  e.name, index, p.name, info.itemsize);
        return view.buf;
    }

    // The host build lets the compiler rely on a kernel's __restrict__ for all the
    // threads it runs, so memory that one such argument reaches and another one
    // writes would give undefined results; the GPU makes the same promise to its
    // read-only cache. Refused.
    void check_overlaps(const KernelEntry &e) const {
        for (size_t i = 0; i < views_.size(); ++i)
            for (size_t j = i + 1; j < views_.size(); ++j) {
                const host::Param &p = e.params[index_[i]], &q = e.params[index_[j]];
                if (!(p.is_restrict || q.is_restrict) || (p.is_const && q.is_const)) continue;
                const char *a = (const char *)views_[i].buf, *b = (const char *)views_[j].buf;
                if (views_[i].len > 0 && views_[j].len > 0 && a < b + views_[j].len && b < a + views_[i].len)
                    raise(PyExc_ValueError,
                          "kernel '%s': arguments %d (%s) and %d (%s) share memory, but the kernel declares "
                          "them __restrict__",
                          e.name, index_[i], p.name, index_[j], q.name);
            }
    }

private:
    std::vector<Py_buffer> views_;
    std::vector<int> index_;
};

// ---------------------------------------------------------------- instruction sets

const char *const kIsaNames[] = {"base", "sse4.1", "avx2", "avx512"};
constexpr int kIsaCount = sizeof kIsaNames / sizeof kIsaNames[0];

Isa cpu_isa() {
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx2"))
        return Isa::Avx512;
    if (__builtin_cpu_supports("avx2")) return Isa::Avx2;
    if (__builtin_cpu_supports("sse4.1")) return Isa::Sse41;
#endif
    return Isa::Base;
}

// The widest instruction set the kernels' runners may use: the CPU's, unless a lower
// one was asked for (to compare the runners, or to keep to one on a CPU where wide
// gathers are slow). Never above the CPU's, which would crash.
const Isa kCpuIsa = cpu_isa();
std::atomic<Isa> chosen_isa{kCpuIsa};

nb::object set_isa(Call &c) {
    Py_ssize_t size = 0;
    const char *name = PyUnicode_AsUTF8AndSize(c[0].ptr(), &size);
    if (!name) throw nb::python_error();
    int level = -1;
    for (int i = 0; i < kIsaCount; ++i)
        if (strcmp(name, kIsaNames[i]) == 0 && (size_t)size == strlen(kIsaNames[i])) level = i;
    if (level < 0) {
        std::string choices;
        for (int i = 0; i < kIsaCount; ++i) choices += std::string(i ? ", '" : "'") + kIsaNames[i] + "'";
        raise(PyExc_ValueError, "unknown instruction set '%s': choose one of %s", name, choices.c_str());
    }
    chosen_isa = std::min((Isa)level, kCpuIsa);
    return nb::str(kIsaNames[(int)chosen_isa.load()]);
}

nb::object get_isa(Call &) { return nb::str(kIsaNames[(int)chosen_isa.load()]); }

// ---------------------------------------------------------------- kernel costs

// Work below this in a chunk is not worth the claiming and counting of one more.
constexpr double kMinChunkNs = 5000.0;

// Each kernel's recent cost per thread in ns (0 until it has run), read and written
// with the GIL held, as launches are.
double &kernel_cost(const KernelEntry &e) {
    static std::unordered_map<const KernelEntry *, double> *costs =
        new std::unordered_map<const KernelEntry *, double>();
    return (*costs)[&e];
}

// ---------------------------------------------------------------- functions

nb::dict &registry() {
    static nb::dict *d = new nb::dict();
    return *d;
}

nb::object register_kernel(Call &c) {
    const KernelEntry &e = entry_of(c[0]);
    nb::str name(e.name);
    if (registry().contains(name)) {
        const KernelEntry &old = entry_of(registry()[name]);
        if (old.code_size != e.code_size || memcmp(old.code, e.code, e.code_size) != 0)
            raise(PyExc_RuntimeError, "two different kernels are named '%s'", e.name);
        return nb::none();
    }
    registry()[name] = c[0];
    return nb::none();
}

nb::object lookup(Call &c) {
    PyObject *v = PyDict_GetItemWithError(registry().ptr(), c[0].ptr());
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return v ? nb::borrow(v) : nb::none();
}

nb::object entry_code(Call &c) {
    const KernelEntry &e = entry_of(c[0]);
    return nb::str(e.code, e.code_size);
}

nb::object set_types(Call &c) {
    array_type = nb::borrow(c[0]);
    float32_type = nb::borrow(c[1]);
    return nb::none();
}

nb::object launch(Call &c) {
    const KernelEntry &e = entry_of(c[0]);
    Geometry g;
    read_dims(e, c[1], "grid", g.grid);
    read_dims(e, c[2], "block", g.block);
    check_geometry(e, g);
    nb::handle args = c[3];
    if (!PyTuple_Check(args.ptr()))
        raise(PyExc_TypeError, "kernel '%s': args must be a tuple, got %.200s", e.name, tp_name(args));
    Py_ssize_t given = PyTuple_GET_SIZE(args.ptr());
    if (given != e.param_count)
        raise(PyExc_TypeError, "kernel '%s' takes %d arguments (%zd given)", e.name, e.param_count, given);

    std::vector<Arg> values(e.param_count);
    Buffers buffers;
    for (int i = 0; i < e.param_count; ++i) {
        const host::Param &p = e.params[i];
        nb::handle arg = PyTuple_GET_ITEM(args.ptr(), i);
        switch (p.kind) {
        case ParamKind::Pointer:
            values[i].p = buffers.acquire(e, i, p, arg);
            break;
        case ParamKind::Int: {
            if (!PyLong_CheckExact(arg.ptr()))
                raise(PyExc_TypeError, "kernel '%s': argument %d (%s) must be a Python int, got %.200s", e.name,
                      i, p.name, tp_name(arg));
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(arg.ptr(), &overflow);
            if (v == -1 && PyErr_Occurred()) throw nb::python_error();
            if (overflow || v < INT32_MIN || v > INT32_MAX)
                raise(PyExc_OverflowError, "kernel '%s': argument %d (%s) does not fit a 32-bit int", e.name, i,
                      p.name);
            values[i].i = (int)v;
            break;
        }
        case ParamKind::Float: {
            if (!float32_type.is_valid() || Py_TYPE(arg.ptr()) != (PyTypeObject *)float32_type.ptr())
                raise(PyExc_TypeError, "kernel '%s': argument %d (%s) must be a float32 scalar, got %.200s",
                      e.name, i, p.name, tp_name(arg));
            double d = PyFloat_AsDouble(arg.ptr());
            if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
            values[i].f = (float)d;
            break;
        }
        }
    }

    buffers.check_overlaps(e);

    // The launch is shared out in rows of threads, not whole blocks: a small grid
    // (nine 32 x 32 blocks for a 96 x 96 image) would otherwise leave cores idle, or
    // one core with two blocks while the others wait. The counts cannot wrap (checked
    // with the geometry).
    const uint64_t blocks = (uint64_t)g.grid[0] * g.grid[1] * g.grid[2];
    const uint64_t rows = blocks * g.block[1] * g.block[2];
    // Threads the kernel's first test sends home cost nothing: a 32 x 32 block over an
    // 8 x 8 image is 64 threads of work.
    const uint64_t threads = std::min(e.live_threads(g, values.data()), rows * g.block[0]);
    Pool &pool = Pool::instance();
    // Enough chunks to balance uneven rows, few enough to keep scheduling cheap: each
    // is claimed and counted through memory all the workers share, which costs more
    // than a hundred threads of a simple kernel (a 32 x 32 image in 64 one-row chunks
    // took twice as long as in 8).
    uint64_t chunks = std::min<uint64_t>({rows, pool.size() * 8, Pool::kMaxPieces, threads / 128});
    // A launch whose work is known to be small (from this kernel's earlier launches) is
    // split once per core rather than eight times: a 64 x 64 colour conversion took
    // 7-8 us in 32 chunks and 4 us in 8. Never fewer than one chunk per core, so that a
    // wrong guess (the same kernel with a wider filter) still spreads over all of them.
    double &ns_per_thread = kernel_cost(e);
    if (ns_per_thread > 0 && chunks > pool.size()) {
        const double chunk_ns = ns_per_thread * (double)threads / (double)chunks;
        if (chunk_ns < kMinChunkNs)
            chunks = std::max<uint64_t>(pool.size(), (uint64_t)(ns_per_thread * (double)threads / kMinChunkNs));
    }
    // Below a thousand threads the work is over before the pool would have split it.
    if (threads < 1024) chunks = 1;
    const Arg *a = values.data();
    const Isa isa = chosen_isa.load(std::memory_order_relaxed);
    const auto start = std::chrono::steady_clock::now();
    Py_BEGIN_ALLOW_THREADS
    if (chunks <= 1) {
        e.run(g, a, 0, rows, isa);
    } else {
        std::function<void(uint64_t)> work = [&](uint64_t i) {
            e.run(g, a, (uint64_t)((unsigned __int128)rows * i / chunks),
                  (uint64_t)((unsigned __int128)rows * (i + 1) / chunks), isa);
        };
        pool.run(chunks, work);
    }
    Py_END_ALLOW_THREADS
    // The cost of a thread, as the time of this launch times the cores it kept busy (an
    // upper bound: waits count too), averaged over the kernel's recent launches.
    if (threads > 0) {
        const double ns = (double)std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now() - start).count();
        const double sample = ns * (double)std::min<uint64_t>(std::max<uint64_t>(chunks, 1), pool.size()) /
                              (double)threads;
        ns_per_thread = ns_per_thread > 0 ? 0.75 * ns_per_thread + 0.25 * sample : sample;
    }
    return nb::none();
}

// ---------------------------------------------------------------- copies

// Copies the NumPy array `source` (any strides, negative ones included) into the
// C-contiguous NumPy array `target` of the same shape and element type, in bands of
// the first axis spread over the pool: the host device's counterpart of the copy
// kernel CuPy runs for a contiguous copy or a channel reversal.
nb::object copy_into(Call &c) {
    Py_buffer src, dst;
    if (PyObject_GetBuffer(c[0].ptr(), &dst, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE) < 0)
        throw nb::python_error();
    if (PyObject_GetBuffer(c[1].ptr(), &src, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
        PyBuffer_Release(&dst);
        throw nb::python_error();
    }
    struct Release {
        Py_buffer *a, *b;
        ~Release() {
            PyBuffer_Release(a);
            PyBuffer_Release(b);
        }
    } release{&src, &dst};
    const char *sf = src.format ? src.format : "B", *df = dst.format ? dst.format : "B";
    bool same = src.ndim == dst.ndim && src.itemsize == dst.itemsize && strcmp(sf, df) == 0 && src.ndim >= 1;
    for (int i = 0; same && i < src.ndim; ++i) same = src.shape[i] == dst.shape[i];
    if (!same) raise(PyExc_ValueError, "copy_into: the arrays differ in shape or element type");
    if (dst.len == 0) return nb::none();

    const int ndim = src.ndim;
    const Py_ssize_t item = src.itemsize, rows = src.shape[0];
    const Py_ssize_t row_bytes = dst.len / rows;
    const Py_ssize_t *shape = src.shape, *strides = src.strides;
    char *const from = (char *)src.buf, *const to = (char *)dst.buf;
    // One band of rows: the index of the remaining axes is counted like an odometer.
    auto band = [&](Py_ssize_t first, Py_ssize_t last) {
        std::vector<Py_ssize_t> index(ndim, 0);
        for (Py_ssize_t r = first; r < last; ++r) {
            char *out = to + r * row_bytes;
            const char *row = from + r * strides[0];
            if (ndim == 1) {
                memcpy(out, row, item);
                continue;
            }
            const Py_ssize_t inner = shape[ndim - 1], step = strides[ndim - 1];
            if (ndim == 3 && item == 4 && inner == 3) {
                // An image of three 4-byte channels (a channel reversal, mostly): each
                // pixel's three values copied directly, not through the odometer.
                const Py_ssize_t across = strides[1];
                for (Py_ssize_t j = 0; j < shape[1]; ++j, out += 12) {
                    const char *p = row + j * across;
                    memcpy(out, p, 4);
                    memcpy(out + 4, p + step, 4);
                    memcpy(out + 8, p + 2 * step, 4);
                }
                continue;
            }
            std::fill(index.begin(), index.end(), 0);
            while (true) {
                const char *p = row;
                for (int d = 1; d < ndim - 1; ++d) p += index[d] * strides[d];
                switch (item) {
                case 4:
                    for (Py_ssize_t k = 0; k < inner; ++k, out += 4) memcpy(out, p + k * step, 4);
                    break;
                case 1:
                    for (Py_ssize_t k = 0; k < inner; ++k, out += 1) *out = p[k * step];
                    break;
                default:
                    for (Py_ssize_t k = 0; k < inner; ++k, out += item) memcpy(out, p + k * step, item);
                }
                int d = ndim - 2;
                for (; d >= 1; --d) {
                    if (++index[d] < shape[d]) break;
                    index[d] = 0;
                }
                if (d < 1) break;
            }
        }
    };
    Pool &pool = Pool::instance();
    const uint64_t pieces = std::min<uint64_t>({(uint64_t)rows, pool.size() * 4, Pool::kMaxPieces});
    Py_BEGIN_ALLOW_THREADS
    if (pieces <= 1) {
        band(0, rows);
    } else {
        std::function<void(uint64_t)> work = [&](uint64_t i) {
            band((Py_ssize_t)(rows * i / pieces), (Py_ssize_t)(rows * (i + 1) / pieces));
        };
        pool.run(pieces, work);
    }
    Py_END_ALLOW_THREADS
    return nb::none();
}

// The address of the first element of a NumPy array (or any buffer), as
// __array_interface__ gives it, without building that dictionary.
nb::object address(Call &c) {
    Py_buffer view;
    if (PyObject_GetBuffer(c[0].ptr(), &view, PyBUF_STRIDES) < 0) throw nb::python_error();
    const uintptr_t at = (uintptr_t)view.buf;
    PyBuffer_Release(&view);
    return nb::steal(PyLong_FromSize_t(at));
}

void exec(Module &m) {
    m.def("address", address, {Param("array")}, "The address of an array's first element.");
    m.def("copy_into", copy_into, {Param("target"), Param("source")},
          "Copy a NumPy array into a C-contiguous one of the same shape and type, on all cores.");
    m.def("register", register_kernel, {Param("entry")}, "Make a kernel's CPU build launchable by name.");
    m.def("lookup", lookup, {Param("name", T::Str)}, "The registered kernel of that name, or None.");
    m.def("code", entry_code, {Param("entry")}, "The source text a kernel was built from.");
    m.def("set_types", set_types, {Param("ndarray"), Param("float32")},
          "Tell the launcher the device array type and the float32 scalar type.");
    m.def("set_isa", set_isa, {Param("name", T::Str)},
          "Keep kernel runs to an instruction set ('base', 'sse4.1', 'avx2' or 'avx512', or the CPU's if lower); "
          "returns the one now used.");
    m.def("isa", get_isa, {}, "The instruction set kernel runs use.");
    nb::list names;
    for (const char *name : kIsaNames) names.append(nb::str(name));
    m.set("ISA_NAMES", nb::tuple(names));
    m.def("launch", launch, {Param("entry"), Param("grid"), Param("block"), Param("args")},
          "Run a registered kernel over a grid of blocks.");
}

}  // namespace

KORBANE_MODULE(_launch, exec)
