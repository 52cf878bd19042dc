// Captures that did not come from this system's own recording of a healthy link: a failed
// transfer keeps what its error meant on the system that recorded it (the code is that system's
// own: errno on Linux, GetLastError() on Windows), so a capture made at a Windows station must
// replay the same way on Linux; and a damaged capture is read only as far as its bytes go.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "fota/update_flow_support.h"
#include "libLinker/hid_backend.h"
#include "libLinker/recording_backend.h"
#include "sim/replay_backend.h"
#include "support/environment.h"

namespace {

using fotatest::TempImage;

constexpr int kWindowsDeviceNotConnected = 1167;  // ERROR_DEVICE_NOT_CONNECTED
constexpr int kLinuxNoDevice = 19;                // ENODEV

// A device of the Windows backend whose input reports fail with the system's code for an
// unplugged device.
class UnpluggedDevice : public IHidDevice {
  public:
    int getInputReport(uint8_t*, size_t) override { return -1; }
    int sendOutputReport(const uint8_t*, size_t length) override {
        return static_cast<int>(length);
    }
    bool serialNumber(std::string&) override { return false; }
    int lastError() const override { return kWindowsDeviceNotConnected; }
    HidErrorKind lastErrorKind() const override { return HidErrorKind::Gone; }
};

class UnpluggedBackend : public IHidBackend {
  public:
    std::vector<HidDeviceInfo> enumerate(uint16_t, uint16_t) override { return {}; }
    std::unique_ptr<IHidDevice> open(const std::string&) override {
        return std::make_unique<UnpluggedDevice>();
    }
};

std::string captureWithFailedRead(const std::string& failure) {
    return R"({"format":"zorvel-hid-capture","version":1,"library":"test"})"
           "\n"
           R"({"t_us":1,"event":"open","path":"p","ok":true,"handle":1})"
           "\n"
           R"({"t_us":2,"event":"read","handle":1,"empty_polls":0,"result":-1,)" +
           failure + "}\n";
}

TEST(CaptureErrorKind, TheRecordingNamesWhatTheSystemsCodeMeant) {
    TempImage capture(std::vector<uint8_t>{});
    zorvel::test::setEnvironment(zorvel::recording::kEnvVariable, capture.path());
    UnpluggedBackend inner;
    {
        std::unique_ptr<IHidDevice> device =
            zorvel::recording::recordingBackendFor(inner).open("p");
        ASSERT_TRUE(device);
        uint8_t report[62] = {};
        EXPECT_EQ(device->getInputReport(report, sizeof report), -1);
        EXPECT_EQ(device->lastErrorKind(), HidErrorKind::Gone);
    }
    zorvel::recording::stopRecording();
    zorvel::test::unsetEnvironment(zorvel::recording::kEnvVariable);

    std::ifstream in(capture.path());
    std::string line;
    bool seen = false;
    while (std::getline(in, line)) {
        const auto j = nlohmann::json::parse(line);
        if (j.value("event", "") != "read") continue;
        seen = true;
        EXPECT_EQ(j.value("errno", 0), kWindowsDeviceNotConnected);
        EXPECT_EQ(j.value("error_kind", ""), "gone");
    }
    EXPECT_TRUE(seen) << "no failed read in the capture";
}

TEST(CaptureErrorKind, TheReplayTakesTheRecordedKindOverTheCode) {
    struct Case {
        const char* name;
        std::string failure;  // the failed read's fields after "result"
        int code;
        HidErrorKind kind;
    };
    const std::string windowsCode = std::to_string(kWindowsDeviceNotConnected);
    const std::vector<Case> cases = {
        {"Windows code, recorded as gone", "\"errno\":" + windowsCode + ",\"error_kind\":\"gone\"",
         kWindowsDeviceNotConnected, HidErrorKind::Gone},
        {"Windows code, no kind (an older capture)", "\"errno\":" + windowsCode,
         kWindowsDeviceNotConnected, HidErrorKind::Other},
        {"errno, no kind", "\"errno\":" + std::to_string(kLinuxNoDevice), kLinuxNoDevice,
         HidErrorKind::Gone},
        {"an unknown kind falls back on the code",
         "\"errno\":" + std::to_string(kLinuxNoDevice) + ",\"error_kind\":\"later\"",
         kLinuxNoDevice, HidErrorKind::Gone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = captureWithFailedRead(c.failure);
        TempImage capture(std::vector<uint8_t>(text.begin(), text.end()));
        const std::string path = "replay:" + capture.path();
        resetReplay(path);
        std::unique_ptr<IHidDevice> device = openReplay(path);
        ASSERT_TRUE(device);
        uint8_t report[62] = {};
        EXPECT_EQ(device->getInputReport(report, sizeof report), -1);
        EXPECT_EQ(device->lastError(), c.code);
        EXPECT_EQ(device->lastErrorKind(), c.kind);
        // A device that is gone stays gone; any other failure leaves it open (an empty poll).
        const int next = device->getInputReport(report, sizeof report);
        EXPECT_EQ(next < 0, c.kind == HidErrorKind::Gone);
        device.reset();
        resetReplay(path);
    }
}

// A recorded output report shorter than its own length byte says (a damaged or hand-made
// capture): its frame header is read only from the bytes it has (the fuzzer found a read past
// the end of a 6-byte report whose length byte said 10).
TEST(CaptureReplayLoad, AShortRecordedReportIsReadOnlyAsFarAsItGoes) {
    const std::string text =
        R"({"format":"zorvel-hid-capture","version":1,"library":"test"})"
        "\n"
        R"({"t_us":1,"event":"open","path":"p","ok":true,"handle":1})"
        "\n"
        R"({"t_us":2,"event":"write","handle":1,"data":"060a00055a0d","result":62})"
        "\n";
    TempImage capture(std::vector<uint8_t>(text.begin(), text.end()));
    const std::string path = "replay:" + capture.path();
    resetReplay(path);
    std::unique_ptr<IHidDevice> device = openReplay(path);
    ASSERT_TRUE(device);
    const uint8_t report[] = {0x06, 0x0a, 0x00, 0x05, 0x5a, 0x0d};
    EXPECT_EQ(device->sendOutputReport(report, sizeof report), 62);
    device.reset();
    resetReplay(path);
}

}  // namespace
