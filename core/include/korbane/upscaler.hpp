// What korbane's upscalers share: `get` over one image or a list of them, and, for the
// upscalers that keep buffers of their own, packing images into the planar RGB batches
// that super-resolution networks take and unpacking network outputs into images.
#pragma once

#include "korbane/core.hpp"

namespace korbane {

// `self._get(image)`, or for a list (a subclass included; a tuple is one image) a new
// list of `self._get(element)`, each passed through `copy` when one is given.
nb::object get_each(nb::handle self, nb::handle image, nb::handle copy = nb::handle());

// The batch shape (1, 3, H, W) that an image of shape `image_shape` packs into:
// (H, W, 3) BGR, (H, W, 4) BGRA (alpha unused) or (H, W) grey of any width (three
// equal planes). Any other shape is refused with a ValueError naming `who`, so no
// plane of a network input is left unfilled.
nb::object packed_shape(nb::handle image_shape, const char *who);

// Refuses an array of another library (a NumPy array, a tensor, a decoded
// nvImageCodec image) with a TypeError naming `who` and the conversion to use: packing
// it would fail deep inside an assignment with a message about fills or types.
// Objects without a shape are left to fail on it.
void require_device_image(const Call &c, nb::handle image, const char *who);

// Writes `image` into the (1, 3, H, W) array `planes` as planes R, G, B; the
// assignment converts values to the planes' element type, unscaled and unclipped.
void pack_planes(nb::handle image, nb::handle planes, const char *who);

// The (H', W', 3) image shape of a network output of shape (N, C', H', W'), N >= 1,
// C' >= 3; planes beyond the third are not read. Anything else is refused with a
// ValueError naming `who`, so no channel of a result is left unwritten.
nb::object unpacked_shape(nb::handle output_shape, const char *who);

// Writes planes R, G, B of batch item 0 of `output` into the (H', W', 3) array
// `image` as channels B, G, R, unscaled and unclipped.
void unpack_planes(nb::handle output, nb::handle image);

}  // namespace korbane
