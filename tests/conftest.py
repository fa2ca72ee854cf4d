import atexit
import os
import shutil
import tempfile

import pytest

# CuPy keeps the kernels it compiles under ~/.cupy unless told otherwise, and makes that
# folder as soon as it is imported: these tests, and every process they start, use a
# temporary one instead. Set before anything imports CuPy.
_cupy_cache = tempfile.mkdtemp(prefix="korbane-cupy-cache-")
os.environ["CUPY_CACHE_DIR"] = _cupy_cache
atexit.register(shutil.rmtree, _cupy_cache, ignore_errors=True)

# Modules that read LUT files when they are imported (color.filmspace) write the parsed
# LUTs to the per-user cache: the tests use a temporary one, set before any test module
# is imported.
_cache_home = tempfile.mkdtemp(prefix="korbane-test-cache-")
os.environ["XDG_CACHE_HOME"] = _cache_home
atexit.register(shutil.rmtree, _cache_home, ignore_errors=True)


@pytest.fixture
def nan_outputs(monkeypatch):
    """`nan_outputs(module)` makes the arrays that module allocates with `cp.empty` start
    as NaN instead of whatever memory held, so a value a kernel forgot to write shows up."""
    from korbane._device import cp

    class Device:
        def __getattr__(self, name):
            return getattr(cp, name)

        @staticmethod
        def empty(shape, dtype):
            return cp.full(shape, cp.nan, dtype=dtype)

    def install(module):
        monkeypatch.setattr(module, "cp", Device())

    return install


@pytest.fixture
def launch_spy(monkeypatch):
    """`launch_spy(module, *names)` wraps those kernel objects of a module so that
    each launch is recorded as (name, grid, block, args) and still runs; it returns
    the list of launches."""
    launches = []

    def install(module, *names):
        for name in names:
            real = getattr(module, name)

            def kernel(grid, block, args, _name=name, _real=real):
                launches.append((_name, grid, block, args))
                _real(grid, block, args)

            monkeypatch.setattr(module, name, kernel)
        return launches

    return install


@pytest.fixture
def device_codec_image(monkeypatch):
    """`device_codec_image(module, hwc)`: an nvImageCodec image of the NumPy array `hwc`
    in device memory, of the type `module` recognises. On a GPU it is nvImageCodec's own
    image over a CuPy array; on the host device, where nvImageCodec can only wrap host
    memory, it is the host device's stand-in, bound as the module's `nvimgcodec`."""
    from korbane._device import cp, on_gpu

    def make(module, hwc):
        if on_gpu:
            return module.nvimgcodec.as_image(cp.asarray(hwc))
        from korbane._host import nvimgcodec as stand_in

        monkeypatch.setattr(module, "nvimgcodec", stand_in)
        return stand_in.as_image(cp.asarray(hwc))

    return make


@pytest.fixture
def run_isolated():
    """`run_isolated(source)` runs Python `source` in a fresh interpreter and returns
    the finished process, so that a crash fails the test rather than the test run."""
    import subprocess
    import sys

    def run(source, timeout=120, **kwargs):
        return subprocess.run([sys.executable, "-c", source], capture_output=True, text=True, timeout=timeout,
                              **kwargs)

    return run
