// Text on device images: put_text draws one line of text with OpenCV's renderer on a
// host copy (optionally supersampled: drawn on an image enlarged by `density` and
// reduced again), and add_label appends a captioned strip below an image.
//
// OpenCV draws text on 8-bit images only (version 5 asserts it). Any other image has
// the text drawn in 255 on a zero 8-bit plane of its size, and the colour blended
// through that coverage: out = image + (colour - image) * coverage / 255. This is
// done for every non-8-bit image, whichever OpenCV is installed, so the result does
// not depend on its version.
#include <cmath>

#include "korbane/core.hpp"

using namespace korbane;

namespace {

struct Colour {
    double v[3];
    nb::tuple tuple() const { return nb::make_tuple(v[0], v[1], v[2]); }
};

// Items 0, 1 and 2 of a colour argument (the binder has checked that it is a
// sequence of three real numbers) as doubles.
Colour colour(const Call &c, size_t i) {
    Colour out;
    for (Py_ssize_t k = 0; k < 3; ++k) {
        nb::object item = nb::steal(PySequence_GetItem(c[i].ptr(), k));
        if (!item.is_valid()) throw nb::python_error();
        out.v[k] = PyFloat_AsDouble(item.ptr());
        if (out.v[k] == -1.0 && PyErr_Occurred()) throw nb::python_error();
    }
    return out;
}

// Supersampling below 1 would shrink the text and move it towards the origin;
// such a density draws as 1 does. A density that is no positive number is refused.
double density_of(const Call &c, size_t i) {
    const double density = c.real(i);
    if (!std::isfinite(density) || density <= 0.0)
        raise(PyExc_ValueError, "%s() takes a positive finite density, got %R", c.function_name(), c[i].ptr());
    return density < 1.0 ? 1.0 : density;
}

bool is_integer(nb::handle dtype) {
    const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    return kind == "u" || kind == "i";
}

// Full scale of an integer element type: what its float image calls 1.0.
double full_scale(const Call &c, nb::handle dtype) {
    return nb::cast<double>(c.global("np").attr("iinfo")(dtype).attr("max"));
}

// Python's int() of `value` * `factor`: truncated toward zero, ValueError for NaN.
nb::object scaled_int(const Call &c, nb::handle value, double factor) {
    nb::object product = nb::steal(PyNumber_Multiply(value.ptr(), nb::float_(factor).ptr()));
    if (!product.is_valid()) throw nb::python_error();
    return c.global("int")(product);
}

// Blends `colour` into the host image where `coverage` (0..255) is not zero.
void blend(const Call &c, nb::handle image, nb::handle coverage, const Colour &colour) {
    nb::object np = c.global("np");
    nb::object where = coverage.attr("nonzero")();
    if (nb::len(nb::object(where[0])) == 0) return;
    nb::object f64 = np.attr("float64");
    nb::object dtype = image.attr("dtype");
    nb::object alpha = coverage[where].attr("astype")(f64).attr("__truediv__")(255.0);
    nb::object pixels = image[where].attr("astype")(f64);
    nb::object target;
    if (nb::len(nb::object(image.attr("shape"))) == 3) {
        // OpenCV's colour for an image of C channels: the three given, and a fourth
        // channel (alpha) made opaque, as OpenCV 5 does on 8-bit images.
        const Py_ssize_t channels = as_ssize(image.attr("shape")[2]);
        target = np.attr("zeros")(channels, nb::arg("dtype") = f64);
        for (Py_ssize_t k = 0; k < channels && k < 3; ++k) target[nb::int_(k)] = colour.v[k];
        if (channels == 4) target[nb::int_(3)] = is_integer(dtype) ? full_scale(c, dtype) : 1.0;
        alpha = alpha[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::none())];
    } else {
        target = nb::float_(colour.v[0]);
    }
    nb::object change = nb::steal(PyNumber_Subtract(target.ptr(), pixels.ptr()));
    if (!change.is_valid()) throw nb::python_error();
    nb::object blended = pixels.attr("__add__")(change.attr("__mul__")(alpha));
    if (is_integer(dtype)) {
        nb::object info = np.attr("iinfo")(dtype);
        blended = np.attr("clip")(np.attr("rint")(blended), info.attr("min"), info.attr("max"));
    }
    image[where] = blended.attr("astype")(dtype);
}

