"""The host build's reading of kernel files: which uses of the index variables it takes,
and which first test it lifts out into its thread loops."""
import importlib.util
import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
spec = importlib.util.spec_from_file_location("kernelgen", os.path.join(ROOT, "tools", "kernelgen.py"))
kernelgen = importlib.util.module_from_spec(spec)
spec.loader.exec_module(kernelgen)

HEAD = 'extern "C" __global__ void k(const float* __restrict__ src, float* __restrict__ dst, int width, int height, int n)\n{\n'


def lifted(body):
    """The kernel `body` as the host build reads it: its source with the first test
    lifted out, that test, and the kernel's parameters."""
    source = HEAD + body + "    dst[0] = 1.0f;\n}\n"
    host = re.sub(r'extern\s+"C"\s*', "", source)
    params = kernelgen.parse_params(re.search(r"\(([^)]*)\)", source).group(1), "k")
    stripped, guard = kernelgen.find_guard(host, "k", params)
    assert stripped.count("\n") == host.count("\n")  # line numbers of the source hold
    return stripped, guard, params


def guard_of(body):
    stripped, guard, _ = lifted(body)
    return stripped, guard


CANONICAL = """    int x = blockIdx.x * blockDim.x + threadIdx.x;
    int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) {
        return;
    }
"""


@pytest.mark.parametrize(
    "body, guard",
    [
        (CANONICAL, ("(long long)arg2", "(long long)arg3")),
        # Comments between, the two variables the other way round, a one-line return.
        ("    int row = blockIdx.y * blockDim.y + threadIdx.y;\n    // columns\n"
         "    int col = blockIdx.x * blockDim.x + threadIdx.x;\n    if (row >= height || col >= width) return;\n",
         ("(long long)arg2", "(long long)arg3")),
        ("    unsigned int x = blockIdx.x * blockDim.x + threadIdx.x;\n"
         "    unsigned int y = blockIdx.y * blockDim.y + threadIdx.y;\n"
         "    if (x >= (unsigned int)width || y >= (unsigned int)height) {\n        return;\n    }\n",
         ("(long long)(unsigned int)arg2", "(long long)(unsigned int)arg3")),
        # One dimension, with a limit that is a parameter or the product of two.
        ("    int idx = blockIdx.x * blockDim.x + threadIdx.x;\n    if (idx >= n) {\n        return;\n    }\n",
         ("(long long)arg4", None)),
        ("    int i = blockIdx.x * blockDim.x + threadIdx.x;\n    if (i >= height * width) return;\n",
         ("(long long)arg3 * (long long)arg2", None)),
        # Anything else stays in the kernel: work before the test, another comparison,
        # a limit that is not a parameter, an unsigned test of signed variables.
        ("    int x = blockIdx.x * blockDim.x + threadIdx.x;\n    dst[0] = 0.0f;\n" + CANONICAL.split("\n", 1)[1],
         None),
        (CANONICAL.replace("x >= width", "x > width"), None),
        (CANONICAL.replace("|| y >= height", "|| y >= width * 2"), None),
        (CANONICAL.replace("y >= height", "y >= (unsigned int)height"), None),
        (CANONICAL.replace("return;", "dst[1] = 0.0f; return;"), None),
        ("    int idx = blockIdx.x * blockDim.x + threadIdx.x;\n    int total = n;\n    if (idx >= total) return;\n", None),
        ("    int idx = blockIdx.y * blockDim.y + threadIdx.y;\n    if (idx >= n) return;\n", None),
        (CANONICAL.replace("y >= height", "y >= height * n"), None),
    ],
)
def test_the_first_test_is_lifted_only_in_its_usual_form(body, guard):
    stripped, found = guard_of(body)
    assert found == guard
    assert ("return" in stripped) == (guard is None)


GUARD = "    if (width < 1 || height < 1) {\n        dst[0] = 0.0f;\n        return;\n    }\n"


def uniform_test_of(body):
    stripped, guard, params = lifted(body)
    assert guard is not None
    return kernelgen.find_uniform_test(stripped, "k", params)


