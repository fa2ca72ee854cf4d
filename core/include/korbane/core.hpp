// The runtime core of korbane's extension modules.
//
// A module's own source should read like the description of the module: which
// names it binds, which functions it defines and what they do. Everything that is
// the same for every module lives here: how a module is created once per process,
// how arguments are bound and type-checked with the interpreter's messages, how a
// function finds the names it uses at call time, and how kernels are published.
#pragma once

#include <Python.h>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdarg>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "korbane/kernel_host.hpp"

namespace korbane {

namespace nb = nanobind;

// ---------------------------------------------------------------- errors

// Sets a Python exception and unwinds to the function boundary, where it is
// handed back to the interpreter unchanged.
[[noreturn]] void raise(PyObject *type, const char *fmt, ...);
// "Expected %s, got %.200s": a value bound to a name declared as `expected`.
[[noreturn]] void raise_expected(const char *expected, nb::handle got);

// Checks that `value` is exactly an int (a bool is not) or None, as a name
// declared `int` must hold; returns it.
nb::handle expect_int(nb::handle value);

// Unpacks an iterable into exactly `count` values with the interpreter's messages.
std::vector<nb::object> unpack(nb::handle iterable, size_t count);

// Python's print(), so output goes wherever sys.stdout points.
void py_print(nb::handle value);
void py_print(const char *text);

const char *tp_name(nb::handle value);
// An integer (anything with __index__) as a Py_ssize_t; OverflowError when it does not fit.
Py_ssize_t as_ssize(nb::handle value);

// isinstance() and truth testing, with errors raised rather than returned.
bool is_instance(nb::handle value, nb::handle type);
bool truthy(nb::handle value);
// An array's shape as a tuple (whatever sequence the array library returns).
nb::object shape_tuple(nb::handle array);
// False under `python -O`, where `assert` statements do not run.
bool assertions_enabled();
// Whether the selected device is a real GPU (CuPy) rather than the host device.
bool on_gpu();

// Runs `body` inside `with manager:`, leaving the block on every way out; an
// exception the manager suppresses makes the block give None.
// Makes `original` the __context__ of `raised`, as Python does for an exception
// raised while another is being handled (not when it is the same exception).
void set_context(nb::python_error &raised, nb::handle original);

// Leaves a `with` block that `error` is propagating out of: true when the manager
// suppresses it; an exception raised by __exit__ itself carries `error` as its context.
bool exit_with_error(nb::handle exit, nb::python_error &error);

template <class Body>
nb::object with(nb::handle manager, Body &&body) {
    nb::object exit = manager.attr("__exit__");
    manager.attr("__enter__")();
    nb::object result;
    try {
        try {
            result = body();
        } catch (nb::python_error &) {
            throw;
        } catch (std::exception &e) {
            // The manager must see a failure as a failure, whatever raised it.
            PyErr_SetString(PyExc_RuntimeError, e.what());
            throw nb::python_error();
        }
    } catch (nb::python_error &e) {
        if (!exit_with_error(exit, e)) throw;
        return nb::none();
    }
    exit(nb::none(), nb::none(), nb::none());
    return result;
}

// ---------------------------------------------------------------- parameters

enum class T {
    Any,          // not checked
    Int,          // exactly int
    IntOrNone,
    Str,
    StrOrNone,
    Bytes,
    BytesOrNone,
    Tuple,        // exactly tuple
    TupleOrNone,
    List,
    ListOrNone,
    FloatOrNone,  // exactly float, or None
    Real,         // any real number, taken as a double
    Bool,         // only tested for truth
    Real3,        // a sequence of three real numbers
};

struct Param {
    const char *name;
    T type = T::Any;
    nb::object default_value{};       // unset: the parameter is required
    const char *annotation = nullptr;  // shown by inspect.signature and help(); never checked

    Param(const char *n, T t = T::Any) : name(n), type(t) {}
    Param(const char *n, T t, nb::handle d) : name(n), type(t), default_value(nb::borrow(d)) {}

    Param annotated(const char *text) const {
        Param p = *this;
        p.annotation = text;
        return p;
    }
};

inline nb::object none() { return nb::none(); }

struct FunctionSpec;

// One call of a korbane function: the bound arguments and the module namespace.
class Call {
public:
    Call(const FunctionSpec &spec, PyObject *globals, PyObject *const *values)
        : spec_(spec), globals_(globals), values_(values) {}

