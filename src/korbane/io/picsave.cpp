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
    "    case-insensitively; one that holds anything but ASCII letters and digits after its dot\n"
    "    raises ValueError. Through a symbolic link the file it points to is written, in the\n"
    "    format output_path names. Directories are not created. The file is written under a\n"
    "    temporary name in the same folder, readable by its owner alone while an existing file is\n"
    "    replaced, and renamed over output_path only once complete, so a failed write leaves an\n"
    "    existing file as it was. A replaced file keeps its permission bits, and its owner and\n"
    "    group where the process may set them. A named pipe or a device is written as it is.\n"
    "    '.hdr', '.pic' and '.jp2', which OpenCV cannot encode in memory, are first written\n"
    "    into a private folder in the system's temporary folder, removed afterwards.\n"
    "image: an (H, W) or (H, W, C) image with 1, 3 or 4 channels (3 or 4 for '.exr', of which\n"
    "    the first three are written) as a NumPy array, a device array or a channel-first torch\n"
    "    tensor; floats hold 0..1, integers their full range. Any other shape raises ValueError\n"
    "    before the file is touched.\n"
    "param: the format parameter, -1 for the format's default: DWA compression level for EXR\n"
    "    (default 1), JPEG quality (default 100), PNG compression level (default 3), TIFF\n"
    "    compression scheme (default 5, LZW). Other values are passed on unchanged.\n"
    "is_rgb: True when the image's channels are in RGB order (BGR otherwise).\n\n"
    "JPEG is always written as 8 bits; PNG and TIFF as 8 bits for uint8 images and 16 bits for\n"
    "any other element type. Raises OSError naming output_path when the file cannot be written\n"
    "whole (the encoder refuses the image, the disk is full, a file size limit is reached).";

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

void write_exr(Call &c, nb::handle output_path, nb::handle suffix, nb::object image, nb::object param, bool is_rgb) {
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
    }, suffix);
}

// OpenCV picks its encoder from the letters and digits after the dot and stops at
// anything else: it would write "a.png " or "a.png~" as a PNG that no row of the
// table chose, so unconverted (a float image comes out black). Such a name names no
// format that picsave and OpenCV agree on.
void require_plain_extension(const Call &c, nb::handle output_path, nb::handle suffix) {
    const Py_ssize_t length = PyUnicode_GET_LENGTH(suffix.ptr());
    const int kind = PyUnicode_KIND(suffix.ptr());
    const void *data = PyUnicode_DATA(suffix.ptr());
    for (Py_ssize_t i = 1; i < length; ++i) {
        const Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        const bool plain = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
        if (!plain)
            raise(PyExc_ValueError,
                  "%s() cannot tell the format of %R: its extension %R holds a character other than an ASCII "
                  "letter or digit",
                  c.function_name(), output_path.ptr(), suffix.ptr());
    }
}

// Formats whose OpenCV encoder cannot write into memory: for them cv2.imencode
// writes a file of its own in the system's temporary folder, open to every reader
// there, and takes whatever of it reached the disk.
bool written_by_opencv_itself(nb::handle extension) {
    static const char *const formats[] = {".hdr", ".pic", ".jp2"};
    for (const char *format : formats)
        if (extension.equal(nb::str(format))) return true;
    return false;
}

[[noreturn]] void could_not_write(const Call &c, nb::handle output_path, const char *why = "") {
    raise(PyExc_OSError, "%s() could not write the image file '%U'%s", c.function_name(), output_path.ptr(), why);
}

// An OSError about a file the caller never named, raised again naming output_path,
// with the original as its context.
[[noreturn]] void raise_naming_output_path(const Call &c, nb::handle output_path, nb::python_error &e) {
    nb::handle error = e.value();
    nb::object number = error.attr("errno");
    if (!number.is_none()) raise_os_error(number, error.attr("strerror"), output_path, error);
    nb::object text = nb::steal(PyUnicode_FromFormat("%s() could not write the image file '%U': %S",
                                                     c.function_name(), output_path.ptr(), error.ptr()));
    if (!text.is_valid()) throw nb::python_error();
    PyErr_SetObject(PyExc_OSError, text.ptr());
    nb::python_error raised;
    set_context(raised, error);
    throw raised;
}

