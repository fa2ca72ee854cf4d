// Keys' cubic convolution parameter, as in the resize kernel.
#define BICUBIC_A (-0.75f)

// Keys' kernel at a distance ax = |x| from the sample: the piece for ax <= 1, and
// the piece for 1 < ax < 2 (exactly 0 at ax = 2, and at ax = 1 both pieces are
// exactly 0).
extern "C" __device__ float bicubic_inner(float ax)
{
    return ((BICUBIC_A + 2.0f) * ax - (BICUBIC_A + 3.0f)) * ax * ax + 1.0f;
}

extern "C" __device__ float bicubic_outer(float ax)
{
    return ((BICUBIC_A * ax - 5.0f * BICUBIC_A) * ax + 8.0f * BICUBIC_A) * ax - 4.0f * BICUBIC_A;
}

extern "C" __global__ void bicubic_affine_kernel(
    const float* __restrict__ input,
    float* __restrict__ output,
    const float* __restrict__ matrix,
    const int input_height,
    const int input_width,
    const int output_height,
    const int output_width)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= output_width || y >= output_height) {
        return;
    }

    // An input without rows or columns has no taps: the pixel is 0, and nothing is
    // read (the clamps below would give index -1). The test is the same for every
    // thread of a launch, so no warp parts ways over it (and the host build runs each
    // way as a loop of its own).
    if (input_width < 1 || input_height < 1) {
        float* none = output + (y * output_width + x) * 3;
        none[0] = 0.0f;
        none[1] = 0.0f;
        none[2] = 0.0f;
        return;
    }

    // Rounded operation by operation, never fused into multiply-adds (which NVRTC
    // would do): the coordinate picks pixels, and must pick the same ones on every target.
    const float fx = (float)x;
    const float fy = (float)y;
    float src_x = __fadd_rn(__fadd_rn(__fmul_rn(matrix[0], fx), __fmul_rn(matrix[1], fy)), matrix[2]);
    float src_y = __fadd_rn(__fadd_rn(__fmul_rn(matrix[3], fx), __fmul_rn(matrix[4], fy)), matrix[5]);

    float* dst = output + (y * output_width + x) * 3;
    // Written as a positive test so that NaN coordinates count as outside.
    int inside = (src_x >= 0.0f) & (src_x <= (float)(input_width - 1))
               & (src_y >= 0.0f) & (src_y <= (float)(input_height - 1));
    // A pixel outside samples the input at its position held to the image (NaN at 0)
    // and writes 0 instead: no branch, so that the host build runs a row of threads as
    // SIMD lanes.
    float sx = src_x >= 0.0f ? src_x : 0.0f;
    float sy = src_y >= 0.0f ? src_y : 0.0f;
    sx = sx <= (float)(input_width - 1) ? sx : (float)(input_width - 1);
    sy = sy <= (float)(input_height - 1) ? sy : (float)(input_height - 1);

    float fx0 = floorf(sx);
    float fy0 = floorf(sy);
    float tx = sx - fx0;
    float ty = sy - fy0;
    int x0 = (int)fx0;
    int y0 = (int)fy0;

    // Separable 4 x 4 window; taps beyond the image repeat its edge pixels.
    float wx[4];
    float wy[4];
    int ix[4];
    int iy[4];
#pragma unroll
    for (int k = 0; k < 4; k++) {
        // t is in [0, 1), so the middle taps (k = 1, 2) lie within one pixel of
        // the sample and the outer ones (k = 0, 3) between one and two pixels
        // (rounding can bring them to exactly 1 or 2, where the pieces agree or are 0).
        // Each tap's piece is known: no test per weight.
        float ax = fabsf(tx - (k - 1));
        float ay = fabsf(ty - (k - 1));
        wx[k] = (k == 1 || k == 2) ? bicubic_inner(ax) : bicubic_outer(ax);
        wy[k] = (k == 1 || k == 2) ? bicubic_inner(ay) : bicubic_outer(ay);
        ix[k] = min(max(x0 + k - 1, 0), input_width - 1);
        iy[k] = min(max(y0 + k - 1, 0), input_height - 1);
    }

    // The channel loop is innermost; every channel sums its taps in the same order.
    float sum0 = 0.0f;
    float sum1 = 0.0f;
    float sum2 = 0.0f;
    // Taps indexed from `input` itself, which the host compiler gathers into lanes.
#pragma unroll
    for (int j = 0; j < 4; j++) {
        int row = iy[j] * input_width;
        float row0 = 0.0f;
        float row1 = 0.0f;
        float row2 = 0.0f;
#pragma unroll
        for (int k = 0; k < 4; k++) {
            int at = (row + ix[k]) * 3;
            row0 += input[at] * wx[k];
            row1 += input[at + 1] * wx[k];
            row2 += input[at + 2] * wx[k];
        }
        sum0 += row0 * wy[j];
        sum1 += row1 * wy[j];
        sum2 += row2 * wy[j];
    }
    dst[0] = inside ? sum0 : 0.0f;
    dst[1] = inside ? sum1 : 0.0f;
    dst[2] = inside ? sum2 : 0.0f;
}
