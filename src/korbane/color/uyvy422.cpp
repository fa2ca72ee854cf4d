// Packed UYVY 4:2:2 frames (U_k, Y_2k, V_k, Y_2k+1 for pixel pair k of a row) to
// YCbCr 4:4:4 bytes: each pixel gets its own Y and its pair's U and V unchanged.
//
// The kernel reads the frame as flat bytes and trusts its sizes, so both paths
// establish first that the buffer is uint8, holds whole pairs and is long enough.
#include "korbane/core.hpp"

using namespace korbane;

KORBANE_KERNEL(uyvy422_to_ycbcr444_kernel);

namespace {

constexpr Py_ssize_t kThreads = 256;

struct Frame {
    Py_ssize_t height, width;
    std::vector<Py_ssize_t> buffer;  // the shape of uyvy_data as checked
    bool empty() const { return height == 0 || width == 0; }
};

// What both paths need, checked from shapes before anything is read: a uint8
// device buffer of at least height * width * 2 bytes, an even width, and an output
// the kernel can index.
Frame check_frame(const Call &c, nb::handle uyvy_data) {
    const Py_ssize_t height = kernel_size_argument(c, 1, "height"), width = kernel_size_argument(c, 2, "width");
    const std::vector<Py_ssize_t> shape = device_shape(c, uyvy_data, "uint8", "uyvy_data");
    require_kernel_sizes(c, {height, width, 3}, "the YCbCr 4:4:4 output");
    if (width % 2 != 0)
        raise(PyExc_ValueError,
              "%s() takes frames of even width (pixels come in pairs sharing U and V), got width %zd",
              c.function_name(), width);
    uint64_t have = 1;
    for (Py_ssize_t side : shape) have *= (uint64_t)side;  // below 2**31: checked by device_shape
    const uint64_t need = (uint64_t)height * (uint64_t)width * 2u;
    if (have < need)
        raise(PyExc_ValueError, "%s(): a %zd x %zd UYVY frame needs %llu bytes, got %llu", c.function_name(),
              width, height, (unsigned long long)need, (unsigned long long)have);
    return {height, width, shape};
}

nb::object empty_result(const Call &c, const Frame &f) {
    return kernel_output(c, {f.height, f.width, 3}, "uint8", "the output").array;
}

// The frame's bytes in C order, a strided buffer copied once; the length checked
// above must hold for the array actually read.
KernelArray frame_bytes(const Call &c, const Frame &f) {
    KernelArray uyvy = kernel_array(c, c[0], "uint8", "uyvy_data");
    if (uyvy.shape != f.buffer)
        raise(PyExc_ValueError, "%s(): uyvy_data changed shape while it was copied", c.function_name());
    return uyvy;
}

nb::object uyvy422_to_ycbcr444(Call &c) {
    const Frame f = check_frame(c, c[0]);
    if (f.empty()) return empty_result(c, f);
    const KernelArray uyvy = frame_bytes(c, f);
    const Py_ssize_t total_pixels = f.height * f.width;
    const KernelArray yuv444_flat = kernel_output(c, {total_pixels * 3}, "uint8", "the output");
    const Py_ssize_t grid_size = (total_pixels + kThreads - 1) / kThreads;
    c.global("uyvy422_to_ycbcr444_kernel")(nb::make_tuple(grid_size), nb::make_tuple(kThreads),
                                           nb::make_tuple(uyvy.array, yuv444_flat.array, (int)f.height, (int)f.width));
    nb::object yuv_444p = yuv444_flat.array.attr("reshape")(nb::make_tuple(f.height, f.width, 3));
    return yuv_444p;
}

nb::object sl(Py_ssize_t start, Py_ssize_t step) { return nb::slice(nb::int_(start), nb::none(), nb::int_(step)); }

nb::object uyvy422_to_ycbcr444_cp(Call &c) {
    const Frame f = check_frame(c, c[0]);
    if (f.empty()) return empty_result(c, f);
    // The same bytes as the kernel reads: the frame's first height * width * 2, in C order.
    const KernelArray uyvy = frame_bytes(c, f);
    nb::object uyvy_flat = uyvy.array.attr("reshape")(-1)[nb::slice(nb::none(), nb::int_(f.height * f.width * 2), nb::none())];
    nb::object uyvy_2d = uyvy_flat.attr("reshape")(f.height, f.width * 2);
    nb::object yuv444p = c.global("cp").attr("empty")(nb::make_tuple(f.height, f.width, 3),
                                                      nb::arg("dtype") = c.global("cp").attr("uint8"));
    nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
    nb::object u = uyvy_2d[nb::make_tuple(all, sl(0, 4))];
    nb::object v = uyvy_2d[nb::make_tuple(all, sl(2, 4))];
    // Strided assignments straight into the output: every byte is written once and
    // each pair's chroma goes to both of its pixels without an intermediate array.
    yuv444p[nb::make_tuple(all, all, 0)] = uyvy_2d[nb::make_tuple(all, sl(1, 2))];
    for (Py_ssize_t pixel = 0; pixel < 2; ++pixel) {
        yuv444p[nb::make_tuple(all, sl(pixel, 2), 1)] = u;
        yuv444p[nb::make_tuple(all, sl(pixel, 2), 2)] = v;
    }
    return yuv444p;
}

const char *const doc =
    "Convert UYVY422 to YCbCr444.\n\n"
    "Parameters\n----------\n"
    "uyvy_data : cp.ndarray\n"
    "    Input frame. Shape 1D array (height * width * 2), uint8, in UYVY order: pixel pair k\n"
    "    of a row is U_k, Y_2k, V_k, Y_2k+1. Any C-ordered shape holding those bytes serves.\n"
    "height : int\n"
    "    Frame height.\n"
    "width : int\n"
    "    Frame width, even.\n\n"
    "Returns\n-------\n"
    "cp.ndarray\n"
    "    Shape 3D array (height, width, 3), uint8 YCbCr 4:4:4 (Y, Cb, Cr); each pixel carries its\n"
    "    pair's U and V, bytes as in the frame.";

void exec(Module &m) {
    m.bind_device();
    auto params = [] {
        return std::vector<Param>{Param("uyvy_data").annotated("cp.ndarray"),
                                  Param("height", T::Int).annotated("int"), Param("width", T::Int).annotated("int")};
    };
    m.def("uyvy422_to_ycbcr444", uyvy422_to_ycbcr444, params(), doc, "cp.ndarray");
    m.kernel(KORBANE_KERNEL_ENTRY(uyvy422_to_ycbcr444_kernel), nullptr, true);
    m.def("uyvy422_to_ycbcr444_cp", uyvy422_to_ycbcr444_cp, params(), doc, "cp.ndarray");
}

}  // namespace

KORBANE_MODULE(uyvy422, exec)
