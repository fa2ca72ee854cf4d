extern "C" __device__ float mitchell_weight(float x, float B, float C)
{
    // Both pieces are computed and one chosen by plain selects, rather than branched
    // to: the same values, and the host compiler can then evaluate a pixel's weights
    // side by side. The division comes after the choice, so there is still one.
    float ax = fabsf(x);
    float inner = (12.0f - 9.0f * B - 6.0f * C) * ax * ax * ax
                + (-18.0f + 12.0f * B + 6.0f * C) * ax * ax
                + (6.0f - 2.0f * B);
    float outer = (-B - 6.0f * C) * ax * ax * ax
                + (6.0f * B + 30.0f * C) * ax * ax
                + (-12.0f * B - 48.0f * C) * ax
                + (8.0f * B + 24.0f * C);
    float piece = ax < 1.0f ? inner : outer;
    float weight = piece / 6.0f;
    return ax < 2.0f ? weight : 0.0f;
}

extern "C" __global__ void mitchell_affine_kernel(
    const float* __restrict__ input,
    float* __restrict__ output,
    const float* __restrict__ matrix,
    const int input_height,
    const int input_width,
    const int output_height,
    const int output_width,
    const float B,
    const float C)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= output_width || y >= output_height) {
        return;
    }

    // Rounded operation by operation, never fused into multiply-adds (which NVRTC
    // would do): the coordinate picks pixels, and must pick the same ones on every target.
    const float fx = (float)x;
    const float fy = (float)y;
    float src_x = __fadd_rn(__fadd_rn(__fmul_rn(matrix[0], fx), __fmul_rn(matrix[1], fy)), matrix[2]);
    float src_y = __fadd_rn(__fadd_rn(__fmul_rn(matrix[3], fx), __fmul_rn(matrix[4], fy)), matrix[5]);

    // Clamped in float before the cast: a singular matrix gives NaN or inf
    // here, and the conversion of those is undefined (and differs by target).
    int x1 = (int)floorf(fminf(fmaxf(src_x - 1.0f, -1.0e8f), 1.0e8f));
    int y1 = (int)floorf(fminf(fmaxf(src_y - 1.0f, -1.0e8f), 1.0e8f));

    int base = (y * output_width + x) * 3;
    if (src_x < 1 || src_x >= input_width - 2 || src_y < 1 || src_y >= input_height - 2) {
        output[base + 0] = 0.0f;
        output[base + 1] = 0.0f;
        output[base + 2] = 0.0f;
        return;
    }

    // The taps of each axis and their weights, once per pixel (taps at distance 2 or
    // more are skipped); the channel loop is innermost, and every channel sums its
    // taps in the same order, row by row.
    bool use_x[4];
    bool use_y[4];
    float wx[4];
    float wy[4];
#pragma unroll
    for (int k = 0; k < 4; k++) {
        int ix = x1 + k;
        float dx = fabsf(src_x - ix);
        use_x[k] = ix >= 0 && ix < input_width && dx < 2.0f;
        wx[k] = use_x[k] ? mitchell_weight(dx, B, C) : 0.0f;
        int iy = y1 + k;
        float dy = fabsf(src_y - iy);
        use_y[k] = iy >= 0 && iy < input_height && dy < 2.0f;
        wy[k] = use_y[k] ? mitchell_weight(dy, B, C) : 0.0f;
    }

    float sum0 = 0.0f;
    float sum1 = 0.0f;
    float sum2 = 0.0f;
    float weight_sum = 0.0f;
#pragma unroll
    for (int j = 0; j < 4; j++) {
        if (!use_y[j]) {
            continue;
        }
        const float* row = input + (y1 + j) * input_width * 3;
#pragma unroll
        for (int k = 0; k < 4; k++) {
            if (!use_x[k]) {
                continue;
            }
            float weight = wx[k] * wy[j];
            const float* px = row + (x1 + k) * 3;
            sum0 += px[0] * weight;
            sum1 += px[1] * weight;
            sum2 += px[2] * weight;
            weight_sum += weight;
        }
    }

    bool any = weight_sum > 0.0f;
    output[base + 0] = any ? sum0 / weight_sum : 0.0f;
    output[base + 1] = any ? sum1 / weight_sum : 0.0f;
    output[base + 2] = any ? sum2 / weight_sum : 0.0f;
}
