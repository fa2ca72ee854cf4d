// Super-resolution with PyTorch networks that spandrel builds from a state dict.
// Images go in and come out as (H, W, C) BGR device arrays; every step between
// image and tensor is a call of a package function, so the class holds no buffers.
#include "korbane/core.hpp"
#include "korbane/upscaler.hpp"

namespace korbane {
// The checks on a weight file (torch.weights.cpp). Before torch.load reads `data`, through
// `stream`: an archive must be uncompressed and readable, and a legacy-format file must
// fill every storage it declares. After: every tensor of `loaded` must have its values
// stored in the file, and all of them together must stay within a small multiple of it.
void require_weight_file(const Call &c, nb::handle data, nb::handle stream);
void require_stored_weights(const Call &c, nb::handle loaded, Py_ssize_t file_size);
}  // namespace korbane

using namespace korbane;

namespace {

nb::object device_context(const Call &c, nb::handle self) {
    return c.global("cp").attr("cuda").attr("Device")(self.attr("device_id"));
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
    require_weight_file(c, data, source);
    source.attr("seek")(0);
    nb::object state_dict =
        torch.attr("load")(source, nb::arg("weights_only") = true, nb::arg("map_location") = "cpu");
    require_stored_weights(c, state_dict, nb::len(data));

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
