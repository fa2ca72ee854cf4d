"""Which array module korbane picks: CuPy only when it sees a GPU."""
import os
import subprocess
import sys
import textwrap

import pytest

FAKE_CUPY = {
    "fails-to-load": "raise ImportError('libcudart.so.12: cannot open shared object file')",
    "no-driver": textwrap.dedent("""
        class CUDARuntimeError(RuntimeError):
            pass
        def getDeviceCount():
            raise CUDARuntimeError('cudaErrorInsufficientDriver')
        import types
        cuda = types.SimpleNamespace(runtime=types.SimpleNamespace(getDeviceCount=getDeviceCount))
    """),
    "no-device": textwrap.dedent("""
        import types
        cuda = types.SimpleNamespace(runtime=types.SimpleNamespace(getDeviceCount=lambda: 0))
    """),
}

CHOICE = "import korbane._device as d; print(d.cp.__name__, d.on_gpu)"


@pytest.mark.parametrize("fake", sorted(FAKE_CUPY))
def test_a_cupy_that_sees_no_gpu_leaves_the_host_device_quietly(tmp_path, fake):
    (tmp_path / "cupy").mkdir()
    (tmp_path / "cupy" / "__init__.py").write_text(FAKE_CUPY[fake])
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), os.environ.get("PYTHONPATH", "")]))
    result = subprocess.run([sys.executable, "-c", CHOICE], capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr
    assert (result.stdout, result.stderr) == ("korbane._host False\n", "")


def test_the_installed_cupy_is_used_only_with_a_gpu():
    # Whatever is installed here: with CuPy and a GPU, CuPy; otherwise the host device.
    result = subprocess.run([sys.executable, "-c", CHOICE], capture_output=True, text=True)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    try:
        import cupy

        gpu = cupy.cuda.runtime.getDeviceCount() > 0
    except Exception:
        gpu = False
    assert result.stdout == ("cupy True\n" if gpu else "korbane._host False\n")
