import re
import subprocess
import sys
import types

import numpy as np
import pytest
import torch

from korbane._device import cp, on_gpu
import korbane.utils.dlpack as D
from korbane.utils.dlpack import to_cupy, to_numpy, to_tensor


def gpu(test):
    return pytest.mark.gpu(pytest.mark.skipif(not on_gpu, reason="needs a CUDA GPU")(test))


DTYPES = [np.uint8, np.uint16, np.float16, np.float32]


@pytest.fixture
def rng():
    return np.random.default_rng(11)


def image_values(rng, shape, dtype):
    if np.dtype(dtype).kind == "u":
        return rng.integers(0, np.iinfo(dtype).max, size=shape, endpoint=True).astype(dtype)
    return rng.standard_normal(shape).astype(dtype)


def expected_torch_device():
    return torch.device(f"cuda:{cp.cuda.device.get_device_id()}") if on_gpu else torch.device("cpu")


def test_imports_bind_the_libraries():
    assert D.cp is cp and D.np is np and D.torch is torch
    assert isinstance(D.nvimgcodec.Image, type)


def test_the_stand_in_image_lends_its_device_memory(rng):
    # The stand-in itself, on the host device, whether or not nvImageCodec is installed.
    import korbane._host as host
    import korbane._host.nvimgcodec as stand_in

    hwc = image_values(rng, (3, 4, 3), np.float32)
    device_array = host.asarray(hwc)
    image = stand_in.as_image(device_array)
    assert isinstance(image, stand_in.Image)
    device_array[0, 0, 0] = -1  # wrapped, not copied
    read = host.asarray(image)
    assert isinstance(read, host.ndarray)
    np.testing.assert_array_equal(host.asnumpy(read), host.asnumpy(device_array))
    assert host.asnumpy(read)[0, 0, 0] == -1
    # Like a GPU image, it offers NumPy nothing to read.
    with pytest.raises(TypeError):
        np.asarray(image)
    np.testing.assert_array_equal(host.asnumpy(host.asarray(stand_in.as_image(hwc))), hwc)
    with pytest.raises(TypeError, match="as_image"):
        stand_in.Image()
    with pytest.raises(ValueError, match=r"2 or 3 dimensions"):
        stand_in.as_image(host.zeros((1, 2, 3, 4), host.float32))


