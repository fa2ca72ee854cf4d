// Files and names handed to libraries outside Python.
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <functional>
#include <vector>

#include "korbane/core.hpp"

namespace korbane {

void require_c_text(const Call &c, nb::handle text, const char *what, bool file_name) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    // A C library stops at the first NUL and would use another name; open() refuses it the same way.
    if (PyUnicode_FindChar(text.ptr(), 0, 0, length, 1) >= 0) raise(PyExc_ValueError, "embedded null byte");
    // A lone surrogate (what os.fsdecode makes of a byte that is not UTF-8) has no
    // UTF-8 form; libraries given one crash or mangle the name.
    const int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch >= 0xD800 && ch <= 0xDFFF) {
            // The interpreter's formatter takes no field widths or upper-case hex.
            char code[8];
            snprintf(code, sizeof code, "%04X", (unsigned)ch);
            raise(PyExc_ValueError,
                  "%s() cannot hand %s %R to the library: the character at index %zd is a lone surrogate "
                  "(U+%s), which has no UTF-8 form%s",
                  c.function_name(), what, text.ptr(), i, code,
                  file_name ? "; a file name that is not UTF-8 must be renamed first" : "");
        }
    }
}

namespace {

// Linux file systems take names of at most this many bytes (NAME_MAX).
constexpr Py_ssize_t name_max = 255;
// Hex digits of a temporary name's random part. O_EXCL settles a clash, so 32 bits
// only need to keep clashes rare, and leave a long name as much of itself as they can.
constexpr Py_ssize_t random_digits = 8;

// The bytes the file system stores for one character of a name: its UTF-8 form, or
// the one byte that os.fsdecode turned into a lone surrogate.
Py_ssize_t stored_bytes(Py_UCS4 ch) {
    if (ch < 0x80) return 1;
    if (ch < 0x800) return 2;
    if (ch >= 0xDC80 && ch <= 0xDCFF) return 1;
    return ch < 0x10000 ? 3 : 4;
}

// The name of the temporary file that stands in for the file `name` until it is
// complete: "." + the start of `name` + "." + `random` + the format suffix (everything
// from the last dot, which writers pick their format from), or "." + `random` + the
// suffix where none of `name` fits. It is hidden, and never longer in bytes than
// `name`, so that the folder takes it wherever it takes `name`; only a name shorter
// than "." + random + suffix gets a longer one, which still fits NAME_MAX. A suffix so
// long that even that would not fit (no writer has one) is cut to fit.
nb::object temporary_name(nb::handle name, nb::handle random) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
    const int kind = PyUnicode_KIND(name.ptr());
    const void *data = PyUnicode_DATA(name.ptr());
    std::vector<Py_ssize_t> bytes(length);
    Py_ssize_t total = 0, dot = length;
    for (Py_ssize_t i = 0; i < length; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        bytes[i] = stored_bytes(ch);
        total += bytes[i];
        if (ch == '.') dot = i;
    }
    Py_ssize_t suffix_bytes = 0;
    for (Py_ssize_t i = dot; i < length; ++i) suffix_bytes += bytes[i];

    const Py_ssize_t fixed = 1 + random_digits;  // the leading dot and the random part
    Py_ssize_t limit = std::max(total, fixed + suffix_bytes);
    if (limit > name_max) limit = std::max(total, name_max);
    Py_ssize_t suffix_end = dot, used = fixed;
    while (suffix_end < length && used + bytes[suffix_end] <= limit) used += bytes[suffix_end++];
    // Whatever room is left holds the start of the name and a dot after it.
    Py_ssize_t kept = 0, room = limit - used - 1;
    while (kept < length && bytes[kept] <= room) room -= bytes[kept++];

