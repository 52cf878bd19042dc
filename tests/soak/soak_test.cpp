// 300 updates in one process against a simulated headset, each with its own seeded mix of device
// faults (dropped, garbled, wrong-status, busy and cut answers, noise, split reports, unplugs,
// cancel requests, a device lost after the commit) and operating-system faults at the HID seam.
// Every run must end in a final report of its own, and the process must not grow: heap in use,
// resident memory, open file descriptors and threads are compared after a warm-up and at the end.
// A failing run names its seed: ZORVEL_SOAK_FIRST=<seed> ZORVEL_SOAK_RUNS=1 repeats it alone.

#include <dirent.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ZorvelHidCoreLib.h"
#include "libLinker/common/timing.h"
#include "libLinker/hid_backend.h"
#include "race/race_wire.h"
#include "race/result_code.h"
#include "sim/sim_device.h"
#include "support/faulty_hid_device.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kPage = 4096;
constexpr double kTimeScale = 0.004;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr double kRunLimitMs = 400000;  // library time; the longest flow ends far sooner

// Serves one simulated device, made fresh for each run and dropped after it (the registry of
// "sim:" paths keeps its devices for the whole process, which a soak must not measure).
class OneDeviceBackend : public IHidBackend {
  public:
    std::vector<HidDeviceInfo> enumerate(uint16_t, uint16_t) override { return {}; }
    std::unique_ptr<IHidDevice> open(const std::string&) override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDevice ? mDevice->open() : nullptr;
    }
    void set(std::shared_ptr<SimDevice> device) {
        std::lock_guard<std::mutex> lock(mMutex);
        mDevice = std::move(device);
    }

  private:
    std::mutex mMutex;
    std::shared_ptr<SimDevice> mDevice;
};

// The reports of the current run.
struct Outcome {
    std::mutex mutex;
    std::condition_variable changed;
    bool category = false;
    bool verified = false;
    bool ended = false;
    bool commitOk = false;
    std::string last;

    Outcome() { last.reserve(640); }  // a report text holds at most 511 bytes
    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        category = verified = ended = commitOk = false;
        last.clear();
    }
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
                commitOk = ended = true;
            }
            if (status == StatusCode::STATUS_FAIL || status == StatusCode::STATUS_TIMEOUT ||
                status == StatusCode::STATUS_CANCEL) {
                ended = true;
            }
            last = std::to_string(code) + "/" + std::to_string(status) + " " + t;
        }
        changed.notify_all();
    }
    template <class Pred>
    bool waitFor(double libraryMs, Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return zorvel::timing::waitFor(changed, lock, libraryMs, [&] { return pred(*this); });
    }
};

Outcome gOutcome;
void onUpdate(int32_t status, int32_t code, const char* text) { gOutcome.take(status, code, text); }
void onApi(Result r) { gOutcome.take(r.status, r.code, r.text); }

struct ProcessFigures {
    size_t heapBytes = 0;  // in use, by the allocator's count
    size_t rssKiB = 0;
    size_t fds = 0;
    size_t threads = 0;
};

size_t statusField(const std::string& name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stoul(line.substr(name.size() + 1));
    }
    return 0;
}

ProcessFigures figures() {
    ProcessFigures f;
    f.heapBytes = mallinfo2().uordblks;
    f.rssKiB = statusField("VmRSS");
    f.threads = statusField("Threads");
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++f.fds;
        ::closedir(d);
        f.fds -= 3;  // ".", ".." and the directory's own descriptor
    }
    return f;
}

// A thread that stops a timer from inside its own task is detached and ends on its own: the
// figures are taken once the threads are down to `threads` (or after 5 s).
ProcessFigures settledFigures(size_t threads) {
    ProcessFigures f = figures();
    for (int i = 0; i < 100 && f.threads > threads; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        f = figures();
    }
    return f;
}

std::string describe(const ProcessFigures& f) {
    return "heap " + std::to_string(f.heapBytes / 1024) + " KiB, RSS " + std::to_string(f.rssKiB) +
           " KiB, " + std::to_string(f.fds) + " fds, " + std::to_string(f.threads) + " threads";
}

