"""Status, result and message codes of ZorvelHidCoreLib, with the library's texts.

The values and texts are the library's own (its result-code and update tables); they are kept
in this one module so that they can be checked against the C header of codes.
"""

from __future__ import annotations

import enum
from typing import Optional


class Status(enum.IntEnum):
    """What kind of report a result carries (``Result.status``, first argument of the
    update-result callback)."""

    UNKNOWN = -1
    SUCCESS = 0
    DFU_SUCCESS = 1
    TIMEOUT = 2
    CANCEL = 3
    FAIL = 4
    REBOOT = 5
    RECONNECT = 6
    CONNECT = 7
    DISCONNECTED = 8  # the link was lost; the library's text for 8 is "STATUS_UNKNOWN"
    NOTIFY = 9

    @classmethod
    def of(cls, value: int) -> "Status":
        try:
            return cls(value)
        except ValueError:
            return cls.UNKNOWN

    @property
    def text(self) -> str:
        return status_text(int(self))


_STATUS_TEXTS = {
    0: "STATUS_SUCCESS",
    1: "STATUS_DFU_SUCCESS",
    2: "STATUS_TIMEOUT",
    3: "STATUS_CANCEL",
    4: "STATUS_FAIL",
    5: "STATUS_REBOOT",
    6: "STATUS_RECONNECT",
    7: "STATUS_CONNECT",
    9: "STATUS_NOTIFY",
}


def status_text(status: int) -> str:
    """The library's text of a status value ("STATUS_UNKNOWN" for 8, -1 and unknown values)."""
    return _STATUS_TEXTS.get(status, "STATUS_UNKNOWN")


class ResultCode(enum.IntEnum):
    """Why a command or an update failed; named in the texts of failure reports."""

    SUCCESS = 0
    EXCEPTION = 1
    INTERRUPTED = 2
    ERROR_STATUS = 3
    RESPONSE_TIMEOUT = 4
    BATTERY_LEVEL_LOW = 5
    WRONG_PARTITION_ADDR = 6
    FOTA_BIN_FILE_NOT_FOUND = 7
    ABNORMALLY_DISCONNECTED = 8
    USER_CANCELED = 9
    DEVICE_CANCELLED = 10
    Device_Cancelled_PartnerLoss = 11
    Device_Cancelled_FOTA_FAIL = 12
    Device_Cancelled_FOTA_TIMEOUT = 13
    Device_Cancelled_FOTA_NOT_ALLOWED = 14
    FotaCanceled_ByDevice_UnKnownReason = 20
    FOTA_BIN_FILE_SIZE_TOO_LARGE = 22
    PING_FAIL = 23
    RHO_FAIL = 24
    COMMIT_FAIL = 28
    CMD_RETRY_FAIL = 29
    FOTA_START_FAIL = 30
    UNEXPECTED_RHO = 31
    UNEXPECTED_RESPONSE_RACE_TYPE = 32
    UNEXPECTED_RESPONSE_RACE_ID = 33
    UNEXPECTED_RESPONSE_RACE_LENGTH = 34
    REBOOT_FAIL = 35

    @classmethod
    def from_text(cls, text: str) -> Optional["ResultCode"]:
        """The code whose text this is (member names are the texts), or None."""
        return cls.__members__.get(text)


# Index = value; None where the value has no text of its own ("ERROR_STATUS").
_RESULT_CODE_TEXTS = (
    "SUCCESS",
    "EXCEPTION",
    "INTERRUPTED",
    None,
    "RESPONSE_TIMEOUT",
    "BATTERY_LEVEL_LOW",
    "WRONG_PARTITION_ADDR",
    "FOTA_BIN_FILE_NOT_FOUND",
    "ABNORMALLY_DISCONNECTED",
    "USER_CANCELED",
    "DEVICE_CANCELLED",
    "Device_Cancelled_PartnerLoss",
    "Device_Cancelled_FOTA_FAIL",
    "Device_Cancelled_FOTA_TIMEOUT",
    "Device_Cancelled_FOTA_NOT_ALLOWED",
    "RESERVED_0",
    "RESERVED_1",
    "RESERVED_2",
    "RESERVED_3",
    "RESERVED_4",
    "FotaCanceled_ByDevice_UnKnownReason",
    "RESERVED_5",
    "FOTA_BIN_FILE_SIZE_TOO_LARGE",
    "PING_FAIL",
    "RHO_FAIL",
    "RESERVED_6",
    "RESERVED_7",
    "RESERVED_8",
    "COMMIT_FAIL",
    "CMD_RETRY_FAIL",
    "FOTA_START_FAIL",
    "UNEXPECTED_RHO",
    "UNEXPECTED_RESPONSE_RACE_TYPE",
    "UNEXPECTED_RESPONSE_RACE_ID",
    "UNEXPECTED_RESPONSE_RACE_LENGTH",
    "REBOOT_FAIL",
)


