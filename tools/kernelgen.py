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
            params.append(("Pointer", POINTEE[base], is_const, pname))
        else:
            words = [w for w in decl.split() if w != "const"]
            if len(words) != 2 or words[0] not in SCALAR:
                raise KernelError(f"{name}: unsupported parameter {raw.strip()!r}")
            params.append((SCALAR[words[0]], "None", False, words[1]))
    return params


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

    host_source = re.sub(r'extern\s+"C"\s*', "", code)
    # GCC ignores CUDA's unroll hint; told in its own words, it unrolls the small
    # per-tap and per-channel loops early enough for their arrays to become registers.
    host_source = re.sub(r'^(\s*)#\s*pragma\s+unroll\s*$', r'\1#pragma GCC unroll 16', host_source, flags=re.M)
    param_table = ",\n    ".join(
        f'{{korbane::host::ParamKind::{k}, korbane::host::Element::{e}, '
        f'{"true" if c else "false"}, "{p}"}}'
        for k, e, c, p in params)
    # The arguments are read into locals once per chunk of blocks: read through `a`
    # inside the thread loop, every float the kernel stores could alias the
    # argument union, and the compiler would reload them all after each store.
    locals_ = []
    for i, (kind, elem, is_const, _) in enumerate(params):
        if kind == "Pointer":
            cv = "const " if is_const else ""
            locals_.append(f"{cv}{CPP_POINTEE[elem]} *const arg{i} = "
                           f"static_cast<{cv}{CPP_POINTEE[elem]} *>(a[{i}].p);")
        elif kind == "Int":
            locals_.append(f"const int arg{i} = a[{i}].i;")
        else:
            locals_.append(f"const float arg{i} = a[{i}].f;")
    # A kernel with an int parameter `channels` is built once per usual channel count
    # besides the general build: with the count a constant, the compiler resolves the
    # per-channel loop and its tests at build time. The same source and operations, so
    # the same results; the general build serves every other count.
    channel_param = next((i for i, (kind, _, _, pname) in enumerate(params)
                          if kind == "Int" and pname == "channels"), None)
    if channel_param is not None:
        locals_[channel_param] = (f"const int arg{channel_param} = "
                                  f"kChannels > 0 ? kChannels : a[{channel_param}].i;")
    call_args = [f"arg{i}" for i in range(len(params))]
    arg_locals = "\n    ".join(locals_)
    if channel_param is None:
        dispatch = "run_blocks<0>(g, a, first, last);"
    else:
        dispatch = (f"switch (a[{channel_param}].i) {{\n"
                    + "".join(f"    case {n}: return run_blocks<{n}>(g, a, first, last);\n" for n in (1, 3, 4))
                    + "    default: return run_blocks<0>(g, a, first, last);\n}")
    dispatch = dispatch.replace("\n", "\n    ")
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

template <int kChannels>
__attribute__((always_inline)) inline void run_blocks(const korbane::host::Geometry &g,
                                                     const korbane::host::Arg *a, uint64_t first, uint64_t last) {{
    {arg_locals}
    Kernel k;
    k.gridDim.x = g.grid[0]; k.gridDim.y = g.grid[1]; k.gridDim.z = g.grid[2];
    k.blockDim.x = g.block[0]; k.blockDim.y = g.block[1]; k.blockDim.z = g.block[2];
    // The geometry in locals too: a kernel's byte stores could alias `g`.
    const uint64_t gx = g.grid[0], gy = g.grid[1], gxy = gx * gy;
    const unsigned int bx = g.block[0], by = g.block[1], bz = g.block[2];
    for (uint64_t b = first; b < last; ++b) {{
        k.blockIdx.x = (unsigned int)(b % gx);
        k.blockIdx.y = (unsigned int)((b / gx) % gy);
        k.blockIdx.z = (unsigned int)(b / gxy);
        for (unsigned int tz = 0; tz < bz; ++tz)
            for (unsigned int ty = 0; ty < by; ++ty)
                for (unsigned int tx = 0; tx < bx; ++tx) {{
                    k.threadIdx.x = tx; k.threadIdx.y = ty; k.threadIdx.z = tz;
                    k.{name}({", ".join(call_args)});
                }}
    }}
}}

// The same code built twice: for any x86-64, and for CPUs with SSE4.1 (nearly all
// in use), where floorf, ceilf and truncations are single instructions instead of
// library-free but long bit manipulations. The results are the same bits; the
// choice is made at run time, so the module still loads on any x86-64.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((flatten, target("sse4.1"))) void run_sse41(const korbane::host::Geometry &g,
                                                         const korbane::host::Arg *a, uint64_t first,
                                                         uint64_t last) {{
    {dispatch}
}}
#endif

__attribute__((flatten)) void run_base(const korbane::host::Geometry &g, const korbane::host::Arg *a,
                                       uint64_t first, uint64_t last) {{
    {dispatch}
}}

void run(const korbane::host::Geometry &g, const korbane::host::Arg *a, uint64_t first, uint64_t last) {{
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool sse41 = __builtin_cpu_supports("sse4.1");
    if (sse41) return run_sse41(g, a, first, last);
#endif
    run_base(g, a, first, last);
}}

}}  // namespace

extern const korbane::host::KernelEntry korbane_kernel_{name};
const korbane::host::KernelEntry korbane_kernel_{name} = {{
    "{name}", code, sizeof(code) - 1, params, {len(params)}, &run}};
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
