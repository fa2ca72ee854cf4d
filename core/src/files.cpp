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

[[noreturn]] void raise_os_error(nb::handle number, nb::handle strerror, nb::handle path, nb::handle context) {
    nb::object error = nb::handle(PyExc_OSError)(number, strerror, path);  // picks the subclass for `number`
    PyErr_SetObject((PyObject *)Py_TYPE(error.ptr()), error.ptr());
    nb::python_error raised;
    if (context.is_valid()) set_context(raised, context);
    throw raised;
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

// The bytes that each character of `text` takes in a stored name.
std::vector<Py_ssize_t> stored_sizes(nb::handle text) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    const int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    std::vector<Py_ssize_t> bytes(length);
    for (Py_ssize_t i = 0; i < length; ++i) bytes[i] = stored_bytes(PyUnicode_READ(kind, data, i));
    return bytes;
}

// The format suffix of the file name `name`: everything from its last dot, which
// writers pick their format from, or nothing.
nb::object last_dot_suffix(nb::handle name) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name.ptr());
    Py_ssize_t dot = PyUnicode_FindChar(name.ptr(), '.', 0, length, -1);
    if (dot == -2) throw nb::python_error();
    nb::object suffix = nb::steal(PyUnicode_Substring(name.ptr(), dot < 0 ? length : dot, length));
    if (!suffix.is_valid()) throw nb::python_error();
    return suffix;
}

// The name of the temporary file that stands in for the file `name` until it is
// complete: "." + the start of `name` + "." + `random` + `suffix`, or "." + `random` +
// `suffix` where none of `name` fits. It is hidden, and never longer in bytes than
// `name`, so that the folder takes it wherever it takes `name`; only a name shorter
// than "." + random + suffix gets a longer one, which still fits NAME_MAX. A suffix so
// long that even that would not fit (no writer has one) is cut to fit.
nb::object temporary_name(nb::handle name, nb::handle random, nb::handle suffix) {
    const std::vector<Py_ssize_t> bytes = stored_sizes(name), suffix_bytes = stored_sizes(suffix);
    const Py_ssize_t length = (Py_ssize_t)bytes.size(), suffix_length = (Py_ssize_t)suffix_bytes.size();
    Py_ssize_t total = 0, suffix_total = 0;
    for (Py_ssize_t b : bytes) total += b;
    for (Py_ssize_t b : suffix_bytes) suffix_total += b;

    const Py_ssize_t fixed = 1 + random_digits;  // the leading dot and the random part
    Py_ssize_t limit = std::max(total, fixed + suffix_total);
    if (limit > name_max) limit = std::max(total, name_max);
    Py_ssize_t suffix_end = 0, used = fixed;
    while (suffix_end < suffix_length && used + suffix_bytes[suffix_end] <= limit) used += suffix_bytes[suffix_end++];
    // Whatever room is left holds the start of the name and a dot after it.
    Py_ssize_t kept = 0, room = limit - used - 1;
    while (kept < length && bytes[kept] <= room) room -= bytes[kept++];

    nb::object ending = nb::steal(PyUnicode_Substring(suffix.ptr(), 0, suffix_end));
    if (!ending.is_valid()) throw nb::python_error();
    PyObject *temp;
    if (kept == 0) {
        temp = PyUnicode_FromFormat(".%U%U", random.ptr(), ending.ptr());
    } else {
        nb::object start = nb::steal(PyUnicode_Substring(name.ptr(), 0, kept));
        if (!start.is_valid()) throw nb::python_error();
        temp = PyUnicode_FromFormat(".%U.%U%U", start.ptr(), random.ptr(), ending.ptr());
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

void close_quietly(nb::handle os, nb::handle fd) {
    try {
        os.attr("close")(fd);
    } catch (nb::python_error &) {
    }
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
        close_quietly(os, fd);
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

void write_atomically(nb::handle path, const std::function<void(nb::handle temp_path, nb::handle target)> &write,
                      nb::handle suffix) {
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
    nb::object ending = suffix.is_valid() ? nb::borrow(suffix) : last_dot_suffix(name);
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    // The new content of a file that is replaced is for its owner alone until it takes
    // the old file's mode, just before it takes its place: whoever may not read the old
    // file must not read the new one meanwhile, nor what a killed process leaves behind.
    // A new file is made as open() makes one, 0o666 less the umask.
    const int creation_mode = st.is_valid() ? 0600 : 0666;
    nb::object temp;
    for (int attempt = 0; !temp.is_valid(); ++attempt) {
        nb::object random = os.attr("urandom")(random_digits / 2).attr("hex")();
        nb::object candidate = os_path.attr("join")(folder, temporary_name(name, random, ending));
        try {
            os.attr("close")(os.attr("open")(candidate, flags, creation_mode));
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

void write_whole(nb::handle path, nb::handle content) {
    nb::object os = nb::module_::import_("os");
    // Bytes, however `content` lays out its elements, so that a count of bytes written
    // is an offset into it.
    nb::object view = nb::steal(PyMemoryView_FromObject(content.ptr()));
    if (!view.is_valid()) throw nb::python_error();
    view = view.attr("cast")("B");
    const Py_ssize_t size = nb::len(view);
    // An error of os.write or os.close names no file; the caller must hear which.
    auto named = [&](nb::python_error &e) {
        if (e.matches(PyExc_OSError) && e.value().attr("filename").is_none() &&
            !e.value().attr("errno").is_none())
            raise_os_error(e.value().attr("errno"), e.value().attr("strerror"), path, e.value());
    };
    nb::object fd = os.attr("open")(path, nb::int_(O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC));
    try {
        // A write may take fewer bytes than it was given (a disk that fills up, a file
        // size limit); the rest is written again, which then reports why it cannot be.
        for (Py_ssize_t done = 0; done < size;) {
            nb::object rest = view[nb::slice(nb::int_(done), nb::none(), nb::none())];
            const Py_ssize_t count = as_ssize(os.attr("write")(fd, rest));
            if (count <= 0) raise_os_error(nb::int_(EIO), os.attr("strerror")(EIO), path, nb::handle());
            done += count;
        }
    } catch (nb::python_error &e) {
        close_quietly(os, fd);
        named(e);
        throw;
    } catch (...) {
        close_quietly(os, fd);
        throw;
    }
    // Some file systems (NFS among them) report a failed write only when the file is closed.
    try {
        os.attr("close")(fd);
    } catch (nb::python_error &e) {
        named(e);
        throw;
    }
}

}  // namespace korbane
