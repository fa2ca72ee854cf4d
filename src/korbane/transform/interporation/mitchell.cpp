// The mitchell resampling kernels: mitchell_kernel resizes, mitchell_affine_kernel warps.
#include "korbane/core.hpp"

using namespace korbane;

KORBANE_KERNEL(mitchell_kernel);
KORBANE_KERNEL(mitchell_affine_kernel);

static void exec(Module &m) {
    m.bind_device();
    m.kernel(KORBANE_KERNEL_ENTRY(mitchell_kernel));
    m.kernel(KORBANE_KERNEL_ENTRY(mitchell_affine_kernel));
}

KORBANE_MODULE(mitchell, exec)
