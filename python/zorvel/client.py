"""The Pythonic client on the library's calling order.

The library allows one open link per process and calls back on its own threads (the link's
receive thread, timer threads) while it holds the reporting control's lock. The callbacks here
therefore only copy what they receive into queues and return; the thread that called a method
of `Device` takes the events from those queues and does all the work, so no user code, and no
export, ever runs on a library thread.
"""

from __future__ import annotations

import contextlib
import ctypes
import logging
import os
import threading
import time
from typing import Callable, Iterator, List, Optional, Union

from . import _hid, _native
from ._link import (
    PathLike,
    _drain,
    _Event,
    _file_arg,
    _Link,
    _open_link,
    _shutdown,
    _UPDATE_THUNK,
    _Waiter,
    library_log,  # the package re-exports it
)
from .codes import (
    INTERRUPTED_UPDATE_STATES,
    MessageCode,
    Mode,
    PackageKind,
    ProductCategory,
    Status,
    Target,
)
from .errors import (
    ClosedError,
    DeviceRefusedError,
    DeviceTimeoutError,
    ImageTooLargeError,
    LowBatteryError,
    NothingToCommitError,
    VerifyError,
    ZorvelError,
    error_for_report,
)
from .results import (
    Battery,
    DeviceInfo,
    Finished,
    PackageInfo,
    Phase,
    Progress,
    Report,
    UpdateEvent,
    UpdateResult,
)

_log = logging.getLogger("zorvel")


SIMULATED_DEVICES = ("sim:headset", "sim:dongle", "sim:earbuds", "sim:dongle-earbuds")



# --------------------------------------------------------------------------------------------
# The device


