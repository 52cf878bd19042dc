"""The client's public result and event types: what `zorvel.Device` returns and what an update
yields. Plain frozen data, made by the client from the library's reports."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional, Union

from .codes import PackageKind, Status


@dataclass(frozen=True)
class Battery:
    """Battery levels in percent; ``partner`` is None without a partner."""

    agent: int
    partner: Optional[int] = None


@dataclass(frozen=True)
class PackageInfo:
    """The header of a firmware package file."""

    kind: PackageKind
    text_0x20: str
    text_0x21: str
    field_0x13: str


@dataclass(frozen=True)
class DeviceInfo:
    """An attached HID interface, or one of the simulated devices."""

    path: str
    simulated: bool = False
    vendor_id: int = 0
    product_id: int = 0
    serial: str = ""
    product: str = ""
    manufacturer: str = ""
    usage_page: int = 0
    interface: int = -1


@dataclass(frozen=True)
class Progress:
    """A progress figure of an update: stage ("erase", "program", "verify" or "other") and the
    library's overall percent."""

    stage: str
    percent: int


@dataclass(frozen=True)
class Phase:
    """The update entered a phase: "version", "transfer", "verified", "commit", "reconnect",
    "done"."""

    name: str


@dataclass(frozen=True)
class Report:
    """A report of the update-result callback other than a progress figure."""

    status: Status
    code: int
    text: str


@dataclass
class UpdateResult:
    """What an update or a commit did.

    ``program_commands`` counts the program commands the library sent in this run (single
    device; the pair flow does not announce them), so a resumed update shows how much it left
    out. ``interrupted_state`` is the update state of an interrupted earlier run that this one
    resumed, else None. ``already_complete`` means the device held the complete, verified image
    already and nothing was sent. ``version_after`` is the version the device reported after the
    commit's reboot (None when it reported none).
    """

    version_before: str = ""
    version_after: Optional[str] = None
    mode: Optional[str] = None
    committed: bool = False
    already_complete: bool = False
    interrupted_state: Optional[int] = None
    program_commands: int = 0
    seconds: float = 0.0


@dataclass(frozen=True)
class Finished:
    """The last event of an update: its result."""

    result: UpdateResult


UpdateEvent = Union[Progress, Phase, Report, Finished]
