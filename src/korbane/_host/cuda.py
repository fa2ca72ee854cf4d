"""The CUDA-shaped namespace of the host device: one device, streams, events, raw memory views.

The host device has exactly one device, number 0. Work runs synchronously on the
calling thread, so streams only need to be distinct objects with distinct handles
that can be entered, made current and synchronised, and events, which order streams
on a GPU, have nothing to wait for: they check what CuPy's would refuse, so that code
ordering its streams here runs on a GPU.
"""

import itertools
import operator
import threading
import types

__all__ = ["Device", "Event", "Stream", "get_current_stream", "MemoryPointer", "UnownedMemory", "device"]


def _check_device_id(device_id):
    if device_id != 0:
        # What the CUDA runtime reports for a device number that does not exist.
        raise RuntimeError("invalid device ordinal")
    return 0


def get_device_id():
    """Number of the current device: always 0."""
    return 0


class Device:
    """The one device of the host, usable as a context manager like a CUDA device."""

    __slots__ = ("_id",)

    def __init__(self, device=None):
        self._id = get_device_id() if device is None else _check_device_id(device)

    @property
    def id(self):
        return self._id

    def use(self):
        """Make this device current (it always is)."""

    def synchronize(self):
        """Wait for the device's work: it is already done when a call returns."""

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        return None

    def __eq__(self, other):
        return isinstance(other, Device) and other._id == self._id

    def __hash__(self):
        return hash((Device, self._id))

    def __repr__(self):
        return f"<CUDA Device {self._id}>"


# CuPy exposes these through its submodule `cupy.cuda.device`.
device = types.SimpleNamespace(Device=Device, get_device_id=get_device_id)

_stream_handles = itertools.count(1)
_current = threading.local()


class Stream:
    """A queue of work with a handle of its own; `null` is the default stream (handle 0)."""

    __slots__ = ("_ptr", "_previous")
    null = None  # set below, once the class exists

    def __init__(self, null=False, non_blocking=False):
        self._ptr = 0 if null else next(_stream_handles)
        self._previous = []

    @property
    def ptr(self):
        return self._ptr

    @property
    def device_id(self):
        return 0

    @property
    def done(self):
        return True

    def synchronize(self):
        """Wait for the stream's work: it is already done when a call returns."""

    def record(self, event=None):
        """Record `event` (a new one when None) at this point of the stream; returns it."""
        if event is None:
            event = Event()
        elif not isinstance(event, Event):
            raise TypeError(f"Stream.record() takes an Event, got {type(event).__name__}")
        event.record(self)
        return event

    def wait_event(self, event):
        """Make later work on this stream wait for what was queued before `event` was recorded."""
        if not isinstance(event, Event):
            raise TypeError(f"Stream.wait_event() takes an Event, got {type(event).__name__}")

    def use(self):
        """Make this stream the current one of the calling thread."""
        _current.stream = self
        return self

    def __enter__(self):
        self._previous.append(get_current_stream())
        return self.use()

    def __exit__(self, *exc_info):
        _current.stream = self._previous.pop()
        return None

    def __repr__(self):
        return f"<Stream {self._ptr} (device 0)>"


Stream.null = Stream(null=True)


class Event:
    """A point in a stream's work that other streams and the host can wait for."""

    __slots__ = ()

    def __init__(self, block=False, disable_timing=False, interprocess=False):
        # CUDA refuses an event shared between processes that also keeps time.
        if interprocess and not disable_timing:
            raise ValueError("Timing must be disabled for interprocess events")

    @property
    def done(self):
        """Whether the work before the event has finished: it always has."""
        return True

    def record(self, stream=None):
        """Record the event at this point of `stream` (the current stream when None)."""
        if stream is not None and not isinstance(stream, Stream):
            raise TypeError(f"Event.record() takes a Stream, got {type(stream).__name__}")

    def synchronize(self):
        """Wait for the work before the event: it is already done when a call returns."""

    def __repr__(self):
        return "<Event (device 0)>"


def get_current_stream():
    """The calling thread's current stream (the null stream unless one was made current)."""
    return getattr(_current, "stream", Stream.null)


class UnownedMemory:
    """A view of memory allocated elsewhere; `owner` is kept alive as long as the view is.
    `device_id` -1 stands for the device that holds the memory, as in CuPy."""

    # Read-only, as in CuPy: an array made over this memory relies on the extent and on
    # the owner it keeps alive for as long as the array exists.
    __slots__ = ("_ptr", "_size", "_owner", "_device_id")

    def __init__(self, ptr, size, owner, device_id=-1):
        self._ptr = int(ptr)
        self._size = int(size)
        self._owner = owner
        device_id = operator.index(device_id)
        self._device_id = 0 if device_id == -1 else _check_device_id(device_id)

    ptr = property(operator.attrgetter("_ptr"))
    size = property(operator.attrgetter("_size"))
    device_id = property(operator.attrgetter("_device_id"))

    def __repr__(self):
        return f"<UnownedMemory ptr={self.ptr:#x} size={self.size}>"


class MemoryPointer:
    """A position `offset` bytes into a memory block."""

    # Read-only, as in CuPy: an array made over this pointer keeps its memory alive
    # through `mem`.
    __slots__ = ("_mem", "_ptr")

    def __init__(self, mem, offset):
        self._mem = mem
        self._ptr = mem.ptr + int(offset)

    mem = property(operator.attrgetter("_mem"))
    ptr = property(operator.attrgetter("_ptr"))

    @property
    def device_id(self):
        return 0

    @property
    def device(self):
        return Device(0)

    def __int__(self):
        return self._ptr

    def __repr__(self):
        return f"<MemoryPointer ptr={self._ptr:#x}>"
