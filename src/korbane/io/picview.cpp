// Looking at images while a program works: OpenCV windows named after where an
// image came from, with a key poll that lets ESC stop the caller's frame loop.
#include "korbane/core.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

using namespace korbane;

namespace {

const char *const picview_doc =
    "Show an image in an OpenCV window and poll the keyboard once (1 ms).\n\n"
    "title: the window title; the window is named '<title> - (<source> / <order> / <type>)', so\n"
    "    images of another source, channel order or element type open a window of their own.\n"
    "image: a device array, a NumPy array, a torch tensor (taken as RGB) or an nvImageCodec image.\n"
    "scale: resize factor for display (bicubic); 1.0 shows the image at its own size.\n"
    "is_rgb: True when the image's channels are in RGB order (BGR otherwise).\n\n"
    "Raises KeyboardInterrupt when ESC is pressed, leaving every window open. Any other error\n"
    "closes every OpenCV window of the process before it propagates. Where no display is\n"
    "available (neither DISPLAY nor WAYLAND_DISPLAY set, and Qt not told to draw without one\n"
    "through QT_QPA_PLATFORM), raises RuntimeError before anything is done.";

const char *const waitkey_doc =
    "Wait for a key press in an OpenCV window for delay milliseconds (0: forever) and return\n"
    "its code, or -1 when none was pressed.";

const char *const destroy_all_windows_doc = "Close every OpenCV window of the process.";

constexpr int ESC = 27;

// Whether OpenCV's window back-end can reach a display. Without one, its Qt back-end
// aborts the process the moment a window is asked for, so a server or a batch job that
// shows an image by mistake would die with no exception to catch. X11 and Wayland
// (for Qt and GTK alike) name their display in the environment; Qt may instead be told
// to draw where no display is needed (QT_QPA_PLATFORM=offscreen, say), which is taken
// at its word. The environment is read as the back-ends read it, not via os.environ.
bool display_available() {
#if defined(_WIN32) || defined(__APPLE__)
    return true;  // windows go to the desktop, not to a display named in the environment
#else
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char *value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    // A list of platforms tried in turn, "name[:options];...": any but X11's and
    // Wayland's, which need the display found missing above, can open windows.
    const char *platforms = std::getenv("QT_QPA_PLATFORM");
    if (platforms == nullptr) return false;
    for (const char *entry = platforms; *entry != '\0';) {
        const size_t length = std::strcspn(entry, ";");
        const std::string name(entry, std::strcspn(entry, ";:"));
        if (!name.empty() && name != "xcb" && name.compare(0, 7, "wayland") != 0) return true;
        entry += length;
        if (*entry == ';') ++entry;
    }
    return false;
#endif
}

void show(Call &c) {
    nb::handle title = c[0];
    require_c_text(c, title, "title");
    nb::object image = nb::borrow(c[1]);
    const double scale = c.real(2);
    const bool is_rgb = c.truth(3);
    nb::object np = c.global("np");

    std::string suffix;
    bool from_tensor = false;
    if (is_instance(image, c.global("cp").attr("ndarray"))) {
        suffix += " (Cupy";
    } else if (is_instance(image, np.attr("ndarray"))) {
        suffix += " (Numpy";
        image = c.global("to_cupy")(image);
    } else if (is_instance(image, c.global("torch").attr("Tensor"))) {
        suffix += " (Torch";
        image = c.global("to_cupy")(image);
        // Tensors come from networks, which work in RGB.
        image = c.global("rgb_to_bgr")(image);
        from_tensor = true;
    } else if (is_instance(image, c.global("nvimgcodec").attr("Image"))) {
        suffix += " (nvimgcodec";
        image = c.global("to_cupy")(image);
    } else {
        raise(PyExc_ValueError, "Invalid image type: %S", (PyObject *)Py_TYPE(image.ptr()));
    }

    // An ordered test, so that NaN shows the image as it is.
    if (scale < 1.0 || scale > 1.0) {
        // resize's size limits, checked before an integer image is made four times larger.
        device_shape(c, image, nullptr, "image");
        image = c.global("to_float32")(image);
        image = c.global("resize")(image, nb::none(), nb::arg("fx") = scale, nb::arg("fy") = scale,
                                   nb::arg("interpolation") = 2);
    }

    if (is_rgb) {
        suffix += " / RGB";
        if (!from_tensor) image = c.global("rgb_to_bgr")(image);
    } else {
        suffix += " / BGR";
    }

    image = c.global("to_numpy")(image);
    // The type word names what is converted to 8 bits for display, after any scaling.
    static const char *const types[][2] = {{"uint8", " / UINT8"},
                                           {"uint16", " / UINT16"},
                                           {"float16", " / FLOAT16"},
                                           {"float32", " / FLOAT32"},
                                           {"float64", " / FLOAT64"}};
    nb::object dtype = image.attr("dtype");
    for (const auto &type : types) {
        if (dtype.equal(np.attr(type[0]))) {
            suffix += type[1];
            break;
        }
    }
    suffix += ")";
    image = c.global("to_uint8")(image);

    nb::object name = nb::steal(PyUnicode_FromFormat("%U - %s", title.ptr(), suffix.c_str()));
    if (!name.is_valid()) throw nb::python_error();
    nb::object cv2 = c.global("cv2");
    cv2.attr("imshow")(name, image);

    nb::object key = nb::steal(PyNumber_And(cv2.attr("waitKey")(1).ptr(), nb::int_(0xFF).ptr()));
    if (!key.is_valid()) throw nb::python_error();
    if (key.equal(nb::int_(ESC))) {
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw nb::python_error();
    }
}

// Closes every window before `failure` goes on, as a Python `except` block that
// calls destroyAllWindows and re-raises would: should the teardown fail, its error
// goes on instead, with the first as its context.
void close_windows_after(const Call &c, nb::handle failure) {
    try {
        c.global("cv2").attr("destroyAllWindows")();
    } catch (nb::python_error &teardown) {
        set_context(teardown, failure);
        throw;
    }
}

nb::object picview(Call &c) {
    // Before any work and outside the guard below: without a display no window of the
    // process can exist, so there is nothing to close, and OpenCV's window system is
    // better left untouched there.
    if (!display_available())
        raise(PyExc_RuntimeError,
              "%s() cannot open a window: no display is available (DISPLAY and WAYLAND_DISPLAY are unset or "
              "empty)",
              c.function_name());
    try {
        show(c);
    } catch (nb::python_error &e) {
        // ESC (or an interrupt during the call) stops the caller's loop and leaves the
        // windows open; BaseExceptions other than Exception pass untouched too.
        if (e.matches(PyExc_KeyboardInterrupt) || !e.matches(PyExc_Exception)) throw;
        close_windows_after(c, e.value());
        throw;
    } catch (std::exception &) {
        close_windows_after(c, nb::handle());
        throw;
    }
    return nb::none();
}

nb::object waitkey(Call &c) {
    nb::object key = c.global("cv2").attr("waitKey")(c[0]);
    expect_int(key);
    return key;
}

nb::object destroy_all_windows(Call &c) { return c.global("cv2").attr("destroyAllWindows")(); }

void exec(Module &m) {
    m.bind_device();
    m.set("cv2", m.import("cv2"));
    m.set("np", m.import("numpy"));
    m.set("torch", m.import("torch"));
    m.bind_nvimgcodec();
    m.from_import("..color.bgr", {"rgb_to_bgr"});
    m.from_import("..transform.resize", {"resize"});
    m.from_import("..utils.dlpack", {"to_cupy", "to_numpy"});
    m.from_import("..utils.dtypes", {"to_float32", "to_uint8"});
    m.def("picview", picview,
          {Param("title", T::Str).annotated("str"),
           Param("image").annotated("np.ndarray | cp.ndarray | nvimgcodec.Image"),
           Param("scale", T::Real, nb::float_(1.0)).annotated("float"),
           Param("is_rgb", T::Bool, nb::bool_(false)).annotated("bool")},
          picview_doc, "None");
    m.def("waitkey", waitkey, {Param("delay", T::Int).annotated("int")}, waitkey_doc, "int");
    m.def("destroy_all_windows", destroy_all_windows, {}, destroy_all_windows_doc, "None");
}

}  // namespace

KORBANE_MODULE(picview, exec)
