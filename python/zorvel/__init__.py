"""zorvel — Python client of ZorvelHidCoreLib: firmware update and state queries of Bluetooth
audio products over USB HID, and of the library's simulated devices.

    import zorvel
    with zorvel.open("sim:headset") as dev:
        print(dev.battery())
        dev.update("fw.bin", progress=lambda p: print(p.stage, p.percent))

Only the library's 26 C functions are used (through ctypes). The library file is found through
the environment variable ZORVEL_HIDCORE_LIBRARY, next to this package, where `cmake --install`
puts it (under this Python's prefix, /usr/local, /usr or /opt/zorvel), or on the system's
library path. The library's log lines go to the logger "zorvel.library" at DEBUG level.
"""

from .client import (
    SIMULATED_DEVICES,
    Battery,
    Device,
    DeviceInfo,
    Finished,
    PackageInfo,
    Phase,
    Progress,
    Report,
    UpdateEvent,
    UpdateResult,
    library_log,
    list_devices,
    open,
    package_info,
)
from .codes import (
    FotaStatus,
    MessageCode,
    Mode,
    PackageKind,
    ProductCategory,
    ResultCode,
    Status,
    Target,
    fota_status_text,
    result_code_text,
    status_text,
)
from .errors import (
    ClosedError,
    DeviceRefusedError,
    DeviceTimeoutError,
    ImageTooLargeError,
    LinkLostError,
    LowBatteryError,
    NothingToCommitError,
    OpenError,
    VerifyError,
    ZorvelError,
)
from ._native import LIBRARY_ENV, LibraryNotFound, loaded_path

__version__ = "1.0.5"

__all__ = [
    "SIMULATED_DEVICES",
    "Battery",
    "Device",
    "DeviceInfo",
    "Finished",
    "PackageInfo",
    "Phase",
    "Progress",
    "Report",
    "UpdateEvent",
    "UpdateResult",
    "library_log",
    "list_devices",
    "open",
    "package_info",
    "FotaStatus",
    "MessageCode",
    "Mode",
    "PackageKind",
    "ProductCategory",
    "ResultCode",
    "Status",
    "Target",
    "fota_status_text",
    "result_code_text",
    "status_text",
    "ClosedError",
    "DeviceRefusedError",
    "DeviceTimeoutError",
    "ImageTooLargeError",
    "LinkLostError",
    "LowBatteryError",
    "NothingToCommitError",
    "OpenError",
    "VerifyError",
    "ZorvelError",
    "LIBRARY_ENV",
    "LibraryNotFound",
    "loaded_path",
    "__version__",
]
