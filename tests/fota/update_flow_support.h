#pragma once
// Drives the single-device update through the exported C API against a simulated device and
// records what the application is told through the update-result callback.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZorvelHidCoreLib.h"
#include "libLinker/common/timing.h"
#include "race/race_wire.h"
#include "race/result_code.h"
#include "sim/sim_frame.h"
#include "support/sim_fixture.h"

namespace fotatest {

constexpr uint32_t kPage = 4096;

struct Report {
    int32_t status = 0;
    int32_t code = 0;
    std::string text;
    int64_t atMs = 0;  // library clock
};

// Everything the update-result callback and the API-result callback received, process-wide
// (the library takes plain function pointers).
class Reports {
  public:
    static Reports& instance() {
        static Reports r;
        return r;
    }
    static void onUpdate(int32_t status, int32_t code, const char* text) {
        instance().add({status, code, text ? text : "", zorvel::timing::nowMs()});
    }
    static void onApi(Result result) {
        instance().add({result.status, result.code, result.text, zorvel::timing::nowMs()});
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mReports.clear();
    }
    std::vector<Report> all() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReports;
    }
    // Index of the first report at or after `from` that satisfies pred.
    std::optional<size_t> find(const std::function<bool(const Report&)>& pred,
                               size_t from = 0) const {
        std::lock_guard<std::mutex> lock(mMutex);
        for (size_t i = from; i < mReports.size(); ++i) {
            if (pred(mReports[i])) return i;
        }
        return std::nullopt;
    }
    std::optional<size_t> find(int32_t code, int32_t status, const std::string& text,
                               size_t from = 0) const {
        return find(
            [&](const Report& r) { return r.code == code && r.status == status && r.text == text; },
            from);
    }
    // Waits (library clock) until a report satisfying pred has arrived.
    bool waitFor(const std::function<bool(const Report&)>& pred, double libraryMs = 120000) {
        std::unique_lock<std::mutex> lock(mMutex);
        const int64_t deadline = zorvel::timing::nowMs() + static_cast<int64_t>(libraryMs);
        while (std::none_of(mReports.begin(), mReports.end(), pred)) {
            const int64_t left = deadline - zorvel::timing::nowMs();
            if (left <= 0) return false;
            zorvel::timing::waitFor(mCond, lock, static_cast<double>(std::min<int64_t>(left, 50)),
                                    [] { return false; });
        }
        return true;
    }
    bool waitFor(int32_t code, int32_t status, const std::string& text, double libraryMs = 120000) {
        return waitFor(
            [&](const Report& r) { return r.code == code && r.status == status && r.text == text; },
            libraryMs);
    }

  private:
    void add(Report r) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mReports.push_back(std::move(r));
        }
        mCond.notify_all();
    }
    mutable std::mutex mMutex;
    std::condition_variable mCond;
    std::vector<Report> mReports;
};

inline bool isIntegrityOk(const Report& r) {
    return r.code == MsgId::FOTA_STATE_10010 && r.status == StatusCode::STATUS_REBOOT &&
           r.text == "APP_INTEGRITY_CHECK_SUCCESS";
}

// Image bytes that differ from page to page (and from a seed to another), never a 0xFF chunk.
inline std::vector<uint8_t> imageBytes(size_t size, uint8_t seed = 1) {
    std::vector<uint8_t> v(size);
    for (size_t i = 0; i < size; ++i) {
        v[i] = static_cast<uint8_t>((i * 31 + (i >> 12) * 7 + seed) % 251);
    }
    return v;
}

// The image as it must end up in the partition: completed with 0xFF to the next 4 KB.
inline std::vector<uint8_t> padded(std::vector<uint8_t> image) {
    image.resize((image.size() + kPage - 1) / kPage * kPage, 0xFF);
    return image;
}

class TempImage {
  public:
    explicit TempImage(const std::vector<uint8_t>& content) {
        char name[] = "/tmp/zorvel_fota_XXXXXX";
        const int fd = ::mkstemp(name);
        mPath = name;
        if (fd >= 0) {
            size_t done = 0;
            while (done < content.size()) {
                const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            ::close(fd);
        }
    }
    ~TempImage() { std::remove(mPath.c_str()); }
    const std::string& path() const { return mPath; }

  private:
    std::string mPath;
};

// One opened link through the exports, target 0 or 1, with the test callbacks registered; the
// product-category query that initialize starts has answered before the session is used.
class UpdateSession {
  public:
    explicit UpdateSession(const std::string& devicePath, uint8_t target = 0) {
        mOpened = initialize(0, 0, devicePath.c_str()) == 1;
        registerUpdateApiResultCallback(&Reports::onApi);
        setTargetDevice(target);
        registerUpdateResultCallback(&Reports::onUpdate);
        if (mOpened) {
            mOpened = Reports::instance().waitFor(
                [](const Report& r) { return r.code == MsgId::PRODUCT_CATEGORY; }, 30000);
        }
    }
    ~UpdateSession() { close_1(); }
    bool opened() const { return mOpened; }

