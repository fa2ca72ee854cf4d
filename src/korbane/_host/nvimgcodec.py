"""The image type of NVIDIA nvImageCodec, for machines where `nvidia.nvimgcodec` is missing.

korbane only recognises nvImageCodec images and reads them with `cp.asarray`; it never
decodes or encodes through them. So this stand-in is an image that holds a device array
of the host device and lends its memory to `cp.asarray`, as a GPU image lends its memory
to CuPy. Like a GPU image it offers nothing NumPy can read: `np.asarray(image)` fails.
"""

from . import asarray as _asarray

__all__ = ["Image", "as_image"]


class Image:
    """An image in device memory, readable with `cp.asarray(image)`. Make one with `as_image`."""

    __slots__ = ("_device_array", "__weakref__")

    def __init__(self, *args, **kwargs):
        raise TypeError("Image cannot be created directly; use as_image(array)")

    def __device_array__(self):
        return self._device_array

    def __array__(self, *args, **kwargs):
        raise TypeError("Implicit conversion to a NumPy array is not allowed: the image lives on the "
                        "device; use cp.asarray(image).get()")

    def __repr__(self):
        array = self._device_array
        return f"<nvimgcodec.Image shape={array.shape} dtype={array.dtype}>"


def as_image(source):
    """An image over `source`: a device array is wrapped as it is, anything that
    `cp.asarray` takes (a NumPy array) is first copied to the device."""
    array = _asarray(source)
    if array.ndim not in (2, 3):
        raise ValueError(f"an image has 2 or 3 dimensions (H, W[, C]), got shape {array.shape}")
    image = object.__new__(Image)
    image._device_array = array
    return image
