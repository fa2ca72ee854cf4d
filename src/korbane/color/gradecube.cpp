// 3D LUT grading of RGB device images: each pixel's colour is looked up in an
// (N, N, N, 3) LUT (axis 0 red, 1 green, 2 blue) and interpolated between the
// cells around it, trilinearly (eight cells) or tetrahedrally (four cells).
#include "korbane/core.hpp"

using namespace korbane;

KORBANE_KERNEL(lut_trilinear_kernel);
KORBANE_KERNEL(lut_tetrahedral_kernel);

namespace {

const char *const gradecube_doc =
    "Apply a 3D LUT to an image with trilinear interpolation.\n\n"
    "Parameters\n"
    "----------\n"
    "image : cp.ndarray\n"
    "    Input image. Shape 3D array (height, width, 3) in RGB format.\n"
    "lut : cp.ndarray\n"
    "    3D LUT. Shape 3D array (N, N, N, 3) in RGB format.\n"
    "interpolation : int\n"
    "    Interpolation method. 0 for trilinear, 1 for tetrahedral.\n\n"
    "Returns\n"
    "-------\n"
    "cp.ndarray\n"
    "    Output image. Shape 3D array (height, width, 3) in RGB format.\n\n"
    "The image is converted to float32 first; values from 0 to 1 span the LUT's input\n"
    "range. The LUT must be a float32 device array of shape (N, N, N, 3) with N >= 2.";

constexpr Py_ssize_t kBlock = 32;


// The image as the kernels read it: (height, width, 3), checked from the shape of
// its memory (before it is converted, and again as converted).
void check_image_shape(const Call &c, const std::vector<Py_ssize_t> &shape) {
    const Py_ssize_t channels = unpack_shape(shape, 3)[2];
    if (channels != 3)
        raise(PyExc_ValueError, "%s() needs an (height, width, 3) RGB image, got %zd channels", c.function_name(),
              channels);
}

// The LUT as both kernels read it: a float32 (N, N, N, 3) device array whose cells
// hold RGB triples. Anything else would make a kernel read outside it or in another
// layout, so it is refused here; returns N.
Py_ssize_t check_lut_shape(const Call &c, const std::vector<Py_ssize_t> &shape) {
    const bool ok = shape.size() == 4 && shape[0] >= 2 && shape[1] == shape[0] && shape[2] == shape[0] &&
                    shape[3] == 3;
    if (!ok) {
        nb::list sides;
        for (Py_ssize_t side : shape) sides.append(nb::int_(side));
        raise(PyExc_ValueError, "%s() needs lut of shape (N, N, N, 3) with N >= 2, got shape %S", c.function_name(),
              nb::tuple(sides).ptr());
    }
    return shape[0];
}

// Whether argument 2 asks for trilinear (0) or tetrahedral (1) interpolation; any other
// mode would leave the output unwritten, so it is refused.
bool trilinear_mode(const Call &c) {
    nb::handle interpolation = c[2];
    const bool trilinear = interpolation.equal(nb::int_(0));
    if (!trilinear && !interpolation.equal(nb::int_(1)))
        raise(PyExc_ValueError, "%s() interpolation must be 0 (trilinear) or 1 (tetrahedral), got %S",
              c.function_name(), interpolation.ptr());
    return trilinear;
}

nb::object gradecube(Call &c) {
    const bool trilinear = trilinear_mode(c);

    // Every limit is checked from the shapes before the image is converted.
    const std::vector<Py_ssize_t> image_shape = device_shape(c, c[0], nullptr, "image");
    check_image_shape(c, image_shape);
    check_lut_shape(c, device_shape(c, c[1], "float32", "lut"));
    require_grid_rows(c, image_shape[0], kBlock);

    // The kernels read the image and the LUT as dense arrays; strided views are copied once.
    const KernelArray image = kernel_array(c, c.global("to_float32")(c[0]), "float32", "image");
    if (image.shape != image_shape)
        raise(PyExc_ValueError, "%s(): to_float32 gave an array of another shape", c.function_name());
    const KernelArray lut = kernel_array(c, c[1], "float32", "lut");
    const Py_ssize_t n = check_lut_shape(c, lut.shape);
    // Every element is written by the kernel, so the output needs no clearing.
    const KernelArray result = kernel_output(c, image.shape, "float32", "the output");
    if (image.empty()) return result.array;

    const Py_ssize_t height = image[0], width = image[1];
    nb::tuple grid_size = grid_2d(c, width, height, kBlock, kBlock);
    nb::tuple block_size = nb::make_tuple(kBlock, kBlock);
    if (trilinear) {
        nb::object lut_flat = lut.array.attr("reshape")(-1);
        c.global("lut_trilinear_kernel")(grid_size, block_size,
                                         nb::make_tuple(image.array, lut_flat, result.array, height, width, n));
    } else {
        c.global("lut_tetrahedral_kernel")(
            grid_size, block_size, nb::make_tuple(image.array, result.array, lut.array, height, width, n, n * n));
    }
    return result.array;
}

// ---------------------------------------------------------------- array-arithmetic twin

const char *const gradecube_cp_doc =
    "Apply a 3D LUT to an image with trilinear interpolation.\n\n"
    "The same grading as gradecube, by whole-image array operations instead of a kernel.\n\n"
    "Parameters\n"
    "----------\n"
    "image : cp.ndarray\n"
    "    Input image. The shape is (height, width, 3). dtype is float32.\n"
    "lut : cp.ndarray\n"
    "    Input LUT. The shape is (N, N, N, 3). dtype is float32.\n"
    "interpolation : int, optional\n"
    "    The interpolation method to use. by default 0, options are: 0 for trilinear, 1 for tetrahedral.\n\n"
    "Returns\n"
    "-------\n"
    "result : cp.ndarray\n"
    "    Output image. The shape is (height, width, 3). dtype is float32.\n\n"
    "Trilinear grading treats values outside 0..1 as gradecube does: the cell is that of the\n"
    "nearest edge and the value extrapolates from it (NaN stays NaN). Tetrahedral grading holds\n"
    "values to 0..1, NaN as 0. No value ever reads a cell other than its own or an edge cell.\n"
    "A failure prints one line, \"Error gradecube: ...\", and is raised again.";

// The LUT's shape as both modes index it: N is read from the first axis and used for
// all three, so the other two must agree; a smaller LUT would be indexed out of range,
// which array indexing wraps around instead of refusing.
Py_ssize_t lut_size(const Call &c, nb::handle lut) {
    std::vector<Py_ssize_t> shape;
    for (nb::handle side : shape_tuple(lut)) shape.push_back(as_ssize(side));
    return check_lut_shape(c, shape);
}

// Channel k of an (H, W, C) array, as an (H, W) view.
nb::object channel(nb::handle array, int k) { return array[nb::make_tuple(nb::ellipsis(), k)]; }
// The same channel as an (H, W, 1) view, to weight whole RGB cells.
nb::object channel_column(nb::handle array, int k) {
    return array[nb::make_tuple(nb::ellipsis(), nb::slice(k, k + 1, 1))];
}
// The LUT as a list of N^3 cells, and the number of each pixel's cell in it: one
// index array per gather instead of three.
nb::object cell_list(nb::handle lut) { return lut.attr("reshape")(-1, lut.attr("shape")[3]); }
nb::object cell_number(nb::handle r, nb::handle g, nb::handle b, Py_ssize_t n) {
    // 64-bit: large LUTs have more cells than a 32-bit index counts.
    nb::object number = r.attr("astype")("int64") * nb::int_(n);
    number += g;
    number *= nb::int_(n);
    number += b;
    return number;
}
// The cells (H, W, 3) at the given cell numbers.
nb::object cells(nb::handle list, nb::handle number) { return list[number]; }
nb::object gt(nb::handle a, nb::handle b) { return a.attr("__gt__")(b); }

// Trilinear: the lower corner of each pixel's cell is held to 0..N-2 in float before
// it becomes an index (so NaN, infinities and values outside 0..1 never address a
// wrapped cell), the fractions are left free, and the eight corners are blended along
// red, then green, then blue, in double precision.
void trilinear(const Call &c, nb::handle image_rgb, nb::handle lut, Py_ssize_t n, nb::object &result) {
    nb::object cp = c.global("cp");
    nb::object scaled_image_rgb = image_rgb * nb::int_(n - 1);
    nb::object held = cp.attr("fmin")(cp.attr("fmax")(cp.attr("floor")(scaled_image_rgb), 0), n - 2);
    nb::object index_low = held.attr("astype")(cp.attr("int32"));
    nb::object fractional = scaled_image_rgb - index_low;

    nb::object t[3];
    for (int k = 0; k < 3; ++k) t[k] = channel_column(fractional, k);
    // The eight corners are the lower corner's cell number plus a fixed step.
    nb::object list = cell_list(lut);
    nb::object low = cell_number(channel(index_low, 0), channel(index_low, 1), channel(index_low, 2), n);
    auto corner = [&](int r, int g, int b) { return cells(list, low + nb::int_((r * n + g) * n + b)); };
    nb::object one = nb::int_(1);
    nb::object val000 = corner(0, 0, 0), val001 = corner(0, 0, 1), val010 = corner(0, 1, 0), val011 = corner(0, 1, 1);
    nb::object val100 = corner(1, 0, 0), val101 = corner(1, 0, 1), val110 = corner(1, 1, 0), val111 = corner(1, 1, 1);
    nb::object val00 = val000 * (one - t[0]) + val100 * t[0];
    nb::object val01 = val001 * (one - t[0]) + val101 * t[0];
    nb::object val10 = val010 * (one - t[0]) + val110 * t[0];
    nb::object val11 = val011 * (one - t[0]) + val111 * t[0];
    nb::object val0 = val00 * (one - t[1]) + val10 * t[1];
    nb::object val1 = val01 * (one - t[1]) + val11 * t[1];
    nb::object final_val = val0 * (one - t[2]) + val1 * t[2];
    result[nb::make_tuple(nb::ellipsis(), nb::slice(0, 3, 1))] = final_val;
}

// Tetrahedral: each pixel's cell is split into six tetrahedra; the one holding the
// pixel runs from the floor corner to the ceiling corner one axis at a time, the axis
// with the largest fraction first (ties go as in gradecube). Values are held to
// 0..1 (just below the last cell) in float first, NaN to 0. Whole-image selections
// replace a walk over the pixels, with the same weights and corners.
void tetrahedral(const Call &c, nb::handle image_rgb, nb::handle lut, Py_ssize_t n, nb::object &result) {
    nb::object cp = c.global("cp");
    nb::object where = cp.attr("where");
    const double bound = (double)(n - 1) - 0.00001;
    nb::object scaled_image_rgb =
        cp.attr("fmin")(cp.attr("fmax")(image_rgb * nb::int_(n - 1), 0), cp.attr("float32")(bound));
    nb::object index_floor = cp.attr("floor")(scaled_image_rgb).attr("astype")(cp.attr("int32"));
    nb::object index_ceil = cp.attr("ceil")(scaled_image_rgb).attr("astype")(cp.attr("int32"));
    nb::object weights = scaled_image_rgb - index_floor;

    nb::object fx = channel(weights, 0), fy = channel(weights, 1), fz = channel(weights, 2);
    nb::object x_over_y = gt(fx, fy), y_over_z = gt(fy, fz), x_over_z = gt(fx, fz);
    nb::object z_over_y = gt(fz, fy), z_over_x = gt(fz, fx);
    // The six cases, tested in this order as nested strict comparisons.
    nb::object case1 = x_over_y & y_over_z;
    nb::object case2 = x_over_y & ~y_over_z & x_over_z;
    nb::object case3 = x_over_y & ~y_over_z & ~x_over_z;
    nb::object case4 = ~x_over_y & z_over_y;
    nb::object case5 = ~x_over_y & ~z_over_y & z_over_x;
    nb::object case6 = ~x_over_y & ~z_over_y & ~z_over_x;
    // Which axes are raised at the second corner (the first axis of the path) and at
    // the third (the first two axes): x, y, z then x, y, z.
    nb::object first[3] = {case1 | case2, case5 | case6, case3 | case4};
    nb::object first_two[3] = {case1 | case2 | case3 | case6, case1 | case4 | case5 | case6,
                               case2 | case3 | case4 | case5};
    nb::object f_first = where(first[0], fx, where(first[1], fy, fz));
    nb::object f_second = where(first_two[0] & ~first[0], fx, where(first_two[1] & ~first[1], fy, fz));
    nb::object f_third = where(~first_two[0], fx, where(~first_two[1], fy, fz));
    nb::object one = nb::int_(1);
    nb::object w0 = one - f_first, w1 = f_first - f_second, w2 = f_second - f_third, w3 = f_third;

    nb::object lo[3], hi[3], a[3], b[3];
    for (int k = 0; k < 3; ++k) {
        lo[k] = channel(index_floor, k);
        hi[k] = channel(index_ceil, k);
        a[k] = where(first[k], hi[k], lo[k]);
        b[k] = where(first_two[k], hi[k], lo[k]);
    }
    nb::object add_axis = nb::make_tuple(nb::ellipsis(), nb::none());
    nb::object list = cell_list(lut);
    nb::object c000 = cells(list, cell_number(lo[0], lo[1], lo[2], n));
    nb::object cA = cells(list, cell_number(a[0], a[1], a[2], n));
    nb::object cB = cells(list, cell_number(b[0], b[1], b[2], n));
    nb::object c111 = cells(list, cell_number(hi[0], hi[1], hi[2], n));
    result[nb::ellipsis()] =
        w0[add_axis] * c000 + w1[add_axis] * cA + w2[add_axis] * cB + w3[add_axis] * c111;
}

nb::object gradecube_cp_steps(const Call &c, bool use_trilinear) {
    nb::object image_rgb = c.global("to_float32")(c[0]);
    std::vector<nb::object> dims = unpack(image_rgb.attr("shape"), 3);
    nb::object result = c.global("cp").attr("zeros_like")(image_rgb);
    const Py_ssize_t n = lut_size(c, c[1]);
    if (use_trilinear) {
        trilinear(c, image_rgb, c[1], n, result);
    } else if (as_ssize(dims[0]) > 0 && as_ssize(dims[1]) > 0) {
        // One RGB triple per pixel, as the tetrahedra are built from three fractions.
        unpack(nb::borrow((PyObject *)&PyRange_Type)(dims[2]), 3);
        tetrahedral(c, image_rgb, c[1], n, result);
    }
    return result;
}

nb::object gradecube_cp(Call &c) {
    const bool trilinear = trilinear_mode(c);
    try {
        return gradecube_cp_steps(c, trilinear);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_Exception)) {
            nb::object text = nb::str(e.value());
            py_print(nb::str("Error gradecube: {}").attr("format")(text));
        }
        throw;
    }
}

void exec(Module &m) {
    m.bind_device();
    m.from_import("..utils.dtypes", {"to_float32"});
    m.def("gradecube", gradecube,
          {Param("image").annotated("cp.ndarray"), Param("lut").annotated("cp.ndarray"),
           Param("interpolation", T::Int, nb::int_(0)).annotated("int")},
          gradecube_doc, "cp.ndarray");
    m.kernel(KORBANE_KERNEL_ENTRY(lut_trilinear_kernel));
    m.kernel(KORBANE_KERNEL_ENTRY(lut_tetrahedral_kernel));
    m.def("gradecube_cp", gradecube_cp,
          {Param("image").annotated("cp.ndarray"), Param("lut").annotated("cp.ndarray"),
           Param("interpolation", T::Int, nb::int_(0)).annotated("int")},
          gradecube_cp_doc, "cp.ndarray");
}

}  // namespace

KORBANE_MODULE(gradecube, exec)
