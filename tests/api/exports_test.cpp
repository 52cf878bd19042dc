// The library boundary: the shared library exports exactly the 26 C functions and Result's two
// assignment operators, and the exports that need no device store and answer as documented.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "ZorvelHidCoreLib.h"
#include "fota/fota_settings.h"
#include "sdk/zorvel_sdk.h"
#include "support/shared_library.h"
#include "task/api_result_recorder.h"

using apitest::LogLines;

namespace {

// Checks the exports from two sides. The first tests load the shared library at run time and work
// on its own symbols and state; the later ones call the exports linked into the test program and
// look at the settings and log lines these leave behind. The name table drives both the lookup by
// name and the exact comparison of the export list, so an added or removed export needs a change
// here. Settings last for the whole process, which is why tests that change them set them again at
// their end.
const char* const kExports[] = {
    "registerSetLogEnqueueCallback",
    "initialize",
    "close_1",
    "setTargetDevice",
    "setConnectedDeviceType",
    "getConnectedDeviceType",
    "setDfuMode",
    "setBatteryLevel",
    "setDfuAgentFilepath",
    "setDfuPartnerFilepath",
    "setPingTimerFlag",
    "registerUpdateResultCallback",
    "registerUpdateApiResultCallback",
    "requestDFUInfo",
    "startDataTransfer",
    "applyNewFirmware",
    "clearResource",
    "programCustomPartition",
    "applyFactoryReset",
    "getDeviceType",
    "getTwsConnectStatus",
    "getAgentChannel",
    "getBatteryInfo",
    "getSidetoneLevel",
    "getProductCategory",
    "getDfuBinPackageInfo",
};

// The library stays loaded: its process-wide objects live until the process ends.
using Library = void*;

Library openLibrary() {
    std::string error;
    Library lib = testlib::loadLibrary(ZORVEL_SHARED_LIB_PATH, error);
    // An ASSERT cannot stand in a function that returns a value, so a failed load is only recorded
    // here and callers check the handle again before using it.
    EXPECT_NE(nullptr, lib) << error;
    return lib;
}

// The caller spells out the signature and nothing compares it with the library's: a wrong one
// compiles and has undefined behaviour when called.
template <class Fn>
Fn symbol(const Library& lib, const char* name) {
    return reinterpret_cast<Fn>(testlib::symbolOf(lib, name));
}

TEST(SharedLibrary, EveryExportIsFoundByItsPlainName) {
    Library lib = openLibrary();
    ASSERT_NE(nullptr, lib);
    for (const char* name : kExports) EXPECT_NE(nullptr, testlib::symbolOf(lib, name)) << name;
}

TEST(SharedLibrary, ExportsNoOtherFunctions) {
    std::set<std::string> functions;
    std::string error;
    ASSERT_TRUE(testlib::exportedFunctions(ZORVEL_SHARED_LIB_PATH, functions, error)) << error;

    std::set<std::string> expected(std::begin(kExports), std::end(kExports));
    for (const std::string& name : testlib::resultOperatorExports()) expected.insert(name);
    EXPECT_EQ(expected, functions);
}

// Through the shared library's own copy of the state, untouched by the other tests.
TEST(SharedLibrary, GettersStartFromTheirInitialValuesAndSettersStore) {
    Library lib = openLibrary();
    ASSERT_NE(nullptr, lib);
    auto getType = symbol<int32_t (*)()>(lib, "getConnectedDeviceType");
    auto setType = symbol<void (*)(uint8_t)>(lib, "setConnectedDeviceType");
    auto getCategory = symbol<int32_t (*)()>(lib, "getProductCategory");
    auto packageInfo = symbol<int32_t (*)(const char*, char*)>(lib, "getDfuBinPackageInfo");
    ASSERT_TRUE(getType && setType && getCategory && packageInfo);

    // These reads must come before setType. The initial -1 lies outside the 0 to 255 a byte can
    // set, so it cannot be mistaken for a stored type.
    EXPECT_EQ(-1, getType());
    EXPECT_EQ(6, getCategory());
    setType(255);
    EXPECT_EQ(255, getType());  // the byte is widened without sign
    setType(0);
    EXPECT_EQ(0, getType());

    char info[156];
    // The filler makes sure that the empty strings found at offsets 0, 64 and 128 were written by
    // the failing call.
    std::memset(info, 'x', sizeof info);
    EXPECT_EQ(-1, packageInfo("/nonexistent/zorvel-package.bin", info));
    EXPECT_STREQ("", info);
    EXPECT_STREQ("", info + 64);
    EXPECT_STREQ("", info + 128);
}

TEST(SettingsExports, SettersFillDfuAndFotaSettings) {
    setDfuMode(2);
    setBatteryLevel(35);
    setDfuAgentFilepath("/tmp/agent.bin");
    // A null path is accepted and stored as an empty string.
    setDfuPartnerFilepath(nullptr);
    EXPECT_EQ(2, fotaSettings().dfuMode.load());
    EXPECT_EQ(35, dfuSettings().batteryLevelThrd);
    EXPECT_EQ("/tmp/agent.bin", dfuSettings().agentFilePath);
    EXPECT_EQ("", dfuSettings().partnerFilePath);
    setDfuMode(1);
    setBatteryLevel(50);
    setDfuAgentFilepath("");
}

// The target selects the update control and the recipient mode of new packets.
TEST(TargetDevice, SelectsUpdateControlAndRecipientMode) {
    struct Case {
        uint8_t target;
        const char* control;  // created update control, or null
        int32_t recipientMode;
    };
    // Targets 4 and 5 give recipient modes 0 and 1 with the relay control; the other rows keep the
    // target's own number as mode.
    const Case cases[] = {
        {0, "ZorvelFotaControl", 0},
        {1, "ZorvelFotaControl", 1},
        {2, nullptr, 2},
        {3, nullptr, 3},
        {4, "ZorvelRelayFotaControl", 0},
        {5, "ZorvelRelayFotaControl", 1},
        {9, nullptr, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.target));
        setTargetDevice(0);  // an existing single-device control, replaced below
        {
            // Starts after setTargetDevice(0), whose own "create" line would otherwise count for
            // targets that must create no update control.
            LogLines logs;
            setTargetDevice(c.target);
            EXPECT_TRUE(LogLines::contains("ZorvelFotaControl", "destroy()"));
            EXPECT_TRUE(LogLines::contains("ZorvelSDK", "create ZorvelCustomProgramControl"));
            // Both names are checked in each row, so a wrong control is caught too: target 4 must
            // log the relay control and not the plain one.
            for (const char* name : {"ZorvelFotaControl", "ZorvelRelayFotaControl"}) {
                const bool created = c.control && std::string(c.control) == name;
                EXPECT_EQ(created, LogLines::contains("ZorvelSDK", std::string("create ") + name))
                    << name;
            }
            EXPECT_EQ(c.recipientMode, fotaSettings().recipientMode.load());
            EXPECT_EQ(c.target, ZorvelSDK::getInstance()->getTargetDevice());
        }
        // The update exports reach the target's control, and nothing for targets without one.
        LogLines logs;
        clearResource();
        if (c.control) {
            EXPECT_TRUE(LogLines::contains(c.control, "clearResource()"));
        } else {
            // Without a control these calls must neither start anything nor create a control on
            // demand.
            startDataTransfer();
            requestDFUInfo();
            EXPECT_FALSE(LogLines::containsText("clearResource()"));
            EXPECT_FALSE(LogLines::containsText("startDataTransfer-begin"));
            EXPECT_FALSE(LogLines::containsText("create ZorvelFotaControl"));
        }
    }
    // The last row left target 9 selected, which later tests in this process would inherit.
    setTargetDevice(0);
    fotaSettings().recipientMode = 0;
}

}  // namespace
