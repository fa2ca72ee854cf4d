// Affine warps of device images, inverse affine matrices, and aligned face crops
// from five keypoints.
//
// The warp launches one resampling kernel of the interpolation modules over the
// output; each output pixel samples the source where the inverse matrix carries it.
// The kernels read a dense (H, W, 3) float32 image and six float32 coefficients and
// trust both, so everything they are handed is established here first.
#include <cmath>
#include <cfloat>

#include "korbane/core.hpp"

using namespace korbane;

namespace {

constexpr Py_ssize_t kBlock = 16;

const char *const affine_transform_doc =
    "Warp an image by an affine matrix on the device.\n\n"
    "src: an (H, W, 3) device array (cp.ndarray); other element types go through to_float32.\n"
    "M: the forward matrix, (2, 3) or (3, 3) (only the first two rows count), NumPy or CuPy: it\n"
    "    carries source pixel (x, y) to (M[0,0] x + M[0,1] y + M[0,2], M[1,0] x + M[1,1] y + M[1,2]).\n"
    "dsize: (height, width) of the output, as a tuple of two ints.\n"
    "flags: an interpolation code; INTER_AUTO picks Mitchell when the matrix enlarges along either\n"
    "    source axis and area averaging otherwise.\n\n"
    "Returns a new float32 (height, width, 3) device array; pixels whose source lies outside the\n"
    "image are 0. Values are not clipped.";

const char *const get_inverse_matrix_doc =
    "Invert a (2, 3) or (3, 3) affine matrix (NumPy or CuPy); only its first two rows count.\n\n"
    "Returns the (2, 3) inverse in the array library of M.";

const char *const crop_from_kps_doc =
    "Crop an aligned square face of side `size` from a frame, given five keypoints.\n\n"
    "image: the (H, W, 3) device frame, as affine_transform takes it.\n"
    "kps: (5, 2) pixel coordinates (x, y) of the left eye, right eye, nose tip, left and right\n"
    "    mouth corners.\n"
    "size: the side of the crop in pixels.\n\n"
    "Returns (crop, M): the float32 (size, size, 3) crop and the (2, 3) float64 similarity matrix\n"
    "that carries frame coordinates to crop coordinates.";

nb::object all_slice() { return nb::slice(nb::none(), nb::none(), nb::none()); }

bool greater(nb::handle a, double b) { return nb::borrow(a) > nb::float_(b); }

// M[:2, :] when M has three rows, else M itself.
nb::object two_rows(nb::handle M) {
    if (M.attr("shape")[0].equal(nb::int_(3)))
        return M[nb::make_tuple(nb::slice(nb::none(), nb::int_(2), nb::none()), all_slice())];
    return nb::borrow(M);
}

// An output side from dsize: an int, or a NumPy integer taken as one. A bool is
// refused: it would reach the kernel as a one-byte value.
Py_ssize_t size_item(const Call &c, nb::handle value) {
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
        raise(PyExc_TypeError, "%s() takes dsize as (height, width) ints, got %.200s", c.function_name(),
              tp_name(value));
    return int_argument(c, value, "an item of dsize");
}

// Refuses a forward matrix that cannot be inverted into finite coefficients. The
// library's inverse decides nothing here: NumPy raises on a singular matrix, CuPy
// on a GPU returns whatever its factorisation gave.
void check_forward_matrix(const Call &c, nb::handle M) {
    nb::object np = c.global("np");
    nb::object host;
    if (is_device_array(c, M)) host = c.global("cp").attr("asnumpy")(M);
    else if (is_instance(M, np.attr("ndarray"))) host = nb::borrow(M);
    else return;  // get_inverse_matrix names the type
    host = np.attr("asarray")(host, nb::arg("dtype") = np.attr("float64"));
    if (!shape_tuple(host).equal(nb::make_tuple(2, 3))) return;  // the library's own error follows
    double m[6];
    for (size_t i = 0; i < 6; ++i) m[i] = nb::cast<double>(host[nb::make_tuple(i / 3, i % 3)]);
    for (double v : m)
        if (!std::isfinite(v)) raise(PyExc_ValueError, "%s(): the matrix M has non-finite entries", c.function_name());
    // Singular, or so close to it that the determinant is lost in the rounding of its products.
    const double ad = m[0] * m[4], bc = m[1] * m[3];
    const double det = ad - bc;
    if (!(std::fabs(det) > 8 * DBL_EPSILON * (std::fabs(ad) + std::fabs(bc))))
        raise(PyExc_ValueError, "%s(): the matrix M is singular and cannot be inverted", c.function_name());
}

nb::object get_inverse_matrix(Call &c) {
    nb::object M = two_rows(c[0]);
    nb::object np = c.global("np"), cp = c.global("cp");
    nb::object lib;
    if (is_instance(M, np.attr("ndarray"))) lib = np;
    else if (is_instance(M, cp.attr("ndarray"))) lib = cp;
    else raise(PyExc_ValueError, "Unsupported type: %U", nb::str(M.type()).ptr());
    nb::object last_row = lib.attr("array")(nb::make_tuple(nb::make_tuple(0, 0, 1)), nb::arg("dtype") = M.attr("dtype"));
    nb::object M_3x3 = lib.attr("concatenate")(nb::make_tuple(M, last_row), nb::arg("axis") = 0);
    nb::object inverse_M = lib.attr("linalg").attr("inv")(M_3x3);
    return inverse_M[nb::make_tuple(nb::slice(nb::none(), nb::int_(2), nb::none()), all_slice())];
}

struct Mode {
    const char *constant, *kernel;
    enum { None, BC, Window } extra;
    double b, c;
    int a;
};

const Mode modes[] = {
    {"INTER_LINEAR", "bilinear_affine_kernel", Mode::None, 0, 0, 0},
    {"INTER_NEAREST", "nearest_affine_kernel", Mode::None, 0, 0, 0},
    {"INTER_AREA", "area_affine_kernel", Mode::None, 0, 0, 0},
    {"INTER_CUBIC", "bicubic_affine_kernel", Mode::None, 0, 0, 0},
    {"INTER_MITCHELL", "mitchell_affine_kernel", Mode::BC, 1.0 / 3.0, 1.0 / 3.0, 0},
    {"INTER_CATMULL_ROM", "mitchell_affine_kernel", Mode::BC, 0.0, 0.5, 0},
    {"INTER_B_SPLINE", "mitchell_affine_kernel", Mode::BC, 1.0, 0.0, 0},
    {"INTER_LANCZOS2", "lanczos_affine_kernel", Mode::Window, 0, 0, 2},
    {"INTER_LANCZOS3", "lanczos_affine_kernel", Mode::Window, 0, 0, 3},
    {"INTER_LANCZOS4", "lanczos_affine_kernel", Mode::Window, 0, 0, 4},
};

nb::object affine_transform(Call &c) {
    nb::object cp = c.global("cp");
    nb::handle src = c[0];
    nb::object M = two_rows(c[1]);
    nb::handle dsize = c[2];

    nb::object mode = nb::borrow(c[3]);
    if (mode.equal(c.global("INTER_AUTO"))) {
        // The lengths of the matrix's columns: how far one source step lands.
        nb::object sqrt = cp.attr("sqrt");
        auto entry = [&](int i, int j) { return M[nb::make_tuple(i, j)]; };
        nb::object scale_x = sqrt(entry(0, 0) * entry(0, 0) + entry(1, 0) * entry(1, 0));
        nb::object scale_y = sqrt(entry(0, 1) * entry(0, 1) + entry(1, 1) * entry(1, 1));
        const bool enlarges = greater(scale_x, 1.0) || greater(scale_y, 1.0);
        mode = c.global(enlarges ? "INTER_MITCHELL" : "INTER_AREA");
    }

    std::vector<nb::object> hw = unpack(dsize, 2);
    const Py_ssize_t dst_h = size_item(c, hw[0]), dst_w = size_item(c, hw[1]);
    const std::vector<Py_ssize_t> out_shape{dst_h, dst_w, 3};
    require_kernel_sizes(c, out_shape, "the output");
    // An empty output launches nothing, so only a non-empty one must fit the grid.
    if (dst_h != 0 && dst_w != 0) require_grid_rows(c, dst_h, kBlock);

    // The kernels read three channels of one image; anything else is refused rather
    // than read out of bounds. Limits are checked before any conversion.
    const std::vector<Py_ssize_t> src_shape = device_shape(c, src, nullptr, "src");
    require_image_shape(c, src_shape, 3, "src");

    check_forward_matrix(c, M);
    nb::object inv_M = c.global("get_inverse_matrix")(M);
    const KernelArray inv_M_flat =
        kernel_array(c, cp.attr("asarray")(inv_M, nb::arg("dtype") = cp.attr("float32")).attr("ravel")(),
                     "float32", "the inverse matrix");
    if (inv_M_flat.shape != std::vector<Py_ssize_t>{6})
        raise(PyExc_ValueError, "%s(): the inverse matrix must hold 6 values, got shape %U", c.function_name(),
              nb::str(shape_tuple(inv_M_flat.array)).ptr());
    if (!truthy(cp.attr("all")(cp.attr("isfinite")(inv_M_flat.array))))
        raise(PyExc_ValueError, "%s(): the inverse of M is not finite in float32", c.function_name());

    const Mode *row = nullptr;
    for (const Mode &candidate : modes)
        if (mode.equal(c.global(candidate.constant))) {
            row = &candidate;
            break;
        }
    if (!row) raise(PyExc_ValueError, "Unsupported interpolation: %U", nb::str(mode).ptr());

    // Pixels the kernels find outside the source stay black.
    nb::object output_image = cp.attr("zeros")(nb::make_tuple(dst_h, dst_w, 3), nb::arg("dtype") = cp.attr("float32"));
    if (element_count({dst_h, dst_w}) == 0 || element_count({src_shape[0], src_shape[1]}) == 0) return output_image;

    nb::object image = nb::borrow(src);
    if (!src.attr("dtype").equal(cp.attr("float32"))) image = c.global("to_float32")(src);
    const KernelArray in = kernel_array(c, image, "float32", "src");
    require_image_shape(c, in.shape, 3, "src");
    // The kernels write every element of (dst_h, dst_w, 3) into what `zeros` gave: its
    // memory must hold them, as kernel_output makes sure of its own arrays.
    const KernelArray out = kernel_array(c, output_image, "float32", "the output image");
    if (out.shape != std::vector<Py_ssize_t>{dst_h, dst_w, 3})
        raise(PyExc_ValueError, "%s(): cp.zeros gave the output image shape %U, not %U", c.function_name(),
              nb::str(shape_tuple(out.array)).ptr(), nb::str(nb::make_tuple(dst_h, dst_w, 3)).ptr());
    output_image = out.array;

    nb::list args;
    for (nb::handle a : {in.array, output_image, inv_M_flat.array}) args.append(a);
    for (Py_ssize_t v : {in[0], in[1], dst_h, dst_w}) args.append(nb::int_(v));
    if (row->extra == Mode::BC) {
        args.append(cp.attr("float32")(row->b));
        args.append(cp.attr("float32")(row->c));
    } else if (row->extra == Mode::Window) {
        args.append(nb::int_(row->a));
    }
    c.global(row->kernel)(grid_2d(c, dst_w, dst_h, kBlock, kBlock), nb::make_tuple(kBlock, kBlock, 1),
                          nb::tuple(args));
    return output_image;
}

// The five-point face template of a 112 x 112 crop: eyes, nose tip, mouth corners.
const double face_template[5][2] = {
    {38.2946, 51.6963}, {73.5318, 51.5014}, {56.0252, 71.7366}, {41.5493, 92.3655}, {70.7299, 92.2041},
};

nb::object crop_from_kps(Call &c) {
    nb::object cp = c.global("cp");
    nb::handle image = c[0];
    const Py_ssize_t size = int_argument(c, c[2], "size");
    if (size <= 0) raise(PyExc_ValueError, "%s() needs a positive size, got %zd", c.function_name(), size);
    // Keypoints from a detector often come as NumPy arrays; the fit runs on the device.
    nb::object kps = is_device_array(c, c[1]) ? nb::borrow(c[1]) : cp.attr("asarray")(c[1]);

    nb::list points;
    for (const auto &p : face_template) points.append(nb::make_tuple(p[0], p[1]));
    nb::object dst = cp.attr("array")(points, nb::arg("dtype") = cp.attr("float32"));

    // Multiples of 112 fill the crop with the template; other sizes frame it as a
    // 112-wide face centred in 128 template pixels.
    double ratio;
    long diff_x;
    if (size % 112 == 0) {
        ratio = (double)size / 112.0;
        diff_x = 0;
    } else {
        ratio = (double)size / 128.0;
        diff_x = (long)(8.0 * ratio);
    }
    dst = dst * nb::float_(ratio);
    nb::object x_column = nb::make_tuple(all_slice(), 0);
    nb::object shifted = dst[x_column];
    shifted += nb::int_(diff_x);
    dst[x_column] = shifted;

    nb::object mean = cp.attr("mean"), dot = cp.attr("dot"), linalg = cp.attr("linalg");
    nb::object src_mean = mean(kps, nb::arg("axis") = 0);
    nb::object dst_mean = mean(dst, nb::arg("axis") = 0);
    nb::object src_centered = kps - src_mean;
    nb::object dst_centered = dst - dst_mean;
    nb::object src_dists = linalg.attr("norm")(src_centered, nb::arg("axis") = 1);
    nb::object dst_dists = linalg.attr("norm")(dst_centered, nb::arg("axis") = 1);
    // The ratio of the spreads about the centroids (not a least-squares scale).
    nb::object scale = dst_dists.attr("sum")() / src_dists.attr("sum")();
    const double scale_value = nb::cast<double>(nb::float_(scale));
    if (!std::isfinite(scale_value) || scale_value <= 0.0)
        raise(PyExc_ValueError, "%s() cannot fit keypoints that all coincide or are not finite", c.function_name());

    nb::object H = dot(dst_centered.attr("T"), src_centered);
    nb::object usv = linalg.attr("svd")(H);
    nb::object U = usv[0], VT = usv[2];
    nb::object R = dot(U, VT);
    // A similarity never mirrors: flip the last singular direction instead.
    if (linalg.attr("det")(R) < nb::int_(0)) {
        nb::object last = nb::make_tuple(all_slice(), -1);
        nb::object flipped = U[last];
        flipped *= nb::int_(-1);
        U[last] = flipped;
        R = dot(U, VT);
    }
    nb::object T = dst_mean - scale * dot(R, src_mean);

    nb::object M = cp.attr("zeros")(nb::make_tuple(2, 3));
    nb::object first_two = nb::slice(nb::int_(0), nb::int_(2), nb::none());
    M[nb::make_tuple(first_two, first_two)] = scale * R;
    M[nb::make_tuple(all_slice(), 2)] = T;

    nb::object cropped_image = c.global("affine_transform")(image, M, nb::make_tuple(size, size));
    return nb::make_tuple(cropped_image, M);
}

void exec(Module &m) {
    m.bind_device();
    m.set("np", m.import("numpy"));
    m.from_import(".interporation.area", {"area_affine_kernel"});
    m.from_import(".interporation.bicubic", {"bicubic_affine_kernel"});
    m.from_import(".interporation.bilinear", {"bilinear_affine_kernel"});
    m.from_import(".interporation.lanczos", {"lanczos_affine_kernel"});
    m.from_import(".interporation.mitchell", {"mitchell_affine_kernel"});
    m.from_import(".interporation.nearest", {"nearest_affine_kernel"});
    m.from_import(".schema", {"INTER_AREA", "INTER_AUTO", "INTER_B_SPLINE", "INTER_CATMULL_ROM", "INTER_CUBIC",
                              "INTER_LANCZOS2", "INTER_LANCZOS3", "INTER_LANCZOS4", "INTER_LINEAR",
                              "INTER_MITCHELL", "INTER_NEAREST"});
    m.from_import("..utils.dtypes", {"to_float32"});

    m.def("affine_transform", affine_transform,
          {Param("src").annotated("cp.ndarray"), Param("M").annotated("np.ndarray | cp.ndarray"),
           Param("dsize", T::Tuple).annotated("tuple[int, int]"),
           Param("flags", T::Int, expect_int(m.get("INTER_AUTO"))).annotated("int")},
          affine_transform_doc, "cp.ndarray");
    m.def("get_inverse_matrix", get_inverse_matrix, {Param("M").annotated("np.ndarray | cp.ndarray")},
          get_inverse_matrix_doc, "np.ndarray | cp.ndarray");
    m.def("crop_from_kps", crop_from_kps,
          {Param("image").annotated("cp.ndarray"), Param("kps").annotated("cp.ndarray"),
           Param("size", T::Int, nb::int_(512)).annotated("int")},
          crop_from_kps_doc, "tuple[cp.ndarray, cp.ndarray]");
}

}  // namespace

KORBANE_MODULE(affine, exec)