class Device:
    """An open device. Use it as a context manager; leaving the block because of an exception
    (KeyboardInterrupt included) abandons pending work, so an interrupted update resumes on the
    next run.

    Methods may be called from several threads: queries are asked one at a time, updates and
    partition programming one at a time, and a query may run while an update does.
    """

    def __init__(self, link: _Link, path: str, target: Target) -> None:
        self._link = link
        self.path = path
        self.target = target
        self.product_category: ProductCategory = ProductCategory.UNKNOWN
        self.product_name: Optional[str] = None
        self._query_lock = threading.Lock()
        self._update_lock = threading.Lock()
        self._update_owner: Optional[int] = None
        self._selected: Optional[Target] = None
        self._waiting_image = False  # this session verified an image that awaits its commit

    # -- lifetime ------------------------------------------------------------------------

    @property
    def closed(self) -> bool:
        return self._link.closed

    def close(self) -> None:
        """Closes the link (`close_1`); calling it twice is harmless."""
        _shutdown(self._link, abandon=False)

    def _abandon(self) -> None:
        _shutdown(self._link, abandon=True)

    def abandon(self) -> None:
        """Abandons pending update work (`clearResource`) and closes the link."""
        self._abandon()

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        if exc_type is None:
            self.close()
        else:
            self._abandon()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<zorvel.Device {self.path!r} target={self.target.name} {state}>"

    def _check_open(self) -> None:
        if self._link.closed:
            raise ClosedError(f"{self.path} is closed")

    # -- queries -------------------------------------------------------------------------

    def _query(self, export: str, code: MessageCode, what: str, timeout: float) -> _Event:
        with self._query_lock:
            self._check_open()
            lib = _native.load()
            _drain(self._link.api_q)  # whatever an earlier, abandoned wait left behind
            try:
                getattr(lib, export)()
                waiter = _Waiter(self, self._link.api_q, timeout, None, what)
                while True:
                    e = waiter.next()
                    if e is None or e.kind != "api" or e.status == Status.NOTIFY:
                        continue
                    if e.code == code and e.status == Status.SUCCESS:
                        return e
                    err = error_for_report(e.status, e.code, e.text)
                    if err is not None:
                        err.message = f"{what}: {err.message}"
                        err.args = (err.message,)
                        raise err
            except Exception:
                raise
            except BaseException:
                self._abandon()
                raise

    def device_type(self, timeout: float = 30.0) -> int:
        """The device type (0 or 1)."""
        return int(self._query("getDeviceType", MessageCode.DEVICE_TYPE, "the device-type query",
                               timeout).value1)

    def partner_present(self, timeout: float = 30.0) -> bool:
        """Whether an earbud's partner is present (also stores the relay destination)."""
        e = self._query("getTwsConnectStatus", MessageCode.TWS_CONNECT_STATUS,
                        "the partner query", timeout)
        return e.value1 != 0

    def agent_channel(self, timeout: float = 30.0) -> int:
        """The agent channel byte."""
        return int(self._query("getAgentChannel", MessageCode.AGENT_CHANNEL,
                               "the agent-channel query", timeout).value1)

    def battery(self, timeout: float = 30.0) -> Battery:
        """Battery levels; the partner's only when the partner query finds one (the library
        asks the partner only after that query)."""
        partner = self.partner_present(timeout)
        e = self._query("getBatteryInfo", MessageCode.BATTERY_INFO, "the battery query", timeout)
        return Battery(int(e.value1), int(e.value2) if partner else None)

    def sidetone(self, timeout: float = 30.0) -> int:
        """The sidetone level."""
        return int(self._query("getSidetoneLevel", MessageCode.SIDETONE_LEVEL,
                               "the sidetone query", timeout).value1)

    def factory_reset(self, timeout: float = 30.0) -> None:
        """Factory-resets the device: its settings and pairings are erased."""
        self._query("applyFactoryReset", MessageCode.FACTORY_RESET, "the factory reset", timeout)

    def stored_product_category(self) -> ProductCategory:
        """The product category the library holds (`getProductCategory`; no device traffic)."""
        self._check_open()
        return ProductCategory.of(_native.load().getProductCategory())

    # -- update control ------------------------------------------------------------------

    @contextlib.contextmanager
    def _update_section(self) -> Iterator[None]:
        # One update-control operation at a time; the same thread asking again (from a progress
        # callback, say) would wait for itself.
        if self._update_owner == threading.get_ident():
            raise ZorvelError("an update-control operation is already running on this thread")
        with self._update_lock:
            self._update_owner = threading.get_ident()
            try:
                yield
            finally:
                self._update_owner = None

    def _select(self, target: Target) -> None:
        # setTargetDevice replaces the update controls (and a verified image's waiting state
        # with them): only when the target changes, and the callback right after it.
        if self._selected == target:
            return
        lib = _native.load()
        lib.setTargetDevice(int(target))
        lib.registerUpdateResultCallback(_UPDATE_THUNK)
        self._selected = target
        self._waiting_image = False

    def _fail(self, e: _Event, link_loss_expected: bool = False) -> None:
        err = error_for_report(e.status, e.code, e.text, link_loss_expected=link_loss_expected)
        if err is not None:
            _native.load().clearResource()
            raise err

    def _version_events(self, w: _Waiter) -> Iterator[Union[Report, str]]:
        _native.load().requestDFUInfo()
        while True:
            e = w.next()
            if e is None or e.kind != "update":
                continue
            yield Report(Status.of(e.status), e.code, e.text)
            if e.code == MessageCode.FW_VERSION and e.status == Status.SUCCESS:
                yield e.text
                return
            if e.code == MessageCode.MMI_STATE_CHECK and e.status == Status.SUCCESS:
                continue
            self._fail(e)

    def firmware_version(self, timeout: float = 30.0) -> str:
        """The firmware version of the device (of the agent for a pair)."""
        with self._update_section():
            self._check_open()
            self._select(self.target)
            _drain(self._link.update_q)
            w = _Waiter(self, self._link.update_q, timeout, None, "the firmware-version query")
            try:
                for item in self._version_events(w):
                    if isinstance(item, str):
                        return item
            except Exception:
                raise
            except BaseException:
                self._abandon()
                raise
        raise AssertionError("unreachable")

    def iter_update(
        self,
        image: PathLike,
        partner_image: Optional[PathLike] = None,
        *,
        target: Optional[Target] = None,
        mode: Optional[Mode] = None,
        battery_threshold: int = 50,
        ping: bool = True,
        commit: bool = True,
        timeout: Optional[float] = None,
        idle_timeout: float = 90.0,
    ) -> Iterator[UpdateEvent]:
        """Updates the firmware and yields what happens: `Phase`, `Progress` and `Report`
        events, and last `Finished` with the result. Closing the iterator early (``break``),
        an exception in the loop's body or a KeyboardInterrupt abandons the update cleanly; it
        resumes on the next run. Arguments as for `update`."""
        tgt = Target(target) if target is not None else self.target
        if tgt.is_pair and partner_image is None:
            raise ValueError(f"the target {tgt.name} updates both earbuds: give partner_image")
        if not tgt.is_pair and partner_image is not None:
            raise ValueError("partner_image applies only to the earbud targets")
        agent_path = _file_arg(image, "image")
        partner_path = _file_arg(partner_image, "partner image") if partner_image else b""
        return self._update_events(tgt, agent_path, partner_path, mode, battery_threshold, ping,
                                   commit, timeout, idle_timeout)

    def _update_events(self, tgt, agent_path, partner_path, mode, threshold, ping, commit,
                       timeout, idle_timeout) -> Iterator[UpdateEvent]:
        with self._update_section():
            self._check_open()
            started = time.monotonic()
            result = UpdateResult()
            lib = _native.load()
            try:
                # Refused before anything is written; the single-device flow itself only
                # stores the threshold.
                try:
                    level: Optional[Battery] = self.battery()
                except DeviceTimeoutError as e:
                    if e.abandoned:
                        raise
                    # A device without the battery query is not blocked.
                    _log.warning("could not read the battery level (%s); continuing", e)
                    level = None
                low = [(n, v) for n, v in (("agent", level.agent if level else None),
                                           ("partner", level.partner if level else None))
                       if v is not None and v < threshold]
                if low:
                    who, value = low[0]
                    if level is not None and level.partner is None:
                        who = "level"  # a single device
                    raise LowBatteryError(
                        f"the battery is too low for an update: {who} {value} % is below the "
                        f"threshold {threshold} %; nothing was written"
                    )
                self._select(tgt)
                if mode is not None:  # after the product-category answer, which sets its own
                    lib.setDfuMode(int(Mode(mode)))
                lib.setBatteryLevel(int(threshold))
                lib.setDfuAgentFilepath(agent_path)
                lib.setDfuPartnerFilepath(partner_path)
                lib.setPingTimerFlag(1 if ping else 0)
                _drain(self._link.update_q)
                w = _Waiter(self, self._link.update_q, timeout, idle_timeout, "the update",
                            resumable=True)

                yield Phase("version")
                for item in self._version_events(w):
                    if isinstance(item, str):
                        result.version_before = item
                    else:
                        yield item

                yield Phase("transfer")
                yield from self._transfer_events(w, result, probe=False)
                yield Phase("verified")
                self._waiting_image = True
                if commit:
                    yield from self._commit_events(w, result, threshold, ping)
                result.seconds = time.monotonic() - started
                yield Finished(result)
            except Exception:
                raise
            except BaseException:  # KeyboardInterrupt, GeneratorExit, SystemExit
                self._abandon()
                raise

    def _transfer_events(self, w: _Waiter, result: UpdateResult,
                         probe: bool) -> Iterator[UpdateEvent]:
        lib = _native.load()
        lib.startDataTransfer()
        stage = "other"
        status_reports = 0
        shown = None  # the last (stage, percent) given: the library may report one twice
        decide_until: Optional[float] = None
        while True:
            e = w.next(decide_until)
            if e is None:
                lib.clearResource()
                if probe:
                    raise NothingToCommitError(
                        "the device holds no complete, verified image waiting for its commit")
                raise VerifyError(
                    "the device did not confirm the written image after its integrity check; "
                    "run the update again")
            if e.kind == "hint":
                if e.hint == "stage":
                    stage = e.text
                elif e.hint == "state" and status_reports == 0:
                    if e.number in INTERRUPTED_UPDATE_STATES and result.interrupted_state is None:
                        result.interrupted_state = e.number
                elif e.hint == "too-large":
                    lib.clearResource()
                    raise ImageTooLargeError(
                        f"the {e.text} is larger than the device's update partition (its last "
                        "4 KiB are reserved); nothing was written")
                elif e.hint == "no-path" and probe:
                    lib.clearResource()
                    raise NothingToCommitError(
                        "the device holds no complete, verified image waiting for its commit")
                continue
            if e.kind != "update":
                continue
            if e.code == MessageCode.FOTA_PROGRESS and e.status == Status.NOTIFY:
                if e.text.strip().isdigit() and (stage, int(e.text)) != shown:
                    shown = (stage, int(e.text))
                    yield Progress(stage, int(e.text))
                continue
            yield Report(Status.of(e.status), e.code, e.text)
            if e.code == MessageCode.FOTA_MODE_STATE:
                if e.text.startswith("Run FOTA mode= "):
                    result.mode = e.text[len("Run FOTA mode= ") :]
                elif e.text == "FilePath is null":
                    lib.clearResource()
                    if probe:
                        raise NothingToCommitError(
                            "the device holds no complete, verified image waiting for its "
                            "commit")
                    raise ZorvelError("the library found no image path to send",
                                      status=e.status, code=e.code, text=e.text)
                elif e.text.startswith("Status: "):
                    status_reports += 1
                    if status_reports == 1 and probe:
                        # The verdict on a waiting image follows within about a second.
                        decide_until = time.monotonic() + 5.0
                    elif status_reports >= 2:
                        decide_until = time.monotonic() + 6.0
                continue
            if e.code == MessageCode.FOTA_STATE_10010 and e.status == Status.REBOOT:
                result.already_complete = status_reports <= 1
                return
            if e.code == MessageCode.NOTIFY:
                if e.text.startswith("start command STORAGE_PAGE_PROGRAM"):
                    result.program_commands += 1
                continue
            if e.code == MessageCode.FW_VERSION and e.status == Status.SUCCESS:
                if not result.version_before:
                    result.version_before = e.text
                continue
            self._fail(e)

    def _commit_events(self, w: _Waiter, result: UpdateResult, threshold: int,
                       ping: bool) -> Iterator[UpdateEvent]:
        lib = _native.load()
        # The verdict comes just before the ping timer of the waiting image starts; a commit
        # asked for in between would leave that ping running through the reboot.
        settle = time.monotonic() + (1.5 if ping else 0.3)
        while True:
            e = w.next(settle)
            if e is None or (e.kind == "hint" and e.hint == "ping"):
                break
            if e.kind == "update":
                yield Report(Status.of(e.status), e.code, e.text)
                self._fail(e)
        yield Phase("commit")
        w.doing = "the commit (the device may have applied it: check its version)"
        w.resumable = False
        lib.applyNewFirmware(int(threshold))
        version_until: Optional[float] = None
        while True:
            e = w.next(version_until)
            if e is None:
                break  # committed; the version report did not follow
            if e.kind != "update":
                continue
            yield Report(Status.of(e.status), e.code, e.text)
            if e.code == MessageCode.RECONNECTING and e.status == Status.RECONNECT:
                result.version_after = None  # a version reported before the reboot is the old one
                yield Phase("reconnect")
            elif e.code in (MessageCode.FW_VERSION, MessageCode.DUAL_INFO) and (
                e.status == Status.SUCCESS
            ):
                result.version_after = e.text
                if result.committed:
                    break
            elif e.code == MessageCode.FOTA_STATE_10011 and e.status == Status.DFU_SUCCESS:
                result.committed = True
                self._waiting_image = False
                if result.version_after:
                    break
                # The state query that confirmed the commit reports the version right after.
                version_until = time.monotonic() + 3.0
            elif e.code == MessageCode.FOTA_STATE_10010 and e.status == Status.REBOOT:
                lib.clearResource()
                raise DeviceRefusedError(
                    "the device restarted without applying the new firmware (the image still "
                    "waits for its commit)", status=e.status, code=e.code, text=e.text)
            elif e.code in (MessageCode.RECONNECTING, MessageCode.RECONNECTED, MessageCode.NOTIFY,
                            MessageCode.FOTA_MODE_STATE, MessageCode.COMMIT):
                continue
            else:
                self._fail(e, link_loss_expected=True)
        yield Phase("done")

    def update(
        self,
        image: PathLike,
        partner_image: Optional[PathLike] = None,
        *,
        target: Optional[Target] = None,
        mode: Optional[Mode] = None,
        progress: Optional[Callable[[Progress], None]] = None,
        commit: bool = True,
        battery_threshold: int = 50,
        ping: bool = True,
        timeout: Optional[float] = None,
        idle_timeout: float = 90.0,
    ) -> UpdateResult:
        """Updates the firmware and returns what was done.

        The library reads what the device already holds and erases and programs only what
        differs; an interrupted update resumes. `partner_image` is the partner's image of an
        earbud pair (targets EARBUDS and DONGLE_EARBUDS). `mode` overrides the mode the product
        asks for. `progress` is called on the calling thread with each `Progress`. With
        ``commit=False`` the update stops once the device has verified the image (`commit`
        applies it later). `battery_threshold` refuses to start below that level. `timeout`
        bounds the whole update in seconds; `idle_timeout` bounds a silence of the library.
        Failures raise `ZorvelError` subclasses; a KeyboardInterrupt abandons the update
        (`clearResource`, `close_1`) and propagates.
        """
        events = self.iter_update(
            image, partner_image, target=target, mode=mode, battery_threshold=battery_threshold,
            ping=ping, commit=commit, timeout=timeout, idle_timeout=idle_timeout,
        )
        result: Optional[UpdateResult] = None
        try:
            for ev in events:
                if isinstance(ev, Progress) and progress is not None:
                    progress(ev)
                elif isinstance(ev, Finished):
                    result = ev.result
        finally:
            events.close()  # an exception of the progress callback abandons the update too
        assert result is not None
        return result

    def commit(self, *, battery_threshold: int = 50, timeout: Optional[float] = None,
               idle_timeout: float = 90.0) -> UpdateResult:
        """Applies an image that the device holds complete and verified (after
        ``update(commit=False)``, in this process or an earlier one); raises
        `NothingToCommitError` when there is none."""
        with self._update_section():
            self._check_open()
            started = time.monotonic()
            result = UpdateResult()
            lib = _native.load()
            events: Iterator[UpdateEvent]
            try:
                w = _Waiter(self, self._link.update_q, timeout, idle_timeout, "the commit")
                if self._waiting_image and self._selected == self.target:
                    events = self._commit_events(w, result, battery_threshold, True)
                else:
                    self._select(self.target)
                    lib.setDfuAgentFilepath(b"")
                    lib.setDfuPartnerFilepath(b"")
                    lib.setBatteryLevel(int(battery_threshold))
                    lib.setPingTimerFlag(1)
                    _drain(self._link.update_q)

                    def probe_then_commit() -> Iterator[UpdateEvent]:
                        for item in self._version_events(w):
                            if isinstance(item, str):
                                result.version_before = item
                        # The state probe: only an image the device itself verified is committed.
                        yield from self._transfer_events(w, result, probe=True)
                        yield from self._commit_events(w, result, battery_threshold, True)

                    events = probe_then_commit()
                for _ in events:
                    pass
                result.seconds = time.monotonic() - started
                return result
            except Exception:
                raise
            except BaseException:
                self._abandon()
                raise

    def program_partition(
        self,
        image: PathLike,
        address: int,
        *,
        storage_type: int = 0,
        recipient: Optional[int] = None,
        timeout: Optional[float] = None,
        idle_timeout: float = 90.0,
    ) -> None:
        """Writes `image` into the custom partition at `address` (a multiple of 0x1000), has
        the device check it by SHA-256, commits it to the microcontroller and waits for the
        microcontroller's update. `recipient` 0 is the device on the link, 1 the device behind
        a dongle (default: from the target)."""
        if address <= 0 or address % 0x1000:
            raise ValueError("the partition address must be a non-zero multiple of 0x1000")
        path = _file_arg(image, "image")
        rcpt = recipient if recipient is not None else (1 if self.target.behind_dongle else 0)
        with self._update_section():
            self._check_open()
            lib = _native.load()
            try:
                self._select(self.target)
                _drain(self._link.update_q)
                w = _Waiter(self, self._link.update_q, timeout, idle_timeout,
                            "the partition programming")
                lib.programCustomPartition(path, int(address), int(storage_type), int(rcpt))
                committed = False
                while True:
                    e = w.next()
                    if e is None or e.kind != "update":
                        continue
                    if e.code == MessageCode.MCU_COMMIT and e.status == Status.SUCCESS:
                        committed = True
                        w.doing = "the microcontroller update"
                    elif e.code == MessageCode.MCU_STATE_20003 and e.status == Status.SUCCESS:
                        return
                    else:
                        self._fail(e, link_loss_expected=committed)
            except Exception:
                raise
            except BaseException:
                self._abandon()
                raise


