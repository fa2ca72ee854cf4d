extern "C" __global__ void rgb_to_ycbcr_kernel(
    const float* __restrict__ rgb,
    float* __restrict__ ycbcr,
    int width,
    int height)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) {
        return;
    }

    // Out-of-range RGB would give chroma beyond 0..1, so each value is clipped to
    // 0..1 first, as a clip of the array would: a compare keeps NaN (and -0.0) as
    // they are, where fminf and fmaxf would not.
    int idx = (y * width + x) * 3;
    float r = rgb[idx];
    float g = rgb[idx + 1];
    float b = rgb[idx + 2];
    // Two plain selects each: a nested conditional becomes branches on the host.
    float r_top = r > 1.0f ? 1.0f : r;
    float g_top = g > 1.0f ? 1.0f : g;
    float b_top = b > 1.0f ? 1.0f : b;
    r = r < 0.0f ? 0.0f : r_top;
    g = g < 0.0f ? 0.0f : g_top;
    b = b < 0.0f ? 0.0f : b_top;

    // Rec.709 luma; the chroma divisors 2 * (1 - Kb) and 2 * (1 - Kr) bring
    // B - Y and R - Y to +-0.5, centred on 0.5.
    float Y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
    float Cb = (b - Y) / 1.8556f + 0.5f;
    float Cr = (r - Y) / 1.5748f + 0.5f;

    ycbcr[idx] = Y;
    ycbcr[idx + 1] = Cb;
    ycbcr[idx + 2] = Cr;
}
