import argparse
import collections
import io
import pathlib
import pickle
import pickletools
import re
import struct
import sys
import types
import zipfile

import numpy as np
import pytest
import torch
from spandrel import ImageModelDescriptor, SizeRequirements
from spandrel.architectures.Compact import Compact

from korbane._device import cp, on_gpu
import korbane.upscale.core.torch as T
from korbane.transform.resize import INTER_AUTO
from korbane.upscale.core.torch import TorchUpscaler

SCALE = 2
# The last convolution's bias, one value per output channel and sub-pixel position
# (channel c, row offset i, column offset j at c * 4 + i * 2 + j). Values outside 0..1
# show that results are not clipped.
BIAS = np.array([0.5, -0.25, 0.125, 1.5, -0.75, 0.0, 0.25, 0.375, 1.25, -0.5, 0.625, 0.0625], np.float32)
DEVICE = "cuda" if on_gpu else "cpu"


def compact_state_dict(num_feat=4, num_conv=1):
    """A Compact network whose output is the nearest-neighbour upscale of its input plus
    BIAS: the last convolution has zero weights, so the features before it do not matter."""
    net = Compact(num_in_ch=3, num_out_ch=3, num_feat=num_feat, num_conv=num_conv, upscale=SCALE)
    generator = torch.Generator().manual_seed(3)
    state = {}
    for name, value in net.state_dict().items():
        state[name] = torch.randn(value.shape, generator=generator)
    last = f"body.{2 * num_conv + 2}"
    state[last + ".weight"] = torch.zeros_like(state[last + ".weight"])
    state[last + ".bias"] = torch.from_numpy(BIAS.copy())
    return state


