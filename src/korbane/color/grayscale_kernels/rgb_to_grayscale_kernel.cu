extern "C" __global__ void rgb_to_grayscale_kernel(
    const float* __restrict__ rgb,
    float* __restrict__ gray,
    int width,
    int height)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) {
        return;
    }

    int idx = (y * width + x) * 3;
    float r = rgb[idx];
    float g = rgb[idx + 1];
    float b = rgb[idx + 2];

    // Rec.709 luma; the weights add up to 1, so 0..1 stays 0..1.
    float gray_val = 0.2126f * r + 0.7152f * g + 0.0722f * b;

    gray[idx] = gray_val;
    gray[idx + 1] = gray_val;
    gray[idx + 2] = gray_val;
}
