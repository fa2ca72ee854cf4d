// Images to network batches and back: layout guessing, (1, C, H, W) batches with
// channel exchange, resize, mean and scale, the inverse for a network's output, and
// pixel-shift batching (one sub-sampled image per sub-pixel offset) with the fusion of
// the network's predictions back to full size.
//
// The mean and scale steps work in place on the array at hand, which is the caller's
// own when no earlier step made a new one (no resize, no channel exchange). Every
// check that can fail is therefore made before the first in-place step, so that a
// refused call leaves the caller's arrays as they were.
#include "korbane/core.hpp"

using namespace korbane;

namespace {

const char *const kLayouts[] = {"HW", "HWC", "CHW", "NHWC", "NCHW"};

const char *const guess_doc =
    "Guess the layout of an array from its number of axes and axis lengths.\n\n"
    "Returns \"HW\" for 2 axes; for 3 axes \"CHW\" or \"HWC\" by which end has a channel count (1, 3 or\n"
    "4, the other axes above 4 where both ends could be); for 4 axes \"NCHW\" or \"NHWC\"; \"ambiguous\"\n"
    "when the channel axis cannot be told, \"unsupported\" for any other number of axes. Only `ndim`\n"
    "and `shape` are read, so NumPy arrays and tensors work too.";
const char *const image_to_batch_doc =
    "Make one image into a (1, C, H, W) batch.\n\n"
    "image: an (H, W, C), (H, W) or (C, H, W) device image, or a batch passed on as it is.\n"
    "scalefactor: multiplies the values last (a float), or None.\n"
    "size: resize to (width, height), or to size x size for an int (INTER_AUTO; gives float32).\n"
    "mean: subtracted per channel before the scale: one number, or one or three values.\n"
    "swap_rb: exchange blue and red of a channels-last image (BGR to RGB).\n"
    "layout: \"HWC\", \"HW\", \"CHW\", \"NHWC\" or \"NCHW\", which must match the array's number of\n"
    "    axes; anything else (None included) guesses it. \"NCHW\" returns the array itself and\n"
    "    \"NHWC\" a transposed view, without any other step.\n\n"
    "Without a resize or channel exchange, the mean and scale are applied in place to the\n"
    "caller's array and the batch is a view of it. An integer image is refused with a scalefactor\n"
    "(it cannot take a float scale in place); resize it or convert it to float first.";
const char *const images_to_batch_doc =
    "Make a list of images into one (N, C, H, W) batch, each image as image_to_batch makes it\n"
    "(same arguments); anything that is not a list is one image. Every image is checked before\n"
    "any is changed in place, so a refused list leaves all of them as they were.";
const char *const batch_to_images_doc =
    "Split an (N, C, H, W) batch into a list of N (H, W, C) device images, exchanging red and blue\n"
    "(swap_rb), dividing by scalefactor and adding the mean back, in that order. With layout other\n"
    "than \"NCHW\" the layout is guessed (\"NCHW\" or \"NHWC\"). The images are views of the batch:\n"
    "without swap_rb the batch itself is changed in place.";
const char *const pixelshift_doc =
    "(H, W, C) 画像からサブピクセル位置ごとに dim² 枚を取り出し、\n"
    "(dim², C, H/dim, W/dim) の CHW テンソルを返す。";
const char *const fuse_doc =
    "128²→4×Nearest→roll→accumulate だけを行い、\n"
    "平均は最後に acc / hits で計算。\n"
    "メモリ消費は acc+hits (~ 8 MiB for dim=8) と\n"
    "バッチ分 (最大16枚) のみ。";

[[noreturn]] void raise_text(PyObject *type, nb::handle text) {
    PyErr_SetObject(type, text.ptr());
    throw nb::python_error();
}

[[noreturn]] void unsupported_layout(nb::handle layout) {
    raise_text(PyExc_ValueError, nb::str("Unsupported image layout: {}").attr("format")(layout));
}

bool one_of_134(nb::handle v) { return v.equal(nb::int_(1)) || v.equal(nb::int_(3)) || v.equal(nb::int_(4)); }

nb::object guess_layout(nb::handle image) {
    const Py_ssize_t nd = as_ssize(image.attr("ndim"));
    nb::object shape = image.attr("shape");
    nb::object four = nb::int_(4);
    if (nd == 2) return nb::str("HW");
    if (nd == 3) {
        nb::object c_first = shape[0], c_last = shape[-1];
        std::vector<const char *> candidates;
        if (one_of_134(c_first)) candidates.push_back("CHW");
        if (one_of_134(c_last)) candidates.push_back("HWC");
        if (candidates.size() == 1) return nb::str(candidates[0]);
        if (c_first <= four && shape[1] > four && shape[2] > four) return nb::str("CHW");
        if (c_last <= four && shape[0] > four && shape[1] > four) return nb::str("HWC");
        return nb::str("ambiguous");
    }
    if (nd == 4) {
        if (one_of_134(shape[1]) && shape[2] > four && shape[3] > four) return nb::str("NCHW");
        if (one_of_134(shape[-1]) && shape[1] > four && shape[2] > four) return nb::str("NHWC");
        return nb::str("ambiguous");
    }
    return nb::str("unsupported");
}

nb::object guess_image_layout(Call &c) { return guess_layout(c[0]); }

// The layout name `value` stands for, or nullptr when it is none of the five.
const char *given_layout(nb::handle value) {
    for (const char *name : kLayouts)
        if (nb::str(name).equal(value)) return name;
    return nullptr;
}

Py_ssize_t axes_of(const std::string &layout) { return layout == "HW" ? 2 : (layout.size() == 3 ? 3 : 4); }

// The mean as three Python numbers: a number is taken for all three channels, and so
// is a sequence of one value.
nb::object normalised_mean(nb::handle mean) {
    if (PyLong_Check(mean.ptr()) || PyFloat_Check(mean.ptr())) {
        nb::object v = nb::float_(PyFloat_AsDouble(mean.ptr()));
        if (PyErr_Occurred()) throw nb::python_error();
        return nb::make_tuple(v, v, v);
    }
    const Py_ssize_t length = PyObject_Length(mean.ptr());
    if (length < 0) throw nb::python_error();
    if (length == 1) {
        nb::object v = mean[0];
        return nb::make_tuple(v, v, v);
    }
    if (length != 3) raise(PyExc_ValueError, "Mean must be a single value or a tuple of three values.");
    return nb::borrow(mean);
}

// A per-channel mean meets a three-channel image only; anything else would fail in
// the in-place subtraction's broadcasting.
void require_three_channels(const Call &c, Py_ssize_t channels) {
    if (channels != 3)
        raise(PyExc_ValueError, "%s() applies a mean of three values to three channels, got %zd channels",
              c.function_name(), channels);
}

// An integer image cannot take a float scale in place; refused before the mean step
// would already have changed it.
void require_scalable(const Call &c, nb::handle image, nb::handle scalefactor) {
    if (scalefactor.is_none()) return;
    nb::object dtype = image.attr("dtype");
    const std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    if (kind != "f" && kind != "c")
        raise(PyExc_TypeError,
              "%s() cannot scale an image of dtype %S in place by a float; resize it or convert it to float first",
              c.function_name(), dtype.ptr());
}

// One image on its way to a batch: every step that makes a new array or can fail has
// run; what is left are the in-place mean and scale and the view as a batch.
struct Prepared {
    nb::object image;      // the array the in-place steps change; the batch itself when passed on
    std::string layout;    // "HWC", "CHW", or "batch" when passed on
    nb::object mean;       // device array meeting the image, or None
    nb::object scalefactor;
    nb::object batch_shape;
};

Prepared prepare(const Call &c, nb::handle image_arg, nb::handle scalefactor, nb::handle size, nb::handle mean,
                 bool swap_rb, nb::handle layout_arg) {
    nb::object cp = c.global("cp");
    nb::object image = nb::borrow(image_arg);
    const char *given = given_layout(layout_arg);
    std::string layout;
    if (given) {
        layout = given;
        const Py_ssize_t nd = as_ssize(image.attr("ndim"));
        if (nd != axes_of(layout))
            raise(PyExc_ValueError, "%s() got layout '%s' for an array of %zd axes", c.function_name(), given, nd);
    } else {
        // Refused before any step: an array whose layout is unknown must not be resized,
        // nor changed in place.
        nb::object guessed = c.global("guess_image_layout")(image);
        const char *known = given_layout(guessed);
        if (!known) unsupported_layout(guessed);
        layout = known;
    }

    Prepared p;
    p.mean = nb::none();
    p.scalefactor = nb::borrow(scalefactor);
    if (layout == "NCHW" || layout == "NHWC") {
        p.layout = "batch";
        p.image = layout == "NCHW" ? image : image.attr("transpose")(0, 3, 1, 2);
        p.scalefactor = nb::none();
        p.batch_shape = shape_tuple(p.image);
        return p;
    }
    if (layout == "HW") {
        image = image[nb::make_tuple(nb::ellipsis(), cp.attr("newaxis"))];
        layout = "HWC";
    }
    if (swap_rb && layout == "HWC") image = c.global("bgr_to_rgb")(image);
    if (!size.is_none()) {
        nb::object dsize = nb::borrow(size);
        if (PyLong_Check(size.ptr())) dsize = nb::make_tuple(size, size);
        nb::object resize = c.global("resize");
        nb::object auto_mode = c.global("INTER_AUTO");
        if (layout == "HWC") {
            image = resize(image, nb::arg("dsize") = dsize, nb::arg("interpolation") = auto_mode);
        } else {
            // Each channel plane is resized: the planes are resized as the channels of
            // an (H, W, C) view, and put back first.
            nb::object planes = resize(image.attr("transpose")(1, 2, 0), nb::arg("dsize") = dsize,
                                       nb::arg("interpolation") = auto_mode);
            image = planes.attr("transpose")(2, 0, 1);
        }
    }
    nb::object shape = shape_tuple(image);
    const Py_ssize_t channels = as_ssize(layout == "HWC" ? shape[2] : shape[0]);
    if (!mean.is_none()) {
        nb::object values = normalised_mean(mean);
        require_three_channels(c, channels);
        // Booleans have no subtraction; in a list the failure would come after the
        // images before this one had been changed.
        nb::object dtype = image.attr("dtype");
        if (nb::cast<std::string>(dtype.attr("kind")) == "b")
            raise(PyExc_TypeError, "%s() cannot subtract a mean from an image of dtype %S", c.function_name(),
                  dtype.ptr());
        // The mean takes the element type of the image it meets: after a resize that is
        // float32, so its fractions are kept.
        p.mean = cp.attr("array")(values, nb::arg("dtype") = image.attr("dtype"));
        if (layout == "CHW") p.mean = p.mean.attr("reshape")(3, 1, 1);
    }
    require_scalable(c, image, scalefactor);
    p.image = image;
    p.layout = layout;
    p.batch_shape = layout == "HWC" ? nb::make_tuple(1, shape[2], shape[0], shape[1])
                                    : nb::make_tuple(1, shape[0], shape[1], shape[2]);
    return p;
}

nb::object finish(const Call &c, Prepared &p) {
    if (p.layout == "batch") return p.image;
    nb::object image = p.image;
    if (!p.mean.is_none()) image -= p.mean;
    if (!p.scalefactor.is_none()) image *= p.scalefactor;
    nb::object newaxis = c.global("cp").attr("newaxis");
    if (p.layout == "HWC")
        return image.attr("transpose")(2, 0, 1)[nb::make_tuple(newaxis, nb::ellipsis())];
    return image[nb::make_tuple(newaxis, nb::ellipsis())];
}

nb::object image_to_batch(Call &c) {
    Prepared p = prepare(c, c[0], c[1], c[2], c[3], c.truth(4), c[5]);
    return finish(c, p);
}

nb::object images_to_batch(Call &c) {
    nb::handle images = c[0];
    if (!PyList_Check(images.ptr())) {
        return c.global("image_to_batch")(images, nb::arg("scalefactor") = c[1], nb::arg("size") = c[2],
                                          nb::arg("mean") = c[3], nb::arg("swap_rb") = c[4],
                                          nb::arg("layout") = c[5]);
    }
    nb::list list = nb::borrow<nb::list>(images);
    if (list.size() == 0) raise(PyExc_ValueError, "%s() needs at least one image to join", c.function_name());
    const bool swap_rb = c.truth(4);
    std::vector<Prepared> prepared;
    for (size_t i = 0; i < list.size(); ++i) {
        prepared.push_back(prepare(c, list[i], c[1], c[2], c[3], swap_rb, c[5]));
        // The batches join along their first axis only.
        nb::object first = prepared.front().batch_shape[nb::slice(1, 4, 1)];
        nb::object here = prepared.back().batch_shape[nb::slice(1, 4, 1)];
        if (!here.equal(first))
            raise(PyExc_ValueError, "%s() cannot join images of (C, H, W) %S and %S", c.function_name(), first.ptr(),
                  here.ptr());
    }
    nb::list batches;
    for (Prepared &p : prepared) batches.append(finish(c, p));
    return c.global("cp").attr("concatenate")(batches, nb::arg("axis") = 0);
}

nb::object batch_to_images(Call &c) {
    nb::handle batch = c[0];
    nb::handle scalefactor = c[1], mean = c[2];
    const bool swap_rb = c.truth(3);
    bool channels_first = true;
    if (!nb::str("NCHW").equal(c[4])) {
        nb::object guessed = c.global("guess_image_layout")(batch);
        channels_first = nb::str("NCHW").equal(guessed);
        if (!channels_first && !nb::str("NHWC").equal(guessed)) unsupported_layout(guessed);
    } else {
        const Py_ssize_t nd = as_ssize(batch.attr("ndim"));
        if (nd != 4) raise(PyExc_ValueError, "%s() got layout 'NCHW' for an array of %zd axes", c.function_name(), nd);
    }

    nb::object shape = shape_tuple(batch);
    const Py_ssize_t count = as_ssize(shape[0]);
    nb::list results;
    if (count == 0) return std::move(results);

    // Everything that can be refused is, before the first element is divided.
    nb::object reciprocal = nb::none();
    if (!scalefactor.is_none()) reciprocal = nb::float_(1.0) / nb::borrow(scalefactor);
    nb::object mean_array = nb::none();
    if (!mean.is_none()) {
        nb::object values = normalised_mean(mean);
        require_three_channels(c, as_ssize(channels_first ? shape[1] : shape[3]));
        mean_array = c.global("cp").attr("array")(values, nb::arg("dtype") = batch.attr("dtype"));
    }

    nb::object rgb_to_bgr = c.global("rgb_to_bgr");
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object image = batch[nb::int_(i)];
        if (channels_first) image = image.attr("transpose")(1, 2, 0);
        if (swap_rb) image = rgb_to_bgr(image);
        if (!reciprocal.is_none()) image *= reciprocal;
        if (!mean_array.is_none()) image += mean_array;
        results.append(image);
    }
    return std::move(results);
}

