extern "C" __global__ void ndi_uyvy422_to_ycbcr444_bilinear_kernel(
    const unsigned char* __restrict__ uyvy_data,
    unsigned char* __restrict__ yuv444_data,
    int height,
    int width)
{
    // The row of the block's first pixel, found before anything depends on the
    // thread: a host build, which runs a block's threads in a loop, divides once
    // per block instead of once per pixel.
    int first = blockIdx.x * blockDim.x;
    int block_row = first / max(width, 1);

    int idx = first + threadIdx.x;
    int total_pixels = height * width;
    if (idx >= total_pixels) {
        return;
    }

    // The pixel's row and column, as idx / width and idx % width: the block's row,
    // or the next one for a thread past a row end, or (in blocks longer than a
    // row) a division.
    int row = block_row;
    int col = idx - row * width;
    if (col >= width) {
        row += 1;
        col -= width;
        if (col >= width) {
            row = idx / width;
            col = idx - row * width;
        }
    }

    // Each pair of pixels is stored as U, Y0, V, Y1.
    int y_idx = row * width * 2 + col * 2 + 1;

    // Chroma position of this pixel in pair units, col / 2: its whole part, the
    // pixel's pair, is col >> 1, and its fraction, the weight of the next pair,
    // is exactly 0 or 1/2 (col / 2 in float is exact while the row is narrower
    // than 2^24 pixels, which the launching function ensures).
    int uv_x0 = col >> 1;
    // The last pair blends with itself, so no read leaves the row.
    int uv_x1 = min(uv_x0 + 1, width / 2 - 1);
    float weight = (col & 1) ? 0.5f : 0.0f;

    int uv_idx0 = row * width * 2 + uv_x0 * 4;
    int uv_idx1 = row * width * 2 + uv_x1 * 4;
    float u0 = (float)uyvy_data[uv_idx0];
    float v0 = (float)uyvy_data[uv_idx0 + 2];
    float u1 = (float)uyvy_data[uv_idx1];
    float v1 = (float)uyvy_data[uv_idx1 + 2];

    // Truncation, not rounding: the same bytes as the integer mean. The blend of
    // two bytes stays in 0..255; the clamp only keeps the conversion defined.
    float u = (1.0f - weight) * u0 + weight * u1;
    float v = (1.0f - weight) * v0 + weight * v1;

    yuv444_data[idx * 3] = uyvy_data[y_idx];
    yuv444_data[idx * 3 + 1] = (unsigned char)fminf(fmaxf(u, 0.0f), 255.0f);
    yuv444_data[idx * 3 + 2] = (unsigned char)fminf(fmaxf(v, 0.0f), 255.0f);
}
