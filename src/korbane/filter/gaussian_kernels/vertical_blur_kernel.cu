// Vertical pass of the separable Gaussian blur over a dense (height, width, 3)
// float image: taps beyond the top and bottom edges read the edge pixel, the sum
// is divided by the sum of the weights used (when it is positive), and the result
// is clamped to [0, 1].
//
// The clamp is fmaxf(0, fminf(1, v)), NaN giving 1, written as comparisons: one
// instruction each on either target, where fminf is a library call on the CPU.
extern "C" __global__ void vertical_blur_kernel(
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
    const int stride = width * 3;
    const float* column = input + x * 3;
    float s0 = 0.0f;
    float s1 = 0.0f;
    float s2 = 0.0f;
    float kernel_sum = 0.0f;
#pragma unroll
    for (int k = -radius; k <= radius; k++) {
        int py = min(max(y + k, 0), height - 1);
        float w = kernel[k + radius];
        const float* p = column + py * stride;
        kernel_sum += w;
        s0 += p[0] * w;
        s1 += p[1] * w;
        s2 += p[2] * w;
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
    s0 = s0 < 1.0f ? s0 : 1.0f;
    s1 = s1 < 1.0f ? s1 : 1.0f;
    s2 = s2 < 1.0f ? s2 : 1.0f;
    out[0] = s0 > 0.0f ? s0 : 0.0f;
    out[1] = s1 > 0.0f ? s1 : 0.0f;
    out[2] = s2 > 0.0f ? s2 : 0.0f;
}
