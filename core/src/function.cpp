// korbane's function object: a callable that binds its arguments like a Python
// function defined in the module (and, stored in a class, like a method), checks
// the declared parameter types, and runs a C++ implementation that reads the
// module's names at call time.
#include <cstring>

#include "function.hpp"

namespace korbane {

namespace {

// Instance layout. CPython finds `vectorcall`, `dict` and `weakrefs` through the offsets that
// function_type records. `spec` is only borrowed: neither clear nor dealloc frees it.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionSpec *spec;
    PyObject *globals;
    PyObject *dict;
    PyObject *weakrefs;
};

// Static storage that starts zero-filled. function_type fills it in on first use, so code should
// reach the type only through that function, never through this variable directly.
PyTypeObject function_type_storage;
PyTypeObject *function_type();

// --------------------------------------------------------------- binding

void raise_arg_count(const FunctionSpec &s, Py_ssize_t found) {
    Py_ssize_t expected;
    const char *more_or_less;
    if (found < s.required) {
        expected = s.required;
        more_or_less = "at least";
    } else {
        expected = (Py_ssize_t)s.params.size();
        more_or_less = "at most";
    }
    if (s.required == (Py_ssize_t)s.params.size()) more_or_less = "exactly";
    raise(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
          s.message_name(), more_or_less, expected, expected == 1 ? "" : "s", found);
}

// The first pass compares pointers only. new_function interns every name, so an interned keyword
// matches here cheaply. The second pass compares by content, for keywords that are not the
// interned object. Returns -1 when no parameter has that name.
Py_ssize_t param_index(const FunctionSpec &s, PyObject *key) {
    for (size_t i = 0; i < s.names.size(); ++i)
        if (s.names[i].ptr() == key) return (Py_ssize_t)i;
    for (size_t i = 0; i < s.names.size(); ++i) {
        int eq = PyUnicode_Compare(s.names[i].ptr(), key);
        if (eq == -1 && PyErr_Occurred()) throw nb::python_error();
        if (eq == 0) return (Py_ssize_t)i;
    }
    return -1;
}

// Called only for a keyword that bind could not place. A keyword naming a slot already filled by
// position gets the "multiple values" message. Anything else is reported as unexpected.
void raise_keyword_error(const FunctionSpec &s, PyObject *key, Py_ssize_t nargs) {
    if (!PyUnicode_Check(key)) raise(PyExc_TypeError, "%.200s() keywords must be strings", s.message_name());
    Py_ssize_t i = param_index(s, key);
    if (i >= 0 && i < nargs)
        raise(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", s.message_name(), key);
    raise(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.message_name(), key);
}

void raise_incorrect_type(const Param &p, const char *expected, PyObject *value) {
    raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", p.name,
          expected, Py_TYPE(value)->tp_name);
}

// Checks are exact, so subclasses are rejected. For example, True passed to an Int parameter
// fails, because bool is not exactly int. Any and Bool accept every value. Each case after its
// raise relies on raise not returning.
void check_type(const Param &p, PyObject *v) {
    const bool none = v == Py_None;
    switch (p.type) {
    case T::Any:
    case T::Bool:
        return;
    case T::Int:
    case T::IntOrNone:
        if (PyLong_CheckExact(v) || (none && p.type == T::IntOrNone)) return;
        raise_incorrect_type(p, "int", v);
    case T::Str:
    case T::StrOrNone:
        if (PyUnicode_CheckExact(v) || (none && p.type == T::StrOrNone)) return;
        raise_incorrect_type(p, "str", v);
    case T::Bytes:
    case T::BytesOrNone:
        if (PyBytes_CheckExact(v) || (none && p.type == T::BytesOrNone)) return;
        raise_incorrect_type(p, "bytes", v);
    case T::Tuple:
    case T::TupleOrNone:
        if (PyTuple_CheckExact(v) || (none && p.type == T::TupleOrNone)) return;
        raise_incorrect_type(p, "tuple", v);
    case T::List:
    case T::ListOrNone:
        if (PyList_CheckExact(v) || (none && p.type == T::ListOrNone)) return;
        raise_incorrect_type(p, "list", v);
    case T::FloatOrNone:
        if (PyFloat_CheckExact(v) || none) return;
        raise_incorrect_type(p, "float", v);
    case T::Real: {
        // The converted value is discarded. This only proves that conversion works; Call::real
        // converts again when the value is used.
        double d = PyFloat_AsDouble(v);
        if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        return;
    }
    case T::Real3: {
        if (!PySequence_Check(v))
            raise(PyExc_TypeError, "Expected a sequence of size %zd, got %.200s", (Py_ssize_t)3,
                  Py_TYPE(v)->tp_name);
        Py_ssize_t n = PySequence_Size(v);
        if (n < 0) throw nb::python_error();
        if (n != 3)
            raise(PyExc_TypeError, "Expected a sequence of size %zd, got size %zd", (Py_ssize_t)3, n);
        for (Py_ssize_t i = 0; i < 3; ++i) {
            // PySequence_GetItem returns a new reference, so it is stolen here and released at the
            // end of each iteration.
            nb::object item = nb::steal(PySequence_GetItem(v, i));
            if (!item.is_valid()) throw nb::python_error();
            double d = PyFloat_AsDouble(item.ptr());
            if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
        }
        return;
    }
    }
}

// Fills `values` (size params.size()) from a vectorcall; borrowed references.
void bind(const FunctionSpec &s, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
          PyObject **values) {
    const Py_ssize_t n = (Py_ssize_t)s.params.size();
    // Too many positional arguments are rejected before `values` is written.
    if (nargs > n) raise_arg_count(s, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) values[i] = args[i];
    // A null slot means "not yet filled". Later passes use this to tell unfilled slots from bound
    // ones.
    for (Py_ssize_t i = nargs; i < n; ++i) values[i] = nullptr;

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (nargs < s.required) raise_arg_count(s, nargs);
    } else {
        // In a vectorcall, keyword values follow the positional ones in the same array, in the
        // order of `kwnames`.
        PyObject *const *kwvalues = args + nargs;
        Py_ssize_t used = 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            Py_ssize_t i = PyUnicode_Check(key) ? param_index(s, key) : -1;
            // The test `i >= nargs` excludes both "not found" (-1) and slots already filled
            // positionally. The null test keeps the first keyword that reaches a slot.
            if (i >= nargs && values[i] == nullptr) {
                values[i] = kwvalues[k];
                ++used;
            }
        }
        // Missing required arguments are reported before stray keywords.
        for (Py_ssize_t i = nargs; i < s.required; ++i)
            if (!values[i]) raise_arg_count(s, i);
        // Runs only if some keyword was not bound. A key is stray if it names no parameter, names
        // a positional slot, or its slot holds another keyword's value. For example, with f(a,
        // b=1) called as f(1, a=2), nargs is 1 and a has index 0, so the call gets "multiple
        // values".
        if (used < nkw) {
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject *key = PyTuple_GET_ITEM(kwnames, k);
                Py_ssize_t i = PyUnicode_Check(key) ? param_index(s, key) : -1;
                if (i < 0 || i < nargs || values[i] != kwvalues[k]) raise_keyword_error(s, key, nargs);
            }
        }
    }
    // Only slots from `required` onward can still be empty here. new_function guarantees those
    // params have defaults.
    for (Py_ssize_t i = s.required; i < n; ++i)
        if (!values[i]) values[i] = s.params[i].default_value.ptr();
    // Runs after defaults are filled, so defaults are type-checked on every call too.
    for (Py_ssize_t i = 0; i < n; ++i) check_type(s.params[i], values[i]);
}

