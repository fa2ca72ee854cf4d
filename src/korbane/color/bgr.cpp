// Channel-order swaps between BGR (OpenCV, the upscalers) and RGB (everything
// else). Channels 0 and 2 trade places and any further channel (alpha) stays where
// it is, so BGRA becomes RGBA; images with fewer than three channels are copied
// unchanged. The result is always a new C-contiguous array, since kernels and
// OpenCV read it as dense rows.
#include "korbane/core.hpp"

using namespace korbane;

namespace {

nb::object swap_red_blue(Call &c) {
    nb::handle image = c[0];
    nb::object xp = array_module(c, image);
    nb::object out = xp.attr("array")(image, nb::arg("copy") = true, nb::arg("order") = "C");
    size_t ndim = nb::cast<size_t>(image.attr("ndim"));
    if (ndim < 3 || as_ssize(image.attr("shape")[ndim - 1]) < 3) return out;
    nb::object ellipsis = nb::borrow(Py_Ellipsis);
    nb::object first = nb::make_tuple(ellipsis, 0), third = nb::make_tuple(ellipsis, 2);
    out[first] = image[third];
    out[third] = image[first];
    return out;
}

void exec(Module &m) {
    m.bind_device();
    m.set("np", m.import("numpy"));
    m.def("bgr_to_rgb", swap_red_blue, {Param("image")},
          "Swap the first and third channels of an (H, W, C) image: BGR to RGB (BGRA to RGBA).");
    m.def("rgb_to_bgr", swap_red_blue, {Param("image")},
          "Swap the first and third channels of an (H, W, C) image: RGB to BGR (RGBA to BGRA).");
}

}  // namespace

KORBANE_MODULE(bgr, exec)
