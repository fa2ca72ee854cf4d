extern "C" __global__ void uyvy422_to_ycbcr444_kernel(
    const unsigned char* __restrict__ uyvy_data,
    unsigned char* __restrict__ yuv444_data,
    int height,
    int width)
{
    int idx = blockIdx.x * blockDim.x + threadIdx.x;
    if (idx >= height * width) {
        return;
    }

    // Rows hold whole pairs (the width is even), so the frame is one run of pairs
    // U_k, Y_2k, V_k, Y_2k+1: pixel idx belongs to pair idx / 2 and its luma is
    // byte 2 * idx + 1, with no row or column needed.
    int uyvy_base_idx = (idx >> 1) * 4;

    yuv444_data[idx * 3] = uyvy_data[idx * 2 + 1];
    yuv444_data[idx * 3 + 1] = uyvy_data[uyvy_base_idx];
    yuv444_data[idx * 3 + 2] = uyvy_data[uyvy_base_idx + 2];
}