Bytes imageOf(size_t pages, uint8_t seed) {
    Bytes v(pages * kPage);
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = static_cast<uint8_t>((i * 31 + (i >> 12) * 7 + seed) % 251);
    }
    return v;
}

class TempFile {
  public:
    explicit TempFile(const Bytes& content) {
        char name[] = "/tmp/zorvel_soak_XXXXXX";
        const int fd = ::mkstemp(name);
        mPath = name;
        if (fd >= 0) {
            if (::write(fd, content.data(), content.size()) < 0) mPath.clear();
            ::close(fd);
        }
    }
    ~TempFile() { std::remove(mPath.c_str()); }
    const std::string& path() const { return mPath; }

  private:
    std::string mPath;
};

// One run's device: the seed picks its contents and its faults.
SimDeviceConfig deviceFor(std::mt19937& rng, const Bytes& image, const Bytes& other) {
    SimDeviceConfig c = SimDeviceConfig::defaults(SimModel::Headset);
    c.flashSize = 0x00400000;
    c.rebootMs = 500 + rng() % 3000;
    switch (rng() % 4) {
        case 1:
            c.agent.initialImage.assign(image.begin(), image.begin() + kPage);
            c.agent.fotaState = race::kStateProgramming;
            break;
        case 2:
            c.agent.initialImage = other;
            break;
        default:
            break;  // an erased partition, twice as often
    }
    SimFaults& f = c.faults;
    auto nth = [&] { return SimAnswerMatch::nthAnswer(1 + rng() % 60); };
    static const uint16_t kCommands[] = {race::kIdPageProgram, race::kIdPartitionErase,
                                         race::kIdPartitionSha256};
    auto oneCommand = [&] { return SimAnswerMatch::command(kCommands[rng() % 3], 1 + rng() % 4); };
    const unsigned faults = 1 + rng() % 3;
    for (unsigned i = 0; i < faults; ++i) {
        switch (rng() % 10) {
            case 0:
                f.dropAnswers.push_back(nth());
                break;
            case 1:
                f.garbleAnswers.push_back(nth());
                break;
            case 2:
                f.wrongStatusAnswers.push_back(oneCommand());
                break;
            case 3:
                f.busyAnswers.push_back(nth());
                break;
            case 4:
                f.shortAnswers.push_back(nth());
                f.shortBytes = 1 + rng() % 4;
                break;
            case 5:
                f.noiseBytes = rng() % 8;
                f.splitBytes = 1 + rng() % race::kInputReportMaxData;
                break;
            case 6:
                f.unplugAfterFrames = 2 + rng() % 80;
                f.replugAfterMs = 200 + rng() % 2000;
                break;
            case 7:
                f.cancelAfterPrograms = 1 + rng() % 8;
                break;
            case 8:
                f.lostAfterCommit = true;
                break;
            default:
                break;  // no device fault this time
        }
    }
    return c;
}

