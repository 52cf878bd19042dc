#include "libLinker/recording_backend.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "libLinker/common/timing.h"
#include "libLinker/log/log_enqueue_holder.h"

#ifndef ZORVEL_LIBRARY_VERSION
#define ZORVEL_LIBRARY_VERSION "unknown"
#endif

namespace zorvel::recording {
namespace {

const char* const kTag = "HidRecord";

enum class Kind { Enumerate, Open, Serial, Write, Read, Close };

// What a link thread hands over: raw values only; the writer thread formats them.
struct Event {
    Kind kind = Kind::Read;
    int64_t tUs = 0;
    int handle = 0;
    int result = 0;
    int err = 0;
    HidErrorKind errKind = HidErrorKind::None;
    // Empty polls since the handle's last recorded read, reported with the next read or the close.
    uint32_t emptyPolls = 0;
    bool ok = false;
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::string text;  // path or serial number
    std::vector<uint8_t> data;
    std::vector<HidDeviceInfo> list;
};

std::string hex(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s.push_back(digits[b >> 4]);
        s.push_back(digits[b & 15]);
    }
    return s;
}

nlohmann::ordered_json toJson(const Event& e) {
    nlohmann::ordered_json j;
    j["t_us"] = e.tUs;
    j["event"] = nullptr;  // second key, whatever the kind
    switch (e.kind) {
        case Kind::Enumerate: {
            j["event"] = "enumerate";
            j["vid"] = e.vid;
            j["pid"] = e.pid;
            nlohmann::ordered_json list = nlohmann::ordered_json::array();
            for (const HidDeviceInfo& d : e.list) {
                nlohmann::ordered_json item{{"path", d.path},
                                            {"vid", d.vendorId},
                                            {"pid", d.productId},
                                            {"usage_page", d.usagePage},
                                            {"usage", d.usage},
                                            {"interface", d.interfaceNumber},
                                            {"manufacturer", d.manufacturer},
                                            {"product", d.product}};
                if (d.hasSerial) item["serial"] = d.serial;
                list.push_back(std::move(item));
            }
            j["devices"] = std::move(list);
            break;
        }
        case Kind::Open:
            j["event"] = "open";
            j["path"] = e.text;
            j["ok"] = e.ok;
            if (e.ok)
                j["handle"] = e.handle;
            else
                j["errno"] = e.err;
            break;
        case Kind::Serial:
            j["event"] = "serial";
            j["handle"] = e.handle;
            j["ok"] = e.ok;
            if (e.ok) j["serial"] = e.text;
            break;
        case Kind::Write:
            j["event"] = "write";
            j["handle"] = e.handle;
            j["data"] = hex(e.data);
            j["result"] = e.result;
            if (e.result < 0) {
                j["errno"] = e.err;
                j["error_kind"] = hidErrorKindName(e.errKind);
            }
            break;
        case Kind::Read:
            j["event"] = "read";
            j["handle"] = e.handle;
            j["empty_polls"] = e.emptyPolls;
            j["result"] = e.result;
            if (e.result < 0) {
                j["errno"] = e.err;
                j["error_kind"] = hidErrorKindName(e.errKind);
            } else {
                j["data"] = hex(e.data);
            }
            break;
        case Kind::Close:
            j["event"] = "close";
            j["handle"] = e.handle;
            j["empty_polls"] = e.emptyPolls;
            break;
    }
    return j;
}

// One capture file and its writer thread. Link threads only append to the queue.
class Recorder {
  public:
    // The header is written and flushed before the thread starts, so it is the first line and is
    // there even if no event follows. From then on only the writer thread touches the file, until
    // the destructor has joined it.
    Recorder(std::string path, std::FILE* file) : mPath(std::move(path)), mFile(file) {
        char started[32] = "";
        const std::time_t now = std::time(nullptr);
        if (const std::tm* utc = std::gmtime(&now))
            std::strftime(started, sizeof started, "%Y-%m-%dT%H:%M:%SZ", utc);
        const nlohmann::ordered_json header{{"format", kFormatName},
                                            {"version", kFormatVersion},
                                            {"library", ZORVEL_LIBRARY_VERSION},
                                            {"started", started},
                                            {"time_scale", timing::timeScale()}};
        std::fputs((header.dump() + "\n").c_str(), mFile);
        std::fflush(mFile);
        mThread = std::thread(&Recorder::writeLoop, this);
    }
    // The writer leaves its loop only once the queue is empty, so events pushed earlier still
    // reach the file. The join has to come before fclose, as the thread may be in the middle of a
    // write.
    ~Recorder() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStop = true;
        }
        mCond.notify_all();
        mThread.join();
        std::fclose(mFile);
    }

    const std::string& path() const { return mPath; }
    int64_t elapsedUs() const {
        return std::chrono::duration_cast<std::chrono::microseconds>(timing::RealClock::now() -
                                                                     mStart)
            .count();
    }
    // The atomic increment gives concurrent opens different numbers.
    int nextHandle() { return ++mHandles; }

    // The writer is woken only for a full batch: waking it for every report would cost the
    // link's threads a context switch per report.
    void push(Event e) {
        // Stamped before the lock is taken, so time spent waiting for the mutex does not count.
        // Lines follow queue order, which between threads can differ slightly from the order of
        // their times.
        e.tUs = elapsedUs();
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mQueue.push_back(std::move(e));
            ++mPushed;
            wake = mQueue.size() >= kBatch;
        }
        // Notified after the mutex is released, so the woken writer does not block on it at once.
        if (wake) mCond.notify_one();
    }
    // Returns once every event pushed before the call is in the file.
    void flush() {
        std::unique_lock<std::mutex> lock(mMutex);
        // With 10 events pushed and 7 written, the wait ends when mWritten reaches 10; events
        // pushed meanwhile do not prolong it.
        const uint64_t target = mPushed;
        // A notification alone would not do: with fewer than kBatch events queued, the writer's
        // condition holds only through this flag.
        mFlushWanted = true;
        mCond.notify_one();
        mWrittenCond.wait(lock, [&] { return mWritten >= target; });
        mFlushWanted = false;
    }

  private:
    void writeLoop() {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            // Wakes for a batch, a flush or the end, and otherwise writes what came every
            // kWriteIntervalMs, so a capture lags the traffic by that much at most.
            timing::waitFor(mCond, lock, kWriteIntervalMs, [&] {
                return mStop || mQueue.size() >= kBatch || (mFlushWanted && !mQueue.empty());
            });
            if (mQueue.empty()) {
                if (mStop) return;
                continue;
            }
            std::deque<Event> batch;
            batch.swap(mQueue);
            lock.unlock();
            std::string text;
            for (const Event& e : batch) text += toJson(e).dump() + "\n";
            // A capture that lost a batch (full disk) is cut: nothing after the gap is written,
            // so a reader finds it incomplete rather than missing events in its middle.
            if (!mWriteFailed && (std::fputs(text.c_str(), mFile) < 0 || std::fflush(mFile) != 0)) {
                mWriteFailed = true;
                LogEnqueueHolder::instance()->logf(kTag, "cannot write the recording file %s: %s",
                                                   mPath.c_str(), std::strerror(errno));
            }
            lock.lock();
            mWritten += batch.size();
            mWrittenCond.notify_all();
        }
    }

    const std::string mPath;
    std::FILE* const mFile;
    bool mWriteFailed = false;  // writer thread only
    const timing::RealClock::time_point mStart = timing::RealClock::now();
    std::atomic<int> mHandles{0};
    std::mutex mMutex;
    std::condition_variable mCond;
    std::condition_variable mWrittenCond;
    std::deque<Event> mQueue;
    uint64_t mPushed = 0;
    uint64_t mWritten = 0;
    bool mStop = false;
    bool mFlushWanted = false;
    std::thread mThread;
    static constexpr size_t kBatch = 512;
    static constexpr double kWriteIntervalMs = 50;
};

