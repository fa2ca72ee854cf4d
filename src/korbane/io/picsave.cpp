// Writing one image to one file. The extension alone picks the writer: OpenEXR
// for ".exr" (three half-float planes, DWAA), OpenCV with one format parameter for
// JPEG, PNG and TIFF, and OpenCV without parameters for anything else.
#include "korbane/core.hpp"

using namespace korbane;

namespace {

const char *const picsave_doc =
    "Write an image to a file whose format follows the extension of output_path.\n\n"
    "output_path: destination; '.exr' is written through OpenEXR as half-float R, G, B with DWAA\n"
    "    compression; '.jpg'/'.jpeg', '.png' and '.tif'/'.tiff' through OpenCV with one format\n"
    "    parameter; any other extension through OpenCV as given. The extension is compared\n"
    "    case-insensitively. Directories are not created. The file is written under a temporary\n"
    "    name in the same folder and renamed over output_path only once complete, so a failed\n"
    "    write leaves an existing file as it was. A replaced file keeps its permission bits, and its\n"
    "    owner and group where the process may set them.\n"
    "image: an (H, W) or (H, W, C) image with 1, 3 or 4 channels (3 or 4 for '.exr', of which\n"
    "    the first three are written) as a NumPy array, a device array or a channel-first torch\n"
    "    tensor; floats hold 0..1, integers their full range. Any other shape raises ValueError\n"
    "    before the file is touched.\n"
    "param: the format parameter, -1 for the format's default: DWA compression level for EXR\n"
    "    (default 1), JPEG quality (default 100), PNG compression level (default 3), TIFF\n"
    "    compression scheme (default 5, LZW). Other values are passed on unchanged.\n"
    "is_rgb: True when the image's channels are in RGB order (BGR otherwise).\n\n"
    "JPEG is always written as 8 bits; PNG and TIFF as 8 bits for uint8 images and 16 bits for\n"
    "any other element type. Raises OSError when OpenCV reports that it could not write the file.";

bool is_default(nb::handle param) { return param.equal(nb::int_(-1)); }

// Image files hold rows of pixels of one, three or four channels. OpenCV "writes" other
// shapes as files that nothing reads back, replacing the user's file with one.
void require_file_image_shape(const Call &c, nb::handle image) {
    if (!nb::hasattr(image, "shape")) return;  // not an array: the writer refuses it without writing
    nb::object sides = shape_tuple(image);
    const size_t rank = nb::len(sides);
    if (rank == 2) return;
    if (rank == 3) {
        const Py_ssize_t channels = as_ssize(sides[2]);
        if (channels == 1 || channels == 3 || channels == 4) return;
    }
    raise(PyExc_ValueError,
          "%s() cannot write an image of shape %S: an image file holds (height, width) or (height, width, "
          "channels) with 1, 3 or 4 channels",
          c.function_name(), sides.ptr());
}

void write_exr(Call &c, nb::handle output_path, nb::object image, nb::object param, bool is_rgb) {
    nb::object Imath = c.global("Imath"), OpenEXR = c.global("OpenEXR");
    // OpenEXR wants RGB; everything else in this module speaks BGR.
    if (!is_rgb) image = c.global("bgr_to_rgb")(image);
    image = c.global("to_float16")(image);

    nb::object shape = image.attr("shape");
    nb::object width = shape[1], height = shape[0];
    // The binding aborts the whole process (an uncaught C++ exception) for a header
    // with an empty data window, so an empty image must never reach it.
    if (as_ssize(width) == 0 || as_ssize(height) == 0)
        raise(PyExc_ValueError, "%s() cannot write an empty image (%zd x %zd pixels) to OpenEXR",
              c.function_name(), as_ssize(width), as_ssize(height));
    nb::object header = OpenEXR.attr("Header")(width, height);
    nb::object compression = Imath.attr("Compression");
    header["compression"] = compression(compression.attr("DWAA_COMPRESSION"));
    if (is_default(param)) param = nb::int_(1);
    header["dwaCompressionLevel"] = nb::float_(param);
    nb::object pixel_type = Imath.attr("PixelType");
    nb::object channel = Imath.attr("Channel");
    nb::dict channels;
    static const char *const names[] = {"R", "G", "B"};
    for (const char *name : names) channels[name] = channel(pixel_type(pixel_type.attr("HALF")));
    header["channels"] = channels;

    // Every plane is cut before the file is opened: opening truncates an existing
    // file, so an image that cannot be written must fail while it is still intact.
    nb::object float16 = c.global("np").attr("float16");
    nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
    nb::dict planes;
    for (int i = 0; i < 3; ++i)
        planes[names[i]] = image[nb::make_tuple(all, all, i)].attr("astype")(float16).attr("tobytes")();

    // The file is completed when the writer is released, as the block below ends or
    // unwinds: before it is renamed into place.
    write_atomically(output_path, [&](nb::handle temp_path, nb::handle target) {
        // What a link at output_path points to, whose name need not be UTF-8; the
        // temporary name is made from it, so it passes where this passes.
        require_c_text(c, target, "the file output_path links to");
        nb::object writer = OpenEXR.attr("OutputFile")(temp_path, header);
        writer.attr("writePixels")(planes);
    });
}

nb::object picsave(Call &c) {
    nb::handle output_path = c[0];
    nb::object image = nb::borrow(c[1]);
    nb::object param = nb::borrow(c[2]);
    const bool is_rgb = c.truth(3);

    require_c_text(c, output_path, "output_path");
    // "a.PNG" is a PNG file to the user and to OpenCV alike.
    nb::object extension = c.global("os").attr("path").attr("splitext")(output_path)[1].attr("lower")();
    if (is_instance(image, c.global("cp").attr("ndarray")) || is_instance(image, c.global("torch").attr("Tensor")))
        image = c.global("to_numpy")(image);
    require_file_image_shape(c, image);

    auto is = [&](const char *text) { return extension.equal(nb::str(text)); };
    if (is(".exr")) {
        write_exr(c, output_path, image, param, is_rgb);
        return nb::none();
    }

    nb::object cv2 = c.global("cv2"), np = c.global("np");
    if (is_rgb) image = c.global("rgb_to_bgr")(image);
    nb::list options;
    auto option = [&](const char *constant, int fallback) {
        if (is_default(param)) param = nb::int_(fallback);
        options.append(cv2.attr(constant));
        options.append(param);
    };
    // 8-bit images stay 8-bit; everything else keeps more precision as 16 bits.
    auto to_uint16_unless_uint8 = [&] {
        if (!image.attr("dtype").equal(np.attr("uint8"))) image = c.global("to_uint16")(image);
    };
    if (is(".jpg") || is(".jpeg")) {
        option("IMWRITE_JPEG_QUALITY", 100);
        image = c.global("to_uint8")(image);
    } else if (is(".png")) {
        option("IMWRITE_PNG_COMPRESSION", 3);
        to_uint16_unless_uint8();
    } else if (is(".tif") || is(".tiff")) {
        option("IMWRITE_TIFF_COMPRESSION", 5);
        to_uint16_unless_uint8();
    }
    bool started = false;
    try {
        write_atomically(output_path, [&](nb::handle temp_path, nb::handle target) {
            started = true;
            // What a link at output_path points to, whose name need not be UTF-8; the
            // temporary name is made from it, so it passes where this passes.
            require_c_text(c, target, "the file output_path links to");
            nb::object written = cv2.attr("imwrite")(temp_path, image, options);
            // OpenCV answers False, without raising, when it cannot create or write the file.
            if (!truthy(written))
                raise(PyExc_OSError, "%s() could not write the image file '%U'", c.function_name(),
                      output_path.ptr());
        });
    } catch (nb::python_error &e) {
        // No file could be made beside the target (a missing folder, say).
        if (started || !e.matches(PyExc_OSError)) throw;
        raise(PyExc_OSError, "%s() could not write the image file '%U': %S", c.function_name(), output_path.ptr(),
              e.value().attr("strerror").ptr());
    }
    return nb::none();
}

void exec(Module &m) {
    m.set("os", m.import("os"));
    m.bind_device();
    m.set("cv2", m.import("cv2"));
    m.set("Imath", m.import("Imath"));
    m.set("np", m.import("numpy"));
    m.set("OpenEXR", m.import("OpenEXR"));
    m.set("torch", m.import("torch"));
    m.from_import("..color.bgr", {"bgr_to_rgb", "rgb_to_bgr"});
    m.from_import("..utils.dlpack", {"to_numpy"});
    m.from_import("..utils.dtypes", {"to_float16", "to_uint8", "to_uint16"});
    m.def("picsave", picsave,
          {Param("output_path", T::Str).annotated("str"), Param("image").annotated("cp.ndarray | np.ndarray"),
           Param("param", T::Int, nb::int_(-1)).annotated("int"),
           Param("is_rgb", T::Bool, nb::bool_(false)).annotated("bool")},
          picsave_doc);
}

}  // namespace

KORBANE_MODULE(picsave, exec)
