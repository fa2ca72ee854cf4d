// Reading of .cube 3D LUT files into (N, N, N, 3) float32 device arrays, with a
// per-user cache of parsed LUTs as .npy files named by the MD5 of the file's bytes,
// so that a file is parsed once per content however often it is read.
#include "korbane/core.hpp"

#include <fcntl.h>

#include <cstdarg>
#include <new>

using namespace korbane;

namespace {

const char *const cubeload_doc =
    "Read a 3D LUT Cube file and return the LUT data as a CuPy ndarray.\n\n"
    "Parameters\n"
    "----------\n"
    "file_path : str\n"
    "    The path to the LUT file. Must be a .cube file.\n"
    "use_cache : bool, optional\n"
    "    Whether to use the cache, by default True\n\n"
    "Returns\n"
    "-------\n"
    "lut_data : cp.ndarray\n"
    "    The LUT data. The shape is (N, N, N, 3). dtype is float32.\n\n"
    "Lines that split into exactly three fields are data lines, in file order with the red\n"
    "index fastest; the first line beginning with LUT_3D_SIZE gives N. The file must hold\n"
    "exactly N**3 data lines. Every parse is stored in the per-user cache directory under\n"
    "the MD5 digest of the file's bytes, and later reads of the same content load it from\n"
    "there when use_cache is true. Only regular files are read; a UTF-8 byte-order mark is\n"
    "ignored. DOMAIN_MIN and DOMAIN_MAX lines may only give the domain 0..1: a LUT over any\n"
    "other input domain is refused with ValueError. A cache that cannot be written or read\n"
    "(an entry that is not a regular file, a damaged one that cannot be removed) is reported\n"
    "on stderr, and the parsed LUT is returned all the same.";

// Text as PyUnicode_FromFormat makes it (objects given as PyObject *).
nb::object format(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    nb::object text = nb::steal(PyUnicode_FromFormatV(fmt, args));
    va_end(args);
    if (!text.is_valid()) throw nb::python_error();
    return text;
}

// The lines of `content` as open(path, "r").readlines() gives them for a file of those
// bytes: the locale's preferred encoding, strict errors, universal newlines.
nb::object text_lines(const Call &c, nb::handle content) {
    nb::object io = c.global("io");
    nb::object text = io.attr("TextIOWrapper")(io.attr("BytesIO")(content));
    return with(text, [&] { return text.attr("readlines")(); });
}

// Number of whitespace-separated fields of a line, as len(line.split()) counts them.
Py_ssize_t field_count(PyObject *line) {
    const int kind = PyUnicode_KIND(line);
    const void *data = PyUnicode_DATA(line);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(line);
    Py_ssize_t fields = 0;
    bool in_field = false;
    for (Py_ssize_t i = 0; i < length; ++i) {
        bool space = Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, i));
        if (!space && !in_field) ++fields;
        in_field = !space;
    }
    return fields;
}

// The cache only saves work: a cache that cannot be read or written costs a parse,
// never the LUT. Warnings go to stderr; stdout carries the module's error reports.
void warn(const Call &c, nb::handle message) {
    c.global("print")(message, nb::arg("file") = nb::module_::import_("sys").attr("stderr"));
}

void warn_cache_unwritable(const Call &c, nb::handle where, nb::python_error &e) {
    warn(c, format("Warning cubeload: the LUT cache %S cannot be written (%S); the LUT is returned without caching.",
                   where.ptr(), e.value().ptr()));
}

// Removes a damaged cache file; one that another process removed already is gone as
// wanted. One that cannot be removed (a folder the user may not write, a folder put in
// its place) stays where it is: false, and the call goes on without the cache.
bool remove_damaged(const Call &c, nb::handle path) {
    try {
        c.global("os").attr("remove")(path);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_FileNotFoundError)) return true;
        if (!e.matches(PyExc_OSError)) throw;
        warn(c, format("Warning cubeload: the damaged LUT cache file %S cannot be removed (%S); the LUT is returned "
                       "without caching.",
                       path.ptr(), e.value().ptr()));
        return false;
    }
    return true;
}

enum class Entry { Absent, Regular, Other };