    nb::object suffix = nb::steal(PyUnicode_Substring(name.ptr(), dot, suffix_end));
    if (!suffix.is_valid()) throw nb::python_error();
    PyObject *temp;
    if (kept == 0) {
        temp = PyUnicode_FromFormat(".%U%U", random.ptr(), suffix.ptr());
    } else {
        nb::object start = nb::steal(PyUnicode_Substring(name.ptr(), 0, kept));
        if (!start.is_valid()) throw nb::python_error();
        temp = PyUnicode_FromFormat(".%U.%U%U", start.ptr(), random.ptr(), suffix.ptr());
    }
    if (!temp) throw nb::python_error();
    return nb::steal(temp);
}

// Makes an error about the temporary file name `path` instead: its caller never heard
// of the temporary name, which libraries such as OpenEXR put in their messages.
void name_caller_path(nb::python_error &e, nb::handle temp, nb::handle path) {
    if (!PyUnicode_Check(path.ptr())) return;
    try {
        nb::handle error = e.value();
        static const char *const fields[] = {"filename", "filename2"};
        for (const char *field : fields)
            if (nb::hasattr(error, field) && error.attr(field).equal(temp)) nb::setattr(error, field, path);
        nb::tuple args = nb::borrow<nb::tuple>(error.attr("args"));
        nb::list renamed;
        bool changed = false;
        for (nb::handle arg : args) {
            const int found = PyUnicode_Check(arg.ptr()) ? PyUnicode_Contains(arg.ptr(), temp.ptr()) : 0;
            if (found < 0) throw nb::python_error();
            renamed.append(found ? arg.attr("replace")(temp, path) : nb::borrow(arg));
            changed |= found != 0;
        }
        if (changed) nb::setattr(error, "args", nb::tuple(renamed));
    } catch (nb::python_error &) {
        // An error that cannot be renamed still says what went wrong.
    }
}

// Gives the temporary file the owner and group of the file it replaces, as far as
// the process may: a user may not give a file away, and may give it only a group of
// its own. The permission bits are set after this, since a change of owner clears
// the set-user-ID and set-group-ID bits.
void keep_owner(nb::handle os, nb::handle temp, nb::handle old_st) {
    // Who owns a new file depends on the process and on the folder.
    nb::object temp_st = os.attr("stat")(temp);
    nb::object uid = old_st.attr("st_uid"), gid = old_st.attr("st_gid");
    const bool same_owner = uid.equal(temp_st.attr("st_uid"));
    if (same_owner && gid.equal(temp_st.attr("st_gid"))) return;
    // Not permitted, or ids the file system or a user namespace cannot store.
    auto refused = [](nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) return false;
        nb::object number = e.value().attr("errno");
        return number.equal(nb::int_(EPERM)) || number.equal(nb::int_(EINVAL)) ||
               number.equal(nb::int_(EOPNOTSUPP));
    };
    try {
        os.attr("chown")(temp, uid, gid);
        return;
    } catch (nb::python_error &e) {
        if (!refused(e)) throw;
    }
    if (same_owner || gid.equal(temp_st.attr("st_gid"))) return;
    try {
        os.attr("chown")(temp, -1, gid);
    } catch (nb::python_error &e) {
        if (!refused(e)) throw;
    }
}

// An OSError of `number` naming `path`, with `context` as its context.
[[noreturn]] void raise_os_error(nb::handle number, nb::handle strerror, nb::handle path, nb::handle context) {
    nb::object error = nb::handle(PyExc_OSError)(number, strerror, path);  // picks the subclass for `number`
    PyErr_SetObject((PyObject *)Py_TYPE(error.ptr()), error.ptr());
    nb::python_error raised;
    if (context.is_valid()) set_context(raised, context);
    throw raised;
}

void remove_quietly(nb::handle os, nb::handle path) {
    try {
        os.attr("remove")(path);
    } catch (nb::python_error &) {
    }
}

}  // namespace

