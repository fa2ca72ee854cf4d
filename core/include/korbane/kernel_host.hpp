// Host build of CUDA kernels.
//
// Every kernel's CUDA C++ source is compiled a second time as plain C++ so that the
// host device runs the very same text the GPU would. tools/kernelgen.py wraps a
// kernel file in a struct deriving from ThreadContext, which is where `blockIdx`,
// `threadIdx`, `blockDim` and `gridDim` live; this header supplies the rest of what
// CUDA C++ gives a kernel: the qualifiers, vector types and device math with CUDA's
// semantics.
#pragma once

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))

struct uint3 { unsigned int x, y, z; };
struct dim3 {
    unsigned int x = 1, y = 1, z = 1;
};

#define KORBANE_VEC2(T, N) \
    struct N##2 { T x, y; }; \
    inline N##2 make_##N##2(T x, T y) { return {x, y}; }
#define KORBANE_VEC3(T, N) \
    struct N##3 { T x, y, z; }; \
    inline N##3 make_##N##3(T x, T y, T z) { return {x, y, z}; }
#define KORBANE_VEC4(T, N) \
    struct N##4 { T x, y, z, w; }; \
    inline N##4 make_##N##4(T x, T y, T z, T w) { return {x, y, z, w}; }
KORBANE_VEC2(float, float) KORBANE_VEC4(float, float)
struct float3 { float x, y, z; };
inline float3 make_float3(float x, float y, float z) { return {x, y, z}; }
KORBANE_VEC2(int, int) KORBANE_VEC3(int, int) KORBANE_VEC4(int, int)
KORBANE_VEC2(unsigned char, uchar) KORBANE_VEC3(unsigned char, uchar) KORBANE_VEC4(unsigned char, uchar)
#undef KORBANE_VEC2
#undef KORBANE_VEC3
#undef KORBANE_VEC4

// CUDA's min/max: integer overloads compare as integers, floating ones ignore NaN.
inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned int min(unsigned int a, unsigned int b) { return a < b ? a : b; }
inline unsigned int max(unsigned int a, unsigned int b) { return a > b ? a : b; }
inline unsigned int min(int a, unsigned int b) { return min((unsigned int)a, b); }
inline unsigned int min(unsigned int a, int b) { return min(a, (unsigned int)b); }
inline unsigned int max(int a, unsigned int b) { return max((unsigned int)a, b); }
inline unsigned int max(unsigned int a, int b) { return max(a, (unsigned int)b); }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline long long max(long long a, long long b) { return a > b ? a : b; }
// fminf/fmaxf as compares and selects: the C library's are calls the compiler cannot
// inline (it must honour NaN), which costs more than the work in a small kernel.
// Same results as the library's, signed zeros included: a NaN operand is ignored, and
// of two equal operands the second is returned.
namespace korbane::host {
inline float fminf_inline(float a, float b) { return (a < b || b != b) ? a : b; }
inline float fmaxf_inline(float a, float b) { return (a > b || b != b) ? a : b; }
}  // namespace korbane::host
inline float min(float a, float b) { return korbane::host::fminf_inline(a, b); }
inline float max(float a, float b) { return korbane::host::fmaxf_inline(a, b); }
inline double min(double a, double b) { return fmin(a, b); }
inline double max(double a, double b) { return fmax(a, b); }

inline float __saturatef(float x) { return x >= 1.0f ? 1.0f : (x > 0.0f ? x : 0.0f); }
inline float __fdividef(float a, float b) { return a / b; }
inline float __expf(float x) { return expf(x); }
inline float __logf(float x) { return logf(x); }
inline float __powf(float a, float b) { return powf(a, b); }
inline float __sinf(float x) { return sinf(x); }
inline float __cosf(float x) { return cosf(x); }
inline float rsqrtf(float x) { return 1.0f / sqrtf(x); }
inline int __float_as_int(float x) { int i; __builtin_memcpy(&i, &x, sizeof i); return i; }
inline float __int_as_float(int i) { float x; __builtin_memcpy(&x, &i, sizeof x); return x; }

// Explicitly rounded single operations, never fused into a multiply-add. CuPy compiles
// kernels with flush-to-zero, under which these flush subnormal operands and results to
// a zero of the same sign; so do they here, so that both targets give the same bits.
inline float korbane_flush_subnormal(float x) { return fabsf(x) < 1.17549435e-38f ? copysignf(0.0f, x) : x; }
inline float __fmul_rn(float a, float b) {
    return korbane_flush_subnormal(korbane_flush_subnormal(a) * korbane_flush_subnormal(b));
}
inline float __fadd_rn(float a, float b) {
    return korbane_flush_subnormal(korbane_flush_subnormal(a) + korbane_flush_subnormal(b));
}

