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
// as torch's restricted loader reads them, without building any value; only torch.load
// itself builds the tensors that the checks after it look at.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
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

// What the checks need of a value on the unpickler's stack. A tuple or list keeps its
// items only while they are scalars or tuples of scalars (a list is never kept as an
// item), so no value nests deeper than two levels and none refers to itself.
struct Value {
    enum Kind : uint8_t {
        Other,  // made by a call (REDUCE, NEWOBJ), or a float: might equal anything
        Plain,  // a dict, a set, a bool or an int beyond 128 bits, which no check reads
        Str, Int, None, Global, Tuple, List
    };
    Kind kind = Other;
    __int128 number = 0;                        // Int
    std::shared_ptr<const std::string> text;    // Str: its bytes; Global: "module\nname"
    std::shared_ptr<std::vector<Value>> items;  // Tuple, List (shared, as the unpickler shares the list)

    static Value of(Kind kind) {
        Value v;
        v.kind = kind;
        if (kind == Tuple || kind == List) v.items = std::make_shared<std::vector<Value>>();
        return v;
    }
    static Value integer(__int128 n) {
        Value v = of(Int);
        v.number = n;
        return v;
    }
    static Value string(Kind kind, const unsigned char *bytes, size_t size) {
        Value v = of(kind);
        v.text = std::make_shared<const std::string>((const char *)bytes, size);
        return v;
    }
    // This value as an item of a tuple or a list.
    Value item() const {
        if (kind == List) return Value();
        if (kind == Tuple)
            for (const Value &inner : *items)
                if (inner.items) return Value();
        return *this;
    }
};

// Follows pickles through a byte string as torch's restricted loader reads them: the
// same opcodes, the same stack, marks and memo. Where `follow` finds the pickle broken,
// that loader fails on it too.
class PickleWalk {
public:
    PickleWalk(const unsigned char *data, size_t size) : data_(data), size_(size) {}

    size_t pos = 0;       // where the next pickle starts, once one was followed
    std::string fault;    // why `follow` gave up