@pytest.mark.skipif(on_gpu, reason="the stand-in serves only the host device")
def test_the_stand_in_is_bound_where_nvimgcodec_is_missing():
    code = (
        "import sys\n"
        "sys.modules['nvidia.nvimgcodec'] = None  # as if it were not installed\n"
        "import numpy as np\n"
        "import korbane.utils.dlpack as D\n"
        "from korbane._device import cp\n"
        "print(D.nvimgcodec.__name__)\n"
        "hwc = np.arange(2 * 5 * 3, dtype=np.float32).reshape(2, 5, 3) - 7.5\n"
        "image = D.nvimgcodec.as_image(cp.asarray(hwc))\n"
        "out = D.to_numpy(image)\n"
        "assert type(out) is np.ndarray\n"
        "np.testing.assert_array_equal(out, hwc)\n"
        "out = D.to_cupy(image)\n"
        "assert isinstance(out, cp.ndarray)\n"
        "np.testing.assert_array_equal(cp.asnumpy(out), hwc)\n"
        "print('values ok')\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-2:] == ["korbane._host.nvimgcodec", "values ok"]


def _show(image):
    from korbane.io.picview import picview

    picview("host-buffer image", image)


@pytest.mark.parametrize("convert", [to_cupy, to_numpy, to_tensor, cp.asarray, _show],
                         ids=["to_cupy", "to_numpy", "to_tensor", "cp.asarray", "picview"])
def test_a_codec_image_in_host_memory_fails_as_it_does_on_a_gpu(monkeypatch, convert):
    # CuPy asks every object for __cuda_array_interface__, and nvImageCodec's answer for
    # an image in host memory is an error: the host device must not copy the image instead.
    from nvidia import nvimgcodec

    # picview first wants a display; Qt told to draw without one counts as one, and the
    # image fails before any window is asked for.
    monkeypatch.setenv("QT_QPA_PLATFORM", "offscreen")

    image = nvimgcodec.as_image(np.arange(2 * 3 * 3, dtype=np.uint8).reshape(2, 3, 3))
    with pytest.raises(RuntimeError) as expected:
        hasattr(image, "__cuda_array_interface__")
    with pytest.raises(RuntimeError) as got:
        convert(image)
    assert str(got.value) == str(expected.value)


# ---------------------------------------------------------------- to_tensor


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("source", ["numpy", "device", "codec"])
def test_to_tensor_is_channels_first_with_a_batch_axis(rng, device_codec_image, dtype, source):
    hwc = image_values(rng, (5, 7, 3), dtype)
    image = {"numpy": lambda: hwc.copy(), "device": lambda: cp.asarray(hwc),
             "codec": lambda: device_codec_image(D, hwc)}[source]()
    tensor = to_tensor(image)
    assert tuple(tensor.shape) == (1, 3, 5, 7)
    assert tensor.dtype == getattr(torch, np.dtype(dtype).name)
    assert tensor.device == expected_torch_device()
    np.testing.assert_array_equal(tensor.cpu().numpy()[0], hwc.transpose(2, 0, 1))


@pytest.mark.parametrize("source", ["numpy", "device"])
@pytest.mark.parametrize("flip", [(Ellipsis, slice(None, None, -1)), (slice(None, None, -1),),
                                  (slice(None), slice(None, None, -2))])
def test_to_tensor_takes_flipped_views(rng, source, flip):
    # A BGR/RGB swap or a mirror as a view (negative strides), which PyTorch cannot
    # view directly: the tensor holds the view's values.
    hwc = image_values(rng, (4, 6, 3), np.float32)
    image = (hwc if source == "numpy" else cp.asarray(hwc))[flip]
    tensor = to_tensor(image)
    np.testing.assert_array_equal(tensor.cpu().numpy()[0], hwc[flip].transpose(2, 0, 1))


READ_ONLY_SOURCES = {
    # np.load maps the file read-only: a write through a tensor over it faults.
    "memory-map": "np.save(os.path.join(folder, 'frame.npy'), values)\n"
                  "image = np.load(os.path.join(folder, 'frame.npy'), mmap_mode='r')\n"
                  "def unchanged(): return np.array_equal(np.load(os.path.join(folder, 'frame.npy')), values)\n",
    # The buffer of an immutable bytes object.
    "bytes": "data = values.tobytes()\n"
             "image = np.frombuffer(data, np.float32).reshape(values.shape)\n"
             "def unchanged(): return data == values.tobytes()\n",
    # One pixel repeated through zero strides.
    "broadcast": "values = np.broadcast_to(values[:1, :1], values.shape)\n"
                 "pixel = values[0, 0].copy()\n"
                 "image = values\n"
                 "def unchanged(): return np.array_equal(pixel, values[0, 0])\n",
    "write-protected": "image = values.copy()\n"
                       "image.flags.writeable = False\n"
                       "def unchanged(): return np.array_equal(image, values)\n",
}


@pytest.mark.parametrize("device", [None, "cpu"])
@pytest.mark.parametrize("source", READ_ONLY_SOURCES)
def test_to_tensor_copies_read_only_arrays_so_the_tensor_can_be_written(run_isolated, tmp_path, source, device):
    script = f"""
import os
import numpy as np
from korbane.utils.dlpack import to_tensor
folder = {str(tmp_path)!r}
values = (np.arange(4 * 5 * 3, dtype=np.float32).reshape(4, 5, 3) - 20) / 8
{READ_ONLY_SOURCES[source]}
expected = np.array(image).transpose(2, 0, 1)[None] + 1
tensor = to_tensor(image, device={device!r})
tensor.add_(1)
print(np.array_equal(tensor.cpu().numpy(), expected), unchanged())
"""
    done = run_isolated(script)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "True True\n"


@pytest.mark.parametrize("view", [lambda a: a, lambda a: a[1:, ::2]], ids=["frame", "strided-view"])
def test_to_tensor_shares_a_writable_frame(rng, view):
    # A writable frame reaches the model without a copy.
    frame = view(image_values(rng, (6, 8, 3), np.float32))
    tensor = to_tensor(frame, device="cpu")
    tensor[0, 2, 1, 0] = 1234.5
    assert frame[1, 0, 2] == 1234.5


def test_to_tensor_leaves_the_view_strided_and_the_input_alone(rng):
    hwc = image_values(rng, (4, 6, 3), np.float32)
    image = cp.asarray(hwc)
    tensor = to_tensor(image)
    assert not tensor.is_contiguous()
    np.testing.assert_array_equal(cp.asnumpy(image), hwc)
    assert image.shape == (4, 6, 3)


@pytest.mark.parametrize("device", ["cpu", torch.device("cpu")])
def test_to_tensor_uses_a_given_device_as_it_is(rng, device):
    hwc = image_values(rng, (3, 4, 2), np.float32)
    tensor = to_tensor(cp.asarray(hwc), device=device)
    assert tensor.device == torch.device("cpu")
    np.testing.assert_array_equal(tensor.numpy()[0], hwc.transpose(2, 0, 1))


@pytest.mark.parametrize("shape", [(5, 7), (2, 5, 7, 3), (6,)])
def test_to_tensor_refuses_what_is_not_an_hwc_image(shape):
    with pytest.raises(ValueError, match=re.escape(f"to_tensor() takes an (H, W, C) image, got shape {shape}")):
        to_tensor(cp.asarray(np.zeros(shape, np.float32)))


def test_to_tensor_passes_the_libraries_errors_through():
    with pytest.raises(RuntimeError):
        to_tensor(np.zeros((2, 2, 3), np.float32), device="no-such-device")


@gpu
def test_to_tensor_follows_the_gpu_of_a_device_array():
    if cp.cuda.runtime.getDeviceCount() < 2:
        pytest.skip("needs two GPUs")
    with cp.cuda.Device(1):
        image = cp.zeros((2, 3, 3), cp.float32)
    assert to_tensor(image).device == torch.device("cuda:1")
    assert to_tensor(image, device="cuda:0").device == torch.device("cuda:0")


def test_to_tensor_binds_one_or_two_arguments():
    with pytest.raises(TypeError, match=r"to_tensor\(\) takes at least 1 positional argument \(0 given\)"):
        to_tensor()
    with pytest.raises(TypeError, match=r"to_tensor\(\) takes at most 2 positional arguments \(3 given\)"):
        to_tensor(1, 2, 3)
    assert to_tensor.__defaults__ == (None,)


# ---------------------------------------------------------------- to_numpy


@pytest.mark.parametrize("shape", [(5, 7, 3), (5, 7), (2, 3, 4, 5), (0, 4, 3)])
@pytest.mark.parametrize("dtype", DTYPES)
def test_to_numpy_copies_a_device_array_of_any_shape(rng, shape, dtype):
    host = image_values(rng, shape, dtype)
    device_array = cp.asarray(host)
    out = to_numpy(device_array)
    assert type(out) is np.ndarray and out.dtype == dtype and out.shape == shape
    np.testing.assert_array_equal(out, host)
    out[...] = 0  # a copy of its own: the device array keeps its values
    np.testing.assert_array_equal(cp.asnumpy(device_array), host)


@pytest.mark.parametrize("dtype", [torch.uint8, torch.float16, torch.float32])
@pytest.mark.parametrize("lead", [(1,), ()], ids=["batch-of-one", "chw"])
@pytest.mark.parametrize("convert", [to_numpy, to_cupy], ids=["to_numpy", "to_cupy"])
def test_tensors_become_hwc_images(convert, lead, dtype):
    chw = torch.arange(3 * 4 * 5).reshape(3, 4, 5).to(dtype)
    out = convert(chw.reshape(lead + (3, 4, 5)))
    assert isinstance(out, np.ndarray if convert is to_numpy else cp.ndarray)
    host = out if convert is to_numpy else cp.asnumpy(out)
    assert host.shape == (4, 5, 3) and host.dtype == chw.numpy().dtype
    np.testing.assert_array_equal(host, chw.numpy().transpose(1, 2, 0))


@pytest.mark.parametrize(
    "make",
    [
        lambda base: base[:60].reshape(3, 4, 5),
        lambda base: base[:60].reshape(1, 3, 4, 5),
        lambda base: base[:60].reshape(1, 4, 5, 3).permute(0, 3, 1, 2),
        lambda base: base.reshape(3, 8, 10)[:, ::2, 1::2],
        lambda base: base[:3].reshape(3, 1, 1).expand(3, 4, 5),
        lambda base: base[:3].reshape(1, 3, 1, 1).expand(1, 3, 4, 5),
    ],
    ids=["chw", "batch-of-one", "channels-last", "strided", "expanded", "expanded-batch"],
)
def test_to_numpy_of_a_cpu_tensor_is_an_array_of_its_own(make):
    base = torch.arange(240, dtype=torch.float32)
    tensor = make(base)
    expected = np.array(tensor.tolist(), np.float32).reshape(tensor.shape[-3:]).transpose(1, 2, 0)
    out = to_numpy(tensor)
    assert type(out) is np.ndarray and out.flags.writeable
    np.testing.assert_array_equal(out, expected)
    base.add_(1)  # the tensor changes: the array does not
    np.testing.assert_array_equal(out, expected)
    out[0, 0, 0] = -7  # the array changes in that one element; the tensor does not
    assert np.count_nonzero(out == -7) == 1
    np.testing.assert_array_equal(np.array(tensor.tolist(), np.float32).reshape(tensor.shape[-3:]),
                                  expected.transpose(2, 0, 1) + 1)


def test_to_numpy_of_a_huge_expanded_tensor_fails_to_allocate_its_copy(run_isolated):
    # A dense copy of one pixel expanded to 100000 x 100000 needs 120 GB: the allocation
    # fails with PyTorch's error (as the transfer from a GPU would) rather than handing
    # back a view whose every pixel is one element. The address space is limited so that
    # the allocation fails whatever memory the machine has.
    script = """
import resource
import torch
from korbane.utils.dlpack import to_numpy
with open('/proc/self/status') as status:
    used = next(int(line.split()[1]) * 1024 for line in status if line.startswith('VmSize:'))
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
limit = used + (4 << 30)
resource.setrlimit(resource.RLIMIT_AS, (limit if hard == resource.RLIM_INFINITY else min(limit, hard), hard))
huge = torch.zeros(3, 1, 1).expand(3, 100000, 100000)
try:
    out = to_numpy(huge)
except (MemoryError, RuntimeError) as error:
    print("refused:", "allocate" in str(error))
else:
    print("returned", out.shape, out.strides)
"""
    done = run_isolated(script)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "refused: True\n"


@pytest.mark.parametrize("convert", [to_numpy, to_cupy], ids=["to_numpy", "to_cupy"])
@pytest.mark.parametrize(
    "shape, hwc",
    [((1, 1, 4, 5), (4, 5, 1)), ((1, 3, 1, 5), (1, 5, 3)), ((3, 4, 1), (4, 1, 3))],
    ids=["one-channel", "one-row", "one-column"],
)
def test_tensors_with_axes_of_length_one_keep_them(convert, shape, hwc):
    tensor = torch.arange(int(np.prod(shape)), dtype=torch.float32).reshape(shape)
    out = convert(tensor)
    host = out if convert is to_numpy else cp.asnumpy(out)
    chw = tensor.numpy().reshape(shape[-3:])
    assert host.shape == hwc
    np.testing.assert_array_equal(host, chw.transpose(1, 2, 0))


@pytest.mark.parametrize("convert", [to_numpy, to_cupy], ids=["to_numpy", "to_cupy"])
@pytest.mark.parametrize(
    "shape", [(2, 1, 4, 5), (2, 3, 4, 5), (3, 1, 4, 5), (4, 5), (1, 1, 3, 4, 5)],
    ids=["batch-of-grey", "batch", "three-grey-images", "2d", "5d"],
)
def test_tensors_that_are_not_one_image_are_refused(convert, shape):
    # Squeezing every axis of length 1 would read (2, 1, H, W) as one 2-channel image.
    message = f"{convert.__name__}() takes a (C, H, W) tensor or a batch of one (1, C, H, W), got shape {shape}"
    with pytest.raises(ValueError, match=re.escape(message)):
        convert(torch.zeros(shape))


def test_to_numpy_reads_a_codec_image_in_its_own_axis_order(rng, device_codec_image):
    hwc = image_values(rng, (3, 5, 4), np.uint8)
    out = to_numpy(device_codec_image(D, hwc))
    assert type(out) is np.ndarray and out.shape == (3, 5, 4) and out.dtype == np.uint8
    np.testing.assert_array_equal(out, hwc)


@pytest.mark.parametrize(
    "value, text",
    [
        (np.zeros((2, 2, 3), np.float32), "<class 'numpy.ndarray'>"),
        ([[0.0]], "<class 'list'>"),
        (None, "<class 'NoneType'>"),
    ],
)
def test_to_numpy_refuses_other_objects(value, text):
    with pytest.raises(ValueError) as info:
        to_numpy(value)
    assert str(info.value) == "Unsupported: " + text


@pytest.fixture
def device_that_returns_lists(monkeypatch):
    fake = types.SimpleNamespace(ndarray=cp.ndarray, asnumpy=lambda a: cp.asnumpy(a).tolist())
    monkeypatch.setattr(D, "cp", fake)


@pytest.mark.skipif(sys.flags.optimize > 0, reason="assertions are off")
def test_to_numpy_asserts_that_it_made_a_numpy_array(device_that_returns_lists):
    with pytest.raises(AssertionError) as info:
        to_numpy(cp.zeros((2, 2), cp.float32))
    assert info.value.args == ()


def test_to_numpy_skips_its_assertion_under_optimisation():
    code = (
        "import types\n"
        "import korbane.utils.dlpack as D\n"
        "from korbane._device import cp\n"
        "D.cp = types.SimpleNamespace(ndarray=cp.ndarray, asnumpy=lambda a: 'not an array')\n"
        "print(D.to_numpy(cp.zeros((1,), cp.float32)))\n"
    )
    result = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == "not an array"


# ---------------------------------------------------------------- to_cupy


def test_to_cupy_passes_a_device_array_through():
    image = cp.zeros((2, 3, 3), cp.float32)
    assert to_cupy(image) is image


@pytest.mark.parametrize("dtype", DTYPES)
def test_to_cupy_copies_a_numpy_array(rng, dtype):
    host = image_values(rng, (4, 6, 3), dtype)
    out = to_cupy(host)
    assert isinstance(out, cp.ndarray) and out.dtype == dtype and out.shape == host.shape
    np.testing.assert_array_equal(cp.asnumpy(out), host)
    host_before = host.copy()
    out[...] = 0
    np.testing.assert_array_equal(host, host_before)


def test_to_cupy_reads_a_codec_image(rng, device_codec_image):
    hwc = image_values(rng, (3, 5, 3), np.float32)
    out = to_cupy(device_codec_image(D, hwc))
    assert isinstance(out, cp.ndarray)
    np.testing.assert_array_equal(cp.asnumpy(out), hwc)


def test_round_trip_through_a_tensor(rng):
    hwc = image_values(rng, (6, 9, 3), np.float32)
    tensor = to_tensor(cp.asarray(hwc))
    np.testing.assert_array_equal(to_numpy(tensor), hwc)
    np.testing.assert_array_equal(cp.asnumpy(to_cupy(tensor)), hwc)


def test_to_cupy_and_to_numpy_take_exactly_one_argument():
    for convert in (to_cupy, to_numpy):
        with pytest.raises(TypeError, match=rf"{convert.__name__}\(\) takes exactly 1 positional argument \(2 given\)"):
            convert(1, 2)
