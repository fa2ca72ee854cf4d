// Horizontal pass of the separable Gaussian blur over a dense (height, width, 3)
// float image: taps beyond the left and right edges read the edge pixel, and the
// sum is divided by the sum of the weights used (when it is positive).
extern "C" __global__ void horizontal_blur_kernel(
    const float* __restrict__ input,
    float* __restrict__ output,
    const float* __restrict__ kernel,
    const int height,
    const int width,
    const int kernel_size)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) {
        return;
    }

    // host build: specialise kernel_size = 3, 5, 7, 9, 11, 13, 15, 21, 31
    const int radius = kernel_size / 2;
    const int row = y * width;
    float s0 = 0.0f;
    float s1 = 0.0f;
    float s2 = 0.0f;
    float kernel_sum = 0.0f;
    // The taps are indexed from `input` itself: the host compiler gathers a row of
    // threads' taps into SIMD lanes from an index, not from a pointer per thread.
#pragma unroll
    for (int k = -radius; k <= radius; k++) {
        int px = (row + min(max(x + k, 0), width - 1)) * 3;
        float w = kernel[k + radius];
        kernel_sum += w;
        s0 += input[px] * w;
        s1 += input[px + 1] * w;
        s2 += input[px + 2] * w;
    }
    // The sum decides whether to divide. CuPy compiles with flush-to-zero, under which
    // a subnormal sum is zero; flushed here too (once, not per tap), it divides on
    // neither target.
    kernel_sum = __fadd_rn(kernel_sum, 0.0f);
    if (kernel_sum > 0.0f) {
        s0 /= kernel_sum;
        s1 /= kernel_sum;
        s2 /= kernel_sum;
    }

    float* out = output + (y * width + x) * 3;
    out[0] = s0;
    out[1] = s1;
    out[2] = s2;
}
