"""How every korbane function binds and checks its arguments, shown on `resize`,
`_resize` and the module-level names they read at call time."""
import inspect

import numpy as np
import pytest

from korbane._device import cp
import korbane.transform.resize as resize_module
from korbane.transform.resize import INTER_AUTO, INTER_NEAREST, resize


@pytest.fixture
def image():
    return cp.asarray(np.linspace(0, 1, 5 * 7 * 3, dtype=np.float32).reshape(5, 7, 3))


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "resize() takes at least 1 positional argument (0 given)"),
        ((1, None, None, None, 0, 5), {}, "resize() takes at most 5 positional arguments (6 given)"),
        ((), {"dsize": (2, 2)}, "resize() takes at least 1 positional argument (0 given)"),
        ((1,), {"size": (2, 2)}, "resize() got an unexpected keyword argument 'size'"),
        ((1, (2, 2)), {"dsize": (2, 2)}, "resize() got multiple values for keyword argument 'dsize'"),
        ((1,), {"dsize": [2, 2]}, "Argument 'dsize' has incorrect type (expected tuple, got list)"),
        ((1,), {"fx": 2}, "Argument 'fx' has incorrect type (expected float, got int)"),
        ((1,), {"fy": "2"}, "Argument 'fy' has incorrect type (expected float, got str)"),
        ((1,), {"interpolation": True}, "Argument 'interpolation' has incorrect type (expected int, got bool)"),
        ((1,), {"interpolation": None}, "Argument 'interpolation' has incorrect type (expected int, got NoneType)"),
        # parameters are checked in declaration order
        ((1, [1], 2), {}, "Argument 'dsize' has incorrect type (expected tuple, got list)"),
        ((1,), {1: 2}, "keywords must be strings"),
    ],
)
def test_argument_binding_messages(args, kwargs, message):
    with pytest.raises(TypeError) as err:
        resize(*args, **kwargs)
    assert message in str(err.value)


def test_exactly_count_when_nothing_is_optional():
    from korbane.utils.dtypes import to_float32

    with pytest.raises(TypeError, match=r"^to_float32\(\) takes exactly 1 positional argument \(2 given\)$"):
        to_float32(1, 2)
    with pytest.raises(TypeError, match=r"^to_float32\(\) takes exactly 1 positional argument \(0 given\)$"):
        to_float32()


def test_introspection():
    sig = inspect.signature(resize)
    assert list(sig.parameters) == ["src", "dsize", "fx", "fy", "interpolation"]
    assert sig.parameters["interpolation"].default == INTER_AUTO
    assert resize.__defaults__ == (None, None, None, INTER_AUTO)
    assert resize.__name__ == "resize" and resize.__module__ == "korbane.transform.resize"
    assert "0 for nearest neighbor, 1 for bilinear, 2 for bicubic, 3 for area, 4 for Lanczos4" in resize.__doc__
    pydoc = __import__("pydoc")
    assert f"resize(src, dsize=None, fx=None, fy=None, interpolation={INTER_AUTO})" in pydoc.render_doc(
        resize, renderer=pydoc.plaintext)


def test_defaults_are_fixed_at_import(monkeypatch, image):
    seen = []
    monkeypatch.setattr(resize_module, "INTER_AUTO", 12345)
    monkeypatch.setattr(resize_module, "_resize", lambda *a: seen.append(a) or "stub")
    assert resize(image, (3, 3)) == "stub"
    assert seen[0][4] == INTER_AUTO != 12345


def test_names_are_read_from_the_module_at_call_time(monkeypatch, image):
    calls = []
    real = resize_module.nearest_kernel
    monkeypatch.setattr(resize_module, "nearest_kernel", lambda g, b, a: calls.append((g, b, a)) or real(g, b, a))
    out = resize(image, (4, 3), interpolation=INTER_NEAREST)
    assert calls and calls[0][0] == (1, 1) and calls[0][1] == (16, 16)
    assert out.shape == (3, 4, 3)
    monkeypatch.delattr(resize_module, "nearest_kernel")
    with pytest.raises(NameError, match="name 'nearest_kernel' is not defined"):
        resize(image, (4, 3), interpolation=INTER_NEAREST)


def test_methods_count_self_like_python_functions():
    # A class defined by a module binds methods like a function in a class body.
    from korbane._host import _launch

    assert _launch.lookup.__get__(None, type) is _launch.lookup
    bound = _launch.lookup.__get__("no such kernel")
    assert bound() is None
    with pytest.raises(TypeError, match=r"lookup\(\) takes exactly 1 positional argument \(2 given\)"):
        bound("extra")
