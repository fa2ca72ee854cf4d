// What every launching function establishes before a kernel touches memory.
#include <climits>

#include "korbane/core.hpp"

namespace korbane {

namespace {

// `type.name` as the type itself defines it, applied to `obj`: a subclass that
// overrides the attribute cannot change what is read.
nb::object own_attribute(nb::handle type, nb::handle obj, const char *name) {
    PyObject *descr = _PyType_Lookup((PyTypeObject *)type.ptr(), name_str(name).ptr());
    if (!descr) raise(PyExc_AttributeError, "'%.200s' has no attribute '%s'", ((PyTypeObject *)type.ptr())->tp_name, name);
    descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
    if (!get) return nb::borrow(descr);
    PyObject *value = get(descr, obj.ptr(), type.ptr());
    if (!value) throw nb::python_error();
    return nb::steal(value);
}

std::vector<Py_ssize_t> to_sizes(nb::handle shape) {
    std::vector<Py_ssize_t> sizes;
    for (nb::handle side : shape) sizes.push_back(as_ssize(side));
    return sizes;
}

nb::object shape_object(const std::vector<Py_ssize_t> &shape) {
    nb::list sides;
    for (Py_ssize_t side : shape) sides.append(nb::int_(side));
    return nb::tuple(sides);
}

void check_dtype(const Call &c, nb::handle have, const char *dtype, const char *what) {
    if (!dtype) return;
    if (!have.equal(c.global("cp").attr(name_str(dtype))))
        raise(PyExc_TypeError, "%s() needs %s of dtype %s, got %U", c.function_name(), what, dtype,
              nb::str(have).ptr());
}

// The last check before `a` goes to a kernel, which reaches every element its sizes
// give (in C order; the launcher holds it to that layout): the array must be of the
// array type itself, and its memory must hold that many elements, as the array type
// counts them from the memory. A device array's account of its shape is otherwise
// whatever the object it holds says, and a kernel would read past the memory's end.
void require_memory_holds(const Call &c, nb::handle type, const KernelArray &a, const char *what) {
    if (a.array.type().ptr() != type.ptr())
        raise(PyExc_TypeError, "%s(): %s is a %.200s, not a device array (cp.ndarray)", c.function_name(), what,
              tp_name(a.array));
    uint64_t reach = 1;
    for (Py_ssize_t side : a.shape) reach *= (uint64_t)side;  // under 2**31 (require_kernel_sizes)
    const Py_ssize_t held = as_ssize(own_attribute(type, a.array, "size"));
    if (reach > (uint64_t)held)
        raise(PyExc_ValueError, "%s(): %s has shape %U, %llu elements, but its memory holds %zd",
              c.function_name(), what, nb::str(shape_object(a.shape)).ptr(), (unsigned long long)reach, held);
}

}  // namespace

bool KernelArray::empty() const {
    for (Py_ssize_t side : shape)
        if (side == 0) return true;
    return false;
}

void require_kernel_sizes(const Call &c, const std::vector<Py_ssize_t> &shape, const char *what) {
    uint64_t elements = 1;
    bool overflow = false;
    for (Py_ssize_t side : shape) {
        if (side < 0)
            raise(PyExc_ValueError, "%s(): %s cannot have a negative size, got %zd", c.function_name(), what, side);
        // Kernels take sizes as `int`; a GPU launch would keep only the low 32 bits.
        if (side > INT_MAX)
            raise(PyExc_ValueError, "%s(): %s has a side of %zd; kernels take sizes of at most 2**31 - 1",
                  c.function_name(), what, side);
        overflow = overflow || __builtin_mul_overflow(elements, (uint64_t)side, &elements);
    }
    if (overflow) elements = UINT64_MAX;
    if (elements >= (uint64_t(1) << 31))
        raise(PyExc_ValueError, "%s(): %s holds %llu elements; kernels index at most 2**31 - 1 elements",
              c.function_name(), what, (unsigned long long)elements);
}

Py_ssize_t int_argument(const Call &c, nb::handle value, const char *what) {
    const Py_ssize_t v = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
        PyErr_Clear();
        raise(PyExc_ValueError, "%s(): %s is %S, outside the integers this machine indexes (64 bits)",
              c.function_name(), what, value.ptr());
    }
    return v;
}