nb::object open_regular_file(nb::handle path, int flags, const char *mode, const char *refusal, nb::handle opener) {
    nb::object os = nb::module_::import_("os");
    nb::object stat_module = nb::module_::import_("stat");
    auto require_regular = [&](nb::handle st) {
        nb::object st_mode = st.attr("st_mode");
        if (truthy(stat_module.attr("S_ISREG")(st_mode))) return;
        if (truthy(stat_module.attr("S_ISDIR")(st_mode)))
            raise_os_error(nb::int_(EISDIR), os.attr("strerror")(EISDIR), path, nb::handle());
        nb::object text = nb::steal(PyUnicode_FromFormat(refusal, nb::str(path).ptr()));
        if (!text.is_valid()) throw nb::python_error();
        PyErr_SetObject(PyExc_OSError, text.ptr());
        throw nb::python_error();
    };
    // Looked at before it is opened: opening a device can itself do something.
    require_regular(os.attr("stat")(path));
    // Without blocking, so that a FIFO put in its place meanwhile cannot hold the open;
    // reads and writes of a regular file are the same either way.
    nb::object fd = os.attr("open")(path, nb::int_(flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    try {
        require_regular(os.attr("fstat")(fd));
        if (!opener.is_valid()) return nb::module_::import_("builtins").attr("open")(fd, mode);
        return opener(fd, mode);
    } catch (...) {
        try {
            os.attr("close")(fd);
        } catch (nb::python_error &) {
        }
        throw;
    }
}

nb::object read_regular_file(nb::handle path, const char *refusal) {
    nb::object file = open_regular_file(path, O_RDONLY, "rb", refusal);
    return with(file, [&] { return file.attr("read")(); });
}

void write_atomically(nb::handle path, const std::function<void(nb::handle temp_path)> &write) {
    write_atomically(path, [&](nb::handle temp_path, nb::handle) { write(temp_path); });
}

void write_atomically(nb::handle path, const std::function<void(nb::handle temp_path, nb::handle target)> &write) {
    nb::object os = nb::module_::import_("os");
    nb::object os_path = os.attr("path"), stat_module = nb::module_::import_("stat");
    nb::object target = nb::borrow(path);
    // Through a symbolic link the file it points to is replaced, as writing through the link would.
    if (truthy(os_path.attr("islink")(target))) target = os_path.attr("realpath")(target);

    nb::object st;
    try {
        st = os.attr("stat")(target);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
    }
    nb::object mode = nb::none();
    if (st.is_valid()) {
        // A device or a pipe has no content to keep whole: it is written as it is.
        if (!truthy(stat_module.attr("S_ISREG")(st.attr("st_mode")))) {
            write(target, target);
            return;
        }
        // A file that may not be written is not replaced either, and a replaced file
        // keeps its permissions.
        if (!truthy(os.attr("access")(target, os.attr("W_OK"))))
            raise_os_error(nb::int_(EACCES), os.attr("strerror")(EACCES), target, nb::handle());
        mode = stat_module.attr("S_IMODE")(st.attr("st_mode"));
    }

    nb::object parts = os_path.attr("split")(target);
    nb::object folder = parts[0], name = parts[1];
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    nb::object temp;
    for (int attempt = 0; !temp.is_valid(); ++attempt) {
        nb::object random = os.attr("urandom")(random_digits / 2).attr("hex")();
        nb::object candidate = os_path.attr("join")(folder, temporary_name(name, random));
        try {
            // 0o666 as open() gives a new file: the umask decides, not a private mode.
            os.attr("close")(os.attr("open")(candidate, flags, 0666));
            temp = candidate;
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_FileExistsError) || attempt == 100)
                raise_os_error(e.value().attr("errno"), e.value().attr("strerror"), target, e.value());
        }
    }
    try {
        try {
            write(temp, target);
            if (st.is_valid()) keep_owner(os, temp, st);
            if (!mode.is_none()) os.attr("chmod")(temp, mode);
        } catch (nb::python_error &e) {
            name_caller_path(e, temp, path);
            throw;
        }
        try {
            os.attr("replace")(temp, target);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_OSError)) throw;
            raise_os_error(e.value().attr("errno"), e.value().attr("strerror"), path, e.value());
        }
    } catch (...) {
        remove_quietly(os, temp);
        throw;
    }
}

}  // namespace korbane
