extern "C" __global__ void ndi_uyvy422_to_ycbcr444_kernel(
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
    // col is not negative: halving and parity are shifts and masks.
    int uv_col = col >> 1;
    int base = row * width * 2 + uv_col * 4;

    unsigned char Y = uyvy_data[y_idx];
    unsigned char U;
    unsigned char V;
    if ((col & 1) == 0) {
        // Chroma is sited on the even pixel of its pair.
        U = uyvy_data[base];
        V = uyvy_data[base + 2];
    } else if (uv_col + 1 < width / 2) {
        // The odd pixel lies halfway to the next pair: the mean, rounded down.
        U = (unsigned char)(((int)uyvy_data[base] + (int)uyvy_data[base + 4]) >> 1);
        V = (unsigned char)(((int)uyvy_data[base + 2] + (int)uyvy_data[base + 6]) >> 1);
    } else {
        // The last pixel of a row has no pair to its right.
        U = uyvy_data[base];
        V = uyvy_data[base + 2];
    }

    yuv444_data[idx * 3] = Y;
    yuv444_data[idx * 3 + 1] = U;
    yuv444_data[idx * 3 + 2] = V;
}
