// The parallel rounds of the benchmark: one process per device (fork), started together.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ZorvelHidCoreLib.h"
#include "bench/bench_update.h"
#include "bench/parallel_rounds.h"
#include "libLinker/common/timing.h"

namespace bench {

namespace {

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
    // The ready byte goes out as 0 when the open failed, so the parent learns of it instead of
    // waiting. The read then blocks until the go byte; if the pipe is closed without one, it
    // returns 0 and the worker ends.
    if (write(readyFd, &byte, 1) != 1 || !device || read(goFd, &byte, 1) != 1) _exit(1);
    const TransferWindow window = runTransfer();
    figures.ok = window.ok;
    figures.startNs = window.startNs;
    figures.endNs = window.endNs;
    if (write(readyFd, &figures, sizeof figures) != sizeof figures) _exit(1);
    // _exit leaves alone the stdio buffers copied by fork, so table lines still pending in the
    // parent are not printed again.
    _exit(figures.ok ? 0 : 1);
}

// Counts only children already waited for, so a reading taken after the waitpid loop covers the
// whole round.
double childCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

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
    // Rate of one device, from the N = 1 round; if the list starts with another N, that round's
    // rate per device stands in until then.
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
            // Closed before the next fork, so no later worker inherits this write end: a worker
            // that dies gives end of file here, not a read that blocks.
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
        // Go bytes are sent only once every worker has reported ready, so a slow opening does not
        // stagger the transfers. After a failure the remaining pipes are closed without a byte.
        for (int fd : gos) {
            const char go = 1;
            if (!allReady || write(fd, &go, 1) != 1) allReady = false;
            close(fd);
        }
        int64_t first = INT64_MAX, last = 0;
        bool allOk = allReady;
        // Blocks until each worker has finished. A failed one leaves zeros in first, but the allOk
        // check returns before the span is used.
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
        // Bytes per millisecond equal KB/s of 1000 bytes: 4 workers with 1048576 bytes each over
        // 20000 ms give 209.7; with single at 54 the ratio is 209.7 / 216 = 0.971.
        const double aggregate = static_cast<double>(image.size()) * n / spanMs;  // KB/s
        if (n == 1 || single == 0) single = aggregate / n;
        std::printf("%4d  %12.0f  %14.1f  %12.1f  %13.3f  %9.2f s\n", n, spanMs, aggregate,
                    single * n, aggregate / (single * n), (childCpuSeconds() - cpuBefore) / n);
    }
    std::remove(imagePath.c_str());
    return 0;
}

}  // namespace bench
