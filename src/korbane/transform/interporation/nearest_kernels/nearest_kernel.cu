extern "C" __global__ void nearest_kernel(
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

    // Centre-aligned sampling: the nearest source pixel to
    // (x + 0.5) * in / out - 0.5 is floor((x + 0.5) * in / out). The second form
    // has no subtract-then-add rounding, so exact ties resolve the same way on
    // every target.
    int sx = (int)floorf((x + 0.5f) * input_width / output_width);
    int sy = (int)floorf((y + 0.5f) * input_height / output_height);
    sx = min(max(sx, 0), input_width - 1);
    sy = min(max(sy, 0), input_height - 1);

    const float* src = input + (sy * input_width + sx) * channels;
    float* dst = output + (y * output_width + x) * channels;
    for (int c = 0; c < channels; c++) {
        // What resize returns: NaN as 0, every value clamped to [0, 1].
        float v = src[c];
        float below_one = v < 1.0f ? v : 1.0f;
        dst[c] = v > 0.0f ? below_one : 0.0f;
    }
}