    // Follows one pickle to its STOP and gives the value it makes. A persistent id goes
    // to `persist` (with where it was read), which gives the value it stands for; where
    // `persist` is null the loader refuses persistent ids.
    using Persist = std::function<Value(const Value &id, size_t at)>;
    bool follow(Value &result, const Persist *persist = nullptr) {
        std::vector<Value> stack;
        std::vector<std::vector<Value>> marks;
        std::unordered_map<uint32_t, Value> memo;
        const unsigned char *arg = nullptr;
        auto take = [&](size_t n) {
            if (size_ - pos < n) return false;
            arg = data_ + pos;
            pos += n;
            return true;
        };
        auto pop = [&](Value *into = nullptr) {
            if (stack.empty()) return false;
            if (into) *into = std::move(stack.back());
            stack.pop_back();
            return true;
        };
        auto pop_mark = [&](std::vector<Value> &items) {
            if (marks.empty()) return false;
            items = std::move(stack);
            stack = std::move(marks.back());
            marks.pop_back();
            return true;
        };
        auto tuple_of = [](const Value *first, size_t count) {
            Value t = Value::of(Value::Tuple);
            for (size_t i = 0; i < count; ++i) t.items->push_back(first[i].item());
            return t;
        };
        auto little = [&](size_t n) {
            uint64_t v = 0;
            for (size_t i = n; i-- > 0;) v = v << 8 | arg[i];
            return v;
        };
        for (;;) {
            const size_t at = pos;
            if (!take(1)) return broken(at, "ends before its STOP");
            const unsigned char op = *arg;
            Value value;
            std::vector<Value> items;
            switch (op) {
            case '(':  // MARK
                marks.push_back(std::move(stack));
                stack.clear();
                break;
            case ')': stack.push_back(Value::of(Value::Tuple)); break;
            case ']': stack.push_back(Value::of(Value::List)); break;
            case '}':                                                 // EMPTY_DICT
            case 0x8f:                                                // EMPTY_SET
            case 0x88:                                                // NEWTRUE
            case 0x89: stack.push_back(Value::of(Value::Plain)); break;  // NEWFALSE
            case 'N': stack.push_back(Value::of(Value::None)); break;
            case 'J':  // BININT
                if (!take(4)) return broken(at, "ends inside an argument");
                stack.push_back(Value::integer((int32_t)(uint32_t)little(4)));
                break;
            case 'K':  // BININT1
                if (!take(1)) return broken(at, "ends inside an argument");
                stack.push_back(Value::integer(arg[0]));
                break;
            case 'M':  // BININT2
                if (!take(2)) return broken(at, "ends inside an argument");
                stack.push_back(Value::integer(little(2)));
                break;
            case 'G':  // BINFLOAT
                if (!take(8)) return broken(at, "ends inside an argument");
                stack.push_back(Value());
                break;
            case 'X':  // BINUNICODE
            case 'U': {  // SHORT_BINSTRING, decoded as text by torch.load
                const size_t width = op == 'X' ? 4 : 1;
                if (!take(width)) return broken(at, "ends inside an argument");
                const size_t length = little(width);
                if (!take(length)) return broken(at, "ends inside an argument");
                stack.push_back(Value::string(Value::Str, arg, length));
                break;
            }
            case 0x8a: {  // LONG1: little-endian two's complement
                if (!take(1)) return broken(at, "ends inside an argument");
                const size_t length = arg[0];
                if (!take(length)) return broken(at, "ends inside an argument");
                const bool negative = length && (arg[length - 1] & 0x80);
                bool fits = true;
                for (size_t i = sizeof(__int128); i < length; ++i) fits &= arg[i] == (negative ? 0xff : 0);
                if (length >= sizeof(__int128)) fits &= bool(arg[sizeof(__int128) - 1] & 0x80) == negative;
                if (!fits) {
                    stack.push_back(Value::of(Value::Plain));
                    break;
                }
                unsigned __int128 n = negative ? ~(unsigned __int128)0 : 0;
                for (size_t i = std::min(length, sizeof(__int128)); i-- > 0;) n = n << 8 | arg[i];
                stack.push_back(Value::integer((__int128)n));
                break;
            }
            case 'c': {  // GLOBAL: module and name, each ended by a newline
                const unsigned char *start = data_ + pos;
                for (int line = 0; line < 2; ++line) {
                    const void *end = memchr(data_ + pos, '\n', size_ - pos);
                    if (!end) return broken(at, "ends inside an argument");
                    pos = (const unsigned char *)end - data_ + 1;
                }
                stack.push_back(Value::string(Value::Global, start, data_ + pos - 1 - start));
                break;
            }
            case 0x81:  // NEWOBJ
                if (!pop() || !pop()) return broken(at, "pops more than it pushed");
                stack.push_back(Value());
                break;
            case 'R':  // REDUCE
                if (!pop() || stack.empty()) return broken(at, "pops more than it pushed");
                stack.back() = Value();
                break;
            case 'b':  // BUILD: sets the state of an object that none of the checks looks into
                if (!pop() || stack.empty()) return broken(at, "pops more than it pushed");
                break;
            case 'a':  // APPEND
                if (!pop(&value) || stack.empty()) return broken(at, "pops more than it pushed");
                if (stack.back().kind == Value::List) stack.back().items->push_back(value.item());
                break;
            case 'e':  // APPENDS
                if (!pop_mark(items) || stack.empty()) return broken(at, "pops more than it pushed");
                if (stack.back().kind == Value::List)
                    for (const Value &item : items) stack.back().items->push_back(item.item());
                break;
            case 's':  // SETITEM
                if (!pop() || !pop() || stack.empty()) return broken(at, "pops more than it pushed");
                break;
            case 'u':  // SETITEMS
                if (!pop_mark(items) || stack.empty() || items.size() % 2)
                    return broken(at, "pops more than it pushed");
                break;
            case 't':  // TUPLE
                if (!pop_mark(items)) return broken(at, "pops more than it pushed");
                stack.push_back(tuple_of(items.data(), items.size()));
                break;
            case 0x85:    // TUPLE1
            case 0x86:    // TUPLE2
            case 0x87: {  // TUPLE3
                const size_t count = op - 0x84;
                if (stack.size() < count) return broken(at, "pops more than it pushed");
                value = tuple_of(stack.data() + stack.size() - count, count);
                stack.resize(stack.size() - count);
                stack.push_back(std::move(value));
                break;
            }
            case 'Q':  // BINPERSID
                if (!pop(&value)) return broken(at, "pops more than it pushed");
                if (!persist) return broken(at, "has a persistent id where none is read");
                stack.push_back((*persist)(value, at));
                break;
            case 'h':  // BINGET
            case 'j': {  // LONG_BINGET
                const size_t width = op == 'h' ? 1 : 4;
                if (!take(width)) return broken(at, "ends inside an argument");
                auto found = memo.find((uint32_t)little(width));
                if (found == memo.end()) return broken(at, "reads a memo entry it never wrote");
                stack.push_back(found->second);
                break;
            }
            case 'q':    // BINPUT
            case 'r': {  // LONG_BINPUT
                const size_t width = op == 'q' ? 1 : 4;
                if (!take(width)) return broken(at, "ends inside an argument");
                if (stack.empty()) return broken(at, "pops more than it pushed");
                memo[(uint32_t)little(width)] = stack.back();
                break;
            }
            case 0x80:  // PROTO
                if (!take(1)) return broken(at, "ends inside an argument");
                break;
            case '.':  // STOP
                if (!pop(&result)) return broken(at, "pops more than it pushed");
                return true;
            default:
                return broken(at, "has an opcode that restricted loading does not read");
            }
        }
    }

private:
    bool broken(size_t at, const char *why) {
        fault = formatted("its pickle %s (byte %zu)", why, at);
        return false;
    }
    const unsigned char *data_;
    size_t size_;
};

