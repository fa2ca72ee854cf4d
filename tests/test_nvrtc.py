"""Every kernel korbane publishes compiles with NVIDIA's run-time compiler, as CuPy
would compile it on a GPU machine (no GPU is needed to compile)."""
import ctypes
import glob
import importlib
import os
import pkgutil
import re
import subprocess
import sys
import tempfile

import pytest

import korbane

# Turing (sm_75) to Blackwell (sm_120).
ARCHES = ["sm_75", "sm_80", "sm_86", "sm_89", "sm_90", "sm_100", "sm_120"]


def _all_kernel_sources():
    sources = {}
    for info in pkgutil.walk_packages(korbane.__path__, "korbane."):
        if info.name.startswith("korbane._"):
            continue
        module = importlib.import_module(info.name)
        for attr, value in vars(module).items():
            if attr.endswith("_kernel_code") and isinstance(value, str):
                # the CUDA function a kernel object launches may differ from the object's name
                kernel = getattr(module, attr[: -len("_code")], None)
                sources[f"{info.name}.{attr}"] = (getattr(kernel, "name", attr[: -len("_code")]), value)
    return sources


SOURCES = _all_kernel_sources()


def _load_nvrtc():
    try:
        import nvidia.cuda_nvrtc
    except ImportError:
        pytest.fail("the NVRTC wheel (nvidia-cuda-nvrtc-cu12) is not installed")
    libs = [p for base in nvidia.cuda_nvrtc.__path__
            for p in sorted(glob.glob(os.path.join(base, "lib", "libnvrtc.so.*")))]
    return ctypes.CDLL(libs[0])


@pytest.fixture(scope="module")
def nvrtc():
    lib = _load_nvrtc()
    lib.nvrtcGetErrorString.restype = ctypes.c_char_p
    return lib


def cupy_options(arch):
    """The options CuPy 14 gives NVRTC for a RawKernel made without options of its own:
    C++17, flush-to-zero, functions without a qualifier compiled for the device, and the
    GPU's architecture as a cubin. (CuPy also adds include folders: its own, CCCL's and
    the CUDA toolkit's; korbane's kernels include no header.)"""
    return ["--std=c++17", "-ftz=true", f"-arch={arch}", "--device-as-default-execution-space"]


def compile_source(lib, code, name, arch, extra=()):
    prog = ctypes.c_void_p()
    assert lib.nvrtcCreateProgram(ctypes.byref(prog), code.encode(), f"{name}.cu".encode(), 0, None, None) == 0
    opts = [option.encode() for option in cupy_options(arch)]
    opts += list(extra)
    arr = (ctypes.c_char_p * len(opts))(*opts)
    rc = lib.nvrtcCompileProgram(prog, len(opts), arr)
    size = ctypes.c_size_t()
    lib.nvrtcGetProgramLogSize(prog, ctypes.byref(size))
    log = ctypes.create_string_buffer(size.value)
    lib.nvrtcGetProgramLog(prog, log)
    lib.nvrtcDestroyProgram(ctypes.byref(prog))
    return rc, log.value.decode(errors="replace")


def test_kernels_were_found():
    assert len(SOURCES) >= 12


@pytest.mark.parametrize("arch", ARCHES)
@pytest.mark.parametrize("qualified", sorted(SOURCES))
def test_kernel_compiles_with_nvrtc(nvrtc, qualified, arch):
    name, code = SOURCES[qualified]
    rc, log = compile_source(nvrtc, code, name, arch)
    assert rc == 0, f"{qualified} for {arch}:\n{log}"
    assert f"{name}(" in code and 'extern "C" __global__' in code


def test_cupy_keeps_its_kernel_cache_in_a_temporary_folder(tmp_path):
    # A GPU run compiles every kernel through CuPy, which caches the result on disk; with
    # HOME moved away, nothing must appear there. Where CuPy is not installed the host
    # device is used and nothing is compiled, so only the setting itself can be checked.
    cache = os.environ["CUPY_CACHE_DIR"]
    assert os.path.commonpath([cache, tempfile.gettempdir()]) == tempfile.gettempdir()
    code = (
        "import os, korbane._device\n"
        "try:\n"
        "    import cupy.cuda.compiler\n"
        "except ImportError:\n"
        "    raise SystemExit(0)\n"
        "assert os.path.isdir(os.environ['CUPY_CACHE_DIR'])\n"
    )
    env = dict(os.environ, HOME=str(tmp_path))
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr
    assert list(tmp_path.iterdir()) == []

def test_every_kernel_file_is_published():
    # A kernel file that no module publishes would escape the compile test above.
    root = os.path.join(os.path.dirname(__file__), os.pardir, "src", "korbane")
    files = {os.path.splitext(os.path.basename(p))[0]
             for p in glob.glob(os.path.join(root, "**", "*_kernels", "*.cu"), recursive=True)}
    assert files, "no kernel files found beside the tests"
    assert files <= {name for name, _ in SOURCES.values()}


@pytest.mark.parametrize("qualified", sorted(SOURCES))
def test_kernel_spills_no_registers(nvrtc, qualified):
    # ptxas reports, per function, what it had to spill to local memory for want of
    # registers; a spill is slow memory traffic in every thread of the kernel.
    name, code = SOURCES[qualified]
    rc, log = compile_source(nvrtc, code, name, "sm_80", extra=[b"--ptxas-options=-v"])
    assert rc == 0, log
    spills = re.findall(r"(\d+) bytes spill stores, (\d+) bytes spill loads", log)
    assert spills, f"no ptxas report for {qualified}:\n{log}"
    assert all(stores == "0" and loads == "0" for stores, loads in spills), f"{qualified} spills:\n{log}"