# --------------------------------------------------------------------------------------------
# Module functions


def _target_of_path(path: str) -> Target:
    if path.startswith("sim:"):
        model = path[4:].split("?", 1)[0]
        return {
            "headset": Target.HEADSET,
            "dongle": Target.DONGLE,
            "earbuds": Target.EARBUDS,
            "dongle-earbuds": Target.DONGLE_EARBUDS,
        }.get(model, Target.HEADSET)
    return Target.HEADSET


def open(  # noqa: A001 - the natural name: zorvel.open("sim:headset")
    path: str = "test",
    *,
    vendor_id: int = 0,
    product_id: int = 0,
    target: Optional[Target] = None,
    connected_device_type: Optional[int] = None,
    timeout: float = 15.0,
) -> Device:
    """Opens a device and waits for the product-category answer that opening starts.

    `path` is a system HID path (``/dev/hidraw3``), ``"test"`` (search by `vendor_id`,
    `product_id` and the products' usage page) or a simulated device (``"sim:headset"``,
    ``"sim:earbuds?battery=80"``...). `target` defaults to the model of a simulated path, else
    a headset; `connected_device_type` to 1 behind a dongle, else 0. The library holds one link
    per process: a second open while one is open raises `OpenError`.
    """
    lib = _native.load()
    tgt = Target(target) if target is not None else _target_of_path(path)
    cdt = connected_device_type if connected_device_type is not None else (
        1 if tgt.behind_dongle else 0)
    link = _open_link(lib, vendor_id, product_id, path, cdt)
    device = Device(link, path, tgt)
    try:
        _wait_product_category(device, timeout)
    except BaseException:
        device._abandon()
        raise
    return device


