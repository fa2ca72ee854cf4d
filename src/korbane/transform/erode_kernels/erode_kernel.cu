// Morphological erosion of a dense (height, width, 3) float image: each value is
// the minimum, per channel, of the pixels under the structuring element's entries
// equal to 1, with `border_value` standing for every pixel outside the image.
//
// The minimum starts at 1.0, the top of the value range, and a NaN never replaces
// it (as with CUDA's min of floats): `v < m ? v : m` keeps m when v is NaN, and m
// itself is never NaN. Written as a comparison, it is one instruction on either
// target, where fminf is a library call on the CPU.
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

    float m0 = 1.0f;
    float m1 = 1.0f;
    float m2 = 1.0f;
    const int x0 = x - kernel_center;
    // Columns x0 .. x0 + kernel_size - 1 all inside the image: no test per tap.
    const bool columns_inside = x0 >= 0 && x0 + kernel_size <= width;
    const int* mask_row = kernel;
    for (int ky = 0; ky < kernel_size; ky++, mask_row += kernel_size) {
        int img_y = y + (ky - kernel_center);
        if (img_y < 0 || img_y >= height) {
            for (int kx = 0; kx < kernel_size; kx++) {
                if (mask_row[kx] == 1) {
                    m0 = border_value < m0 ? border_value : m0;
                    m1 = border_value < m1 ? border_value : m1;
                    m2 = border_value < m2 ? border_value : m2;
                    break;
                }
            }
            continue;
        }
        const int row_start = img_y * width + x0;
        for (int kx = 0; kx < kernel_size; kx++) {
            if (mask_row[kx] != 1) {
                continue;
            }
            float v0 = border_value;
            float v1 = border_value;
            float v2 = border_value;
            if (columns_inside || (x0 + kx >= 0 && x0 + kx < width)) {
                const float* p = input + (row_start + kx) * 3;
                v0 = p[0];
                v1 = p[1];
                v2 = p[2];
            }
            m0 = v0 < m0 ? v0 : m0;
            m1 = v1 < m1 ? v1 : m1;
            m2 = v2 < m2 ? v2 : m2;
        }
    }

    float* out = output + (y * width + x) * 3;
    out[0] = m0;
    out[1] = m1;
    out[2] = m2;
}
