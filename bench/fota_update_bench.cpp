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
//        fota_update_bench --waits          (the 1 ms pause and the 4 ms cycle alone)
//        fota_update_bench --parallel [N,N,...] [image-bytes]   (default 1,4,16)
//
//   --parallel: for each N, N processes update a simulated headset each at once, started
//   together once every one has its link open; the aggregate payload rate (all bytes over the
//   span from the first transfer's start to the last one's end) is compared with N times the
//   single device's rate of the N = 1 round of the same run.
//        fota_update_bench --resume [image-bytes]   (cut at 10, 50 and 95 %, then resumed)
//        fota_update_bench --sweep [bytes,bytes,...] (default 64 KiB, 256 KiB, 1, 4, 16 MiB)
//
//   --resume: for each cut, a new device cancels the transfer after that share of the program
//   commands; the resume is timed from startDataTransfer to "APP_INTEGRITY_CHECK_SUCCESS" and
//   its programmed bytes counted, both against the ideal: the bytes the device lacks, at the
//   paced rate (768 bytes per 14 reports of 1 ms), plus the flow's fixed 2 s.
//   --sweep: one erased-partition update per size, in increasing order, in this process: the
//   transfer phase, the CPU time of the update and the peak resident memory of the process
//   (simulated device included) after it.
//        fota_update_bench [image-bytes] --record FILE
//   --record FILE records the HID traffic of both runs (as ZORVEL_HID_RECORD=FILE does), to
//   measure what recording costs.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ZorvelHidCoreLib.h"
#include "bench/bench_update.h"
#include "bench/parallel_rounds.h"
#include "bench/process_usage.h"
#include "libLinker/common/timing.h"
#include "libLinker/general_host.h"
#include "race/race_wire.h"
#include "race/result_code.h"
#include "sim/sim_registry.h"

namespace bench {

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
    bool cancelled = false;  // the device asked to cancel (a cut transfer)
    bool failed = false;
    std::string failure;

