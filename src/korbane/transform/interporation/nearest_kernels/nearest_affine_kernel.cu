extern "C" __global__ void nearest_affine_kernel(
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
    bool inside = src_x >= 0.0f && src_x <= (float)(input_width - 1)
               && src_y >= 0.0f && src_y <= (float)(input_height - 1);
    if (!inside) {
        dst[0] = 0.0f;
        dst[1] = 0.0f;
        dst[2] = 0.0f;
        return;
    }

    // Inside the image the coordinates are finite and small, so the casts are
    // safe; rounding is half up.
    int sx = min((int)floorf(src_x + 0.5f), input_width - 1);
    int sy = min((int)floorf(src_y + 0.5f), input_height - 1);

    const float* src = input + (sy * input_width + sx) * 3;
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
}
