// 3D LUT grading of RGB device images: each pixel's colour is looked up in an
// (N, N, N, 3) LUT (axis 0 red, 1 green, 2 blue) and interpolated between the
// cells around it, trilinearly (eight cells) or tetrahedrally (four cells).
#include "korbane/core.hpp"

using namespace korbane;

KORBANE_KERNEL(lut_trilinear_kernel);
KORBANE_KERNEL(lut_tetrahedral_kernel);

namespace {

const char *const gradecube_doc =
    "Apply a 3D LUT to an image with trilinear interpolation.\n\n"
    "Parameters\n"
    "----------\n"
    "image : cp.ndarray\n"
    "    Input image. Shape 3D array (height, width, 3) in RGB format.\n"
    "lut : cp.ndarray\n"
    "    3D LUT. Shape 3D array (N, N, N, 3) in RGB format.\n"
    "interpolation : int\n"
    "    Interpolation method. 0 for trilinear, 1 for tetrahedral.\n\n"
    "Returns\n"
    "-------\n"
    "cp.ndarray\n"
    "    Output image. Shape 3D array (height, width, 3) in RGB format.\n\n"
    "The image is converted to float32 first; values from 0 to 1 span the LUT's input\n"
    "range. The LUT must be a float32 device array of shape (N, N, N, 3) with N >= 2.";

constexpr Py_ssize_t kBlock = 32;


// The image as the kernels read it: (height, width, 3), checked from the shape of
// its memory (before it is converted, and again as converted).
void check_image_shape(const Call &c, const std::vector<Py_ssize_t> &shape) {
    const Py_ssize_t channels = unpack_shape(shape, 3)[2];
    if (channels != 3)
        raise(PyExc_ValueError, "%s() needs an (height, width, 3) RGB image, got %zd channels", c.function_name(),
              channels);
}

// The LUT as both kernels read it: a float32 (N, N, N, 3) device array whose cells
// hold RGB triples. Anything else would make a kernel read outside it or in another
// layout, so it is refused here; returns N.
Py_ssize_t check_lut_shape(const Call &c, const std::vector<Py_ssize_t> &shape) {
    const bool ok = shape.size() == 4 && shape[0] >= 2 && shape[1] == shape[0] && shape[2] == shape[0] &&
                    shape[3] == 3;
    if (!ok) {
        nb::list sides;
        for (Py_ssize_t side : shape) sides.append(nb::int_(side));
        raise(PyExc_ValueError, "%s() needs lut of shape (N, N, N, 3) with N >= 2, got shape %S", c.function_name(),
              nb::tuple(sides).ptr());
    }
    return shape[0];
}

nb::object gradecube(Call &c) {
    nb::handle interpolation = c[2];
    // An unknown mode would otherwise leave the output unwritten.
    const bool trilinear = interpolation.equal(nb::int_(0));
    if (!trilinear && !interpolation.equal(nb::int_(1)))
        raise(PyExc_ValueError, "%s() interpolation must be 0 (trilinear) or 1 (tetrahedral), got %S",
              c.function_name(), interpolation.ptr());

    // Every limit is checked from the shapes before the image is converted.
    const std::vector<Py_ssize_t> image_shape = device_shape(c, c[0], nullptr, "image");
    check_image_shape(c, image_shape);
    check_lut_shape(c, device_shape(c, c[1], "float32", "lut"));
    require_grid_rows(c, image_shape[0], kBlock);

    // The kernels read the image and the LUT as dense arrays; strided views are copied once.
    const KernelArray image = kernel_array(c, c.global("to_float32")(c[0]), "float32", "image");
    if (image.shape != image_shape)
        raise(PyExc_ValueError, "%s(): to_float32 gave an array of another shape", c.function_name());
    const KernelArray lut = kernel_array(c, c[1], "float32", "lut");
    const Py_ssize_t n = check_lut_shape(c, lut.shape);
    // Every element is written by the kernel, so the output needs no clearing.
    const KernelArray result = kernel_output(c, image.shape, "float32", "the output");
    if (image.empty()) return result.array;

    const Py_ssize_t height = image[0], width = image[1];
    nb::tuple grid_size = grid_2d(c, width, height, kBlock, kBlock);
    nb::tuple block_size = nb::make_tuple(kBlock, kBlock);
    if (trilinear) {
        nb::object lut_flat = lut.array.attr("reshape")(-1);
        c.global("lut_trilinear_kernel")(grid_size, block_size,
                                         nb::make_tuple(image.array, lut_flat, result.array, height, width, n));
    } else {
        c.global("lut_tetrahedral_kernel")(
            grid_size, block_size, nb::make_tuple(image.array, result.array, lut.array, height, width, n, n * n));
    }
    return result.array;
}

void exec(Module &m) {
    m.bind_device();
    m.from_import("..utils.dtypes", {"to_float32"});
    m.def("gradecube", gradecube,
          {Param("image").annotated("cp.ndarray"), Param("lut").annotated("cp.ndarray"),
           Param("interpolation", T::Int, nb::int_(0)).annotated("int")},
          gradecube_doc, "cp.ndarray");
    m.kernel(KORBANE_KERNEL_ENTRY(lut_trilinear_kernel));
    m.kernel(KORBANE_KERNEL_ENTRY(lut_tetrahedral_kernel));
}

}  // namespace

KORBANE_MODULE(gradecube, exec)
