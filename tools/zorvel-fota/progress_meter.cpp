#include "progress_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "json_writer.h"

namespace zfota {

ProgressMeter::ProgressMeter(Console& console, uint64_t imageBytes)
    : mConsole(console), mImageBytes(imageBytes) {}

std::string ProgressMeter::formatBytes(double bytes) {
    char buf[32];
    if (bytes < 1024)
        std::snprintf(buf, sizeof buf, "%.0f B", bytes);
    else if (bytes < 1024 * 1024)
        std::snprintf(buf, sizeof buf, "%.1f KiB", bytes / 1024);
    else
        std::snprintf(buf, sizeof buf, "%.2f MiB", bytes / (1024 * 1024));
    return buf;
}

std::string ProgressMeter::formatDuration(double seconds) {
    const long s = std::lround(seconds < 0 ? 0 : seconds);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

std::string ProgressMeter::barLine(const std::string& stage, int percent, const std::string& tail,
                                   int columns) {
    // "program  [####....]  44%  51.6 KiB/s  0:01 left", cut to the terminal's width (less one
    // column, so that the cursor never wraps): the tail goes first, then the bar shrinks.
    char head[32];
    std::snprintf(head, sizeof head, "%-8s ", stage.c_str());
    char pct[16];
    std::snprintf(pct, sizeof pct, " %3d%%", percent);
    const int usable = std::max(columns - 1, 8);
    std::string rest = tail.empty() ? "" : "  " + tail;
    int width = usable - static_cast<int>(std::strlen(head) + std::strlen(pct) + 2 + rest.size());
    if (width < 10) {
        rest.clear();
        width = usable - static_cast<int>(std::strlen(head) + std::strlen(pct) + 2);
    }
    width = std::min(width, 30);
    if (width < 4) return std::string(pct + 1).substr(0, static_cast<size_t>(usable));
    const int filled = percent * width / 100;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), '.');
    return std::string(head) + "[" + bar + "]" + pct + rest;
}

void ProgressMeter::update(const std::string& stage, int percent, int64_t nowMs) {
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    const bool newStage = stage != mStage;
    if (newStage) {
        mStage = stage;
        mStageStartMs = nowMs;
        mStageStartPercent = percent;
    }
    const bool changed = newStage || percent != mPercent;
    mPercent = percent;

    // Rate and time left from this stage's own pace; shown once the stage ran for a moment.
    double pctPerSec = 0;
    const double elapsed = static_cast<double>(nowMs - mStageStartMs) / 1000.0;
    if (elapsed >= 0.5 && percent > mStageStartPercent)
        pctPerSec = (percent - mStageStartPercent) / elapsed;
    double bytesPerSec = 0;
    if (pctPerSec > 0 && mStage == "program" && mImageBytes > 0 && mProgramStart < 99)
        bytesPerSec = pctPerSec / (99.0 - mProgramStart) * static_cast<double>(mImageBytes);
    const double remaining = pctPerSec > 0 ? (100 - percent) / pctPerSec : -1;

    if (mConsole.json() && changed) {
        JsonWriter j;
        j.field("type", "progress").field("stage", mStage).field("percent", percent);
        if (bytesPerSec > 0) j.field("bytes_per_s", std::floor(bytesPerSec));
        if (remaining >= 0) j.field("remaining_s", std::ceil(remaining));
        mConsole.emit(j);
    }
    // With --json a terminal on standard error still shows the bar: the JSON is on stdout.
    if (mConsole.json() && !mConsole.barOnTerminal()) return;

    std::string rate = bytesPerSec > 0 ? formatBytes(bytesPerSec) + "/s" : "";
    std::string left = remaining >= 0 ? formatDuration(remaining) + " left" : "";
    if (mConsole.barOnTerminal()) {
        // Redraw on each change, but at most ten times a second.
        if (!changed && nowMs - mLastDrawMs < 100) return;
        mLastDrawMs = nowMs;
        const std::string tail = rate + (!rate.empty() && !left.empty() ? "  " : "") + left;
        mConsole.bar(barLine(mStage, percent, tail, mConsole.terminalColumns()));
        return;
    }
    // Plain lines for logs and pipes: each stage change and every tenth of the way.
    if (!newStage && percent < mLastLinePercent + 10 && percent != 100) return;
    if (!newStage && percent == mLastLinePercent) return;
    mLastLinePercent = percent;
    std::string line = "progress: " + mStage + " " + std::to_string(percent) + "%";
    if (!rate.empty() || !left.empty()) {
        line += " (";
        line += rate;
        if (!rate.empty() && !left.empty()) line += ", ";
        line += left;
        line += ")";
    }
    mConsole.note(line);
}

void ProgressMeter::finish() { mConsole.endBar(); }

}  // namespace zfota
