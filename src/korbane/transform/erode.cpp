// Morphological erosion of device images: each output value is the minimum, per
// channel, of the input under a square structuring element whose entries equal to
// 1 take part; positions outside the image read a fixed border value.
//
// The kernel reads three float32 channels per pixel and k * k int32 mask entries
// and trusts both, so erode establishes them first.
#include "korbane/core.hpp"

using namespace korbane;

KORBANE_KERNEL(erode_kernel);

namespace {

constexpr Py_ssize_t kBlock = 16;

const char *const erode_doc =
    "Perform GPU-based erosion processing on RGB images.\n\n"
    "image: an (H, W, 3) device array (cp.ndarray); other element types go through to_float32.\n"
    "kernel_size: the side of the full square element used when `kernel` is None.\n"
    "kernel: a square (k, k) structuring element (device or host array); the entries equal to 1\n"
    "    take part, every other value leaves its position out.\n"
    "border_value: the value read for positions outside the image.\n\n"
    "Returns a new float32 (H, W, 3) device array; the minimum starts at 1.0, so no value exceeds it.";

const char *const create_erode_kernel_doc =
    "Create kernel for erosion processing: a full (kernel_size, kernel_size) int32 element of ones.";

nb::object create_erode_kernel(Call &c) {
    nb::object cp = c.global("cp");
    // An element the kernel could not index is refused before it is allocated (a
    // mistyped size would otherwise fill gigabytes with ones); CuPy refuses negatives.
    const Py_ssize_t k = int_argument(c, c[0], "kernel_size");
    require_index_range(element_count({k, k}), "create_erode_kernel(): the element");
    return cp.attr("ones")(nb::make_tuple(c[0], c[0]), nb::arg("dtype") = cp.attr("int32"));
}

// The structuring element as the kernel reads it: a square C-contiguous int32 device
// array. Another element type is turned into the mask of its entries equal to 1, so
// that its meaning survives (255 stays out, True and 1.0 take part) where a cast
// would wrap or truncate.
KernelArray structuring_element(const Call &c, nb::handle element) {
    nb::object cp = c.global("cp");
    nb::object el = is_device_array(c, element) ? nb::borrow(element) : cp.attr("asarray")(element);
    auto require_square = [&](const std::vector<Py_ssize_t> &shape, nb::handle array) {
        if (shape.size() != 2 || shape[0] != shape[1])
            raise(PyExc_ValueError, "%s() takes a square (k, k) structuring element, got shape %U",
                  c.function_name(), nb::str(shape_tuple(array)).ptr());
    };
    require_square(device_shape(c, el, nullptr, "kernel"), el);
    if (!el.attr("dtype").equal(cp.attr("int32"))) {
        PyObject *taking_part = PyObject_RichCompare(el.ptr(), nb::int_(1).ptr(), Py_EQ);
        if (!taking_part) throw nb::python_error();
        el = nb::steal(taking_part).attr("astype")(cp.attr("int32"));
    }
    // Checked again on what the kernel reads: the comparison and the cast are the
    // array's own methods, which a subclass may override.
    const KernelArray ka = kernel_array(c, el, "int32", "kernel");
    require_square(ka.shape, ka.array);
    return ka;
}

nb::object erode(Call &c) {
    nb::object cp = c.global("cp");
    nb::handle image = c[0];

    // The kernel reads three channels of one image; limits are checked before any conversion.
    const std::vector<Py_ssize_t> shape = device_shape(c, image, nullptr, "image");
    require_image_shape(c, shape, 3, "an image");
    // An empty image launches nothing, so only a non-empty one must fit the grid.
    if (shape[0] != 0 && shape[1] != 0) require_grid_rows(c, shape[0], kBlock);

    nb::object element = c[2].is_none() ? c.global("create_erode_kernel")(c[1]) : nb::borrow(c[2]);
    const KernelArray kernel = structuring_element(c, element);
    const Py_ssize_t kernel_size = kernel[0];
    nb::object border_value = c.global("np").attr("float32")(c[3]);

    nb::object converted = nb::borrow(image);
    if (!image.attr("dtype").equal(cp.attr("float32"))) converted = c.global("to_float32")(image);
    const KernelArray in = kernel_array(c, converted, "float32", "image");
    require_image_shape(c, in.shape, 3, "an image");
    const KernelArray out = kernel_output(c, in.shape, "float32", "the output");
    if (in.empty()) return out.array;

    const Py_ssize_t height = in[0], width = in[1];
    c.global("erode_kernel")(grid_2d(c, width, height, kBlock, kBlock), nb::make_tuple(kBlock, kBlock),
                             nb::make_tuple(in.array.attr("ravel")(), out.array.attr("ravel")(), kernel.array,
                                            kernel_size, width, height, kernel_size / 2, border_value));
    return out.array;
}

void exec(Module &m) {
    m.bind_device();
    m.set("np", m.import("numpy"));
    m.from_import("..utils.dtypes", {"to_float32"});
    m.kernel(KORBANE_KERNEL_ENTRY(erode_kernel));

    m.def("create_erode_kernel", create_erode_kernel, {Param("kernel_size", T::Int).annotated("int")},
          create_erode_kernel_doc, "cp.ndarray");
    m.def("erode", erode,
          {Param("image").annotated("cp.ndarray"), Param("kernel_size", T::Int).annotated("int"),
           Param("kernel", T::Any, none()), Param("border_value", T::Any, nb::float_(0.0))},
          erode_doc);
}

}  // namespace

KORBANE_MODULE(erode, exec)
