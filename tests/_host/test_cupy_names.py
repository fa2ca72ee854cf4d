"""The host device offers nothing that CuPy lacks, so that code which runs on it runs on
a GPU: every name it exports (functions, `cuda` objects, array methods and attributes) is
one of CuPy's, and every parameter it takes is one CuPy takes, in the same place with the
same default. CuPy's names are listed in cupy_names.txt, taken from CuPy itself by
list_cupy_names.py (its docstring has the command that regenerates the list)."""
import importlib.util
import inspect
import pathlib
import re
import types

import numpy as np
import pytest

import korbane._host as host

HERE = pathlib.Path(__file__).parent
_spec = importlib.util.spec_from_file_location("list_cupy_names", HERE / "list_cupy_names.py")
lister = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(lister)

NAMESPACES = {"cupy": host, "cupy.linalg": host.linalg, "cupy.cuda": host.cuda,
              "cupy.cuda.device": host.cuda.device}
# What every class has for its own bookkeeping, not an attribute it offers.
CLASS_BOOKKEEPING = {"__slots__", "__weakref__", "__module__", "__dict__", "__doc__", "__qualname__"}
# Stand-ins for other platforms' packages (nvImageCodec, TensorRT) live beside the device
# and become attributes of its package once imported; they are not part of CuPy's namespace.
STAND_INS = {"korbane._host.nvimgcodec", "korbane._host.tensorrt"}


def _read_list():
    names, parameters = set(), {}
    for line in (HERE / "cupy_names.txt").read_text().splitlines():
        if not line or line.startswith("#"):
            continue
        name, paren, rest = line.partition("(")
        names.add(name)
        if paren:
            parameters[name] = lister.split_top_level(rest[:-1])
    return names, parameters


CUPY_NAMES, CUPY_PARAMETERS = _read_list()


def exported(namespace):
    """(name, value) of the public names of a host namespace, less the libraries it imports."""
    for name in dir(namespace):
        value = getattr(namespace, name)
        if name.startswith("_") or (isinstance(value, types.ModuleType)
                                    and (not value.__name__.startswith("korbane._host")
                                         or value.__name__ in STAND_INS)):
            continue
        yield name, value


def host_classes():
    classes = {f"{prefix}.{name}": value for prefix, namespace in NAMESPACES.items()
               for name, value in exported(namespace)
               if isinstance(value, type) and value.__module__.startswith("korbane._host")}
    classes["cupy.ndarray.flags"] = type(host.zeros(1).flags)
    return classes


def class_attributes(cls):
    """The attributes a host class offers: public ones, and the special methods and
    attributes it defines itself (not those every object has)."""
    own = {name for klass in cls.__mro__[:-1] for name in vars(klass)}
    return sorted(name for name in dir(cls)
                  if not name.startswith("_") or (name in own and name.startswith("__")
                                                 and name not in CLASS_BOOKKEEPING))


def test_the_list_was_taken_from_cupy():
    for name in ["cupy.asarray", "cupy.ndarray.get", "cupy.ndarray.__dlpack__", "cupy.cuda.Stream.ptr",
                 "cupy.cuda.MemoryPointer.ptr", "cupy.ndarray.flags.c_contiguous", "cupy.linalg.inv"]:
        assert name in CUPY_NAMES
    assert CUPY_PARAMETERS["cupy.cuda.UnownedMemory"] == ["ptr", "size", "owner", "device_id=-1"]


@pytest.mark.parametrize("prefix", sorted(NAMESPACES))
def test_every_name_of_a_namespace_is_cupys(prefix):
    missing = [f"{prefix}.{name}" for name, _ in exported(NAMESPACES[prefix])
               if f"{prefix}.{name}" not in CUPY_NAMES]
    assert missing == []


@pytest.mark.parametrize("prefix", sorted(host_classes()))
def test_every_attribute_of_a_class_is_cupys(prefix):
    missing = [f"{prefix}.{name}" for name in class_attributes(host_classes()[prefix])
               if f"{prefix}.{name}" not in CUPY_NAMES]
    assert missing == []


def host_callables():
    """Host functions, classes and methods with parameters of their own (the NumPy
    pass-throughs take *args and **kwargs and are left to NumPy)."""
    for prefix, namespace in NAMESPACES.items():
        for name, value in exported(namespace):
            if callable(value) and not isinstance(value, types.ModuleType):
                yield f"{prefix}.{name}", value
    for prefix, cls in host_classes().items():
        for name, value in vars(cls).items():
            if not name.startswith("_") and inspect.isfunction(value):
                yield f"{prefix}.{name}", value


def _split(parameter):
    name, _, default = parameter.partition("=")
    return name, default or None


CHECKED = {name: value for name, value in host_callables()
           if name in CUPY_PARAMETERS
           and not any(p.startswith("*") and p != "*" for p in lister.parameters_text(inspect.signature(value)))}


