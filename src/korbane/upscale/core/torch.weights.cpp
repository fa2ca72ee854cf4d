// TorchUpscaler's checks on a weight file, before and after torch.load reads it.
//
// spandrel sizes a network by the shapes of the tensors it is given, so a file that
// declares values it does not store would make a file of kilobytes build a network of
// gigabytes: views that repeat one stored value, archive entries that unpack to far more
// than the file holds, storages of the legacy format that the file never fills, one
// stored weight named by a thousand layers. Every check here takes time and memory in
// proportion to the file.
//
// Nothing here runs a pickle. The legacy format's pickles are followed opcode by opcode,
// as torch's restricted loader reads them, building only numbers, text, tuples and lists;
// only torch.load itself builds the tensors that the checks after it look at.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "korbane/core.hpp"

namespace korbane {

namespace {

std::string formatted(const char *fmt, ...) {
    char buffer[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    return buffer;
}

// ---------------------------------------------------------------- the zip format

// torch.save stores the entries of its archive uncompressed, so what the tensors take
// follows the file's size. A deflated entry may unpack to a thousand times its size, and
// torch.load would unpack it before any tensor could be looked at. The entries are
// listed by Python's zipfile, which must see the archive as torch.load does: one that
// zipfile cannot read is refused (torch.load reads an extra field that claims more bytes
// than it has), and so is one whose central directory is not where its end record says
// (zipfile takes the one just before the end record, as for an archive with data put
// before it; torch.load follows the end record to what may be another).
void require_uncompressed_archive(nb::handle stream, Py_ssize_t size) {
    nb::object zipfile = nb::module_::import_("zipfile");
    auto refuse = [](nb::handle why) {
        raise(PyExc_ValueError,
              "TorchUpscaler refuses the weights: its archive cannot be inspected, so what its entries unpack to is "
              "unknown (%S)",
              why.ptr());
    };
    nb::object archive;
    bool moved = false;
    try {
        archive = zipfile.attr("ZipFile")(stream);
        // The end record that ZipFile itself went by, read again.
        nb::object end = zipfile.attr("_EndRecData")(stream);
        moved = end.is_none() || !end[zipfile.attr("_ECD_OFFSET")].equal(archive.attr("start_dir"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
        try {
            refuse(e.value());
        } catch (nb::python_error &refusal) {
            set_context(refusal, e.value());
            throw;
        }
    }
    if (moved) refuse(nb::str("its central directory is not where its end record says"));
    nb::object stored = zipfile.attr("ZIP_STORED");
    Py_ssize_t unpacked = 0;
    with(archive, [&] {
        for (nb::handle entry : archive.attr("infolist")()) {
            if (!entry.attr("compress_type").equal(stored))
                raise(PyExc_ValueError,
                      "TorchUpscaler refuses the weights: archive entry '%U' is compressed, which torch.save never "
                      "does; it could unpack to far more memory than the file holds",
                      nb::str(entry.attr("filename")).ptr());
            unpacked += as_ssize(entry.attr("file_size"));
            if (unpacked > size)
                raise(PyExc_ValueError,
                      "TorchUpscaler refuses the weights: its archive entries declare more bytes than the file "
                      "holds (%zd)",
                      size);
        }
        return nb::none();
    });
}

// ---------------------------------------------------------------- the legacy format
//
// A legacy file is five pickles and then the storages' values: the magic number, the
// format's version, a description of the saving system, the object itself, and the
// list of storage keys in the order their values follow, each value as its count of
// elements (8 bytes) and the elements. The object's pickle declares every storage with
// its element type and count; torch.load allocates it then and fills it only if its
// key is in the list, so a storage left out of the list keeps whatever the heap held.
//
// The pickles are followed with the values Python's own unpickler makes (ints, strings,
// tuples, lists, the memo as a dict), so that every step costs what it costs torch's
// loader, which keeps the same values: a tuple read back from the memo is one reference,
// a key is hashed once, memo indices the file chooses cost a dict entry each. What a call
// would make, and dicts and sets, whose contents no check reads, are inert stand-ins:
// nothing from the file runs, and nothing is built that no check reads.

// What torch's restricted loader allows, taken from torch itself: the walk stops at a
// global where that loader stops. Where torch does not say, every global is followed.
struct LoaderRules {
    nb::object allowed, user_allowed;  // dicts of "module.name" to the object; None where torch does not say
    nb::object blocked;                // modules never allowed
    nb::object name_mapping, import_mapping;  // Python 2 names, as the loader maps them
    nb::object storage_type;           // what a storage class's global stands for

    explicit LoaderRules(const Call &c) {
        nb::object torch = c.global("torch");
        storage_type = torch.attr("serialization").attr("StorageType");
        try {
            nb::object loader = nb::module_::import_("torch._weights_only_unpickler");
            allowed = loader.attr("_get_allowed_globals")();
            try {
                user_allowed = loader.attr("_get_user_allowed_globals")();
            } catch (nb::python_error &e) {
                // The loader fails the same way at any global that it does not allow itself.
                if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
                user_allowed = nb::dict();
            }
            blocked = loader.attr("_blocklisted_modules");
            name_mapping = loader.attr("NAME_MAPPING");
            import_mapping = loader.attr("IMPORT_MAPPING");
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
            allowed = user_allowed = nb::none();
        }
    }
};

// Follows pickles through a byte string as torch's restricted loader reads them: the
// same opcodes, stack, marks and memo. Where `follow` stops, that loader stops too, for
// every file: the walk is never stricter, only more lenient where a value it does not
// build (one made by a call) might have let that loader go on or not.
class PickleWalk {
public:
    enum Outcome {
        Followed,
        Broken,   // the pickle cannot be followed: `fault` says why
        Refused,  // a global the loader does not allow, which it names in its own error
    };

    PickleWalk(const unsigned char *data, size_t size, const LoaderRules &rules)
        : data_(data), size_(size), rules_(rules), made_(stand_in()), dict_(stand_in()), set_(stand_in()) {}

    size_t pos = 0;     // where the next pickle starts, once one was followed
    std::string fault;  // why `follow` gave up

    // The value of anything a call would make: it might be anything.
    nb::handle made() const { return made_; }

    // Follows one pickle to its STOP and gives the value it makes. A persistent id goes
    // to `persist` (with where it was read), which gives the value it stands for; where
    // `persist` is null the loader refuses persistent ids.
    using Persist = std::function<nb::object(nb::handle id, size_t at)>;
    Outcome follow(nb::object &result, const Persist *persist = nullptr) {
        std::vector<nb::object> stack;
        std::vector<std::vector<nb::object>> marks;
        nb::dict memo;
        const unsigned char *arg = nullptr;
        auto take = [&](size_t n) {
            if (size_ - pos < n) return false;
            arg = data_ + pos;
            pos += n;
            return true;
        };
        auto little = [&](size_t n) {
            uint64_t v = 0;
            for (size_t i = n; i-- > 0;) v = v << 8 | arg[i];
            return v;
        };
        auto pop = [&](nb::object *into = nullptr) {
            if (stack.empty()) return false;
            if (into) *into = std::move(stack.back());
            stack.pop_back();
            return true;
        };
        auto pop_mark = [&](std::vector<nb::object> &items) {
            if (marks.empty()) return false;
            items = std::move(stack);
            stack = std::move(marks.back());
            marks.pop_back();
            return true;
        };
        auto tuple_of = [](std::vector<nb::object>::iterator first, size_t count) {
            nb::object t = nb::steal(PyTuple_New((Py_ssize_t)count));
            if (!t.is_valid()) throw nb::python_error();
            for (size_t i = 0; i < count; ++i) PyTuple_SET_ITEM(t.ptr(), i, first[i].release().ptr());
            return t;
        };
        // The loader appends only to a list, and sets items only in a dict.
        auto appendable = [&](nb::handle target) { return PyList_CheckExact(target.ptr()) || target.is(made_); };
        auto settable = [&](nb::handle target) { return target.is(dict_) || target.is(made_); };
        for (;;) {
            const size_t at = pos;
            if (!take(1)) return broken(at, "ends before its STOP");
            const unsigned char op = *arg;
            nb::object value;
            std::vector<nb::object> items;
            switch (op) {
            case '(':  // MARK
                marks.push_back(std::move(stack));
                stack.clear();
                break;
            case ')': stack.push_back(nb::steal(PyTuple_New(0))); break;
            case ']': stack.push_back(owned(PyList_New(0))); break;
            case '}': stack.push_back(dict_); break;      // EMPTY_DICT
            case 0x8f: stack.push_back(set_); break;      // EMPTY_SET
            case 0x88: stack.push_back(nb::borrow(Py_True)); break;
            case 0x89: stack.push_back(nb::borrow(Py_False)); break;
            case 'N': stack.push_back(nb::none()); break;
            case 'J':  // BININT
                if (!take(4)) return broken(at, "ends inside an argument");
                stack.push_back(owned(PyLong_FromLong((int32_t)(uint32_t)little(4))));
                break;
            case 'K':  // BININT1
                if (!take(1)) return broken(at, "ends inside an argument");
                stack.push_back(owned(PyLong_FromLong(arg[0])));
                break;
            case 'M':  // BININT2
                if (!take(2)) return broken(at, "ends inside an argument");
                stack.push_back(owned(PyLong_FromLong((long)little(2))));
                break;
            case 'G':  // BINFLOAT, big-endian
                if (!take(8)) return broken(at, "ends inside an argument");
                stack.push_back(owned(PyFloat_FromDouble(PyFloat_Unpack8((const char *)arg, 0))));
                break;
            case 'X':    // BINUNICODE
            case 'U': {  // SHORT_BINSTRING, which torch.load decodes as UTF-8
                const size_t width = op == 'X' ? 4 : 1;
                if (!take(width)) return broken(at, "ends inside an argument");
                const size_t length = little(width);
                if (!take(length)) return broken(at, "ends inside an argument");
                value = decoded(arg, length, op == 'X' ? "surrogatepass" : "strict");
                if (!value.is_valid()) return broken(at, "holds text that is not UTF-8");
                stack.push_back(std::move(value));
                break;
            }
            case 0x8a: {  // LONG1: little-endian two's complement
                if (!take(1)) return broken(at, "ends inside an argument");
                const size_t length = arg[0];
                if (!take(length)) return broken(at, "ends inside an argument");
                stack.push_back(owned(_PyLong_FromByteArray(arg, length, 1, 1)));
                break;
            }
            case 'c': {  // GLOBAL: module and name, each ended by a newline
                const unsigned char *lines[2];
                size_t lengths[2];
                for (int line = 0; line < 2; ++line) {
                    const void *end = memchr(data_ + pos, '\n', size_ - pos);
                    if (!end) return broken(at, "ends inside an argument");
                    lines[line] = data_ + pos;
                    lengths[line] = (const unsigned char *)end - lines[line];
                    pos += lengths[line] + 1;
                }
                nb::object module = decoded(lines[0], lengths[0], "strict");
                nb::object name = module.is_valid() ? decoded(lines[1], lengths[1], "strict") : nb::object();
                if (!name.is_valid()) return broken(at, "holds text that is not UTF-8");
                if (!resolve_global(module, name, value)) return Refused;
                stack.push_back(std::move(value));
                break;
            }
            case 0x81:  // NEWOBJ
                if (!pop() || !pop()) return broken(at, "pops more than it pushed");
                stack.push_back(made_);
                break;
            case 'R':  // REDUCE
                if (!pop() || stack.empty()) return broken(at, "pops more than it pushed");
                stack.back() = made_;
                break;
            case 'b':  // BUILD: sets the state of an object that none of the checks looks into
                if (!pop() || stack.empty()) return broken(at, "pops more than it pushed");
                break;
            case 'a':  // APPEND
                if (!pop(&value) || stack.empty()) return broken(at, "pops more than it pushed");
                if (!appendable(stack.back())) return broken(at, "appends to something other than a list");
                if (PyList_CheckExact(stack.back().ptr()) && PyList_Append(stack.back().ptr(), value.ptr()) < 0)
                    throw nb::python_error();
                break;
            case 'e':  // APPENDS
                if (!pop_mark(items) || stack.empty()) return broken(at, "pops more than it pushed");
                if (!appendable(stack.back())) return broken(at, "appends to something other than a list");
                if (PyList_CheckExact(stack.back().ptr()))
                    for (nb::object &item : items)
                        if (PyList_Append(stack.back().ptr(), item.ptr()) < 0) throw nb::python_error();
                break;
            case 's':  // SETITEM
                if (!pop() || !pop() || stack.empty()) return broken(at, "pops more than it pushed");
                if (!settable(stack.back())) return broken(at, "sets an item of something other than a dict");
                break;
            case 'u':  // SETITEMS
                if (!pop_mark(items) || stack.empty()) return broken(at, "pops more than it pushed");
                if (!settable(stack.back())) return broken(at, "sets an item of something other than a dict");
                if (items.size() % 2) return broken(at, "pops more than it pushed");
                break;
            case 't':  // TUPLE
                if (!pop_mark(items)) return broken(at, "pops more than it pushed");
                stack.push_back(tuple_of(items.begin(), items.size()));
                break;
            case 0x85:    // TUPLE1
            case 0x86:    // TUPLE2
            case 0x87: {  // TUPLE3
                const size_t count = op - 0x84;
                if (stack.size() < count) return broken(at, "pops more than it pushed");
                value = tuple_of(stack.end() - count, count);
                stack.resize(stack.size() - count);
                stack.push_back(std::move(value));
                break;
            }
            case 'Q': {  // BINPERSID: the loader takes a tuple naming a storage, or an int
                if (!pop(&value)) return broken(at, "pops more than it pushed");
                const bool tuple = PyTuple_CheckExact(value.ptr());
                if (!tuple && !PyLong_CheckExact(value.ptr()))
                    return broken(at, "has a persistent id that is neither a tuple nor an int");
                if (tuple && PyTuple_GET_SIZE(value.ptr()) > 0) {
                    nb::handle kind = PyTuple_GET_ITEM(value.ptr(), 0);
                    const bool storage =
                        PyUnicode_CheckExact(kind.ptr()) && PyUnicode_CompareWithASCIIString(kind.ptr(), "storage") == 0;
                    if (!storage && !kind.is(made_)) return broken(at, "has a persistent id that names no storage");
                }
                if (!persist) return broken(at, "has a persistent id where none is read");
                stack.push_back((*persist)(value, at));
                break;
            }
            case 'h':    // BINGET
            case 'j': {  // LONG_BINGET
                const size_t width = op == 'h' ? 1 : 4;
                if (!take(width)) return broken(at, "ends inside an argument");
                PyObject *found = PyDict_GetItemWithError(memo.ptr(), owned(PyLong_FromUnsignedLong(little(width))).ptr());
                if (!found) {
                    if (PyErr_Occurred()) throw nb::python_error();
                    return broken(at, "reads a memo entry it never wrote");
                }
                stack.push_back(nb::borrow(found));
                break;
            }
            case 'q':    // BINPUT
            case 'r': {  // LONG_BINPUT
                const size_t width = op == 'q' ? 1 : 4;
                if (!take(width)) return broken(at, "ends inside an argument");
                if (stack.empty()) return broken(at, "pops more than it pushed");
                if (PyDict_SetItem(memo.ptr(), owned(PyLong_FromUnsignedLong(little(width))).ptr(), stack.back().ptr()) < 0)
                    throw nb::python_error();
                break;
            }
            case 0x80:  // PROTO
                if (!take(1)) return broken(at, "ends inside an argument");
                break;
            case '.':  // STOP
                if (!pop(&result)) return broken(at, "pops more than it pushed");
                return Followed;
            default:
                return broken(at, "has an opcode that restricted loading does not read");
            }
        }
    }

private:
    static nb::object stand_in() {
        nb::object object = nb::steal(PyObject_CallNoArgs((PyObject *)&PyBaseObject_Type));
        if (!object.is_valid()) throw nb::python_error();
        return object;
    }
    // A new reference from the C API, or the error it raised.
    static nb::object owned(PyObject *object) {
        if (!object) throw nb::python_error();
        return nb::steal(object);
    }
    // Text as the loader decodes it, or nothing where it fails to; running out of memory
    // is no fault of the file.
    static nb::object decoded(const unsigned char *bytes, size_t size, const char *errors) {
        PyObject *text = PyUnicode_DecodeUTF8((const char *)bytes, (Py_ssize_t)size, errors);
        if (!text) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) throw nb::python_error();
            PyErr_Clear();
            return nb::object();
        }
        return nb::steal(text);
    }
    // What the loader pushes for a global, or false where it refuses it.
    bool resolve_global(nb::object module, nb::object name, nb::object &value) const {
        if (rules_.allowed.is_none()) {
            // Only a storage's type is read, made from its class's name as torch.load makes
            // it; any other global might be anything.
            value = made_;
            try {
                if (PyUnicode_Contains(name.ptr(), nb::str("Storage").ptr()) == 1) value = rules_.storage_type(name);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
            }
            return true;
        }
        nb::object pair = nb::make_tuple(module, name);
        PyObject *mapped = PyDict_GetItemWithError(rules_.name_mapping.ptr(), pair.ptr());
        if (mapped) {
            nb::object renamed = nb::borrow(mapped);
            module = renamed[0];
            name = renamed[1];
        } else if (PyErr_Occurred()) {
            throw nb::python_error();
        } else if ((mapped = PyDict_GetItemWithError(rules_.import_mapping.ptr(), module.ptr()))) {
            module = nb::borrow(mapped);
        } else if (PyErr_Occurred()) {
            throw nb::python_error();
        }
        const int blocked = PySequence_Contains(rules_.blocked.ptr(), module.ptr());
        if (blocked < 0) throw nb::python_error();
        if (blocked) return false;
        nb::object path = nb::steal(PyUnicode_FromFormat("%U.%U", module.ptr(), name.ptr()));
        if (!path.is_valid()) throw nb::python_error();
        if (PyObject *found = PyDict_GetItemWithError(rules_.allowed.ptr(), path.ptr())) {
            value = nb::borrow(found);
            return true;
        }
        if (PyErr_Occurred()) throw nb::python_error();
        const int by_user = PyDict_Contains(rules_.user_allowed.ptr(), path.ptr());
        if (by_user < 0) throw nb::python_error();
        // What the user allowed is theirs: the walk neither reads nor changes it.
        value = made_;
        return by_user == 1;
    }
    Outcome broken(size_t at, const char *why) {
        fault = formatted("its pickle %s (byte %zu)", why, at);
        return Broken;
    }

    const unsigned char *data_;
    size_t size_;
    const LoaderRules &rules_;
    nb::object made_, dict_, set_;
};

// torch.save's MAGIC_NUMBER and PROTOCOL_VERSION, the values of the first two pickles.
const char *const kLegacyMagic = "0x1950a86a20f9469cfc6c";
const long kLegacyVersion = 1001;

// A storage as torch.load keeps it by its key: the first declaration of a key allocates
// it (later ones reuse it), and a view declares a key of its own over another's values.
struct Storage {
    nb::object key;
    bool view = false;
    int64_t count = 0;  // elements
    int64_t item = 0;   // bytes an element
    bool filled = false;
};

// torch.save writes a storage's key as text; an int is as good a key to torch.load.
bool plain_key(nb::handle key) { return PyUnicode_CheckExact(key.ptr()) || PyLong_CheckExact(key.ptr()); }

[[noreturn]] void refuse_legacy(const std::string &why) {
    raise(PyExc_ValueError, "TorchUpscaler refuses the weights: the legacy-format file cannot be inspected: %s",
          why.c_str());
}

[[noreturn]] void refuse_declaration(size_t at) {
    refuse_legacy(formatted("the storage declared at byte %zu is not one that torch.save writes", at));
}

[[noreturn]] void refuse_storage(const Storage &storage, const std::string &why) {
    raise(PyExc_ValueError, "TorchUpscaler refuses the weights: legacy-format storage '%.100S' of %lld values %s",
          nb::str(storage.key).ptr(), (long long)storage.count, why.c_str());
}

// Every storage that a legacy file declares must be filled from the file at its declared
// size. A file that torch.load refuses before it declares any storage (one that is no
// weight file at all) is left for torch.load to report.
void require_filled_storages(const Call &c, const unsigned char *data, size_t size) {
    const LoaderRules rules(c);
    PickleWalk walk(data, size, rules);
    nb::object value;
    nb::object magic = nb::steal(PyLong_FromString(kLegacyMagic, nullptr, 0));
    if (!magic.is_valid()) throw nb::python_error();
    nb::object version = nb::int_(kLegacyVersion);
    for (nb::handle expected : {magic, version}) {
        if (walk.follow(value) != PickleWalk::Followed) return;
        // torch.load goes on only where the value equals the expected number; a value
        // made by a call might.
        if (value.is(walk.made()))
            refuse_legacy(formatted("its header pickle ending at byte %zu makes no plain value", walk.pos));
        const int equal = PyObject_RichCompareBool(value.ptr(), expected.ptr(), Py_EQ);
        if (equal < 0) throw nb::python_error();
        if (!equal) return;
    }
    if (walk.follow(value) != PickleWalk::Followed) return;

    // Storages by key, in a dict: the keys are the file's, and are found as torch.load
    // finds them, each hashed once.
    std::vector<Storage> storages;
    nb::dict index;
    size_t declared = 0;  // bytes of the storages declared so far, at most the file's size
    nb::object storage_type = rules.storage_type;
    auto find = [&](nb::handle key) -> Storage * {
        PyObject *found = PyDict_GetItemWithError(index.ptr(), key.ptr());
        if (!found) {
            if (PyErr_Occurred()) throw nb::python_error();
            return nullptr;
        }
        return &storages[PyLong_AsSize_t(found)];
    };
    auto add = [&](nb::handle key, Storage storage) {
        index[key] = nb::int_(storages.size());
        storages.push_back(std::move(storage));
    };
    // A persistent id of the object's pickle: ("storage", storage type, key, location,
    // element count, None or (view key, offset, view size)).
    PickleWalk::Persist declare = [&](nb::handle id, size_t at) -> nb::object {
        if (!PyTuple_CheckExact(id.ptr()) || PyTuple_GET_SIZE(id.ptr()) != 6) refuse_declaration(at);
        auto field = [&](Py_ssize_t i) { return nb::handle(PyTuple_GET_ITEM(id.ptr(), i)); };
        nb::handle kind = field(0), type = field(1), key = field(2), count = field(4), view = field(5);
        if (!PyUnicode_CheckExact(kind.ptr()) || PyUnicode_CompareWithASCIIString(kind.ptr(), "storage") != 0 ||
            !plain_key(key) || !is_instance(type, storage_type) || !PyLong_CheckExact(count.ptr()))
            refuse_declaration(at);
        int overflow = 0;
        const long long elements = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
        if (overflow || elements < 0) refuse_declaration(at);
        const int64_t item = as_ssize(type.attr("dtype").attr("itemsize"));
        if (item <= 0) refuse_declaration(at);
        if (!find(key)) {
            Storage storage{nb::borrow(key), false, elements, item, false};
            // Every storage must be filled from the file, so together they fit in it;
            // torch.load allocates each as it is declared, before any is filled.
            if ((uint64_t)elements > (size - declared) / (uint64_t)item)
                refuse_storage(storage, formatted("cannot be filled from the file: with the storages declared "
                                                  "before it, it takes more than its %zu bytes",
                                                  size));
            declared += elements * item;
            add(key, std::move(storage));
        }
        if (!view.is_none()) {
            if (!PyTuple_CheckExact(view.ptr()) || PyTuple_GET_SIZE(view.ptr()) != 3) refuse_declaration(at);
            nb::handle view_key = PyTuple_GET_ITEM(view.ptr(), 0);
            if (!plain_key(view_key)) refuse_declaration(at);
            if (!find(view_key)) add(view_key, Storage{nb::borrow(view_key), true, 0, item, false});
        }
        return nb::borrow(walk.made());
    };
    switch (walk.follow(value, &declare)) {
    case PickleWalk::Followed: break;
    case PickleWalk::Refused: return;  // torch.load refuses that global, and says which
    case PickleWalk::Broken: refuse_legacy(walk.fault);
    }
    if (walk.follow(value) != PickleWalk::Followed) refuse_legacy(walk.fault);
    if (!PyList_CheckExact(value.ptr()) && !PyTuple_CheckExact(value.ptr()))
        refuse_legacy(formatted("its list of storages, ending at byte %zu, is no list", walk.pos));

    size_t pos = walk.pos;
    nb::object listed_keys = nb::steal(PySequence_Fast(value.ptr(), ""));
    if (!listed_keys.is_valid()) throw nb::python_error();
    const Py_ssize_t listed = PySequence_Fast_GET_SIZE(listed_keys.ptr());
    for (Py_ssize_t i = 0; i < listed; ++i) {
        nb::handle key = PySequence_Fast_GET_ITEM(listed_keys.ptr(), i);
        Storage *found = plain_key(key) ? find(key) : nullptr;
        if (!found || found->view)
            refuse_legacy(formatted("its list of storages names one that it does not declare (item %zd)", i));
        Storage &storage = *found;
        int64_t count;
        if (size - pos < sizeof count) refuse_storage(storage, "is cut off: the file ends before its values");
        memcpy(&count, data + pos, sizeof count);  // in the machine's byte order, as torch.load reads it
        pos += sizeof count;
        if (count != storage.count)
            refuse_storage(storage, formatted("is given %lld values in the file", (long long)count));
        if ((uint64_t)count > (size - pos) / storage.item)
            refuse_storage(storage, "is cut off: the file ends inside its values");
        pos += count * storage.item;
        storage.filled = true;
    }
    for (const Storage &storage : storages)
        if (!storage.view && !storage.filled && storage.count > 0)
            refuse_storage(storage, "is never filled from the file: its values would be whatever memory held");
}

// ---------------------------------------------------------------- loaded tensors

// Tensors may name the same stored values (tied weights; a checkpoint's `params` and
// `params_ema` holding the same tensors), but spandrel builds a weight of its own for
// each: their values together may come to this many times the file.
constexpr int kSharedValues = 8;

[[noreturn]] void refuse_tensor(nb::handle name, nb::handle tensor, const char *why) {
    nb::object shape = shape_tuple(tensor);
    raise(PyExc_ValueError, "TorchUpscaler refuses the weights: tensor '%U' of shape %U %s", name.ptr(),
          nb::str(shape).ptr(), why);
}

// Refuses a tensor that declares more values than the file stores for it: a zero stride
// repeats one stored value along an axis, overlapping strides reuse values, and a sparse
// or meta tensor stores none at all. torch.save keeps such views as they are. Gives the
// bytes the tensor's values take. `name` makes the tensor's name, for a message.
template <class Name>
int64_t require_stored_values(const Call &c, nb::handle tensor, const Name &name) {
    nb::object torch = c.global("torch");
    if (!tensor.attr("layout").is(torch.attr("strided")))
        refuse_tensor(name(), tensor, "is not dense: a weight file stores every value of a dense tensor");
    if (!nb::str(tensor.attr("device").attr("type")).equal(nb::str("cpu")))
        refuse_tensor(name(), tensor, "has no values stored in the file");
    std::vector<int64_t> sizes, strides;
    for (nb::handle size : tensor.attr("shape")) sizes.push_back(as_ssize(size));
    for (nb::handle stride : tensor.attr("stride")()) strides.push_back(as_ssize(stride));
    for (int64_t size : sizes)
        if (size == 0) return 0;  // no values, nothing read
    const int64_t item = std::max<Py_ssize_t>(as_ssize(tensor.attr("element_size")()), 1);
    // Values of this type that the storage holds. Each product and sum below stays far
    // inside 128 bits: the running value is checked against this 64-bit number before the
    // next step.
    const __int128 held = as_ssize(tensor.attr("untyped_storage")().attr("nbytes")()) / item;
    __int128 count = 1, last = as_ssize(tensor.attr("storage_offset")());
    if (last < 0) refuse_tensor(name(), tensor, "starts before the values the file stores for it");
    for (size_t axis = 0; axis < sizes.size(); ++axis) {
        if (strides[axis] < 0)
            refuse_tensor(name(), tensor, "steps backwards through the values the file stores");
        if (strides[axis] == 0 && sizes[axis] > 1)
            refuse_tensor(name(), tensor, "repeats its values along an axis: a weight file stores every value");
        count *= sizes[axis];
        last += (__int128)(sizes[axis] - 1) * strides[axis];
        if (count > held || last >= held) break;
    }
    if (count > held) refuse_tensor(name(), tensor, "has more values than the file stores for it");
    if (last >= held) refuse_tensor(name(), tensor, "reaches past the values the file stores for it");
    return (int64_t)count * item;
}

}  // namespace

void require_weight_file(const Call &c, nb::handle data, nb::handle stream) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    const unsigned char *bytes = (const unsigned char *)view.buf;
    const size_t size = view.len;
    try {
        // torch.load takes a file for an archive by its first bytes, and anything else
        // for the legacy format.
        if (size >= 4 && memcmp(bytes, "PK\x03\x04", 4) == 0) require_uncompressed_archive(stream, size);
        else require_filled_storages(c, bytes, size);
    } catch (...) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
}

// Walks what torch.load gave (dicts, lists and tuples nested in any way, cycles included:
// the format can express them) and checks every tensor in it, in the file's order. A
// value's dotted name is made only for a message: each item keeps the container it is
// in and its key there.
void require_stored_weights(const Call &c, nb::handle loaded, Py_ssize_t file_size) {
    nb::object tensor_type = c.global("torch").attr("Tensor");
    struct Item {
        PyObject *value;
        size_t parent;   // index of the containing item; the top item has none
        PyObject *key;   // in a dict; null in a sequence
        Py_ssize_t index;
    };
    const size_t top = SIZE_MAX;
    std::vector<Item> items{{loaded.ptr(), top, nullptr, 0}};
    std::vector<size_t> todo{0};
    std::unordered_set<PyObject *> walked;
    auto name = [&](size_t at) {
        nb::list parts;
        for (; items[at].parent != top; at = items[at].parent)
            parts.append(items[at].key ? nb::str(items[at].key) : nb::str(nb::int_(items[at].index)));
        parts.reverse();
        return nb::str(".").attr("join")(parts);
    };
    const __int128 limit = (__int128)kSharedValues * file_size;
    __int128 declared = 0;
    while (!todo.empty()) {
        const size_t at = todo.back();
        todo.pop_back();
        PyObject *value = items[at].value;
        const size_t first = items.size();
        if (PyDict_Check(value)) {
            if (!walked.insert(value).second) continue;
            Py_ssize_t pos = 0;
            PyObject *key, *item;
            while (PyDict_Next(value, &pos, &key, &item)) items.push_back({item, at, key, 0});
        } else if (PyList_Check(value) || PyTuple_Check(value)) {
            if (!walked.insert(value).second) continue;
            const Py_ssize_t length = PySequence_Fast_GET_SIZE(value);
            PyObject **inside = PySequence_Fast_ITEMS(value);
            for (Py_ssize_t i = 0; i < length; ++i) items.push_back({inside[i], at, nullptr, i});
        } else if (is_instance(value, tensor_type)) {
            declared += require_stored_values(c, value, [&] { return name(at); });
            if (declared > limit)
                raise(PyExc_ValueError,
                      "TorchUpscaler refuses the weights: its tensors declare more than %d times the %zd bytes of "
                      "the file; tensors that name the same stored values each become weights of their own",
                      kSharedValues, file_size);
        }
        for (size_t i = items.size(); i-- > first;) todo.push_back(i);
    }
}

}  // namespace korbane
