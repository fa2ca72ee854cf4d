// Reading of .cube 3D LUT files into (N, N, N, 3) float32 device arrays, with a
// per-user cache of parsed LUTs as .npy files named by the MD5 of the file's bytes,
// so that a file is parsed once per content however often it is read.
#include "korbane/core.hpp"

#include <fcntl.h>

#include <cstdarg>
#include <cstring>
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
    "Lines that split into exactly three fields are data lines (but for LUT_3D_INPUT_RANGE\n"
    "lines), in file order with the red index fastest; the first line beginning with\n"
    "LUT_3D_SIZE gives N. The file must hold exactly N**3 data lines. Every parse is stored\n"
    "in the per-user cache directory under the MD5 digest of the file's bytes, and later\n"
    "reads of the same content load it from there when use_cache is true. Only regular\n"
    "files are read; a UTF-8 byte-order mark is ignored. DOMAIN_MIN, DOMAIN_MAX and\n"
    "LUT_3D_INPUT_RANGE lines, in any letter case, may only give the domain 0..1: a LUT\n"
    "over any other input domain is refused with ValueError, cached or not. A DOMAIN_MIN or\n"
    "DOMAIN_MAX line of one value gives that bound for every channel; a LUT_3D_INPUT_RANGE\n"
    "line of one value states no range 0..1 and is refused. A cache that cannot be written\n"
    "or read (an entry that is not a regular file, a damaged one that cannot be removed) is\n"
    "reported on stderr, and the parsed LUT is returned all the same.";

// Text as PyUnicode_FromFormat makes it (objects given as PyObject *).
nb::object format(const char *fmt, ...) {
    va_list args;
    va_start(args, fmt);
    nb::object text = nb::steal(PyUnicode_FromFormatV(fmt, args));
    va_end(args);
    if (!text.is_valid()) throw nb::python_error();
    return text;
}

// The text of `content` as open(path, "r") reads a file of those bytes: the locale's
// preferred encoding, strict errors, universal newlines (so every line ends in "\n").
nb::object read_text(const Call &c, nb::handle file_path, nb::handle content) {
    nb::object io = c.global("io");
    auto wrapper = [&] { return io.attr("TextIOWrapper")(io.attr("BytesIO")(content)); };
    nb::object text;
    try {
        nb::object file = wrapper();
        text = with(file, [&] { return file.attr("read")(); });
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_UnicodeDecodeError)) throw;
        // A bad byte is reported by its place in the piece the decoder was given, so
        // reading the whole at once names another place than reading the lines does:
        // the error is the one the lines give.
        nb::object file = wrapper();
        text = nb::str("").attr("join")(with(file, [&] { return file.attr("readlines")(); }));
    }
    if (!PyUnicode_Check(text.ptr()))
        raise(PyExc_TypeError, "%U read as %.200s, not str", file_path.ptr(), tp_name(text));
    return text;
}

// One line of a text, from `start` to `end` (its "\n" excluded).
struct Line {
    Py_ssize_t start, end;
};

// A str read in place, line by line as readlines() would split it, without making an
// object per line: on a cache hit only the domain lines are looked at.
class Text {
public:
    explicit Text(nb::handle text)
        : str_(text.ptr()), kind_(PyUnicode_KIND(str_)), data_(PyUnicode_DATA(str_)),
          length_(PyUnicode_GET_LENGTH(str_)) {
        // Editors on some systems start UTF-8 files with a byte-order mark; it is not
        // part of the first line's text.
        if (length_ > 0 && at(0) == 0xFEFF) begin_ = 1;
    }

    Py_UCS4 at(Py_ssize_t i) const { return PyUnicode_READ(kind_, data_, i); }
    PyObject *str() const { return str_; }

    // Calls visit(index, line) for every line, in order, counted from 0.
    template <class Visit>
    void for_each_line(Visit &&visit) const {
        Py_ssize_t index = 0;
        for (Py_ssize_t start = begin_; start < length_; ++index) {
            Py_ssize_t end = PyUnicode_FindChar(str_, '\n', start, length_, 1);
            if (end == -2) throw nb::python_error();
            if (end < 0) end = length_;
            visit(index, Line{start, end});
            start = end + 1;
        }
    }

    nb::object slice(Line line) const {
        nb::object part = nb::steal(PyUnicode_Substring(str_, line.start, line.end));
        if (!part.is_valid()) throw nb::python_error();
        return part;
    }

    // The whitespace-separated fields of a line, as line.split() gives them.
    nb::object fields(Line line) const {
        nb::object fields = nb::steal(PyUnicode_Split(slice(line).ptr(), nullptr, -1));
        if (!fields.is_valid()) throw nb::python_error();
        return fields;
    }

    // Number of fields of a line, as len(line.split()) counts them.
    Py_ssize_t field_count(Line line) const {
        Py_ssize_t fields = 0;
        bool in_field = false;
        for (Py_ssize_t i = line.start; i < line.end; ++i) {
            bool space = Py_UNICODE_ISSPACE(at(i));
            if (!space && !in_field) ++fields;
            in_field = !space;
        }
        return fields;
    }

