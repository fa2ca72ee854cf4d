extern "C" __global__ void yuv420p_to_ycbcr444_nearest_kernel(
    const float* __restrict__ src,
    float* __restrict__ dst,
    int width,
    int height)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) {
        return;
    }

    // I420: the Y plane, then U and V at a quarter of its size each; the launching
    // function ensures even sizes, so halving is a shift and the planes are exact.
    int image_size = width * height;
    int src_x = x >> 1;
    int src_y = y >> 1;
    int uv_index = image_size + src_y * (width >> 1) + src_x;
    float U = src[uv_index];
    float V = src[uv_index + (image_size >> 2)];

    // Luma from the legal span 64..940 (of 1023) to 0..1, clamped.
    float Y = src[y * width + x];
    Y = fmaxf(0.0f, fminf(1.0f, (Y - 64.0f / 1023.0f) * (1023.0f / (940.0f - 64.0f))));

    int idx = (y * width + x) * 3;
    dst[idx] = Y;
    dst[idx + 1] = U;
    dst[idx + 2] = V;
}