// torch.save's MAGIC_NUMBER and PROTOCOL_VERSION, the values of the first two pickles.
const __int128 kLegacyMagic = (__int128)0x1950 << 64 | (__int128)0xa86a20f9469cfc6cULL;
const __int128 kLegacyVersion = 1001;

// A storage as torch.load keeps it by its key: the first declaration of a key allocates
// it (later ones reuse it), and a view declares a key of its own over another's values.
struct Storage {
    bool view = false;
    int64_t count = 0;  // elements
    int64_t item = 0;   // bytes an element
    bool filled = false;
};

// The key that torch.load files a storage under, as a string that two keys share only
// when Python would take them for the same key; empty for a key that torch.save never
// writes (it writes text).
std::string storage_key(const Value &key) {
    if (key.kind == Value::Str) return "s" + *key.text;
    if (key.kind == Value::Int && key.number == (int64_t)key.number) return "i" + std::to_string((int64_t)key.number);
    return {};
}

// The key as the messages show it.
const char *shown(const std::string &key) { return key.c_str() + 1; }

[[noreturn]] void refuse_legacy(const std::string &why) {
    raise(PyExc_ValueError, "TorchUpscaler refuses the weights: the legacy-format file cannot be inspected: %s",
          why.c_str());
}

[[noreturn]] void refuse_declaration(size_t at) {
    refuse_legacy(formatted("the storage declared at byte %zu is not one that torch.save writes", at));
}

[[noreturn]] void refuse_storage(const std::string &key, const Storage &storage, const std::string &why) {
    raise(PyExc_ValueError, "TorchUpscaler refuses the weights: legacy-format storage '%s' of %lld values %s",
          shown(key), (long long)storage.count, why.c_str());
}

