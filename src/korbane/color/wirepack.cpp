// NDI frames, 4:2:2 video in UYVY order handed over as (height, width, 2) bytes,
// to YCbCr 4:4:4 bytes.
//
// Chroma is sited on the even pixel of each pair (as in Rec.601/709 4:2:2): an
// even pixel takes its pair's U and V, an odd pixel the mean of its pair's and the
// next pair's, rounded down, and the last pixel of a row its own pair's. Both
// kernels produce exactly these bytes; the array-arithmetic twin upsamples chroma
// with bicubic resize instead, so its bytes differ.
#include "korbane/core.hpp"

using namespace korbane;

KORBANE_KERNEL(ndi_uyvy422_to_ycbcr444_kernel);
KORBANE_KERNEL(ndi_uyvy422_to_ycbcr444_bilinear_kernel);

namespace {

constexpr Py_ssize_t kThreads = 256;


struct Frame {
    Py_ssize_t height, width;
};

// What both conversions need of a frame, read from its memory: uint8
// (height, width, 2) on the device, whole pixel pairs in every row, and an output the
// kernels can index.
Frame check_frame(const Call &c, nb::handle uyvy_data) {
    const std::vector<Py_ssize_t> shape = unpack_shape(device_shape(c, uyvy_data, nullptr, "uyvy_data"), 3);
    const Py_ssize_t height = shape[0], width = shape[1];
    if (shape[2] != 2) raise(PyExc_ValueError, "Input must have 2 channels (UV, Y)");
    require_dtype(c, uyvy_data, "uint8", "uyvy_data");
    if (width % 2 != 0)
        raise(PyExc_ValueError,
              "%s() takes frames of even width (pixels come in pairs sharing U and V), got width %zd",
              c.function_name(), width);
    require_kernel_sizes(c, {height, width, 3}, "the YCbCr 4:4:4 output");
    return {height, width};
}

nb::object empty_result(const Call &c, const Frame &f) {
    nb::object cp = c.global("cp");
    return cp.attr("empty")(nb::make_tuple(f.height, f.width, 3), nb::arg("dtype") = cp.attr("uint8"));
}

nb::object ndi_uyvy422_to_ycbcr444(Call &c) {
    nb::object cp = c.global("cp");
    nb::handle uyvy_data = c[0];
    const Frame f = check_frame(c, uyvy_data);
    const bool use_bilinear = c.truth(1);
    const Py_ssize_t total_pixels = f.height * f.width;
    if (total_pixels == 0) return empty_result(c, f);

    // The kernels read the UYVY bytes in C order from the memory itself, whatever the
    // caller's strides or type claim; the output is one flat run of YCbCr bytes.
    const KernelArray frame = kernel_array(c, uyvy_data, "uint8", "uyvy_data");
    if (frame.shape != std::vector<Py_ssize_t>{f.height, f.width, 2})
        raise(PyExc_ValueError, "%s(): uyvy_data changed shape while it was copied", c.function_name());
    // The kernels read each pixel pair as one 4-byte word, which a GPU only loads from
    // a 4-byte boundary: a frame cut from a byte buffer at another offset (after a
    // packet header) is copied to one. A frame of whole pairs keeps every row on one.
    nb::object frame_data = frame.array;
    if (nb::cast<uintptr_t>(frame_data.attr("data").attr("ptr")) % 4 != 0) frame_data = frame_data.attr("copy")();
    const KernelArray yuv444 = kernel_output(c, {f.height, f.width, 3}, "uint8", "the YCbCr 4:4:4 output");
    const Py_ssize_t blocks_per_grid = (total_pixels + kThreads - 1) / kThreads;
    nb::object kernel =
        c.global(use_bilinear ? "ndi_uyvy422_to_ycbcr444_bilinear_kernel" : "ndi_uyvy422_to_ycbcr444_kernel");
    kernel(nb::make_tuple(blocks_per_grid), nb::make_tuple(kThreads),
           nb::make_tuple(frame_data, yuv444.array, (int)f.height, (int)f.width));
    return yuv444.array;
}

nb::object sl(nb::handle start, nb::handle stop, nb::handle step) { return nb::slice(start, stop, step); }

nb::object ndi_uyvy422_to_ycbcr444_cp(Call &c) {
    nb::object cp = c.global("cp");
    nb::handle uyvy_data = c[0];
    const Frame f = check_frame(c, uyvy_data);
    if (f.height * f.width == 0) return empty_result(c, f);

    nb::object none = nb::none(), all = sl(none, none, none);
    nb::object y_component = uyvy_data[nb::make_tuple(all, all, 1)];
    nb::object uv_component_flat = uyvy_data[nb::make_tuple(all, all, 0)].attr("flatten")();
    nb::object u_component_flat = uv_component_flat[sl(none, none, nb::int_(2))];
    nb::object v_component_flat = uv_component_flat[sl(nb::int_(1), none, nb::int_(2))];
    nb::object half_shape = nb::make_tuple(f.height, f.width / 2);
    nb::object planes[2] = {u_component_flat.attr("reshape")(half_shape),
                            v_component_flat.attr("reshape")(half_shape)};
    nb::object resize = c.global("resize");
    nb::object dsize = nb::make_tuple(f.width, f.height);
    for (nb::object &plane : planes) {
        // resize gives float32 on 0..1; chroma goes back to the frame's 0..255 bytes
        // so that all three channels share one scale and one element type.
        nb::object scaled = resize(plane, dsize, nb::arg("interpolation") = 2);
        scaled.attr("__imul__")(255.0f);
        cp.attr("rint")(scaled, nb::arg("out") = scaled);
        plane = scaled.attr("astype")(cp.attr("uint8"));
    }
    return cp.attr("dstack")(nb::make_tuple(y_component, planes[0], planes[1]));
}

const char *const kernel_doc =
    "Convert NDI UYVY422 to YCbCr444 using CUDA kernel.\n\n"
    "Parameters\n----------\n"
    "uyvy_data : cp.ndarray\n"
    "    Shape 3D array (height, width, 2), uint8: channel 0 holds U and V alternating along\n"
    "    the row (U0, V0, U1, V1, ...), channel 1 the luma. The width is even.\n"
    "use_bilinear : bool\n"
    "    True for the bilinear chroma kernel, False for the integer-mean one; both give the\n"
    "    same bytes.\n\n"
    "Returns\n-------\n"
    "cp.ndarray\n"
    "    Shape 3D array (height, width, 3), uint8 YCbCr 4:4:4 (Y, Cb, Cr), values as in the frame.";

const char *const cp_doc =
    "Convert NDI UYVY422 to YCbCr444.\n\n"
    "Array arithmetic: the chroma planes are upsampled with bicubic resize, then rounded back\n"
    "to bytes.\n\n"
    "Parameters\n----------\n"
    "uyvy_data : cp.ndarray\n"
    "    Shape 3D array (height, width, 2), uint8, as for ndi_uyvy422_to_ycbcr444.\n\n"
    "Returns\n-------\n"
    "cp.ndarray\n"
    "    Shape 3D array (height, width, 3), uint8 YCbCr 4:4:4 (Y, Cb, Cr).";

void exec(Module &m) {
    m.bind_device();
    m.from_import("..transform.resize", {"resize"});
    m.def("ndi_uyvy422_to_ycbcr444", ndi_uyvy422_to_ycbcr444,
          {Param("uyvy_data").annotated("cp.ndarray"),
           Param("use_bilinear", T::Bool, nb::bool_(true)).annotated("bool")},
          kernel_doc, "cp.ndarray");
    m.kernel(KORBANE_KERNEL_ENTRY(ndi_uyvy422_to_ycbcr444_kernel), nullptr, true);
    m.kernel(KORBANE_KERNEL_ENTRY(ndi_uyvy422_to_ycbcr444_bilinear_kernel), nullptr, true);
    m.def("ndi_uyvy422_to_ycbcr444_cp", ndi_uyvy422_to_ycbcr444_cp,
          {Param("uyvy_data").annotated("cp.ndarray")}, cp_doc, "cp.ndarray");
}

}  // namespace

KORBANE_MODULE(wirepack, exec)
