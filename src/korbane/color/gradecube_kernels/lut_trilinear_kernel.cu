extern "C" __global__ void lut_trilinear_kernel(
    const float* __restrict__ frame_rgb,
    const float* __restrict__ lut,
    float* __restrict__ result,
    int height,
    int width,
    int N)
{
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    int idy = blockIdx.y * blockDim.y + threadIdx.y;
    if (idx >= width || idy >= height) {
        return;
    }

    // A LUT without cells gives 0, and nothing is read (the clamps below would give
    // negative indexes). The test is the same for every thread of a launch, so no warp
    // parts ways over it (and the host build runs each way as a loop of its own).
    if (N < 1) {
        float* none = result + (idy * width + idx) * 3;
        none[0] = 0.0f;
        none[1] = 0.0f;
        none[2] = 0.0f;
        return;
    }

    int frame_rgb_index = (idy * width + idx) * 3;
    float r = frame_rgb[frame_rgb_index + 0] * (N - 1);
    float g = frame_rgb[frame_rgb_index + 1] * (N - 1);
    float b = frame_rgb[frame_rgb_index + 2] * (N - 1);

    // The lower corner is clamped in float before the conversion, so NaN and
    // infinities pick a cell inside the LUT on every target; the ratios are left
    // unclamped so that inputs outside 0..1 extrapolate from the outer cells. A LUT of
    // one cell per axis has no second plane: both corners are that cell.
    float top = (float)max(N - 2, 0);
    int step = min(N - 1, 1);
    int r_low = (int)fminf(fmaxf(r, 0.0f), top);
    int g_low = (int)fminf(fmaxf(g, 0.0f), top);
    int b_low = (int)fminf(fmaxf(b, 0.0f), top);
    int r_high = r_low + step;
    int g_high = g_low + step;
    int b_high = b_low + step;

    float r_ratio = r - r_low;
    float g_ratio = g - g_low;
    float b_ratio = b - b_low;

    for (int channel = 0; channel < 3; channel++) {
        float c000 = lut[((r_low * N + g_low) * N + b_low) * 3 + channel];
        float c001 = lut[((r_low * N + g_low) * N + b_high) * 3 + channel];
        float c010 = lut[((r_low * N + g_high) * N + b_low) * 3 + channel];
        float c011 = lut[((r_low * N + g_high) * N + b_high) * 3 + channel];
        float c100 = lut[((r_high * N + g_low) * N + b_low) * 3 + channel];
        float c101 = lut[((r_high * N + g_low) * N + b_high) * 3 + channel];
        float c110 = lut[((r_high * N + g_high) * N + b_low) * 3 + channel];
        float c111 = lut[((r_high * N + g_high) * N + b_high) * 3 + channel];

        float c00 = c000 * (1 - r_ratio) + c100 * r_ratio;
        float c01 = c001 * (1 - r_ratio) + c101 * r_ratio;
        float c10 = c010 * (1 - r_ratio) + c110 * r_ratio;
        float c11 = c011 * (1 - r_ratio) + c111 * r_ratio;

        float c0 = c00 * (1 - g_ratio) + c10 * g_ratio;
        float c1 = c01 * (1 - g_ratio) + c11 * g_ratio;

        float c = c0 * (1 - b_ratio) + c1 * b_ratio;
        result[frame_rgb_index + channel] = c;
    }
}
