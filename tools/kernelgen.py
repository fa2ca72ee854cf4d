"""Turn one CUDA kernel file into a C++ translation unit for an extension module.

The unit carries the file's exact text (what the module publishes as
`NAME_code` and hands to `cp.RawKernel`) and the same text compiled for the
host: wrapped in a struct that supplies the CUDA built-in variables, with C
linkage dropped so that two kernels may define the same helper.

    python tools/kernelgen.py path/to/NAME.cu out.cpp
"""
from __future__ import annotations

import os
import re
import sys
import textwrap

POINTEE = {
    "float": "Float32",
    "unsigned char": "UInt8",
    "uint8_t": "UInt8",
    "int": "Int32",
    "int32_t": "Int32",
    "unsigned short": "UInt16",
    "uint16_t": "UInt16",
    "unsigned int": "UInt32",
    "uint32_t": "UInt32",
}
CPP_POINTEE = {
    "Float32": "float",
    "UInt8": "unsigned char",
    "Int32": "int",
    "UInt16": "unsigned short",
    "UInt32": "unsigned int",
}
SCALAR = {"int": "Int", "float": "Float"}

FORBIDDEN = [
    (r"__shared__", "shared memory"),
    (r"__syncthreads", "block synchronisation"),
    (r"__constant__", "constant memory"),
    (r"^\s*#\s*include", "#include"),
]


class KernelError(Exception):
    pass


def parse_params(text: str, name: str):
    params = []
    for raw in text.split(","):
        decl = " ".join(raw.replace("__restrict__", " ").split())
        if not decl:
            raise KernelError(f"{name}: empty parameter")
        if "*" in decl:
            before, _, pname = decl.rpartition("*")
            pname = pname.strip()
            words = before.split()
            is_const = "const" in words
            base = " ".join(w for w in words if w != "const")
            if base not in POINTEE:
                raise KernelError(f"{name}: unsupported pointer parameter {raw.strip()!r}")
            params.append(("Pointer", POINTEE[base], is_const, pname, "__restrict__" in raw))
        else:
            words = [w for w in decl.split() if w != "const"]
            if len(words) != 2 or words[0] not in SCALAR:
                raise KernelError(f"{name}: unsupported parameter {raw.strip()!r}")
            params.append((SCALAR[words[0]], "None", False, words[1], False))
    return params


BUILTIN = r"\b(?:threadIdx|blockIdx|blockDim|gridDim)\b"
INDEX = r"blockIdx\.([xyz])\s*\*\s*blockDim\.\1"


def check_builtin_uses(code: str, name: str) -> None:
    """The host build gives the built-in index variables a signed type, so that the
    compiler may treat a thread's index as a plain counter (unsigned, every sum could
    wrap). That is exact as long as a kernel only forms indices with them, which the
    launcher keeps below 2**31: `T v = blockIdx.x * blockDim.x + threadIdx.x;`,
    `T v = blockIdx.x * blockDim.x;` or `T v = base + threadIdx.x;` for such a `base`,
    T being int or unsigned int. Anything else is refused here rather than computed
    differently on the two targets."""
    declared = re.compile(r"^\s*(?:const\s+)?(?:int|unsigned\s+int|unsigned)\s+(\w+)\s*=\s*(.*?)\s*;\s*(?://.*)?$")
    bases = set()
    for number, line in enumerate(code.splitlines(), 1):
        text = line.split("//", 1)[0]
        if not re.search(BUILTIN, text):
            continue
        m = declared.match(line)
        rhs = m.group(2) if m else ""
        if m and re.fullmatch(INDEX, rhs):
            bases.add(m.group(1))
            continue
        if m and re.fullmatch(INDEX + r"\s*\+\s*threadIdx\.\1", rhs):
            continue
        base = re.fullmatch(r"(\w+)\s*\+\s*threadIdx\.[xyz]", rhs) if m else None
        if base and base.group(1) in bases:
            continue
        raise KernelError(
            f"{name}, line {number}: the host build takes the built-in index variables only in "
            f"'T v = blockIdx.x * blockDim.x + threadIdx.x;' and its two halves (T int or unsigned int)")


