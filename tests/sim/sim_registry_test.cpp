// Device paths: models and knobs are parsed strictly, a bad path is refused with a clear log
// line, and a path keeps naming the same device for the rest of the process.

#include "sim/sim_registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include "libLinker/hid_backend.h"
#include "libLinker/log/log_enqueue_holder.h"
#include "race/race_wire.h"
#include "sim/sim_backend.h"
#include "support/sim_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Captured log lines as (tag, message) pairs. They sit at namespace level because captureLog is a
// plain function that gets only the tag and the message, so it has no other place to put them. It
// appends while holding the mutex.
std::mutex gLogMutex;
std::vector<std::pair<std::string, std::string>> gLog;
void captureLog(const char* tag, const char* message) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog.emplace_back(tag, message);
}

// One refused path. name becomes the suffix of the generated test's name, so it must be unique and
// made of characters GoogleTest accepts there; line is the complete expected message, not a
// fragment.
struct RefusedPath {
    const char* name;
    const char* path;
    const char* line;
};

class SimPathRefused : public ::testing::TestWithParam<RefusedPath> {};

// Opens through hidBackendFor, so choosing the backend is exercised along with the parsing.
TEST_P(SimPathRefused, OpenFailsWithALogLineNamingTheFault) {
    LogEnqueueHolder::instance()->setCallback(&captureLog);
    // The log is shared by all instances of this suite, so each starts from an empty one.
    gLog.clear();
    EXPECT_FALSE(hidBackendFor(GetParam().path).open(GetParam().path));
    // Detached before the checks, so that later tests do not go on appending to gLog.
    LogEnqueueHolder::instance()->setCallback(nullptr);
    // Comparing the whole vector demands exactly one line with this tag: a missing, reworded or
    // additional line fails.
    EXPECT_EQ(gLog,
              (std::vector<std::pair<std::string, std::string>>{{"SimDevice", GetParam().line}}));
    // A refused path must not leave a half-configured device behind in the registry.
    EXPECT_FALSE(SimRegistry::instance().find(GetParam().path));
}

// Each row breaks one rule, and each message ends with the full path. battery=256 is one past the
// upper limit and gets a different message from battery=x, which is no number at all. The
// partition at 0x100 is one page long, but its start is not a multiple of 0x1000.
INSTANTIATE_TEST_SUITE_P(
    Paths, SimPathRefused,
    ::testing::Values(
        RefusedPath{"UnknownModel", "sim:speaker", "unknown model 'speaker' in sim:speaker"},
        RefusedPath{"UnknownKnob", "sim:headset?foo=1", "unknown knob 'foo' in sim:headset?foo=1"},
        RefusedPath{"NotANumber", "sim:headset?battery=x",
                    "bad value 'x' for knob 'battery' (not a number from 0 to 255) in "
                    "sim:headset?battery=x"},
        RefusedPath{"NumberTooLarge", "sim:headset?battery=256",
                    "bad value '256' for knob 'battery' (out of range: 0 to 255) in "
                    "sim:headset?battery=256"},
        RefusedPath{"ZerothAnswer", "sim:headset?drop=0x1C04:0",
                    "bad value '0x1C04:0' for knob 'drop' in sim:headset?drop=0x1C04:0"},
        RefusedPath{"KnobWithoutValue", "sim:headset?battery",
                    "knob 'battery' has no value in sim:headset?battery"},
        RefusedPath{"KnobTwice", "sim:headset?battery=1&battery=2",
                    "knob 'battery' given twice in sim:headset?battery=1&battery=2"},
        RefusedPath{"PartnerKnobWithoutPartner", "sim:headset?partner_battery=5",
                    "knob 'partner_battery' needs a model with a partner in "
                    "sim:headset?partner_battery=5"},
        RefusedPath{"DongleKnobWithoutDongle", "sim:earbuds?remote_link=down",
                    "knob 'remote_link' needs a model with a dongle in "
                    "sim:earbuds?remote_link=down"},
        RefusedPath{"UnalignedPartition", "sim:headset?partition=0x100:0x1000",
                    "partition does not fit 4 KB pages inside the flash in "
                    "sim:headset?partition=0x100:0x1000"},
        RefusedPath{"MissingImageFile", "sim:headset?image=/nonexistent/image.bin",
                    "cannot read image file '/nonexistent/image.bin' in "
                    "sim:headset?image=/nonexistent/image.bin"},
        RefusedPath{"ImageIsADirectory", "sim:headset?image=/",
                    "cannot read image file '/' in sim:headset?image=/"}),
    [](const ::testing::TestParamInfo<RefusedPath>& info) { return info.param.name; });

// State written through one handle must be visible through another opened on the same path. The
// payload 11 02 is little-endian, hence 0x0211 in the last check. The id keeps the path, and so
// the device, apart from those of other tests.
TEST(SimRegistry, SamePathOpensTheSameDeviceWithWhatItReceived) {
    const std::string path = "sim:headset?id=registry-same-path";
    SimRawLink first(path);
    ASSERT_TRUE(first.isOpen());
    ASSERT_TRUE(first.sendFrame(simHex("00 15 5A 04 00 06 1C 11 02")));
    // The first answer is consumed before the second handle opens, so the next frame that handle
    // reads is the answer to its own query.
    ASSERT_TRUE(first.readFrame());
    SimRawLink second(path);
    ASSERT_TRUE(second.sendFrame(simHex("00 15 5A 02 00 04 1C")));
    EXPECT_EQ(second.readFrame(), simHex("00 15 5B 05 00 04 1C 00 11 02"));
    EXPECT_EQ(SimRegistry::instance().find(path)->fotaState(SimRole::Agent), 0x0211);
}