    // The first field of a line.
    Line first_field(Line line) const {
        Py_ssize_t start = line.start;
        while (start < line.end && Py_UNICODE_ISSPACE(at(start))) ++start;
        Py_ssize_t end = start;
        while (end < line.end && !Py_UNICODE_ISSPACE(at(end))) ++end;
        return {start, end};
    }

private:
    PyObject *str_;
    int kind_;
    const void *data_;
    Py_ssize_t length_;
    Py_ssize_t begin_ = 0;
};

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

// The keywords that state a LUT's input domain, and the bounds a line of each must
// give for the domain 0..1. Files spell them in any letter case.
struct DomainKeyword {
    const char *name;  // upper case
    int values;
    // A line of one value gives one bound for every channel. A range has two different
    // bounds, so a line of one value cannot state it.
    bool one_for_all;
    double bound[3];
};
const DomainKeyword domain_keywords[] = {
    {"DOMAIN_MIN", 3, true, {0.0, 0.0, 0.0}},
    {"DOMAIN_MAX", 3, true, {1.0, 1.0, 1.0}},
    {"LUT_3D_INPUT_RANGE", 2, false, {0.0, 1.0}},
};

// The domain keyword that is the first field of `line`, in any letter case, or null.
// Only ASCII letters fold, so that no other character stands in for one.
const DomainKeyword *domain_keyword(const Text &text, Line line) {
    const Line field = text.first_field(line);
    for (const DomainKeyword &keyword : domain_keywords) {
        const Py_ssize_t size = (Py_ssize_t)strlen(keyword.name);
        if (field.end - field.start != size) continue;
        Py_ssize_t i = 0;
        for (; i < size; ++i) {
            Py_UCS4 ch = text.at(field.start + i);
            if (ch >= 'a' && ch <= 'z') ch -= 'a' - 'A';
            if (ch != (Py_UCS4)keyword.name[i]) break;
        }
        if (i == size) return &keyword;
    }
    return nullptr;
}

// The LUT array has no place for an input domain, and its users read it over 0..1: a
// LUT made over another domain would grade every colour wrongly without a word. A
// domain line (DOMAIN_MIN or DOMAIN_MAX and three values, LUT_3D_INPUT_RANGE and two,
// then anything; or a keyword and one value) must give that domain, its values
// compared as numbers. A bare keyword states nothing. A DOMAIN_MIN or DOMAIN_MAX line
// of two values is no domain line: it is a data line, and fails as one.
// These checks need no parse, so they run before the cache is looked at: a cached LUT
// of such a file (planted, or stored by a build that took it) must not be served.
void require_unit_domains(nb::handle file_path, const Text &text) {
    text.for_each_line([&](Py_ssize_t index, Line line) {
        const DomainKeyword *keyword = domain_keyword(text, line);
        if (!keyword) return;
        nb::object fields = text.fields(line);
        const Py_ssize_t given = PyList_GET_SIZE(fields.ptr()) - 1;
        if (given == 0 || (given > 1 && given < keyword->values)) return;
        const int compared = given == 1 ? 1 : keyword->values;
        bool unit = given > 1 || keyword->one_for_all;
        for (int k = 0; k < compared && unit; ++k) {
            nb::object number = nb::steal(PyFloat_FromString(PyList_GET_ITEM(fields.ptr(), k + 1)));
            if (!number.is_valid()) {
                // A value that is no number gives no domain either.
                if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
                PyErr_Clear();
                unit = false;
            } else {
                unit = PyFloat_AS_DOUBLE(number.ptr()) == keyword->bound[k];
            }
        }
        if (!unit) {
            nb::object stripped = text.slice(line).attr("strip")();
            raise(PyExc_ValueError, "Error: %U, line %zd: %U: only LUTs over the input domain 0..1 are supported",
                  file_path.ptr(), index + 1, stripped.ptr());
        }
    });
}

// Parses the text of a .cube file into a host float32 (N, N, N, 3) array.
nb::object parse(const Call &c, nb::handle file_path, const Text &text) {
    bool has_size_line = false;
    Line size_line{0, 0};
    std::vector<Line> data_lines;
    nb::str size_keyword("LUT_3D_SIZE");
    text.for_each_line([&](Py_ssize_t, Line line) {
        if (!has_size_line) {
            Py_ssize_t match = PyUnicode_Tailmatch(text.str(), size_keyword.ptr(), line.start, line.end, -1);
            if (match < 0) throw nb::python_error();
            if (match) {
                has_size_line = true;
                size_line = line;
            }
        }
        // A LUT_3D_INPUT_RANGE line of two values is a domain line, checked already.
        if (text.field_count(line) == 3) {
            const DomainKeyword *keyword = domain_keyword(text, line);
            if (!keyword || keyword->values == 3) data_lines.push_back(line);
        }
    });
    if (!has_size_line)
        raise(PyExc_ValueError, "Error: %U has no line beginning with LUT_3D_SIZE.", file_path.ptr());
    nb::object size_fields = text.fields(size_line);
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
            nb::object fields = text.fields(data_lines[i]);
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
    // Decoded and checked here, before the cache is looked at, and parsed below on a miss.
    nb::object decoded = read_text(c, file_path, content);
    const Text text(decoded);
    require_unit_domains(file_path, text);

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
    content = nb::object();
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

    nb::object host = parse(c, file_path, text);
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