nb::object put_text(Call &c) {
    // OpenCV crashes on a lone surrogate and stops drawing at a NUL.
    require_c_text(c, c[1], "text", false);
    nb::object cv2 = c.global("cv2");
    nb::object image = nb::borrow(c[0]);
    nb::handle org = c[2];
    Colour color = colour(c, 5);
    const double density = density_of(c, 8);
    nb::object original_shape = image.attr("shape");
    const bool supersample = density > 1.0;
    if (supersample) {
        // The enlarged image is float in 0..1; an integer image's colour is full scale.
        nb::object dtype = image.attr("dtype");
        if (is_integer(dtype)) {
            const double scale = full_scale(c, dtype);
            for (double &v : color.v) v /= scale;
        }
        image = c.global("resize")(image, nb::arg("fx") = density, nb::arg("fy") = density,
                                   nb::arg("interpolation") = c.global("INTER_AUTO"));
    }
    nb::object _image = c.global("to_numpy")(image);

    nb::object org_scaled = nb::make_tuple(scaled_int(c, org[0], density), scaled_int(c, org[1], density));
    nb::object font_scale = nb::float_(c.real(4) * density);
    nb::object thickness = scaled_int(c, c[6], density);
    const bool eight_bit = _image.attr("dtype").equal(c.global("np").attr("uint8"));
    nb::object canvas = _image;
    nb::object ink = color.tuple();
    if (!eight_bit) {
        nb::object np = c.global("np");
        nb::object shape = _image.attr("shape");
        // As many channels as OpenCV draws on, checked before anything is drawn.
        if (nb::len(shape) == 3 && as_ssize(shape[2]) > 4)
            raise(PyExc_ValueError, "%s() draws on images of 1 to 4 channels, got %zd", c.function_name(),
                  as_ssize(shape[2]));
        nb::object plane = nb::make_tuple(shape[0], shape[1]);
        canvas = np.attr("zeros")(plane, nb::arg("dtype") = np.attr("uint8"));
        ink = nb::make_tuple(255.0, 255.0, 255.0);
    }
    cv2.attr("putText")(canvas, nb::arg("text") = c[1], nb::arg("org") = org_scaled, nb::arg("fontFace") = c[3],
                        nb::arg("fontScale") = font_scale, nb::arg("color") = ink, nb::arg("thickness") = thickness,
                        nb::arg("lineType") = c[7]);
    if (!eight_bit) blend(c, _image, canvas, color);

    image = c.global("to_cupy")(_image);
    if (supersample)
        image = c.global("resize")(image, nb::arg("dsize") = nb::make_tuple(original_shape[1], original_shape[0]),
                                   nb::arg("interpolation") = c.global("INTER_AUTO"));
    return image;
}

nb::object add_label(Call &c) {
    nb::object cp = c.global("cp"), np = c.global("np");
    nb::handle image = c[0];
    require_c_text(c, c[1], "text", false);
    const Colour color = colour(c, 5);
    Colour label_color = colour(c, 9);
    density_of(c, 11);
    const Py_ssize_t label_size = int_argument(c, c[8], "label_size");
    if (label_size < 0)
        raise(PyExc_ValueError, "%s() takes a label_size of 0 or more rows, got %zd", c.function_name(), label_size);
    if (label_size == 0) return image.attr("copy")();

    nb::object dtype = image.attr("dtype");
    nb::object label_box = cp.attr("zeros")(nb::make_tuple(label_size, image.attr("shape")[1], 3),
                                            nb::arg("dtype") = dtype);
    if (is_integer(dtype)) {
        // Saturated, as OpenCV does a colour; fmax and fmin also take NaN to the floor.
        nb::object info = np.attr("iinfo")(dtype);
        const double lo = nb::cast<double>(info.attr("min")), hi = nb::cast<double>(info.attr("max"));
        for (double &v : label_color.v) v = std::fmin(std::fmax(v, lo), hi);
    }
    nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
    for (int k = 0; k < 3; ++k) label_box[nb::make_tuple(all, all, k)] = nb::float_(label_color.v[k]);

    const bool bottom = c[10].equal(nb::str("bottom"));
    nb::object caption_org = nb::make_tuple(0, bottom ? label_size - 5 : 15);
    label_box = c.global("put_text")(label_box, nb::arg("text") = c[1], nb::arg("org") = caption_org,
                                     nb::arg("font_face") = c[3], nb::arg("font_scale") = c.real(4),
                                     nb::arg("color") = color.tuple(), nb::arg("thickness") = c[6],
                                     nb::arg("line_type") = c[7], nb::arg("density") = c.real(11));
    // A supersampled strip comes back as float in 0..1: the image's own element type
    // and scale again, so that the image rows are joined unchanged.
    if (!label_box.attr("dtype").equal(dtype)) {
        if (is_integer(dtype)) {
            nb::object info = np.attr("iinfo")(dtype);
            label_box = label_box.attr("__mul__")(full_scale(c, dtype));
            cp.attr("rint")(label_box, nb::arg("out") = label_box);
            cp.attr("clip")(label_box, info.attr("min"), info.attr("max"), nb::arg("out") = label_box);
        }
        label_box = label_box.attr("astype")(dtype);
    }
    return cp.attr("concatenate")(nb::make_tuple(image, label_box), nb::arg("axis") = 0);
}