def test_the_parameters_of_the_main_entry_points_are_checked():
    for name in ["cupy.asarray", "cupy.array", "cupy.asnumpy", "cupy.ndarray", "cupy.ndarray.get",
                 "cupy.RawKernel", "cupy.cuda.UnownedMemory", "cupy.cuda.MemoryPointer", "cupy.cuda.Stream"]:
        assert name in CHECKED


@pytest.mark.parametrize("name", sorted(CHECKED))
def test_parameters_are_cupys(name):
    ours = lister.parameters_text(inspect.signature(CHECKED[name]))
    theirs = CUPY_PARAMETERS[name]
    star = ours.index("*") if "*" in ours else len(ours)
    their_star = next((i for i, p in enumerate(theirs) if p.startswith("*")), len(theirs))
    # Taken by position: the same names, in the same places, with the same defaults.
    assert [_split(p) for p in ours[:star]] == [_split(p) for p in theirs[:min(star, their_star)]]
    # Taken by keyword only: known to CuPy, with the same default.
    by_name = dict(_split(p) for p in theirs if p != "*")
    for name_, default in map(_split, ours[star + 1:]):
        assert name_ in by_name and by_name[name_] == default, name_


# ---------------------------------------------------------------- what a copy to the device gives


@pytest.mark.parametrize("source", [
    np.arange(24, dtype=np.float32).reshape(4, 6).T,  # a transposed view
    np.arange(24, dtype=">f4").reshape(4, 6),  # big-endian
    np.arange(24, dtype=">i4").reshape(4, 6)[:, ::2].T,
    np.asfortranarray(np.arange(24, dtype=">u2").reshape(4, 6)),
], ids=["transposed", "big-endian", "big-endian-strided", "big-endian-fortran"])
@pytest.mark.parametrize("copy", [host.asarray, lambda a: host.asarray(a, order="C")], ids=["asarray", "order-C"])
def test_asarray_gives_c_contiguous_native_memory(source, copy):
    device = copy(source)
    assert device.flags.c_contiguous
    assert device.dtype == source.dtype.newbyteorder("=") and device.dtype.isnative
    np.testing.assert_array_equal(device.get(), source)


@pytest.mark.parametrize("order, fortran", [("K", True), ("A", True), ("F", True), ("C", False)])
def test_array_keeps_a_fortran_layout_only_when_told_to(order, fortran):
    source = np.asfortranarray(np.arange(24, dtype=">f4").reshape(4, 6))
    device = host.array(source, order=order)
    assert device.flags.f_contiguous == fortran and device.flags.c_contiguous != fortran
    assert device.dtype.isnative
    np.testing.assert_array_equal(device.get(), source)


@pytest.mark.parametrize("fortran", [False, True])
@pytest.mark.parametrize("mmap_mode", [None, "r"])
def test_load_gives_native_memory_in_the_files_layout(tmp_path, fortran, mmap_mode):
    # cupy.load hands what NumPy loaded to cupy.array, which keeps an F-only layout.
    source = np.arange(12, dtype=">f4").reshape(3, 4)
    np.save(tmp_path / "big.npy", np.asfortranarray(source) if fortran else source)
    device = host.load(tmp_path / "big.npy", mmap_mode=mmap_mode)
    assert device.dtype.isnative
    assert device.flags.f_contiguous if fortran else device.flags.c_contiguous
    np.testing.assert_array_equal(device.get(), source)


# ---------------------------------------------------------------- events between streams


def test_events_order_streams_as_cupys_do():
    cuda = host.cuda
    stream, other = cuda.Stream(), cuda.Stream(non_blocking=True)
    event = stream.record()
    assert isinstance(event, cuda.Event) and event.done
    assert other.wait_event(event) is None and event.synchronize() is None
    # Recording a given event again gives that event back; an event records on the
    # current stream unless told which.
    assert stream.record(event) is event
    reused = cuda.Event(disable_timing=True)
    with other:
        assert reused.record() is None
    assert reused.record(stream) is None and cuda.Event(block=True, disable_timing=True, interprocess=True).done


@pytest.mark.parametrize("call, message", [
    (lambda cuda: cuda.Stream().record(cuda.Stream()), "Stream.record() takes an Event, got Stream"),
    (lambda cuda: cuda.Stream().wait_event(cuda.Stream()), "Stream.wait_event() takes an Event, got Stream"),
    (lambda cuda: cuda.Stream().wait_event(None), "Stream.wait_event() takes an Event, got NoneType"),
    (lambda cuda: cuda.Event().record(cuda.Stream().ptr), "Event.record() takes a Stream, got int"),
])
def test_events_and_streams_are_not_taken_for_each_other(call, message):
    # CuPy reads the other object's handle and fails on a stream where an event belongs.
    with pytest.raises(TypeError, match=re.escape(message)):
        call(host.cuda)


def test_an_interprocess_event_cannot_keep_time():
    with pytest.raises(ValueError, match="Timing must be disabled for interprocess events"):
        host.cuda.Event(interprocess=True)