def result_code_text(code: int) -> str:
    """The library's text of a result code ("ERROR_STATUS" for 3, negative and unknown ones)."""
    if 0 <= code < len(_RESULT_CODE_TEXTS) and _RESULT_CODE_TEXTS[code] is not None:
        return _RESULT_CODE_TEXTS[code]  # type: ignore[return-value]
    return "ERROR_STATUS"


class MessageCode(enum.IntEnum):
    """Identifiers carried in ``Result.code`` (and the code argument of update results)."""

    RETRY_FAIL = -1
    MMI_STATE = 0  # an MMI-state notification of the device during an update
    TWS_CONNECT_STATUS = 1009
    BATTERY_INFO = 1013
    SIDETONE_LEVEL = 1503
    MMI_STATE_CHECK = 5002
    PRODUCT_CATEGORY = 9001
    DEVICE_TYPE = 9002
    AGENT_CHANNEL = 9003
    FOTA_PROGRESS = 10000
    NOTIFY = 10001
    FW_VERSION = 10002
    DUAL_INFO = 10003
    DEVICE_CANCEL = 10004
    PING_FAILURE = 10005
    RECONNECTING = 10006
    RECONNECTED = 10007
    COMMIT = 10008
    FOTA_MODE_STATE = 10009
    FOTA_STATE_10010 = 10010  # "APP_INTEGRITY_CHECK_SUCCESS": the image is verified
    FOTA_STATE_10011 = 10011  # "Commit ok"
    DUAL_FOTA_STATE = 10012
    MCU_COMMIT = 20000
    MCU_INTEGRITY = 20001
    MCU_STATE_20002 = 20002
    MCU_STATE_20003 = 20003
    FACTORY_RESET = 20004

    @classmethod
    def of(cls, value: int) -> Optional["MessageCode"]:
        try:
            return cls(value)
        except ValueError:
            return None


class FotaStatus(enum.IntEnum):
    """Status codes named in the single-device update's reports ("Status: " + text)."""

    STATUS_SUCCEED = 0
    EXCEPTION = 1
    INTERRUPTED = 2
    ERROR_STATUS = 3
    RESPONSE_TIMEOUT = 4
    BATTERY_LOW = 5
    WRONG_PARTITION_ADDR = 6
    FOTA_BIN_FILE_NOT_FOUND = 7
    ABNORMALLY_DISCONNECTED = 8
    USER_CANCELLED = 9
    DEVICE_CANCELLED = 10
    DEVICE_CANCELLED_PARTNER_LOSS = 11
    DEVICE_CANCELLED_FOTA_FAIL = 12
    DEVICE_CANCELLED_FOTA_TIMEOUT = 13
    DEVICE_CANCELLED_FOTA_NOT_ALLOWED = 14
    DEVICE_CANCELLED_FOTA_SP_LOST = 15
    DEVICE_CANCELLED_FOTA_AGENT_LOST = 16
    DEVICE_CANCELLED_FOTA_BT_OFF = 17
    DEVICE_CANCELLED_FOTA_UNEXPECTED_RHO_ONGOING = 18
    DEVICE_CANCELLED_FOTA_UNEXPECTED_RHO_DONE = 19
    DEVICE_CANCELLED_FOTA_UNKNOWN_REASON = 20
    CONNECTION_ERROR = 21
    FOTA_BIN_FILE_SIZE_TOO_LARGE = 22
    PING_FAIL = 23
    RHO_FAIL = 24
    ERROR_SHA256 = 25
    PARTNER_NOT_FOUND = 26
    FILESYSTEM_SIZE_FAIL = 27
    COMMIT_FAIL = 28
    CMD_RETRY_FAIL = 29
    FOTA_START_FAIL = 30
    UNEXPECTED_RHO = 31
    STATUS_UNKNOWN = 32
    STATUS_STARTED = 33
    STATUS_REBOOT = 34
    STATUS_AUTO_REBOOT = 35
    STATUS_READY_TO_UPDATE_FILESYSTEM = 36


