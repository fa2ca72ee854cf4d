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

    // Whether the pixel ends its row (its pair then has no next pair), without a
    // division per pixel: the row of the block's first pixel is divided out once per
    // block. The test on the width is the same for every thread of the launch, so
    // neither a GPU warp nor a host vector of threads parts ways over it.
    int first = blockIdx.x * blockDim.x;
    int block_row = first / max(width, 1);
    int row_end;
    if (width >= 1024) {
        // No block is longer than a row (a block holds at most 1024 threads), so it
        // holds at most one row end: its first row's.
        row_end = (int)(idx == (block_row + 1) * width - 1);
    } else {
        // Shorter rows: the column, idx % width, from the offset into the block's
        // first row, which is below 1024 + width. Its quotient by the width, estimated
        // in floats, is never above the true one, and one below it at most where the
        // offset is a whole number of rows: the product's relative error, about
        // 2**-23, times the quotient (below 2**9 + 1) stays under 1 / width, the least
        // by which any other quotient differs from a whole number. One correction
        // sets it right.
        int offset = idx - block_row * width;
        int estimate = (int)((float)offset * (1.0f / (float)width));
        int col = offset - estimate * width;
        col -= width & -(int)(col >= width);
        row_end = (int)(col == width - 1);
    }

    // Each pair of pixels is four bytes, U, Y0, V, Y1, read as one little-endian
    // word (the frame starts on a 4-byte boundary and its rows hold whole pairs). The
    // width is even, so a pixel's parity in its row is that of its index.
    const unsigned int* pairs = (const unsigned int*)uyvy_data;
    int odd = idx & 1;
    unsigned int pair = pairs[idx >> 1];
    // Chroma is sited on the even pixel of its pair, which takes its pair's. The odd
    // pixel lies halfway to the next pair and takes the mean, rounded down; the last
    // pixel of a row has no pair to its right and takes its own pair's. Here the even
    // pixel and the last one both get their pair's as its mean with itself.
    int has_next = odd & (row_end ^ 1);
    unsigned int other = pairs[(idx >> 1) + has_next];
    unsigned char Y = (unsigned char)(pair >> (8 + 16 * odd));
    unsigned char U = (unsigned char)(((pair & 0xffu) + (other & 0xffu)) >> 1);
    unsigned char V = (unsigned char)((((pair >> 16) & 0xffu) + ((other >> 16) & 0xffu)) >> 1);

    yuv444_data[idx * 3] = Y;
    yuv444_data[idx * 3 + 1] = U;
    yuv444_data[idx * 3 + 2] = V;
}