    // Argument i after binding (defaults filled in).
    nb::handle operator[](size_t i) const { return values_[i]; }
    // The argument of a `Real` parameter as a double.
    double real(size_t i) const;
    // Truth value of argument i.
    bool truth(size_t i) const;
    // The name as the function would see it in its module: globals, then builtins.
    nb::object global(const char *name) const;
    nb::handle globals() const { return globals_; }
    const char *function_name() const;

private:
    const FunctionSpec &spec_;
    PyObject *globals_;
    PyObject *const *values_;
};

using Impl = nb::object (*)(Call &);

// The Python string for a name spelled as a C string (an attribute, a global),
// interned once and kept for the life of the process: per-call lookups through it
// make and hash no new string.
nb::handle name_str(const char *name);

// ---------------------------------------------------------------- modules

class Module;

class Class {
public:
    // Defines a method; list `self` as its first parameter, as in Python.
    Class &def(const char *name, Impl impl, std::vector<Param> params, const char *doc = nullptr,
               const char *returns = nullptr, const char *file = __builtin_FILE(), int line = __builtin_LINE());
    // Creates the class and binds it in the module.
    nb::object finish();

private:
    friend class Module;
    Class(Module &m, const char *name, const char *doc);
    Module &module_;
    std::string name_;
    nb::dict dict_;
};

class Module {
public:
    explicit Module(PyObject *m);

    const char *name() const { return name_.c_str(); }
    nb::handle object() const { return module_; }

    void set(const char *name, nb::handle value);
    nb::object get(const char *name) const;

    // `import module` (absolute) returning the module object.
    nb::object import(const char *module);
    // `from module import a, b` binding each name here; leading dots make it
    // relative to this module's package, as in Python source.
    void from_import(const char *module, std::initializer_list<const char *> names);
    // Binds `cp`: CuPy when it sees a GPU, else korbane's host device.
    void bind_device(const char *as = "cp");
    // Binds `nvimgcodec`: NVIDIA's nvImageCodec where it imports; without a GPU and
    // without it, the host device's own image type.
    void bind_nvimgcodec();
    // Binds `trt`: NVIDIA's TensorRT where it imports; without a GPU and without it,
    // the host device's stand-in, whose engines run through ONNX Runtime on the CPU.
    void bind_tensorrt(const char *as = "trt");

    // Defines a module-level function. Defaults are evaluated by the caller, once;
    // `returns` is the return annotation, documentation only.
    // A failing call adds the source file and line of this definition to the traceback.
    nb::object def(const char *name, Impl impl, std::vector<Param> params, const char *doc = nullptr,
                   const char *returns = nullptr, const char *file = __builtin_FILE(),
                   int line = __builtin_LINE());
    Class cls(const char *name, const char *doc = nullptr) { return Class(*this, name, doc); }

