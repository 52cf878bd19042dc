// A full update of the simulated headset and of the simulated earbud pair through the exports,
// recorded at the lowest seams: every HID output report, every input report that carries data,
// every library log line and every report to the application, in the order they happened.
//
// What one thread does is reproducible, how the threads interleave is not: a record lists each
// thread's lines in their order, the threads sorted by what they did. The reports and the
// application's results must equal the golden files in tests/api/golden (trailing zero bytes of
// a report left out). The log lines vary a little with timing (a scheduler pass more or less), so
// they are not compared here; with ZORVEL_CAPTURE_DIR set, the whole record, log lines included,
// is written there (<device>.txt, and <device>_frames.txt as the golden file would read), so that
// two builds can be compared with diff.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZorvelHidCoreLib.h"
#include "ZorvelHidCoreLibCodes.h"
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
    // The lines of each thread, in their order (threads in no particular order).
    std::vector<std::vector<std::string>> take() {
        std::lock_guard<std::mutex> lock(mMutex);
        std::map<size_t, std::vector<std::string>> byThread;
        for (auto& line : mLines) byThread[line.first].push_back(std::move(line.second));
        std::vector<std::vector<std::string>> groups;
        for (auto& group : byThread) groups.push_back(std::move(group.second));
        mLines.clear();
        return groups;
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

// Each thread's lines that keep(line) accepts, threads without any left out, sorted by content,
// each after a "== thread" line.
template <class Keep>
std::vector<std::string> flatten(const std::vector<std::vector<std::string>>& threads, Keep keep) {
    std::vector<std::vector<std::string>> groups;
    for (const auto& thread : threads) {
        std::vector<std::string> group;
        for (const std::string& line : thread) {
            if (keep(line)) group.push_back(line);
        }
        if (!group.empty()) groups.push_back(std::move(group));
    }
    std::sort(groups.begin(), groups.end());
    std::vector<std::string> out;
    for (const auto& group : groups) {
        out.push_back("== thread");
        out.insert(out.end(), group.begin(), group.end());
    }
    return out;
}

bool isFrameOrReport(const std::string& line) {
    // The query that initialize starts may announce itself before the API-result callback is
    // registered (the calling order puts the registration after initialize): left out.
    if (line == "API 10001 9 start task GetProductCategoryTask" ||
        line == "API 10001 9 start command GetProductCategory")
        return false;
    return line.rfind("OUT ", 0) == 0 || line.rfind("IN  ", 0) == 0 ||
           line.rfind("UPDATE ", 0) == 0 || line.rfind("API ", 0) == 0;
}

// A report line without its trailing zero bytes.
std::string trimmed(std::string line) {
    if (line.rfind("OUT ", 0) != 0 && line.rfind("IN  ", 0) != 0) return line;
    while (line.size() > 6 && line.compare(line.size() - 2, 2, "00") == 0)
        line.resize(line.size() - 2);
    return line;
}

// The record of one full update: open, version query, transfer, commit, reconnection.
std::vector<std::vector<std::string>> recordUpdate(SimDeviceConfig config, uint8_t target,
                                                   bool withPartner) {
    config.serial = "SIM-CAPTURE";
    auto& reports = fotatest::Reports::instance();
    reports.clear();
    // A slower clock than the other tests': a command answered late would be sent again and change
    // the record, so its 4 s timeout gets 400 ms of real time even on a loaded machine.
    SimFixture fx(config, 0.1);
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
    std::vector<std::vector<std::string>> threads = Recording::instance().take();
    // The fixture's path is unique per run, and so are thread ids.
    for (auto& lines : threads) {
        for (std::string& line : lines) {
            const std::string mark = "thread_id=";
            for (size_t at = line.find(mark); at != std::string::npos; at = line.find(mark, at)) {
                at += mark.size();
                size_t end = at;
                while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end])))
                    ++end;
                line.replace(at, end - at, "T");
            }
            for (size_t at = line.find(fx.path()); at != std::string::npos;
                 at = line.find(fx.path(), at)) {
                line.replace(at, fx.path().size(), "sim:DEVICE");
            }
        }
    }
    return threads;
}

