// Module creation and the module-level definitions every korbane module makes.
#include <cstring>

#include "function.hpp"

namespace korbane {

namespace {

// The ID of the interpreter running this call, compared against the one the module state has
// claimed.
int64_t current_interpreter() { return PyInterpreterState_GetID(PyInterpreterState_Get()); }

// The text after the last dot, for example "_launch" for "korbane._host._launch".
std::string short_name(const char *dotted) {
    const char *dot = std::strrchr(dotted, '.');
    return dot ? dot + 1 : dotted;
}

// Declared here because module_create uses it before its definition further down.
PyObject *create_module_object(PyObject *spec, PyModuleDef *def);

}  // namespace

// A module is made once per process. A later import in the same process gets the
// same module object back; another interpreter is refused, since the module's
// objects cannot be shared between interpreters.
PyObject *module_create(ModuleState &state, PyObject *spec, PyModuleDef *def) {
    // A value of -1 in state.interpreter means no interpreter has claimed the module yet.
    int64_t interp = current_interpreter();
    if (state.interpreter == -1) {
        state.interpreter = interp;
    } else if (state.interpreter != interp) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // The caller gets a new reference, while state.module keeps its own.
    if (state.module) return Py_NewRef(state.module);
    PyObject *m = create_module_object(spec, def);
    // No module object, nothing to keep: another interpreter may try again.
    if (!m) state.interpreter = -1;
    return m;
}

namespace {

PyObject *create_module_object(PyObject *spec, PyModuleDef *def) {
    // Py_Version is the running interpreter's hex version, with the major number in the top byte
    // and the minor in the next. A mismatch only warns, but the import fails if warnings are
    // turned into errors.
    const int major = (int)((Py_Version >> 24) & 0xff), minor = (int)((Py_Version >> 16) & 0xff);
    if (major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                             PY_MAJOR_VERSION, PY_MINOR_VERSION, def->m_name, "does not match", major,
                             minor) < 0)
            return nullptr;
    }
    // The module takes the spec's full dotted name, not def->m_name. PyModule_NewObject does not
    // steal `name`, so it is released here.
    PyObject *name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject *m = PyModule_NewObject(name);
    Py_DECREF(name);
    return m;
}

}  // namespace

// Runs the module's definitions once. Executing the same module object again does nothing, while a
// different module object is refused.
int module_exec(ModuleState &state, PyObject *m, ModuleExec exec) {
    if (state.module) {
        if (state.module == m) return 0;
        PyObject *name = PyModule_GetNameObject(m);
        // If the module has no usable name, its def's m_name is reported instead. PyErr_Clear
        // drops any lookup error before the RuntimeError is set.
        std::string dotted = name ? PyUnicode_AsUTF8(name) : "";
        Py_XDECREF(name);
        PyErr_Clear();
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.",
                     short_name(dotted.empty() ? PyModule_GetDef(m)->m_name : dotted.c_str()).c_str());
        return -1;
    }
    try {
        // nanobind's internals must exist for this domain before exec builds any nb objects.
        // state.module is set before exec, so an import reached during exec gets this same module
        // from module_create.
        nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);
        if (!nanobind::detail::internals) throw nb::python_error();
        state.module = Py_NewRef(m);
        Module module(m);
        exec(module);
        return 0;
    } catch (nb::python_error &e) {
        // A Python error is put back as the pending exception, and any other std::exception
        // becomes an ImportError with its message.
        e.restore();
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    // A failed initialisation leaves nothing behind, the interpreter's claim included,
    // so a later import, in this interpreter or another, starts over.
    Py_CLEAR(state.module);
    state.interpreter = -1;
    return -1;
}

// ---------------------------------------------------------------- Module

Module::Module(PyObject *m) : module_(nb::borrow<nb::module_>(m)) {
    // The module's own dict, borrowed, so set and get act directly on the module's globals.
    dict_ = nb::borrow<nb::dict>(PyModule_GetDict(m));
    name_ = nb::cast<std::string>(module_.attr("__name__"));
}

void Module::set(const char *name, nb::handle value) { dict_[name] = value; }

nb::object Module::get(const char *name) const {
    // PyDict_GetItemString returns a borrowed reference. A missing name raises NameError, as a
    // global lookup would.
    PyObject *v = PyDict_GetItemString(dict_.ptr(), name);
    if (!v) raise(PyExc_NameError, "name '%s' is not defined", name);
    return nb::borrow(v);
}

nb::object Module::import(const char *module) { return nb::module_::import_(module); }

