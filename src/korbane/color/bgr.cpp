// Channel-order swaps between BGR (OpenCV, the upscalers) and RGB (everything
// else): the last axis is reversed, except that four channels keep alpha last (BGRA
// becomes RGBA, not ARGB). A two-dimensional image has one channel and comes back as
// it is. The result is always a new C-contiguous array, since kernels and OpenCV
// read it as dense rows.
#include "korbane/core.hpp"

using namespace korbane;

namespace {

nb::object swap_red_blue(Call &c) {
    nb::handle image = c[0];
    nb::object xp = array_module(c, image);
    const size_t ndim = nb::cast<size_t>(image.attr("ndim"));
    nb::object ellipsis = nb::borrow(Py_Ellipsis);
    nb::object source = nb::borrow(image);
    if (ndim >= 3) {
        nb::object reversed = nb::slice(nb::none(), nb::none(), nb::int_(-1));
        if (as_ssize(image.attr("shape")[ndim - 1]) == 4)
            reversed = xp.attr("array")(nb::make_tuple(2, 1, 0, 3));
        source = image[nb::make_tuple(ellipsis, reversed)];
    }
    return xp.attr("array")(source, nb::arg("copy") = true, nb::arg("order") = "C");
}

void exec(Module &m) {
    m.bind_device();
    m.set("np", m.import("numpy"));
    m.def("bgr_to_rgb", swap_red_blue, {Param("image")},
          "Reverse the channel order of an (H, W, C) image: BGR to RGB (BGRA to RGBA).");
    m.def("rgb_to_bgr", swap_red_blue, {Param("image")},
          "Reverse the channel order of an (H, W, C) image: RGB to BGR (RGBA to BGRA).");
}

}  // namespace

KORBANE_MODULE(bgr, exec)