void writeIfAsked(const std::string& name, const std::vector<std::string>& lines) {
    const char* dir = std::getenv("ZORVEL_CAPTURE_DIR");
    if (!dir) return;
    std::ofstream out(std::string(dir) + "/" + name);
    for (const std::string& line : lines) out << line << '\n';
}

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Writes the records, then compares the frames and reports with the golden file.
void checkRecord(const std::string& device, const std::vector<std::vector<std::string>>& threads) {
    const std::vector<std::string> all = flatten(threads, [](const std::string&) { return true; });
    std::vector<std::string> frames = flatten(threads, isFrameOrReport);
    for (std::string& line : frames) line = trimmed(line);
    writeIfAsked(device + ".txt", all);
    writeIfAsked(device + "_frames.txt", frames);

    const std::string golden =
        std::string(ZORVEL_SOURCE_DIR) + "/tests/api/golden/" + device + "_frames.txt";
    const std::vector<std::string> expected = readLines(golden);
    ASSERT_FALSE(expected.empty()) << golden;
    const size_t common = std::min(expected.size(), frames.size());
    for (size_t i = 0; i < common; ++i) {
        ASSERT_EQ(frames[i], expected[i]) << "line " << i + 1 << " of " << golden;
    }
    EXPECT_EQ(frames.size(), expected.size()) << golden;
}

// The log lines clients read (the ZORVEL_LOG_* beginnings of the public codes header) start the
// messages of a whole update, tagged by the class that writes them, and what follows each reads
// as the header says: a decimal state, "<task type>, <percent>" or "<percent>, <task type>", the
// product name.
bool isNumber(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(c); });
}
void expectClientLines(const std::vector<std::vector<std::string>>& threads,
                       const std::vector<std::pair<std::string, const char*>>& tagAndPrefix) {
    for (const auto& wanted : tagAndPrefix) {
        SCOPED_TRACE(wanted.first + ": " + wanted.second);
        const std::string start = "LOG " + wanted.first + ": " + wanted.second;
        size_t seen = 0;
        for (const auto& thread : threads) {
            for (const std::string& line : thread) {
                if (line.compare(0, start.size(), start) != 0) continue;
                ++seen;
                const std::string rest = line.substr(start.size());
                if (std::string(wanted.second) == ZORVEL_LOG_PRODUCT_CATEGORY) {
                    EXPECT_FALSE(rest.empty());
                } else if (std::string(wanted.second) == ZORVEL_LOG_OVERALL_PROGRESS) {
                    const size_t comma = rest.find(", ");
                    ASSERT_NE(std::string::npos, comma) << line;
                    EXPECT_TRUE(isNumber(rest.substr(0, comma)) != isNumber(rest.substr(comma + 2)))
                        << line;
                } else {
                    EXPECT_TRUE(isNumber(rest)) << line;
                }
            }
        }
        EXPECT_GT(seen, 0u);
    }
}

TEST(UpdateCapture, HeadsetUpdateSendsAndReportsAsRecorded) {
    const auto threads = recordUpdate(SimDeviceConfig::defaults(SimModel::Headset), 0, false);
    checkRecord("headset", threads);
    expectClientLines(threads, {{"GetProductCategoryTask", ZORVEL_LOG_PRODUCT_CATEGORY},
                                {"ZorvelFotaControl", ZORVEL_LOG_HISTORY_STATE},
                                {"ZorvelFotaControl", ZORVEL_LOG_OVERALL_PROGRESS}});
}

TEST(UpdateCapture, EarbudPairUpdateSendsAndReportsAsRecorded) {
    SimDeviceConfig config = SimDeviceConfig::defaults(SimModel::Earbuds);
    config.partner.partition.address = 0x00300000;
    const auto threads = recordUpdate(config, 4, true);
    checkRecord("earbuds", threads);
    expectClientLines(threads, {{"GetProductCategoryTask", ZORVEL_LOG_PRODUCT_CATEGORY},
                                {"ZorvelRelayFotaControl", ZORVEL_LOG_AGENT_HISTORY_STATE},
                                {"ZorvelRelayFotaControl", ZORVEL_LOG_PARTNER_HISTORY_STATE},
                                {"ZorvelRelayFotaControl", ZORVEL_LOG_OVERALL_PROGRESS}});
}

}  // namespace