// Slots borrow from the caller's array or from the spec, so no references are taken. Up to 16
// parameters use the stack array; more use the heap vector. Each C++ exception is turned into a
// set Python error, and the function returns null.
PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = (FunctionObject *)self;
    const FunctionSpec &s = *f->spec;
    PyObject *small[16];
    std::vector<PyObject *> big;
    PyObject **values = small;
    if (s.params.size() > 16) {
        big.resize(s.params.size());
        values = big.data();
    }
    try {
        bind(s, args, PyVectorcall_NARGS(nargsf), kwnames, values);
        // `call` reads the borrowed slots and is used only within `impl`, while the caller keeps
        // the arguments alive.
        Call call(s, f->globals, values);
        nb::object result = s.impl(call);
        // An empty result from the implementation means Python None.
        if (!result.is_valid()) return Py_NewRef(Py_None);
        return result.release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::cast_error &) {
        // A value of the wrong kind where the implementation needed a C++ number or text.
        PyErr_Format(PyExc_TypeError, "%s(): an argument or attribute has the wrong type", s.message_name());
    } catch (nb::builtin_exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    // The traceback names the function's source file, as it would a Python module's.
    if (s.file) _PyTraceback_Add(s.qualname.c_str(), s.file, s.line);
    return nullptr;
}

