// Times a complete single-device update of a 1 MiB image against the simulated headset, at the
// shipped pace (time scale 1), through the exported C API.
//
//   Run 1: erased partition, no device delay. Transfer phase = from the first erase or program
//          command leaving the host to the answer of the last program command.
//   Run 2: the same update on the now complete device (its state set back so that the chain
//          runs and finds nothing to write), from startDataTransfer to
//          "APP_INTEGRITY_CHECK_SUCCESS".
//
// Usage: fota_update_bench [image-bytes]   (default 1048576)
//        fota_update_bench --parallel [N,N,...] [image-bytes]   (default 1,4,16)
//
//   --parallel: for each N, N processes update a simulated headset each at once, started
//   together once every one has its link open; the aggregate payload rate (all bytes over the
//   span from the first transfer's start to the last one's end) is compared with N times the
//   single device's rate of the N = 1 round of the same run.
//        fota_update_bench [image-bytes] --record FILE
//   --record FILE records the HID traffic of both runs (as ZORVEL_HID_RECORD=FILE does), to
//   measure what recording costs.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ZorvelHidCoreLib.h"
#include "libLinker/common/timing.h"
#include "race/race_wire.h"
#include "sdk/result_code.h"
#include "sim/sim_registry.h"

namespace {

// What the update-result callback saw, with the library clock of each report.
struct Events {
    std::mutex mutex;
    std::condition_variable cond;
    std::optional<int64_t> firstWriteCommandMs;  // "start command" of the first erase/program
    std::optional<int64_t> integrityTaskMs;      // "start task CheckIntegrityTask"
    std::optional<int64_t> readyMs;              // "APP_INTEGRITY_CHECK_SUCCESS"
    // The same two moments on the system-wide monotonic clock, comparable across processes.
    std::optional<std::chrono::steady_clock::time_point> firstWriteAt, integrityAt;
    bool categoryAnswered = false;
    bool failed = false;
    std::string failure;

    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        firstWriteCommandMs.reset();
        integrityTaskMs.reset();
        firstWriteAt.reset();
        integrityAt.reset();
        readyMs.reset();
        failed = false;
        failure.clear();
    }
};

Events gEvents;

// Frames the device received, reduced to what the figures need (no copy of their bytes).
struct FrameMark {
    int64_t timeMs;
    uint16_t cmdId;
    size_t reports;
};
std::mutex gMarksMutex;
std::vector<FrameMark> gMarks;

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void onUpdate(int32_t status, int32_t code, const char* text) {
    const int64_t now = zorvel::timing::nowMs();
    {
        std::lock_guard<std::mutex> lock(gEvents.mutex);
        if (code == MsgId::NOTIFY && !gEvents.firstWriteCommandMs &&
            (startsWith(text, "start command PARTITION_ERASE_STORAGE_") ||
             startsWith(text, "start command STORAGE_PAGE_PROGRAM_"))) {
            gEvents.firstWriteCommandMs = now;
            gEvents.firstWriteAt = std::chrono::steady_clock::now();
        }
        if (code == MsgId::NOTIFY && std::strcmp(text, "start task CheckIntegrityTask") == 0) {
            gEvents.integrityTaskMs = now;
            gEvents.integrityAt = std::chrono::steady_clock::now();
        }
        if (code == MsgId::FOTA_STATE_10010 && status == StatusCode::STATUS_REBOOT)
            gEvents.readyMs = now;
        if (status == StatusCode::STATUS_TIMEOUT || status == StatusCode::STATUS_FAIL ||
            status == StatusCode::STATUS_CANCEL || status == StatusCode::STATUS_DISCONNECTED) {
            gEvents.failed = true;
            gEvents.failure = text;
        }
    }
    gEvents.cond.notify_all();
}

void onApi(Result result) {
    if (result.code != MsgId::PRODUCT_CATEGORY) return;
    {
        std::lock_guard<std::mutex> lock(gEvents.mutex);
        gEvents.categoryAnswered = true;
    }
    gEvents.cond.notify_all();
}

template <class Pred>
bool waitFor(Pred pred, int seconds) {
    std::unique_lock<std::mutex> lock(gEvents.mutex);
    return gEvents.cond.wait_for(lock, std::chrono::seconds(seconds), [&] {
        return pred() || gEvents.failed;
    }) && !gEvents.failed;
}