def expected_bgr(bgr):
    """What the network above gives for a BGR image, as BGR, from its definition."""
    rgb = (bgr.astype(np.float32) / 255 if bgr.dtype == np.uint8 else bgr.astype(np.float32))[..., ::-1]
    h, w = rgb.shape[:2]
    y, x = np.mgrid[0 : h * SCALE, 0 : w * SCALE]
    out = np.empty((h * SCALE, w * SCALE, 3), np.float32)
    for c in range(3):
        out[..., c] = rgb[y // SCALE, x // SCALE, c] + BIAS[c * SCALE * SCALE + (y % SCALE) * SCALE + x % SCALE]
    return out[..., ::-1]


@pytest.fixture(scope="module")
def weights(tmp_path_factory):
    buffer = io.BytesIO()
    torch.save(compact_state_dict(), buffer)
    path = tmp_path_factory.mktemp("weights") / "compact.pth"
    path.write_bytes(buffer.getvalue())
    return types.SimpleNamespace(path=str(path), data=buffer.getvalue())


@pytest.fixture
def upscaler(weights):
    return TorchUpscaler(model_bytes=weights.data, device=DEVICE)


@pytest.fixture
def rng():
    return np.random.default_rng(5)


@pytest.fixture
def load_spy(monkeypatch):
    """Records every torch.load call and what it was given."""
    calls = []
    real = torch.load

    def load(*args, **kwargs):
        calls.append((args, kwargs))
        return real(*args, **kwargs)

    monkeypatch.setattr(torch, "load", load)
    return calls


def upscale(upscaler, bgr):
    out = upscaler.get(cp.asarray(bgr))
    assert isinstance(out, cp.ndarray) and out.flags.c_contiguous
    return cp.asnumpy(out)


# ---------------------------------------------------------------- import and construction


def test_module_binds_the_real_libraries():
    import spandrel

    assert T.torch is torch and T.ModelLoader is spandrel.ModelLoader and T.BytesIO is io.BytesIO
    for name in ["Architecture", "ImageModelDescriptor", "ModelTiling", "SizeRequirements"]:
        assert getattr(T, name) is getattr(spandrel, name)
    assert TorchUpscaler.__bases__ == (object,)
    assert TorchUpscaler.__init__.__defaults__ == (None, None, "cuda")


@pytest.mark.parametrize("source", ["path", "bytes"])
def test_loads_from_a_path_or_bytes(weights, load_spy, source):
    kwargs = {"model_path": weights.path} if source == "path" else {"model_bytes": weights.data}
    up = TorchUpscaler(**kwargs, device=DEVICE)
    [(args, options)] = load_spy
    assert options == {"weights_only": True, "map_location": "cpu"}
    # A file is read whole first (only a regular file is), and loaded like bytes.
    assert isinstance(args[0], io.BytesIO) and args[0].getvalue() == weights.data
    assert isinstance(up.model, ImageModelDescriptor) and not up.model.model.training
    assert up.device == torch.device(DEVICE) and up.device_id == 0
    assert up.scale == SCALE and up.purpose == "SR" and up.architecture.id == "Compact"
    assert up.size_requirements == up.model.size_requirements and up.tiling == up.model.tiling


def test_bytes_win_over_a_path_that_is_never_opened(weights, tmp_path, load_spy):
    up = TorchUpscaler(str(tmp_path / "missing.pth"), weights.data, DEVICE)
    assert isinstance(load_spy[0][0][0], io.BytesIO) and up.scale == SCALE


def test_empty_bytes_count_as_given(tmp_path):
    with pytest.raises(Exception) as info:
        TorchUpscaler(model_path=str(tmp_path / "missing.pth"), model_bytes=b"", device=DEVICE)
    assert not isinstance(info.value, FileNotFoundError)


def test_a_missing_file_is_reported(tmp_path):
    with pytest.raises(FileNotFoundError):
        TorchUpscaler(model_path=str(tmp_path / "missing.pth"), device=DEVICE)


def test_neither_source_given(load_spy):
    with pytest.raises(ValueError, match="^Model or model_path must be provided$"):
        TorchUpscaler(device=DEVICE)
    assert load_spy == []


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"model_path": pathlib.Path("x.pth")}, "Argument 'model_path' has incorrect type (expected str, got PosixPath)"),
        ({"model_bytes": bytearray(b"x")}, "Argument 'model_bytes' has incorrect type (expected bytes, got bytearray)"),
        ({"model_bytes": b"x", "device": None}, "Argument 'device' has incorrect type (expected str, got NoneType)"),
    ],
)
def test_argument_types_are_checked_before_reading(load_spy, kwargs, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        TorchUpscaler(**kwargs)
    assert load_spy == []


@pytest.mark.parametrize("device", ["cuda:", "cuda:x", "cuda:1.5"])
def test_an_unreadable_device_number_fails_in_int(weights, device):
    with pytest.raises(ValueError, match="invalid literal for int"):
        TorchUpscaler(model_bytes=weights.data, device=device)


def test_cpu_device(weights):
    up = TorchUpscaler(model_bytes=weights.data, device="cpu")
    assert up.device == torch.device("cpu") and up.device_id == 0
    assert next(up.model.model.parameters()).device == torch.device("cpu")


@pytest.mark.skipif(on_gpu, reason="the host device stands in for the GPU only without one")
@pytest.mark.parametrize("device", ["cuda", "cuda:0"])
def test_without_a_gpu_cuda_devices_run_on_the_cpu(weights, rng, device):
    up = TorchUpscaler(model_bytes=weights.data, device=device)
    assert up.device == torch.device("cpu") and up.device_id == 0
    bgr = rng.random((3, 4, 3), dtype=np.float32)
    np.testing.assert_array_equal(upscale(up, bgr), expected_bgr(bgr))


@pytest.mark.skipif(on_gpu, reason="the host device stands in for the GPU only without one")
def test_without_a_gpu_other_device_numbers_are_refused(weights):
    with pytest.raises(RuntimeError, match="invalid device ordinal"):
        TorchUpscaler(model_bytes=weights.data, device="cuda:1")


@pytest.mark.gpu
@pytest.mark.skipif(not on_gpu, reason="needs a CUDA GPU")
@pytest.mark.parametrize("device, device_id", [("cuda", 0), ("cuda:0", 0)])
def test_gpu_device_numbers(weights, device, device_id):
    up = TorchUpscaler(model_bytes=weights.data, device=device)
    assert up.device == torch.device(device) and up.device_id == device_id


@pytest.mark.parametrize("legacy", [False, True], ids=["archive", "legacy"])
def test_weights_are_never_unpickled_as_arbitrary_objects(tmp_path, legacy):
    marker = tmp_path / "opened"

    class Payload:
        def __reduce__(self):
            return open, (str(marker), "w")

    buffer = io.BytesIO()
    torch.save({"body.0.weight": Payload()}, buffer, _use_new_zipfile_serialization=not legacy)
    with pytest.raises(pickle.UnpicklingError):
        TorchUpscaler(model_bytes=buffer.getvalue(), device=DEVICE)
    assert not marker.exists()


def saved(state, legacy=False):
    """The bytes torch.save writes for `state`: an archive, or with `legacy` the format that
    older checkpoints have (torch.save(..., _use_new_zipfile_serialization=False))."""
    buffer = io.BytesIO()
    torch.save(state, buffer, _use_new_zipfile_serialization=not legacy)
    return buffer.getvalue()


both_formats = pytest.mark.parametrize("legacy", [False, True], ids=["archive", "legacy"])


@pytest.fixture
def saved_on_a_gpu():
    """`saved` as a GPU would save: every storage tagged cuda:0."""
    from torch import serialization

    def save(state, legacy):
        registry = list(serialization._package_registry)
        serialization.register_package(-1000, lambda storage: "cuda:0", lambda storage, location: None)
        try:
            return saved(state, legacy)
        finally:
            serialization._package_registry[:] = registry

    return save


@pytest.mark.skipif(torch.cuda.is_available(), reason="shows the fault only where PyTorch has no CUDA")
@both_formats
def test_weights_saved_on_a_gpu_load_anywhere(saved_on_a_gpu, rng, legacy):
    data = saved_on_a_gpu(compact_state_dict(), legacy)
    with pytest.raises(RuntimeError, match="CUDA"):
        torch.load(io.BytesIO(data), weights_only=True)  # the fault being avoided
    up = TorchUpscaler(model_bytes=data, device="cpu")
    bgr = rng.random((2, 3, 3), dtype=np.float32)
    np.testing.assert_array_equal(upscale(up, bgr), expected_bgr(bgr))


@pytest.fixture
def loader_spy(monkeypatch):
    """Records every ModelLoader the module makes: none is made for refused weights."""
    made = []
    real = T.ModelLoader

    def loader():
        made.append(real())
        return made[-1]

    monkeypatch.setattr(T, "ModelLoader", loader)
    return made


REFUSED = "TorchUpscaler refuses the weights: tensor 'body.0.weight' of shape (4, 3, 3, 3) "


@pytest.mark.parametrize("stored, why", [
    # torch.save keeps views as they are: a few stored values can stand for any number.
    (lambda w: torch.zeros(1).expand(w.shape), "repeats its values along an axis"),
    (lambda w: torch.zeros(len(w.flatten())).as_strided(w.shape, (0, 9, 3, 1)), "repeats its values along an axis"),
    (lambda w: torch.zeros(10).as_strided(w.shape, (1, 1, 1, 1)), "has more values than the file stores for it"),
    (lambda w: w.to_sparse(), "is not dense"),
    (lambda w: torch.empty(w.shape, device="meta"), "has no values stored in the file"),
], ids=["expanded", "zero-stride", "overlapping", "sparse", "meta"])
@pytest.mark.filterwarnings("ignore:Validating sparse tensor invariants")
def test_tensors_without_values_of_their_own_are_refused_before_a_model_is_built(stored, why, loader_spy):
    state = compact_state_dict()
    state["body.0.weight"] = stored(state["body.0.weight"])
    with pytest.raises(ValueError, match="^" + re.escape(REFUSED + why)):
        TorchUpscaler(model_bytes=saved(state), device=DEVICE)
    assert loader_spy == []


@pytest.mark.parametrize("where, name", [("dict", "params_ema.body.1.weight"), ("sequence", "nested.1.x.1")])
def test_refused_tensors_are_found_inside_nested_and_cyclic_containers(loader_spy, where, name):
    state = compact_state_dict()
    bad = torch.zeros(1)[:1].expand(state["body.1.weight"].shape)
    loop = [torch.zeros(2)]
    loop.append(loop)
    inner = [loop]
    if where == "dict":
        state["body.1.weight"] = bad
    else:
        inner.append(bad)
    with pytest.raises(ValueError, match=re.escape(f"tensor '{name}' of shape (4,) repeats its values along an axis")):
        TorchUpscaler(model_bytes=saved({"loop": loop, "nested": (loop, {"x": inner}), "params_ema": state}),
                      device=DEVICE)
    assert loader_spy == []


@both_formats
def test_weights_stored_as_views_of_their_own_values_load(rng, legacy):
    # Shared storages, offsets and strides of their own are how real checkpoints are saved
    # at times; only values that the file does not hold are refused.
    state = compact_state_dict()
    first, last = state["body.0.weight"], state["body.4.weight"]
    shared = torch.cat([first.flatten(), last.flatten()])
    state["body.0.weight"] = shared[:first.numel()].view(first.shape)
    state["body.4.weight"] = shared[first.numel():].view(last.shape).permute(3, 2, 1, 0).contiguous().permute(
        3, 2, 1, 0)
    state["body.2.weight"] = state["body.2.weight"].transpose(0, 1).contiguous().transpose(0, 1)
    assert not state["body.2.weight"].is_contiguous()
    up = TorchUpscaler(model_bytes=saved(state, legacy), device=DEVICE)
    bgr = rng.random((3, 4, 3), dtype=np.float32)
    np.testing.assert_array_equal(upscale(up, bgr), expected_bgr(bgr))


@both_formats
def test_a_few_keys_sharing_weights_load(rng, legacy):
    # Tied layers, and a checkpoint whose params and params_ema hold the same tensors:
    # spandrel builds a weight for each key, so the file holds less than that.
    state = compact_state_dict(num_feat=32, num_conv=2)
    state["body.4.weight"] = state["body.2.weight"]
    data = saved({"params": state, "params_ema": dict(state)}, legacy)
    assert 2 * sum(value.nbytes for value in state.values()) > 3 * len(data)
    up = TorchUpscaler(model_bytes=data, device=DEVICE)
    bgr = rng.random((3, 4, 3), dtype=np.float32)
    np.testing.assert_array_equal(upscale(up, bgr), expected_bgr(bgr))


@both_formats
@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16])
def test_checkpoints_of_half_precision_weights_and_training_notes_load(rng, legacy, dtype):
    # What training scripts keep beside the weights: counters, rates, names, flags,
    # ordered dicts, integers beyond 64 bits, empty tensors. The bias values are exact in
    # both half types, and the weights before them do not change the result.
    checkpoint = {
        "params_ema": {key: value.to(dtype) for key, value in compact_state_dict().items()},
        "iter": 400_000, "lr": 2e-4, "milestones": (250_000, 375_000), "name": "compact x2", "resumed": None,
        "options": collections.OrderedDict(ema=True, decay=[0.999, -1]), "seed": 2**70, "empty": torch.zeros(0),
    }
    up = TorchUpscaler(model_bytes=saved(checkpoint, legacy), device=DEVICE)
    bgr = rng.random((3, 4, 3), dtype=np.float32)
    np.testing.assert_array_equal(upscale(up, bgr), expected_bgr(bgr))


