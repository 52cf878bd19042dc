// The exports from many application threads at once, as the header allows: settings, queries and
// update operations mixed at random on one open simulated headset. Run under AddressSanitizer and
// ThreadSanitizer (both builds run this program), a use-after-free or a data race fails it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ZorvelHidCoreLib.h"
#include "fota/fota_settings.h"
#include "support/sim_fixture.h"

namespace {

void ignoreUpdate(int32_t, int32_t, const char*) {}
void ignoreApi(Result) {}

// Paths of different lengths, so that each assignment reallocates the string another thread
// may be copying.
std::string randomPath(std::mt19937& rng, const std::string& image) {
    switch (rng() % 4) {
        case 0:
            return "";
        case 1:
            return image;
        case 2:
            return "/nonexistent/" + std::string(1 + rng() % 300, 'p') + ".bin";
        default:
            return std::string(1 + rng() % 40, 'q');
    }
}

TEST(ExportsFromManyThreads, RandomExportsOnEightThreadsCorruptNothing) {
    SimFixture sim("headset", "", 0.02);
    char image[] = "/tmp/zorvel-threads-XXXXXX";
    const int fd = ::mkstemp(image);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> bytes(3 * 4096, 0x5A);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), ::write(fd, bytes.data(), bytes.size()));
    ::close(fd);

    ASSERT_EQ(1, initialize(0x0E8D, 0x0001, sim.path().c_str()));
    registerUpdateApiResultCallback(ignoreApi);
    setTargetDevice(0);
    registerUpdateResultCallback(ignoreUpdate);

    // Bounded by wall time (a stress, not a measurement); the seeds make each thread's sequence
    // of calls the same from run to run.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    std::atomic<uint64_t> calls{0};
    std::vector<std::thread> threads;
    for (uint32_t seed = 1; seed <= 8; ++seed) {
        threads.emplace_back([&, seed] {
            std::mt19937 rng(seed);
            char info[156];
            while (std::chrono::steady_clock::now() < end) {
                const std::string path = randomPath(rng, image);
                switch (rng() % 16) {
                    case 0:
                        setDfuAgentFilepath(path.c_str());
                        break;
                    case 1:
                        setDfuPartnerFilepath(path.c_str());
                        break;
                    case 2:
                        setBatteryLevel(static_cast<int32_t>(rng() % 101));
                        break;
                    case 3:
                        setDfuMode(static_cast<int32_t>(rng() % 3));
                        break;
                    case 4:
                        startDataTransfer();
                        break;
                    case 5:
                        requestDFUInfo();
                        break;
                    case 6:
                        clearResource();
                        break;
                    case 7:
                        getBatteryInfo();
                        break;
                    case 8:
                        getDeviceType();
                        break;
                    case 9:
                        setPingTimerFlag(static_cast<uint8_t>(rng() % 2));
                        break;
                    case 10:
                        getDfuBinPackageInfo(path.c_str(), info);
                        break;
                    case 11:
                        (void)getProductCategory();
                        (void)getConnectedDeviceType();
                        break;
                    case 12:
                        setConnectedDeviceType(0);
                        break;
                    case 13:
                        getSidetoneLevel();
                        break;
                    case 14:
                        getTwsConnectStatus();
                        break;
                    default:
                        registerUpdateResultCallback(ignoreUpdate);
                        break;
                }
                ++calls;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_GT(calls.load(), 1000u);

    // A single thread then sees the settings it sets, as before.
    clearResource();
    setBatteryLevel(42);
    setDfuAgentFilepath("/tmp/after-the-stress.bin");
    setDfuPartnerFilepath("");
    const DfuSettings settings = dfuSettings();
    EXPECT_EQ(42, settings.batteryLevelThrd);
    EXPECT_EQ("/tmp/after-the-stress.bin", settings.agentFilePath);
    EXPECT_EQ("", settings.partnerFilePath);
    close_1();
    setBatteryLevel(50);
    setDfuAgentFilepath("");
    setDfuMode(1);
    std::remove(image);
}

}  // namespace
