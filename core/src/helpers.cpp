/*
 * Wraps Python C-API calls so that each failure becomes a thrown nb::python_error rather than a
 * return code the caller must check. raise sets a formatted Python exception and throws it. The
 * remaining helpers convert, unpack and print values, or check that an argument is a device array
 * with the right dtype and within kernel size limits. Those checks name the calling function
 * through the Call and look up the "cp" and "np" modules through Call::global.
 */
#include "korbane/core.hpp"

namespace korbane {

// PyErr_FormatV takes Python's format codes (%U, %S, %zd), not printf's. The throw picks up the
// exception just set, so raise never returns.
void raise(PyObject *type, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    PyErr_FormatV(type, fmt, ap);
    va_end(ap);
    throw nb::python_error();
}

const char *tp_name(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

Py_ssize_t as_ssize(nb::handle value) {
    // Any int beyond Py_ssize_t raises OverflowError here. Since -1 is also a valid result, only
    // -1 together with a pending error counts as failure.
    Py_ssize_t v = PyNumber_AsSsize_t(value.ptr(), PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

bool is_instance(nb::handle value, nb::handle type) {
    // The result is -1 when an __instancecheck__ raises, so the sign is tested before the value is
    // used as a bool.
    int ok = PyObject_IsInstance(value.ptr(), type.ptr());
    if (ok < 0) throw nb::python_error();
    return ok != 0;
}

bool truthy(nb::handle value) {
    int t = PyObject_IsTrue(value.ptr());
    if (t < 0) throw nb::python_error();
    return t != 0;
}

nb::object shape_tuple(nb::handle array) {
    // Converting to a tuple means a shape given as a list or another sequence comes back as a
    // tuple too.
    PyObject *t = PySequence_Tuple(array.attr("shape").ptr());
    if (!t) throw nb::python_error();
    return nb::steal(t);
}

// Calls `exit` with the error's type, value and traceback, the way a with-statement calls
// __exit__, and returns whether it asked for the error to be suppressed. If `exit` raises, the
// original error becomes the new one's context.
bool exit_with_error(nb::handle exit, nb::python_error &error) {
    nb::object traceback = error.traceback();
    if (!traceback.is_valid()) traceback = nb::none();  // raised in C++, outside any Python frame
    try {
        return truthy(exit(error.type(), error.value(), traceback));
    } catch (nb::python_error &raised) {
        set_context(raised, error.value());
        throw;
    }
}

void set_context(nb::python_error &raised, nb::handle original) {
    // When the exit rethrows the same exception, it is not made its own context.
    // PyException_SetContext steals a reference, hence Py_NewRef.
    if (original.is_valid() && raised.value().ptr() != original.ptr())
        PyException_SetContext(raised.value().ptr(), Py_NewRef(original.ptr()));
}

bool assertions_enabled() {
    // sys.flags.optimize is 0 unless Python runs with -O or -OO.
    return nb::cast<long>(nb::borrow(PySys_GetObject("flags")).attr("optimize")) == 0;
}

bool on_gpu() { return nb::cast<bool>(nb::module_::import_("korbane._device").attr("on_gpu")); }

void raise_expected(const char *expected, nb::handle got) {
    raise(PyExc_TypeError, "Expected %s, got %.200s", expected, tp_name(got));
}

nb::handle expect_int(nb::handle value) {
    // None passes. Only an exact int is accepted, so bool and other int subclasses are refused.
    if (!value.is_none() && !PyLong_CheckExact(value.ptr())) raise_expected("int", value);
    return value;
}

std::vector<nb::object> unpack(nb::handle iterable, size_t count) {
    // Follows Python's unpacking errors. With count 2, an iterable of 3 fails on its third item
    // with "too many values", and one of 1 fails with "need more than 1 value to unpack".
    nb::object it = nb::steal(PyObject_GetIter(iterable.ptr()));
    if (!it.is_valid()) throw nb::python_error();
    std::vector<nb::object> values;
    values.reserve(count);
    while (true) {
        nb::object item = nb::steal(PyIter_Next(it.ptr()));
        if (!item.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        // Checked before the push, so it stops at the first extra item and an endless iterator is
        // not drained.
        if (values.size() == count)
            raise(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)count);
        values.push_back(std::move(item));
    }
    if (values.size() < count)
        raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", (Py_ssize_t)values.size(),
              values.size() == 1 ? "" : "s");
    return values;
}

void py_print(nb::handle value) {
    nb::object builtins = nb::module_::import_("builtins");
    builtins.attr("print")(value);
}

void py_print(const char *text) { py_print(nb::str(text)); }

bool is_device_array(const Call &c, nb::handle value) {
    return is_instance(value, c.global("cp").attr(name_str("ndarray")));
}

nb::object array_module(const Call &c, nb::handle value) {
    return c.global(is_device_array(c, value) ? "cp" : "np");
}

void require_device_array(const Call &c, nb::handle array, const char *what) {
    if (!is_device_array(c, array))
        raise(PyExc_TypeError,
              "%s() takes %s as an array on the device (cp.ndarray), got %.200s; move a host "
              "array there with cp.asarray",
              c.function_name(), what, tp_name(array));
}

void require_dtype(const Call &c, nb::handle array, const char *dtype, const char *what) {
    nb::object want = c.global("cp").attr(name_str(dtype));
    nb::object have = array.attr(name_str("dtype"));
    if (!have.equal(want))
        raise(PyExc_TypeError, "%s() needs %s of dtype %s, got %U", c.function_name(), what, dtype,
              nb::str(have).ptr());
}

// Returns 0 at the first zero or negative dimension, and UINT64_MAX at the first product that
// overflows, so that require_index_range refuses it.
uint64_t element_count(std::initializer_list<Py_ssize_t> dims) {
    uint64_t total = 1;
    for (Py_ssize_t d : dims) {
        if (d <= 0) return 0;
        if (__builtin_mul_overflow(total, (uint64_t)d, &total)) return UINT64_MAX;
    }
    return total;
}

void require_index_range(uint64_t elements, const char *what) {
    // 2**31 elements or more cannot be indexed by a 32-bit int.
    if (elements >= (uint64_t(1) << 31))
        raise(PyExc_ValueError,
              "%s holds %llu elements; kernels index at most 2**31 - 1 elements", what,
              (unsigned long long)elements);
}

void require_grid_rows(const Call &c, Py_ssize_t rows, Py_ssize_t block_rows) {
    // 65535 blocks per grid row dimension. With block_rows 32, for example, at most 2,097,120 rows
    // are allowed.
    const Py_ssize_t most = 65535 * block_rows;
    if (rows > most)
        raise(PyExc_ValueError, "%s() takes images of at most %zd rows, got %zd", c.function_name(), most, rows);
}

}  // namespace korbane
