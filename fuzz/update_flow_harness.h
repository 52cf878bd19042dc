#pragma once
// The harness of the whole-flow fuzz targets (fuzz_update_flow, fuzz_custom_flow): a simulated
// device behind a backend that edits its input reports as the fuzz input says, what the
// application is told, the images the flows are given, the device and the library of one input's
// run, and the wait for the library's threads. It defines the targets' LLVMFuzzerInitialize.
// Edits: four bytes each (skip, operation, position, value); see fuzz_update_flow.cpp.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZorvelHidCoreLib.h"
#include "libLinker/common/timing.h"
#include "libLinker/hid_backend.h"
#include "race/race_wire.h"
#include "race/result_code.h"
#include "sim/sim_device.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kPage = 4096;
constexpr double kTimeScale = 0.002;
constexpr auto kRunLimit = std::chrono::milliseconds(600);  // real time, per input

// ZORVEL_FUZZ_VERBOSE=1: every report and data report on stderr, to see how far a run got.
bool gVerbose = false;

struct Edit {
    uint32_t skip;
    uint8_t op;
    uint8_t pos;
    uint8_t value;
    Bytes bytes;  // ops 5 and 6
};

// Edits shared by every handle of one input (the library reopens after a reboot).
struct EditPlan {
    std::mutex mutex;
    std::deque<Edit> edits;
    uint32_t untilNext = 0;
    std::deque<Bytes> pending;  // reports to deliver before asking the device again
    int pendingError = 0;
    size_t dataReports = 0;  // seen so far, for the verbose trace
};

class EditingHandle : public IHidDevice {
  public:
    EditingHandle(std::unique_ptr<IHidDevice> inner, std::shared_ptr<EditPlan> plan)
        : mInner(std::move(inner)), mPlan(std::move(plan)) {}

    int getInputReport(uint8_t* buf, size_t length) override {
        std::lock_guard<std::mutex> lock(mPlan->mutex);
        EditPlan& p = *mPlan;
        if (p.pendingError) {
            mLastError = p.pendingError;
            p.pendingError = 0;
            return -1;
        }
        if (!p.pending.empty()) return deliver(buf, length, pop(p.pending));
        Bytes report(race::kInputReportSize);
        report[0] = buf[0];
        const int n = mInner->getInputReport(report.data(), report.size());
        mLastError = mInner->lastError();
        if (n < 0) return n;
        report.resize(static_cast<size_t>(n));
        if (gVerbose && report.size() >= 2 && report[1] != 0) {
            std::fprintf(stderr, "data report %zu:", p.dataReports);
            for (uint8_t b : report) std::fprintf(stderr, " %02X", b);
            std::fprintf(stderr, "\n");
        }
        if (report.size() >= 2 && report[1] != 0) ++p.dataReports;
        if (report.size() < 2 || report[1] == 0 || p.edits.empty()) {
            return deliver(buf, length, report);
        }
        if (p.untilNext > 0) {
            --p.untilNext;
            return deliver(buf, length, report);
        }
        const Edit e = pop(p.edits);
        p.untilNext = p.edits.empty() ? 0 : p.edits.front().skip;
        const size_t at = e.pos % race::kInputReportSize;
        switch (e.op) {
            case 0:
                if (at < report.size()) report[at] ^= e.value;
                break;
            case 1:
                if (at < report.size()) report[at] = e.value;
                break;
            case 2:
                report.assign(race::kInputReportSize, 0);
                report[0] = race::kInputReportId;
                break;
            case 3:
                p.pending.push_back(report);
                break;
            case 4:
                report.resize(std::min(report.size(), at));
                break;
            case 5:
                report.resize(3);
                report.insert(report.end(), e.bytes.begin(), e.bytes.end());
                break;
            case 6:
                p.pending.push_back(report);
                report = e.bytes;
                break;
            default:
                mLastError = (e.value & 1) ? EIO : ENODEV;
                return -1;
        }
        if (gVerbose) std::fprintf(stderr, "edit %u applied\n", static_cast<unsigned>(e.op));
        return deliver(buf, length, report);
    }
    int sendOutputReport(const uint8_t* buf, size_t length) override {
        const int n = mInner->sendOutputReport(buf, length);
        mLastError = mInner->lastError();
        return n;
    }
    bool serialNumber(std::string& utf8) override { return mInner->serialNumber(utf8); }
    int lastError() const override { return mLastError; }

