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

extern "C" __global__ void lanczos_kernel(
    const float* __restrict__ input,
    float* __restrict__ output,
    const int input_width,
    const int input_height,
    const int output_width,
    const int output_height,
    const int a,
    const int channels)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= output_width || y >= output_height) {
        return;
    }

    // The window is bounded so the weight caches below cannot overflow.
    int win = min(max(a, 1), LANCZOS_MAX_A);
    float fa = (float)win;

    // Pixel centres of input and output line up.
    float src_x = (x + 0.5f) * input_width / output_width - 0.5f;
    float src_y = (y + 0.5f) * input_height / output_height - 0.5f;
    int x0 = (int)floorf(src_x) - win + 1;
    int y0 = (int)floorf(src_y) - win + 1;

    // Taps outside the image are dropped and the remaining weights of each axis
    // renormalised to sum 1 (the 2-D weights are products of the two axes).
    float wx[2 * LANCZOS_MAX_A];
    float wy[2 * LANCZOS_MAX_A];
    float sum_x = 0.0f;
    float sum_y = 0.0f;
    for (int k = 0; k < 2 * win; k++) {
        int ix = x0 + k;
        int iy = y0 + k;
        wx[k] = (ix >= 0 && ix < input_width) ? lanczos_weight(src_x - ix, fa) : 0.0f;
        wy[k] = (iy >= 0 && iy < input_height) ? lanczos_weight(src_y - iy, fa) : 0.0f;
        sum_x += wx[k];
        sum_y += wy[k];
    }
    for (int k = 0; k < 2 * win; k++) {
        wx[k] = sum_x > 0.0f ? wx[k] / sum_x : 0.0f;
        wy[k] = sum_y > 0.0f ? wy[k] / sum_y : 0.0f;
    }

    float* dst = output + (y * output_width + x) * channels;
    for (int c = 0; c < channels; c++) {
        float sum = 0.0f;
        for (int j = 0; j < 2 * win; j++) {
            // Zero-weight taps (outside the image, or at a zero of the filter)
            // are skipped: they add nothing, and must not pull in a NaN.
            if (wy[j] == 0.0f) {
                continue;
            }
            const float* row = input + (y0 + j) * input_width * channels + c;
            float row_sum = 0.0f;
            for (int k = 0; k < 2 * win; k++) {
                if (wx[k] == 0.0f) {
                    continue;
                }
                row_sum += row[(x0 + k) * channels] * wx[k];
            }
            sum += row_sum * wy[j];
        }
        dst[c] = sum;
    }
}
