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
    int inside = (src_x >= 0.0f) & (src_x <= (float)(input_width - 1))
               & (src_y >= 0.0f) & (src_y <= (float)(input_height - 1));
    // A pixel outside samples the input at its position held to the image (NaN at 0)
    // and writes 0 instead: no branch, so that the host build runs a row of threads as
    // SIMD lanes.
    float sx = src_x >= 0.0f ? src_x : 0.0f;
    float sy = src_y >= 0.0f ? src_y : 0.0f;
    sx = sx <= (float)(input_width - 1) ? sx : (float)(input_width - 1);
    sy = sy <= (float)(input_height - 1) ? sy : (float)(input_height - 1);

    float fx0 = floorf(sx);
    float fy0 = floorf(sy);
    float tx = sx - fx0;
    float ty = sy - fy0;

    // On the last row or column the second tap repeats the edge (with weight 0).
    int xa = (int)fx0;
    int ya = (int)fy0;
    int xb = min(xa + 1, input_width - 1);
    int yb = min(ya + 1, input_height - 1);

    // Taps indexed from `input` itself, which the host compiler gathers into lanes.
    int a0 = (ya * input_width + xa) * 3;
    int a1 = (ya * input_width + xb) * 3;
    int b0 = (yb * input_width + xa) * 3;
    int b1 = (yb * input_width + xb) * 3;
#pragma unroll
    for (int c = 0; c < 3; c++) {
        float top = input[a0 + c] * (1.0f - tx) + input[a1 + c] * tx;
        float bottom = input[b0 + c] * (1.0f - tx) + input[b1 + c] * tx;
        float v = top * (1.0f - ty) + bottom * ty;
        dst[c] = inside ? v : 0.0f;
    }
}
