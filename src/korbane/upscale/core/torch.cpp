// Super-resolution with PyTorch networks that spandrel builds from a state dict.
// Images go in and come out as (H, W, C) BGR device arrays; every step between
// image and tensor is a call of a package function, so the class holds no buffers.
#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "korbane/core.hpp"
#include "korbane/upscaler.hpp"

using namespace korbane;

namespace {

nb::object device_context(const Call &c, nb::handle self) {
    return c.global("cp").attr("cuda").attr("Device")(self.attr("device_id"));
}

[[noreturn]] void refuse_tensor(const std::string &name, nb::handle tensor, const char *why) {
    nb::object shape = shape_tuple(tensor);
    raise(PyExc_ValueError, "TorchUpscaler refuses the weights: tensor '%s' of shape %U %s", name.c_str(),
          nb::str(shape).ptr(), why);
}

// Refuses a tensor that declares more values than the file stores for it: a zero stride
// repeats one stored value along an axis, overlapping strides reuse values, and a sparse
// or meta tensor stores none at all. torch.save keeps such views as they are, so a file
// of a few kilobytes could otherwise make spandrel build a network of gigabytes.
void require_stored_values(const Call &c, nb::handle tensor, const std::string &name) {
    nb::object torch = c.global("torch");
    if (!tensor.attr("layout").is(torch.attr("strided")))
        refuse_tensor(name, tensor, "is not dense: a weight file stores every value of a dense tensor");
    if (!nb::str(tensor.attr("device").attr("type")).equal(nb::str("cpu")))
        refuse_tensor(name, tensor, "has no values stored in the file");
    std::vector<int64_t> sizes, strides;
    for (nb::handle size : tensor.attr("shape")) sizes.push_back(as_ssize(size));
    for (nb::handle stride : tensor.attr("stride")()) strides.push_back(as_ssize(stride));
    for (int64_t size : sizes)
        if (size == 0) return;  // no values, nothing read
    const int64_t item = std::max<Py_ssize_t>(as_ssize(tensor.attr("element_size")()), 1);
    // Values of this type that the storage holds. Each product and sum below stays far
    // inside 128 bits: the running value is checked against this 64-bit number before the
    // next step.
    const __int128 held = as_ssize(tensor.attr("untyped_storage")().attr("nbytes")()) / item;
    __int128 count = 1, last = as_ssize(tensor.attr("storage_offset")());
    if (last < 0) refuse_tensor(name, tensor, "starts before the values the file stores for it");
    for (size_t axis = 0; axis < sizes.size(); ++axis) {
        if (strides[axis] < 0) refuse_tensor(name, tensor, "steps backwards through the values the file stores");
        if (strides[axis] == 0 && sizes[axis] > 1)
            refuse_tensor(name, tensor, "repeats its values along an axis: a weight file stores every value");
        count *= sizes[axis];
        last += (__int128)(sizes[axis] - 1) * strides[axis];
        if (count > held || last >= held) break;
    }
    if (count > held) refuse_tensor(name, tensor, "has more values than the file stores for it");
    if (last >= held) refuse_tensor(name, tensor, "reaches past the values the file stores for it");
}

// Walks what torch.load gave (dicts, lists and tuples nested in any way, cycles included:
// the format can express them) and checks every tensor in it, in the file's order.
void require_stored_weights(const Call &c, nb::handle loaded) {
    nb::object tensor_type = c.global("torch").attr("Tensor");
    std::vector<std::pair<nb::handle, std::string>> todo{{loaded, ""}};
    std::unordered_set<PyObject *> walked;
    while (!todo.empty()) {
        auto [value, name] = todo.back();
        todo.pop_back();
        auto member = [&name](nb::handle key) {
            std::string text = nb::cast<std::string>(nb::str(key));
            return name.empty() ? text : name + "." + text;
        };
        std::vector<std::pair<nb::handle, std::string>> inside;
        if (PyDict_Check(value.ptr()) || PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
            if (!walked.insert(value.ptr()).second) continue;
            if (PyDict_Check(value.ptr())) {
                for (auto [key, item] : nb::borrow<nb::dict>(value)) inside.emplace_back(item, member(key));
            } else {
                Py_ssize_t index = 0;
                for (nb::handle item : value) inside.emplace_back(item, member(nb::int_(index++)));
            }
            todo.insert(todo.end(), inside.rbegin(), inside.rend());
        } else if (is_instance(value, tensor_type)) {
            require_stored_values(c, value, name);
        }
    }
}

// torch.save stores the entries of its archive uncompressed, so what the tensors take
// follows the file's size. A deflated entry may unpack to a thousand times its size, and
// torch.load would unpack it before any tensor could be looked at.
// `stream` reads the file's bytes, `size` of them, from wherever it likes.
void require_uncompressed_archive(nb::handle stream, Py_ssize_t size) {
    nb::object zipfile = nb::module_::import_("zipfile");
    if (!truthy(zipfile.attr("is_zipfile")(stream))) return;
    nb::object archive;
    try {
        archive = zipfile.attr("ZipFile")(stream);
    } catch (nb::python_error &e) {
        if (e.matches(zipfile.attr("BadZipFile"))) return;  // torch.load says what is wrong with it
        throw;
    }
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

nb::object init(Call &c) {
    nb::handle self = c[0], model_path = c[1], model_bytes = c[2], device = c[3];
    nb::object torch = c.global("torch");

    // Weights are read onto the CPU whatever device saved them, and only the finished
    // network is moved; restricted loading accepts tensors and plain values only.
    nb::object data;
    if (!model_bytes.is_none()) data = nb::borrow(model_bytes);
    else if (!model_path.is_none())
        data = read_regular_file(model_path, "TorchUpscaler cannot read a model from %U: it is not a regular file");
    else raise(PyExc_ValueError, "Model or model_path must be provided");
    nb::object source = c.global("BytesIO")(data);
    require_uncompressed_archive(source, nb::len(data));
    source.attr("seek")(0);
    nb::object state_dict =
        torch.attr("load")(source, nb::arg("weights_only") = true, nb::arg("map_location") = "cpu");
    require_stored_weights(c, state_dict);

    nb::object model = c.global("ModelLoader")().attr("load_from_state_dict")(state_dict);
    nb::setattr(self, "model", model);
    if (assertions_enabled() && !nb::isinstance(model, c.global("ImageModelDescriptor"))) {
        PyErr_SetNone(PyExc_AssertionError);
        throw nb::python_error();
    }

    nb::object device_id = nb::int_(0);
    if (PySequence_Contains(device.ptr(), nb::str("cuda:").ptr()) == 1) {
        nb::object parts = device.attr("split")(":");
        device_id = nb::borrow((PyObject *)&PyLong_Type)(parts[nb::len(parts) - 1]);
    }
    nb::setattr(self, "device_id", device_id);

    nb::object torch_device = torch.attr("device")(device);
    if (!on_gpu() && nb::str(torch_device.attr("type")).equal(nb::str("cuda"))) {
        // Without a GPU the host device plays its part and PyTorch works on the CPU;
        // a device number the host device does not have is refused as CUDA would.
        c.global("cp").attr("cuda").attr("Device")(device_id);
        torch_device = torch.attr("device")("cpu");
    }
    nb::setattr(self, "device", torch_device);

    model.attr("to")(torch_device).attr("eval")();
    for (const char *name : {"scale", "size_requirements", "tiling", "architecture", "purpose"})
        nb::setattr(self, name, model.attr(name));
    return nb::none();
}

nb::object pre_process(Call &c) {
    nb::handle self = c[0];
    nb::object image = nb::borrow(c[1]);
    return with(device_context(c, self), [&] {
        if (self.attr("purpose").equal(nb::str("FaceSR"))) {
            nb::object m = self.attr("size_requirements").attr("minimum");
            nb::object square = nb::make_tuple(m, m);
            if (!image.attr("shape")[nb::slice(0, 2)].equal(square))
                image = c.global("resize")(image, square, nb::arg("interpolation") = c.global("INTER_AUTO"));
        }
        nb::object shape = shape_tuple(image);
        if (nb::len(shape) != 3)
            raise(PyExc_ValueError, "TorchUpscaler takes (H, W, C) images, got shape %U", nb::str(shape).ptr());
        image = c.global("bgr_to_rgb")(image);
        image = c.global("to_float32")(image);
        return c.global("to_tensor")(image, nb::arg("device") = self.attr("device"));
    });
}

nb::object post_process(Call &c) {
    nb::handle self = c[0], output_tensor = c[1];
    return with(device_context(c, self),
                [&] { return c.global("rgb_to_bgr")(c.global("to_cupy")(output_tensor)); });
}

nb::object get(Call &c) { return get_each(c[0], c[1]); }

nb::object get_one(Call &c) {
    nb::handle self = c[0], image = c[1];
    nb::object torch = c.global("torch");
    // A tensor or a decoded nvImageCodec image would otherwise fail deep inside the
    // channel swap with a message about slicing.
    if (!is_device_array(c, image) && !is_instance(image, c.global("np").attr("ndarray")))
        raise(PyExc_TypeError,
              "TorchUpscaler.get() takes an (H, W, C) BGR image as a device array (cp.ndarray), or a list of "
              "them, got %.200s; convert a tensor or an nvImageCodec image with korbane.utils.dlpack.to_cupy",
              tp_name(image));
    return with(device_context(c, self), [&] {
        nb::object input_tensor = self.attr("pre_process")(image);
        nb::object output =
            with(torch.attr("no_grad")(), [&] { return self.attr("model").attr("model")(input_tensor); });
        // Several architectures (face models among them) return the image with extras.
        if (PyTuple_Check(output.ptr()) || PyList_Check(output.ptr())) {
            if (nb::len(output) == 0)
                raise(PyExc_ValueError, "TorchUpscaler's network returned an empty %s", tp_name(output));
            output = output[0];
        }
        if (!nb::isinstance(output, torch.attr("Tensor")))
            raise(PyExc_TypeError, "TorchUpscaler's network returned %.200s, not a tensor", tp_name(output));
        return self.attr("post_process")(output);
    });
}

void exec(Module &m) {
    m.from_import("io", {"BytesIO"});
    m.bind_device();
    m.set("np", m.import("numpy"));
    m.set("torch", m.import("torch"));
    m.from_import("spandrel",
                  {"Architecture", "ImageModelDescriptor", "ModelLoader", "ModelTiling", "SizeRequirements"});
    m.from_import("...color.bgr", {"bgr_to_rgb", "rgb_to_bgr"});
    m.from_import("...transform.resize", {"INTER_AUTO", "resize"});
    m.from_import("...utils.dlpack", {"to_cupy", "to_tensor"});
    m.from_import("...utils.dtypes", {"to_float32"});

    auto cls = m.cls("TorchUpscaler",
                     "Upscales (H, W, C) BGR device images with a PyTorch network that spandrel builds\n"
                     "from a state dict, given as a file path or as bytes, placed on `device`.");
    cls.def("__init__", init,
            {Param("self"), Param("model_path", T::StrOrNone, none()).annotated("str | None"),
             Param("model_bytes", T::BytesOrNone, none()).annotated("bytes | None"),
             Param("device", T::Str, nb::str("cuda")).annotated("str")},
            nullptr, "None");
    cls.def("pre_process", pre_process, {Param("self"), Param("input_image").annotated("cp.ndarray")}, nullptr,
            "torch.Tensor");
    cls.def("post_process", post_process, {Param("self"), Param("output_tensor").annotated("torch.Tensor")},
            nullptr, "cp.ndarray");
    cls.def("get", get, {Param("self"), Param("image").annotated("cp.ndarray | list[cp.ndarray]")}, nullptr,
            "cp.ndarray | list[cp.ndarray]");
    cls.def("_get", get_one, {Param("self"), Param("image").annotated("cp.ndarray")}, nullptr, "cp.ndarray");
    cls.finish();
}

}  // namespace

KORBANE_MODULE(torch, exec)
