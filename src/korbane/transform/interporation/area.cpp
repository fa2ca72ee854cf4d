// The area resampling kernels: area_kernel resizes, area_affine_kernel warps.
#include "korbane/core.hpp"

using namespace korbane;

KORBANE_KERNEL(area_kernel);
KORBANE_KERNEL(area_affine_kernel);

static void exec(Module &m) {
    m.bind_device();
    m.kernel(KORBANE_KERNEL_ENTRY(area_kernel));
    m.kernel(KORBANE_KERNEL_ENTRY(area_affine_kernel));
}

KORBANE_MODULE(area, exec)