Py_ssize_t kernel_size_argument(const Call &c, size_t i, const char *what) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(c[i].ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    if (overflow < 0 || (overflow == 0 && v < 0))
        raise(PyExc_ValueError, "%s(): %s cannot have a negative size, got %S", c.function_name(), what, c[i].ptr());
    if (overflow > 0 || v > INT_MAX)
        raise(PyExc_ValueError, "%s(): %s is %S; kernels take sizes of at most 2**31 - 1", c.function_name(), what,
              c[i].ptr());
    return (Py_ssize_t)v;
}

std::vector<Py_ssize_t> device_shape(const Call &c, nb::handle array, const char *dtype, const char *what) {
    require_device_array(c, array, what);
    nb::object type = c.global("cp").attr(name_str("ndarray"));
    check_dtype(c, own_attribute(type, array, "dtype"), dtype, what);
    std::vector<Py_ssize_t> shape = to_sizes(own_attribute(type, array, "shape"));
    require_kernel_sizes(c, shape, what);
    return shape;
}

KernelArray kernel_array(const Call &c, nb::handle value, const char *dtype, const char *what) {
    nb::object cp = c.global("cp");
    nb::object type = cp.attr(name_str("ndarray"));
    std::vector<Py_ssize_t> shape = device_shape(c, value, dtype, what);
    // The array library makes the copy from the memory itself, whatever a subclass claims.
    nb::object array = cp.attr(name_str("ascontiguousarray"))(value);
    if (array.type().ptr() != type.ptr()) {
        // The view is made over `data` as the array type itself gives it: the memory the
        // array was made over, which the view then keeps alive, and which the view's
        // shape must fit.
        shape = to_sizes(own_attribute(type, array, "shape"));
        array = type(shape_object(shape), own_attribute(type, array, "dtype"),
                     nb::arg("memptr") = own_attribute(type, array, "data"));
    }
    // Sizes come from the array the kernel is handed, not from what was asked for.
    KernelArray result{array, to_sizes(array.attr(name_str("shape")))};
    check_dtype(c, array.attr(name_str("dtype")), dtype, what);
    require_kernel_sizes(c, result.shape, what);
    require_memory_holds(c, type, result, what);
    return result;
}

KernelArray kernel_output(const Call &c, const std::vector<Py_ssize_t> &shape, const char *dtype,
                          const char *what) {
    require_kernel_sizes(c, shape, what);
    nb::object cp = c.global("cp");
    nb::object array =
        cp.attr(name_str("empty"))(shape_object(shape), nb::arg("dtype") = cp.attr(name_str(dtype)));
    KernelArray result{array, shape};
    // The kernel writes every element of `shape` into what `empty` gave.
    require_memory_holds(c, cp.attr(name_str("ndarray")), result, what);
    return result;
}

std::vector<Py_ssize_t> unpack_shape(const std::vector<Py_ssize_t> &shape, size_t rank) {
    unpack(shape_object(shape), rank);
    return shape;
}

nb::tuple grid_2d(const Call &c, Py_ssize_t width, Py_ssize_t height, Py_ssize_t block_x, Py_ssize_t block_y) {
    require_grid_rows(c, height, block_y);
    return nb::make_tuple((width + block_x - 1) / block_x, (height + block_y - 1) / block_y);
}

void require_image_shape(const Call &c, const std::vector<Py_ssize_t> &shape, Py_ssize_t channels,
                         const char *what) {
    if (shape.size() != 3 || shape[2] != channels)
        raise(PyExc_ValueError, "%s() takes %s of shape (height, width, %zd), got shape %U", c.function_name(), what,
              channels, nb::str(shape_object(shape)).ptr());
}

}  // namespace korbane