TEST(Soak, ThreeHundredUpdatesWithRandomFaultsEndInAFinalReportAndLeaveNothingBehind) {
    const char* firstEnv = std::getenv("ZORVEL_SOAK_FIRST");
    const char* runsEnv = std::getenv("ZORVEL_SOAK_RUNS");
    const uint32_t first = firstEnv ? static_cast<uint32_t>(std::stoul(firstEnv)) : 1;
    const uint32_t runs = runsEnv ? static_cast<uint32_t>(std::stoul(runsEnv)) : 300;
    const uint32_t warmUp = std::min<uint32_t>(30, runs / 3);

    zorvel::timing::setTimeScale(kTimeScale);
    OneDeviceBackend devices;
    auto plan = std::make_shared<HidFaultPlan>();
    FaultyHidBackend faulty(devices, plan);
    setHidBackendOverride(&faulty);

    const Bytes other = imageOf(8, 9);
    std::vector<std::unique_ptr<TempFile>> files;
    std::vector<Bytes> images;
    for (size_t pages = 1; pages <= 8; ++pages) {
        images.push_back(imageOf(pages, 1));
        files.push_back(std::make_unique<TempFile>(images.back()));
    }

    const ProcessFigures before = figures();  // the test's own threads, before any library one
    ProcessFigures start;
    size_t commits = 0;
    size_t verifiedOnly = 0;
    // The last report of each run that did not commit, in room taken before the measurements
    // start (the texts are tallied after them).
    std::vector<std::array<char, 128>> endings(runs, std::array<char, 128>{});
    for (uint32_t i = 0; i < runs; ++i) {
        // ThreadSanitizer starts a thread of its own with the first thread made.
        if (i == warmUp) start = settledFigures(before.threads + (kSanitized ? 1 : 0));
        const uint32_t seed = first + i;
        std::mt19937 rng(seed);
        const size_t pages = 1 + rng() % 8;
        std::string error;
        std::shared_ptr<SimDevice> device =
            SimDevice::make(deviceFor(rng, images[pages - 1], other), "sim:headset?id=soak", error);
        ASSERT_TRUE(device) << error;
        devices.set(device);
        const bool osFaults = rng() % 2 == 0;
        plan->setRandom(seed, osFaults ? 0.002 : 0, osFaults ? 0.002 : 0);
        const bool commit = rng() % 4 != 0;
        gOutcome.reset();

        bool ended = false;
        bool opened = initialize(0, 0, "sim:headset?id=soak") == 1;
        if (opened) {
            registerUpdateApiResultCallback(&onApi);
            setTargetDevice(0);
            registerUpdateResultCallback(&onUpdate);
            opened = gOutcome.waitFor(30000, [](const Outcome& o) { return o.category; });
        }
        if (opened) {
            setPingTimerFlag(rng() % 2);
            setDfuAgentFilepath(files[pages - 1]->path().c_str());
            startDataTransfer();
            gOutcome.waitFor(kRunLimitMs, [](const Outcome& o) { return o.ended || o.verified; });
            std::unique_lock<std::mutex> lock(gOutcome.mutex);
            const bool verified = gOutcome.verified && !gOutcome.ended;
            lock.unlock();
            if (verified && commit) {
                applyNewFirmware(50);
                ended = gOutcome.waitFor(kRunLimitMs, [](const Outcome& o) { return o.ended; });
            } else {
                ended = gOutcome.waitFor(0, [](const Outcome& o) { return o.ended || o.verified; });
                if (verified) ++verifiedOnly;
            }
        }
        // Without a product-category answer (even a failed one) within 30 s the run has no
        // final report either: a finding like any other run that ends silently.
        {
            std::lock_guard<std::mutex> lock(gOutcome.mutex);
            if (gOutcome.commitOk) {
                ++commits;
            } else {
                std::snprintf(endings[i].data(), endings[i].size(), "%s", gOutcome.last.c_str());
            }
            EXPECT_TRUE(ended) << "run with seed " << seed << " ended without a final report; "
                               << "the last report: " << gOutcome.last;
        }
        clearResource();
        close_1();
        devices.set(nullptr);
        device.reset();
        if (::testing::Test::HasFailure()) break;
    }
    setHidBackendOverride(nullptr);
    zorvel::timing::setTimeScale(1.0);

    malloc_trim(0);
    const ProcessFigures end = settledFigures(start.threads);
    std::printf(
        "soak: %u runs, %zu committed, %zu verified without commit, %zu OS faults\n"
        "soak: after %u runs: %s\nsoak: at the end:    %s\n",
        runs, commits, verifiedOnly, plan->injected(), warmUp, describe(start).c_str(),
        describe(end).c_str());
    std::map<std::string, size_t> tally;
    for (const auto& text : endings) {
        if (text[0] != '\0') ++tally[text.data()];
    }
    for (const auto& [text, count] : tally) std::printf("soak: %4zu x %s\n", count, text.c_str());
    EXPECT_LE(end.threads, start.threads);
    EXPECT_LE(end.fds, start.fds);
    if (!kSanitized) {  // the sanitizers' own allocators and shadow memory grow as they please
        EXPECT_LE(end.heapBytes, start.heapBytes + 512 * 1024);
        EXPECT_LE(end.rssKiB, start.rssKiB + 8 * 1024);
    }
    EXPECT_GT(commits, runs / 4) << "the faults leave too few runs that reach the commit";
}

}  // namespace