nb::object image_to_batch_pixelshift(Call &c) {
    nb::object cp = c.global("cp");
    const Py_ssize_t dim = int_argument(c, c[1], "dim");
    nb::handle scalefactor = c[2], mean = c[3];
    if (dim < 1) raise_text(PyExc_ValueError, nb::str("dim must be \u2265 1"));
    std::vector<nb::object> hwc = unpack(c[0].attr("shape"), 3);
    const Py_ssize_t h = as_ssize(hwc[0]), w = as_ssize(hwc[1]);
    if (h % dim != 0 || w % dim != 0)
        raise_text(PyExc_ValueError,
                   nb::str("Image {}\u00d7{} not divisible by dim={}").attr("format")(hwc[0], hwc[1], c[1]));
    Py_ssize_t count = 0;
    if (__builtin_mul_overflow(dim, dim, &count))
        raise(PyExc_ValueError, "%s(): dim=%zd gives more sub-images than an array can index", c.function_name(),
              dim);

    nb::object image = nb::borrow(c[0]);
    if (c.truth(4)) image = c.global("bgr_to_rgb")(image);
    nb::object mean_array = nb::none();
    if (!mean.is_none()) {
        nb::object values = normalised_mean(mean);
        require_three_channels(c, as_ssize(hwc[2]));
        mean_array = cp.attr("array")(values, nb::arg("dtype") = image.attr("dtype"));
    }
    require_scalable(c, image, scalefactor);
    if (!mean_array.is_none()) image -= mean_array;
    if (!scalefactor.is_none()) image *= nb::borrow(scalefactor);

    const Py_ssize_t h_sub = h / dim, w_sub = w / dim;
    nb::object out = cp.attr("empty")(nb::make_tuple(count, hwc[2], h_sub, w_sub),
                                      nb::arg("dtype") = image.attr("dtype"));
    // A 0 x 0 image passes the divisibility test at every dim. Its batch still has dim²
    // sub-images, all empty: there is nothing to copy, and the work stays bounded by the
    // image rather than by dim.
    if (h_sub == 0 || w_sub == 0 || as_ssize(hwc[2]) == 0) return out;
    Py_ssize_t idx = 0;
    for (Py_ssize_t j = 0; j < dim; ++j) {
        for (Py_ssize_t i = 0; i < dim; ++i) {
            nb::object block = image[nb::make_tuple(nb::slice(j, h, dim), nb::slice(i, w, dim))];
            out[nb::int_(idx)] = block.attr("transpose")(2, 0, 1);
            ++idx;
        }
    }
    return out;
}