@both_formats
@pytest.mark.parametrize("allowed", [False, True], ids=["refused", "allowed-by-the-user"])
def test_globals_are_taken_as_torch_load_takes_them(rng, legacy, allowed):
    # torch.load refuses a class it does not know, and says how to allow it; once the
    # user allows it, the checkpoint loads.
    data = saved({"params_ema": compact_state_dict(), "args": argparse.Namespace(scale=2)}, legacy)
    if not allowed:
        with pytest.raises(pickle.UnpicklingError, match="argparse.Namespace"):
            TorchUpscaler(model_bytes=data, device=DEVICE)
        return
    with torch.serialization.safe_globals([argparse.Namespace]):
        up = TorchUpscaler(model_bytes=data, device=DEVICE)
    bgr = rng.random((3, 4, 3), dtype=np.float32)
    np.testing.assert_array_equal(upscale(up, bgr), expected_bgr(bgr))


def test_one_stored_weight_named_by_many_layers_is_refused(loader_spy):
    # Two hundred convolutions, their biases and activations naming one stored tensor of
    # each shape: 35 KB that spandrel would build into 1.9 MB of weights (a wider network
    # of a thousand layers, into hundreds of times its file).
    state, stored = {}, {}
    for key, value in compact_state_dict(num_feat=16, num_conv=200).items():
        state[key] = stored.setdefault(value.shape, value)
    with pytest.raises(ValueError, match=r"^TorchUpscaler refuses the weights: its tensors declare more than 8 times "
                                         r"the \d+ bytes of the file"):
        TorchUpscaler(model_bytes=saved(state), device=DEVICE)
    assert loader_spy == []


