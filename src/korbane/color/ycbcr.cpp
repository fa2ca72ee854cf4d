// RGB/BGR to and from YCbCr (Rec.709, full range, chroma centred on 0.5), the
// moves between full range and 10-bit legal range, and YCbCr to grayscale.
//
// Each conversion is one pass of one thread per pixel. The kernels read and write
// three float32 values at (y * width + x) * 3 of raw memory and trust what they
// are given, so every launching function establishes that first.
#include "korbane/core.hpp"

using namespace korbane;

KORBANE_KERNEL(rgb_to_ycbcr_kernel);
KORBANE_KERNEL(ycbcr_to_rgb_kernel);
KORBANE_KERNEL(ycbcr_full_to_legal);
KORBANE_KERNEL(ycbcr_legal_to_full);

namespace {

constexpr Py_ssize_t kBlock = 32;


void require_three_channels(const Call &c, Py_ssize_t channels) {
    if (channels != 3)
        raise(PyExc_ValueError, "%s() takes an image of shape (height, width, 3), got %zd channels",
              c.function_name(), channels);
}

// What the pixel kernels need of an image, established from its memory before
// anything is computed from it (the clip included): a float32 device array of three
// channels whose elements the kernels can index and whose rows the grid can cover.
// The rank is left to the shape unpacking, whose messages are the interpreter's.
void check_image(const Call &c, nb::handle image) {
    const std::vector<Py_ssize_t> shape = device_shape(c, image, "float32", "image");
    // The rank first: a strided view of another rank would otherwise be copied whole
    // before it is refused.
    unpack_shape(shape, 3);
    require_three_channels(c, shape[2]);
    require_grid_rows(c, shape[0], kBlock);
}

// Runs `kernel` over `input` (checked by check_image) into a new array of its shape.
nb::object launch(Call &c, nb::handle input, const char *kernel) {
    // The kernels read dense rows; a strided view is copied once.
    const KernelArray in = kernel_array(c, input, "float32", "image");
    unpack_shape(in.shape, 3);
    // Checked again on the memory the kernel reads.
    require_three_channels(c, in[2]);
    const KernelArray out = kernel_output(c, in.shape, "float32", "the output");
    if (in.empty()) return out.array;
    const Py_ssize_t height = in[0], width = in[1];
    c.global(kernel)(grid_2d(c, width, height, kBlock, kBlock), nb::make_tuple(kBlock, kBlock),
                     nb::make_tuple(in.array, out.array, (int)width, (int)height));
    return out.array;
}

nb::object rgb_to_ycbcr(Call &c) {
    nb::handle image = c[0];
    check_image(c, image);
    // The kernel clips each value to 0..1 as it reads it (out-of-range RGB would give
    // chroma beyond 0..1): no clipped copy of the frame, and the caller's array is kept.
    return launch(c, image, "rgb_to_ycbcr_kernel");
}

nb::object ycbcr_to_rgb(Call &c) {
    check_image(c, c[0]);
    return launch(c, c[0], "ycbcr_to_rgb_kernel");
}

nb::object ycbcr_full_to_legal(Call &c) {
    check_image(c, c[0]);
    return launch(c, c[0], "ycbcr_full_to_legal_kernel");
}

nb::object ycbcr_legal_to_full(Call &c) {
    check_image(c, c[0]);
    return launch(c, c[0], "ycbcr_legal_to_full_kernel");
}

// The BGR variants check up front so that a wrong image is reported under their
// own name and no channel swap is spent on it.
nb::object bgr_to_ycbcr(Call &c) {
    check_image(c, c[0]);
    // The swap reads the array's own account of its shape; it gets the memory as checked.
    nb::object image_rgb = c.global("bgr_to_rgb")(kernel_array(c, c[0], "float32", "image").array);
    return c.global("rgb_to_ycbcr")(image_rgb);
}

nb::object ycbcr_to_bgr(Call &c) {
    check_image(c, c[0]);
    nb::object image_rgb = c.global("ycbcr_to_rgb")(c[0]);
    return c.global("rgb_to_bgr")(image_rgb);
}

// Array arithmetic alone, for any element type and size. Channel 0 is the luma and
// later channels are not read, so a luma-only (H, W, 1) image serves as well; a batch
// would still go through the indexing and come out as a wrong image, so the rank is
// refused as the kernels' functions refuse it.
nb::object ycbcr_to_grayscale(Call &c) {
    nb::handle image = c[0];
    require_device_array(c, image, "image");
    std::vector<nb::object> hwc = unpack(shape_tuple(image), 3);
    if (as_ssize(hwc[2]) < 1)
        raise(PyExc_ValueError, "%s() takes an image of shape (height, width, channels) with the luma in channel 0, "
              "got 0 channels", c.function_name());
    nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
    nb::object image_y = image[nb::make_tuple(all, all, 0)];
    nb::object image_gray = c.global("cp").attr("dstack")(nb::make_tuple(image_y, image_y, image_y));
    return image_gray;
}

// The errors of every function that hands the image to a pixel kernel.
#define KERNEL_IMAGE_RAISES                                  \
    "\n\nRaises\n------\n"                                   \
    "TypeError\n"                                            \
    "    For an image that is not a float32 device array.\n" \
    "ValueError\n"                                           \
    "    For an image of another shape, or one too large for the kernel's grid or 32-bit indexing."

const char *const rgb_to_ycbcr_doc =
    "Convert RGB to YCbCr\n\n"
    "Parameters\n----------\n"
    "image : cp.ndarray\n"
    "    Shape 3D array (height, width, 3), RGB 4:4:4, float32; values are clipped to 0..1 first.\n\n"
    "Returns\n-------\n"
    "cp.ndarray\n"
    "    Shape 3D array (height, width, 3), YCbCr 4:4:4 (Rec.709, full range, chroma centred on 0.5)."
    KERNEL_IMAGE_RAISES;

const char *const ycbcr_to_rgb_doc =
    "Convert YCbCr to RGB\n\n"
    "Parameters\n----------\n"
    "image : cp.ndarray\n"
    "    Shape 3D array (height, width, 3), YCbCr 4:4:4 (Rec.709, full range), float32.\n\n"
    "Returns\n-------\n"
    "cp.ndarray\n"
    "    Shape 3D array (height, width, 3), RGB 4:4:4, not clipped."
    KERNEL_IMAGE_RAISES;

const char *const full_to_legal_doc =
    "Convert YCbCr full-range to legal-range\n\n"
    "Parameters\n----------\n"
    "image : cp.ndarray\n"
    "    Shape 3D array (height, width, 3), YCbCr 4:4:4 full range, float32.\n\n"
    "Returns\n-------\n"
    "cp.ndarray\n"
    "    Shape 3D array (height, width, 3), YCbCr 4:4:4 legal range (10-bit video levels / 1023)."
    KERNEL_IMAGE_RAISES;

const char *const legal_to_full_doc =
    "Convert YCbCr legal-range to full-range\n\n"
    "Parameters\n----------\n"
    "image : cp.ndarray\n"
    "    Shape 3D array (height, width, 3), YCbCr 4:4:4 legal range (10-bit video levels / 1023), float32.\n\n"
    "Returns\n-------\n"
    "cp.ndarray\n"
    "    Shape 3D array (height, width, 3), YCbCr 4:4:4 full range, not clamped."
    KERNEL_IMAGE_RAISES;

const char *const bgr_to_ycbcr_doc =
    "Convert BGR to YCbCr\n\n"
    "Parameters\n----------\n"
    "image : cp.ndarray\n"
    "    Shape 3D array (height, width, 3), BGR 4:4:4, float32; values are clipped to 0..1 first.\n\n"
    "Returns\n-------\n"
    "cp.ndarray\n"
    "    Shape 3D array (height, width, 3), YCbCr 4:4:4 (Rec.709, full range, chroma centred on 0.5),\n"
    "    as rgb_to_ycbcr gives for the image with its channels reversed."
    KERNEL_IMAGE_RAISES;

const char *const ycbcr_to_bgr_doc =
    "Convert YCbCr to BGR\n\n"
    "Parameters\n----------\n"
    "image : cp.ndarray\n"
    "    Shape 3D array (height, width, 3), YCbCr 4:4:4 (Rec.709, full range), float32.\n\n"
    "Returns\n-------\n"
    "cp.ndarray\n"
    "    Shape 3D array (height, width, 3), BGR 4:4:4, not clipped: ycbcr_to_rgb's result with its\n"
    "    channels reversed."
    KERNEL_IMAGE_RAISES;

const char *const grayscale_doc =
    "YCbCr to Grayscale conversion\n\n"
    "Parameters\n----------\n"
    "image : cp.ndarray\n"
    "    Shape 3D array (height, width, 3), YCbCr 4:4:4. Channel 0 is the luma; later channels are\n"
    "    ignored, so a (height, width, 1) luma image is taken too.\n\n"
    "Returns\n-------\n"
    "cp.ndarray\n"
    "    Shape 3D array (height, width, 3), RGB 4:4:4 with the luma in all three channels, of the\n"
    "    image's element type.\n\n"
    "Raises\n------\n"
    "TypeError\n"
    "    For an image that is not a device array.\n"
    "ValueError\n"
    "    For an image that is not three-dimensional, or has no channels.";

void exec(Module &m) {
    m.bind_device();
    m.from_import(".bgr", {"bgr_to_rgb", "rgb_to_bgr"});

    // Written into the range kernels' sources; public for callers who need the levels.
    m.set("SCALE_Y_F2L", nb::float_(876.0 / 1023.0));
    m.set("SCALE_C_F2L", nb::float_(896.0 / 1023.0));
    m.set("OFFS_Y_L", nb::float_(64.0 / 1023.0));
    m.set("OFFS_C_CENTER", nb::float_(0.5));
    m.set("SCALE_Y_L2F", nb::float_(1023.0 / 876.0));
    m.set("SCALE_C_L2F", nb::float_(1023.0 / 896.0));

    m.kernel(KORBANE_KERNEL_ENTRY(rgb_to_ycbcr_kernel), nullptr, true);
    m.kernel(KORBANE_KERNEL_ENTRY(ycbcr_to_rgb_kernel), nullptr, true);
    m.kernel(KORBANE_KERNEL_ENTRY(ycbcr_full_to_legal), "ycbcr_full_to_legal_kernel", true);
    m.kernel(KORBANE_KERNEL_ENTRY(ycbcr_legal_to_full), "ycbcr_legal_to_full_kernel", true);

    const Param image = Param("image").annotated("cp.ndarray");
    m.def("rgb_to_ycbcr", rgb_to_ycbcr, {image}, rgb_to_ycbcr_doc, "cp.ndarray");
    m.def("ycbcr_to_rgb", ycbcr_to_rgb, {image}, ycbcr_to_rgb_doc, "cp.ndarray");
    m.def("ycbcr_full_to_legal", ycbcr_full_to_legal, {image}, full_to_legal_doc, "cp.ndarray");
    m.def("ycbcr_legal_to_full", ycbcr_legal_to_full, {image}, legal_to_full_doc, "cp.ndarray");
    m.def("bgr_to_ycbcr", bgr_to_ycbcr, {image}, bgr_to_ycbcr_doc, "cp.ndarray");
    m.def("ycbcr_to_bgr", ycbcr_to_bgr, {image}, ycbcr_to_bgr_doc, "cp.ndarray");
    m.def("ycbcr_to_grayscale", ycbcr_to_grayscale, {image}, grayscale_doc, "cp.ndarray");
}

}  // namespace

KORBANE_MODULE(ycbcr, exec)