  private:
    static Bytes pop(std::deque<Bytes>& q) {
        Bytes b = std::move(q.front());
        q.pop_front();
        return b;
    }
    static Edit pop(std::deque<Edit>& q) {
        Edit e = std::move(q.front());
        q.pop_front();
        return e;
    }
    int deliver(uint8_t* buf, size_t length, const Bytes& report) {
        const size_t n = std::min(length, report.size());
        if (n > 0) std::memcpy(buf, report.data(), n);
        mLastError = 0;
        return static_cast<int>(n);
    }

    std::unique_ptr<IHidDevice> mInner;
    std::shared_ptr<EditPlan> mPlan;
    int mLastError = 0;
};

class EditingBackend : public IHidBackend {
  public:
    std::shared_ptr<SimDevice> device;
    std::shared_ptr<EditPlan> plan;
    std::vector<HidDeviceInfo> enumerate(uint16_t, uint16_t) override { return {}; }
    std::unique_ptr<IHidDevice> open(const std::string&) override {
        std::unique_ptr<IHidDevice> inner = device ? device->open() : nullptr;
        if (!inner) return nullptr;
        return std::make_unique<EditingHandle>(std::move(inner), plan);
    }
};

// What the application is told; the fuzz thread waits on it.
struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    bool category = false;
    bool verified = false;
    bool commitOk = false;
    bool customOk = false;  // "MCU Update OK": a custom partition programmed
    bool ended = false;

    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        category = verified = commitOk = customOk = ended = false;
    }
    void onReport(int32_t status, int32_t code, const char* text);
    void take(int32_t status, int32_t code, const char* text) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            const std::string t = text ? text : "";
            if (code == MsgId::PRODUCT_CATEGORY) category = true;
            if (code == MsgId::FOTA_STATE_10010 && status == StatusCode::STATUS_REBOOT &&
                t == "APP_INTEGRITY_CHECK_SUCCESS") {
                verified = true;
            }
            if (code == MsgId::FOTA_STATE_10011 && status == StatusCode::STATUS_DFU_SUCCESS) {
                commitOk = true;
                ended = true;
            }
            if (code == MsgId::MCU_STATE_20003 && status == StatusCode::STATUS_SUCCESS) {
                customOk = true;
                ended = true;
            }
            if (status == StatusCode::STATUS_FAIL || status == StatusCode::STATUS_TIMEOUT ||
                status == StatusCode::STATUS_CANCEL || status == StatusCode::STATUS_DISCONNECTED) {
                ended = true;
            }
        }
        changed.notify_all();
    }
    template <class Pred>
    bool waitUntil(Clock::time_point deadline, Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_until(lock, deadline, [&] { return pred(*this); });
    }
    template <class Pred>
    bool holds(Pred pred) {
        std::lock_guard<std::mutex> lock(mutex);
        return pred(*this);
    }
};

Outcome gOutcome;
EditingBackend gBackend;
std::string gImagePaths[4];
Bytes gImages[4];
Bytes gOtherImage;
bool gStrictCommit = false;

void Outcome::onReport(int32_t status, int32_t code, const char* text) {
    if (gVerbose) std::fprintf(stderr, "report %d %d %s\n", code, status, text ? text : "");
    take(status, code, text);
}

void onUpdate(int32_t status, int32_t code, const char* text) {
    gOutcome.onReport(status, code, text);
}
void onApi(Result r) { gOutcome.onReport(r.status, r.code, r.text); }

Bytes imageOf(size_t pages, uint8_t seed) {
    Bytes v(pages * kPage);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = static_cast<uint8_t>((i * 31 + (i >> 12) * 7 + seed) % 251);
    }
    return v;
}

size_t threadCount() {
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(d);
    }
    return n;
}