namespace korbane::host {

// A built-in index variable of the host build. CUDA's are unsigned, but signed
// ones let the compiler take a thread's index for a counter that never wraps (an
// unsigned sum may), which is what lets it keep per-row work out of the loop over a
// row's threads. The values are the same: the launcher keeps every index below
// 2**31, and tools/kernelgen.py accepts the variables only where they form an index.
struct Index3 {
    int x, y, z;
};

// What a kernel sees of its launch; the generated wrapper derives from it.
struct ThreadContext {
    Index3 threadIdx{0, 0, 0};
    Index3 blockIdx{0, 0, 0};
    Index3 blockDim{1, 1, 1};
    Index3 gridDim{1, 1, 1};
    static constexpr int warpSize = 32;

    // Found before the C library's by a kernel's unqualified calls (the kernel's
    // source is compiled inside a struct deriving from this one).
    static float fminf(float a, float b) { return fminf_inline(a, b); }
    static float fmaxf(float a, float b) { return fmaxf_inline(a, b); }
    // The C library's sinf and cosf, as functions the compiler may call once per lane
    // from a vectorised loop (OpenMP's declare simd; kernels are built with
    // -fopenmp-simd): each lane still gets the library's value. Inlined, they would be
    // the library calls again, and a loop calling those is not vectorised at all.
#pragma omp declare simd notinbranch
    __attribute__((noinline, const)) static float sinf(float x) { return ::sinf(x); }
#pragma omp declare simd notinbranch
    __attribute__((noinline, const)) static float cosf(float x) { return ::cosf(x); }
};

enum class ParamKind : uint8_t { Int, Float, Pointer };
enum class Element : uint8_t { None, Float32, UInt8, Int32, UInt16, UInt32 };

struct Param {
    ParamKind kind;
    Element element;  // pointee type of a pointer parameter
    bool is_const;    // pointee is only read
    const char *name;
    bool is_restrict;  // a pointer declared __restrict__: its memory is reached through no other
};

union Arg {
    void *p;
    int i;
    float f;
};

struct Geometry {
    unsigned int grid[3];
    unsigned int block[3];
};

// Runs rows [first, last) of the launch: a row is the blockDim.x threads of one
// (threadIdx.y, threadIdx.z) of one block, rows counted in panels of blocks side by
// side (see kPanelThreads), within a panel along x first, and the panels of a row of
// blocks one after the other. Kernels share nothing within a block (no shared memory
// or barriers), so a block's rows may run on different cores.
//
// `isa` is the widest instruction set the runner may use, which the launcher has found
// the CPU to have (or a lower one it was told to keep to). Every level gives the same
// bits: they differ in how many threads run as one vector and in how a gather is done.
enum class Isa : uint8_t { Base = 0, Sse41 = 1, Avx2 = 2, Avx512 = 3 };
// The AVX-512 runners' target: the subsets every AVX-512 CPU since Skylake-SP has, at
// the vector width of AVX2 (Clang takes no width in this attribute and picks its own).
#if defined(__clang__)
#define KORBANE_AVX512 "avx2,avx512f,avx512vl,avx512bw,avx512dq"
#else
#define KORBANE_AVX512 "avx2,avx512f,avx512vl,avx512bw,avx512dq,prefer-vector-width=256"
#endif
using RunBlocks = void (*)(const Geometry &, const Arg *, uint64_t first, uint64_t last, Isa isa);

struct KernelEntry {
    const char *name;
    const char *code;  // the exact source text, as published in `*_kernel_code`
    size_t code_size;
    const Param *params;
    int param_count;
    RunBlocks run;
    // The threads of a launch that pass the kernel's first test, which the host build
    // leaves out of the kernel (UINT64_MAX for a kernel without one: all of them).
    uint64_t (*live_threads)(const Geometry &, const Arg *);
};

// Threads across of a panel, the stretch of a row of blocks whose lines the block
// runners walk one after the other (see the generated runners). 512 threads of a
// float RGB kernel are 6 KiB of each line: long enough for the prefetchers to stream,
// short enough that the lines a panel's threads share stay in the cache.
constexpr unsigned int kPanelThreads = 512;

}  // namespace korbane::host