@pytest.mark.parametrize(
    "body, test",
    [
        (CANONICAL + GUARD, "arg2 < 1 || arg3 < 1"),
        # Comments and blank lines between, parentheses, && and the other comparisons.
        (CANONICAL + "\n    // sizes\n"
         + GUARD.replace("width < 1 || height < 1", "(n == 0 || width <= 0) && height != 7"),
         "( arg4 == 0 || arg2 <= 0 ) && arg3 != 7"),
        # Anything else is left as it is: a test that depends on the thread, on memory,
        # on arithmetic or on a literal that is not a plain int; a test after other work.
        (CANONICAL + GUARD.replace("width < 1", "x < 1"), None),
        (CANONICAL + GUARD.replace("width < 1", "src[0] < 1"), None),
        (CANONICAL + GUARD.replace("width < 1", "width - 1 < 0"), None),
        (CANONICAL + GUARD.replace("width < 1", "width < 1u"), None),
        (CANONICAL + GUARD.replace("width < 1", "width < 1.0f"), None),
        (CANONICAL + GUARD.replace("width < 1", "!width"), None),
        (CANONICAL + "    int base = 0;\n" + GUARD, None),
        (CANONICAL + "    dst[0] = 0.0f;\n", None),
    ],
)
def test_a_test_on_the_sizes_after_the_first_is_found_only_in_its_usual_form(body, test):
    assert uniform_test_of(body) == test


@pytest.mark.parametrize("first, versioned", [(CANONICAL, True), ("    int x = 0;\n    int y = 0;\n", False)],
                         ids=["after the first test", "without one"])
def test_each_way_of_a_test_on_the_sizes_gets_a_thread_loop_of_its_own(tmp_path, first, versioned):
    # Only after a lifted first test: the runner then knows the test is the kernel's first work.
    cu = tmp_path / "k.cu"
    cu.write_text(HEAD + first + GUARD + "    dst[0] = src[0];\n}\n")
    text = kernelgen.generate(str(cu))
    runners = text.count("template <int kChannels, int kSpecial>")
    calls = len(re.findall(r"k\.k\(arg0, arg1, arg2, arg3, arg4\);", text))
    assert runners == 4
    if versioned:
        assert calls == 2 * runners and text.count("if (arg2 < 1 || arg3 < 1) {") == runners
    else:
        assert calls == runners and "if (arg2 < 1" not in text


# The kernels that send every thread home early when their input has no rows or
# columns: that test must keep its usual form, or the host build of the kernel stops
# running its threads as SIMD lanes.
SIZE_GUARDED = [
    "transform/interporation/nearest_kernels/nearest_kernel.cu",
    "transform/interporation/nearest_kernels/nearest_affine_kernel.cu",
    "transform/interporation/bilinear_kernels/bilinear_kernel.cu",
    "transform/interporation/bilinear_kernels/bilinear_affine_kernel.cu",
    "transform/interporation/bicubic_kernels/bicubic_kernel.cu",
    "transform/interporation/bicubic_kernels/bicubic_affine_kernel.cu",
    "transform/interporation/lanczos_kernels/lanczos_kernel.cu",
    "transform/interporation/lanczos_kernels/lanczos_affine_kernel.cu",
    "transform/interporation/mitchell_kernels/mitchell_kernel.cu",
    "color/gradecube_kernels/lut_trilinear_kernel.cu",
    "color/gradecube_kernels/lut_tetrahedral_kernel.cu",
]


@pytest.mark.parametrize("path", SIZE_GUARDED, ids=[os.path.basename(p) for p in SIZE_GUARDED])
def test_size_guards_of_the_kernels_are_found(path):
    with open(os.path.join(ROOT, "src", "korbane", path), encoding="utf-8") as f:
        code = f.read()
    name = os.path.splitext(os.path.basename(path))[0]
    params = kernelgen.parse_params(re.search(name + r"\s*\(([^)]*)\)", code).group(1), name)
    host, guard = kernelgen.find_guard(re.sub(r'extern\s+"C"\s*', "", code), name, params)
    assert guard is not None and kernelgen.find_uniform_test(host, name, params) is not None