// What the accumulation changes must be device arrays that take it in place: a
// Python number or a host array would be rebound or refused halfway, after `acc` had
// already been changed.
void require_accumulator(const Call &c, nb::handle array, const char *what, const char *kinds) {
    bool ok = is_device_array(c, array);
    if (ok) {
        const std::string kind = nb::cast<std::string>(array.attr("dtype").attr("kind"));
        ok = kind.size() == 1 && std::string(kinds).find(kind[0]) != std::string::npos;
    }
    if (!ok) {
        nb::object dtype = nb::getattr(array, "dtype", nb::none());
        raise(PyExc_TypeError, "%s() needs %s to be a device array it can add to in place, got %.200s of dtype %S",
              c.function_name(), what, tp_name(array), dtype.ptr());
    }
}

nb::object pixelshift_fuse(Call &c) {
    nb::object cp = c.global("cp");
    nb::handle preds = c[0], acc = c[1], hits = c[2];
    nb::object count_obj = preds.attr("shape")[0];
    const Py_ssize_t count = as_ssize(count_obj);
    if (count == 0) return nb::none();
    const Py_ssize_t start_idx = int_argument(c, c[3], "start_idx"), dim = int_argument(c, c[4], "dim");
    if (dim < 1) raise_text(PyExc_ValueError, nb::str("dim must be \u2265 1"));
    // Numbers past the grid would silently fold onto other offsets. Counted so that no
    // sum or product can overflow: a grid past the largest index holds every number.
    Py_ssize_t cells = 0;
    if (__builtin_mul_overflow(dim, dim, &cells)) cells = PY_SSIZE_T_MAX;
    if (start_idx < 0 || count > cells || start_idx > cells - count) {
        nb::object first = nb::int_(start_idx);
        raise_text(PyExc_ValueError,
                   nb::str("{}() sub-image numbers {} to {} lie outside 0 to {} for dim={}")
                       .attr("format")(c.function_name(), first, first + nb::int_(count - 1),
                                       nb::int_(dim) * nb::int_(dim) - nb::int_(1), dim));
    }
    require_accumulator(c, acc, "acc", "fc");
    require_accumulator(c, hits, "hits", "iufc");

    nb::object repeat = cp.attr("repeat"), roll = cp.attr("roll");
    nb::object float32 = cp.attr("float32");
    nb::object acc_obj = nb::borrow(acc), hits_obj = nb::borrow(hits);
    for (Py_ssize_t k = 0; k < count; ++k) {
        const Py_ssize_t idx = start_idx + k;
        const Py_ssize_t j = idx / dim, i = idx % dim;
        nb::object up = repeat(preds[nb::int_(k)], dim, nb::arg("axis") = 1);
        up = repeat(up, dim, nb::arg("axis") = 2);
        up = roll(up, nb::make_tuple(j, i), nb::arg("axis") = nb::make_tuple(1, 2));
        acc_obj += up.attr("astype")(float32, nb::arg("copy") = false);
        hits_obj += nb::int_(1);
    }
    return nb::none();
}

