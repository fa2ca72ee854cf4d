// Element-type conversions between the value conventions of image arrays: floats
// hold 0..1, integers the full range of their type. Each returns an array of the
// same shape in the same array library (device or host) as its argument.
#include "korbane/core.hpp"

using namespace korbane;

namespace {

char kind_of(nb::handle dtype) { return nb::cast<std::string>(dtype.attr("kind"))[0]; }

// Largest value of an integer dtype, the full-scale value of that type.
nb::object int_max(const Call &c, nb::handle dtype) { return c.global("np").attr("iinfo")(dtype).attr("max"); }

void refuse(const Call &c, nb::handle dtype) {
    raise(PyExc_TypeError, "%s() cannot convert an array of dtype %U", c.function_name(), nb::str(dtype).ptr());
}

// Float image in 0..1 (any float dtype) to a new float32 C-contiguous array.
nb::object as_unit_float32(const Call &c, nb::handle image) {
    nb::object f32 = c.global("np").attr("float32");
    nb::object dtype = image.attr("dtype");
    char kind = kind_of(dtype);
    if (kind != 'u' && kind != 'i' && kind != 'f' && kind != 'b') refuse(c, dtype);
    nb::object out = image.attr("astype")(f32, nb::arg("order") = "C");
    if (kind == 'u' || kind == 'i') out.attr("__itruediv__")(int_max(c, dtype));
    return out;
}

// 0..1 floats to the full range of an unsigned integer type, rounded, with NaN
// taken as 0 so that no undefined float-to-int cast is ever made.
nb::object unit_to_uint(const Call &c, nb::handle image, const char *target, double full) {
    nb::object xp = array_module(c, image);
    nb::object scaled = as_unit_float32(c, image);
    scaled.attr("__imul__")(nb::float_(full));
    // fmax and fmin ignore NaN: NaN becomes 0 and infinities clamp to the range.
    xp.attr("fmax")(scaled, 0.0, nb::arg("out") = scaled);
    xp.attr("fmin")(scaled, full, nb::arg("out") = scaled);
    xp.attr("rint")(scaled, nb::arg("out") = scaled);
    return scaled.attr("astype")(xp.attr(target));
}

nb::object to_float32(Call &c) {
    nb::handle image = c[0];
    if (image.attr("dtype").equal(c.global("np").attr("float32"))) return nb::borrow(image);
    return as_unit_float32(c, image);
}

nb::object to_float16(Call &c) {
    nb::handle image = c[0];
    nb::object f16 = c.global("np").attr("float16");
    if (image.attr("dtype").equal(f16)) return nb::borrow(image);
    if (kind_of(image.attr("dtype")) == 'f') return image.attr("astype")(f16);
    return as_unit_float32(c, image).attr("astype")(f16);
}

nb::object to_uint(Call &c, const char *target, double full) {
    nb::handle image = c[0];
    nb::object np = c.global("np");
    nb::object dtype = image.attr("dtype");
    if (dtype.equal(np.attr(target))) return nb::borrow(image);
    char kind = kind_of(dtype);
    if (kind == 'u' || kind == 'i') {
        // Integer to integer: rescale full range to full range with exact rounding.
        nb::object xp = array_module(c, image);
        nb::object wide = image.attr("astype")(np.attr("float64"));
        double src_max = nb::cast<double>(int_max(c, dtype));
        wide.attr("__imul__")(nb::float_(full / src_max));
        xp.attr("clip")(wide, 0.0, full, nb::arg("out") = wide);
        xp.attr("rint")(wide, nb::arg("out") = wide);
        return wide.attr("astype")(xp.attr(target));
    }
    if (kind != 'f' && kind != 'b') refuse(c, dtype);
    return unit_to_uint(c, image, target, full);
}

nb::object to_uint8(Call &c) { return to_uint(c, "uint8", 255.0); }
nb::object to_uint16(Call &c) { return to_uint(c, "uint16", 65535.0); }

void exec(Module &m) {
    m.bind_device();
    m.set("np", m.import("numpy"));
    m.def("to_float32", to_float32, {Param("image")},
          "Convert an image to float32: integers scale from their full range to 0..1, floats keep "
          "their values. A float32 image comes back as it is; a converted one is C-contiguous.");
    m.def("to_float16", to_float16, {Param("image")},
          "Convert an image to float16 with values in 0..1 (integers scale from their full range).");
    m.def("to_uint8", to_uint8, {Param("image")},
          "Convert an image to uint8 on 0..255: floats from 0..1 (clipped, rounded, NaN as 0), other "
          "integer types rescaled from their full range.");
    m.def("to_uint16", to_uint16, {Param("image")},
          "Convert an image to uint16 on 0..65535: floats from 0..1 (clipped, rounded, NaN as 0), other "
          "integer types rescaled from their full range.");
}

}  // namespace

KORBANE_MODULE(dtypes, exec)