@pytest.mark.parametrize(
    "line, taken",
    [
        ("int x = blockIdx.x * blockDim.x + threadIdx.x;", True),
        ("unsigned int oy = blockIdx.y * blockDim.y + threadIdx.y;", True),
        ("int first = blockIdx.x * blockDim.x;\n    int idx = first + threadIdx.x;", True),
        ("if (threadIdx.x == 0) { dst[0] = 0.0f; }", False),
        ("int left = threadIdx.x - 1;", False),
        ("int stride = gridDim.x * blockDim.x;", False),
        ("int idx = n + threadIdx.x;", False),
        ("int x = blockIdx.x * blockDim.y + threadIdx.x;", False),
    ],
)
def test_index_variables_are_taken_only_to_form_an_index(line, taken):
    source = HEAD + "    " + line + "\n}\n"
    if taken:
        kernelgen.check_builtin_uses(source, "k")
    else:
        with pytest.raises(kernelgen.KernelError, match="index variables"):
            kernelgen.check_builtin_uses(source, "k")


SPECIALISED = ('extern "C" __global__ void k(const float* __restrict__ src, float* __restrict__ dst, int a, float s, '
               'int channels)\n{\n    // host build: specialise a = 2, 3, 4\n    dst[0] = src[0] * a * s;\n}\n')


def test_a_specialised_parameter_gets_a_runner_per_value(tmp_path):
    cu = tmp_path / "k.cu"
    cu.write_text(SPECIALISED)
    text = kernelgen.generate(str(cu))
    # Each usual channel count, and the general build, with each value of `a` or any.
    for target in ("avx512", "avx2", "sse41", "base"):
        runners = set(re.findall(rf"run_blocks_{target}<(\d+), (\d+)>\(g", text))
        assert runners == {(str(c), str(v)) for c in (0, 1, 3, 4) for v in (0, 2, 3, 4)}
    assert "const int arg2 = kSpecial != 0 ? kSpecial : a[2].i;" in text


@pytest.mark.parametrize("values, unroll", [("2, 3, 4", 16), ("3, 31, 9", 31), (None, 16)])
def test_unrolled_loops_unroll_whole_for_every_specialised_value(tmp_path, values, unroll):
    # A loop over a specialised parameter must unroll whole in each of its runners, or
    # the host compiler does not run the threads as SIMD lanes.
    source = SPECIALISED.replace("    dst[0] = src[0] * a * s;\n",
                                 "#pragma unroll\n    for (int k = 0; k < a; k++) {\n        dst[k] = src[k] * s;\n    }\n")
    if values is None:
        source = source.replace("    // host build: specialise a = 2, 3, 4\n", "")
    else:
        source = source.replace("a = 2, 3, 4", f"a = {values}")
    cu = tmp_path / "k.cu"
    cu.write_text(source)
    assert re.findall(r"#pragma GCC unroll (\d+)", kernelgen.generate(str(cu))) == [str(unroll)]


@pytest.mark.parametrize("line, problem", [
    ("// host build: specialise s = 2", "not an int parameter"),
    ("// host build: specialise channels = 3", "not an int parameter"),
    ("// host build: specialise b = 2", "not an int parameter"),
    ("// host build: specialise a = 0, 2", "distinct non-zero integers"),
    ("// host build: specialise a = 2, 2", "distinct non-zero integers"),
    ("// host build: specialise a = two", "distinct non-zero integers"),
    ("// host build: specialise a = 2\n    // host build: specialise a = 3", "more than one"),
])
def test_a_specialisation_must_name_an_int_parameter_and_its_values(line, problem):
    source = SPECIALISED.replace("// host build: specialise a = 2, 3, 4", line)
    params = kernelgen.parse_params(re.search(r"\(([^)]*)\)", source).group(1), "k")
    with pytest.raises(kernelgen.KernelError, match=problem):
        kernelgen.find_specialised(source, "k", params)
