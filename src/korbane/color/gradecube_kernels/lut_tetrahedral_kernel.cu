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

    // A LUT without cells gives 0, and nothing is read (the clamps below would give
    // index -1). The test is the same for every thread of a launch, so no warp parts
    // ways over it (and the host build runs each way as a loop of its own).
    if (lutSize < 1) {
        float* none = output + (y * width + x) * 3;
        none[0] = 0.0f;
        none[1] = 0.0f;
        none[2] = 0.0f;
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

    // The tetrahedron is the order of the three fractions, largest first (on a tie,
    // or with a NaN, the order the comparisons below give). A is the corner one step
    // along the first axis from c000, B one step along the first two. Found with
    // compares and bit masks rather than branches, so that every thread makes the
    // same loads: the host compiler then runs a row of threads as SIMD lanes.
    int x_y = dx > dy;
    int y_z = (x_y & (dy > dz)) | ((x_y ^ 1) & !(dz > dy));
    int x_z = (x_y & ((dy > dz) | (dx > dz))) | ((x_y ^ 1) & !(dz > dy) & !(dz > dx));
    // Whether each axis is first, and whether it is first or second (all 0 or 1).
    int first_x = x_y & x_z;
    int first_y = (x_y ^ 1) & y_z;
    int first_z = (x_z ^ 1) & (y_z ^ 1);
    int early_x = x_y | x_z;
    int early_y = (x_y ^ 1) | y_z;
    int early_z = (x_z ^ 1) | (y_z ^ 1);
    // x1 - x0 is 0 or 1 (0 on the last plane).
    int xa = x0 + (first_x & (x1 - x0));
    int ya = y0 + (first_y & (y1 - y0));
    int za = z0 + (first_z & (z1 - z0));
    int xb = x0 + (early_x & (x1 - x0));
    int yb = y0 + (early_y & (y1 - y0));
    int zb = z0 + (early_z & (z1 - z0));
    // The fractions in that order, chosen by masks (exactly one axis holds each place).
    int bits_x = __float_as_int(dx);
    int bits_y = __float_as_int(dy);
    int bits_z = __float_as_int(dz);
    float d1 = __int_as_float((bits_x & -first_x) | (bits_y & -first_y) | (bits_z & -first_z));
    float d2 = __int_as_float((bits_x & -(early_x ^ first_x)) | (bits_y & -(early_y ^ first_y)) |
                              (bits_z & -(early_z ^ first_z)));
    float d3 = __int_as_float((bits_x & -(early_x ^ 1)) | (bits_y & -(early_y ^ 1)) | (bits_z & -(early_z ^ 1)));

    float3 c000 = get_lut_value(lut, x0, y0, z0, lutSize, lutSizeSquared);
    float3 cA = get_lut_value(lut, xa, ya, za, lutSize, lutSizeSquared);
    float3 cB = get_lut_value(lut, xb, yb, zb, lutSize, lutSizeSquared);
    float3 c111 = get_lut_value(lut, x1, y1, z1, lutSize, lutSizeSquared);
    float s0 = 1.0f - d1;
    float s1 = d1 - d2;
    float s2 = d2 - d3;
    float s3 = d3;

    output[idx + 0] = s0 * c000.x + s1 * cA.x + s2 * cB.x + s3 * c111.x;
    output[idx + 1] = s0 * c000.y + s1 * cA.y + s2 * cB.y + s3 * c111.y;
    output[idx + 2] = s0 * c000.z + s1 * cA.z + s2 * cB.z + s3 * c111.z;
}
