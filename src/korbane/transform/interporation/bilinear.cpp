// The bilinear resampling kernels: bilinear_kernel resizes, bilinear_affine_kernel warps.
#include "korbane/core.hpp"

using namespace korbane;

KORBANE_KERNEL(bilinear_kernel);
KORBANE_KERNEL(bilinear_affine_kernel);

static void exec(Module &m) {
    m.bind_device();
    m.kernel(KORBANE_KERNEL_ENTRY(bilinear_kernel));
    m.kernel(KORBANE_KERNEL_ENTRY(bilinear_affine_kernel));
}

KORBANE_MODULE(bilinear, exec)
