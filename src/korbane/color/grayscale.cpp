// Colour images to three-channel grayscale: every pixel's Rec.709 luma written into
// all three channels, so the result goes wherever a three-channel image does.
//
// One thread per pixel reads three float32 values at (y * width + x) * 3 of raw
// memory; the launching function establishes first that the memory is that.
#include "korbane/core.hpp"

using namespace korbane;

KORBANE_KERNEL(rgb_to_grayscale_kernel);

namespace {

constexpr Py_ssize_t kBlock = 32;

// What the kernel needs of an image, checked from its shape before anything is
// converted or swapped: a device array of three dimensions (the interpreter's
// unpacking messages), three channels, rows the grid can cover and elements the
// kernel can index.
std::vector<Py_ssize_t> check_image(const Call &c, nb::handle image) {
    const std::vector<Py_ssize_t> shape = device_shape(c, image, nullptr, "image");
    nb::list sides;
    for (Py_ssize_t side : shape) sides.append(nb::int_(side));
    unpack(sides, 3);
    if (shape[2] != 3)
        raise(PyExc_ValueError, "%s() takes an image of shape (height, width, 3), got %zd channels",
              c.function_name(), shape[2]);
    // An empty image launches nothing, so only a non-empty one must fit the grid.
    if (shape[0] != 0 && shape[1] != 0) require_grid_rows(c, shape[0], kBlock);
    return shape;
}

nb::object rgb_to_grayscale(Call &c) {
    const std::vector<Py_ssize_t> shape = check_image(c, c[0]);
    nb::object image_rgb = c.global("to_float32")(c[0]);
    // A float32 view comes back from to_float32 as it is; the kernel reads dense rows.
    const KernelArray in = kernel_array(c, image_rgb, "float32", "image");
    // The kernel indexes three channels of the checked sizes in what it is handed.
    if (in.shape != shape)
        raise(PyExc_ValueError, "%s(): to_float32 gave an array of another shape", c.function_name());
    const KernelArray image_gray = kernel_output(c, in.shape, "float32", "the output");
    if (in.empty()) return image_gray.array;
    const Py_ssize_t height = in[0], width = in[1];
    c.global("rgb_to_grayscale_kernel")(grid_2d(c, width, height, kBlock, kBlock), nb::make_tuple(kBlock, kBlock),
                                        nb::make_tuple(in.array, image_gray.array, (int)width, (int)height));
    return image_gray.array;
}

// Checked up front so that a wrong image is reported under this name and no
// channel swap is spent on it.
nb::object bgr_to_grayscale(Call &c) {
    check_image(c, c[0]);
    // The swap reads the array's own account of its shape; it gets the memory as checked.
    nb::object image_rgb = c.global("bgr_to_rgb")(kernel_array(c, c[0], nullptr, "image").array);
    return c.global("rgb_to_grayscale")(image_rgb);
}

const char *const rgb_doc =
    "Convert RGB to Grayscale\n\n"
    "Parameters\n----------\n"
    "image : cp.ndarray\n"
    "    Input frame. Shape 3D array (height, width, 3) in RGB format.\n"
    "    Any element type to_float32 takes; float32 values are used as they are.\n\n"
    "Returns\n-------\n"
    "cp.ndarray\n"
    "    Shape 3D array (height, width, 3) in RGB format, float32: the Rec.709 luma\n"
    "    0.2126 R + 0.7152 G + 0.0722 B in all three channels, not clamped.";

const char *const bgr_doc =
    "Convert BGR to Grayscale\n\n"
    "Parameters\n----------\n"
    "image : cp.ndarray\n"
    "    Input frame. Shape 3D array (height, width, 3) in BGR format.\n\n"
    "Returns\n-------\n"
    "image_gray : cp.ndarray\n"
    "    Shape 3D array (height, width, 3) in RGB format, float32, the luma in all three channels.";

void exec(Module &m) {
    m.bind_device();
    m.from_import("..utils.dtypes", {"to_float32"});
    m.from_import(".bgr", {"bgr_to_rgb"});
    const Param image = Param("image").annotated("cp.ndarray");
    m.def("bgr_to_grayscale", bgr_to_grayscale, {image}, bgr_doc, "cp.ndarray");
    m.def("rgb_to_grayscale", rgb_to_grayscale, {image}, rgb_doc, "cp.ndarray");
    m.kernel(KORBANE_KERNEL_ENTRY(rgb_to_grayscale_kernel), nullptr, true);
}

}  // namespace

KORBANE_MODULE(grayscale, exec)