const char *const put_text_doc =
    "Draw one line of text on an image.\n\n"
    "Parameters\n----------\n"
    "image : cp.ndarray\n"
    "    Shape (height, width) or (height, width, channels), any element type OpenCV draws on.\n"
    "text : str\n"
    "org : tuple[int, int]\n"
    "    Bottom-left corner (x, y) of the text, in pixels of the image.\n"
    "font_face, font_scale, thickness, line_type\n"
    "    As for cv2.putText.\n"
    "color : tuple[float, float, float]\n"
    "    Text colour in the channel order and value range of the image.\n"
    "density : float\n"
    "    Supersampling factor: above 1, the text is drawn on an image enlarged by it and the\n"
    "    result reduced back (a float32 image in 0..1); 1 or below draws at the image's size.\n\n"
    "Returns\n-------\n"
    "cp.ndarray\n"
    "    A new image; the caller's is not changed.";

const char *const add_label_doc =
    "Append a caption strip below an image.\n\n"
    "Parameters\n----------\n"
    "image : cp.ndarray\n"
    "    Shape (height, width, 3).\n"
    "text : str\n"
    "org : tuple[int, int]\n"
    "    Accepted and not used: the caption's place follows from label_align.\n"
    "font_face, font_scale, color, thickness, line_type, density\n"
    "    As for put_text.\n"
    "label_size : int\n"
    "    Height of the strip in rows; 0 gives a copy of the image.\n"
    "label_color : tuple[float, float, float]\n"
    "    Fill of the strip's three channels (saturated for integer images).\n"
    "label_align : str\n"
    "    \"bottom\" puts the baseline 5 rows above the strip's end, anything else at row 15.\n\n"
    "Returns\n-------\n"
    "cp.ndarray\n"
    "    Shape (height + label_size, width, 3), the image's element type; its rows unchanged.";

nb::object cv2_int(Module &m, const char *name) { return nb::borrow(expect_int(m.import("cv2").attr(name))); }

void exec(Module &m) {
    m.bind_device();
    m.set("cv2", m.import("cv2"));
    m.set("np", m.import("numpy"));
    m.from_import("..transform.resize", {"INTER_AUTO", "resize"});
    m.from_import("..utils.dlpack", {"to_cupy", "to_numpy"});
    nb::object white = nb::make_tuple(1.0, 1.0, 1.0);
    m.def("put_text", put_text,
          {Param("image").annotated("cp.ndarray"), Param("text", T::Str).annotated("str"),
           Param("org").annotated("cv2.typing.Point | tuple[int, int]"),
           Param("font_face", T::Int, cv2_int(m, "FONT_HERSHEY_SIMPLEX")).annotated("int"),
           Param("font_scale", T::Real, nb::float_(1.0)).annotated("float"),
           Param("color", T::Real3, white).annotated("tuple[float, float, float]"),
           Param("thickness", T::Int, nb::int_(2)).annotated("int"),
           Param("line_type", T::Int, cv2_int(m, "LINE_AA")).annotated("int"),
           Param("density", T::Real, nb::float_(1.0)).annotated("float")},
          put_text_doc, "cp.ndarray");
    m.def("add_label", add_label,
          {Param("image").annotated("cp.ndarray"), Param("text", T::Str).annotated("str"),
           Param("org", T::Any, nb::make_tuple(0, 0)).annotated("cv2.typing.Point | tuple[int, int]"),
           Param("font_face", T::Int, cv2_int(m, "FONT_HERSHEY_SIMPLEX")).annotated("int"),
           Param("font_scale", T::Real, nb::float_(1.0)).annotated("float"),
           Param("color", T::Real3, white).annotated("tuple[float, float, float]"),
           Param("thickness", T::Int, nb::int_(2)).annotated("int"),
           Param("line_type", T::Int, cv2_int(m, "LINE_AA")).annotated("int"),
           Param("label_size", T::Int, nb::int_(20)).annotated("int"),
           Param("label_color", T::Real3, nb::make_tuple(0.0, 0.0, 0.0)).annotated("tuple[float, float, float]"),
           Param("label_align", T::Str, nb::str("bottom")).annotated("str"),
           Param("density", T::Real, nb::float_(1.0)).annotated("float")},
          add_label_doc, "cp.ndarray");
}

}  // namespace

KORBANE_MODULE(text, exec)
