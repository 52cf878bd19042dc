// The physical layer never hands hidapi a path that is not a hidraw node, and never writes to the
// application's standard output.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "libLinker/hid_controller.h"
#include "log_capture.h"
#include "race/race_wire.h"
#include "support/scripted_hid_device.h"

namespace {

std::shared_ptr<LinkParam> linkParam(const std::string& path) {
    return std::make_shared<LinkParam>("", LinkType::HID, race::kHidMtu, 0x1234, 0x4321, "", path);
}

// hidapi's own open crashes on these; the controller refuses them with a log line.
TEST(HidPathCheck, PathsThatAreNoHidrawNodeAreRefusedBeforeHidapi) {
    char dirTemplate[] = "/tmp/zorvel-hidpath-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string file = dir + "/hidraw0";
    std::ofstream(file) << "not a device";
    for (const std::string& path :
         {std::string("/dev/null"), std::string("/dev/zero"), file, dir, dir + "/missing"}) {
        LogCapture logs;
        HidController phy;
        EXPECT_EQ(phy.open(linkParam(path)), -1) << path;
        EXPECT_FALSE(phy.isOpen());
        EXPECT_TRUE(logs.has("HidController", "unable to open device\n")) << path;
        if (path != dir + "/missing") {
            EXPECT_TRUE(logs.has("HidController",
                                 "[UsbHidPhy] " + path + " is not a hidraw device: not opened"))
                << path;
        }
    }
    std::remove(file.c_str());
    rmdir(dir.c_str());
}

// The search and the open by path say what they do on the log, and nothing on stdout.
TEST(HidPathCheck, OpeningWritesNothingOnStandardOutput) {
    ScriptedHidBackend backend;
    ScopedHidBackendOverride useBackend{backend};
    HidDeviceInfo info;
    info.path = "/dev/hidraw7";
    info.vendorId = 0x1234;
    info.productId = 0x4321;
    info.usagePage = HidController::kVendorUsagePage;
    backend.addInterface(info, std::make_shared<ScriptedHidDevice>("SN1"));
    backend.addDevice("/dev/hidraw8", 0x1234, 0x4321);
    LogCapture logs;

    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    dup2(fileno(sink), STDOUT_FILENO);
    HidController search, direct;
    const int searched = search.open(linkParam("test"));
    const int opened = direct.open(linkParam("/dev/hidraw8"));
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    const long written = std::ftell(sink);
    std::fclose(sink);

    EXPECT_EQ(searched, 0);
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(written, 0) << "the library wrote on standard output";
    for (const char* line : {"devs exist\n", "devs not exist\n", "devs path exist\n"})
        EXPECT_TRUE(logs.has("HidController", line)) << line;
    EXPECT_TRUE(logs.has("HidController", "open device_path : /dev/hidraw8\n"));
}

}  // namespace
