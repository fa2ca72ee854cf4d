// Morphological erosion of a dense (height, width, 3) float image: each value is
// the minimum, per channel, of the pixels under the structuring element's entries
// equal to 1, with `border_value` standing for every pixel outside the image.
extern "C" __global__ void erode_kernel(
    const float* __restrict__ input,
    float* __restrict__ output,
    const int* __restrict__ kernel,
    const int kernel_size,
    const int width,
    const int height,
    const int kernel_center,
    const float border_value)
{
    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) {
        return;
    }

    // The minimum starts at the top of the value range, not at the largest float;
    // fminf ignores NaN, as CUDA's min does.
    float m0 = 1.0f;
    float m1 = 1.0f;
    float m2 = 1.0f;
    const int* mask_row = kernel;
    for (int ky = 0; ky < kernel_size; ky++, mask_row += kernel_size) {
        int img_y = y + (ky - kernel_center);
        bool row_inside = img_y >= 0 && img_y < height;
        int row_start = row_inside ? img_y * width : 0;
        for (int kx = 0; kx < kernel_size; kx++) {
            if (mask_row[kx] != 1) {
                continue;
            }
            int img_x = x + (kx - kernel_center);
            if (row_inside && img_x >= 0 && img_x < width) {
                const float* p = input + (row_start + img_x) * 3;
                m0 = fminf(m0, p[0]);
                m1 = fminf(m1, p[1]);
                m2 = fminf(m2, p[2]);
            } else {
                m0 = fminf(m0, border_value);
                m1 = fminf(m1, border_value);
                m2 = fminf(m2, border_value);
            }
        }
    }

    float* out = output + (y * width + x) * 3;
    out[0] = m0;
    out[1] = m1;
    out[2] = m2;
}
