// Resizing of device images: the resampling hub the other modules call.
#include <climits>
#include <cmath>
#include <cstdio>

#include "korbane/core.hpp"

using namespace korbane;

namespace {

const char *const resize_doc =
    "Resize an image, or each image of a list, on the device.\n\n"
    "src: an (H, W, C) or (H, W) device array (cp.ndarray), or a list of them; a host (NumPy)\n"
    "    frame must be moved to the device first with cp.asarray.\n"
    "dsize: (width, height) of the output; when given, fx and fy are ignored.\n"
    "fx, fy: horizontal and vertical scale factors, used when dsize is None.\n"
    "interpolation: 0 for nearest neighbor, 1 for bilinear, 2 for bicubic, 3 for area, 4 for Lanczos4,\n"
    "    or INTER_LANCZOS2, INTER_LANCZOS3, INTER_MITCHELL, INTER_CATMULL_ROM, INTER_B_SPLINE;\n"
    "    INTER_AUTO picks area when either side shrinks and Lanczos4 otherwise.\n\n"
    "Returns a new float32 (H', W', C) device array with values in [0, 1] (NaN becomes 0); a list\n"
    "gives a list.";


bool equals(nb::handle a, nb::handle b) { return a.equal(b); }

// An output side read from dsize (`source` names the item) or computed from a factor.
Py_ssize_t output_side(const Call &c, nb::handle value, const char *what, const char *source) {
    if (value.is_none())
        raise(PyExc_TypeError, "%s() needs an int output %s, got None", c.function_name(), what);
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow < 0 || (overflow == 0 && v < 0))
        raise(PyExc_ValueError, "%s() output %s must not be negative, got %S", c.function_name(), what, value.ptr());
    if (overflow > 0 || v > INT_MAX)
        raise(PyExc_ValueError, "%s(): %s, the output %s, is %S; kernels take sizes of at most 2**31 - 1",
              c.function_name(), source, what, value.ptr());
    return (Py_ssize_t)v;
}

// The output side a scale factor gives, truncated as int() truncates.
nb::object scaled_side(const Call &c, nb::handle factor, const char *name, Py_ssize_t input, const char *what) {
    const double f = PyFloat_AS_DOUBLE(factor.ptr());
    if (!std::isfinite(f))
        raise(PyExc_ValueError, "%s() %s must be a finite scale factor, got %R", c.function_name(), name,
              factor.ptr());
    const double side = (double)input * f;
    if (side >= 2147483648.0) {
        char text[32];
        std::snprintf(text, sizeof text, "%.6g", side);
        raise(PyExc_ValueError,
              "%s(): %s=%R scales the input %s of %zd to %s; kernels take sizes of at most 2**31 - 1",
              c.function_name(), name, factor.ptr(), what, input, text);
    }
    return nb::steal(PyLong_FromDouble(side));
}