    void reset() {
        std::lock_guard<std::mutex> lock(mutex);
        firstWriteCommandMs.reset();
        integrityTaskMs.reset();
        firstWriteAt.reset();
        integrityAt.reset();
        readyMs.reset();
        cancelled = false;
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
        if (code == MsgId::DEVICE_CANCEL) gEvents.cancelled = true;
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

// The bytes of imageBytes, a piece at a time.
struct ImageStream {
    uint32_t x = 0x12345678;
    void fill(uint8_t* out, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            x = x * 1664525u + 1013904223u;
            out[i] = static_cast<uint8_t>(x >> 24);
        }
    }
};

std::vector<uint8_t> imageBytes(size_t size) {
    std::vector<uint8_t> v(size);
    ImageStream().fill(v.data(), v.size());
    return v;
}

// Output reports a frame takes: the recipient byte rides in every report's header, the rest in
// pieces of the 59 data bytes a report carries.
size_t reportsOf(const SimFrame& f) {
    if (f.factoryReset) return 1;
    const size_t data = f.raw.empty() ? 0 : f.raw.size() - 1;
    return (data + race::kHidMtu - 1) / race::kHidMtu;
}

// A new file name in the temporary directory.
std::string benchFilePath() {
    return (std::filesystem::temp_directory_path() /
            ("zorvel_bench_" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
        .string();
}

std::string writeImageFile(const std::vector<uint8_t>& image) {
    const std::string file = benchFilePath();
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
    return out ? file : std::string();
}

// The file of imageBytes(size), written without holding the image: the sweep's peak memory is the
// update's and the device's, not the benchmark's own copy.
std::string writeImageFile(size_t size) {
    const std::string file = benchFilePath();
    std::ofstream out(file, std::ios::binary);
    ImageStream stream;
    std::vector<uint8_t> piece(64 * 1024);
    for (size_t done = 0; done < size; done += piece.size()) {
        const size_t n = std::min(piece.size(), size - done);
        stream.fill(piece.data(), n);
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
    }
    return out ? file : std::string();
}

// Whether the device's partition holds imageBytes(size) from its start, read a piece at a time.
bool flashHoldsImage(SimDevice& device, size_t size) {
    const uint32_t start = device.config().agent.partition.address;
    ImageStream stream;
    std::vector<uint8_t> piece(64 * 1024);
    for (size_t done = 0; done < size; done += piece.size()) {
        const size_t n = std::min(piece.size(), size - done);
        stream.fill(piece.data(), n);
        const std::vector<uint8_t> held = device.readFlash(
            SimRole::Agent, static_cast<uint32_t>(start + done), static_cast<uint32_t>(n));
        if (held.size() != n || !std::equal(held.begin(), held.end(), piece.begin())) return false;
    }
    return true;
}

// Opens a link to a new simulated headset of this process, with the callbacks registered.
std::shared_ptr<SimDevice> openBenchDevice(const std::string& devicePath,
                                           const std::string& imagePath, size_t imageBytes) {
    SimDeviceConfig config = SimDeviceConfig::defaults(SimModel::Headset);
    config.answerDelayMs = 0;
    if (imageBytes > 0) {
        // Room for the image and the partition's last page, which no image may use.
        const uint64_t pages = (imageBytes + 4095) / 4096 + 1;
        const uint64_t length = std::max<uint64_t>(pages * 4096, config.agent.partition.length);
        config.agent.partition.length = static_cast<uint32_t>(length);
        config.flashSize = std::max<uint32_t>(
            config.flashSize, static_cast<uint32_t>(config.agent.partition.address + length));
    }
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

// The transfer of run 1 on the device openBenchDevice opened: its start and end on the system's
// monotonic clock, comparable across processes.
TransferWindow runTransfer() {
    TransferWindow window;
    startDataTransfer();
    if (!waitFor([] { return gEvents.readyMs.has_value(); }, 600)) return window;
    std::lock_guard<std::mutex> lock(gEvents.mutex);
    window.ok = gEvents.firstWriteAt && gEvents.integrityAt;
    if (window.ok) {
        window.startNs = gEvents.firstWriteAt->time_since_epoch().count();
        window.endNs = gEvents.integrityAt->time_since_epoch().count();
    }
    return window;
}

}  // namespace bench

namespace bench {

// The paced rate of the program commands: three 256-byte chunks in 14 reports of 1 ms.
constexpr double kPacedBytesPerMs = 768.0 / 14.0;
// The flow's own fixed waits in a run (1 s in each of the two state handlings).
constexpr double kFixedFlowMs = 2000;

// Opens a new simulated headset under path for one round (a link per process: the previous
// one is closed first).
std::shared_ptr<SimDevice> openRound(const std::string& path, const std::string& imagePath,
                                     size_t imageBytes = 0) {
    {
        std::lock_guard<std::mutex> lock(gEvents.mutex);
        gEvents.categoryAnswered = false;
    }
    gEvents.reset();
    return openBenchDevice(path, imagePath, imageBytes);
}

// Image bytes of the partition that the device does not hold yet, in whole chunks.
size_t missingBytes(SimDevice& device, const std::vector<uint8_t>& image) {
    const uint32_t start = device.config().agent.partition.address;
    const std::vector<uint8_t> held =
        device.readFlash(SimRole::Agent, start, static_cast<uint32_t>(image.size()));
    size_t missing = 0;
    for (size_t at = 0; at < image.size(); at += race::kChunkDataSize) {
        const size_t n = std::min<size_t>(race::kChunkDataSize, image.size() - at);
        if (held.size() < at + n || !std::equal(image.begin() + static_cast<std::ptrdiff_t>(at),
                                                image.begin() + static_cast<std::ptrdiff_t>(at + n),
                                                held.begin() + static_cast<std::ptrdiff_t>(at)))
            missing += race::kChunkDataSize;
    }
    return missing;
}

// Chunks carried by the program frames the device received since the last reset.
std::atomic<uint64_t> gProgrammedChunks{0};
void countProgrammedChunks(const SimFrame& f) {
    if (f.cmdId == race::kIdPageProgram && f.raceType == race::kTypeCommand && f.payload.size() > 1)
        gProgrammedChunks += f.payload[1];
}

int runResume(size_t imageSize) {
    const std::vector<uint8_t> image = imageBytes(imageSize);
    const std::string imagePath = writeImageFile(image);
    if (imagePath.empty()) return 1;
    const uint64_t pages = (imageSize + 4095) / 4096;
    const uint64_t programs = (pages * 16 + 2) / 3;
    std::printf("image: %zu bytes, %llu program commands for a full write\n", imageSize,
                static_cast<unsigned long long>(programs));
    std::printf("%5s %12s %12s %8s %10s %10s %7s\n", "cut", "missing B", "sent B", "sent/mis",
                "resume ms", "ideal ms", "ratio");
    int round = 0;
    for (const int percent : {10, 50, 95}) {
        const std::string path = "sim:headset?id=bench-resume-" + std::to_string(++round);
        const auto device = openRound(path, imagePath);
        if (!device) return 1;
        SimFaults faults = device->faults();
        faults.cancelAfterPrograms = static_cast<uint32_t>(programs * percent / 100);
        device->setFaults(faults);
        startDataTransfer();
        {
            std::unique_lock<std::mutex> lock(gEvents.mutex);
            if (!gEvents.cond.wait_for(lock, std::chrono::seconds(900),
                                       [] { return gEvents.cancelled; })) {
                std::fprintf(stderr, "the cut at %d %% did not come\n", percent);
                return 1;
            }
        }
        zorvel::timing::sleepMs(1000);  // commands in flight land
        close_1();
        const size_t missing = missingBytes(*device, image);

        // The resume, on a new link to the same device.
        device->setFaults(SimFaults{});
        gEvents.reset();
        {
            std::lock_guard<std::mutex> lock(gEvents.mutex);
            gEvents.categoryAnswered = false;
        }
        if (initialize(0, 0, path.c_str()) != 1) return 1;
        registerUpdateApiResultCallback(&onApi);
        setTargetDevice(0);
        registerUpdateResultCallback(&onUpdate);
        setPingTimerFlag(0);
        if (!waitFor([] { return gEvents.categoryAnswered; }, 30)) return 1;
        setDfuAgentFilepath(imagePath.c_str());
        gProgrammedChunks = 0;
        device->setFrameObserver(&countProgrammedChunks);
        const int64_t begin = zorvel::timing::nowMs();
        startDataTransfer();
        if (!waitFor([] { return gEvents.readyMs.has_value(); }, 900)) {
            std::fprintf(stderr, "the resume after %d %% failed: %s\n", percent,
                         gEvents.failure.c_str());
            return 1;
        }
        const double tookMs = static_cast<double>(*gEvents.readyMs - begin);
        device->setFrameObserver(nullptr);
        const double sent = static_cast<double>(gProgrammedChunks.load()) * race::kChunkDataSize;
        const double idealMs = static_cast<double>(missing) / kPacedBytesPerMs + kFixedFlowMs;
        const bool flashOk = missingBytes(*device, image) == 0;
        std::printf("%4d%% %12zu %12.0f %8.3f %10.0f %10.0f %7.3f%s\n", percent, missing, sent,
                    missing ? sent / static_cast<double>(missing) : 0.0, tookMs, idealMs,
                    tookMs / idealMs, flashOk ? "" : "   FLASH DIFFERS FROM THE IMAGE");
        close_1();
    }
    std::remove(imagePath.c_str());
    return 0;
}

int runSweep(const std::vector<size_t>& sizes) {
    std::printf("%10s %12s %10s %8s %12s %14s\n", "image", "transfer ms", "ratio", "CPU s",
                "peak MiB", "flash = image");
    int round = 0;
    for (const size_t size : sizes) {
        const std::string imagePath = writeImageFile(size);
        if (imagePath.empty()) return 1;
        const std::string path = "sim:headset?id=bench-sweep-" + std::to_string(++round);
        auto device = openRound(path, imagePath, size);
        if (!device) return 1;
        {
            std::lock_guard<std::mutex> lock(gMarksMutex);
            gMarks.clear();
        }
        device->setFrameObserver([](const SimFrame& f) {
            std::lock_guard<std::mutex> lock(gMarksMutex);
            gMarks.push_back({f.timeMs, f.cmdId, reportsOf(f)});
        });
        const double cpuBefore = cpuSeconds();
        const TransferWindow window = runTransfer();
        const double cpu = cpuSeconds() - cpuBefore;
        if (!window.ok) {
            std::fprintf(stderr, "the update of %zu bytes failed: %s\n", size,
                         gEvents.failure.c_str());
            return 1;
        }
        device->setFrameObserver(nullptr);
        int64_t start = 0, end = 0;
        {
            std::lock_guard<std::mutex> lock(gEvents.mutex);
            start = gEvents.firstWriteCommandMs.value_or(0);
            end = gEvents.integrityTaskMs.value_or(0);
        }
        size_t reports = 0;
        {
            std::lock_guard<std::mutex> lock(gMarksMutex);
            for (const FrameMark& f : gMarks) {
                if (f.timeMs >= start && f.timeMs <= end) reports += f.reports;
            }
        }
        const double ms = static_cast<double>(end - start);
        const long peakKiB = peakRssKiB();  // before the check reads the flash back
        const bool flashOk = flashHoldsImage(*device, size);
        close_1();
        char ratio[16];
        std::snprintf(ratio, sizeof ratio, "%.3f",
                      reports ? ms / static_cast<double>(reports) : 0.0);
        std::printf("%10zu %12.0f %10s %8.2f %12.1f %14s\n", size, ms, ratio, cpu,
                    static_cast<double>(peakKiB) / 1024.0, flashOk ? "yes" : "NO");
        // The device and its flash go before the next size.
        device.reset();
        SimRegistry::instance().reset();
        std::remove(imagePath.c_str());
    }
    return 0;
}

}  // namespace bench

// The waits that set the link's pace, alone: the shortest gap a late report waits for, the 1 ms
// pause after an output report and the 4 ms receive cycle, with the timer resolution a host
// holds. A platform that cannot wait less than a millisecond shows it in the first: a paced run
// that fell behind catches up only by waiting less than the pause.
int measureWaits() {
    zorvel::timing::raiseTimerResolution();
    for (const auto& [ms, count] : {std::pair<double, int>{GeneralHost::kMinReportGapMs, 2000},
                                    {GeneralHost::kWritePauseMs, 2000},
                                    {GeneralHost::kRxCycleMs, 500}}) {
        double total = 0, longest = 0;
        for (int i = 0; i < count; ++i) {
            const auto start = std::chrono::steady_clock::now();
            zorvel::timing::sleepMs(ms);
            const double took =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
            total += took;
            longest = std::max(longest, took);
        }
        std::printf("wait %g ms x %d: mean %.3f ms, longest %.3f ms\n", ms, count, total / count,
                    longest);
    }
    zorvel::timing::lowerTimerResolution();
    return 0;
}

int main(int argc, char** argv) {
    using namespace bench;
    if (argc > 1 && std::strcmp(argv[1], "--waits") == 0) return measureWaits();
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
    if (argc > 1 && std::strcmp(argv[1], "--resume") == 0) {
        zorvel::timing::setTimeScale(1.0);
        return runResume(argc > 2 ? std::strtoul(argv[2], nullptr, 0) : 1u << 20);
    }
    if (argc > 1 && std::strcmp(argv[1], "--sweep") == 0) {
        zorvel::timing::setTimeScale(1.0);
        std::vector<size_t> sizes = {64u << 10, 256u << 10, 1u << 20, 4u << 20, 16u << 20};
        if (argc > 2) {
            sizes.clear();
            for (char* p = argv[2]; *p;) {
                sizes.push_back(std::strtoul(p, &p, 0));
                if (*p == ',') ++p;
            }
        }
        return runSweep(sizes);
    }
    size_t imageSize = 1u << 20;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--record") == 0 && i + 1 < argc) {
            static std::string setting;  // putenv keeps the string itself
            setting = std::string("ZORVEL_HID_RECORD=") + argv[++i];
            putenv(&setting[0]);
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
    std::printf("  duration / reports*1ms: %.3f   (target: 1.02 on Linux, 1.15 under Wine)\n",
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
