#define LANCZOS_PI 3.14159265358979f
// Largest window served; the per-axis weight caches hold 2 * LANCZOS_MAX_A taps.
#define LANCZOS_MAX_A 4

// sinc(x) * sinc(x / a) for |x| < a, 0 elsewhere. The zeros and the peak are
// returned exactly rather than through sinf (which is not exactly 0 at
// multiples of pi), so sampling at whole-pixel positions copies the source.
extern "C" __device__ float lanczos_weight(float x, float a)
{
    float ax = fabsf(x);
    if (ax < 1.0e-6f) {
        return 1.0f;
    }
    if (ax >= a || ax == floorf(ax)) {
        return 0.0f;
    }
    float px = LANCZOS_PI * ax;
    return a * sinf(px) * sinf(px / a) / (px * px);
}

extern "C" __global__ void lanczos_affine_kernel(
    const float* __restrict__ input,
    float* __restrict__ output,
    const float* __restrict__ matrix,
    const int input_height,
    const int input_width,
    const int output_height,
    const int output_width,
    const int A)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= output_width || y >= output_height) {
        return;
    }

    // An input without rows or columns has no taps: the pixel is 0, and nothing is
    // read (the clamps below would give index -1). The test is the same for every
    // thread of a launch, so no warp parts ways over it (and the host build runs each
    // way as a loop of its own).
    if (input_width < 1 || input_height < 1) {
        float* none = output + (y * output_width + x) * 3;
        none[0] = 0.0f;
        none[1] = 0.0f;
        none[2] = 0.0f;
        return;
    }

    // Rounded operation by operation, never fused into multiply-adds (which NVRTC
    // would do): the coordinate picks pixels, and must pick the same ones on every target.
    const float fx = (float)x;
    const float fy = (float)y;
    float src_x = __fadd_rn(__fadd_rn(__fmul_rn(matrix[0], fx), __fmul_rn(matrix[1], fy)), matrix[2]);
    float src_y = __fadd_rn(__fadd_rn(__fmul_rn(matrix[3], fx), __fmul_rn(matrix[4], fy)), matrix[5]);

    float* dst = output + (y * output_width + x) * 3;
    // Written as a positive test so that NaN coordinates count as outside.
    bool inside = src_x >= 0.0f && src_x <= (float)(input_width - 1)
               && src_y >= 0.0f && src_y <= (float)(input_height - 1);
    if (!inside) {
        dst[0] = 0.0f;
        dst[1] = 0.0f;
        dst[2] = 0.0f;
        return;
    }

    // The window is bounded so the weight caches below cannot overflow.
    int win = min(max(A, 1), LANCZOS_MAX_A);
    float fa = (float)win;
    int x0 = (int)floorf(src_x) - win + 1;
    int y0 = (int)floorf(src_y) - win + 1;

    // Taps beyond the image repeat its edge pixels; each axis's weights are
    // renormalised to sum 1 so that flat regions stay flat.
    float wx[2 * LANCZOS_MAX_A];
    float wy[2 * LANCZOS_MAX_A];
    int ix[2 * LANCZOS_MAX_A];
    int iy[2 * LANCZOS_MAX_A];
    float sum_x = 0.0f;
    float sum_y = 0.0f;
    for (int k = 0; k < 2 * win; k++) {
        wx[k] = lanczos_weight(src_x - (x0 + k), fa);
        wy[k] = lanczos_weight(src_y - (y0 + k), fa);
        ix[k] = min(max(x0 + k, 0), input_width - 1);
        iy[k] = min(max(y0 + k, 0), input_height - 1);
        sum_x += wx[k];
        sum_y += wy[k];
    }
    for (int k = 0; k < 2 * win; k++) {
        wx[k] = sum_x > 0.0f ? wx[k] / sum_x : 0.0f;
        wy[k] = sum_y > 0.0f ? wy[k] / sum_y : 0.0f;
    }

    // The channel loop is innermost; every channel sums its taps in the same order.
    // Zero-weight taps add nothing and must not pull in a NaN.
    float sum0 = 0.0f;
    float sum1 = 0.0f;
    float sum2 = 0.0f;
    for (int j = 0; j < 2 * win; j++) {
        if (wy[j] == 0.0f) {
            continue;
        }
        const float* row = input + iy[j] * input_width * 3;
        float row0 = 0.0f;
        float row1 = 0.0f;
        float row2 = 0.0f;
        for (int k = 0; k < 2 * win; k++) {
            if (wx[k] == 0.0f) {
                continue;
            }
            const float* px = row + ix[k] * 3;
            row0 += px[0] * wx[k];
            row1 += px[1] * wx[k];
            row2 += px[2] * wx[k];
        }
        sum0 += row0 * wy[j];
        sum1 += row1 * wy[j];
        sum2 += row2 * wy[j];
    }
    dst[0] = sum0;
    dst[1] = sum1;
    dst[2] = sum2;
}
