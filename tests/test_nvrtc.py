"""Every kernel korbane publishes compiles with NVIDIA's run-time compiler, as CuPy
would compile it on a GPU machine (no GPU is needed to compile)."""
import ctypes
import glob
import importlib
import os
import pkgutil
import re

import pytest

import korbane

ARCHES = ["sm_75", "sm_80", "sm_90"]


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


def compile_source(lib, code, name, arch, extra=()):
    prog = ctypes.c_void_p()
    assert lib.nvrtcCreateProgram(ctypes.byref(prog), code.encode(), f"{name}.cu".encode(), 0, None, None) == 0
    # the options CuPy gives a RawKernel: the architecture alone
    opts = [f"--gpu-architecture={arch}".encode(), *extra]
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
