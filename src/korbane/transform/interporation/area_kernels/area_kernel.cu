extern "C" __global__ void area_kernel(
    const float* __restrict__ input,
    float* __restrict__ output,
    const int input_width,
    const int input_height,
    const int new_width,
    const int new_height,
    const int channels)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= new_width || y >= new_height) {
        return;
    }

    float x_ratio = (float)input_width / new_width;
    float y_ratio = (float)input_height / new_height;

    // The output pixel's footprint in source coordinates.
    float left = x * x_ratio;
    float right = (x + 1) * x_ratio;
    float top = y * y_ratio;
    float bottom = (y + 1) * y_ratio;

    int x_start = (int)floorf(left);
    int x_end = (int)ceilf(right);
    int y_start = (int)floorf(top);
    int y_end = (int)ceilf(bottom);
    x_start = max(0, x_start);
    y_start = max(0, y_start);
    x_end = min(input_width, x_end);
    y_end = min(input_height, y_end);

    // The overlap weights are formed once per source pixel, the channel loop
    // innermost in groups of up to four channels held in registers; every channel
    // still sums its taps in the same order, row by row.
    float* dst = output + (y * new_width + x) * channels;
    for (int c0 = 0; c0 < channels; c0 += 4) {
        int n = min(channels - c0, 4);
        float weighted_sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        float weight_sum = 0.0f;
        for (int sy = y_start; sy < y_end; sy++) {
            float wy = fminf(bottom, (float)(sy + 1)) - fmaxf(top, (float)sy);
            const float* row = input + sy * input_width * channels + c0;
            for (int sx = x_start; sx < x_end; sx++) {
                float wx = fminf(right, (float)(sx + 1)) - fmaxf(left, (float)sx);
                float weight = wx * wy;
                const float* px = row + sx * channels;
#pragma unroll
                for (int c = 0; c < 4; c++) {
                    if (c < n) {
                        weighted_sum[c] += px[c] * weight;
                    }
                }
                weight_sum += weight;
            }
        }
        // What resize returns: NaN as 0, every value clamped to [0, 1].
#pragma unroll
        for (int c = 0; c < 4; c++) {
            if (c < n) {
                float v = weight_sum > 0.0f ? weighted_sum[c] / weight_sum : 0.0f;
                float below_one = v < 1.0f ? v : 1.0f;
                dst[c0 + c] = v > 0.0f ? below_one : 0.0f;
            }
        }
    }
}
