// A full update of the simulated headset and of the simulated earbud pair through the exports,
// recorded at the lowest seams: every HID output report, every input report that carries data,
// every library log line and every report to the application, in the order they happened.
//
// With ZORVEL_CAPTURE_DIR set, the records are written there (headset.txt, earbuds.txt), so that
// two builds can be compared with diff: a change that keeps the frames and log texts leaves the
// files identical.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "ZorvelHidCoreLib.h"
#include "fota/update_flow_support.h"
#include "libLinker/hid_backend.h"
#include "sim/sim_device_config.h"
#include "support/sim_fixture.h"

namespace {

using fotatest::imageBytes;
using fotatest::kPage;
using fotatest::TempImage;

// One ordered record of everything that crossed a seam.
class Recording {
  public:
    static Recording& instance() {
        static Recording r;
        return r;
    }
    void add(std::string line) {
        // A label per thread lifetime (thread ids are reused by later threads).
        thread_local size_t label = mNextLabel++;
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back({label, std::move(line)});
    }
    // The lines grouped by thread, each thread's lines in their order, the groups sorted by
    // content: what one thread does is reproducible, how the threads interleave is not.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> lock(mMutex);
        std::map<size_t, std::vector<std::string>> byThread;
        for (auto& line : mLines) byThread[line.first].push_back(std::move(line.second));
        std::vector<std::vector<std::string>> groups;
        for (auto& group : byThread) groups.push_back(std::move(group.second));
        std::sort(groups.begin(), groups.end());
        std::vector<std::string> out;
        for (const auto& group : groups) {
            out.push_back("== thread");
            out.insert(out.end(), group.begin(), group.end());
        }
        mLines.clear();
        return out;
    }

    static void onLog(const char* tag, const char* message) {
        instance().add(std::string("LOG ") + (tag ? tag : "") + ": " + (message ? message : ""));
    }
    static void onUpdate(int32_t status, int32_t code, const char* text) {
        fotatest::Reports::onUpdate(status, code, text);
        instance().add("UPDATE " + std::to_string(code) + " " + std::to_string(status) + " " +
                       (text ? text : ""));
    }
    static void onApi(Result result) {
        fotatest::Reports::onApi(result);
        instance().add("API " + std::to_string(result.code) + " " + std::to_string(result.status) +
                       " " + result.text);
    }

  private:
    std::mutex mMutex;
    std::atomic<size_t> mNextLabel{0};
    std::vector<std::pair<size_t, std::string>> mLines;
};

std::string hex(const uint8_t* data, size_t length) {
    static const char* const kDigits = "0123456789ABCDEF";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0x0F];
    }
    return out;
}

class RecordingDevice : public IHidDevice {
  public:
    explicit RecordingDevice(std::unique_ptr<IHidDevice> inner) : mInner(std::move(inner)) {}
    int getInputReport(uint8_t* buf, size_t length) override {
        const int n = mInner->getInputReport(buf, length);
        // The receive thread polls every cycle: only reports with data are part of the record.
        bool data = false;
        for (int i = 1; i < n; ++i) data = data || buf[i] != 0;
        if (n > 0 && data) Recording::instance().add("IN  " + hex(buf, static_cast<size_t>(n)));
        return n;
    }
    int sendOutputReport(const uint8_t* buf, size_t length) override {
        Recording::instance().add("OUT " + hex(buf, length));
        return mInner->sendOutputReport(buf, length);
    }
    bool serialNumber(std::string& utf8) override { return mInner->serialNumber(utf8); }
    int lastError() const override { return mInner->lastError(); }

  private:
    std::unique_ptr<IHidDevice> mInner;
};

// Serves the simulated devices through the recording device.
class RecordingBackend : public IHidBackend {
  public:
    explicit RecordingBackend(IHidBackend& inner) : mInner(inner) {}
    std::vector<HidDeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) override {
        return mInner.enumerate(vendorId, productId);
    }
    std::unique_ptr<IHidDevice> open(const std::string& path) override {
        std::unique_ptr<IHidDevice> device = mInner.open(path);
        if (!device) return nullptr;
        return std::make_unique<RecordingDevice>(std::move(device));
    }

  private:
    IHidBackend& mInner;
};

// The record of one full update: open, version query, transfer, commit, reconnection.
std::vector<std::string> recordUpdate(SimDeviceConfig config, uint8_t target, bool withPartner) {
    config.serial = "SIM-CAPTURE";
    auto& reports = fotatest::Reports::instance();
    reports.clear();
    SimFixture fx(config);
    RecordingBackend backend(hidBackendFor(fx.path()));
    setHidBackendOverride(&backend);
    Recording::instance().take();

    const TempImage agent(imageBytes(6 * kPage + 100, 1));
    const TempImage partner(imageBytes(3 * kPage + 10, 77));
    registerSetLogEnqueueCallback(&Recording::onLog);
    EXPECT_EQ(initialize(0, 0, fx.path().c_str()), 1);
    registerUpdateApiResultCallback(&Recording::onApi);
    setTargetDevice(target);
    registerUpdateResultCallback(&Recording::onUpdate);
    EXPECT_TRUE(reports.waitFor(
        [](const fotatest::Report& r) { return r.code == MsgId::PRODUCT_CATEGORY; }));
    setPingTimerFlag(0);  // the ping's timing would make the record depend on the machine
    setBatteryLevel(50);
    setDfuAgentFilepath(agent.path().c_str());
    if (withPartner) setDfuPartnerFilepath(partner.path().c_str());
    requestDFUInfo();
    EXPECT_TRUE(reports.waitFor(MsgId::FW_VERSION, StatusCode::STATUS_SUCCESS, "1.0.0"));
    startDataTransfer();
    EXPECT_TRUE(reports.waitFor(fotatest::isIntegrityOk));
    applyNewFirmware(50);
    EXPECT_TRUE(
        reports.waitFor(MsgId::FOTA_STATE_10011, StatusCode::STATUS_DFU_SUCCESS, "Commit ok"));
    close_1();
    setHidBackendOverride(nullptr);
    std::vector<std::string> lines = Recording::instance().take();
    // The fixture's path is unique per run, and so are thread ids.
    const std::regex threadId("thread_id=[0-9]+");
    for (std::string& line : lines) {
        line = std::regex_replace(line, threadId, "thread_id=T");
        for (size_t at = line.find(fx.path()); at != std::string::npos;
             at = line.find(fx.path(), at)) {
            line.replace(at, fx.path().size(), "sim:DEVICE");
        }
    }
    return lines;
}

void writeIfAsked(const char* name, const std::vector<std::string>& lines) {
    const char* dir = std::getenv("ZORVEL_CAPTURE_DIR");
    if (!dir) return;
    std::ofstream out(std::string(dir) + "/" + name);
    for (const std::string& line : lines) out << line << '\n';
}

TEST(UpdateCapture, HeadsetUpdateIsRecorded) {
    const auto lines = recordUpdate(SimDeviceConfig::defaults(SimModel::Headset), 0, false);
    EXPECT_FALSE(lines.empty());
    writeIfAsked("headset.txt", lines);
}

TEST(UpdateCapture, EarbudPairUpdateIsRecorded) {
    SimDeviceConfig config = SimDeviceConfig::defaults(SimModel::Earbuds);
    config.partner.partition.address = 0x00300000;
    const auto lines = recordUpdate(config, 4, true);
    EXPECT_FALSE(lines.empty());
    writeIfAsked("earbuds.txt", lines);
}

}  // namespace
