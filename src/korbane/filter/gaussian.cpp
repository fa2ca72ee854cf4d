// Separable Gaussian blur of device images: a horizontal pass into a scratch image,
// a vertical pass into the result. Each pass replicates the edge pixels and divides
// by the sum of the weights it used, so the 1-D weights are not normalised; only the
// vertical pass clamps to [0, 1]. GaussianBlur keeps the weights of the last
// (size, sigma) for a stream of frames blurred alike.
//
// The passes read three float32 channels per pixel and 2 * (k // 2) + 1 weights and
// trust both, so gaussian_blur establishes them first.
#include <climits>
#include <limits>

#include "korbane/core.hpp"

using namespace korbane;

KORBANE_KERNEL(horizontal_blur_kernel);
KORBANE_KERNEL(vertical_blur_kernel);

namespace {

constexpr Py_ssize_t kBlock = 16;

const char *const get_gaussian_kernel_doc =
    "Generate 1D Gaussian kernel: n = 2 * (ksize // 2) + 1 float32 weights\n"
    "exp(-(i - (n - 1) / 2)**2 / (2 * sigma**2)) on the device, with 1.0 in the middle, not normalised.";

const char *const gaussian_blur_doc =
    "Apply Gaussian blur to RGB image using CuPy's RawKernel.\n\n"
    "image: an (H, W, 3) device array (cp.ndarray); other element types go through to_float32.\n"
    "ksize: the size of both passes, or (horizontal, vertical) sizes.\n"
    "sigma: the Gaussian's standard deviation in pixels, for both passes.\n"
    "kernel: None, or (weights_x, weights_y) to use instead of building them; each pass reads\n"
    "    2 * (k // 2) + 1 weights and divides by their sum.\n\n"
    "Returns a new float32 (H, W, 3) device array clamped to [0, 1].";

const char *const gaussian_blur_get_doc =
    "Apply Gaussian blur to RGB image as gaussian_blur does, with the weights kept between calls.\n\n"
    "image: an (H, W, 3) device array (cp.ndarray); other element types go through to_float32.\n"
    "ksize: the size of both passes, an int of 0 or more.\n"
    "sigma: the Gaussian's standard deviation in pixels, for both passes; it must be positive.\n\n"
    "The weights are built by the first call and rebuilt only when ksize or sigma differs from the\n"
    "last call's; a rebuild that fails keeps the last good size, sigma and weights.\n\n"
    "Returns a new float32 (H, W, 3) device array clamped to [0, 1].\n"
    "Raises TypeError for a ksize that is not exactly an int or an image that is not a device array,\n"
    "and ValueError for a sigma that is not positive, a negative ksize or an image of another shape.";

const char *const gaussian_blur_class_doc =
    "Gaussian blur that keeps its weights between calls: get() rebuilds them only when the size\n"
    "or sigma changes, for a stream of frames blurred alike.";

// A pass size as the kernel takes it: an int of 0 or more that fits its `int`.
Py_ssize_t pass_size(const Call &c, nb::handle value) {
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
        raise(PyExc_TypeError, "%s() takes kernel sizes as ints, got %.200s", c.function_name(), tp_name(value));
    const Py_ssize_t k = int_argument(c, value, "ksize");
    if (k < 0) raise(PyExc_ValueError, "%s(): ksize must not be negative, got %zd", c.function_name(), k);
    if (k >= INT_MAX) raise(PyExc_ValueError, "%s(): ksize %zd does not fit a kernel's int", c.function_name(), k);
    return k;
}

nb::object get_gaussian_kernel(Call &c) {
    nb::object cp = c.global("cp");
    Py_ssize_t ksize = pass_size(c, c[0]);
    if (ksize % 2 == 0) ksize += 1;
    const double sigma = c.real(1);
    // Written so that NaN fails too.
    if (!(sigma > 0.0)) raise(PyExc_ValueError, "Sigma must be positive");
    double denominator = 2.0 * sigma * sigma;
    // A sigma so small that this underflows is the limit of a narrowing Gaussian: the
    // middle weight stays 1 (0 / 0 would make it NaN) and the others are 0.
    if (denominator == 0.0) denominator = std::numeric_limits<double>::denorm_min();
    nb::object x = cp.attr("arange")(ksize) - nb::float_((double)(ksize - 1) / 2.0);
    nb::object weights = cp.attr("exp")(-(x.attr("__pow__")(2)) / nb::float_(denominator));
    return weights.attr("astype")(cp.attr("float32"));
}

// Weights as a pass reads them: a C-contiguous float32 device vector of at least
// 2 * (k // 2) + 1 values. Host and other-typed weights are converted.
KernelArray pass_weights(const Call &c, nb::handle weights, Py_ssize_t k, const char *what) {
    nb::object cp = c.global("cp");
    nb::object w = nb::borrow(weights);
    if (!is_device_array(c, w) || !w.attr("dtype").equal(cp.attr("float32")))
        w = cp.attr("asarray")(w, nb::arg("dtype") = cp.attr("float32"));
    const KernelArray ka = kernel_array(c, w, "float32", what);
    const Py_ssize_t needed = 2 * (k / 2) + 1;
    if (ka.ndim() != 1)
        raise(PyExc_ValueError, "%s() takes %s as a 1-D array of weights, got shape %U", c.function_name(), what,
              nb::str(shape_tuple(ka.array)).ptr());
    if (ka[0] < needed)
        raise(PyExc_ValueError, "%s(): %s holds %zd weights; a pass of size %zd reads %zd", c.function_name(), what,
              ka[0], k, needed);
    return ka;
}

nb::object gaussian_blur(Call &c) {
    nb::object cp = c.global("cp");
    nb::handle image = c[0], ksize = c[1], sigma = c[2], kernel = c[3];

    // The passes read three channels of one image; limits are checked before any conversion.
    const std::vector<Py_ssize_t> shape = device_shape(c, image, nullptr, "image");
    require_image_shape(c, shape, 3, "an image");
    // An empty image launches nothing, so only a non-empty one must fit the grid.
    if (shape[0] != 0 && shape[1] != 0) require_grid_rows(c, shape[0], kBlock);

    nb::object ksize_x, ksize_y;
    if (PyLong_Check(ksize.ptr())) {
        ksize_x = ksize_y = nb::borrow(ksize);
    } else {
        std::vector<nb::object> pair = unpack(ksize, 2);
        ksize_x = pair[0];
        ksize_y = pair[1];
    }
    // Sizes that are ints are checked here, under this function's name; anything else
    // is left to get_gaussian_kernel's argument check when it builds the weights.
    for (nb::handle k : {ksize_x, ksize_y})
        if (PyLong_CheckExact(k.ptr())) pass_size(c, k);
    nb::object kernel_x, kernel_y;
    if (kernel.is_none()) {
        nb::object build = c.global("get_gaussian_kernel");
        kernel_x = build(ksize_x, sigma);
        kernel_y = build(ksize_y, sigma);
    } else {
        std::vector<nb::object> pair = unpack(kernel, 2);
        kernel_x = pair[0];
        kernel_y = pair[1];
    }
    const Py_ssize_t kx = pass_size(c, ksize_x), ky = pass_size(c, ksize_y);
    const KernelArray weights_x = pass_weights(c, kernel_x, kx, "kernel_x");
    const KernelArray weights_y = pass_weights(c, kernel_y, ky, "kernel_y");

    nb::object converted = nb::borrow(image);
    if (!image.attr("dtype").equal(cp.attr("float32"))) converted = c.global("to_float32")(image);
    const KernelArray in = kernel_array(c, converted, "float32", "image");
    require_image_shape(c, in.shape, 3, "an image");
    const KernelArray temp = kernel_output(c, in.shape, "float32", "the scratch image");
    const KernelArray output = kernel_output(c, in.shape, "float32", "the output");
    if (in.empty()) return output.array;

    const Py_ssize_t height = in[0], width = in[1];
    nb::tuple grid = grid_2d(c, width, height, kBlock, kBlock), block = nb::make_tuple(kBlock, kBlock);
    nb::object flat_temp = temp.array.attr("ravel")();
    c.global("horizontal_blur_kernel")(
        grid, block, nb::make_tuple(in.array.attr("ravel")(), flat_temp, weights_x.array, height, width, kx));
    c.global("vertical_blur_kernel")(
        grid, block, nb::make_tuple(flat_temp, output.array.attr("ravel")(), weights_y.array, height, width, ky));
    return output.array;
}

nb::object blur_init(Call &c) {
    nb::handle self = c[0];
    self.attr("ksize") = nb::none();
    self.attr("sigma") = nb::none();
    self.attr("kernel") = nb::none();
    return nb::none();
}

nb::object blur_get(Call &c) {
    nb::handle self = c[0], image = c[1], ksize = c[2], sigma = c[3];
    pass_size(c, ksize);
    nb::object sigma_value = nb::float_(c.real(3));
    if (!self.attr("ksize").equal(ksize) || !self.attr("sigma").equal(sigma_value)) {
        // Stored only once built, so a failed rebuild keeps the size, sigma and weights
        // of the last good one together, and the same call fails again the same way.
        nb::object weights = c.global("get_gaussian_kernel")(ksize, sigma);
        self.attr("ksize") = ksize;
        self.attr("sigma") = sigma_value;
        self.attr("kernel") = nb::make_tuple(weights, weights);
    }
    return c.global("gaussian_blur")(image, nb::make_tuple(ksize, ksize), sigma, self.attr("kernel"));
}

void exec(Module &m) {
    m.bind_device();
    m.from_import("..utils.dtypes", {"to_float32"});
    m.kernel(KORBANE_KERNEL_ENTRY(horizontal_blur_kernel));
    m.kernel(KORBANE_KERNEL_ENTRY(vertical_blur_kernel));

    m.def("get_gaussian_kernel", get_gaussian_kernel,
          {Param("ksize", T::Int).annotated("int"), Param("sigma", T::Real).annotated("float")},
          get_gaussian_kernel_doc, "cp.ndarray");
    m.def("gaussian_blur", gaussian_blur,
          {Param("image").annotated("cp.ndarray"), Param("ksize").annotated("int | tuple[int, int]"),
           Param("sigma", T::Real).annotated("float"),
           Param("kernel", T::TupleOrNone, none()).annotated("tuple[cp.ndarray, cp.ndarray] | None")},
          gaussian_blur_doc, "cp.ndarray");

    auto cls = m.cls("GaussianBlur", gaussian_blur_class_doc);
    cls.def("__init__", blur_init, {Param("self")}, nullptr, "None");
    cls.def("get", blur_get,
            {Param("self"), Param("image").annotated("cp.ndarray"), Param("ksize", T::Int).annotated("int"),
             Param("sigma", T::Real).annotated("float")},
            gaussian_blur_get_doc, "cp.ndarray");
    cls.finish();
}

}  // namespace

KORBANE_MODULE(gaussian, exec)
