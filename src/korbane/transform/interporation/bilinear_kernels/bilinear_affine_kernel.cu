extern "C" __global__ void bilinear_affine_kernel(
    const float* __restrict__ input,
    float* __restrict__ output,
    const float* __restrict__ matrix,
    const int input_height,
    const int input_width,
    const int output_height,
    const int output_width)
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

    float fx0 = floorf(src_x);
    float fy0 = floorf(src_y);
    float tx = src_x - fx0;
    float ty = src_y - fy0;

    // On the last row or column the second tap repeats the edge (with weight 0).
    int xa = (int)fx0;
    int ya = (int)fy0;
    int xb = min(xa + 1, input_width - 1);
    int yb = min(ya + 1, input_height - 1);

    const float* row_a = input + ya * input_width * 3;
    const float* row_b = input + yb * input_width * 3;
    for (int c = 0; c < 3; c++) {
        float top = row_a[xa * 3 + c] * (1.0f - tx) + row_a[xb * 3 + c] * tx;
        float bottom = row_b[xa * 3 + c] * (1.0f - tx) + row_b[xb * 3 + c] * tx;
        dst[c] = top * (1.0f - ty) + bottom * ty;
    }
}
