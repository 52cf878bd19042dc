"""Exceptions: every failure the library reports becomes one, carrying its status, code and text."""

from __future__ import annotations

from typing import Optional

from .codes import MessageCode, ResultCode, Status


class ZorvelError(Exception):
    """A failure reported by the library, or found by the client while it waited.

    ``status`` and ``code`` are the report's (``None`` when the client found it, for example a
    wait that expired); ``text`` is the report's text. ``reason`` is the result code named in
    the text of a failure after a command's retries ("TASK->COMMAND:REASON timeout").
    ``abandoned`` tells that the client abandoned the work and closed the link.
    """

    def __init__(
        self,
        message: str,
        *,
        status: Optional[int] = None,
        code: Optional[int] = None,
        text: str = "",
        abandoned: bool = False,
    ) -> None:
        super().__init__(message)
        self.message = message
        self.status: Optional[Status] = Status.of(status) if status is not None else None
        self.code: Optional[int] = code
        self.text = text
        self.abandoned = abandoned
        self.task_type: Optional[str] = None
        self.command: Optional[str] = None
        self.reason: Optional[ResultCode] = None
        parsed = parse_retry_failure(text)
        if parsed:
            self.task_type, self.command, reason = parsed
            self.reason = ResultCode.from_text(reason)

    @property
    def message_code(self) -> Optional[MessageCode]:
        return MessageCode.of(self.code) if self.code is not None else None

    def __str__(self) -> str:
        parts = [self.message]
        if self.status is not None:
            parts.append(f"status {int(self.status)} {self.status.text}")
        if self.code is not None:
            parts.append(f"code {self.code}")
        return parts[0] if len(parts) == 1 else f"{parts[0]} ({', '.join(parts[1:])})"


class OpenError(ZorvelError):
    """The device could not be opened (``initialize`` returned -1), or another is open."""


class DeviceTimeoutError(ZorvelError, TimeoutError):
    """The device stopped answering after the library's retries, or a wait expired."""


class DeviceRefusedError(ZorvelError):
    """The device refused or cancelled the work (status 3 or 4, a cancel request, low battery)."""


class LowBatteryError(DeviceRefusedError):
    """The battery is below the update's threshold; nothing was written."""


class ImageTooLargeError(ZorvelError, ValueError):
    """The image is larger than the device's update partition; nothing was written."""


class VerifyError(ZorvelError):
    """The device's integrity or SHA-256 check failed, or the commit was not confirmed."""


class LinkLostError(ZorvelError):
    """The link to the device was lost (status 8), or it did not come back after a commit."""


class NothingToCommitError(DeviceRefusedError):
    """The device holds no complete, verified image waiting for its commit."""


class ClosedError(ZorvelError):
    """The device was closed (by ``close``, or after an abandoned operation)."""


def parse_retry_failure(text: str):
    """Splits "TASK->COMMAND:REASON timeout" into its three parts; None for other texts."""
    suffix = " timeout"
    arrow = text.find("->")
    colon = text.rfind(":")
    if arrow < 0 or colon < arrow or not text.endswith(suffix):
        return None
    return text[:arrow], text[arrow + 2 : colon], text[colon + 1 : len(text) - len(suffix)]


def error_for_report(status: int, code: int, text: str, *, link_loss_expected: bool = False):
    """The exception a failure report stands for, or None when the report is no failure."""
    if status == Status.TIMEOUT:
        parsed = parse_retry_failure(text)
        reason = parsed[2] if parsed else ""
        if reason == "BATTERY_LEVEL_LOW":
            cls = LowBatteryError
        elif reason == "FOTA_BIN_FILE_SIZE_TOO_LARGE":
            cls = ImageTooLargeError
        elif reason == "RESPONSE_TIMEOUT" or not parsed:
            cls = DeviceTimeoutError
        elif "INTEGRITY" in text:
            cls = VerifyError
        else:
            cls = DeviceRefusedError
        return cls(f"the device did not complete {text or 'the request'}", status=status,
                   code=code, text=text)
    if status == Status.DISCONNECTED:
        if link_loss_expected:
            return None
        return LinkLostError(f"the link to the device was lost ({text})", status=status,
                             code=code, text=text)
    if status == Status.CANCEL:
        return DeviceRefusedError(f"the work was stopped ({text})", status=status, code=code,
                                  text=text)
    if status != Status.FAIL:
        return None
    cls, what = {
        MessageCode.DEVICE_CANCEL: (DeviceRefusedError, "the device cancelled the update"),
        MessageCode.PING_FAILURE: (DeviceTimeoutError,
                                   "the device stopped answering while the image waited for "
                                   "its commit"),
        MessageCode.RECONNECTING: (LinkLostError, "the device did not come back after the commit"),
        MessageCode.MMI_STATE_CHECK: (OpenError, "the device behind the dongle is not linked"),
        MessageCode.DUAL_FOTA_STATE: (VerifyError,
                                      "the earbuds did not report the new firmware as committed"),
        MessageCode.MCU_INTEGRITY: (VerifyError,
                                    "the partition's SHA-256 on the device differs from the image"),
        MessageCode.MCU_STATE_20002: (ZorvelError, "the microcontroller update did not finish"),
    }.get(code, (DeviceRefusedError, "the device reported a failure"))
    return cls(f"{what} ({text})", status=status, code=code, text=text)
