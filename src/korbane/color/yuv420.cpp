// Planar YUV 4:2:0 frames in I420 order (the Y plane, then the quarter-size U and V
// planes, no padding) to float32 YCbCr 4:4:4 in 0..1.
//
// Two paths that do not give identical values: the kernel path, whose nearest
// kernel also expands luma from legal to full range, and the array path, which
// upsamples chroma with resize. The kernels read the frame as flat float32 memory
// and trust its sizes, so both paths establish first that the frame holds all three
// planes of a frame of even sizes.
#include "korbane/core.hpp"

using namespace korbane;

KORBANE_KERNEL(yuv420p_to_ycbcr444_bilinear_kernel);
KORBANE_KERNEL(yuv420p_to_ycbcr444_nearest_kernel);

namespace {

constexpr Py_ssize_t kBlock = 32;

struct Frame {
    Py_ssize_t width, height;
    Py_ssize_t luma() const { return width * height; }
    Py_ssize_t samples() const { return luma() + luma() / 2; }
    bool empty() const { return width == 0 || height == 0; }
};

// An unknown code would leave the kernel path's output unwritten and make resize
// pick a mode of its own, so it is refused by name before any work.
void check_interpolation(const Call &c, nb::handle code, Py_ssize_t most, const char *served) {
    for (Py_ssize_t known = 0; known <= most; ++known)
        if (code.equal(nb::int_(known))) return;
    raise(PyExc_ValueError, "%s() takes interpolation %s, got %S", c.function_name(), served, code.ptr());
}

// What both paths need, checked from shapes before anything is converted: a
// one-dimensional uint8 device array holding the three planes, even sizes, and an
// output the kernels can index and the grid can cover.
Frame check_frame(const Call &c) {
    const Frame f{kernel_size_argument(c, 1, "width"), kernel_size_argument(c, 2, "height")};
    const std::vector<Py_ssize_t> shape = device_shape(c, c[0], "uint8", "yuv420_data");
    if (shape.size() != 1)
        raise(PyExc_ValueError, "%s() takes the frame as a one-dimensional array of bytes, got %zd dimensions",
              c.function_name(), (Py_ssize_t)shape.size());
    require_kernel_sizes(c, {f.height, f.width, 3}, "the YCbCr 4:4:4 output");
    if (f.width % 2 != 0 || f.height % 2 != 0)
        raise(PyExc_ValueError,
              "%s() takes frames of even width and height (each chroma sample covers 2 x 2 pixels), got %zd x %zd",
              c.function_name(), f.width, f.height);
    if (shape[0] < f.samples())
        raise(PyExc_ValueError, "%s(): a %zd x %zd I420 frame needs %zd bytes, got %zd", c.function_name(), f.width,
              f.height, f.samples(), shape[0]);
    // An empty frame launches nothing, so only a non-empty one must fit the grid.
    if (!f.empty()) require_grid_rows(c, f.height, kBlock);
    return f;
}

nb::object empty_result(const Call &c, const Frame &f) {
    return kernel_output(c, {f.height, f.width, 3}, "float32", "the output").array;
}

// The frame's planes as float32 v / 255 (each quotient correctly rounded, as
// astype then divide gives), in one pass into one new array; the tail is left out.
nb::object normalised(const Call &c, const Frame &f) {
    nb::object cp = c.global("cp");
    const KernelArray frame = kernel_array(c, c[0], "uint8", "yuv420_data");
    nb::object planes = frame.array[nb::slice(nb::none(), nb::int_(f.samples()), nb::none())];
    const KernelArray yuv420_data = kernel_output(c, {f.samples()}, "float32", "the normalised frame");
    cp.attr("divide")(planes, cp.attr("float32")(255.0), nb::arg("out") = yuv420_data.array);
    return yuv420_data.array;
}

nb::object yuv420p_to_ycbcr444(Call &c) {
    check_interpolation(c, c[3], 1, "0 (nearest) or 1 (bilinear)");
    const Frame f = check_frame(c);
    if (f.empty()) return empty_result(c, f);
    const KernelArray src = kernel_array(c, normalised(c, f), "float32", "the normalised frame");
    const KernelArray image_ycbcr444 = kernel_output(c, {f.height, f.width, 3}, "float32", "the output");
    const char *kernel = c[3].equal(nb::int_(0)) ? "yuv420p_to_ycbcr444_nearest_kernel"
                                                 : "yuv420p_to_ycbcr444_bilinear_kernel";
    c.global(kernel)(grid_2d(c, f.width, f.height, kBlock, kBlock), nb::make_tuple(kBlock, kBlock),
                     nb::make_tuple(src.array, image_ycbcr444.array, (int)f.width, (int)f.height));
    return image_ycbcr444.array;
}

nb::object yuv420p_to_ycbcr444_cp(Call &c) {
    check_interpolation(c, c[3], 2, "0 (nearest), 1 (bilinear) or 2 (bicubic)");
    const Frame f = check_frame(c);
    if (f.empty()) return empty_result(c, f);
    nb::object yuv420_data = normalised(c, f);
    const Py_ssize_t y_data_size = f.luma(), uv_data_size = f.luma() / 4;
    auto plane = [&](Py_ssize_t start, Py_ssize_t size) {
        return yuv420_data[nb::slice(nb::int_(start), nb::int_(start + size), nb::none())];
    };
    nb::object y_image = plane(0, y_data_size).attr("reshape")(nb::make_tuple(f.height, f.width));
    nb::object half = nb::make_tuple(f.height / 2, f.width / 2);
    nb::object u_image = plane(y_data_size, uv_data_size).attr("reshape")(half);
    nb::object v_image = plane(y_data_size + uv_data_size, uv_data_size).attr("reshape")(half);
    nb::object resize = c.global("resize");
    nb::object dsize = nb::make_tuple(f.width, f.height);
    nb::object u_scaled = resize(u_image, dsize, nb::arg("interpolation") = c[3]);
    nb::object v_scaled = resize(v_image, dsize, nb::arg("interpolation") = c[3]);
    return c.global("cp").attr("dstack")(nb::make_tuple(y_image, u_scaled, v_scaled));
}

const char *const doc =
    "Convert YUV 4:2:0 to YCbCr 4:4:4\n\n"
    "Parameters\n----------\n"
    "yuv420_data : cp.ndarray\n"
    "    Input frame. Shape 1D array (uint8).\n"
    "    I420 order: the Y plane (height rows of width), then U and V (height / 2 rows of\n"
    "    width / 2 each), at least width * height * 3 / 2 bytes; bytes after them are ignored.\n"
    "width : int\n"
    "    Frame width, even.\n"
    "height : int\n"
    "    Frame height, even.\n\n"
    "Returns\n-------\n"
    "image_ycbcr444 : cp.ndarray\n"
    "    Output frame. Shape 3D array (height, width, 3) in YCbCr 4:4:4 format.\n"
    "    float32, codes divided by 255; yuv420p_to_ycbcr444 with interpolation 0 (nearest\n"
    "    chroma) also stretches luma from the legal span 64..940 of 1023 to 0..1, clamped.";

void exec(Module &m) {
    m.bind_device();
    m.from_import("..transform.resize", {"resize"});
    auto params = [] {
        return std::vector<Param>{Param("yuv420_data").annotated("cp.ndarray"), Param("width", T::Int).annotated("int"),
                                  Param("height", T::Int).annotated("int"),
                                  Param("interpolation", T::Int, nb::int_(1)).annotated("int")};
    };
    m.def("yuv420p_to_ycbcr444_cp", yuv420p_to_ycbcr444_cp, params(), doc, "cp.ndarray");
    m.def("yuv420p_to_ycbcr444", yuv420p_to_ycbcr444, params(), doc, "cp.ndarray");
    m.kernel(KORBANE_KERNEL_ENTRY(yuv420p_to_ycbcr444_bilinear_kernel), nullptr, true);
    m.kernel(KORBANE_KERNEL_ENTRY(yuv420p_to_ycbcr444_nearest_kernel), nullptr, true);
}

}  // namespace

KORBANE_MODULE(yuv420, exec)
