// ACES colour management: ACES2065-1 (scene-linear, AP0 primaries) to and from
// ACEScg (linear, AP1), ACEScct (logarithmic over AP1) and display Rec.709.
//
// The matrix conversions are one product with a 3 x 3 matrix; ACEScct adds its
// piecewise curve. Display Rec.709 is reached through a pair of 3D LUTs sampled from
// the ACES 1.0 SDR video output transform (tools/make_aces_luts.py writes them) and a
// logarithmic shaper that spreads scene-linear values over the LUT's 0..1 input.
#include "korbane/core.hpp"

using namespace korbane;

namespace {

// ACEScct's curve.
constexpr double kCctLinearBreak = 0.0078125;
constexpr double kCctSlope = 10.5402377416545;
constexpr double kCctOffset = 0.0729055341958355;
constexpr double kCctLogOffset = 9.72;
constexpr double kCctLogScale = 17.52;
constexpr double kCctEncodedBreak = 0.155251141552511;
constexpr double kCctLargest = 65504.0;  // the largest finite half-float
constexpr double kCctEncodedSaturation = 1.4679963120447153;  // (log2(65504) + 9.72) / 17.52

// The shaper s = ln((x - c) / b) / a around the Rec.709 LUTs: approximately
// (log2(x) + 9.72) / 17.52, so scene values from b + c (s = 0) to about 222.9
// (s = 1) span the LUT's input range.
constexpr double kShaperA = 12.144;
constexpr double kShaperB = 0.001186;
const double kShaperC = -1.5 * 1e-8;

const char *const acescg_doc =
    "Convert an ACES2065-1 image (AP0 primaries, scene-linear) to ACEScg (AP1 primaries, linear).\n\n"
    "image: any array whose last axis holds R, G, B (an (H, W, 3) image, an (N, 3) list, a (3,) pixel),\n"
    "    taken as float32 (to_float32).\n\n"
    "Returns a float64 array of the same shape.";
const char *const aces2065_doc =
    "Convert an ACEScg image (AP1 primaries, linear) to ACES2065-1 (AP0 primaries, scene-linear).\n\n"
    "image: any array whose last axis holds R, G, B, taken as float32 (to_float32).\n\n"
    "Returns a float64 array of the same shape.";
const char *const to_acescct_doc =
    "Convert an ACES2065-1 image to ACEScct (the logarithmic grading encoding over AP1 primaries).\n\n"
    "image: any array whose last axis holds R, G, B, taken as float32 (to_float32).\n\n"
    "Returns a float64 array of the same shape: at or below AP1 0.0078125 the linear segment\n"
    "10.5402377416545 * v + 0.0729055341958355, above it (log2(v) + 9.72) / 17.52. NaN stays NaN\n"
    "(the matrix carries it into every channel of its pixel).";
const char *const from_acescct_doc =
    "Convert an ACEScct image to ACES2065-1.\n\n"
    "image: any array whose last axis holds R, G, B, taken as float32 (to_float32).\n\n"
    "Returns a float64 array of the same shape. Encoded values of 1.4679963120447153 and above\n"
    "decode to 65504 (the largest half-float) in AP1 before the AP1-to-AP0 matrix. NaN stays NaN\n"
    "(the matrix carries it into every channel of its pixel).";
const char *const scene_to_display_doc =
    "Scene to display, despite the name: ACES2065-1 in, display Rec.709 out.\n\n"
    "image: an (H, W, 3) scene-linear ACES2065-1 device image, taken as float32 (to_float32).\n"
    "tonemap: when true (the default), the image is first encoded with the logarithmic shaper\n"
    "    ln((x - c) / b) / a (a = 12.144, b = 0.001186, c = -1.5e-8), held to 0..1, so that scene\n"
    "    values from 0.001186 to about 222.9 span the LUT; darker values, negatives, -inf and NaN\n"
    "    give display black and brighter values and +inf the LUT's brightest cell. When false, the\n"
    "    image must already be shaper-encoded.\n\n"
    "Returns a float32 (H, W, 3) display-referred Rec.709 (BT.1886) image in 0..1: the ACES 1.0\n"
    "SDR video output transform, applied by the LUT rrt_lut (trilinear), then clipped to 0..1.";
const char *const display_to_scene_doc =
    "Display to scene, despite the name: display Rec.709 in, ACES2065-1 out.\n\n"
    "image: an (H, W, 3) display-referred Rec.709 (BT.1886) device image, taken as float32\n"
    "    (to_float32) and held to 0..1 (NaN as 0).\n"
    "tonemap: when true (the default), the inverse LUT's shaper-encoded output is decoded to\n"
    "    scene-linear values, exp(s * a) * b + c. When false, the shaper-encoded values are returned.\n\n"
    "Returns a float32 (H, W, 3) image clipped to 0..1: the inverse of the ACES 1.0 SDR video\n"
    "output transform, applied by the LUT inv_rrt_lut (trilinear). Scene values above 1 (display\n"
    "values near white) are clipped to 1.";

// The product of the image's last axis with matrix M (float64): M times each pixel's
// column vector, without copying M for its transpose.
nb::object apply_matrix(const Call &c, nb::handle image, const char *matrix) {
    return c.global("cp").attr("dot")(image, c.global(matrix).attr("T"));
}

nb::object aces2065_1_to_acescg(Call &c) {
    nb::object image = c.global("to_float32")(c[0]);
    return apply_matrix(c, image, "ap0_to_ap1_matrix");
}

nb::object acescg_to_aces2065_1(Call &c) {
    nb::object image = c.global("to_float32")(c[0]);
    return apply_matrix(c, image, "ap1_to_ap0_matrix");
}

nb::object aces2065_1_to_acescct(Call &c) {
    nb::object cp = c.global("cp");
    nb::object image = c.global("to_float32")(c[0]);
    nb::object ap1_image = apply_matrix(c, image, "ap0_to_ap1_matrix");
    nb::object linear = ap1_image * nb::float_(kCctSlope);
    linear += nb::float_(kCctOffset);
    // The logarithm only ever serves values above the break; holding the others at
    // the break spares the log of zero and negatives. NaN fails the test for the linear
    // segment and maximum passes it through, so it comes out of the logarithm as NaN.
    nb::object logarithmic = cp.attr("log2")(cp.attr("maximum")(ap1_image, nb::float_(kCctLinearBreak)));
    logarithmic += nb::float_(kCctLogOffset);
    logarithmic /= nb::float_(kCctLogScale);
    return cp.attr("where")(ap1_image.attr("__le__")(nb::float_(kCctLinearBreak)), linear, logarithmic);
}

nb::object acescct_to_aces2065_1(Call &c) {
    nb::object cp = c.global("cp");
    nb::object image = c.global("to_float32")(c[0]);
    nb::object linear = image - nb::float_(kCctOffset);
    linear /= nb::float_(kCctSlope);
    // The power only serves values below saturation; holding the others there spares
    // overflow to infinity (minimum passes NaN through).
    nb::object exponent = cp.attr("minimum")(image, nb::float_(kCctEncodedSaturation));
    exponent *= nb::float_(kCctLogScale);
    exponent -= nb::float_(kCctLogOffset);
    nb::object logarithmic = cp.attr("power")(nb::float_(2.0), exponent, nb::arg("out") = exponent);
    // Saturation is picked where a value reaches it rather than where a value falls short
    // of it: NaN fails every comparison, so it takes the power and comes out NaN instead
    // of 65504.
    nb::object where = cp.attr("where");
    nb::object ap1_image =
        where(image.attr("__le__")(nb::float_(kCctEncodedBreak)), linear,
              where(image.attr("__ge__")(nb::float_(kCctEncodedSaturation)), nb::float_(kCctLargest), logarithmic));
    return apply_matrix(c, ap1_image, "ap1_to_ap0_matrix");
}

// Holds `array` (our own) to [low, high] in place; NaN becomes `low`.
void hold(const Call &c, nb::handle array, double low, double high) {
    nb::object cp = c.global("cp");
    cp.attr("fmax")(array, nb::float_(low), nb::arg("out") = array);
    cp.attr("fmin")(array, nb::float_(high), nb::arg("out") = array);
}

// The LUT kernel's size limits, checked from the caller's array before it is
// converted and shaped, which would be several times its size in float32 work.
void require_lut_limits(const Call &c, nb::handle image) {
    if (is_device_array(c, image)) device_shape(c, image, nullptr, "image");
}

nb::object rec709_to_aces2065_1(Call &c) {
    nb::object cp = c.global("cp");
    require_lut_limits(c, c[0]);
    nb::object image = c.global("to_float32")(c[0]);
    if (c.truth(1)) {
        // The shaper, with its input held at b + c (shaper value 0) or above: darker
        // values, negatives, -inf and NaN would have no logarithm, or one below the
        // LUT's range, and all of them are display black. The result is held to the
        // LUT's 0..1, so +inf and very bright values take its brightest cell.
        nb::object shaped = cp.attr("fmax")(image, nb::float_(kShaperB + kShaperC));
        shaped -= nb::float_(kShaperC);
        shaped /= nb::float_(kShaperB);
        cp.attr("log")(shaped, nb::arg("out") = shaped);
        shaped /= nb::float_(kShaperA);
        hold(c, shaped, 0.0, 1.0);
        image = shaped;
    }
    nb::object display = c.global("gradecube")(image, c.global("rrt_lut"));
    return cp.attr("clip")(display, 0, 1);
}

nb::object aces2065_1_to_rec709(Call &c) {
    nb::object cp = c.global("cp");
    require_lut_limits(c, c[0]);
    nb::object image = c.global("to_float32")(c[0]);
    // The inverse LUT covers display values 0..1; outside it the LUT would
    // extrapolate, and NaN would grade to NaN.
    nb::object display = cp.attr("fmax")(image, nb::float_(0.0));
    cp.attr("fmin")(display, nb::float_(1.0), nb::arg("out") = display);
    nb::object scene = c.global("gradecube")(display, c.global("inv_rrt_lut"));
    if (c.truth(1)) {
        scene *= nb::float_(kShaperA);
        cp.attr("exp")(scene, nb::arg("out") = scene);
        scene *= nb::float_(kShaperB);
        scene += nb::float_(kShaperC);
    }
    return cp.attr("clip")(scene, 0, 1);
}

nb::object matrix(nb::handle cp, std::initializer_list<std::initializer_list<double>> rows) {
    nb::list list;
    for (const auto &row : rows) {
        nb::list values;
        for (double v : row) values.append(nb::float_(v));
        list.append(values);
    }
    return cp.attr("array")(list);
}

void exec(Module &m) {
    nb::object os = m.import("os");
    m.set("os", os);
    m.bind_device();
    m.set("np", m.import("numpy"));
    m.from_import("..utils.dtypes", {"to_float32"});
    m.from_import(".gradecube", {"gradecube"});
    m.from_import(".cubeload", {"cubeload"});

    nb::object current_dir = os.attr("path").attr("dirname")(os.attr("path").attr("abspath")(m.get("__file__")));
    m.set("current_dir", current_dir);

    nb::object cp = m.get("cp");
    m.set("ap0_to_ap1_matrix", matrix(cp, {{1.4514393161, -0.2365107469, -0.2149285693},
                                           {-0.0765537734, 1.1762296998, -0.0996759264},
                                           {0.0083161484, -0.0060324498, 0.9977163014}}));
    m.set("ap1_to_ap0_matrix", matrix(cp, {{0.6954522414, 0.1406786965, 0.1638690622},
                                           {0.0447945634, 0.8596711185, 0.0955343182},
                                           {-0.0055258826, 0.0040252103, 1.0015006723}}));
    m.set("aces_to_xyz_matrix", matrix(cp, {{0.9525523959, 0.0, 9.36786e-05},
                                            {0.3439664498, 0.7281660966, -0.0721325464},
                                            {0.0, 0.0, 1.0088251844}}));
    m.set("xyz_to_709_matrix", matrix(cp, {{3.2096, -1.55743, -0.495805},
                                           {-0.970989, 1.88517, 0.0394894},
                                           {0.0597193, -0.210104, 1.14312}}));

    // The LUTs are package data in lut/ beside this module; cubeload caches their parse.
    nb::object join = os.attr("path").attr("join");
    nb::object cubeload = m.get("cubeload");
    m.set("rrt_lut", cubeload(join(current_dir, "./lut/Log2_48_nits_Shaper.RRT.Rec.709.cube")));
    m.set("inv_rrt_lut", cubeload(join(current_dir, "./lut/InvRRT.Rec.709.Log2_48_nits_Shaper.cube")));

    const Param image = Param("image").annotated("cp.ndarray | np.ndarray");
    const Param tonemap = Param("tonemap", T::Bool, nb::bool_(true)).annotated("bool");
    const char *returns = "cp.ndarray | np.ndarray";
    m.def("aces2065_1_to_acescg", aces2065_1_to_acescg, {image}, acescg_doc, returns);
    m.def("acescg_to_aces2065_1", acescg_to_aces2065_1, {image}, aces2065_doc, returns);
    m.def("aces2065_1_to_acescct", aces2065_1_to_acescct, {image}, to_acescct_doc, returns);
    m.def("acescct_to_aces2065_1", acescct_to_aces2065_1, {image}, from_acescct_doc, returns);
    m.def("rec709_to_aces2065_1", rec709_to_aces2065_1, {image, tonemap}, scene_to_display_doc, returns);
    m.def("aces2065_1_to_rec709", aces2065_1_to_rec709, {image, tonemap}, display_to_scene_doc, returns);
}

}  // namespace

KORBANE_MODULE(filmspace, exec)