def find_guard(host_source: str, name: str, params):
    """Finds the usual first statements of a kernel,

        int x = blockIdx.x * blockDim.x + threadIdx.x;
        int y = blockIdx.y * blockDim.y + threadIdx.y;
        if (x >= width || y >= height) {
            return;
        }

    with `width` and `height` int parameters (comments and blank lines between them
    allowed; `unsigned int` variables compared with `(unsigned int)width` too), or its
    one-dimensional form `int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n) return;` with `n` a parameter or the product of two. Returns the
    source without the test (its lines left blank, so that line numbers hold) and the
    limits as C++ expressions over the runner's arguments, (x limit, y limit or None),
    or the source unchanged and None. The host then runs only the threads inside the
    limits, which is what the test would leave running: a thread's index is exact
    (the launcher keeps it below 2**31), so x >= width holds exactly for the threads
    at and past width - blockIdx.x * blockDim.x.
    """
    head = re.search(r"__global__\s+void\s+" + name + r"\s*\([^)]*\)\s*\{", host_source)
    if not head:
        return host_source, None
    index = {p[3]: i for i, p in enumerate(params) if p[0] == "Int"}

    def decl(axis_group):
        same_axis = "\\" + axis_group
        return (r"(int|unsigned\s+int)\s+(\w+)\s*=\s*blockIdx\.([xy])\s*\*\s*blockDim\." + same_axis
                + r"\s*\+\s*threadIdx\." + same_axis + r"\s*;")
    gap = r"(?:\s|//[^\n]*\n)*"
    ret = r"\s*(?:\{\s*return\s*;\s*\}|return\s*;)"
    test = r"(\w+)\s*>=\s*(\(unsigned\s+int\)\s*)?(\w+(?:\s*\*\s*\w+)?)"

    def limit(text, unsigned):
        factors = [f.strip() for f in text.split("*")]
        if any(f not in index for f in factors) or (unsigned and len(factors) > 1):
            return None
        cast = "(unsigned int)" if unsigned else ""
        return " * ".join(f"(long long){cast}arg{index[f]}" for f in factors)

    def blank(m, first_group):
        start = host_source.rindex("if", 0, m.start(first_group))
        text = host_source[start:m.end()]
        return host_source[:start] + re.sub(r"[^\n]", " ", text) + host_source[m.end():]

    two = re.compile(gap + decl("3") + gap + decl("6") + gap + r"if\s*\(\s*" + test + r"\s*\|\|\s*" + test
                     + r"\s*\)" + ret)
    m = two.match(host_source, head.end())
    if m:
        type1, var1, axis1, type2, var2, axis2, a, a_cast, a_limit, b, b_cast, b_limit = m.groups()
        kinds = {" ".join(type1.split()), " ".join(type2.split())}
        if {axis1, axis2} != {"x", "y"} or var1 == var2 or len(kinds) != 1:
            return host_source, None
        unsigned = kinds == {"unsigned int"}
        # Signed variables are compared with the limit as it is, unsigned ones with the
        # limit cast to unsigned: anything else is not the usual test.
        if (unsigned and not (a_cast and b_cast)) or (not unsigned and (a_cast or b_cast)):
            return host_source, None
        var_of = {axis1: var1, axis2: var2}
        limits = {a: a_limit, b: b_limit}
        if set(limits) != {var_of["x"], var_of["y"]} or "*" in a_limit + b_limit:
            return host_source, None
        x_limit, y_limit = limit(limits[var_of["x"]], unsigned), limit(limits[var_of["y"]], unsigned)
        if x_limit is None or y_limit is None:
            return host_source, None
        return blank(m, 7), (x_limit, y_limit)

    one = re.compile(gap + decl("3") + gap + r"if\s*\(\s*" + test + r"\s*\)" + ret)
    m = one.match(host_source, head.end())
    if m:
        kind, var, axis, a, a_cast, a_limit = m.groups()
        unsigned = " ".join(kind.split()) == "unsigned int"
        if axis != "x" or a != var or unsigned != bool(a_cast):
            return host_source, None
        x_limit = limit(a_limit, unsigned)
        if x_limit is None:
            return host_source, None
        return blank(m, 4), (x_limit, None)
    return host_source, None


