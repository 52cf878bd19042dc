#pragma once
// Where the tool's output goes. Human mode: results on stdout, progress and diagnostics on stderr.
// JSON mode: exactly one JSON object per line on stdout and nothing else there; the one-line
// failure message still goes to stderr. Library log lines (-v) may arrive from any thread, so
// every write takes one lock, and a progress bar on the terminal is cleared before other text.

#include <functional>
#include <mutex>
#include <string>

namespace zfota {

class JsonWriter;

class Console {
  public:
    Console(bool json, bool verbose);

    bool json() const { return mJson; }
    bool verbose() const { return mVerbose; }
    // True when progress is drawn as a bar that rewrites one terminal line (standard error is a
    // terminal; in JSON mode too, since JSON goes to standard output).
    bool barOnTerminal() const { return mBar; }
    // Columns of the terminal on standard error (80 when it does not say).
    int terminalColumns() const;
    // A write of results to standard output failed (full disk, closed pipe): the errno, or 0.
    int outputError() const { return mOutputErrno; }

    // A result line for people (ignored in JSON mode).
    void line(const std::string& text);
    // A JSON object line (ignored in human mode). Phase objects also reach the phase observer.
    void emit(const JsonWriter& object);
    // A JSON object line already serialised, without its newline (ignored in human mode).
    void emitJson(const std::string& object);
    void setPhaseObserver(std::function<void(const std::string&)> observer) {
        mPhaseObserver = std::move(observer);
    }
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

    std::mutex mMutex;
    int mOutputErrno = 0;
    std::function<void(const std::string&)> mPhaseObserver;
    bool mJson;
    bool mVerbose;
    bool mBar;
    bool mBarShown = false;
    std::string mLastBar;
};

}  // namespace zfota
