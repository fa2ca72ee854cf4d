"""Module creation: once per process, one interpreter, same object on re-import."""
import ctypes
import importlib
import subprocess
import sys
import textwrap
import types

import pytest

MODULES = [
    "korbane.transform.resize",
    "korbane.transform.schema",
    "korbane.transform.interporation.mitchell",
    "korbane.utils.dtypes",
    "korbane.color.bgr",
]


@pytest.mark.parametrize("name", MODULES)
def test_reimport_gives_the_same_module(name):
    module = importlib.import_module(name)
    del sys.modules[name]
    try:
        again = importlib.import_module(name)
        assert again is module
        assert importlib.reload(module) is module
    finally:
        sys.modules[name] = module


@pytest.mark.parametrize("name", MODULES)
def test_initialising_another_module_object_is_refused(name):
    module = importlib.import_module(name)
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    module_def = api.PyModule_GetDef(module)
    short = name.rsplit(".", 1)[1]
    with pytest.raises(RuntimeError, match=rf"^Module '{short}' has already been imported\. "
                                           r"Re-initialisation is not supported\.$"):
        api.PyModule_ExecDef(types.ModuleType(name), module_def)


def test_second_interpreter_is_refused():
    script = textwrap.dedent("""
        import _xxsubinterpreters as interpreters
        import korbane.transform.schema
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import korbane.transform.schema")
        except interpreters.RunFailedError as e:
            print(e)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True).stdout
    assert ("ImportError'>: Interpreter change detected - this module can only be loaded into one "
            "interpreter per process.") in out


@pytest.mark.parametrize("name", ["korbane.utils.dtypes", "korbane.transform.resize"])
def test_a_failed_import_in_another_interpreter_leaves_the_module_free(run_isolated, name):
    # numpy made unimportable in the subinterpreter fails the module's initialisation
    # there; the main interpreter must then still be able to load it, and use it.
    script = textwrap.dedent(f"""
        import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import sys; sys.modules['numpy'] = None; import {name}")
        except interpreters.RunFailedError as e:
            print("sub:", e)
        interpreters.destroy(interp)
        import importlib
        module = importlib.import_module("{name}")
        print("main:", module.__name__, sorted(vars(module))[-1])
    """)
    done = run_isolated(script)
    assert done.returncode == 0, done.stderr
    assert "sub: " in done.stdout and "import of numpy halted" in done.stdout
    assert f"main: {name}" in done.stdout
