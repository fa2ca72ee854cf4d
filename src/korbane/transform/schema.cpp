// The interpolation codes. The first five are OpenCV's own codes, so callers may
// pass cv2's constants or the literal 0, 1 and 2; the rest lie far from OpenCV's
// range so that no other cv2 flag is mistaken for one of them.
#include "korbane/core.hpp"

using namespace korbane;

static void exec(Module &m) {
    const std::pair<const char *, int> codes[] = {
        {"INTER_NEAREST", 0},      {"INTER_LINEAR", 1},       {"INTER_CUBIC", 2},
        {"INTER_AREA", 3},         {"INTER_LANCZOS4", 4},     {"INTER_LANCZOS2", 102},
        {"INTER_LANCZOS3", 103},   {"INTER_MITCHELL", 110},   {"INTER_CATMULL_ROM", 111},
        {"INTER_B_SPLINE", 112},   {"INTER_AUTO", -1},
    };
    for (auto &[name, value] : codes) m.set(name, nb::int_(value));
}

KORBANE_MODULE(schema, exec)
