"""How every korbane function binds and checks its arguments, shown on `resize`,
`_resize` and the module-level names they read at call time."""
import importlib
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


# (module under korbane, function or Class.method, what inspect.signature shows)
ANNOTATED = [
    ("color.cubeload", "cubeload", "(file_path: 'str', use_cache: 'bool' = True) -> 'cp.ndarray'"),
    ("color.gradecube", "gradecube",
     "(image: 'cp.ndarray', lut: 'cp.ndarray', interpolation: 'int' = 0) -> 'cp.ndarray'"),
    *[("color.ycbcr", name, "(image: 'cp.ndarray') -> 'cp.ndarray'")
      for name in ("rgb_to_ycbcr", "ycbcr_to_rgb", "ycbcr_full_to_legal", "ycbcr_legal_to_full",
                   "bgr_to_ycbcr", "ycbcr_to_bgr", "ycbcr_to_grayscale")],
    ("color.wirepack", "ndi_uyvy422_to_ycbcr444",
     "(uyvy_data: 'cp.ndarray', use_bilinear: 'bool' = True) -> 'cp.ndarray'"),
    ("color.wirepack", "ndi_uyvy422_to_ycbcr444_cp", "(uyvy_data: 'cp.ndarray') -> 'cp.ndarray'"),
    ("utils.dlpack", "to_tensor",
     "(image: 'np.ndarray | cp.ndarray | nvimgcodec.Image', device: 'str | torch.device | None' = None)"
     " -> 'torch.Tensor'"),
    ("utils.dlpack", "to_numpy", "(image: 'cp.ndarray | torch.Tensor | nvimgcodec.Image') -> 'np.ndarray'"),
    ("utils.dlpack", "to_cupy", "(image: 'np.ndarray | torch.Tensor | nvimgcodec.Image') -> 'cp.ndarray'"),
    ("upscale.core.torch", "TorchUpscaler.__init__",
     "(self, model_path: 'str | None' = None, model_bytes: 'bytes | None' = None, device: 'str' = 'cuda')"
     " -> 'None'"),
    ("upscale.core.torch", "TorchUpscaler.pre_process", "(self, input_image: 'cp.ndarray') -> 'torch.Tensor'"),
    ("upscale.core.torch", "TorchUpscaler.post_process",
     "(self, output_tensor: 'torch.Tensor') -> 'cp.ndarray'"),
    ("upscale.core.torch", "TorchUpscaler.get",
     "(self, image: 'cp.ndarray | list[cp.ndarray]') -> 'cp.ndarray | list[cp.ndarray]'"),
    ("upscale.core.torch", "TorchUpscaler._get", "(self, image: 'cp.ndarray') -> 'cp.ndarray'"),
    # picsave's result carries no annotation
    ("io.picsave", "picsave",
     "(output_path: 'str', image: 'cp.ndarray | np.ndarray', param: 'int' = -1, is_rgb: 'bool' = False)"),
    ("io.picview", "picview",
     "(title: 'str', image: 'np.ndarray | cp.ndarray | nvimgcodec.Image', scale: 'float' = 1.0,"
     " is_rgb: 'bool' = False) -> 'None'"),
    ("io.picview", "waitkey", "(delay: 'int') -> 'int'"),
    ("io.picview", "destroy_all_windows", "() -> 'None'"),
    # no annotations on resize: help() keeps its plain signature
    ("transform.resize", "resize", f"(src, dsize=None, fx=None, fy=None, interpolation={INTER_AUTO})"),
]


@pytest.mark.parametrize("module, name, signature", ANNOTATED, ids=[f"{m}.{n}" for m, n, _ in ANNOTATED])
def test_annotations_show_in_signature(module, name, signature):
    fn = importlib.import_module(f"korbane.{module}")
    for part in name.split("."):
        fn = getattr(fn, part)
    sig = inspect.signature(fn)
    assert str(sig) == signature
    # typing tools read __annotations__, which must tell the same texts
    expected = {p.name: p.annotation for p in sig.parameters.values() if p.annotation is not p.empty}
    if sig.return_annotation is not sig.empty:
        expected["return"] = sig.return_annotation
    assert fn.__annotations__ == expected


def test_traceback_names_the_source_file_and_function(image):
    import traceback

    with pytest.raises(ValueError) as err:
        resize(image, fx=2.0)
    frames = traceback.extract_tb(err.value.__traceback__)
    assert [(f.filename.rsplit("/", 1)[-1], f.name) for f in frames[-2:]] == [
        ("resize.cpp", "resize"), ("resize.cpp", "_resize")]
    assert all(f.lineno > 0 for f in frames[-2:])


def test_a_value_of_the_wrong_kind_inside_a_function_is_a_type_error():
    from korbane.color.bgr import bgr_to_rgb

    class Odd:
        ndim = "3"

    with pytest.raises(TypeError, match=r"bgr_to_rgb\(\)"):
        bgr_to_rgb(Odd())