TEST(SimRegistry, KnobsReachTheDevice) {
    // The process ID in the name keeps test processes running at the same time from sharing a
    // file.
    const std::string image =
        ::testing::TempDir() + "sim_registry_image_" + std::to_string(::getpid()) + ".bin";
    {
        std::ofstream out(image, std::ios::binary);
        out << "ABCDEFGH";
    }
    // Numbers are given in both hex and decimal. In the version, %26 decodes to '&', which
    // unescaped would end the knob, so 3.4%265 becomes "3.4&5".
    const std::string path =
        "sim:earbuds?id=knobs&product=KT4410_dual_chip&battery=0x40&"
        "partner_battery=33&partition=0x00200000:0x00100000&storage=1&"
        "image=" +
        image +
        "&image_bytes=5&partner_state=0x0201&"
        "version=3.4%265&serial=ABC";
    auto device = SimRegistry::instance().deviceFor(path);
    ASSERT_TRUE(device);
    const SimDeviceConfig& c = device->config();
    EXPECT_EQ(c.model, SimModel::Earbuds);
    EXPECT_EQ(c.agent.productName, "KT4410_dual_chip");
    EXPECT_EQ(c.agent.battery, 0x40);
    EXPECT_EQ(c.partner.battery, 33);
    EXPECT_EQ(device->partition(SimRole::Agent).address, 0x00200000u);
    EXPECT_EQ(device->partition(SimRole::Agent).storageType, 1);
    // image_bytes=5 takes only ABCDE (41 to 45) of the eight bytes in the file; the sixth byte
    // still reads as erased flash.
    EXPECT_EQ(device->readFlash(SimRole::Agent, 0x00200000, 6), simHex("41 42 43 44 45 FF"));
    EXPECT_EQ(device->fotaState(SimRole::Partner), 0x0201);
    // partner_state leaves the agent's state alone, whereas the unprefixed version knob also
    // reaches the partner, as the next check shows.
    EXPECT_EQ(device->fotaState(SimRole::Agent), 0xFFFF);
    EXPECT_EQ(device->version(SimRole::Partner), "3.4&5");
    EXPECT_EQ(device->info().serial, "ABC");
    std::remove(image.c_str());
}

// A file is sized before it is read: one 32 times the partition (sparse where the filesystem
// allows) is refused at once by its size, and image_bytes takes its first bytes without reading
// the rest. The file is extended by a write at its end: the mingw runtime's resize_file refuses a
// size beyond the free space that Wine reports for its drive (EFBIG), which varies.
TEST(SimRegistry, ImageFileIsSizedAgainstThePartitionBeforeItIsRead) {
    const std::string image =
        ::testing::TempDir() + "sim_registry_huge_" + std::to_string(::getpid()) + ".bin";
    // 64 * 1048576 = 67108864 bytes, the size quoted in the expected error.
    const uint64_t huge = uint64_t{64} << 20;
    {
        std::ofstream out(image, std::ios::binary);
        // Seeking to the last offset and writing one byte there makes the file exactly huge bytes
        // long.
        out.seekp(static_cast<std::streamoff>(huge - 1));
        out.put('\0');
        ASSERT_TRUE(out.good()) << "cannot write " << image;
    }
    std::string error;
    EXPECT_FALSE(SimRegistry::instance().deviceFor("sim:headset?id=huge&image=" + image, &error));
    EXPECT_NE(error.find("image of 67108864 bytes does not fit the partition"), std::string::npos)
        << error;

    auto device = SimRegistry::instance().deviceFor(
        "sim:headset?id=huge-head&image_bytes=4096&image=" + image);
    ASSERT_TRUE(device);
    const uint32_t start = device->partition(SimRole::Agent).address;
    // The unwritten gap of the file reads as zeros, which differ from erased 0xFF. So zeros at the
    // start and 0xFF at offset 4096 show that exactly the first 4096 bytes were programmed.
    EXPECT_EQ(device->readFlash(SimRole::Agent, start, 4), simHex("00 00 00 00"));
    EXPECT_EQ(device->readFlash(SimRole::Agent, start + 4096, 1), simHex("FF"));
    std::remove(image.c_str());
}

TEST(SimRegistry, EnumerateListsRegisteredDevicesOnTheVendorUsagePage) {
    // Devices stay registered after the tests that made them, so the count of two below holds only
    // if the registry is emptied before the fixtures are built.
    SimRegistry::instance().reset();
    SimFixture a("headset", "vid=0x1234&pid=0x0001");
    SimFixture b("dongle");
    // Zero for both IDs matches any device.
    const auto all = simHidBackend().enumerate(0, 0);
    ASSERT_EQ(all.size(), 2u);
    for (const HidDeviceInfo& i : all) {
        EXPECT_EQ(i.usagePage, race::kHidVendorUsagePage);
        EXPECT_TRUE(i.hasSerial);
        EXPECT_FALSE(i.serial.empty());
    }
    // A device with IDs lists only under them; one without lists under any.
    const auto other = simHidBackend().enumerate(0x1234, 0x0002);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].path, b.path());
    // The first device matches by its exact IDs, the dongle because it has none.
    EXPECT_EQ(simHidBackend().enumerate(0x1234, 0x0001).size(), 2u);
}

TEST(SimRegistry, SimulatedPathsGoToTheSimulator) {
    // Compares the addresses of the backends and opens neither path, so no real hidraw device has
    // to exist.
    EXPECT_EQ(&hidBackendFor("sim:headset"), &simHidBackend());
    EXPECT_NE(&hidBackendFor("/dev/hidraw0"), &simHidBackend());
}

}  // namespace
