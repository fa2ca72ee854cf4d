extern "C" __global__ void ycbcr_full_to_legal(
    const float* __restrict__ in,
    float* __restrict__ out,
    int w,
    int h)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= w || y >= h) {
        return;
    }

    int idx = (y * w + x) * 3;
    float Y = in[idx];
    float Cb = in[idx + 1];
    float Cr = in[idx + 2];

    // 10-bit video range as fractions of 1023: luma 64..940, chroma 896 codes
    // around the centre. Evaluated in double, rounded once on the store.
    out[idx] = Y * 0.856305 + 0.062561;
    out[idx + 1] = (Cb - 0.500000) * 0.875855 + 0.500000;
    out[idx + 2] = (Cr - 0.500000) * 0.875855 + 0.500000;
}