nb::object resize_one(Call &c) {
    nb::object cp = c.global("cp");
    nb::object src = nb::borrow(c[0]);
    nb::handle dsize = c[1], fx = c[2], fy = c[3];
    nb::object interpolation = nb::borrow(c[4]);

    // Every limit is checked from the shape of the memory before anything is
    // converted or allocated: an oversized integer image must not be made float first.
    nb::object dtype = src.attr("dtype");
    const std::vector<Py_ssize_t> shape = device_shape(c, src, nullptr, "src");
    if (shape.size() < 2) raise(PyExc_IndexError, "tuple index out of range");
    const Py_ssize_t input_height = shape[0];
    const Py_ssize_t input_width = shape[1];

    nb::object h_item, w_item;
    if (!dsize.is_none()) {
        h_item = dsize[1];
        expect_int(h_item);
        w_item = dsize[0];
        expect_int(w_item);
    } else if (!fx.is_none() && !fy.is_none()) {
        h_item = scaled_side(c, fy, "fy", input_height, "height");
        w_item = scaled_side(c, fx, "fx", input_width, "width");
    } else {
        raise(PyExc_ValueError, "Either dsize or fx and fy must be specified.");
    }

    Py_ssize_t channels = 1;
    if (shape.size() == 3) channels = shape[2];
    else unpack_shape(shape, 2);

    const Py_ssize_t output_height = output_side(c, h_item, "height", dsize.is_none() ? "fy" : "dsize[1]");
    const Py_ssize_t output_width = output_side(c, w_item, "width", dsize.is_none() ? "fx" : "dsize[0]");

    nb::object mode = interpolation;
    if (equals(interpolation, c.global("INTER_AUTO"))) {
        bool shrinks = output_height < input_height || output_width < input_width;
        mode = c.global(shrinks ? "INTER_AREA" : "INTER_LANCZOS4");
    }

    enum Form { A, B, C_ } form = A;
    const char *kernel = nullptr;
    float bc_b = 0, bc_c = 0;
    int window = 0;
    struct Row { const char *constant, *kernel; Form form; float b, c; int a; };
    static const Row table[] = {
        {"INTER_NEAREST", "nearest_kernel", A, 0, 0, 0},
        {"INTER_LINEAR", "bilinear_kernel", A, 0, 0, 0},
        {"INTER_CUBIC", "bicubic_kernel", A, 0, 0, 0},
        {"INTER_AREA", "area_kernel", A, 0, 0, 0},
        {"INTER_MITCHELL", "mitchell_kernel", B, 1.0f / 3.0f, 1.0f / 3.0f, 0},
        {"INTER_CATMULL_ROM", "mitchell_kernel", B, 0.0f, 0.5f, 0},
        {"INTER_B_SPLINE", "mitchell_kernel", B, 1.0f, 0.0f, 0},
        {"INTER_LANCZOS2", "lanczos_kernel", C_, 0, 0, 2},
        {"INTER_LANCZOS3", "lanczos_kernel", C_, 0, 0, 3},
        {"INTER_LANCZOS4", "lanczos_kernel", C_, 0, 0, 4},
    };
    for (const Row &row : table) {
        if (equals(mode, c.global(row.constant))) {
            kernel = row.kernel;
            form = row.form;
            bc_b = row.b;
            bc_c = row.c;
            window = row.a;
            break;
        }
    }
    if (!kernel) raise(PyExc_ValueError, "Unsupported interpolation: %U", nb::str(mode).ptr());
    // The BC-cubic kernel stages at most four channels per pixel.
    if (form == B && channels > 4)
        raise(PyExc_ValueError,
              "%s(): the Mitchell, Catmull-Rom and B-spline modes take images of 1 to 4 channels, got %zd",
              c.function_name(), channels);

    // Sizes are checked before the output is allocated: a huge factor must give a
    // clear error, not an attempt to allocate it.
    const std::vector<Py_ssize_t> out_shape{output_height, output_width, channels};
    require_kernel_sizes(c, out_shape, "the output image");
    const bool out_empty = element_count({output_height, output_width, channels}) == 0;
    if (!out_empty) {
        // Area, the BC-cubic filters and Lanczos drop taps outside the image and give 0
        // for an empty one; nearest, bilinear and bicubic clamp to an edge that is not there.
        if (element_count({input_height, input_width, channels}) == 0 && form == A &&
            std::string(kernel) != "area_kernel")
            raise(PyExc_ValueError, "%s() cannot resize an empty image to a non-empty size with this interpolation",
                  c.function_name());
        require_grid_rows(c, output_height, 16);
    }

    if (!dtype.equal(cp.attr("float32"))) src = c.global("to_float32")(src);
    // The kernels read the image as dense rows; every size they get is read from the
    // array they are handed.
    const KernelArray in = kernel_array(c, src, "float32", "src after to_float32");
    if (in.shape != shape)
        raise(PyExc_ValueError, "%s(): to_float32 gave an array of another shape", c.function_name());
    const KernelArray output = kernel_output(c, out_shape, "float32", "the output image");
    nb::object output_image = output.array;
    if (out_empty) return output_image;

    nb::tuple block_size = nb::make_tuple(16, 16);
    nb::tuple grid_size = grid_2d(c, output_width, output_height, 16, 16);
    nb::object float32 = cp.attr("float32");
    nb::tuple args;
    switch (form) {
    case A:
        args = nb::make_tuple(in.array, output_image, input_width, input_height, output_width, output_height, channels);
        break;
    case B:
        args = nb::make_tuple(in.array, output_image, input_height, input_width, output_height, output_width, channels,
                              float32(bc_b), float32(bc_c));
        break;
    case C_:
        args = nb::make_tuple(in.array, output_image, input_width, input_height, output_width, output_height, window,
                              channels);
        break;
    }
    // The resampling kernels write what resize returns (NaN as 0, every value clamped
    // to [0, 1]) themselves: no pass over the output is left to do here.
    c.global(kernel)(grid_size, block_size, args);
    return output_image;
}

nb::object resize(Call &c) {
    nb::handle src = c[0];
    nb::object one = c.global("_resize");
    if (PyList_Check(src.ptr())) {
        // Python's iteration, not the list's storage: `_resize` may be rebound to code
        // that changes the list, and a list subclass may iterate its own way.
        nb::list out;
        for (nb::handle item : src) out.append(one(item, c[1], c[2], c[3], c[4]));
        return out;
    }
    return one(src, c[1], c[2], c[3], c[4]);
}

void exec(Module &m) {
    m.bind_device();
    m.from_import("..utils.dtypes", {"to_float32"});
    m.from_import(".interporation.area", {"area_kernel"});
    m.from_import(".interporation.bicubic", {"bicubic_kernel"});
    m.from_import(".interporation.bilinear", {"bilinear_kernel"});
    m.from_import(".interporation.lanczos", {"lanczos_kernel"});
    m.from_import(".interporation.mitchell", {"mitchell_kernel"});
    m.from_import(".interporation.nearest", {"nearest_kernel"});
    m.from_import(".schema", {"INTER_AREA", "INTER_AUTO", "INTER_B_SPLINE", "INTER_CATMULL_ROM", "INTER_CUBIC",
                              "INTER_LANCZOS2", "INTER_LANCZOS3", "INTER_LANCZOS4", "INTER_LINEAR",
                              "INTER_MITCHELL", "INTER_NEAREST"});
    auto params = [&] {
        return std::vector<Param>{Param("src"), Param("dsize", T::TupleOrNone, none()),
                                  Param("fx", T::FloatOrNone, none()), Param("fy", T::FloatOrNone, none()),
                                  Param("interpolation", T::Int, m.get("INTER_AUTO"))};
    };
    m.def("resize", resize, params(), resize_doc);
    // Works for resize, whose caller never calls it by name.
    report_as(m.def("_resize", resize_one, params(), "Resize one image; see resize."), "resize");
}

}  // namespace

KORBANE_MODULE(resize, exec)