def _wait_product_category(device: Device, timeout: float) -> None:
    w = _Waiter(device, device._link.api_q, timeout, None, "the product-category query")
    grace_until: Optional[float] = None
    lib = _native.load()
    while True:
        try:
            e = w.next(grace_until)
        except DeviceTimeoutError:
            raise DeviceTimeoutError(f"the device at {device.path} does not answer: check that "
                                     "it is powered and linked", abandoned=True) from None
        if e is None:
            # The answer came before the callback was registered: take the stored value.
            device.product_category = ProductCategory.of(lib.getProductCategory())
            return
        if e.kind == "hint" and e.hint == "product":
            device.product_name = e.text
            grace_until = time.monotonic() + 0.5
        elif e.kind == "api" and e.code == MessageCode.PRODUCT_CATEGORY:
            device.product_category = ProductCategory.of(int(e.value1))
            return
        elif e.kind == "api" and e.status != Status.NOTIFY:
            err = error_for_report(e.status, e.code, e.text)
            if err is not None:
                raise err


def package_info(path: PathLike) -> PackageInfo:
    """Reads the header of a firmware package file (no device needed)."""
    p = os.fspath(path)
    if not os.path.isfile(p):
        raise FileNotFoundError(f"package '{p}' does not exist or is not a file")
    buf = ctypes.create_string_buffer(_native.PACKAGE_INFO_BYTES)
    kind = _native.load().getDfuBinPackageInfo(os.fsencode(os.path.abspath(p)), buf)
    raw = buf.raw

    def text(offset: int, width: int) -> str:
        return raw[offset : offset + width].split(b"\0", 1)[0].decode("utf-8", "replace")

    return PackageInfo(PackageKind.of(kind), text(0, 64), text(64, 64), text(128, 28))


def list_devices(all_interfaces: bool = False) -> List[DeviceInfo]:
    """The attached HID interfaces with the products' usage page 0xFF13 (every interface with
    `all_interfaces`), found through hidapi when it is installed, then the simulated devices."""
    _, found = _hid.enumerate_hid(all_interfaces)
    out = [DeviceInfo(**d) for d in found]
    out += [DeviceInfo(path=p, simulated=True) for p in SIMULATED_DEVICES]
    return out