def fota_status_text(status: int) -> str:
    """The library's text of an update status ("STATUS_UNKNOWN" for 32 and unknown values)."""
    if status == FotaStatus.STATUS_UNKNOWN:
        return "STATUS_UNKNOWN"
    try:
        return FotaStatus(status).name
    except ValueError:
        return "STATUS_UNKNOWN"


class Mode(enum.IntEnum):
    """Update mode (``setDfuMode``); the product-category answer chooses one by itself."""

    ADAPTIVE = 0
    ACTIVE = 1
    BACKGROUND = 2

    @property
    def text(self) -> str:
        return self.name.capitalize()


class Target(enum.IntEnum):
    """What the update controls address (``setTargetDevice``)."""

    HEADSET = 0
    DONGLE = 1  # a device behind a USB dongle
    EARBUDS = 4  # an earbud pair: the agent, and the partner through it
    DONGLE_EARBUDS = 5  # an earbud pair behind a dongle

    @property
    def is_pair(self) -> bool:
        return self in (Target.EARBUDS, Target.DONGLE_EARBUDS)

    @property
    def behind_dongle(self) -> bool:
        return self in (Target.DONGLE, Target.DONGLE_EARBUDS)


class ProductCategory(enum.IntEnum):
    """The product category the library reads when the link opens (6 until it has)."""

    KT4410_BEHIND_DONGLE = 0
    KT4410_KT4420 = 1
    KT4410_LEA_DONGLE = 2
    KT4410_DUAL_DONGLE = 3
    KT4420_DUAL_CHIP = 4
    KT4410_DUAL_CHIP = 5
    UNKNOWN = 6

    @classmethod
    def of(cls, value: int) -> "ProductCategory":
        try:
            return cls(value)
        except ValueError:
            return cls.UNKNOWN


class PackageKind(enum.IntEnum):
    """What a firmware package file is for (``getDfuBinPackageInfo``)."""

    UNKNOWN = -1
    HEADSET = 0
    EARBUDS = 1
    DONGLE = 2

    @classmethod
    def of(cls, value: int) -> "PackageKind":
        try:
            return cls(value)
        except ValueError:
            return cls.UNKNOWN


class UpdateState(enum.IntEnum):
    """The update state a device keeps across restarts (``ZorvelUpdateState``), as the
    history-state log lines give it."""

    PARTITION_EXAMINED = 0x0200
    ERASED = 0x0201
    PROGRAMMING = 0x0210
    IMAGE_READY = 0x0211
    COMMITTED = 0x0101


#: The states of an update that was interrupted and resumes from what is on the device.
INTERRUPTED_UPDATE_STATES = (
    UpdateState.PARTITION_EXAMINED,
    UpdateState.ERASED,
    UpdateState.PROGRAMMING,
)


class LogLine:
    """Beginnings of the library's log lines that tell a client what no report carries (the
    ``ZORVEL_LOG_*`` texts of the codes header; PACKAGE_HEADER_DAMAGED follows the path)."""

    OVERALL_PROGRESS = "over-all progress: "
    HISTORY_STATE = "historyState = "
    AGENT_HISTORY_STATE = "agent historyState = "
    PARTNER_HISTORY_STATE = "partner historyState = "
    PRODUCT_CATEGORY = "product category="
    FILE_PATH_NULL = "mFilePath is null"
    PING_STARTED = "startPingTimerTask()"
    AGENT_IMAGE_TOO_LARGE = "Right Bin File Size is too large"
    PARTNER_IMAGE_TOO_LARGE = "Left Bin File Size is too large"
    PACKAGE_HEADER_DAMAGED = "package header is damaged"
    # "image loaded: agent N bytes sha256=HEX": the bytes the update programs and reads back.
    IMAGE_LOADED = "image loaded: "


__all__ = [
    "Status",
    "ResultCode",
    "MessageCode",
    "FotaStatus",
    "Mode",
    "Target",
    "ProductCategory",
    "PackageKind",
    "UpdateState",
    "INTERRUPTED_UPDATE_STATES",
    "LogLine",
    "status_text",
    "result_code_text",
    "fota_status_text",
]
