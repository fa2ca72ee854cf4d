extern "C" __global__ void yuv420p_to_ycbcr444_bilinear_kernel(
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

    // Each chroma sample sits on the top-left pixel of its 2 x 2 block, so a pixel
    // lies on a sample (even coordinate) or halfway to the next one (odd). Integer
    // halving keeps this exact at any width, where x / 2.0f would not be.
    int src_x = x >> 1;
    int src_y = y >> 1;
    float dx = (x & 1) ? 0.5f : 0.0f;
    float dy = (y & 1) ? 0.5f : 0.0f;

    // Sizes are even (checked by the launching function). The last chroma column and
    // row blend with themselves, so no read leaves the plane.
    int image_size = width * height;
    int width_half = width >> 1;
    int image_size_quarter = image_size >> 2;
    int next_x_index = min(src_x + 1, width_half - 1);
    int next_y_index = min(src_y + 1, (height >> 1) - 1);

    int row = image_size + src_y * width_half;
    int next_row = image_size + next_y_index * width_half;
    int uv_index = row + src_x;
    int uv_index_next_x = row + next_x_index;
    int uv_index_next_y = next_row + src_x;
    int uv_index_next_xy = next_row + next_x_index;

    float w00 = (1.0f - dx) * (1.0f - dy);
    float w10 = dx * (1.0f - dy);
    float w01 = (1.0f - dx) * dy;
    float w11 = dx * dy;

    float U = w00 * src[uv_index] + w10 * src[uv_index_next_x]
            + w01 * src[uv_index_next_y] + w11 * src[uv_index_next_xy];
    float V = w00 * src[uv_index + image_size_quarter] + w10 * src[uv_index_next_x + image_size_quarter]
            + w01 * src[uv_index_next_y + image_size_quarter] + w11 * src[uv_index_next_xy + image_size_quarter];

    int idx = (y * width + x) * 3;
    dst[idx] = src[y * width + x];
    dst[idx + 1] = U;
    dst[idx + 2] = V;
}
