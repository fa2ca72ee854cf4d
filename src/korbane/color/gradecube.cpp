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


// The LUT as both kernels read it: a dense float32 (N, N, N, 3) device array whose
// cells hold RGB triples. Anything else would make a kernel read outside it or in
// another layout, so it is refused here (only contiguity is mended).
nb::object checked_lut(const Call &c, nb::handle lut, Py_ssize_t &n) {
    require_device_array(c, lut, "lut");
    require_dtype(c, lut, "float32", "lut");
    nb::object shape = lut.attr("shape");
    bool ok = nb::cast<size_t>(lut.attr("ndim")) == 4;
    if (ok) {
        n = as_ssize(shape[0]);
        ok = n >= 2 && as_ssize(shape[1]) == n && as_ssize(shape[2]) == n && as_ssize(shape[3]) == 3;
    }
    if (!ok)
        raise(PyExc_ValueError, "%s() needs lut of shape (N, N, N, 3) with N >= 2, got shape %S", c.function_name(),
              shape.ptr());
    require_index_range((uint64_t)n * n * n * 3, "the LUT");
    return c.global("cp").attr("ascontiguousarray")(lut);
}

nb::object gradecube(Call &c) {
    nb::object cp = c.global("cp");
    nb::handle interpolation = c[2];
    // An unknown mode would otherwise leave the output unwritten.
    const bool trilinear = interpolation.equal(nb::int_(0));
    if (!trilinear && !interpolation.equal(nb::int_(1)))
        raise(PyExc_ValueError, "%s() interpolation must be 0 (trilinear) or 1 (tetrahedral), got %S",
              c.function_name(), interpolation.ptr());

    nb::object image_rgb = c.global("to_float32")(c[0]);
    std::vector<nb::object> dims = unpack(image_rgb.attr("shape"), 3);
    const Py_ssize_t height = as_ssize(dims[0]);
    const Py_ssize_t width = as_ssize(dims[1]);
    const Py_ssize_t channels = as_ssize(dims[2]);
    require_device_array(c, image_rgb, "image");
    if (channels != 3)
        raise(PyExc_ValueError, "%s() needs an (height, width, 3) RGB image, got %zd channels", c.function_name(),
              channels);

    Py_ssize_t n = 0;
    nb::object lut = checked_lut(c, c[1], n);

    nb::object float32 = cp.attr("float32");
    if (height == 0 || width == 0)
        return cp.attr("empty")(nb::make_tuple(height, width, 3), nb::arg("dtype") = float32);
    require_index_range((uint64_t)height * width * 3, "the image");
    require_grid_rows(c, height, kBlock);
    const Py_ssize_t grid_y = (height + kBlock - 1) / kBlock;

    // The kernels read the image as dense rows; a strided view is copied first.
    image_rgb = cp.attr("ascontiguousarray")(image_rgb);
    // Every element is written by the kernel, so the output needs no clearing.
    nb::object result = cp.attr("empty")(nb::make_tuple(height, width, 3), nb::arg("dtype") = float32);

    nb::tuple block_size = nb::make_tuple(kBlock, kBlock);
    nb::tuple grid_size = nb::make_tuple((width + kBlock - 1) / kBlock, grid_y);
    if (trilinear) {
        nb::object lut_flat = lut.attr("reshape")(-1);
        c.global("lut_trilinear_kernel")(grid_size, block_size,
                                         nb::make_tuple(image_rgb, lut_flat, result, height, width, n));
    } else {
        c.global("lut_tetrahedral_kernel")(grid_size, block_size,
                                           nb::make_tuple(image_rgb, result, lut, height, width, n, n * n));
    }
    return result;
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
