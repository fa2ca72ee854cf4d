extern "C" __global__ void ycbcr_to_rgb_kernel(
    const float* __restrict__ ycbcr,
    float* __restrict__ rgb,
    int width,
    int height)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) {
        return;
    }

    int idx = (y * width + x) * 3;
    float luma = ycbcr[idx];
    float cb = ycbcr[idx + 1] - 0.5f;
    float cr = ycbcr[idx + 2] - 0.5f;

    // Inverse of the Rec.709 full-range matrix, coefficients to four decimals.
    float R = luma + 1.5748f * cr;
    float G = luma - 0.1873f * cb - 0.4681f * cr;
    float B = luma + 1.8556f * cb;

    rgb[idx] = R;
    rgb[idx + 1] = G;
    rgb[idx + 2] = B;
}