// What the cache holds under `cache_path`, looked at without opening it: opening a
// FIFO blocks until a writer comes, which may be never. What cannot be looked at
// counts as absent, as os.path.exists would have it; writing there then reports it.
Entry look(const Call &c, nb::handle cache_path) {
    nb::object st;
    try {
        st = c.global("os").attr("stat")(cache_path);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        return Entry::Absent;
    }
    return truthy(c.global("stat").attr("S_ISREG")(st.attr("st_mode"))) ? Entry::Regular : Entry::Other;
}

// A cached array is used only when it is a LUT as a parse makes it; anything else
// (a file damaged in a way that still loads, or written by something else) is
// handled like a file that does not load.
void require_cached_lut(const Call &c, nb::handle array, nb::handle cache_path) {
    bool ok = is_device_array(c, array) && array.attr("dtype").equal(c.global("cp").attr("float32")) &&
              nb::cast<size_t>(array.attr("ndim")) == 4 && nb::cast<bool>(array.attr("flags").attr("c_contiguous"));
    if (ok) {
        nb::object shape = array.attr("shape");
        Py_ssize_t n = as_ssize(shape[0]);
        ok = n >= 2 && as_ssize(shape[1]) == n && as_ssize(shape[2]) == n &&
             as_ssize(shape[3]) == 3;
    }
    if (!ok) {
        nb::object what = is_device_array(c, array) ? format("%S", array.attr("dtype").ptr()) : nb::str(tp_name(array));
        nb::object shape = nb::getattr(array, "shape", nb::none());
        raise(PyExc_ValueError, "%S holds a %U array of shape %S, not an (N, N, N, 3) float32 LUT", cache_path.ptr(),
              what.ptr(), shape.ptr());
    }
}

// The cached LUT. The file is read whole by a reader that takes nothing but a regular
// file, checked again once open, so that a FIFO put there since the look neither
// blocks the read nor is taken for a LUT.
nb::object load_cached(const Call &c, nb::handle cache_path) {
    nb::object content = read_regular_file(cache_path, "%U is not a regular file");
    nb::object cached = c.global("cp").attr("load")(c.global("io").attr("BytesIO")(content));
    require_cached_lut(c, cached, cache_path);
    return cached;
}

// Writes the LUT to the cache file atomically, so that no reader ever finds a partly
// written cache file under its real name, whether the write fails or another
// process reads at the same time.
void write_cache(const Call &c, nb::handle lut, nb::handle cache_path) {
    write_atomically(cache_path, [&](nb::handle temp_path) {
        // Anything but a regular file at the cache path is handed here as it is rather
        // than replaced; a FIFO put there since the look would block the write forever,
        // a device would take the bytes. Only a regular file is written.
        nb::object file = open_regular_file(temp_path, O_WRONLY | O_TRUNC, "wb", "%U is not a regular file",
                                            c.global("open"));
        with(file, [&] { return c.global("cp").attr("save")(file, lut); });
    });
}

// The LUT array has no place for an input domain, and its users read it over 0..1: a
// LUT made over another domain would grade every colour wrongly without a word. A
// DOMAIN_MIN or DOMAIN_MAX line (the keyword and three values, then anything) must
// give that domain, its values compared as numbers.
void require_unit_domain(nb::handle file_path, PyObject *line, Py_ssize_t index) {
    nb::object fields = nb::steal(PyUnicode_Split(line, nullptr, -1));
    if (!fields.is_valid()) throw nb::python_error();
    PyObject *keyword = PyList_GET_ITEM(fields.ptr(), 0);
    double bound;
    if (PyUnicode_CompareWithASCIIString(keyword, "DOMAIN_MIN") == 0)
        bound = 0.0;
    else if (PyUnicode_CompareWithASCIIString(keyword, "DOMAIN_MAX") == 0)
        bound = 1.0;
    else
        return;
    bool unit = true;
    for (Py_ssize_t k = 1; k < 4 && unit; ++k) {
        nb::object number = nb::steal(PyFloat_FromString(PyList_GET_ITEM(fields.ptr(), k)));
        if (!number.is_valid()) {
            // A value that is no number gives no domain either.
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
            PyErr_Clear();
            unit = false;
        } else {
            unit = PyFloat_AS_DOUBLE(number.ptr()) == bound;
        }
    }
    if (!unit) {
        nb::object text = nb::steal(PyObject_CallMethod(line, "strip", nullptr));
        if (!text.is_valid()) throw nb::python_error();
        raise(PyExc_ValueError, "Error: %U, line %zd: %U: only LUTs over the input domain 0..1 are supported",
              file_path.ptr(), index + 1, text.ptr());
    }
}

