extern "C" __global__ void ndi_uyvy422_to_ycbcr444_bilinear_kernel(
    const unsigned char* __restrict__ uyvy_data,
    unsigned char* __restrict__ yuv444_data,
    int height,
    int width)
{
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (idx >= height * width) {
        return;
    }

    // The row of the block's first pixel, found from the block alone: a host build,
    // which runs a block's threads in a loop, divides once per block instead of once
    // per pixel.
    int first = blockIdx.x * blockDim.x;
    int block_row = first / max(width, 1);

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
    unsigned char luma = uyvy_data[y_idx];

    // Chroma position of this pixel in pair units, col / 2: its whole part, the
    // pixel's pair, is col >> 1, and its fraction, the weight of the next pair, is
    // exactly 0 or 1/2, so the blend is done in halves, in integers.
    int uv_x0 = col >> 1;
    int half_weight = col & 1;

    int uv_idx0 = row * width * 2 + uv_x0 * 4;
    int u = uyvy_data[uv_idx0];
    int v = uyvy_data[uv_idx0 + 2];
    // (1 - w) * a + w * b with w = 1/2, truncated as a float blend of two bytes
    // would be: the mean of a and b rounded down. With w = 0 it is a itself, and the
    // next pair is not read; nor is it for the last pair, which blends with itself
    // (the mean of a and a), so no read leaves the row.
    if (half_weight && uv_x0 + 1 < width / 2) {
        u = (u + uyvy_data[uv_idx0 + 4]) >> 1;
        v = (v + uyvy_data[uv_idx0 + 6]) >> 1;
    }

    yuv444_data[idx * 3] = luma;
    yuv444_data[idx * 3 + 1] = (unsigned char)u;
    yuv444_data[idx * 3 + 2] = (unsigned char)v;
}