// The file that OpenCV writes for such a format, as bytes. The encoder picks its
// format from the file's name, so it writes a regular file of ours, whose name ends
// in the caller's extension, and never what output_path is or links to: a pipe there
// would block the read-back below for good, and a link's own name would pick another
// encoder or none. The folder is private (mode 0700), made for this one file and
// removed on every way out of here; a killed process leaves it behind, still private.
nb::object encoded_by_opencv_itself(const Call &c, nb::handle output_path, nb::handle extension, nb::handle image,
                                    nb::handle options) {
    nb::object cv2 = c.global("cv2");
    nb::object shutil = nb::module_::import_("shutil");
    nb::object file_name = nb::str("image") + nb::str(extension);
    bool written = false, whole = false;
    nb::object encoded;
    try {
        nb::object folder = nb::module_::import_("tempfile").attr("mkdtemp")();
        auto remove_folder = [&] { shutil.attr("rmtree")(folder, nb::arg("ignore_errors") = true); };
        try {
            nb::object file = c.global("os").attr("path").attr("join")(folder, file_name);
            written = truthy(cv2.attr("imwrite")(file, image, options));
            // OpenCV's writer does not say when its last write fails: a file cut short
            // does not read back.
            whole = written && !cv2.attr("imread")(file, cv2.attr("IMREAD_UNCHANGED")).is_none();
            if (whole) encoded = read_regular_file(file, "%U is not a regular file");
        } catch (...) {
            remove_folder();
            throw;
        }
        remove_folder();
    } catch (nb::python_error &e) {
        // The private folder is no business of the caller's, whose file was not written.
        if (!e.matches(PyExc_OSError)) throw;
        raise_naming_output_path(c, output_path, e);
    }
    // OpenCV answers False, without raising, when the encoder cannot take the image.
    if (!written) could_not_write(c, output_path);
    if (!whole) could_not_write(c, output_path, ": what was written does not read back (is the disk full?)");
    return encoded;
}

nb::object picsave(Call &c) {
    nb::handle output_path = c[0];
    nb::object image = nb::borrow(c[1]);
    nb::object param = nb::borrow(c[2]);
    const bool is_rgb = c.truth(3);

    require_c_text(c, output_path, "output_path");
    // One decision, from the caller's name alone, picks the conversion, the parameter
    // and the encoder: not the name a link points to, nor what OpenCV would make of a
    // name that it reads otherwise.
    nb::object suffix = c.global("os").attr("path").attr("splitext")(output_path)[1];
    require_plain_extension(c, output_path, suffix);
    // "a.PNG" is a PNG file to the user and to OpenCV alike.
    nb::object extension = suffix.attr("lower")();
    if (is_instance(image, c.global("cp").attr("ndarray")) || is_instance(image, c.global("torch").attr("Tensor")))
        image = c.global("to_numpy")(image);
    require_file_image_shape(c, image);

    auto is = [&](const char *text) { return extension.equal(nb::str(text)); };
    if (is(".exr")) {
        write_exr(c, output_path, suffix, image, param, is_rgb);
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
    // Encoded before any file is made, so that an image the encoder refuses leaves
    // the folder as it was. OpenCV's own writer takes no note of a failed last write
    // of most formats and reports success for a file cut short; the encoded bytes go
    // to the file through a write that checks every byte.
    nb::object encoded;
    if (written_by_opencv_itself(extension)) {
        encoded = encoded_by_opencv_itself(c, output_path, extension, image, options);
    } else {
        nb::tuple result = nb::borrow<nb::tuple>(cv2.attr("imencode")(extension, image, options));
        // OpenCV answers False, without raising, when the encoder cannot take the image.
        if (!truthy(result[0])) could_not_write(c, output_path);
        encoded = result[1];
    }
    bool started = false;
    try {
        write_atomically(output_path, [&](nb::handle temp_path, nb::handle target) {
            started = true;
            // What a link at output_path points to, whose name need not be UTF-8; the
            // temporary name is made from it, so it passes where this passes.
            require_c_text(c, target, "the file output_path links to");
            write_whole(temp_path, encoded);
        }, suffix);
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
