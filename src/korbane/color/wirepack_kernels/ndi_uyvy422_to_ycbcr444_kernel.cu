extern "C" __global__ void ndi_uyvy422_to_ycbcr444_kernel(
    const unsigned char* __restrict__ uyvy_data,
    unsigned char* __restrict__ yuv444_data,
    int height,
    int width)
{
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    int total_pixels = height * width;
    if (idx >= total_pixels) {
        return;
    }

    // One division per pixel: the column follows from the row.
    int row = idx / width;
    int col = idx - row * width;

    // Each pair of pixels is stored as U, Y0, V, Y1.
    int y_idx = row * width * 2 + col * 2 + 1;
    int uv_col = col / 2;
    int base = row * width * 2 + uv_col * 4;

    unsigned char Y = uyvy_data[y_idx];
    unsigned char U;
    unsigned char V;
    if (col % 2 == 0) {
        // Chroma is sited on the even pixel of its pair.
        U = uyvy_data[base];
        V = uyvy_data[base + 2];
    } else if (uv_col + 1 < width / 2) {
        // The odd pixel lies halfway to the next pair: the mean, rounded down.
        U = (unsigned char)(((int)uyvy_data[base] + (int)uyvy_data[base + 4]) / 2);
        V = (unsigned char)(((int)uyvy_data[base + 2] + (int)uyvy_data[base + 6]) / 2);
    } else {
        // The last pixel of a row has no pair to its right.
        U = uyvy_data[base];
        V = uyvy_data[base + 2];
    }

    yuv444_data[idx * 3] = Y;
    yuv444_data[idx * 3 + 1] = U;
    yuv444_data[idx * 3 + 2] = V;
}