def find_uniform_test(host_source: str, name: str, params):
    """Finds the statement that follows a lifted first test (find_guard) when it is a
    test on the kernel's int parameters alone,

        if (input_width < 1 || input_height < 1) {

    (int parameters and integer literals, compared and joined by || and &&, in
    parentheses as needed). Such a test is the same for every thread of a launch. A
    kernel that takes it to send its threads home early would keep the compiler from
    running a row of threads as SIMD lanes (a branch out of the thread loop); the host
    build therefore runs the threads of each of its two ways in a loop of its own, where
    the compiler knows which way the test goes. Returns the test as a C++ expression
    over the runner's arguments, or None."""
    head = re.search(r"__global__\s+void\s+" + name + r"\s*\([^)]*\)\s*\{", host_source)
    if not head:
        return None
    gap = r"(?:\s|//[^\n]*\n)*"
    index = r"(?:int|unsigned\s+int)\s+\w+\s*=\s*blockIdx\.[xy]\s*\*\s*blockDim\.[xy]\s*\+\s*threadIdx\.[xy]\s*;"
    m = re.compile(gap + r"(?:" + index + gap + r"){1,2}if\s*\(").match(host_source, head.end())
    if not m:
        return None
    depth, end = 1, m.end()
    while end < len(host_source) and depth:
        depth += {"(": 1, ")": -1}.get(host_source[end], 0)
        end += 1
    if depth or not re.match(r"\s*\{", host_source[end:]):
        return None
    text = host_source[m.end():end - 1]
    ints = {p[3]: i for i, p in enumerate(params) if p[0] == "Int"}
    tokens = re.findall(r"\s*(\d+|\w+|\|\||&&|[<>=!]=|[<>()])", text)
    if "".join(tokens) != "".join(text.split()) or not tokens:
        return None
    out = []
    for token in tokens:
        if re.fullmatch(r"\d+", token) or not re.fullmatch(r"\w+", token):
            out.append(token)
        elif token in ints:
            out.append(f"arg{ints[token]}")
        else:
            return None
    return " ".join(out)


SPECIALISE = re.compile(r"^\s*//\s*host build: specialise (\w+) = (.*?)\s*$", re.M)


def find_specialised(code: str, name: str, params):
    """The kernel's `// host build: specialise NAME = V1, V2, ...` line, if any: an int
    parameter whose usual values each get a runner of their own, in which the value is a
    constant (so that loops over it unroll and tests on it vanish). Returns (parameter
    index, values) or None."""
    found = SPECIALISE.findall(code)
    if not found:
        return None
    if len(found) > 1:
        raise KernelError(f"{name}: more than one 'host build: specialise' line")
    pname, text = found[0]
    index = next((i for i, p in enumerate(params) if p[0] == "Int" and p[3] == pname), None)
    if index is None or pname == "channels":
        raise KernelError(f"{name}: 'host build: specialise' names {pname!r}, which is not an int parameter "
                          "(other than channels)")
    try:
        values = [int(v) for v in text.split(",")]
    except ValueError:
        values = []
    if not values or 0 in values or len(set(values)) != len(values):
        raise KernelError(f"{name}: 'host build: specialise {pname} =' takes distinct non-zero integers, "
                          f"got {text!r}")
    return index, values


def raw_literal(text: str) -> str:
    delim = "KORBANE"
    while f"){delim}\"" in text:
        delim += "_"
    return f'R"{delim}({text}){delim}"'


