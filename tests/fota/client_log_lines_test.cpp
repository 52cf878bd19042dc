// The log lines that clients read (the ZORVEL_LOG_* beginnings of the public codes header) as
// the library writes them in the flows that end without a report saying why: no image path, an
// image too large for its partition (the device's or the partner's), the ping of a waiting
// image, a damaged package header. (The progress, history-state and product lines of a whole
// update are checked by the capture test.)

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ZorvelHidCoreLibCodes.h"
#include "fota/fota_settings.h"
#include "race/race_test_helpers.h"
#include "support/sim_fixture.h"
#include "update_flow_support.h"

using namespace fotatest;

namespace {

// Every log message while it lives.
class LogLines {
  public:
    LogLines() {
        std::lock_guard<std::mutex> lock(sMutex);
        sLines.clear();
        registerSetLogEnqueueCallback(&LogLines::onLog);
    }
    ~LogLines() { registerSetLogEnqueueCallback(nullptr); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    // Waits (library clock) for a message that starts with prefix, or that holds it after the
    // text `before` when `before` is given.
    bool waitFor(const std::string& prefix, const std::string& before = "") const {
        const std::string wanted = before + prefix;
        return SimFixture::waitUntil(
            [&] {
                std::lock_guard<std::mutex> lock(sMutex);
                for (const std::string& line : sLines)
                    if (line.compare(0, wanted.size(), wanted) == 0) return true;
                return false;
            },
            60000);
    }

  private:
    static void onLog(const char*, const char* message) {
        std::lock_guard<std::mutex> lock(sMutex);
        sLines.emplace_back(message ? message : "");
    }
    static inline std::mutex sMutex;
    static inline std::vector<std::string> sLines;
};

struct Case {
    const char* name;
    SimDeviceConfig config;
    uint8_t target;
    const char* prefix;
    // Starts the flow; returns the text the line starts with before the prefix ("" for none).
    std::function<std::string()> run;
};

SimDeviceConfig withPartitionLength(SimModel model, uint32_t agentLength, uint32_t partnerLength) {
    SimDeviceConfig config = SimDeviceConfig::defaults(model);
    config.agent.partition.length = agentLength;
    if (partnerLength) config.partner.partition.length = partnerLength;
    return config;
}

TEST(ClientLogLines, TheLibraryWritesThemAsTheHeaderPublishesThem) {
    const TempImage image(imageBytes(6 * kPage + 100, 1));
    const TempImage partner(imageBytes(6 * kPage + 100, 2));
    // A package header whose first entry (type 0x12 at 0x100) claims more records than the
    // header holds.
    std::vector<uint8_t> damaged(4096, 0x00);
    for (size_t i = 0; i < 32; ++i) damaged[i] = static_cast<uint8_t>(0xA0 + i);
    damaged[0x100] = 0x12;
    for (size_t i = 0x104; i < 0x108; ++i) damaged[i] = 0xFF;
    const TempImage package(damaged);

    const Case cases[] = {
        {"NoImagePath", SimDeviceConfig::defaults(SimModel::Headset), 0, ZORVEL_LOG_FILE_PATH_NULL,
         [] {
             setDfuAgentFilepath("");
             startDataTransfer();
             return std::string();
         }},
        {"ImageTooLarge", withPartitionLength(SimModel::Headset, 4 * kPage, 0), 0,
         ZORVEL_LOG_AGENT_IMAGE_TOO_LARGE,
         [&] {
             setDfuAgentFilepath(image.path().c_str());
             startDataTransfer();
             return std::string();
         }},
        {"PartnerImageTooLarge", withPartitionLength(SimModel::Earbuds, 0x00200000, 4 * kPage), 4,
         ZORVEL_LOG_PARTNER_IMAGE_TOO_LARGE,
         [&] {
             setDfuAgentFilepath(image.path().c_str());
             setDfuPartnerFilepath(partner.path().c_str());
             startDataTransfer();
             return std::string();
         }},
        {"PingOfAWaitingImage", SimDeviceConfig::defaults(SimModel::Headset), 0,
         ZORVEL_LOG_PING_STARTED,
         [&] {
             setPingTimerFlag(1);
             setDfuAgentFilepath(image.path().c_str());
             startDataTransfer();
             return std::string();
         }},
        {"DamagedPackageHeader", SimDeviceConfig::defaults(SimModel::Headset), 0,
         ZORVEL_LOG_PACKAGE_HEADER_DAMAGED,
         [&] {
             char info[1024] = {};
             EXPECT_EQ(-1, getDfuBinPackageInfo(package.path().c_str(), info));
             return package.path() + ": ";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        racetest::FotaSettingsGuard guard;
        Reports::instance().clear();
        SimFixture fx(c.config);
        LogLines lines;
        UpdateSession session(fx.path(), c.target);
        ASSERT_TRUE(session.opened());
        setBatteryLevel(50);
        const std::string before = c.run();
        EXPECT_TRUE(lines.waitFor(c.prefix, before)) << describe(Reports::instance().all());
        setDfuPartnerFilepath("");
    }
}

}  // namespace
