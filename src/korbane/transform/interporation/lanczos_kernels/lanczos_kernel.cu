#define LANCZOS_PI 3.14159265358979f
// Largest window served; the per-axis weight caches hold 2 * LANCZOS_MAX_A taps.
#define LANCZOS_MAX_A 4

// v where mask is all ones, +0 where it is 0. A select written with bits: the host
// compiler vectorises it across a row of threads even where the mask is the same for
// the whole row, as the vertical axis's are.
extern "C" __device__ float lanczos_masked(float v, int mask)
{
    return __int_as_float(__float_as_int(v) & mask);
}

// The weights of the 2 * win taps first, first + 1, ... of one axis (0 for taps
// outside 0 .. size - 1), in `weights`, whose further entries up to the largest
// window are 0: a fixed count, so that the loop unrolls and the weights stay in
// registers. Every tap's value is computed and the zeros chosen by masks, which
// branch on neither target. Consecutive taps lie one pixel apart, so the two sines of
// each weight follow from those of the first tap: sin(pi (d - k)) alternates sign,
// and sin(pi (d - k) / a) turns by a fixed angle each step. That is three sines and
// cosines per axis instead of two per tap; the step's sine and cosine (sin_s, cos_s
// of pi / win) are the same for both axes and are passed in.
extern "C" __device__ void lanczos_taps(float src, int first, int size, int win, float sin_s, float cos_s,
                                        float* weights)
{
    float fa = (float)win;
    float d = src - (float)first;
    float sin_pd = sinf(LANCZOS_PI * d);
    float theta = LANCZOS_PI * d / fa;
    float sin_t = sinf(theta);
    float cos_t = cosf(theta);
    float sign = 1.0f;
#pragma unroll
    for (int k = 0; k < 2 * LANCZOS_MAX_A; k++) {
        int i = first + k;
        float dk = d - (float)k;
        float ax = fabsf(dk);
        // The peak and the zeros are set exactly (the sines are not exactly 0 at
        // multiples of pi), so sampling at whole-pixel positions copies the source.
        float px = LANCZOS_PI * dk;
        float curve = fa * (sign * sin_pd) * sin_t / (px * px);
        int zero = (k >= 2 * win) | (i < 0) | (i >= size) | (ax >= fa) | ((ax >= 1.0e-6f) & (ax == floorf(ax)));
        int peak = -(int)(ax < 1.0e-6f);
        float w = __int_as_float((__float_as_int(1.0f) & peak) | (__float_as_int(curve) & ~peak));
        weights[k] = lanczos_masked(w, zero - 1);
        // next tap: d - k - 1
        float next_sin = sin_t * cos_s - cos_t * sin_s;
        cos_t = cos_t * cos_s + sin_t * sin_s;
        sin_t = next_sin;
        sign = -sign;
    }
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

    // An input without rows or columns has no taps: the pixel is 0, and nothing is
    // read (the clamps below would give index -1). The test is the same for every
    // thread of a launch, so no warp parts ways over it (and the host build runs each
    // way as a loop of its own).
    if (input_width < 1 || input_height < 1) {
        float* none = output + (y * output_width + x) * channels;
        for (int c = 0; c < channels; c++) {
            none[c] = 0.0f;
        }
        return;
    }

    // The window is bounded so the weight caches below cannot overflow.
    // host build: specialise a = 2, 3, 4
    int win = min(max(a, 1), LANCZOS_MAX_A);

    // Pixel centres of input and output line up.
    float src_x = (x + 0.5f) * input_width / output_width - 0.5f;
    float src_y = (y + 0.5f) * input_height / output_height - 0.5f;
    int x0 = (int)floorf(src_x) - win + 1;
    int y0 = (int)floorf(src_y) - win + 1;

    // Taps outside the image are dropped and the remaining weights of each axis
    // renormalised to sum 1 (the 2-D weights are products of the two axes).
    float wx[2 * LANCZOS_MAX_A];
    float wy[2 * LANCZOS_MAX_A];
    float step = LANCZOS_PI / (float)win;
    float sin_s = sinf(step);
    float cos_s = cosf(step);
    lanczos_taps(src_x, x0, input_width, win, sin_s, cos_s, wx);
    lanczos_taps(src_y, y0, input_height, win, sin_s, cos_s, wy);
    float sum_x = 0.0f;
    float sum_y = 0.0f;
#pragma unroll
    for (int k = 0; k < 2 * LANCZOS_MAX_A; k++) {
        sum_x += wx[k];
        sum_y += wy[k];
    }
#pragma unroll
    for (int k = 0; k < 2 * LANCZOS_MAX_A; k++) {
        wx[k] = lanczos_masked(wx[k] / sum_x, -(int)(sum_x > 0.0f));
        wy[k] = lanczos_masked(wy[k] / sum_y, -(int)(sum_y > 0.0f));
    }

    // Zero-weight taps (outside the image, or at a zero of the filter) add nothing,
    // and must not pull in a NaN: each is read at an index clamped into the image and
    // its product masked to +0. The loops run over the largest window, so that the
    // compiler can unroll them and keep the weights in registers; taps past the window
    // are left out by a test that is the same for every thread of the launch.
    float* dst = output + (y * output_width + x) * channels;
    int keep_x[2 * LANCZOS_MAX_A];
    int keep_y[2 * LANCZOS_MAX_A];
    int col[2 * LANCZOS_MAX_A];
    int row[2 * LANCZOS_MAX_A];
#pragma unroll
    for (int k = 0; k < 2 * LANCZOS_MAX_A; k++) {
        keep_x[k] = -(int)(wx[k] != 0.0f);
        keep_y[k] = -(int)(wy[k] != 0.0f);
        col[k] = min(max(x0 + k, 0), input_width - 1) * channels;
        row[k] = min(max(y0 + k, 0), input_height - 1) * input_width * channels;
    }
    for (int c0 = 0; c0 < channels; c0 += 4) {
        int n = min(channels - c0, 4);
        float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
#pragma unroll
        for (int j = 0; j < 2 * LANCZOS_MAX_A; j++) {
            if (j >= 2 * win) {
                break;
            }
            const float* line = input + row[j] + c0;
            float row_sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
#pragma unroll
            for (int k = 0; k < 2 * LANCZOS_MAX_A; k++) {
                if (k >= 2 * win) {
                    break;
                }
                const float* px = line + col[k];
#pragma unroll
                for (int c = 0; c < 4; c++) {
                    if (c < n) {
                        row_sum[c] += lanczos_masked(px[c] * wx[k], keep_x[k]);
                    }
                }
            }
#pragma unroll
            for (int c = 0; c < 4; c++) {
                sum[c] += lanczos_masked(row_sum[c] * wy[j], keep_y[j]);
            }
        }
        // What resize returns: NaN as 0, every value clamped to [0, 1].
#pragma unroll
        for (int c = 0; c < 4; c++) {
            if (c < n) {
                float v = sum[c];
                float below_one = v < 1.0f ? v : 1.0f;
                dst[c0 + c] = v > 0.0f ? below_one : 0.0f;
            }
        }
    }
}
