extern "C" __global__ void bilinear_kernel(
    const float* __restrict__ input,
    float* __restrict__ output,
    const int input_width,
    const int input_height,
    const int output_width,
    const int output_height,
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

    // Pixel centres of input and output line up.
    float src_x = (x + 0.5f) * input_width / output_width - 0.5f;
    float src_y = (y + 0.5f) * input_height / output_height - 0.5f;

    float fx0 = floorf(src_x);
    float fy0 = floorf(src_y);
    float tx = src_x - fx0;
    float ty = src_y - fy0;

    // Taps beyond the image repeat its edge pixels.
    int x0 = (int)fx0;
    int y0 = (int)fy0;
    int xa = min(max(x0, 0), input_width - 1);
    int xb = min(max(x0 + 1, 0), input_width - 1);
    int ya = min(max(y0, 0), input_height - 1);
    int yb = min(max(y0 + 1, 0), input_height - 1);

    const float* row_a = input + ya * input_width * channels;
    const float* row_b = input + yb * input_width * channels;
    float* dst = output + (y * output_width + x) * channels;
    const float* a0 = row_a + xa * channels;
    const float* a1 = row_a + xb * channels;
    const float* b0 = row_b + xa * channels;
    const float* b1 = row_b + xb * channels;
    for (int c = 0; c < channels; c++) {
        float top = a0[c] * (1.0f - tx) + a1[c] * tx;
        float bottom = b0[c] * (1.0f - tx) + b1[c] * tx;
        float v = top * (1.0f - ty) + bottom * ty;
        // What resize returns: NaN as 0, every value clamped to [0, 1].
        float below_one = v < 1.0f ? v : 1.0f;
        dst[c] = v > 0.0f ? below_one : 0.0f;
    }
}
