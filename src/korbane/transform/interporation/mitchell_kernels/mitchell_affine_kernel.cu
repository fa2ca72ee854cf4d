extern "C" __device__ float mitchell_weight(float x, float B, float C)
{
    float ax = fabsf(x);
    if (ax < 1.0f) {
        return ((12.0f - 9.0f * B - 6.0f * C) * ax * ax * ax
                + (-18.0f + 12.0f * B + 6.0f * C) * ax * ax
                + (6.0f - 2.0f * B)) / 6.0f;
    }
    if (ax < 2.0f) {
        return ((-B - 6.0f * C) * ax * ax * ax
                + (6.0f * B + 30.0f * C) * ax * ax
                + (-12.0f * B - 48.0f * C) * ax
                + (8.0f * B + 24.0f * C)) / 6.0f;
    }
    return 0.0f;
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

    float result[4] = {0.0f, 0.0f, 0.0f, 0.0f};

#pragma unroll
    for (int c = 0; c < 3; c++) {
        float sum = 0.0f;
        float weight_sum = 0.0f;
        for (int iy = max(0, y1); iy < min(input_height, y1 + 4); iy++) {
            float dy = fabsf(src_y - iy);
            if (dy >= 2.0f) {
                continue;
            }
            float wy = mitchell_weight(dy, B, C);
            for (int ix = max(0, x1); ix < min(input_width, x1 + 4); ix++) {
                float dx = fabsf(src_x - ix);
                if (dx >= 2.0f) {
                    continue;
                }
                float weight = mitchell_weight(dx, B, C) * wy;
                sum += input[(iy * input_width + ix) * 3 + c] * weight;
                weight_sum += weight;
            }
        }
        result[c] = weight_sum > 0.0f ? sum / weight_sum : 0.0f;
    }

    output[base + 0] = result[0];
    output[base + 1] = result[1];
    output[base + 2] = result[2];
}
