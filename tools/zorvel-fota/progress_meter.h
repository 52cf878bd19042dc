#pragma once
// Turns the library's progress figures (an overall percent, with the stage read from the log)
// into a terminal bar, plain progress lines, or JSON progress events, with rate and time left.

#include <cstdint>
#include <string>

namespace zfota {

class Console;

class ProgressMeter {
  public:
    ProgressMeter(Console& console, uint64_t imageBytes);

    // The percent at which the program stage begins for a full write (the erase share); used to
    // turn percent into bytes for the rate.
    void setProgramStart(int percent) { mProgramStart = percent; }
    void update(const std::string& stage, int percent, int64_t nowMs);
    // Closes the bar line (the next output starts on a fresh line).
    void finish();

    bool started() const { return mPercent >= 0; }
    int percent() const { return mPercent < 0 ? 0 : mPercent; }
    const std::string& stage() const { return mStage; }

    static std::string formatBytes(double bytes);
    // One bar line of at most columns - 1 characters: stage, bar, percent, then tail if it fits.
    static std::string barLine(const std::string& stage, int percent, const std::string& tail,
                               int columns);
    static std::string formatDuration(double seconds);

  private:
    Console& mConsole;
    uint64_t mImageBytes;
    int mProgramStart = 0;
    std::string mStage;
    int mPercent = -1;
    int mLastLinePercent = -100;
    int64_t mStageStartMs = 0;
    int mStageStartPercent = 0;
    int64_t mLastDrawMs = 0;
};

}  // namespace zfota
