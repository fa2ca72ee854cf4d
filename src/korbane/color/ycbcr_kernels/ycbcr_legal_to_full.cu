extern "C" __global__ void ycbcr_legal_to_full(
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

    // Inverse of ycbcr_full_to_legal; nothing is clamped, so blacker-than-black
    // and out-of-gamut chroma come through.
    out[idx] = (Y - 0.062561) * 1.167808;
    out[idx + 1] = (Cb - 0.500000) * 1.141741 + 0.500000;
    out[idx + 2] = (Cr - 0.500000) * 1.141741 + 0.500000;
}