std::vector<uint8_t> imageBytes(size_t size) {
    std::vector<uint8_t> v(size);
    uint32_t x = 0x12345678;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peakRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// Output reports a frame takes: the recipient byte rides in every report's header, the rest in
// pieces of the 59 data bytes a report carries.
size_t reportsOf(const SimFrame& f) {
    if (f.factoryReset) return 1;
    const size_t data = f.raw.empty() ? 0 : f.raw.size() - 1;
    return (data + race::kHidMtu - 1) / race::kHidMtu;
}

std::string writeImageFile(const std::vector<uint8_t>& image) {
    char path[] = "/tmp/zorvel_bench_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    const bool ok = write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
    close(fd);
    return ok ? path : std::string();
}

// Opens a link to a new simulated headset of this process, with the callbacks registered.
std::shared_ptr<SimDevice> openBenchDevice(const std::string& devicePath,
                                           const std::string& imagePath) {
    SimDeviceConfig config = SimDeviceConfig::defaults(SimModel::Headset);
    config.answerDelayMs = 0;
    auto device = SimRegistry::instance().create(config, devicePath);
    if (!device || initialize(0, 0, devicePath.c_str()) != 1) return nullptr;
    registerUpdateApiResultCallback(&onApi);
    setTargetDevice(0);
    registerUpdateResultCallback(&onUpdate);
    setPingTimerFlag(0);  // nothing waits for a commit here
    if (!waitFor([] { return gEvents.categoryAnswered; }, 30)) return nullptr;
    setDfuAgentFilepath(imagePath.c_str());
    return device;
}

// What one worker of a parallel round sends back.
struct WorkerFigures {
    int64_t startNs = 0;  // steady clock
    int64_t endNs = 0;
    int ok = 0;
};

// A worker: opens its device, says it is ready, waits for the go, runs the transfer.
[[noreturn]] void parallelWorker(int index, const std::string& imagePath, int readyFd, int goFd) {
    zorvel::timing::setTimeScale(1.0);
    WorkerFigures figures;
    const auto device = openBenchDevice("sim:headset?id=bench-" + std::to_string(index), imagePath);
    char byte = device ? 1 : 0;
    if (write(readyFd, &byte, 1) != 1 || !device || read(goFd, &byte, 1) != 1) _exit(1);
    startDataTransfer();
    if (waitFor([] { return gEvents.readyMs.has_value(); }, 600)) {
        std::lock_guard<std::mutex> lock(gEvents.mutex);
        figures.ok = gEvents.firstWriteAt && gEvents.integrityAt;
        if (figures.ok) {
            figures.startNs = gEvents.firstWriteAt->time_since_epoch().count();
            figures.endNs = gEvents.integrityAt->time_since_epoch().count();
        }
    }
    if (write(readyFd, &figures, sizeof figures) != sizeof figures) _exit(1);
    _exit(figures.ok ? 0 : 1);
}

double childCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int runParallel(const std::vector<int>& counts, size_t imageSize) {
    const std::vector<uint8_t> image = imageBytes(imageSize);
    const std::string imagePath = writeImageFile(image);
    if (imagePath.empty()) {
        std::fprintf(stderr, "cannot write the image file\n");
        return 1;
    }
    std::printf("image: %zu bytes; each device in its own process, started together\n",
                image.size());
    std::printf("%4s  %12s  %14s  %12s  %13s  %10s\n", "N", "span (ms)", "aggregate KB/s",
                "N x single", "ratio", "CPU/device");
    double single = 0;
    for (const int n : counts) {
        std::vector<pid_t> pids;
        std::vector<int> results, gos;
        const double cpuBefore = childCpuSeconds();
        for (int i = 0; i < n; ++i) {
            int ready[2], go[2];
            if (pipe(ready) != 0 || pipe(go) != 0) return 1;
            const pid_t pid = fork();
            if (pid == 0) {
                close(ready[0]);
                close(go[1]);
                parallelWorker(i, imagePath, ready[1], go[0]);
            }
            close(ready[1]);
            close(go[0]);
            pids.push_back(pid);
            results.push_back(ready[0]);
            gos.push_back(go[1]);
        }
        bool allReady = true;
        for (int fd : results) {
            char byte = 0;
            allReady = allReady && read(fd, &byte, 1) == 1 && byte == 1;
        }
        for (int fd : gos) {
            const char go = 1;
            if (!allReady || write(fd, &go, 1) != 1) allReady = false;
            close(fd);
        }
        int64_t first = INT64_MAX, last = 0;
        bool allOk = allReady;
        for (int fd : results) {
            WorkerFigures f;
            allOk = allOk && read(fd, &f, sizeof f) == sizeof f && f.ok;
            first = std::min(first, f.startNs);
            last = std::max(last, f.endNs);
            close(fd);
        }
        for (pid_t pid : pids) {
            int status = 0;
            waitpid(pid, &status, 0);
            allOk = allOk && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        if (!allOk) {
            std::fprintf(stderr, "a worker of the round N = %d failed\n", n);
            return 1;
        }
        const double spanMs = static_cast<double>(last - first) / 1e6;
        const double aggregate = static_cast<double>(image.size()) * n / spanMs;  // KB/s
        if (n == 1 || single == 0) single = aggregate / n;
        std::printf("%4d  %12.0f  %14.1f  %12.1f  %13.3f  %9.2f s\n", n, spanMs, aggregate,
                    single * n, aggregate / (single * n), (childCpuSeconds() - cpuBefore) / n);
    }
    std::remove(imagePath.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--parallel") == 0) {
        std::vector<int> counts = {1, 4, 16};
        int next = 2;
        if (argc > next && std::strchr(argv[next], ',') != nullptr) {
            counts.clear();
            for (char* p = argv[next]; *p;) {
                counts.push_back(static_cast<int>(std::strtol(p, &p, 10)));
                if (*p == ',') ++p;
            }
            ++next;
        }
        const size_t size = argc > next ? std::strtoul(argv[next], nullptr, 0) : 1u << 20;
        return runParallel(counts, size);
    }
    size_t imageSize = 1u << 20;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--record") == 0 && i + 1 < argc) {
            ::setenv("ZORVEL_HID_RECORD", argv[++i], 1);
        } else {
            imageSize = std::strtoul(argv[i], nullptr, 0);
        }
    }
    if (const char* record = std::getenv("ZORVEL_HID_RECORD"))
        std::printf("recording the HID traffic to %s\n", record);
    zorvel::timing::setTimeScale(1.0);

    const std::vector<uint8_t> image = imageBytes(imageSize);
    const std::string imagePath = writeImageFile(image);
    if (imagePath.empty()) {
        std::fprintf(stderr, "cannot write the image file\n");
        return 1;
    }
    const auto device = openBenchDevice("sim:headset?id=bench", imagePath);
    if (!device) {
        std::fprintf(stderr, "cannot open the simulated headset\n");
        return 1;
    }
    const SimDeviceConfig& config = device->config();
    gMarks.reserve(4096);
    device->setFrameObserver([](const SimFrame& f) {
        std::lock_guard<std::mutex> lock(gMarksMutex);
        gMarks.push_back({f.timeMs, f.cmdId, reportsOf(f)});
    });

    // Run 1: erased partition.
    const double cpuBefore = cpuSeconds();
    device->clearFrames();
    startDataTransfer();
    if (!waitFor([] { return gEvents.readyMs.has_value(); }, 600)) {
        std::fprintf(stderr, "run 1 failed: %s\n", gEvents.failure.c_str());
        return 1;
    }
    int64_t start = 0, end = 0;
    {
        std::lock_guard<std::mutex> lock(gEvents.mutex);
        start = gEvents.firstWriteCommandMs.value_or(0);
        end = gEvents.integrityTaskMs.value_or(0);
    }
    size_t reports = 0, programs = 0, erases = 0;
    {
        std::lock_guard<std::mutex> lock(gMarksMutex);
        for (const FrameMark& f : gMarks) {
            if (f.timeMs < start || f.timeMs > end) continue;
            reports += f.reports;
            if (f.cmdId == race::kIdPageProgram) ++programs;
            if (f.cmdId == race::kIdPartitionErase) ++erases;
        }
    }
    const double durationMs = static_cast<double>(end - start);
    const bool flashOk = device->readFlash(SimRole::Agent, config.agent.partition.address,
                                           static_cast<uint32_t>(image.size())) == image;

    std::printf("image: %zu bytes\n", image.size());
    std::printf(
        "run 1 (erased partition): %zu program and %zu erase commands; flash equals image: %s\n",
        programs, erases, flashOk ? "yes" : "NO");
    std::printf("  transfer phase:        %.0f ms\n", durationMs);
    std::printf("  output reports:        %zu\n", reports);
    std::printf("  duration / reports*1ms: %.3f   (target < 1.10)\n",
                reports ? durationMs / static_cast<double>(reports) : 0.0);
    std::printf("  payload rate:          %.1f KB/s (1 KB = 1000 bytes; ceiling ~54.9)\n",
                durationMs > 0 ? static_cast<double>(image.size()) / durationMs : 0.0);

    // Run 2: the image is complete; the chain examines the partition and writes nothing.
    device->setFotaState(SimRole::Agent, 0xFFFF);
    gEvents.reset();
    device->clearFrames();
    const int64_t run2Start = zorvel::timing::nowMs();
    startDataTransfer();
    if (!waitFor([] { return gEvents.readyMs.has_value(); }, 60)) {
        std::fprintf(stderr, "run 2 failed: %s\n", gEvents.failure.c_str());
        return 1;
    }
    const int64_t run2Ms = *gEvents.readyMs - run2Start;
    std::printf("run 2 (complete device): %zu erase, %zu program commands\n",
                device->countFrames(race::kIdPartitionErase),
                device->countFrames(race::kIdPageProgram));
    std::printf("  startDataTransfer -> APP_INTEGRITY_CHECK_SUCCESS: %lld ms   (target < 3000)\n",
                static_cast<long long>(run2Ms));

    const double cpu = cpuSeconds() - cpuBefore;
    const long peakKiB = peakRssKiB();
    const double limitMiB = 4.0 * static_cast<double>(image.size()) / (1 << 20) + 16.0;
    std::printf(
        "process: CPU time %.2f s (both runs), peak memory %.1f MiB   (target < %.1f MiB)\n", cpu,
        static_cast<double>(peakKiB) / 1024.0, limitMiB);

    close_1();
    std::remove(imagePath.c_str());
    return 0;
}