// --------------------------------------------------------------- attributes

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(((FunctionObject *)self)->spec->name_obj.ptr()); }
PyObject *get_qualname(PyObject *self, void *) {
    return Py_NewRef(((FunctionObject *)self)->spec->qualname_obj.ptr());
}
PyObject *get_doc(PyObject *self, void *) { return Py_NewRef(((FunctionObject *)self)->spec->doc.ptr()); }
PyObject *get_module(PyObject *self, void *) {
    // This is a borrowed lookup. If globals have no `__name__`, the result is None.
    PyObject *name = PyDict_GetItemString(((FunctionObject *)self)->globals, "__name__");
    return Py_NewRef(name ? name : Py_None);
}
PyObject *get_globals(PyObject *self, void *) { return Py_NewRef(((FunctionObject *)self)->globals); }

PyObject *get_defaults(PyObject *self, void *) {
    const FunctionSpec &s = *((FunctionObject *)self)->spec;
    // Parameters with defaults are exactly the trailing ones after `required`, so `n` counts the
    // defaults. With none, the result is None rather than an empty tuple.
    Py_ssize_t n = (Py_ssize_t)s.params.size() - s.required;
    if (n == 0) Py_RETURN_NONE;
    PyObject *t = PyTuple_New(n);
    if (!t) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(t, i, Py_NewRef(s.params[s.required + i].default_value.ptr()));
    return t;
}