class RecordingDevice : public IHidDevice {
  public:
    RecordingDevice(std::unique_ptr<IHidDevice> inner, std::shared_ptr<Recorder> recorder,
                    int handle)
        : mInner(std::move(inner)), mRecorder(std::move(recorder)), mHandle(handle) {}
    ~RecordingDevice() override {
        // The inner device is closed first, so the close event is stamped after the real close.
        // The flush below then makes the file complete up to this event before the destructor
        // returns.
        mInner.reset();
        Event e;
        e.kind = Kind::Close;
        e.handle = mHandle;
        e.emptyPolls = mEmptyPolls;
        mRecorder->push(std::move(e));
        mRecorder->flush();
    }

    int getInputReport(uint8_t* buf, size_t length) override {
        const int got = mInner->getInputReport(buf, length);
        // Empty polls (nothing delivered, or a report of length 0) are only counted.
        if (got >= 0 && (got < 3 || buf[1] == 0)) {
            ++mEmptyPolls;
            return got;
        }
        Event e;
        e.kind = Kind::Read;
        e.handle = mHandle;
        e.result = got;
        e.emptyPolls = mEmptyPolls;
        mEmptyPolls = 0;
        if (got < 0) {
            e.err = mInner->lastError();
            e.errKind = mInner->lastErrorKind();
        } else {
            e.data.assign(buf, buf + std::min(static_cast<size_t>(got), length));
        }
        mRecorder->push(std::move(e));
        return got;
    }

    int sendOutputReport(const uint8_t* buf, size_t length) override {
        const int result = mInner->sendOutputReport(buf, length);
        Event e;
        e.kind = Kind::Write;
        e.handle = mHandle;
        e.result = result;
        if (result < 0) {
            e.err = mInner->lastError();
            e.errKind = mInner->lastErrorKind();
        }
        e.data.assign(buf, buf + length);
        mRecorder->push(std::move(e));
        return result;
    }

