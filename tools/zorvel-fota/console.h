#pragma once
// Where the tool's output goes. Human mode: results on stdout, progress and diagnostics on stderr.
// JSON mode: exactly one JSON object per line on stdout and nothing else there; the one-line
// failure message still goes to stderr. Library log lines (-v) may arrive from any thread, so
// every write takes one lock, and a progress bar on the terminal is cleared before other text.

#include <mutex>
#include <string>

namespace zfota {

class JsonWriter;

class Console {
  public:
    Console(bool json, bool verbose);

    // Keeps standard output for the tool alone: the tool writes to a duplicate of it, and the
    // process's descriptor 1 is pointed at standard error (showLibraryOutput) or /dev/null, so
    // that diagnostics the library prints itself never mix with results or JSON lines. Call
    // before the library is used.
    static void claimStandardOutput(bool showLibraryOutput);

    bool json() const { return mJson; }
    bool verbose() const { return mVerbose; }
    // True when progress is drawn as a bar that rewrites one terminal line.
    bool barOnTerminal() const { return mBar; }

    // A result line for people (ignored in JSON mode).
    void line(const std::string& text);
    // A JSON object line (ignored in human mode).
    void emit(const JsonWriter& object);
    // A JSON object line already serialised (ignored in human mode).
    void emitRaw(const std::string& objectLine);
    // A progress or status note for people, on stderr (ignored in JSON mode).
    void note(const std::string& text);
    // The one-line failure message: "zorvel-fota: error: " + text, always on stderr.
    void error(const std::string& text);
    void warning(const std::string& text);
    // A library log line for -v, on stderr.
    void logLine(const std::string& text);
    // Redraws the progress bar (terminal) with text.
    void bar(const std::string& text);
    // Ends the bar's line so that the next output starts on a fresh line.
    void endBar();

  private:
    // Writes one line on standard error, above the progress bar, and redraws the bar.
    void lineAboveBarLocked(const std::string& line);
    void clearBarLocked();
    void writeLocked(int fd, const std::string& text);

    static int sOutFd;

    std::mutex mMutex;
    bool mJson;
    bool mVerbose;
    bool mBar;
    bool mBarShown = false;
    std::string mLastBar;
};

}  // namespace zfota