// Leading dots set the relative import level, for example "..x" imports "x" at level 2. The level
// resolves against this module's globals, passed as dict_.
void Module::from_import(const char *module, std::initializer_list<const char *> names) {
    int level = 0;
    while (module[level] == '.') ++level;
    nb::list fromlist;
    for (const char *n : names) fromlist.append(nb::str(n));
    PyObject *mod = PyImport_ImportModuleLevel(module + level, dict_.ptr(), nullptr, fromlist.ptr(), level);
    if (!mod) throw nb::python_error();
    nb::object source = nb::steal(mod);
    for (const char *n : names) {
        PyObject *v = PyObject_GetAttrString(source.ptr(), n);
        if (!v) {
            // Only a missing attribute becomes ImportError, with Python's from-import message.
            // Other errors propagate unchanged.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
            PyErr_Clear();
            raise(PyExc_ImportError, "cannot import name '%s' from '%U'", n,
                  nb::str(source.attr("__name__")).ptr());
        }
        dict_[n] = nb::steal(v);
    }
}

// Stores the device array module under `as`, the name that kernel() later reads as "cp".
void Module::bind_device(const char *as) { set(as, import("korbane._device").attr("cp")); }

void Module::bind_nvimgcodec() {
    try {
        from_import("nvidia", {"nvimgcodec"});
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError) || on_gpu()) throw;
        set("nvimgcodec", import("korbane._host.nvimgcodec"));
    }
}

nb::object Module::make_function(const char *name, const char *qualname, Impl impl, std::vector<Param> params,
                                 const char *doc, const char *returns, const char *file, int line) {
    auto *spec = new FunctionSpec();  // lives as long as the process, as the module does
    spec->name = name;
    spec->qualname = qualname;
    // A null doc becomes None.
    spec->doc = doc ? nb::object(nb::str(doc)) : nb::object(nb::none());
    spec->params = std::move(params);
    spec->impl = impl;
    spec->returns = returns;
    spec->file = file;
    spec->line = line;
    // The function's globals are this module's dict.
    return new_function(spec, dict_);
}

nb::object Module::def(const char *name, Impl impl, std::vector<Param> params, const char *doc,
                       const char *returns, const char *file, int line) {
    nb::object f = make_function(name, name, impl, std::move(params), doc, returns, file, line);
    set(name, f);
    return f;
}

// Stores the kernel's source as "<object_name>_code" and registers the entry capsule with the host
// launcher, whose capsule name must match this one. It then binds a RawKernel built from the
// module global "cp", so bind_device must have run first or get raises NameError. by_keyword
// chooses keyword or positional RawKernel arguments.
void Module::kernel(const host::KernelEntry &entry, const char *object_name, bool by_keyword) {
    if (!object_name) object_name = entry.name;
    std::string code_name = std::string(object_name) + "_code";
    nb::str code(entry.code, entry.code_size);
    set(code_name.c_str(), code);
    // The host device finds the CPU build of a kernel by its name.
    nb::object registry = import("korbane._host._launch");
    registry.attr("register")(nb::capsule(&entry, "korbane.host.KernelEntry"));
    nb::object raw_kernel = get("cp").attr("RawKernel");
    set(object_name, by_keyword ? raw_kernel(nb::arg("code") = code, nb::arg("name") = entry.name)
                                : raw_kernel(code, entry.name));
}

// ---------------------------------------------------------------- Class

Class::Class(Module &m, const char *name, const char *doc) : module_(m), name_(name) {
    // Fills the entries a class statement would set in the namespace.
    dict_["__module__"] = nb::str(m.name());
    dict_["__qualname__"] = nb::str(name);
    dict_["__doc__"] = doc ? nb::object(nb::str(doc)) : nb::object(nb::none());
}

Class &Class::def(const char *name, Impl impl, std::vector<Param> params, const char *doc, const char *returns,
                  const char *file, int line) {
    // The qualified name takes the form "ClassName.method".
    std::string qualname = name_ + "." + name;
    dict_[name] = module_.make_function(name, qualname.c_str(), impl, std::move(params), doc, returns, file, line);
    return *this;
}

nb::object Class::finish() {
    nb::object type = nb::borrow((PyObject *)&PyType_Type);
    // type(name, (object,), dict) builds the class from dict_. type() copies the namespace, so
    // methods defined after finish do not reach the class.
    nb::object cls = type(nb::str(name_.c_str()), nb::make_tuple(nb::borrow((PyObject *)&PyBaseObject_Type)), dict_);
    module_.set(name_.c_str(), cls);
    return cls;
}

}  // namespace korbane