def test_deeply_nested_containers_take_time_and_memory_in_proportion_to_the_file(tmp_path, run_isolated):
    # Beside the weights, lists nested a hundred thousand deep, [[...[[0], 0]..., 0], 0]:
    # half a megabyte that torch.load reads in a fraction of a second. Each list's second
    # item waits while the first is walked, so a walk that kept a dotted name for each
    # waiting item would need memory in the square of the depth, tens of gigabytes.
    depth, marker = 100_000, b"nested lists go here"
    pickled_marker = b"X" + len(marker).to_bytes(4, "little") + marker

    def nest(pickled):
        assert pickled.count(pickled_marker) == 1
        return pickled.replace(pickled_marker, b"](" * depth + b"K\x00e" * depth)

    path = tmp_path / "deep.pth"
    path.write_bytes(repacked(saved({"params_ema": compact_state_dict(), "deep": marker.decode()}),
                              zipfile.ZIP_STORED, rewrite_pickle=nest))
    script = f"""
import resource
resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
from korbane.upscale.core.torch import TorchUpscaler
print(TorchUpscaler(model_path={str(path)!r}, device="cpu").scale)
"""
    done = run_isolated(script, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "2\n"


def repacked(data, compression, extra=b"", rewrite_pickle=lambda pickled: pickled):
    """The archive `data` with every entry stored again under `compression`; its pickle
    entry gets `extra` as its extra field and the content that `rewrite_pickle` gives."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as src, zipfile.ZipFile(out, "w") as dst:
        for entry in src.infolist():
            info = zipfile.ZipInfo(entry.filename, entry.date_time)
            info.compress_type = compression
            content = src.read(entry)
            if entry.filename.endswith("/data.pkl"):
                info.extra, content = extra, rewrite_pickle(content)
            dst.writestr(info, content)
    return out.getvalue()


def zip_bomb_state():
    """The state dict above with 4 MB of zeros that deflate to a few kilobytes."""
    state = compact_state_dict()
    state["body.0.weight"] = torch.zeros(256, 256, 16)
    return state


def test_a_compressed_archive_is_refused_before_it_is_unpacked(loader_spy, monkeypatch):
    # torch.load unpacks deflated entries: a 5 KB file can hold megabytes of zeros, so a
    # few megabytes could hold gigabytes. torch.save never compresses.
    data = repacked(saved(zip_bomb_state()), zipfile.ZIP_DEFLATED)
    assert len(data) < 64 << 10
    loads = []
    monkeypatch.setattr(T.torch, "load", lambda *a, **k: loads.append(a))
    with pytest.raises(ValueError, match=r"^TorchUpscaler refuses the weights: archive entry '[^']+' is compressed"):
        TorchUpscaler(model_bytes=data, device=DEVICE)
    assert loads == [] and loader_spy == []


def two_directories(data):
    """`data` deflated, with a second central directory that lists its entries as stored
    and empty put just before the end record, where Python's zipfile looks for one; the
    end record still names the first, which torch.load follows."""
    deflated = repacked(data, zipfile.ZIP_DEFLATED)
    end = deflated.rindex(b"PK\x05\x06")
    size, offset = struct.unpack_from("<LL", deflated, end + 12)
    listed = bytearray(deflated[offset:offset + size])
    at = 0
    while at < size:
        struct.pack_into("<H", listed, at + 10, zipfile.ZIP_STORED)
        struct.pack_into("<LL", listed, at + 20, 0, 0)  # compressed and unpacked sizes
        at += 46 + sum(struct.unpack_from("<3H", listed, at + 28))
    return deflated[:end] + listed + deflated[end:]


@pytest.mark.parametrize("damage, torch_reads_it", [
    # An extra field claiming 255 bytes that it lacks: Python's zipfile gives up on the
    # archive, torch.load unpacks it.
    (lambda data: repacked(data, zipfile.ZIP_DEFLATED, extra=b"\x34\x12\xff\x00"), True),
    (two_directories, True),
    (lambda data: data[:-30], False),
], ids=["corrupt-extra-field", "two-directories", "cut-short"])
def test_an_archive_that_cannot_be_inspected_is_refused_before_it_is_read(damage, torch_reads_it, load_spy,
                                                                          loader_spy):
    data = damage(saved(zip_bomb_state()))
    if torch_reads_it:
        assert torch.serialization.load(io.BytesIO(data), weights_only=True)["body.0.weight"].shape == (256, 256, 16)
    with pytest.raises(ValueError, match=r"^TorchUpscaler refuses the weights: its archive cannot be inspected"):
        TorchUpscaler(model_bytes=data, device=DEVICE)
    assert load_spy == [] and loader_spy == []


def test_an_archive_stored_again_uncompressed_loads(rng):
    up = TorchUpscaler(model_bytes=repacked(saved(compact_state_dict()), zipfile.ZIP_STORED), device=DEVICE)
    bgr = rng.random((3, 4, 3), dtype=np.float32)
    np.testing.assert_array_equal(upscale(up, bgr), expected_bgr(bgr))


def test_a_file_is_taken_for_an_archive_by_its_first_bytes_as_torch_load_takes_it(rng):
    # A legacy-format file whose values hold a deflated archive is values like any other.
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as inner:
        inner.writestr("zeros", bytes(1 << 16))
    notes = torch.frombuffer(bytearray(archive.getvalue()), dtype=torch.uint8)
    up = TorchUpscaler(model_bytes=saved({"params_ema": compact_state_dict(), "notes": notes}, legacy=True),
                       device=DEVICE)
    bgr = rng.random((3, 4, 3), dtype=np.float32)
    np.testing.assert_array_equal(upscale(up, bgr), expected_bgr(bgr))


def split_legacy(data, pickles=4):
    """A legacy-format file cut after its first `pickles` pickles (the object's is the
    fourth, the storage list the fifth), found by walking their opcodes, none run."""
    stream = io.BytesIO(data)
    for _ in range(pickles):
        for _ in pickletools.genops(stream):
            pass
    return data[:stream.tell()], data[stream.tell():]


def unfilled(state):
    """The object's pickle of all of `state`; the storage list and values of all but
    body.0.weight (torch.save keys a storage by its address, the same in both saves)."""
    head, _ = split_legacy(saved(state, legacy=True))
    _, tail = split_legacy(saved({key: value for key, value in state.items() if key != "body.0.weight"}, legacy=True))
    return head + tail


def miscounted(state):
    """The first storage's values said to be one more than there are."""
    head, tail = split_legacy(saved(state, legacy=True), pickles=5)
    return head + (int.from_bytes(tail[:8], "little") + 1).to_bytes(8, "little") + tail[8:]


@pytest.mark.parametrize("forge, why", [
    # torch.load fills a storage only where the storage list names it: left out, its 108
    # values are whatever the heap held, and a file of 2 KB can declare hundreds of MB.
    (unfilled, "of 108 values is never filled from the file"),
    (lambda state: saved(state, legacy=True)[:-10], r"of \d+ values is cut off: the file ends inside its values"),
    (miscounted, r"of \d+ values is given \d+ values in the file"),
], ids=["unfilled", "cut-short", "miscounted"])
def test_legacy_files_must_fill_every_storage_they_declare(forge, why, load_spy, loader_spy):
    with pytest.raises(ValueError, match=r"^TorchUpscaler refuses the weights: legacy-format storage '\d+' " + why):
        TorchUpscaler(model_bytes=forge(compact_state_dict()), device=DEVICE)
    assert load_spy == [] and loader_spy == []


def legacy_file(obj_pickle, storage_list=b"\x80\x02]."):
    """A legacy-format file of torch.save's first three pickles, then `obj_pickle` as the
    object's pickle and `storage_list` as the list of storages, with no values after it."""
    head, _ = split_legacy(saved({}, legacy=True), pickles=3)
    return head + obj_pickle + storage_list


def text(value):
    """`value` as a pickle's BINUNICODE."""
    data = value.encode()
    return b"X" + struct.pack("<I", len(data)) + data


def declaration(key=text("0"), count=b"K\x00", view=b"N"):
    """The persistent id that declares a float storage, as torch.save writes it."""
    return b"(" + text("storage") + b"ctorch\nFloatStorage\n" + key + text("cpu") + count + view + b"t"


def forged_storage_declared_before_a_refused_global():
    # torch.load allocates each storage as it is declared, and would then stop at the
    # global: the storage must be refused before torch.load is handed the file.
    return legacy_file(b"\x80\x02" + declaration(count=b"J\x00\x00\x00\x40") + b"Qcbuiltins\nopen\n\x86.")


@pytest.mark.parametrize("forge, why", [
    (forged_storage_declared_before_a_refused_global,
     r"of 1073741824 values cannot be filled from the file: with the storages declared before it, it takes "
     r"more than its \d+ bytes"),
], ids=["declared-beyond-the-file"])
def test_storages_are_refused_as_soon_as_they_outgrow_the_file(forge, why, load_spy, loader_spy):
    with pytest.raises(ValueError, match=r"^TorchUpscaler refuses the weights: legacy-format storage '0' " + why):
        TorchUpscaler(model_bytes=forge(), device=DEVICE)
    assert load_spy == [] and loader_spy == []


# Legacy-format files whose pickles make plain values in ways that cost torch.load little,
# and a walk of them that builds its own kind of value much more.
def one_tuple_read_back(n=64_000):
    """A tuple of n small ints, memoized, then read back n times into another tuple: one
    reference each to torch.load, a copy each for a walk that copies values."""
    ints = b"".join(b"K" + bytes([i % 256]) for i in range(n))
    return legacy_file(b"\x80\x02(" + ints + b"tq\x00(" + b"h\x00" * n + b"t.")


def one_long_key_declared_again(key=text("k" * 1_000_000), m=20_000):
    """One storage whose key is a megabyte of text, declared m times through the memo:
    torch.load hashes the key once, a walk that copies it pays a megabyte each time."""
    return legacy_file(b"\x80\x02" + declaration(key=key) + b"q\x00(" + b"h\x00Q" * m + b"t.")


def one_long_view_key_declared_again(m=20_000):
    """The same with a view whose key is a megabyte of text."""
    view = text("v" * 1_000_000) + b"K\x00K\x00\x87"
    return legacy_file(b"\x80\x02" + declaration(view=view) + b"q\x00(" + b"h\x00Q" * m + b"t.")


def memo_indices_in_one_bucket(n=40_000, buckets=42_043):
    """n memo entries whose indices are multiples of the bucket count that a hash table
    of n integer keys grows to, where an integer's hash is itself: one chain of n."""
    indices = [struct.pack("<I", k * buckets) for k in range(1, n + 1)]
    return legacy_file(b"\x80\x02K\x00" + b"".join(b"r" + i for i in indices) + b"("
                       + b"".join(b"j" + i for i in indices) + b"t.")


def empty_tuples(n=3_000_000):
    """n empty tuples on the stack: one shared object to torch.load, eight bytes a value."""
    return legacy_file(b"\x80\x02" + b")" * n + b".")


def memo_indices_from_a_billion(n=50_000):
    """n memo entries whose indices start at a billion, in a file of a few hundred
    kilobytes: a memo kept as an array as long as its largest index takes gigabytes."""
    indices = [struct.pack("<I", 1_000_000_000 + k) for k in range(n)]
    return legacy_file(b"\x80\x02K\x00" + b"".join(b"r" + i for i in indices) + b"("
                       + b"".join(b"j" + i for i in indices) + b"t.")


COST = """
import io, time
import torch
from korbane.upscale.core.torch import TorchUpscaler

def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

data = open(path, "rb").read()
load = {"torch": lambda: torch.load(io.BytesIO(data), weights_only=True, map_location="cpu"),
        "korbane": lambda: TorchUpscaler(model_bytes=data, device="cpu")}[which]
before = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak so far (the imports') becomes what the process holds now
times = []
for _ in range(3):
    start = time.perf_counter()
    try:
        load()
    except Exception:
        pass  # none of these files is a network
    times.append(time.perf_counter() - start)
print(min(times), status("VmHWM") - before)
"""


@pytest.mark.parametrize("forge", [one_tuple_read_back, one_long_key_declared_again, one_long_view_key_declared_again,
                                   memo_indices_in_one_bucket, empty_tuples, memo_indices_from_a_billion])
def test_the_checks_cost_what_torch_load_costs_on_the_same_bytes(forge, tmp_path, run_isolated):
    # Each in a fresh process, the best of three runs, in time and in peak memory beyond
    # what the imports took: the checks and torch.load against torch.load alone.
    path = tmp_path / "forged.pth"
    path.write_bytes(forge())
    cost = {}
    for which in ["torch", "korbane"]:
        limit = 120 if which == "torch" else 60 + 20 * cost["torch"][0]
        done = run_isolated(f"path, which = {str(path)!r}, {which!r}" + COST, limit)
        assert done.returncode == 0, done.stderr
        seconds, kilobytes = done.stdout.split()
        cost[which] = float(seconds), int(kilobytes)
    (torch_time, torch_memory), (time, memory) = cost["torch"], cost["korbane"]
    assert time <= 3 * torch_time, cost
    assert memory <= 3 * torch_memory + (64 << 10), cost


@pytest.mark.parametrize("data", [b"", b"not a weight file", pickle.dumps({"weights": [1.5]}, protocol=2)],
                         ids=["empty", "text", "plain-pickle"])
def test_bytes_that_are_no_weight_file_fail_as_torch_load_fails_on_them(data):
    with pytest.raises(Exception) as expected:
        torch.load(io.BytesIO(data), weights_only=True, map_location="cpu")
    with pytest.raises(type(expected.value)) as err:
        TorchUpscaler(model_bytes=data, device=DEVICE)
    assert str(err.value) == str(expected.value)


def test_a_small_file_declaring_a_huge_network_is_refused_without_its_memory(tmp_path, run_isolated):
    # Every weight of a Compact network with 8000 features as one stored zero: a 2 KB file
    # that would make spandrel allocate gigabytes. The child has far less address space.
    with torch.device("meta"):
        shapes = {name: value.shape for name, value in Compact(
            num_in_ch=3, num_out_ch=3, num_feat=8000, num_conv=1, upscale=2).state_dict().items()}
    path = tmp_path / "huge.pth"
    path.write_bytes(saved({name: torch.zeros(1).expand(shape) for name, shape in shapes.items()}))
    assert path.stat().st_size < 4096
    script = f"""
import resource
resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
from korbane.upscale.core.torch import TorchUpscaler
try:
    TorchUpscaler(model_path={str(path)!r}, device="cpu")
except ValueError as e:
    print(e)
"""
    done = run_isolated(script, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == ("TorchUpscaler refuses the weights: tensor 'body.0.weight' of shape (8000, 3, 3, 3) "
                           "repeats its values along an axis: a weight file stores every value\n")


@pytest.mark.skipif(sys.flags.optimize > 0, reason="assertions are off")
def test_a_model_that_is_not_for_single_images_is_refused(weights, monkeypatch):
    loader = types.SimpleNamespace(load_from_state_dict=lambda state: types.SimpleNamespace(kind="inpainting"))
    monkeypatch.setattr(T, "ModelLoader", lambda: loader)
    with pytest.raises(AssertionError) as err:
        TorchUpscaler(model_bytes=weights.data, device=DEVICE)
    assert err.value.args == ()


# ---------------------------------------------------------------- upscaling


@pytest.mark.parametrize("shape", [(5, 7, 3), (1, 1, 3), (16, 3, 3)])
@pytest.mark.parametrize("dtype", [np.float32, np.uint8])
def test_upscales_a_bgr_image(upscaler, rng, shape, dtype):
    bgr = rng.integers(0, 256, shape).astype(np.uint8) if dtype == np.uint8 else rng.random(shape, dtype=np.float32)
    out = upscale(upscaler, bgr)
    assert out.dtype == np.float32 and out.shape == (shape[0] * SCALE, shape[1] * SCALE, 3)
    np.testing.assert_array_equal(out, expected_bgr(bgr))


def test_values_outside_0_1_pass_unclipped(upscaler):
    bgr = np.full((2, 2, 3), 0.5, np.float32)
    out = upscale(upscaler, bgr)
    assert out.max() > 1 and out.min() < 0
    np.testing.assert_array_equal(out, expected_bgr(bgr))


def test_path_and_bytes_give_the_same_network(weights, rng):
    bgr = rng.random((4, 6, 3), dtype=np.float32)
    a = upscale(TorchUpscaler(model_path=weights.path, device=DEVICE), bgr)
    b = upscale(TorchUpscaler(model_bytes=weights.data, device=DEVICE), bgr)
    np.testing.assert_array_equal(a, b)


def test_pre_and_post_process(upscaler, rng):
    bgr = rng.random((3, 5, 3), dtype=np.float32)
    tensor = upscaler.pre_process(cp.asarray(bgr))
    assert tuple(tensor.shape) == (1, 3, 3, 5) and tensor.dtype == torch.float32
    np.testing.assert_array_equal(tensor.cpu().numpy()[0], bgr[..., ::-1].transpose(2, 0, 1))
    rgb_chw = torch.from_numpy(np.arange(2 * 3 * 4, dtype=np.float32).reshape(1, 3, 2, 4))
    out = upscaler.post_process(rgb_chw)
    assert isinstance(out, cp.ndarray) and out.flags.c_contiguous
    np.testing.assert_array_equal(cp.asnumpy(out), rgb_chw.numpy()[0].transpose(1, 2, 0)[..., ::-1])


@pytest.mark.parametrize("shape", [(5, 7), (2, 5, 7, 3)])
def test_images_that_are_not_hwc_are_refused(upscaler, shape):
    with pytest.raises(ValueError, match=re.escape(f"TorchUpscaler takes (H, W, C) images, got shape {shape}")):
        upscaler.get(cp.zeros(shape, cp.float32))


class Extras(torch.nn.Module):
    """A network that returns its image together with extras, as face models do."""

    def __init__(self, net, container):
        super().__init__()
        self.net, self.container = net, container
        self.grad_enabled = []

    def forward(self, x):
        self.grad_enabled.append(torch.is_grad_enabled())
        return self.container([self.net(x), torch.ones(1)])


@pytest.mark.parametrize("container", [tuple, list])
def test_networks_returning_several_outputs_give_the_first(upscaler, rng, container):
    network = Extras(upscaler.model.model, container)
    upscaler.model = types.SimpleNamespace(model=network)
    bgr = rng.random((3, 4, 3), dtype=np.float32)
    np.testing.assert_array_equal(upscale(upscaler, bgr), expected_bgr(bgr))
    assert network.grad_enabled == [False]


@pytest.mark.parametrize(
    "returned, error, message",
    [((), ValueError, "returned an empty tuple"), ("image", TypeError, "returned str, not a tensor")],
)
def test_networks_returning_no_tensor_are_reported(upscaler, returned, error, message):
    upscaler.model = types.SimpleNamespace(model=lambda x: returned)
    with pytest.raises(error, match=message):
        upscaler.get(cp.zeros((2, 2, 3), cp.float32))


# ---------------------------------------------------------------- face models


@pytest.fixture
def resize_spy(monkeypatch):
    calls = []
    real = T.resize

    def resize(*args, **kwargs):
        out = real(*args, **kwargs)
        calls.append((args, kwargs, out))
        return out

    monkeypatch.setattr(T, "resize", resize)
    return calls


@pytest.mark.parametrize("shape", [(6, 9, 3), (4, 4, 3), (9, 9, 3), (6, 5, 3)])
def test_face_models_resize_to_their_minimum(upscaler, rng, resize_spy, shape):
    upscaler.purpose = "FaceSR"
    upscaler.size_requirements = SizeRequirements(minimum=6)
    bgr = rng.random(shape, dtype=np.float32) * 1.5  # resized faces arrive clipped to 0..1
    out = upscale(upscaler, bgr)
    assert out.shape == (12, 12, 3)
    [(args, kwargs, resized)] = resize_spy
    assert args[1] == (6, 6) and kwargs == {"interpolation": INTER_AUTO}
    np.testing.assert_array_equal(cp.asnumpy(args[0]), bgr)
    np.testing.assert_array_equal(out, expected_bgr(cp.asnumpy(resized)))


@pytest.mark.parametrize("purpose, size", [("FaceSR", 6), ("facesr", 5), (None, 5), ("SR", 5)])
def test_other_inputs_are_not_resized(upscaler, rng, resize_spy, purpose, size):
    upscaler.purpose = purpose
    upscaler.size_requirements = SizeRequirements(minimum=6)
    bgr = rng.random((size, 6, 3), dtype=np.float32) * 1.5  # and so reach the network unclipped
    out = upscale(upscaler, bgr)
    assert resize_spy == []
    np.testing.assert_array_equal(out, expected_bgr(bgr))


# ---------------------------------------------------------------- get and its helpers


def test_get_maps_lists_and_takes_anything_else_as_one_image(upscaler, rng):
    images = [rng.random((2 + i, 3, 3), dtype=np.float32) for i in range(3)]

    class ImageList(list):
        pass

    for given in (images, ImageList(images)):
        out = upscaler.get(type(given)(cp.asarray(image) for image in given))
        assert type(out) is list and len(out) == 3
        for result, image in zip(out, images):
            np.testing.assert_array_equal(cp.asnumpy(result), expected_bgr(image))
    assert upscaler.get([]) == []


class Recording(TorchUpscaler):
    def _get(self, image):
        if isinstance(image, str) and image == "bad":
            raise RuntimeError("bad image")
        return ("done", image)


def test_get_goes_through_the_instance(weights):
    up = Recording(model_bytes=weights.data, device=DEVICE)
    pair = ("a", "b")
    assert up.get(pair) == ("done", pair)
    assert up.get(["a", "b"]) == [("done", "a"), ("done", "b")]
    with pytest.raises(RuntimeError, match="bad image"):
        up.get(["a", "bad", "c"])


@pytest.fixture
def device_log(monkeypatch, recording_device):
    monkeypatch.setattr(T, "cp", types.SimpleNamespace(cuda=types.SimpleNamespace(Device=recording_device),
                                                      ndarray=cp.ndarray))
    return recording_device.log


def test_every_step_runs_in_the_device_context(upscaler, device_log):
    # Not the constructor's 0: the number is read from the instance at each call.
    upscaler.device_id = 3
    upscaler.get(cp.zeros((2, 2, 3), cp.float32))
    assert device_log == [("enter", 3), ("enter", 3), ("exit", None), ("enter", 3), ("exit", None), ("exit", None)]


def test_the_device_context_is_left_when_the_network_fails(upscaler, device_log):
    def broken(x):
        raise RuntimeError("network failed")

    upscaler.model = types.SimpleNamespace(model=broken)
    with pytest.raises(RuntimeError, match="network failed"):
        upscaler.get(cp.zeros((2, 2, 3), cp.float32))
    assert device_log[-1] == ("exit", RuntimeError)
    assert [entry[0] for entry in device_log].count("enter") == [entry[0] for entry in device_log].count("exit")
    assert torch.is_grad_enabled()


def test_a_failing_exit_keeps_the_failure_of_the_block_as_context(upscaler, monkeypatch, recording_device):
    class FailingExit(recording_device):
        def __exit__(self, kind, value, traceback):
            raise OSError("device teardown failed")

    monkeypatch.setattr(T, "cp", types.SimpleNamespace(cuda=types.SimpleNamespace(Device=FailingExit)))
    with pytest.raises(OSError, match="teardown") as err:
        upscaler.pre_process(cp.zeros((2, 2), cp.float32))
    assert isinstance(err.value.__context__, ValueError)


def test_methods_take_exactly_one_argument(upscaler):
    with pytest.raises(TypeError, match=re.escape("get() takes exactly 2 positional arguments (1 given)")):
        upscaler.get()
    assert TorchUpscaler.pre_process.__doc__ is None


def _nvimgcodec_image():
    if on_gpu:
        nvimgcodec = pytest.importorskip("nvidia.nvimgcodec")
    else:
        import korbane._host.nvimgcodec as nvimgcodec
    return nvimgcodec.as_image(cp.zeros((4, 5, 3), cp.uint8))


@pytest.mark.parametrize("make, type_name", [
    (lambda: torch.zeros(4, 5, 3), "Tensor"),
    (lambda: torch.zeros(1, 3, 4, 5), "Tensor"),
    (_nvimgcodec_image, "Image"),
    (lambda: "frame.png", "str"),
    (lambda: None, "NoneType"),
])
@pytest.mark.parametrize("as_list", [False, True], ids=["image", "list"])
def test_get_names_what_it_takes_when_given_something_else(upscaler, make, type_name, as_list):
    image = make()
    with pytest.raises(TypeError, match=rf"^TorchUpscaler\.get\(\) takes an \(H, W, C\) BGR image as a device array "
                                        rf"\(cp\.ndarray\), or a list of them, got {type_name}; .*to_cupy$"):
        upscaler.get([image] if as_list else image)
