#include "libLinker/hidraw_usb_port.h"

#include <gtest/gtest.h>

namespace {

// The walk up sysfs must stop at the USB device, never at its interface, the HID device above
// it, or the root hub.
TEST(HidrawUsbPort, OnlyUsbDeviceNamesArePorts) {
    struct Case {
        const char* name;
        bool port;
    };
    const Case cases[] = {{"1-4", true},
                          {"3-1.2.4", true},
                          {"10-11", true},
                          {"1-4.2:1.3", false},
                          {"0003:0E8F:0601.0007", false},
                          {"usb1", false},
                          {"1-", false},
                          {"-4", false},
                          {"1-4.", false},
                          {"1-.4", false},
                          {"1-4..2", false},
                          {"hidraw3", false}};
    for (const Case& c : cases) EXPECT_EQ(zorvel::isUsbDeviceName(c.name), c.port) << c.name;
}

TEST(HidrawUsbPort, PathsThatAreNotHidrawNodesHaveNoPort) {
    EXPECT_EQ(zorvel::usbPortOfHidraw("sim:headset"), "");
    EXPECT_EQ(zorvel::usbPortOfHidraw("/dev/null"), "");
    EXPECT_EQ(zorvel::usbPortOfHidraw("/dev/hidraw999"), "");
}

}  // namespace
