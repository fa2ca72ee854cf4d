extern "C" __device__ float3 get_lut_value(const float* lut, int x, int y, int z, int lutSize, int lutSizeSquared)
{
    int i = (x * lutSizeSquared + y * lutSize + z) * 3;
    return make_float3(lut[i], lut[i + 1], lut[i + 2]);
}

extern "C" __global__ void lut_tetrahedral_kernel(
    const float* __restrict__ frame_rgb,
    float* __restrict__ output,
    const float* __restrict__ lut,
    int height,
    int width,
    int lutSize,
    int lutSizeSquared)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) {
        return;
    }

    int idx = (y * width + x) * 3;
    float r = frame_rgb[idx + 0] * (lutSize - 1);
    float g = frame_rgb[idx + 1] * (lutSize - 1);
    float b = frame_rgb[idx + 2] * (lutSize - 1);

    // Clamped in float before the conversion: NaN and infinities give the same
    // cell on every target. Above the top plane both indexes are the last one.
    float last = (float)(lutSize - 1);
    int x0 = (int)fminf(fmaxf(r, 0.0f), last);
    int y0 = (int)fminf(fmaxf(g, 0.0f), last);
    int z0 = (int)fminf(fmaxf(b, 0.0f), last);
    int x1 = min(x0 + 1, lutSize - 1);
    int y1 = min(y0 + 1, lutSize - 1);
    int z1 = min(z0 + 1, lutSize - 1);

    float dx = r - x0;
    float dy = g - y0;
    float dz = b - z0;

    float3 c000 = get_lut_value(lut, x0, y0, z0, lutSize, lutSizeSquared);
    float3 c111 = get_lut_value(lut, x1, y1, z1, lutSize, lutSizeSquared);
    float3 cA;
    float3 cB;
    float s0;
    float s1;
    float s2;
    float s3;

    if (dx > dy) {
        if (dy > dz) {
            cA = get_lut_value(lut, x1, y0, z0, lutSize, lutSizeSquared);
            cB = get_lut_value(lut, x1, y1, z0, lutSize, lutSizeSquared);
            s0 = 1.0f - dx;
            s1 = dx - dy;
            s2 = dy - dz;
            s3 = dz;
        } else if (dx > dz) {
            cA = get_lut_value(lut, x1, y0, z0, lutSize, lutSizeSquared);
            cB = get_lut_value(lut, x1, y0, z1, lutSize, lutSizeSquared);
            s0 = 1.0f - dx;
            s1 = dx - dz;
            s2 = dz - dy;
            s3 = dy;
        } else {
            cA = get_lut_value(lut, x0, y0, z1, lutSize, lutSizeSquared);
            cB = get_lut_value(lut, x1, y0, z1, lutSize, lutSizeSquared);
            s0 = 1.0f - dz;
            s1 = dz - dx;
            s2 = dx - dy;
            s3 = dy;
        }
    } else {
        if (dz > dy) {
            cA = get_lut_value(lut, x0, y0, z1, lutSize, lutSizeSquared);
            cB = get_lut_value(lut, x0, y1, z1, lutSize, lutSizeSquared);
            s0 = 1.0f - dz;
            s1 = dz - dy;
            s2 = dy - dx;
            s3 = dx;
        } else if (dz > dx) {
            cA = get_lut_value(lut, x0, y1, z0, lutSize, lutSizeSquared);
            cB = get_lut_value(lut, x0, y1, z1, lutSize, lutSizeSquared);
            s0 = 1.0f - dy;
            s1 = dy - dz;
            s2 = dz - dx;
            s3 = dx;
        } else {
            cA = get_lut_value(lut, x0, y1, z0, lutSize, lutSizeSquared);
            cB = get_lut_value(lut, x1, y1, z0, lutSize, lutSizeSquared);
            s0 = 1.0f - dy;
            s1 = dy - dx;
            s2 = dx - dz;
            s3 = dz;
        }
    }

    output[idx + 0] = s0 * c000.x + s1 * cA.x + s2 * cB.x + s3 * c111.x;
    output[idx + 1] = s0 * c000.y + s1 * cA.y + s2 * cB.y + s3 * c111.y;
    output[idx + 2] = s0 * c000.z + s1 * cA.z + s2 * cB.z + s3 * c111.z;
}