// Parses the lines of a .cube file into a host float32 (N, N, N, 3) array.
nb::object parse(const Call &c, nb::handle file_path, nb::handle lines_obj) {
    nb::list lines = nb::steal<nb::list>(PySequence_List(lines_obj.ptr()));
    if (!lines.is_valid()) throw nb::python_error();
    const Py_ssize_t line_count = (Py_ssize_t)lines.size();
    // Editors on some systems start UTF-8 files with a byte-order mark; it is not
    // part of the first line's text.
    if (line_count > 0) {
        PyObject *first = PyList_GET_ITEM(lines.ptr(), 0);
        if (PyUnicode_Check(first) && PyUnicode_GET_LENGTH(first) > 0 && PyUnicode_READ_CHAR(first, 0) == 0xFEFF) {
            PyObject *rest = PyUnicode_Substring(first, 1, PyUnicode_GET_LENGTH(first));
            if (!rest) throw nb::python_error();
            PyList_SetItem(lines.ptr(), 0, rest);
        }
    }

    PyObject *size_line = nullptr;
    std::vector<Py_ssize_t> data_lines;
    for (Py_ssize_t i = 0; i < line_count; ++i) {
        PyObject *line = PyList_GET_ITEM(lines.ptr(), i);
        if (!PyUnicode_Check(line))
            raise(PyExc_TypeError, "lines of %U read as %.200s, not str", file_path.ptr(), tp_name(line));
        if (!size_line) {
            Py_ssize_t match = PyUnicode_Tailmatch(line, nb::str("LUT_3D_SIZE").ptr(), 0, PY_SSIZE_T_MAX, -1);
            if (match < 0) throw nb::python_error();
            if (match) size_line = line;
        }
        const Py_ssize_t fields = field_count(line);
        if (fields == 3)
            data_lines.push_back(i);
        else if (fields >= 4)  // a domain line may carry a trailing comment
            require_unit_domain(file_path, line, i);
    }
    if (!size_line) raise(PyExc_ValueError, "Error: %U has no line beginning with LUT_3D_SIZE.", file_path.ptr());
    nb::object size_fields = nb::steal(PyUnicode_Split(size_line, nullptr, -1));
    if (!size_fields.is_valid()) throw nb::python_error();
    if (PyList_GET_SIZE(size_fields.ptr()) < 2)
        raise(PyExc_ValueError, "Error: the LUT_3D_SIZE line of %U gives no size.", file_path.ptr());
    nb::object n_obj = nb::steal(PyNumber_Long(PyList_GET_ITEM(size_fields.ptr(), 1)));
    if (!n_obj.is_valid()) throw nb::python_error();
    // Smaller LUTs have no cell to interpolate in.
    if (n_obj < nb::int_(2))
        raise(PyExc_ValueError, "Error: LUT_3D_SIZE of %U is %S; a 3D LUT needs at least 2.", file_path.ptr(),
              n_obj.ptr());

    // Counted before anything is allocated: the size comes from the file, and a
    // short file would leave cells silently black.
    nb::object cells = n_obj * n_obj * n_obj;
    const Py_ssize_t found = (Py_ssize_t)data_lines.size();
    if (nb::int_(found) < cells)
        raise(PyExc_ValueError, "Error: %U has %zd data lines; LUT_3D_SIZE %S needs %S.", file_path.ptr(), found,
              n_obj.ptr(), cells.ptr());
    // From here N**3 is at most the number of lines of the file.
    const Py_ssize_t n = as_ssize(n_obj);
    const Py_ssize_t n_cells = n * n * n;

    nb::object lut = c.global("np").attr("zeros")(nb::make_tuple(n, n, n, 3), nb::arg("dtype") = "float32");
    Py_buffer view;
    if (PyObject_GetBuffer(lut.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) < 0) throw nb::python_error();
    float *cells_out = static_cast<float *>(view.buf);
    try {
        for (Py_ssize_t i = 0; i < found; ++i) {
            nb::object fields = nb::steal(PyUnicode_Split(PyList_GET_ITEM(lines.ptr(), data_lines[i]), nullptr, -1));
            if (!fields.is_valid()) throw nb::python_error();
            float rgb[3];
            for (int k = 0; k < 3; ++k) {
                nb::object number = nb::steal(PyFloat_FromString(PyList_GET_ITEM(fields.ptr(), k)));
                if (!number.is_valid()) throw nb::python_error();
                rgb[k] = (float)PyFloat_AS_DOUBLE(number.ptr());
            }
            if (i >= n_cells)
                raise(PyExc_IndexError, "index %zd is out of bounds for axis 2 with size %zd", i / (n * n), n);
            const Py_ssize_t x = i % n, y = (i / n) % n, z = i / (n * n);
            float *cell = cells_out + ((x * n + y) * n + z) * 3;
            cell[0] = rgb[0];
            cell[1] = rgb[1];
            cell[2] = rgb[2];
        }
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
    return lut;
}

nb::object load_steps(const Call &c, nb::handle file_path) {
    nb::object os = c.global("os");
    nb::object cp = c.global("cp");
    nb::object os_path = os.attr("path");

    if (!truthy(os_path.attr("exists")(file_path)))
        raise(PyExc_FileNotFoundError, "Error: %U not found.", file_path.ptr());

    // One read serves both the digest and the parse: were the file read twice, a file
    // replaced in between (an editor saving, a live reload) would store one content's
    // LUT under the other's digest, for every later reader of the first content. Only
    // a regular file has an end: a device such as /dev/zero would be read until memory
    // runs out, a FIFO would block forever.
    nb::object content = read_regular_file(file_path, "Error: %U is not a regular file.");

    nb::object cache_dir;
    try {
        cache_dir = c.global("user_cache_dir")(nb::arg("appname") = "korbane", nb::arg("appauthor") = false,
                                               nb::arg("version") = "1", nb::arg("ensure_exists") = true);
        os.attr("makedirs")(cache_dir, nb::arg("exist_ok") = true);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
        warn_cache_unwritable(c, cache_dir.is_valid() ? cache_dir : nb::str("folder"), e);
        cache_dir = nb::object();
    }

    // The digest only names a file, so builds that restrict MD5 to non-security use allow it.
    nb::object digest =
        c.global("hashlib").attr("md5")(content, nb::arg("usedforsecurity") = false).attr("hexdigest")();
    nb::object cache_path =
        cache_dir.is_valid() ? os_path.attr("join")(cache_dir, format("%S.npy", digest.ptr())) : nb::none();

    const bool use_cache = c.truth(1);
    if (!cache_path.is_none()) {
        const Entry entry = look(c, cache_path);
        if (entry == Entry::Other) {
            // Neither read nor written: a folder cannot be replaced by a file, and a FIFO
            // or device is no place for one.
            warn(c, format("Warning cubeload: the LUT cache entry %S is not a regular file; the LUT is returned "
                           "without caching.",
                           cache_path.ptr()));
            cache_path = nb::none();
        } else if (entry == Entry::Regular && use_cache) {
            try {
                return load_cached(c, cache_path);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
                if (!remove_damaged(c, cache_path)) cache_path = nb::none();
                py_print(format("Error cubeload: %S", e.value().ptr()));
                py_print(format("Rreading %U again.", file_path.ptr()));
            }
        }
    }

    nb::object lines = text_lines(c, content);
    content = nb::object();
    nb::object host = parse(c, file_path, lines);
    lines = nb::object();
    nb::object lut = cp.attr("asarray")(host);
    if (!cache_path.is_none()) {
        try {
            write_cache(c, lut, cache_path);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OSError)) throw;
            warn_cache_unwritable(c, cache_path, e);
        }
    }
    return lut;
}

nb::object cubeload(Call &c) {
    nb::handle file_path = c[0];
    try {
        try {
            return load_steps(c, file_path);
        } catch (const std::bad_alloc &) {
            PyErr_NoMemory();
            throw nb::python_error();
        }
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_Exception)) py_print(format("Error cubeload: %S", e.value().ptr()));
        throw;
    }
}

void exec(Module &m) {
    m.bind_device();
    m.set("hashlib", m.import("hashlib"));
    m.set("io", m.import("io"));
    m.set("os", m.import("os"));
    m.set("np", m.import("numpy"));
    m.set("stat", m.import("stat"));
    m.from_import("platformdirs", {"user_cache_dir"});
    m.def("cubeload", cubeload,
          {Param("file_path", T::Str).annotated("str"),
           Param("use_cache", T::Bool, nb::bool_(true)).annotated("bool")},
          cubeload_doc, "cp.ndarray");
}

}  // namespace

KORBANE_MODULE(cubeload, exec)
