// The Windows HID backend without a device: what its error codes mean, the interface number read
// from a path, and an enumeration that finds nothing (Wine shows no HID device) without failing.

#include "libLinker/hid_backend_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "libLinker/hid_backend.h"

namespace {

TEST(WindowsHidBackend, OnlyDeviceNotConnectedMeansTheDeviceIsGone) {
    struct Case {
        unsigned long windowsError;
        HidErrorKind expected;
    };
    const Case cases[] = {
        {ERROR_DEVICE_NOT_CONNECTED, HidErrorKind::Gone},  // 1167: unplugged
        {ERROR_SUCCESS, HidErrorKind::None},
        {ERROR_GEN_FAILURE, HidErrorKind::Other},  // 31: a stalled transfer, not gone
        {ERROR_INVALID_HANDLE, HidErrorKind::Other},
        {ERROR_ACCESS_DENIED, HidErrorKind::Other},
        {ERROR_OPERATION_ABORTED, HidErrorKind::Other},  // 995: cancelled on the way to close
        {ERROR_SEM_TIMEOUT, HidErrorKind::Other},
        // Numbers that mean something else as errno values.
        {ERROR_PATH_NOT_FOUND, HidErrorKind::Other},     // 3
        {ERROR_BAD_UNIT, HidErrorKind::Other},           // 20
        {ERROR_WRITE_PROTECT, HidErrorKind::Other},      // 19, ENODEV's number
        {ERROR_NOT_ENOUGH_MEMORY, HidErrorKind::Other},  // 8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.windowsError);
        EXPECT_EQ(hidErrorKindOfWindowsError(c.windowsError), c.expected);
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
