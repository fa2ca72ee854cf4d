// Keys' cubic convolution parameter; -0.75 is the value OpenCV uses, so
// results stay close to what users get from cv2.resize with INTER_CUBIC.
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

extern "C" __global__ void bicubic_kernel(
    const float* __restrict__ input,
    float* __restrict__ output,
    const int input_width,
    const int input_height,
    const int output_width,
    const int output_height,
    const int channels)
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
        float* none = output + (y * output_width + x) * channels;
        for (int c = 0; c < channels; c++) {
            none[c] = 0.0f;
        }
        return;
    }

    // Pixel centres of input and output line up.
    float src_x = (x + 0.5f) * input_width / output_width - 0.5f;
    float src_y = (y + 0.5f) * input_height / output_height - 0.5f;

    float fx0 = floorf(src_x);
    float fy0 = floorf(src_y);
    float tx = src_x - fx0;
    float ty = src_y - fy0;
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

    // The channel loop is innermost, in groups of up to four channels held in
    // registers; every channel still sums its taps in the same order.
    float* dst = output + (y * output_width + x) * channels;
    for (int c0 = 0; c0 < channels; c0 += 4) {
        int n = min(channels - c0, 4);
        float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
#pragma unroll
        for (int j = 0; j < 4; j++) {
            const float* row = input + iy[j] * input_width * channels + c0;
            float row_sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
#pragma unroll
            for (int k = 0; k < 4; k++) {
                const float* px = row + ix[k] * channels;
#pragma unroll
                for (int c = 0; c < 4; c++) {
                    if (c < n) {
                        row_sum[c] += px[c] * wx[k];
                    }
                }
            }
#pragma unroll
            for (int c = 0; c < 4; c++) {
                sum[c] += row_sum[c] * wy[j];
            }
        }
        // What resize returns: NaN as 0, every value clamped to [0, 1].
#pragma unroll
        for (int c = 0; c < 4; c++) {
            if (c < n) {
                float v = sum[c];
                float below_one = v < 1.0f ? v : 1.0f;
                dst[c0 + c] = v > 0.0f ? below_one : 0.0f;
            }
        }
    }
}
