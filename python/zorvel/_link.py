"""The library's callbacks and the process-wide link state, and the waiting on their queues.

The library calls back on its own threads while it holds the reporting control's lock: the
callbacks here only copy what they receive into the queues of the one open link and return; a
`_Waiter` takes the events on the thread that called a method of `zorvel.Device`.
"""

from __future__ import annotations

import atexit
import logging
import os
import queue
import threading
import time
from dataclasses import dataclass
from typing import TYPE_CHECKING, Optional, Union

from . import _native
from .codes import LogLine
from .errors import ClosedError, DeviceTimeoutError, OpenError

if TYPE_CHECKING:
    from .client import Device

PathLike = Union[str, "os.PathLike[str]"]

#: Every log line of the library goes to this logger at DEBUG level, with the library's tag in
#: the record's ``zorvel_tag`` attribute.
library_log = logging.getLogger("zorvel.library")


@dataclass
class _Event:
    kind: str  # "api", "update" or "hint"
    status: int = 0
    code: int = 0
    value1: float = 0.0
    value2: float = 0.0
    text: str = ""
    hint: str = ""
    number: int = 0


class _Link:
    """One initialize ... close_1 of the library, with the queues its callbacks fill."""

    def __init__(self) -> None:
        self.api_q: "queue.SimpleQueue[_Event]" = queue.SimpleQueue()
        self.update_q: "queue.SimpleQueue[_Event]" = queue.SimpleQueue()
        self.closed = False
        self.last_activity = time.monotonic()


_state_lock = threading.RLock()
_current: Optional[_Link] = None
_log_queue: "queue.SimpleQueue" = queue.SimpleQueue()
_log_thread: Optional[threading.Thread] = None


def _decode(b: Optional[bytes]) -> str:
    return b.decode("utf-8", "replace") if b else ""


def _stage_of_task_type(name: str) -> str:
    if "ERASE" in name and "STATUS" not in name:
        return "erase"
    if "PROGRAM" in name:
        return "program"
    if "INTEGRITY" in name:
        return "verify"
    return "other"


def _hint_of(message: str) -> Optional[_Event]:
    """Facts the update needs that the library only tells in its log lines."""
    if message.startswith(LogLine.OVERALL_PROGRESS):
        # "<task type>, <percent>" for a single device, "<percent>, <task type>" for a pair.
        a, _, b = message[len(LogLine.OVERALL_PROGRESS) :].partition(",")
        name = a.strip() if b.strip().isdigit() else b.strip()
        return _Event("hint", hint="stage", text=_stage_of_task_type(name))
    for prefix in (LogLine.HISTORY_STATE, LogLine.AGENT_HISTORY_STATE,
                   LogLine.PARTNER_HISTORY_STATE):
        if message.startswith(prefix):
            value = message[len(prefix) :].strip()
            if value.lstrip("-").isdigit():
                return _Event("hint", hint="state", number=int(value))
            return None
    if message.startswith(LogLine.PRODUCT_CATEGORY):
        return _Event("hint", hint="product", text=message[len(LogLine.PRODUCT_CATEGORY) :])
    if message.startswith(LogLine.FILE_PATH_NULL):
        return _Event("hint", hint="no-path")
    if message.startswith(LogLine.PING_STARTED):
        return _Event("hint", hint="ping")
    if message.startswith(LogLine.AGENT_IMAGE_TOO_LARGE):
        return _Event("hint", hint="too-large", text="image")
    if message.startswith(LogLine.PARTNER_IMAGE_TOO_LARGE):
        return _Event("hint", hint="too-large", text="partner image")
    return None


# The callbacks run on library threads. They never raise, never block and never call the
# library; an exception escaping them would only be printed by ctypes.
def _on_log(tag: Optional[bytes], message: Optional[bytes]) -> None:
    try:
        link = _current
        if link is None or link.closed:
            return
        link.last_activity = time.monotonic()
        text = _decode(message)
        if library_log.isEnabledFor(logging.DEBUG):
            _log_queue.put((_decode(tag), text))
        hint = _hint_of(text)
        if hint is not None:
            (link.api_q if hint.hint == "product" else link.update_q).put(hint)
    except BaseException:  # noqa: BLE001 - nothing may escape into the library
        pass


def _on_update_result(status: int, code: int, text: Optional[bytes]) -> None:
    try:
        link = _current
        if link is None or link.closed:
            return
        link.last_activity = time.monotonic()
        link.update_q.put(_Event("update", status=status, code=code, text=_decode(text)))
    except BaseException:  # noqa: BLE001
        pass


def _on_api_result(result: _native.Result) -> None:
    try:
        link = _current
        if link is None or link.closed:
            return
        link.last_activity = time.monotonic()
        # The text is meant to be terminated; never read past its 512 bytes if it is not.
        raw = bytes(result.text)  # ctypes stops at the first NUL of a c_char array
        link.api_q.put(
            _Event(
                "api",
                status=result.status,
                code=result.code,
                value1=result.value1,
                value2=result.value2,
                text=_decode(raw[: _native.RESULT_TEXT_BYTES]),
            )
        )
    except BaseException:  # noqa: BLE001
        pass


