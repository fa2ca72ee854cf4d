// Moving one image between the array libraries korbane meets: device arrays (cp),
// NumPy arrays, PyTorch tensors and nvImageCodec images. Arrays hold images as
// (H, W, C), tensors channels first. Every step is the libraries' own converter,
// so element types are never changed here.
#include "korbane/core.hpp"

using namespace korbane;

namespace {

// Where the host device stands in for the GPU, PyTorch works on the CPU; the choice
// of device is made once per process, by korbane._device.
// The PyTorch device that sees the memory of CuPy's device number `device_id`.
nb::object torch_device_for(const Call &c, nb::handle device_id) {
    nb::object device = c.global("torch").attr("device");
    if (!on_gpu()) return device("cpu");
    return device(nb::str("cuda:{}").attr("format")(device_id));
}

// A (C, H, W) tensor, or a batch of one (1, C, H, W), viewed as (H, W, C). Only the
// batch axis is dropped: squeezing every axis of length 1 would take a batch of
// single-channel images for one many-channel image.
nb::object tensor_as_hwc(const Call &c, nb::handle tensor) {
    nb::object shape = shape_tuple(tensor);
    const size_t ndim = nb::len(shape);
    nb::object image = nb::borrow(tensor);
    if (ndim == 4 && shape[0].equal(nb::int_(1))) {
        image = image.attr("squeeze")(0);
    } else if (ndim != 3) {
        raise(PyExc_ValueError, "%s() takes a (C, H, W) tensor or a batch of one (1, C, H, W), got shape %U",
              c.function_name(), nb::str(shape).ptr());
    }
    return image.attr("permute")(1, 2, 0);
}

nb::object to_tensor(Call &c) {
    nb::object cp = c.global("cp");
    nb::object torch = c.global("torch");
    nb::object image = nb::borrow(c[0]);
    nb::object device = nb::borrow(c[1]);
    if (nb::isinstance(image, c.global("nvimgcodec").attr("Image"))) image = cp.attr("asarray")(image);
    if (device.is_none()) {
        nb::object device_id = is_device_array(c, image)
                                   ? image.attr("device").attr("id")
                                   : cp.attr("cuda").attr("device").attr("get_device_id")();
        device = torch_device_for(c, device_id);
    }
    // PyTorch cannot view memory through negative strides, so a flipped or
    // channel-reversed view (image[..., ::-1]) is copied densely first.
    const bool host_array = nb::isinstance(image, c.global("np").attr("ndarray"));
    if (host_array || nb::isinstance(image, cp.attr("ndarray"))) {
        for (nb::handle stride : image.attr("strides")) {
            if (as_ssize(stride) < 0) {
                image = array_module(c, image).attr("ascontiguousarray")(image);
                break;
            }
        }
    }
    // PyTorch views read-only memory (a file mapped read-only, the buffer of a bytes
    // object, a broadcast view) as a writable tensor, which an in-place operation then
    // writes through or faults on; such an array is copied, straight to `device`, so a
    // GPU gets it in the one transfer it takes anyway. A writable frame is shared, not
    // copied. Device arrays are always writable, as CuPy's are.
    const bool read_only = host_array && !truthy(image.attr("flags").attr("writeable"));
    nb::object tensor = torch.attr(read_only ? "tensor" : "as_tensor")(image, nb::arg("device") = device);
    if (nb::cast<size_t>(tensor.attr("dim")()) != 3)
        raise(PyExc_ValueError, "%s() takes an (H, W, C) image, got shape %U", c.function_name(),
              nb::str(shape_tuple(tensor)).ptr());
    return tensor.attr("permute")(2, 0, 1).attr("unsqueeze")(0);
}

nb::object to_numpy(Call &c) {
    nb::object cp = c.global("cp");
    nb::object image = nb::borrow(c[0]);
    if (nb::isinstance(image, cp.attr("ndarray"))) {
        image = cp.attr("asnumpy")(image);
    } else if (nb::isinstance(image, c.global("torch").attr("Tensor"))) {
        // .cpu() hands back a tensor already on the CPU as it is, whose array would be a
        // view of the caller's memory (for an expanded tensor, one that reaches a few
        // elements through zero strides). The copy is asked for instead, so the result
        // is an array of its own, laid out densely, on every device alike; from a GPU
        // that copy is the transfer itself, as with .cpu().
        image = tensor_as_hwc(c, image).attr("to")("cpu", nb::arg("copy") = true).attr("numpy")();
    } else if (nb::isinstance(image, c.global("nvimgcodec").attr("Image"))) {
        image = cp.attr("asarray")(image).attr("get")();
    } else {
        raise(PyExc_ValueError, "Unsupported: %U", nb::str(image.type()).ptr());
    }
    if (assertions_enabled() && !nb::isinstance(image, c.global("np").attr("ndarray"))) {
        PyErr_SetNone(PyExc_AssertionError);
        throw nb::python_error();
    }
    return image;
}

nb::object to_cupy(Call &c) {
    nb::object image = nb::borrow(c[0]);
    if (nb::isinstance(image, c.global("torch").attr("Tensor"))) image = tensor_as_hwc(c, image);
    return c.global("cp").attr("asarray")(image);
}

void exec(Module &m) {
    m.bind_device();
    m.set("np", m.import("numpy"));
    m.set("torch", m.import("torch"));
    m.bind_nvimgcodec();
    m.def("to_tensor", to_tensor,
          {Param("image").annotated("np.ndarray | cp.ndarray | nvimgcodec.Image"),
           Param("device", T::Any, none()).annotated("str | torch.device | None")},
          "Make a (1, C, H, W) tensor from an (H, W, C) device array, NumPy array or nvImageCodec\n"
          "image, keeping its element type. `device` (a device text or torch.device) defaults to\n"
          "the GPU that holds a device array, else CuPy's current GPU (the CPU on the host device).\n"
          "The tensor is a channels-first view, not made contiguous, of the array's own memory where\n"
          "`device` holds it (a device array on its GPU, a NumPy array on the CPU). An array viewed\n"
          "through negative strides (a flipped or channel-reversed view) is copied densely first, as\n"
          "PyTorch cannot view it, and a read-only NumPy array (a read-only memory map, np.frombuffer\n"
          "of bytes) is copied, so that the tensor may be written.",
          "torch.Tensor");
    m.def("to_numpy", to_numpy, {Param("image").annotated("cp.ndarray | torch.Tensor | nvimgcodec.Image")},
          "Copy a device array (any shape), a (C, H, W) or (1, C, H, W) tensor (as (H, W, C)) or an\n"
          "nvImageCodec image to a new NumPy array of its own, which shares no memory with `image`,\n"
          "also for a tensor on the CPU (an expanded tensor is copied densely). A NumPy array is\n"
          "refused with ValueError.",
          "np.ndarray");
    m.def("to_cupy", to_cupy, {Param("image").annotated("np.ndarray | torch.Tensor | nvimgcodec.Image")},
          "Make a device array from a NumPy array, a (C, H, W) or (1, C, H, W) tensor (as (H, W, C))\n"
          "or an nvImageCodec image; a device array is returned as it is.",
          "cp.ndarray");
}

}  // namespace

KORBANE_MODULE(dlpack, exec)
