// The bicubic resampling kernels: bicubic_kernel resizes, bicubic_affine_kernel warps.
#include "korbane/core.hpp"

using namespace korbane;

KORBANE_KERNEL(bicubic_kernel);
KORBANE_KERNEL(bicubic_affine_kernel);

static void exec(Module &m) {
    m.bind_device();
    m.kernel(KORBANE_KERNEL_ENTRY(bicubic_kernel));
    m.kernel(KORBANE_KERNEL_ENTRY(bicubic_affine_kernel));
}

KORBANE_MODULE(bicubic, exec)
