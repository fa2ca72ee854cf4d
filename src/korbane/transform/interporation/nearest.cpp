// The nearest resampling kernels: nearest_kernel resizes, nearest_affine_kernel warps.
#include "korbane/core.hpp"

using namespace korbane;

KORBANE_KERNEL(nearest_kernel);
KORBANE_KERNEL(nearest_affine_kernel);

static void exec(Module &m) {
    m.bind_device();
    m.kernel(KORBANE_KERNEL_ENTRY(nearest_kernel));
    m.kernel(KORBANE_KERNEL_ENTRY(nearest_affine_kernel));
}

KORBANE_MODULE(nearest, exec)
