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
    if (nb::isinstance(image, cp.attr("ndarray")) || nb::isinstance(image, c.global("np").attr("ndarray"))) {
        for (nb::handle stride : image.attr("strides")) {
            if (as_ssize(stride) < 0) {
                image = array_module(c, image).attr("ascontiguousarray")(image);
                break;
            }
        }
    }
    nb::object tensor = torch.attr("as_tensor")(image, nb::arg("device") = device);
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
        image = tensor_as_hwc(c, image).attr("cpu")().attr("numpy")();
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
          "The tensor is a channels-first view, not made contiguous; an array viewed through negative\n"
          "strides (a flipped or channel-reversed view) is copied densely first, as PyTorch cannot view it.",
          "torch.Tensor");
    m.def("to_numpy", to_numpy, {Param("image").annotated("cp.ndarray | torch.Tensor | nvimgcodec.Image")},
          "Copy a device array (any shape), a (C, H, W) or (1, C, H, W) tensor (as (H, W, C)) or an\n"
          "nvImageCodec image to a NumPy array. A NumPy array is refused with ValueError.",
          "np.ndarray");
    m.def("to_cupy", to_cupy, {Param("image").annotated("np.ndarray | torch.Tensor | nvimgcodec.Image")},
          "Make a device array from a NumPy array, a (C, H, W) or (1, C, H, W) tensor (as (H, W, C))\n"
          "or an nvImageCodec image; a device array is returned as it is.",
          "cp.ndarray");
}

}  // namespace

KORBANE_MODULE(dlpack, exec)