void exec(Module &m) {
    m.from_import("typing", {"Literal"});
    m.bind_device();
    m.from_import("..color.bgr", {"bgr_to_rgb", "rgb_to_bgr"});
    m.from_import("..transform.resize", {"INTER_AUTO", "resize"});
    m.from_import("..utils.dtypes", {"to_float32"});
    m.set("Layout", m.get("Literal")[nb::make_tuple("HW", "HWC", "CHW", "NHWC", "NCHW", "ambiguous", "unsupported")]);

    const Param scalefactor = Param("scalefactor", T::FloatOrNone, none()).annotated("float | None");
    const Param size = Param("size", T::Any, none()).annotated("int | tuple[int, int] | None");
    const Param mean = Param("mean", T::Any, none()).annotated("float | tuple[float, float, float] | None");
    const Param swap_rb = Param("swap_rb", T::Bool, nb::bool_(true)).annotated("bool");

    m.def("guess_image_layout", guess_image_layout, {Param("image").annotated("cp.ndarray")}, guess_doc, "Layout");
    m.def("batch_to_images", batch_to_images,
          {Param("batch").annotated("cp.ndarray"), scalefactor, mean, swap_rb,
           Param("layout", T::Any, nb::str("NCHW")).annotated("Layout")},
          batch_to_images_doc, "list[cp.ndarray]");
    const Param layout = Param("layout", T::Any, nb::str("HWC")).annotated("Layout");
    m.def("images_to_batch", images_to_batch,
          {Param("images").annotated("cp.ndarray | list[cp.ndarray]"), scalefactor, size, mean, swap_rb, layout},
          images_to_batch_doc, "cp.ndarray");
    m.def("image_to_batch", image_to_batch,
          {Param("image").annotated("cp.ndarray"), scalefactor, size, mean, swap_rb, layout}, image_to_batch_doc,
          "cp.ndarray");
    m.def("image_to_batch_pixelshift", image_to_batch_pixelshift,
          {Param("image").annotated("cp.ndarray"), Param("dim", T::Int, nb::int_(4)).annotated("int"), scalefactor,
           mean, swap_rb},
          pixelshift_doc, "cp.ndarray");
    m.def("pixelshift_fuse", pixelshift_fuse,
          {Param("preds").annotated("cp.ndarray"), Param("acc").annotated("cp.ndarray"),
           Param("hits").annotated("cp.ndarray"), Param("start_idx", T::Int).annotated("int"),
           Param("dim", T::Int).annotated("int")},
          fuse_doc, "None");
}

}  // namespace

KORBANE_MODULE(batchform, exec)