    bool serialNumber(std::string& utf8) override {
        const bool ok = mInner->serialNumber(utf8);
        Event e;
        e.kind = Kind::Serial;
        e.handle = mHandle;
        e.ok = ok;
        if (ok) e.text = utf8;
        mRecorder->push(std::move(e));
        return ok;
    }

    int lastError() const override { return mInner->lastError(); }
    HidErrorKind lastErrorKind() const override { return mInner->lastErrorKind(); }
    void cancelTransfers() override { mInner->cancelTransfers(); }

  private:
    std::unique_ptr<IHidDevice> mInner;
    std::shared_ptr<Recorder> mRecorder;
    const int mHandle;
    uint32_t mEmptyPolls = 0;  // transfers run under the link mutex, one at a time
};

// Stands in for one inner backend, which it references and does not own. The recorder can be
// exchanged or taken away while callers keep using the same wrapper.
class RecordingBackend : public IHidBackend {
  public:
    explicit RecordingBackend(IHidBackend& inner) : mInner(inner) {}

    void setRecorder(std::shared_ptr<Recorder> recorder) {
        std::lock_guard<std::mutex> lock(mMutex);
        mRecorder = std::move(recorder);
    }

    std::vector<HidDeviceInfo> enumerate(uint16_t vendorId, uint16_t productId) override {
        std::vector<HidDeviceInfo> list = mInner.enumerate(vendorId, productId);
        if (auto recorder = current()) {
            Event e;
            e.kind = Kind::Enumerate;
            e.vid = vendorId;
            e.pid = productId;
            e.list = list;
            recorder->push(std::move(e));
        }
        return list;
    }

    std::unique_ptr<IHidDevice> open(const std::string& path) override {
        std::unique_ptr<IHidDevice> dev = mInner.open(path);
        auto recorder = current();
        // A device opened while no recorder is set is returned unwrapped, so a recording started
        // later does not include it.
        if (!recorder) return dev;
        Event e;
        e.kind = Kind::Open;
        e.text = path;
        e.ok = dev != nullptr;
        // A failed open uses up no handle number.
        if (dev) e.handle = recorder->nextHandle();
        e.err = dev ? 0 : errno;
        const int handle = e.handle;
        recorder->push(std::move(e));
        if (!dev) return nullptr;
        return std::make_unique<RecordingDevice>(std::move(dev), recorder, handle);
    }

  private:
    // The caller gets its own share, so the Recorder outlives the call even if setRecorder
    // replaces it meanwhile. The mutex covers just the pointer, not the inner backend's calls.
    std::shared_ptr<Recorder> current() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRecorder;
    }
    IHidBackend& mInner;
    std::mutex mMutex;
    std::shared_ptr<Recorder> mRecorder;
};

// Process-wide, never destroyed: backends and handles may be in use while the process ends.
struct State {
    std::mutex mutex;
    std::shared_ptr<Recorder> recorder;
    std::string failedPath;  // a file that could not be opened is reported once
    // One wrapper for each inner backend, kept once made, so references returned by
    // recordingBackendFor stay valid.
    std::map<IHidBackend*, std::unique_ptr<RecordingBackend>> wrappers;
};

State& state() {
    static State* s = new State();
    return *s;
}

}  // namespace

// The variable is read on each call, so recording can be switched on or redirected while the
// process runs. If it is unset or empty, or its file cannot be opened, the caller gets the inner
// backend itself and works on without a capture.
IHidBackend& recordingBackendFor(IHidBackend& inner) {
    const char* env = std::getenv(kEnvVariable);
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!env || !*env) {
        s.recorder.reset();
        return inner;
    }
    // An unchanged path continues the running capture; a different one starts a new Recorder with
    // its own header and handle numbers.
    if (!s.recorder || s.recorder->path() != env) {
        s.recorder.reset();
        std::FILE* file = std::fopen(env, "w");
        if (!file) {
            if (s.failedPath != env) {
                LogEnqueueHolder::instance()->logf(kTag, "cannot write the recording file %s", env);
                s.failedPath = env;
            }
            return inner;
        }
        // After a success, a later failure on the same path is logged again.
        s.failedPath.clear();
        s.recorder = std::make_shared<Recorder>(env, file);
        LogEnqueueHolder::instance()->logf(kTag, "recording the HID traffic to %s", env);
    }
    // The lookup inserts a null entry for a backend not seen before, which the next line fills.
    auto& wrapper = s.wrappers[&inner];
    if (!wrapper) wrapper = std::make_unique<RecordingBackend>(inner);
    wrapper->setRecorder(s.recorder);
    return *wrapper;
}

void stopRecording() {
    State& s = state();
    std::shared_ptr<Recorder> recorder;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Moved out under the lock but flushed after it, so waiting for the writer does not hold
        // up recordingBackendFor. The local share also keeps the Recorder alive until the flush is
        // done.
        recorder = std::move(s.recorder);
        for (auto& entry : s.wrappers) entry.second->setRecorder(nullptr);
    }
    if (recorder) recorder->flush();
}

}  // namespace zorvel::recording