    void start(const std::string& imagePath) {
        setDfuAgentFilepath(imagePath.c_str());
        startDataTransfer();
    }

  private:
    bool mOpened = false;
};

// Counts the library's log lines with one text while it lives (one at a time per process; close_1
// unregisters it): for a step of a flow that no report shows.
class LogWatch {
  public:
    explicit LogWatch(std::string text) {
        sText = std::move(text);
        sCount = 0;
        registerSetLogEnqueueCallback(&LogWatch::onLog);
    }
    ~LogWatch() { registerSetLogEnqueueCallback(nullptr); }
    LogWatch(const LogWatch&) = delete;
    LogWatch& operator=(const LogWatch&) = delete;

    // Waits (library clock) until the line has been logged at least once.
    bool waitSeen(double libraryMs = 60000) const {
        return SimFixture::waitUntil([] { return sCount.load() > 0; }, libraryMs);
    }

  private:
    static void onLog(const char*, const char* message) {
        if (message && sText == message) ++sCount;
    }
    static inline std::string sText;
    static inline std::atomic<int> sCount{0};
};

// What followed abandoning the work (close_1 or clearResource) in the middle of a flow: how long
// the call took and, over a watch that follows it, what was reported and what the device received.
struct AbandonOutcome {
    int64_t tookMs = 0;  // library clock
    std::vector<Report> laterReports;
    size_t laterFrames = 0;
};

inline AbandonOutcome abandonAndWatch(void (*abandon)(), const SimFixture& fx,
                                      double watchMs = 8000) {
    AbandonOutcome out;
    const int64_t start = zorvel::timing::nowMs();
    abandon();
    out.tookMs = zorvel::timing::nowMs() - start;
    const size_t reported = Reports::instance().all().size();
    const size_t frames = fx.frames().size();
    SimFixture::waitUntil([] { return false; }, watchMs);
    const std::vector<Report> all = Reports::instance().all();
    out.laterReports.assign(all.begin() + static_cast<ptrdiff_t>(reported), all.end());
    out.laterFrames = fx.frames().size() - frames;
    return out;
}

// One report a line, for the message of a failed expectation.
inline std::string describe(const std::vector<Report>& reports) {
    std::string out;
    for (const Report& r : reports) {
        out += "\n  (" + std::to_string(r.status) + ", " + std::to_string(r.code) + ") " + r.text;
    }
    return out;
}

// First chunk address of a program frame, or nullopt for a frame that is not one.
inline std::optional<uint32_t> programAddress(const SimFrame& f) {
    if (f.cmdId != race::kIdPageProgram || f.raceType != race::kTypeCommand ||
        f.payload.size() < 7) {
        return std::nullopt;
    }
    return race::le32(f.payload.data() + 3);
}

// Every chunk address carried by the program frames received.
inline std::vector<uint32_t> programmedChunks(const std::vector<SimFrame>& frames) {
    std::vector<uint32_t> out;
    for (const SimFrame& f : frames) {
        if (!programAddress(f)) continue;
        const size_t count = f.payload[1];
        for (size_t i = 0; i < count && 2 + (i + 1) * race::kChunkWireSize <= f.payload.size();
             ++i) {
            out.push_back(race::le32(f.payload.data() + 2 + i * race::kChunkWireSize + 1));
        }
    }
    return out;
}

// Page addresses of the erase frames received.
inline std::vector<uint32_t> erasedPages(const std::vector<SimFrame>& frames) {
    std::vector<uint32_t> out;
    for (const SimFrame& f : frames) {
        if (f.cmdId == race::kIdPartitionErase && f.raceType == race::kTypeCommand &&
            f.payload.size() >= 9) {
            out.push_back(race::le32(f.payload.data() + 5));
        }
    }
    return out;
}

inline size_t countCommands(const std::vector<SimFrame>& frames, uint16_t id) {
    return static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [&](const SimFrame& f) {
        return f.cmdId == id && f.raceType == race::kTypeCommand;
    }));
}

}  // namespace fotatest
