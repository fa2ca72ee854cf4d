#include "korbane/upscaler.hpp"

namespace korbane {

namespace {

nb::object as_tuple(nb::handle shape) {
    PyObject *t = PySequence_Tuple(shape.ptr());
    if (!t) throw nb::python_error();
    return nb::steal(t);
}

nb::object all() { return nb::steal(PySlice_New(nullptr, nullptr, nullptr)); }

// The slice 2, 1, 0 of an axis: BGR to RGB order and back.
nb::object first_three_reversed() {
    return nb::steal(PySlice_New(nb::int_(2).ptr(), Py_None, nb::int_(-1).ptr()));
}

}  // namespace

nb::object get_each(nb::handle self, nb::handle image, nb::handle copy) {
    nb::object one = self.attr("_get");
    if (!PyList_Check(image.ptr())) return one(image);
    nb::list results;
    for (nb::handle element : image) results.append(copy.is_valid() ? copy(one(element)) : one(element));
    return results;
}

nb::object packed_shape(nb::handle image_shape, const char *who) {
    nb::object shape = as_tuple(image_shape);
    Py_ssize_t rank = nb::len(shape);
    // The rank decides first: a grey image 3 or 4 pixels wide is still grey.
    bool grey = rank == 2;
    bool colour = rank == 3 && (shape[2].equal(nb::int_(3)) || shape[2].equal(nb::int_(4)));
    if (!grey && !colour)
        raise(PyExc_ValueError, "%s takes (H, W, 3) BGR, (H, W, 4) BGRA or (H, W) grey images, got shape %U",
              who, nb::str(shape).ptr());
    return nb::make_tuple(1, 3, shape[0], shape[1]);
}

void require_device_image(const Call &c, nb::handle image, const char *who) {
    const int has_shape = PyObject_HasAttrString(image.ptr(), "shape");
    if (!has_shape || is_device_array(c, image)) return;
    raise(PyExc_TypeError,
          "%s takes (H, W, C) BGR images as device arrays (cp.ndarray), got %.200s; move a NumPy array with "
          "cp.asarray, convert a tensor or an nvImageCodec image with korbane.utils.dlpack.to_cupy",
          who, tp_name(image));
}

void pack_planes(nb::handle image, nb::handle planes, const char *who) {
    nb::object shape = shape_tuple(image);
    packed_shape(shape, who);
    if (nb::len(shape) == 2) {
        planes[nb::int_(0)] = image;  // broadcast: three equal planes
        return;
    }
    // One assignment of all three planes, not one a plane: the image's memory is read
    // once, not once a channel.
    planes[nb::int_(0)] = image[nb::make_tuple(all(), all(), first_three_reversed())].attr("transpose")(2, 0, 1);
}

nb::object unpacked_shape(nb::handle output_shape, const char *who) {
    nb::object shape = as_tuple(output_shape);
    bool fits = nb::len(shape) == 4 && as_ssize(shape[0]) >= 1 && as_ssize(shape[1]) >= 3;
    if (!fits)
        raise(PyExc_ValueError,
              "%s needs a network output of shape (N, C, H, W) with N >= 1 and at least 3 planes, got shape %U",
              who, nb::str(shape).ptr());
    return nb::make_tuple(shape[2], shape[3], 3);
}

void unpack_planes(nb::handle output, nb::handle image) {
    // One assignment of all three channels, not one a channel: the image's memory is
    // written once, not once a channel.
    image[all()] = output[nb::make_tuple(0, first_three_reversed())].attr("transpose")(1, 2, 0);
}

}  // namespace korbane