def generate(cu_path: str) -> str:
    with open(cu_path, encoding="utf-8", newline="") as f:
        code = f.read()
    name = os.path.splitext(os.path.basename(cu_path))[0]
    for pattern, what in FORBIDDEN:
        if re.search(pattern, code, re.M):
            raise KernelError(f"{cu_path}: {what} is not supported by the host build")
    kernels = re.findall(r'extern\s+"C"\s+__global__\s+void\s+(\w+)\s*\(([^)]*)\)', code)
    if len(kernels) != 1 or kernels[0][0] != name:
        raise KernelError(
            f'{cu_path}: expected exactly one extern "C" __global__ function named {name}')
    params = parse_params(kernels[0][1], name)
    check_builtin_uses(code, f"{cu_path}: {name}")

    host_source = re.sub(r'extern\s+"C"\s*', "", code)
    # A kernel may name one more int parameter to build a runner for each of its usual
    # values (see find_specialised).
    special = find_specialised(code, f"{cu_path}: {name}", params)
    # GCC ignores CUDA's unroll hint; told in its own words, it unrolls the small
    # per-tap and per-channel loops early enough for their arrays to become registers,
    # and the loops over a specialised parameter whole for each of its values.
    unroll = max([16] + (special[1] if special else []))
    host_source = re.sub(r'^(\s*)#\s*pragma\s+unroll\s*$', rf'\1#pragma GCC unroll {unroll}', host_source,
                         flags=re.M)
    host_source, guard = find_guard(host_source, name, params)
    uniform = find_uniform_test(host_source, name, params) if guard is not None else None
    param_table = ",\n    ".join(
        f'{{korbane::host::ParamKind::{k}, korbane::host::Element::{e}, '
        f'{"true" if c else "false"}, "{p}", {"true" if r else "false"}}}'
        for k, e, c, p, r in params)
    # Pointers reach the block runner as its parameters, restrict-qualified where the
    # kernel's are: a kernel's __restrict__ promises no overlap for the whole launch,
    # but on its own parameters the compiler applies it to one thread at a time, and
    # then has to keep every thread's loads behind the previous thread's stores.
    # Other arguments are read into locals once per chunk of blocks: read through `a`
    # inside the thread loop, every float the kernel stores could alias the argument
    # union, and the compiler would reload them all after each store.
    pointer_params = []
    pointer_args = []
    locals_ = []
    for i, (kind, elem, is_const, _, is_restrict) in enumerate(params):
        if kind == "Pointer":
            cv = "const " if is_const else ""
            restrict = "__restrict__ " if is_restrict else ""
            pointer_params.append(f"{cv}{CPP_POINTEE[elem]} *{restrict}arg{i}")
            pointer_args.append(f"static_cast<{cv}{CPP_POINTEE[elem]} *>(a[{i}].p)")
        elif kind == "Int":
            locals_.append(f"const int arg{i} = a[{i}].i;")
        else:
            locals_.append(f"const float arg{i} = a[{i}].f;")
    # A kernel with an int parameter `channels` is built once per usual channel count
    # besides the general build: with the count a constant, the compiler resolves the
    # per-channel loop and its tests at build time. The same source and operations, so
    # the same results; the general build serves every other count.
    channel_param = next((i for i, (kind, _, _, pname, _) in enumerate(params)
                          if kind == "Int" and pname == "channels"), None)
    if channel_param is not None:
        locals_ = [(f"const int arg{channel_param} = kChannels > 0 ? kChannels : a[{channel_param}].i;"
                    if line.startswith(f"const int arg{channel_param} =") else line) for line in locals_]
    # 0 stands for the general runner of a specialised kernel.
    if special is not None:
        locals_ = [(f"const int arg{special[0]} = kSpecial != 0 ? kSpecial : a[{special[0]}].i;"
                    if line.startswith(f"const int arg{special[0]} =") else line) for line in locals_]
    call_args = [f"arg{i}" for i in range(len(params))]
    arg_locals = "\n    ".join(locals_)
    runner_params = "".join(f",\n        {p}" for p in pointer_params)
    runner_args = "".join(f", {a}" for a in pointer_args)
    if guard is None:
        bounds = """nx = (int)bx;
            ny = (int)by;"""
    else:
        x_limit, y_limit = guard
        y_bounds = (f"""const long long y_left = {y_limit} - (long long)k.blockIdx.y * by;
            ny = (int)(y_left <= 0 ? 0 : y_left < (long long)by ? y_left : (long long)by);"""
                    if y_limit else "ny = (int)by;")
        bounds = f"""// The kernel's first test sends home the threads at or past its limits;
            // they are not run at all, and the test is left out of the host text.
            // Indices are exact: the launcher keeps them below 2**31.
            const long long x_left = {x_limit} - (long long)k.blockIdx.x * bx;
            nx = (int)(x_left <= 0 ? 0 : x_left < (long long)bx ? x_left : (long long)bx);
            {y_bounds}"""

    # How many threads of a launch the kernel's first test keeps: the launcher runs a
    # launch with few of them on the calling thread rather than the pool.
    if guard is None:
        live = "return UINT64_MAX;  // no lifted test: every thread of the grid runs"
    else:
        x_limit, y_limit = guard
        used = sorted({int(i) for i in re.findall(r"arg(\d+)", x_limit + (y_limit or ""))})
        live_locals = "".join(f"const int arg{i} = a[{i}].i;\n    " for i in used)

        def clamp(limit, axis):
            whole = f"(long long)g.grid[{axis}] * g.block[{axis}]"
            return f"clamp_live({limit}, {whole})" if limit else whole
        live = (f"{live_locals}const unsigned __int128 n = (unsigned __int128)({clamp(x_limit, 0)} * "
                f"{clamp(y_limit, 1)}) * g.grid[2] * g.block[2];\n    return n > UINT64_MAX ? UINT64_MAX : (uint64_t)n;")

    thread_loop = (f"for (int tx = 0; tx < nx; ++tx) {{\n    k.threadIdx.x = tx;\n"
                   f"    k.{name}({', '.join(call_args)});\n}}")
    if uniform is not None:
        # See find_uniform_test: each way of the kernel's test on its sizes gets a
        # thread loop of its own.
        each = textwrap.indent(thread_loop, "    ")
        thread_loop = f"if ({uniform}) {{\n{each}\n}} else {{\n{each}\n}}"
    thread_loop = textwrap.indent(thread_loop, " " * 12).lstrip()

    def runner(suffix: str, attributes: str) -> str:
        return f"""template <int kChannels, int kSpecial>
__attribute__(({attributes})) void run_blocks_{suffix}(const korbane::host::Geometry &g,
        const korbane::host::Arg *a, uint64_t first, uint64_t last{runner_params}) {{
    {arg_locals}
    Kernel k;
    k.gridDim.x = (int)g.grid[0]; k.gridDim.y = (int)g.grid[1]; k.gridDim.z = (int)g.grid[2];
    k.blockDim.x = (int)g.block[0]; k.blockDim.y = (int)g.block[1]; k.blockDim.z = (int)g.block[2];
    // The geometry in locals too: a kernel's byte stores could alias `g`.
    const uint64_t gx = g.grid[0], gy = g.grid[1];
    const unsigned int bx = g.block[0], by = g.block[1], bz = g.block[2];
    // Rows [first, last) of the launch, in panels: a panel is the blocks side by side
    // in a row of blocks that make kPanelThreads threads across (or one wider block).
    // Within a panel rows are counted across its blocks first, then down their lines;
    // panels follow one another along the row of blocks. A chunk of rows thus walks each
    // line of the image a panel wide, a few KiB of memory in order, rather than a
    // block's lines a few pixels at a time (as many interleaved streams as the block has
    // lines), while the lines a panel's threads share stay in the cache.
    const uint64_t panel = bx >= korbane::host::kPanelThreads ? 1 : korbane::host::kPanelThreads / bx;
    const uint64_t per_panel = panel * by * bz;
    const uint64_t per_block_row = gx * by * bz;
    uint64_t rest = first / per_block_row, within = first % per_block_row;
    uint64_t byi = rest % gy, bzi = rest / gy;
    uint64_t px0 = within / per_panel * panel;
    uint64_t pw = gx - px0 < panel ? gx - px0 : panel;
    within -= px0 * by * bz;
    uint64_t bxi = within % pw;
    within /= pw;
    int ty = (int)(within % by), tz = (int)(within / by);
    k.blockIdx.y = (int)byi;
    k.blockIdx.z = (int)bzi;
    int nx = 0, ny = 0;
    for (uint64_t row = first; row < last; ++row) {{
        k.blockIdx.x = (int)(px0 + bxi);
        {{
            {bounds}
        }}
        // Signed counters, like the index variables: the compiler may then take a
        // thread's index for a counter that never wraps.
        if (ty < ny) {{
            k.threadIdx.y = ty; k.threadIdx.z = tz;
            {thread_loop}
        }}
        if (++bxi == pw) {{
            bxi = 0;
            if (++ty == (int)by) {{
                ty = 0;
                if (++tz == (int)bz) {{
                    tz = 0;
                    px0 += pw;
                    if (px0 == gx) {{
                        px0 = 0;
                        if (++byi == gy) {{
                            byi = 0;
                            ++bzi;
                        }}
                        k.blockIdx.y = (int)byi;
                        k.blockIdx.z = (int)bzi;
                    }}
                    pw = gx - px0 < panel ? gx - px0 : panel;
                }}
            }}
        }}
    }}
}}
"""

    def dispatch(suffix: str) -> str:
        call = lambda n, v: f"run_blocks_{suffix}<{n}, {v}>(g, a, first, last{runner_args})"  # noqa: E731

        def by_value(n: int, indent: str) -> str:
            if special is None:
                return f"return {call(n, 0)};"
            return (f"switch (a[{special[0]}].i) {{\n"
                    + "".join(f"{indent}    case {v}: return {call(n, v)};\n" for v in special[1])
                    + f"{indent}    default: return {call(n, 0)};\n{indent}}}")
        if channel_param is None:
            return by_value(0, "    ")
        return (f"switch (a[{channel_param}].i) {{\n"
                + "".join(f"    case {n}: {by_value(n, '    ')}\n" for n in (1, 3, 4))
                + f"    default: {by_value(0, '    ')}\n    }}")

    # The x86 builds, widest first: name and target attribute.
    x86_runners = "\n\n".join(
        f"""{runner(suffix, f'noinline, flatten, target({target})')}
__attribute__((target({target}))) void run_{suffix}(const korbane::host::Geometry &g,
        const korbane::host::Arg *a, uint64_t first, uint64_t last) {{
    {dispatch(suffix)}
}}""" for suffix, target in [("avx512", "KORBANE_AVX512"), ("avx2", '"avx2"'), ("sse41", '"sse4.1"')])

    src_path = os.path.abspath(cu_path).replace("\\", "/")
    return f"""// Generated by tools/kernelgen.py from {os.path.basename(cu_path)}; edit that file instead.
#include "korbane/kernel_host.hpp"

namespace {{

constexpr char code[] = {raw_literal(code)};

struct Kernel : korbane::host::ThreadContext {{
#line 1 "{src_path}"
{host_source}
}};

const korbane::host::Param params[] = {{
    {param_table}
}};

// The same code built four times: for any x86-64; for CPUs with SSE4.1 (nearly all
// in use), where floorf, ceilf and truncations are single instructions instead of
// library-free but long bit manipulations; for CPUs with AVX2, which run eight
// threads as one vector and load a gather (taps at each thread's own position) with
// one instruction rather than a load and an insert per thread; and for CPUs with
// AVX-512, still eight threads a vector (wider vectors gained nothing), but with
// twice the registers: a filter's weights, masks and sums then stay in them rather
// than going through memory (Lanczos 4 enlarging 1.7x faster than with AVX2). The
// results are the same bits; the launcher chooses at run time, so the module still
// loads on any x86-64. Each runner is a function of its own, so that its
// restrict-qualified pointers hold for all the threads it runs.
#if defined(__x86_64__) && defined(__GNUC__)
{x86_runners}
#endif

{runner("base", "noinline, flatten")}
void run_base(const korbane::host::Geometry &g, const korbane::host::Arg *a, uint64_t first, uint64_t last) {{
    {dispatch("base")}
}}

long long clamp_live(long long limit, long long whole) {{
    return limit <= 0 ? 0 : limit < whole ? limit : whole;
}}

uint64_t live_threads(const korbane::host::Geometry &g, const korbane::host::Arg *a) {{
    {live}
}}

void run(const korbane::host::Geometry &g, const korbane::host::Arg *a, uint64_t first, uint64_t last,
         korbane::host::Isa isa) {{
#if defined(__x86_64__) && defined(__GNUC__)
    if (isa >= korbane::host::Isa::Avx512) return run_avx512(g, a, first, last);
    if (isa >= korbane::host::Isa::Avx2) return run_avx2(g, a, first, last);
    if (isa >= korbane::host::Isa::Sse41) return run_sse41(g, a, first, last);
#endif
    (void)isa;
    run_base(g, a, first, last);
}}

}}  // namespace

extern const korbane::host::KernelEntry korbane_kernel_{name};
const korbane::host::KernelEntry korbane_kernel_{name} = {{
    "{name}", code, sizeof(code) - 1, params, {len(params)}, &run, &live_threads}};
"""


def main(argv: list[str]) -> int:
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        text = generate(argv[1])
    except KernelError as e:
        print(f"kernelgen: {e}", file=sys.stderr)
        return 1
    os.makedirs(os.path.dirname(os.path.abspath(argv[2])), exist_ok=True)
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