# The C thunks live as long as the process: the library may still hold a pointer it loaded just
# before a callback was unregistered, and a freed thunk would crash it.
_LOG_THUNK = _native.LogCallback(_on_log)
_UPDATE_THUNK = _native.UpdateResultCallback(_on_update_result)
_API_THUNK = _native.ApiResultCallback(_on_api_result)
_NULL_UPDATE = _native.UpdateResultCallback()  # a null function pointer
_NULL_API = _native.ApiResultCallback()


def _forward_logs() -> None:
    while True:
        item = _log_queue.get()
        if isinstance(item, threading.Event):
            item.set()
            continue
        tag, text = item
        library_log.debug("[%s] %s", tag, text, extra={"zorvel_tag": tag})


def _start_log_forwarder() -> None:
    global _log_thread
    with _state_lock:
        if _log_thread is None:
            _log_thread = threading.Thread(target=_forward_logs, name="zorvel-log", daemon=True)
            _log_thread.start()


def _flush_logs(timeout: float = 1.0) -> None:
    if _log_thread is not None:
        done = threading.Event()
        _log_queue.put(done)
        done.wait(timeout)


def _shutdown(link: _Link, abandon: bool) -> None:
    """Ends a link: callbacks are dropped from here on, pending update work is abandoned
    (`clearResource`) when asked, the callbacks are unregistered, then `close_1`."""
    global _current
    with _state_lock:
        if link.closed:
            return
        link.closed = True
        lib = _native.load()
        if abandon:
            lib.clearResource()
        lib.registerUpdateResultCallback(_NULL_UPDATE)
        lib.registerUpdateApiResultCallback(_NULL_API)
        lib.close_1()  # also forgets the log callback
        if _current is link:
            _current = None
    _flush_logs()


@atexit.register
def _close_at_exit() -> None:
    link = _current
    if link is not None:
        _shutdown(link, abandon=True)


# --------------------------------------------------------------------------------------------
# Waiting


class _Waiter:
    """Takes events of one queue for one operation, with an overall deadline and an idle limit
    (nothing at all from the library for that long)."""

    def __init__(
        self, device: "Device", q: "queue.SimpleQueue[_Event]", timeout: Optional[float],
        idle: Optional[float], doing: str, resumable: bool = False,
    ) -> None:
        self.device = device
        self.q = q
        self.deadline = time.monotonic() + timeout if timeout else None
        self.timeout = timeout
        self.idle = idle
        self.doing = doing
        self.resumable = resumable

    def next(self, until: Optional[float] = None) -> Optional[_Event]:
        """The next event; None when `until` (monotonic) passes first."""
        link = self.device._link
        while True:
            if link.closed:
                raise ClosedError(f"the device was closed during {self.doing}")
            now = time.monotonic()
            if self.deadline is not None and now >= self.deadline:
                self.device._abandon()
                hint = "; run it again to resume" if self.resumable else ""
                raise DeviceTimeoutError(
                    f"timed out after {self.timeout:g} s during {self.doing}{hint}",
                    abandoned=True,
                )
            if until is not None and now >= until:
                return None
            if self.idle is not None and now - link.last_activity >= self.idle:
                self.device._abandon()
                raise DeviceTimeoutError(
                    f"the library reported nothing for {self.idle:g} s during {self.doing}",
                    abandoned=True,
                )
            limit = 0.25  # short slices: a KeyboardInterrupt is seen at once on every platform
            for t in (self.deadline, until):
                if t is not None:
                    limit = min(limit, max(0.0, t - now))
            try:
                return self.q.get(timeout=max(limit, 0.001))
            except queue.Empty:
                continue


def _drain(q: "queue.SimpleQueue[_Event]") -> None:
    while True:
        try:
            q.get_nowait()
        except queue.Empty:
            return


def _file_arg(path: PathLike, what: str) -> bytes:
    """An absolute path (the library reads the file later, from its own threads)."""
    p = os.path.abspath(os.fspath(path))
    if not os.path.isfile(p):
        raise FileNotFoundError(f"{what} '{os.fspath(path)}' does not exist or is not a file")
    if os.path.getsize(p) == 0:
        raise ValueError(f"{what} '{os.fspath(path)}' is empty")
    return os.fsencode(p)

def _open_link(lib, vendor_id: int, product_id: int, path: str, cdt: int) -> _Link:
    """initialize with the callbacks in place: the process's one link, or OpenError."""
    global _current
    with _state_lock:
        if _current is not None and not _current.closed:
            raise OpenError("a device is already open in this process (the library holds one "
                            "link at a time): close it first")
        _start_log_forwarder()
        link = _Link()
        _current = link
        # Before the link opens, so the product-category query that opening starts knows
        # whether the product sits behind a dongle.
        lib.setConnectedDeviceType(int(cdt) & 0xFF)
        lib.registerSetLogEnqueueCallback(_LOG_THUNK)
        if lib.initialize(int(vendor_id) & 0xFFFF, int(product_id) & 0xFFFF,
                          path.encode("utf-8")) != 1:
            # A failed initialize keeps the half-made link until close_1.
            link.closed = True
            lib.close_1()
            _current = None
            raise OpenError(f"cannot open {path!r} (enable DEBUG logging of 'zorvel.library' "
                            "for the library's reason)")
        lib.registerUpdateApiResultCallback(_API_THUNK)
        return link