    // Binds NAME_code to the kernel's source text and NAME to cp.RawKernel(code, F),
    // F being the kernel's CUDA function; NAME is F unless `object_name` is given.
    // With `by_keyword`, RawKernel is called as RawKernel(code=..., name=...).
    void kernel(const host::KernelEntry &entry, const char *object_name = nullptr, bool by_keyword = false);

private:
    friend class Class;
    nb::object make_function(const char *name, const char *qualname, Impl impl, std::vector<Param> params,
                             const char *doc, const char *returns, const char *file, int line);
    nb::module_ module_;
    nb::dict dict_;
    std::string name_;
};

// Makes every message of `function` (defined by Module::def) name `name` instead of
// its own name: for a helper that does the work of the public function `name`, whose
// caller never called the helper itself.
void report_as(nb::handle function, const char *name);

using ModuleExec = void (*)(Module &);

struct ModuleState {
    PyObject *module = nullptr;
    int64_t interpreter = -1;
};

PyObject *module_create(ModuleState &state, PyObject *spec, PyModuleDef *def);
int module_exec(ModuleState &state, PyObject *m, ModuleExec exec);

// ---------------------------------------------------------------- kernel checks

// The checks every launching function makes before a kernel touches memory.
// `what` names the argument in messages ("src", "output").
void require_device_array(const Call &c, nb::handle array, const char *what);
void require_dtype(const Call &c, nb::handle array, const char *dtype, const char *what);
// True when `value` is an array on the device (an instance of the module's cp.ndarray).
bool is_device_array(const Call &c, nb::handle value);
// The array library `value` belongs to: the module's `cp` for a device array,
// else its `np`.
nb::object array_module(const Call &c, nb::handle value);
// The product of array dimensions, saturating instead of wrapping around, for sizes
// that come from the caller rather than from an existing array.
uint64_t element_count(std::initializer_list<Py_ssize_t> dims);
// Raises ValueError when `elements` does not fit the kernels' 32-bit indexing.
void require_index_range(uint64_t elements, const char *what);
// Raises ValueError when `rows` need more blocks of `block_rows` than a GPU grid
// has in y (65535).
void require_grid_rows(const Call &c, Py_ssize_t rows, Py_ssize_t block_rows);


// ---------------------------------------------------------------- kernel arguments
//
// Kernels trust their arguments. A launching function hands them only arrays that
// went through kernel_array or kernel_output, and only sizes read from those, so that
// no attribute of the caller's object (a subclass may override `shape`, `flatten` or
// anything else) can make a kernel read or write outside the memory it was given.
// Every limit is checked from shapes before anything is converted or allocated.

// An array exactly as a kernel receives it.
struct KernelArray {
    nb::object array;               // an exact cp.ndarray (not a subclass), C-contiguous
    std::vector<Py_ssize_t> shape;  // read from `array` itself
    Py_ssize_t operator[](size_t axis) const { return shape[axis]; }
    size_t ndim() const { return shape.size(); }
    bool empty() const;
};

// Refuses `shape` unless every side fits a kernel's `int` and the elements stay under
// the 2**31 index limit (an empty shape passes with any sides that fit an int).
void require_kernel_sizes(const Call &c, const std::vector<Py_ssize_t> &shape, const char *what);

// An int argument (`value`, named `what`) as a Py_ssize_t; one too large either way
// is a ValueError naming the function and the argument, not the interpreter's
// OverflowError about index-sized integers.
Py_ssize_t int_argument(const Call &c, nb::handle value, const char *what);

// Argument i, an int the caller gives as a size (`what` names it), as a size a kernel
// can take: ValueError for a negative one or one past 2**31 - 1, however large.
Py_ssize_t kernel_size_argument(const Call &c, size_t i, const char *what);

// The shape and dtype of a device array as its memory has them, read through
// cp.ndarray's own attributes, which a subclass cannot override; `dtype` (if not
// null) must match and the sizes pass require_kernel_sizes. For checking an input
// before anything is converted.
std::vector<Py_ssize_t> device_shape(const Call &c, nb::handle array, const char *dtype, const char *what);

// `value` made ready for a kernel to read: a device array (TypeError otherwise) of
// `dtype` (null: any), C-contiguous (a strided view is copied once) and of exactly
// cp.ndarray's type (a subclass is viewed as one over the same memory, which the view
// keeps alive), its sizes checked by require_kernel_sizes. An array that already is
// all that is used as it is. Its memory must hold every element its sizes reach, as
// the array type counts the memory's elements (ValueError otherwise): the sizes are
// the array's account of its shape, which the object it holds gives.
KernelArray kernel_array(const Call &c, nb::handle value, const char *dtype, const char *what);

// A new C-contiguous device array of `shape` and `dtype` for a kernel to write, its
// sizes checked before it is allocated, and what `cp.empty` gave checked as
// kernel_array checks its result (a rebound `cp` may give anything).
KernelArray kernel_output(const Call &c, const std::vector<Py_ssize_t> &shape, const char *dtype,
                          const char *what);

// Unpacks `shape` into exactly `rank` sides with the interpreter's messages, as
// `height, width, channels = array.shape` would.
std::vector<Py_ssize_t> unpack_shape(const std::vector<Py_ssize_t> &shape, size_t rank);

// The grid of a 2-D launch over width x height with blocks of block_x x block_y
// threads (x over the width), refusing heights that a GPU grid cannot cover.
nb::tuple grid_2d(const Call &c, Py_ssize_t width, Py_ssize_t height, Py_ssize_t block_x, Py_ssize_t block_y);

// Refuses `shape` unless it is that of one (height, width, channels) image: the pixel
// kernels address `channels` floats per pixel. Check it on the caller's array before
// converting it and again on the KernelArray after, since a conversion (a rebound
// helper, a subclass's astype) may hand back another shape. `what` names the array
// in the message ("src", "an image").
void require_image_shape(const Call &c, const std::vector<Py_ssize_t> &shape, Py_ssize_t channels,
                         const char *what);

// ---------------------------------------------------------------- files

// Refuses text that a C library would misread as a name: an embedded NUL
// (ValueError "embedded null byte", as open() raises) or a lone surrogate, which has
// no UTF-8 form. `what` names the argument in the message; `file_name` adds that a
// name that is not UTF-8 must be renamed (not said of text to draw, say).
void require_c_text(const Call &c, nb::handle text, const char *what, bool file_name = true);

// The existing regular file `path`, opened with os.open `flags` (O_RDONLY, O_WRONLY |
// O_TRUNC...) and handed to `opener` (builtins.open when not given) as opener(fd,
// mode); the file object it returns is the caller's to close. Anything but a regular
// file is refused before it is opened, since opening a device can itself do
// something: a directory with IsADirectoryError, as open() gives it, and a device,
// FIFO or socket with OSError, whose text is `refusal` with `path` (as str()) in place
// of its one %U; such a file has no end to read to, takes what is written, or blocks
// forever. It is opened without blocking and checked again once open, so a swap in
// between cannot slip one in.
nb::object open_regular_file(nb::handle path, int flags, const char *mode, const char *refusal,
                             nb::handle opener = nb::handle());

// The whole content of the regular file `path`, as bytes, opened as open_regular_file
// opens it (`refusal` as there).
nb::object read_regular_file(nb::handle path, const char *refusal);

// Writes the file `path` so that it is never seen partly written: `write` writes a
// new temporary file beside it, which is renamed over `path` only when `write`
// returns, and removed when anything fails. The old file stays whole until then,
// whatever happens to the process. The temporary name is hidden (a leading dot) and
// keeps the folder; it is the start of the file's name, a random part and `suffix`
// (by default the file's own format suffix, from the last dot of the name it
// replaces), never longer in bytes than the file's name (or, for a name shorter than
// the random part and suffix, than those), so it fits wherever the name fits. A caller
// whose writer picks its format from the name passes the suffix it decided on, so that
// a link to a file of another suffix does not change the format. While it is written,
// the temporary file of a file that is replaced is readable and writable by its owner
// alone; a new file is made with the mode open() gives it (0o666 less the umask). A
// replaced file keeps its permissions, and its owner and group where the process may
// set them; a file that may not be written is not replaced, a symbolic link is written
// through, and a device or pipe is written as it is. An error raised about the
// temporary file names `path` instead. The second form also hands `write` the file
// that will be replaced (what a link at `path` points to), for a caller that must
// check that name: the temporary one need not contain it.
void write_atomically(nb::handle path, const std::function<void(nb::handle temp_path)> &write);
void write_atomically(nb::handle path, const std::function<void(nb::handle temp_path, nb::handle target)> &write,
                      nb::handle suffix = nb::handle());

// Raises the OSError of `number` (its subclass for that number, FileNotFoundError and
// the like) naming `path`, with `context`, when given, as its context.
[[noreturn]] void raise_os_error(nb::handle number, nb::handle strerror, nb::handle path,
                                 nb::handle context = nb::handle());

// Writes all of `content` (any object that exposes its bytes, C-contiguous) to the
// existing file `path`, from its start, truncating it: every byte reaches the file or
// an OSError naming `path` says why not (a full disk, a file size limit), including
// an error that the file system reports only when the file is closed.
void write_whole(nb::handle path, nb::handle content);

}  // namespace korbane

