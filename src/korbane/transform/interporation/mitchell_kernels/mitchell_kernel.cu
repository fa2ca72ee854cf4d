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

extern "C" __global__ void mitchell_kernel(
    const float* __restrict__ input,
    float* __restrict__ output,
    const int input_height,
    const int input_width,
    const int output_height,
    const int output_width,
    const int channels,
    const float B,
    const float C)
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

    int x1 = (int)floorf(src_x - 1.0f);
    int y1 = (int)floorf(src_y - 1.0f);

    // The taps of each axis and their weights, once per pixel. Taps outside the
    // image are dropped rather than replaced by edge pixels (dividing by the weight
    // sum renormalises the ones left), and so are taps at distance 2 or more.
    // A dropped tap is still read, at an index clamped into the image, and its
    // product is then masked to +0: no branch per tap, and a NaN or inf there
    // never reaches the sums. Masks are all ones (keep) or zero (drop).
    int keep_x[4];
    int keep_y[4];
    float wx[4];
    float wy[4];
    int col[4];
    int row[4];
#pragma unroll
    for (int k = 0; k < 4; k++) {
        int ix = x1 + k;
        float dx = fabsf(src_x - ix);
        keep_x[k] = -((ix >= 0) & (ix < input_width) & (dx < 2.0f));
        wx[k] = mitchell_weight(dx, B, C);
        col[k] = min(max(ix, 0), input_width - 1) * channels;
        int iy = y1 + k;
        float dy = fabsf(src_y - iy);
        keep_y[k] = -((iy >= 0) & (iy < input_height) & (dy < 2.0f));
        wy[k] = mitchell_weight(dy, B, C);
        row[k] = min(max(iy, 0), input_height - 1) * input_width * channels;
    }

    // The channel loop is innermost, so each 2-D weight is formed once; every
    // channel still sums its taps in the same order, row by row.
    int served = min(channels, 4);
    float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float weight_sum = 0.0f;
#pragma unroll
    for (int j = 0; j < 4; j++) {
        const float* line = input + row[j];
#pragma unroll
        for (int k = 0; k < 4; k++) {
            int keep = keep_x[k] & keep_y[j];
            float weight = wx[k] * wy[j];
            const float* px = line + col[k];
#pragma unroll
            for (int c = 0; c < 4; c++) {
                if (c < served) {
                    float term = px[c] * weight;
                    sum[c] += __int_as_float(__float_as_int(term) & keep);
                }
            }
            weight_sum += keep != 0 ? weight : 0.0f;
        }
    }

    // What resize returns: NaN as 0, every value clamped to [0, 1].
    int base = (y * output_width + x) * channels;
#pragma unroll
    for (int c = 0; c < 4; c++) {
        if (c < served) {
            float q = sum[c] / weight_sum;
            float v = weight_sum > 0.0f ? q : 0.0f;
            float below_one = v < 1.0f ? v : 1.0f;
            output[base + c] = v > 0.0f ? below_one : 0.0f;
        }
    }
    // The filter serves at most four channels; any further ones are zeroed so
    // the (uninitialised) output never leaks stale memory.
    for (int c = served; c < channels; c++) {
        output[base + c] = 0.0f;
    }
}
