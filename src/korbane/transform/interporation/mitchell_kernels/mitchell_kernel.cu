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

    // Pixel centres of input and output line up.
    float src_x = (x + 0.5f) * input_width / output_width - 0.5f;
    float src_y = (y + 0.5f) * input_height / output_height - 0.5f;

    int x1 = (int)floorf(src_x - 1.0f);
    int y1 = (int)floorf(src_y - 1.0f);

    int served = min(channels, 4);
    float result[4] = {0.0f, 0.0f, 0.0f, 0.0f};

#pragma unroll
    for (int c = 0; c < served; c++) {
        float sum = 0.0f;
        float weight_sum = 0.0f;
        // Taps outside the image are dropped rather than replaced by edge
        // pixels; dividing by the weight sum renormalises the ones left.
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
                sum += input[(iy * input_width + ix) * channels + c] * weight;
                weight_sum += weight;
            }
        }
        result[c] = weight_sum > 0.0f ? sum / weight_sum : 0.0f;
    }

    int base = (y * output_width + x) * channels;
    for (int c = 0; c < served; c++) {
        output[base + c] = result[c];
    }
    // The filter serves at most four channels; any further ones are zeroed so
    // the (uninitialised) output never leaks stale memory.
    for (int c = served; c < channels; c++) {
        output[base + c] = 0.0f;
    }
}
