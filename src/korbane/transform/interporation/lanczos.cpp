// The lanczos resampling kernels: lanczos_kernel resizes, lanczos_affine_kernel warps.
#include "korbane/core.hpp"

using namespace korbane;

KORBANE_KERNEL(lanczos_kernel);
KORBANE_KERNEL(lanczos_affine_kernel);

static void exec(Module &m) {
    m.bind_device();
    m.kernel(KORBANE_KERNEL_ENTRY(lanczos_kernel));
    m.kernel(KORBANE_KERNEL_ENTRY(lanczos_affine_kernel));
}

KORBANE_MODULE(lanczos, exec)