// Declares a kernel compiled from NAME_kernels/KERNEL.cu beside the module source.
#define KORBANE_KERNEL(kernel) extern const korbane::host::KernelEntry korbane_kernel_##kernel
#define KORBANE_KERNEL_ENTRY(kernel) korbane_kernel_##kernel

// Defines the extension module `name` (its last dotted component) whose
// initialisation is `exec`. The full dotted name comes from the build.
#define KORBANE_MODULE(name, exec)                                                        \
    static korbane::ModuleState korbane_state_;                                           \
    static PyObject *korbane_create_(PyObject *spec, PyModuleDef *def) {                  \
        return korbane::module_create(korbane_state_, spec, def);                         \
    }                                                                                     \
    static int korbane_exec_(PyObject *m) { return korbane::module_exec(korbane_state_, m, exec); } \
    static PyModuleDef_Slot korbane_slots_[] = {                                          \
        {Py_mod_create, (void *)korbane_create_}, {Py_mod_exec, (void *)korbane_exec_}, {0, nullptr}}; \
    static PyModuleDef korbane_def_ = {PyModuleDef_HEAD_INIT, KORBANE_MODULE_NAME, nullptr, 0,       \
                                       nullptr, korbane_slots_, nullptr, nullptr, nullptr};        \
    extern "C" NB_EXPORT PyObject *PyInit_##name(void);                                    \
    extern "C" PyObject *PyInit_##name(void) {                                            \
        nanobind::detail::init_singletons();                                              \
        if (!nanobind::detail::nb_backend_init(#name)) return nullptr;                    \
        return PyModuleDef_Init(&korbane_def_);                                           \
    }
