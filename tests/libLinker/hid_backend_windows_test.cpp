// The Windows HID backend without a device: its error mapping, the interface number read from a
// path, and an enumeration that finds nothing (Wine shows no HID device) without failing.

#include "libLinker/hid_backend_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>

#include "libLinker/hid_backend.h"
#include "libLinker/hid_controller.h"

namespace {

TEST(WindowsHidBackend, WindowsErrorsMapToTheNumbersThePhysicalLayerReads) {
    struct Case {
        unsigned long windowsError;
        int expected;
        bool gone;  // the physical layer closes the device and reports -2
    };
    const Case cases[] = {
        {ERROR_DEVICE_NOT_CONNECTED, ENODEV, true},  // 1167: unplugged
        {ERROR_SUCCESS, 0, false},
        {ERROR_ACCESS_DENIED, EACCES, false},
        {ERROR_INVALID_PARAMETER, EINVAL, false},
        {ERROR_NOT_ENOUGH_MEMORY, ENOMEM, false},
        {ERROR_SEM_TIMEOUT, ETIMEDOUT, false},
        {ERROR_BUSY, EBUSY, false},
        {ERROR_GEN_FAILURE, EIO, false},  // a stalled transfer: retried, not gone
        {ERROR_CRC, EIO, false},
        {ERROR_OPERATION_ABORTED, EIO, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.windowsError);
        EXPECT_EQ(hidErrnoFromWindowsError(c.windowsError), c.expected);
        EXPECT_EQ(HidController::isDeviceGone(hidErrnoFromWindowsError(c.windowsError)), c.gone);
    }
}

TEST(WindowsHidBackend, InterfaceNumberComesFromThePath) {
    struct Case {
        const char* path;
        int expected;
    };
    const Case cases[] = {
        {R"(\\?\hid#vid_1234&pid_5678&mi_03#7&2a1b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})",
         3},
        {R"(\\?\HID#VID_1234&PID_5678&MI_0A#7&2a1b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})",
         10},
        {R"(\\?\hid#vid_1234&pid_5678#6&1f&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})", -1},
        {R"(\\?\hid#vid_1234&pid_5678&mi_)", -1},
        {"", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(hidInterfaceNumberFromPath(c.path), c.expected) << c.path;
}

TEST(WindowsHidBackend, EnumerationWithoutDevicesIsEmptyAndOpeningFails) {
    IHidBackend& backend = systemHidBackend();
    // Wine has no HID devices; on Windows every entry has a path and the asked-for IDs.
    for (const HidDeviceInfo& info : backend.enumerate(0x0E8D, 0x0001)) {
        EXPECT_FALSE(info.path.empty());
        EXPECT_EQ(info.vendorId, 0x0E8D);
    }
    EXPECT_EQ(backend.open(R"(\\?\hid#vid_0000&pid_0000#0#{4d1e55b2-f16f-11cf-88cb-001111000030})"),
              nullptr);
}

}  // namespace