// After close_1 the library's threads end; one let go from inside its own timer task ends on
// its own a moment later. The input is over once they are all gone (a leak check right after it
// would otherwise see what such a thread still holds); one that stays is a finding.
void waitForLibraryThreads(size_t baseline) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (threadCount() > baseline) {
        if (Clock::now() > deadline) __builtin_trap();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void removeImages() {
    for (const std::string& p : gImagePaths) {
        if (!p.empty()) ::unlink(p.c_str());
    }
}

// What every whole-flow target sets up once: the fast clock, the editing backend and the images.
inline void initializeFlowHarness() {
    zorvel::timing::setTimeScale(kTimeScale);
    setHidBackendOverride(&gBackend);
    const char* verbose = std::getenv("ZORVEL_FUZZ_VERBOSE");
    gVerbose = verbose != nullptr && std::string(verbose) == "1";
    gStrictCommit = std::getenv("ZORVEL_FUZZ_STRICT_COMMIT") != nullptr &&
                    std::string(std::getenv("ZORVEL_FUZZ_STRICT_COMMIT")) == "1";
    for (size_t i = 0; i < 4; ++i) {
        gImages[i] = imageOf(i + 1, 1);
        char name[] = "/tmp/zorvel_fuzz_image_XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) std::abort();
        if (::write(fd, gImages[i].data(), gImages[i].size()) !=
            static_cast<ssize_t>(gImages[i].size())) {
            std::abort();
        }
        ::close(fd);
        gImagePaths[i] = name;
    }
    gOtherImage = imageOf(4, 9);
    std::atexit(removeImages);
}

// The edits of an input from byte at on, at most 64.
inline std::shared_ptr<EditPlan> editPlanOf(const uint8_t* data, size_t size, size_t at) {
    auto plan = std::make_shared<EditPlan>();
    while (at + 4 <= size && plan->edits.size() < 64) {
        Edit e{data[at], static_cast<uint8_t>(data[at + 1] & 0x07), data[at + 2], data[at + 3], {}};
        at += 4;
        if (e.op == 5 || e.op == 6) {
            const size_t n = std::min<size_t>({e.value, size - at, race::kInputReportSize});
            e.bytes.assign(data + at, data + at + n);
            at += n;
        }
        plan->edits.push_back(std::move(e));
    }
    plan->untilNext = plan->edits.empty() ? 0 : plan->edits.front().skip;
    return plan;
}

// The simulated device of one input: bits 2-3 of the setup byte say what its partition holds (see
// fuzz_update_flow.cpp). With updateStates, a partial or whole image also leaves the update state
// that an interrupted transfer or an image waiting for its commit leaves.
inline SimDeviceConfig flowDeviceConfig(SimModel model, uint8_t setup, const Bytes& image,
                                        bool updateStates) {
    SimDeviceConfig config = SimDeviceConfig::defaults(model);
    config.flashSize = 0x00400000;
    config.rebootMs = 200;
    switch ((setup >> 2) & 0x03) {
        case 1:
            config.agent.initialImage.assign(image.begin(), image.begin() + kPage);
            if (updateStates) config.agent.fotaState = race::kStateProgramming;
            break;
        case 2:
            config.agent.initialImage = image;
            if (updateStates) config.agent.fotaState = race::kStateImageReady;
            break;
        case 3:
            config.agent.initialImage = gOtherImage;
            break;
        default:
            break;
    }
    return config;
}

// One input's run: the device behind the editing backend with the input's edits (from its second
// byte on), the library opened on it with the connected device type and target given and, once
// the product category is known, `flow` called with the run's deadline to start the flow and wait
// for its end. The run is over once the library is closed and its threads are gone; the device is
// returned for its flash to be checked.
inline std::shared_ptr<SimDevice> runFlow(const SimDeviceConfig& config, const uint8_t* data,
                                          size_t size, uint8_t connectedDeviceType,
                                          uint8_t targetDevice,
                                          const std::function<void(Clock::time_point)>& flow) {
    static const size_t baselineThreads = threadCount();  // libFuzzer's own, before any run
    std::string error;
    std::shared_ptr<SimDevice> device = SimDevice::make(config, "sim:headset?id=fuzz", error);
    if (!device) std::abort();
    gBackend.device = device;
    gBackend.plan = editPlanOf(data, size, 1);
    gOutcome.reset();

    const auto deadline = Clock::now() + kRunLimit;
    setConnectedDeviceType(connectedDeviceType);
    if (initialize(0, 0, "sim:headset?id=fuzz") == 1) {
        registerUpdateApiResultCallback(&onApi);
        setTargetDevice(targetDevice);
        registerUpdateResultCallback(&onUpdate);
        if (gOutcome.waitUntil(deadline, [](const Outcome& o) { return o.category; })) {
            flow(deadline);
        }
        clearResource();
    }
    close_1();
    waitForLibraryThreads(baselineThreads);
    gBackend.device.reset();
    gBackend.plan.reset();
    return device;
}

}  // namespace

// Each target includes the harness once, in its one source file.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    initializeFlowHarness();
    return 0;
}