// Every storage that a legacy file declares must be filled from the file at its declared
// size. A file that torch.load refuses before it declares any storage (one that is no
// weight file at all) is left for torch.load to report.
void require_filled_storages(const Call &c, const unsigned char *data, size_t size) {
    PickleWalk walk(data, size);
    Value value;
    for (__int128 expected : {kLegacyMagic, kLegacyVersion}) {
        if (!walk.follow(value)) return;
        // torch.load goes on only where the value equals the expected number; a value
        // made by a call might, whatever its kind.
        if (value.kind == Value::Other)
            refuse_legacy(formatted("its header pickle ending at byte %zu makes no plain value", walk.pos));
        if (value.kind != Value::Int || value.number != expected) return;
    }
    if (!walk.follow(value)) return;

    std::unordered_map<std::string, Storage> storages;
    std::unordered_map<std::string, int64_t> item_sizes;  // by storage type name
    nb::object storage_type = c.global("torch").attr("serialization").attr("StorageType");
    auto item_size = [&](const std::string &name) {
        auto known = item_sizes.find(name);
        if (known != item_sizes.end()) return known->second;
        int64_t item = 0;
        try {
            item = as_ssize(storage_type(nb::str(name.data(), name.size())).attr("dtype").attr("itemsize"));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception) || e.matches(PyExc_MemoryError)) throw;
        }
        return item_sizes[name] = item;
    };
    // A persistent id of the object's pickle: ("storage", storage type, key, location,
    // element count, None or (view key, offset, view size)).
    PickleWalk::Persist declare = [&](const Value &id, size_t at) {
        if (id.kind != Value::Tuple || id.items->size() != 6) refuse_declaration(at);
        const std::vector<Value> &fields = *id.items;
        const Value &type = fields[1], &count = fields[4], &view = fields[5];
        const std::string key = storage_key(fields[2]);
        if (fields[0].kind != Value::Str || *fields[0].text != "storage" || key.empty() ||
            type.kind != Value::Global || count.kind != Value::Int || count.number < 0 ||
            count.number != (int64_t)count.number)
            refuse_declaration(at);
        const int64_t item = item_size(type.text->substr(type.text->find('\n') + 1));
        if (item <= 0) refuse_declaration(at);
        storages.emplace(key, Storage{false, (int64_t)count.number, item, false});
        if (view.kind != Value::None) {
            if (view.kind != Value::Tuple || view.items->size() != 3) refuse_declaration(at);
            const std::string view_key = storage_key((*view.items)[0]);
            if (view_key.empty()) refuse_declaration(at);
            storages.emplace(view_key, Storage{true, 0, item, false});
        }
        return Value();
    };
    if (!walk.follow(value, &declare)) refuse_legacy(walk.fault);
    if (!walk.follow(value)) refuse_legacy(walk.fault);
    if (value.kind != Value::List && value.kind != Value::Tuple)
        refuse_legacy(formatted("its list of storages, ending at byte %zu, is no list", walk.pos));

    size_t pos = walk.pos;
    for (const Value &listed : *value.items) {
        const std::string key = storage_key(listed);
        auto found = storages.find(key);
        if (key.empty() || found == storages.end() || found->second.view)
            refuse_legacy(formatted("its list of storages names one that it does not declare ('%s')",
                                    key.empty() ? "?" : shown(key)));
        Storage &storage = found->second;
        int64_t count;
        if (size - pos < sizeof count) refuse_storage(key, storage, "is cut off: the file ends before its values");
        memcpy(&count, data + pos, sizeof count);  // in the machine's byte order, as torch.load reads it
        pos += sizeof count;
        if (count != storage.count)
            refuse_storage(key, storage, formatted("is given %lld values in the file", (long long)count));
        if ((uint64_t)count > (size - pos) / storage.item)
            refuse_storage(key, storage, "is cut off: the file ends inside its values");
        pos += count * storage.item;
        storage.filled = true;
    }
    for (const auto &[key, storage] : storages)
        if (!storage.view && !storage.filled && storage.count > 0)
            refuse_storage(key, storage, "is never filled from the file: its values would be whatever memory held");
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