// Builds a new inspect.Signature on each access. Every parameter is POSITIONAL_OR_KEYWORD,
// annotations are given as strings, and missing defaults or annotations use Parameter.empty.
PyObject *get_signature(PyObject *self, void *) {
    const FunctionSpec &s = *((FunctionObject *)self)->spec;
    try {
        nb::object inspect = nb::module_::import_("inspect");
        nb::object Parameter = inspect.attr("Parameter");
        nb::object kind = Parameter.attr("POSITIONAL_OR_KEYWORD");
        nb::object empty = inspect.attr("Parameter").attr("empty");
        nb::list params;
        for (const Param &p : s.params) {
            nb::object annotation = p.annotation ? nb::object(nb::str(p.annotation)) : empty;
            nb::object fallback = p.default_value.is_valid() ? p.default_value : empty;
            params.append(Parameter(p.name, kind, nb::arg("default") = fallback, nb::arg("annotation") = annotation));
        }
        nb::object returns = s.returns ? nb::object(nb::str(s.returns)) : empty;
        return inspect.attr("Signature")(params, nb::arg("return_annotation") = returns).release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

// A fresh dict on each access. It holds only annotated parameters, plus "return" when a return
// annotation exists.
PyObject *get_annotations(PyObject *self, void *) {
    const FunctionSpec &s = *((FunctionObject *)self)->spec;
    PyObject *d = PyDict_New();
    if (!d) return nullptr;
    for (const Param &p : s.params) {
        if (!p.annotation) continue;
        PyObject *text = PyUnicode_FromString(p.annotation);
        // On failure, both `text` (which may be null) and the partly filled dict are released
        // before returning null.
        if (!text || PyDict_SetItemString(d, p.name, text) < 0) {
            Py_XDECREF(text);
            Py_DECREF(d);
            return nullptr;
        }
        Py_DECREF(text);
    }
    if (s.returns) {
        PyObject *text = PyUnicode_FromString(s.returns);
        if (!text || PyDict_SetItemString(d, "return", text) < 0) {
            Py_XDECREF(text);
            Py_DECREF(d);
            return nullptr;
        }
        Py_DECREF(text);
    }
    return d;
}

PyObject *get_dict(PyObject *self, void *) {
    auto *f = (FunctionObject *)self;
    // The dict is created lazily. A failed PyDict_New leaves `dict` null and returns null with the
    // error set.
    if (!f->dict && !(f->dict = PyDict_New())) return nullptr;
    return Py_NewRef(f->dict);
}

// These entries have getters only, so assigning one of these names fails. Other attributes go to
// the lazily created `dict` through tp_dictoffset.
PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__dict__", get_dict, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickled by reference, like a Python function: its qualified name in its module.
PyObject *function_reduce(PyObject *self, PyObject *) {
    // When __reduce__ returns a string, pickle treats it as a global name to look up in the
    // object's `__module__`.
    return Py_NewRef(((FunctionObject *)self)->spec->qualname_obj.ptr());
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Read from the class, or with no instance, the function itself is returned. Read from an
// instance, it becomes a bound method, so the instance becomes the first positional argument.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", ((FunctionObject *)self)->spec->qualname_obj.ptr(), self);
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = (FunctionObject *)self;
    // The spec's objects are not visited, because the spec is not owned by this object.
    Py_VISIT(f->globals);
    Py_VISIT(f->dict);
    return 0;
}

int function_clear(PyObject *self) {
    auto *f = (FunctionObject *)self;
    Py_CLEAR(f->globals);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject *self) {
    // The object is untracked first, so a collection running during teardown never visits a
    // half-cleared object.
    PyObject_GC_UnTrack(self);
    if (((FunctionObject *)self)->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    // Specs live as long as the process: a module is never initialised twice.
    Py_TYPE(self)->tp_free(self);
}

PyTypeObject *function_type() {
    // Readied once per process. The static flag is unguarded, so callers must hold the GIL.
    static bool ready = false;
    if (!ready) {
        PyTypeObject &t = function_type_storage;
        t.tp_name = "korbane_function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                     Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        // Callers that pass a tuple and dict are routed back into function_vectorcall through the
        // per-instance pointer at tp_vectorcall_offset.
        t.tp_call = PyVectorcall_Call;
        t.tp_descr_get = function_descr_get;
        t.tp_getset = function_getset;
        t.tp_repr = function_repr;
        t.tp_traverse = function_traverse;
        t.tp_clear = function_clear;
        t.tp_dealloc = function_dealloc;
        t.tp_dictoffset = offsetof(FunctionObject, dict);
        t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
        t.tp_methods = function_methods;
        if (PyType_Ready(&t) < 0) throw nb::python_error();
        ready = true;
    }
    return &function_type_storage;
}

}  // namespace

// `required` counts the parameters before the first default. A parameter without a default after
// one with a default is rejected, so (x, y=1, z) raises SyntaxError. `names` is appended to, so
// calling this twice on one spec would duplicate the entries.
nb::object new_function(FunctionSpec *spec, nb::handle globals) {
    Py_ssize_t required = 0;
    bool seen_default = false;
    for (const Param &p : spec->params) {
        if (p.default_value.is_valid()) {
            seen_default = true;
        } else {
            if (seen_default) raise(PyExc_SyntaxError, "non-default argument follows default argument");
            ++required;
        }
        // A default fixed at definition must already have the declared type.
        if (p.default_value.is_valid() && (p.type == T::Int || p.type == T::IntOrNone))
            expect_int(p.default_value);
        spec->names.push_back(nb::steal(PyUnicode_InternFromString(p.name)));
    }
    spec->required = required;
    spec->name_obj = nb::str(spec->name.c_str());
    spec->qualname_obj = nb::str(spec->qualname.c_str());
    // A spec without a doc gets None, so get_doc always has a valid object to return.
    if (!spec->doc.is_valid()) spec->doc = nb::none();
    auto *f = PyObject_GC_New(FunctionObject, function_type());
    if (!f) throw nb::python_error();
    f->vectorcall = function_vectorcall;
    f->spec = spec;
    // The function owns a reference to `globals`, which function_clear drops.
    f->globals = Py_NewRef(globals.ptr());
    f->dict = nullptr;
    f->weakrefs = nullptr;
    // Tracked only after every field is set, since traversal reads `globals` and `dict`.
    PyObject_GC_Track(f);
    return nb::steal((PyObject *)f);
}

// --------------------------------------------------------------- Call

double Call::real(size_t i) const {
    // Converts the bound value at index i. check_type already proved that this works for Real
    // parameters.
    double d = PyFloat_AsDouble(values_[i]);
    if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return d;
}

bool Call::truth(size_t i) const {
    // Uses Python truthiness. This is how Bool parameters, which accept any object, are read.
    int t = PyObject_IsTrue(values_[i]);
    if (t < 0) throw nb::python_error();
    return t != 0;
}

nb::handle name_str(const char *name) {
    // Looked up by the address of the text, then confirmed by its content (a
    // caller's buffer may be reused for another name); the GIL guards the table.
    struct Entry {
        const char *text;
        const char *utf8;  // the string's own UTF-8 copy, alive as long as it is
        PyObject *str;
    };
    static Entry table[256];
    // The multiply-and-shift keeps the top 8 bits of a 64-bit product, giving a slot from 0 to 255
    // chosen by the text's address.
    Entry &e = table[(size_t)(((uintptr_t)name * 0x9E3779B97F4A7C15ull) >> 56)];
    // An empty slot has a null `text`, which fails the address test before strcmp is reached.
    if (e.text == name && std::strcmp(e.utf8, name) == 0) return e.str;
    PyObject *s = PyUnicode_InternFromString(name);
    if (!s) throw nb::python_error();
    const char *utf8 = PyUnicode_AsUTF8(s);
    if (!utf8) {
        Py_DECREF(s);
        throw nb::python_error();
    }
    // The string an evicted entry held is not released: a caller may still hold it
    // borrowed, and there is one interned string per name, so nothing accumulates.
    e = Entry{name, utf8, s};
    return s;
}

nb::object Call::global(const char *name) const {
    // PyDict_GetItem, as PyDict_GetItemString did, reports a missing name, never an error.
    const nb::handle key = name_str(name);
    // Module globals are searched first, then builtins, matching Python's order for global names.
    // Both lookups borrow.
    PyObject *v = PyDict_GetItem(globals_, key.ptr());
    if (!v) {
        PyObject *builtins = PyEval_GetBuiltins();
        v = builtins ? PyDict_GetItem(builtins, key.ptr()) : nullptr;
    }
    if (!v) raise(PyExc_NameError, "name '%s' is not defined", name);
    // borrow takes a new reference, so the value stays alive even if the dict entry is later
    // replaced.
    return nb::borrow(v);
}

const char *Call::function_name() const { return spec_.message_name(); }

void report_as(nb::handle function, const char *name) {
    // Only objects of exactly this type are accepted. `name` is copied into the spec's string and
    // used from then on by every error message for the function.
    if (Py_TYPE(function.ptr()) != function_type())
        raise(PyExc_TypeError, "report_as() takes a korbane function, got %.200s", tp_name(function));
    ((FunctionObject *)function.ptr())->spec->reported = name;
}

}  // namespace korbane
