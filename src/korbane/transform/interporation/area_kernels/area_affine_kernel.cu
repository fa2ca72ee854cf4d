extern "C" __global__ void area_affine_kernel(
    const float* __restrict__ input,
    float* __restrict__ output,
    const float* __restrict__ matrix,
    const int input_height,
    const int input_width,
    const int output_height,
    const int output_width)
{
    unsigned int ox = blockIdx.x * blockDim.x + threadIdx.x;
    unsigned int oy = blockIdx.y * blockDim.y + threadIdx.y;
    if (ox >= (unsigned int)output_width || oy >= (unsigned int)output_height) {
        return;
    }

    const float m0 = matrix[0];
    const float m1 = matrix[1];
    const float m2 = matrix[2];
    const float m3 = matrix[3];
    const float m4 = matrix[4];
    const float m5 = matrix[5];

    // The footprint is centred on the output pixel's centre and sized by the
    // inverse matrix's row lengths. Its edges pick the pixels read, so they are
    // rounded operation by operation, never fused into multiply-adds (which NVRTC
    // would do), to pick the same pixels on every target.
    const float px = (float)ox + 0.5f;
    const float py = (float)oy + 0.5f;
    float center_x = __fadd_rn(__fadd_rn(__fmul_rn(m0, px), __fmul_rn(m1, py)), m2);
    float center_y = __fadd_rn(__fadd_rn(__fmul_rn(m3, px), __fmul_rn(m4, py)), m5);

    float scale_x = sqrtf(__fadd_rn(__fmul_rn(m0, m0), __fmul_rn(m1, m1)));
    float scale_y = sqrtf(__fadd_rn(__fmul_rn(m3, m3), __fmul_rn(m4, m4)));
    // An extreme shrink (entries above about 1.8e19) overflows the squares; the
    // length is then taken of the entries scaled by 2^-64 and scaled back, both
    // exact, so the footprint stays where it is instead of becoming infinite.
    if (isinf(scale_x)) {
        const float a = __fmul_rn(m0, 5.42101086e-20f);
        const float b = __fmul_rn(m1, 5.42101086e-20f);
        scale_x = __fmul_rn(sqrtf(__fadd_rn(__fmul_rn(a, a), __fmul_rn(b, b))), 1.84467441e19f);
    }
    if (isinf(scale_y)) {
        const float a = __fmul_rn(m3, 5.42101086e-20f);
        const float b = __fmul_rn(m4, 5.42101086e-20f);
        scale_y = __fmul_rn(sqrtf(__fadd_rn(__fmul_rn(a, a), __fmul_rn(b, b))), 1.84467441e19f);
    }
    float half_width = __fmul_rn(0.5f, scale_x);
    float half_height = __fmul_rn(0.5f, scale_y);

    float left = __fadd_rn(center_x, -half_width);
    float right = __fadd_rn(center_x, half_width);
    float top = __fadd_rn(center_y, -half_height);
    float bottom = __fadd_rn(center_y, half_height);

    // Clamped in float before the cast: a singular matrix gives NaN or inf
    // edges, whose conversion is undefined (and differs by target). The edge
    // weights below use the clamped edges too: an edge far outside the image
    // makes the border pixel's weight its overhang, and unclamped, two such
    // weights multiply to infinity, and the mean to inf / inf = NaN.
    left = fminf(fmaxf(left, -1.0e8f), 1.0e8f);
    right = fminf(fmaxf(right, -1.0e8f), 1.0e8f);
    top = fminf(fmaxf(top, -1.0e8f), 1.0e8f);
    bottom = fminf(fmaxf(bottom, -1.0e8f), 1.0e8f);
    int ix0 = max(0, (int)floorf(left));
    int ix1 = min(input_width, (int)ceilf(right));
    int iy0 = max(0, (int)floorf(top));
    int iy1 = min(input_height, (int)ceilf(bottom));

    int base = (oy * output_width + ox) * 3;
    if (ix0 >= input_width || ix1 <= 0 || iy0 >= input_height || iy1 <= 0) {
        output[base + 0] = 0.0f;
        output[base + 1] = 0.0f;
        output[base + 2] = 0.0f;
        return;
    }

    // The channel loop is innermost; every channel sums its taps in the same order.
    float sum0 = 0.0f;
    float sum1 = 0.0f;
    float sum2 = 0.0f;
    float total_weight = 0.0f;
    for (int sy = iy0; sy < iy1; sy++) {
        float wy = 1.0f;
        if (sy == iy0) {
            wy = 1.0f - (top - sy);
        }
        if (sy == iy1 - 1) {
            wy = 1.0f - (sy + 1 - bottom);
        }
        const float* row = input + sy * input_width * 3;
        for (int sx = ix0; sx < ix1; sx++) {
            float wx = 1.0f;
            if (sx == ix0) {
                wx = 1.0f - (left - sx);
            }
            if (sx == ix1 - 1) {
                wx = 1.0f - (sx + 1 - right);
            }
            const float* px = row + sx * 3;
            sum0 += px[0] * wx * wy;
            sum1 += px[1] * wx * wy;
            sum2 += px[2] * wx * wy;
            total_weight += wx * wy;
        }
    }
    bool any = total_weight > 0.0f;
    output[base + 0] = any ? sum0 / total_weight : 0.0f;
    output[base + 1] = any ? sum1 / total_weight : 0.0f;
    output[base + 2] = any ? sum2 / total_weight : 0.0f;
}
