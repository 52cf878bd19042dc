#include "multi_update.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "command_result.h"
#include "console.h"
#include "device_inventory.h"
#include "exit_code.h"
#include "tool_platform.h"
#include "worker_process.h"

namespace zfota {

namespace {

using Clock = std::chrono::steady_clock;

// One device of the run and what its worker reported so far.
struct Job {
    int index = 0;  // from 1, in the order the devices were chosen
    std::string path;
    std::string serial;
    std::string label;  // how lines and the table name the device
    // Null until startWorkers() creates it, so code that walks the jobs tests it before use.
    std::unique_ptr<WorkerProcess> worker;
    bool started = false;
    bool done = false;
    // Set just before the worker is launched; finish() subtracts it to get the seconds, also for a
    // launch that fails.
    Clock::time_point startedAt{};
    double seconds = 0;
    std::string stage = "waiting";
    // -1 means no percentage is known, and the panel then leaves it out. The same holds for a
    // negative remainingSeconds and for a bytesPerSecond of 0.
    int percent = -1;
    double bytesPerSecond = 0;
    double remainingSeconds = -1;
    // Together with lastPlainStage, the last progress step printed as a plain line; handleLine()
    // compares against both to hold back repeats.
    int lastPlainTenth = -1;
    std::string lastPlainStage;
    std::string versionBefore;
    std::string versionAfter;
    bool committed = false;
    // Holds a real status only once done is true; until then it stays -1.
    int exitStatus = -1;
    std::string message;  // failure reason
    std::string lastErrorLine;
};

// The mask keeps the result at four digits, which fits the buffer: 0x1a gives "001a".
std::string hex4(unsigned v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v & 0xFFFF);
    return buf;
}

std::string duration(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f s", seconds);
    return buf;
}

// Returns exactly width characters, so columns line up. With width 6, "abc" is padded with three
// spaces and "abcdefgh" becomes "abc...". Below width 4 there is no room for a character plus the
// dots, so the text is simply cut.
std::string fit(const std::string& text, size_t width) {
    if (text.size() <= width) return text + std::string(width - text.size(), ' ');
    if (width < 4) return text.substr(0, width);
    return text.substr(0, width - 3) + "...";
}

// The done test comes first because exitStatus means nothing before the worker has ended. For a
// failure the worker's own message wins, and the name of the exit code is the fallback when there
// is none.
std::string verdictOf(const Job& j, bool noCommit) {
    if (!j.done) return j.started ? "stopped" : "not started";
    if (j.exitStatus == 0) return noCommit ? "verified, not committed" : "committed";
    return j.message.empty() ? exitCodeName(static_cast<ExitCode>(j.exitStatus)) : j.message;
}

// The worker's command line: the same update of one device, as JSON lines.
std::vector<std::string> workerArguments(const std::string& self, const CommonOptions& c,
                                         const UpdateOptions& u, const MultiUpdateOptions& m,
                                         const Job& job) {
    std::vector<std::string> a = {self,     "update",   absolutePath(u.image),
                                  "--json", "--device", job.path};
    if (!u.partnerImage.empty())
        a.insert(a.end(), {"--partner-image", absolutePath(u.partnerImage)});
    if (!u.mode.empty()) a.insert(a.end(), {"--mode", u.mode});
    if (u.batteryThreshold)
        a.insert(a.end(), {"--battery-threshold", std::to_string(*u.batteryThreshold)});
    if (u.noPing) a.push_back("--no-ping");
    if (u.noCommit) a.push_back("--no-commit");
    if (!c.target.empty()) a.insert(a.end(), {"--target", c.target});
    if (c.connectedDeviceType)
        a.insert(a.end(), {"--connected-device-type", std::to_string(*c.connectedDeviceType)});
    if (c.vid) a.insert(a.end(), {"--vid", hex4(*c.vid)});
    if (c.pid) a.insert(a.end(), {"--pid", hex4(*c.pid)});
    if (c.timeoutSeconds > 0) a.insert(a.end(), {"--timeout", std::to_string(c.timeoutSeconds)});
    if (!c.logPath.empty()) a.insert(a.end(), {"--log", absolutePath(c.logPath)});
    // One report line per device in the same file; one capture file per device.
    if (!c.reportPath.empty()) a.insert(a.end(), {"--report", absolutePath(c.reportPath)});
    // --history reaches the workers through the environment (run()): a URL may hold a password.
    if (c.noHistory) a.push_back("--no-history");
    if (!m.recordPath.empty())
        a.insert(a.end(),
                 {"--record", absolutePath(m.recordPath) + "." + std::to_string(job.index)});
    return a;
}

class MultiUpdate {
  public:
    MultiUpdate(const CommonOptions& c, const UpdateOptions& u, const MultiUpdateOptions& m,
                Console& console)
        : mCommon(c), mUpdate(u), mMulti(m), mConsole(console) {
        // The panel moves the cursor with escape sequences, so it is used only when stderr is a
        // terminal and the output is not JSON.
        mPanel = !console.json() && stderrIsTerminal();
    }

    int run();

  private:
    std::optional<Failure> chooseDevices();
    void startWorkers();
    void takeOutput(Job& job);
    void handleLine(Job& job, const std::string& line);
    void finish(Job& job, int status);
    void plain(const Job& job, const std::string& text);
    void drawPanel(bool force);
    void summary(int worst);
    int worstStatus() const;
    bool checkSignals();

    const CommonOptions& mCommon;
    const UpdateOptions& mUpdate;
    const MultiUpdateOptions& mMulti;
    Console& mConsole;
    std::string mSelf;
    std::deque<Job> mJobs;
    bool mPanel = false;
    size_t mPanelLines = 0;
    Clock::time_point mLastDraw{};
    int mStops = 0;       // stop signals received
    int mStopStatus = 0;  // 130 or 143: how the first stop request asked
    bool mHistoryWarned = false;
};

// Builds the job list from the explicit paths, then the serial numbers, then the whole inventory.
// Returns a failure if the inventory cannot be read, a serial number matches no interface or
// several, or no job results; run() then ends before any worker is started.
std::optional<Failure> MultiUpdate::chooseDevices() {
    std::set<std::string> paths;
    const auto add = [&](const std::string& path, const std::string& serial) {
        // A path chosen twice, for example by path and again by serial number, yields one job, so
        // two workers never update the same path. The first choice fixes its index.
        if (!paths.insert(path).second) return;
        Job j;
        j.index = static_cast<int>(mJobs.size()) + 1;
        j.path = path;
        j.serial = serial;
        mJobs.push_back(std::move(j));
    };
    std::vector<AttachedDevice> attached;
    // The inventory is read only when a serial number or all devices were asked for. With paths
    // alone the list stays empty, the serial numbers stay unknown, and the jobs are labelled by
    // path.
    if (mMulti.all || !mMulti.serials.empty()) {
        std::string why;
        if (!attachedDevices(false, mCommon.vid, mCommon.pid, mMulti.simTray, attached, why))
            return Failure{mMulti.simTray.empty() ? ExitCode::Failure : ExitCode::BadInput, why};
    }
    for (const std::string& d : mMulti.devices) {
        std::string serial;
        for (const AttachedDevice& a : attached)
            if (a.path == d) serial = a.serial;
        add(d, serial);
    }
    for (const std::string& s : mMulti.serials) {
        std::vector<const AttachedDevice*> found;
        for (const AttachedDevice& a : attached)
            if (a.serial == s) found.push_back(&a);
        if (found.empty())
            return Failure{ExitCode::DeviceNotFound, "no product interface with serial number '" +
                                                         s +
                                                         "' is attached (see `zorvel-fota list`)"};
        if (found.size() > 1)
            return Failure{ExitCode::BadInput, "the serial number '" + s + "' is shared by " +
                                                   std::to_string(found.size()) +
                                                   " interfaces; give their paths with --device"};
        add(found.front()->path, s);
    }
    if (mMulti.all)
        for (const AttachedDevice& a : attached) add(a.path, a.serial);
    if (mJobs.empty())
        return Failure{
            ExitCode::DeviceNotFound,
            mMulti.all
                ? "--all found no product interface (usage page 0xFF13)" +
                      std::string(mCommon.vid || mCommon.pid ? " with the given --vid/--pid" : "") +
                      ": check the cables, or see `zorvel-fota list`"
                : "no device to update"};
    // Lines name a device by its serial number where that tells the devices apart.
    std::map<std::string, int> serialUse;
    for (const Job& j : mJobs) ++serialUse[j.serial];
    // Needs the complete count from the loop above: if two jobs share the serial number A1, both
    // are labelled by path, while a job whose serial number is unique gets that. An empty serial
    // number is no label.
    for (Job& j : mJobs)
        j.label = !j.serial.empty() && serialUse[j.serial] == 1 ? j.serial : j.path;
    return std::nullopt;
}

// Silent in JSON mode, where events carry the same news, and while the panel shows the state.
void MultiUpdate::plain(const Job& job, const std::string& text) {
    if (mConsole.json() || mPanel) return;
    mConsole.note("[" + job.label + "] " + text);
}

// Called on each pass of the loop in run(), so a slot freed by a finished worker is refilled on
// the next pass. With five devices and a limit of 2, jobs 1 and 2 start, and job 3 follows when
// either ends. After a stop request nothing new starts, and the waiting jobs stay "not started".
void MultiUpdate::startWorkers() {
    if (mStops > 0) return;
    size_t running = 0;
    for (const Job& j : mJobs) running += j.started && !j.done;
    // Without a positive limit, all jobs may run at once.
    const size_t limit = mMulti.jobs > 0 ? static_cast<size_t>(mMulti.jobs) : mJobs.size();
    for (Job& j : mJobs) {
        if (running >= limit) break;
        if (j.started) continue;
        // Set before the launch so that a job whose worker cannot start is not tried again.
        j.started = true;
        j.startedAt = Clock::now();
        j.stage = "starting";
        j.worker = std::make_unique<WorkerProcess>();
        std::string why;
        if (!j.worker->start(workerArguments(mSelf, mCommon, mUpdate, mMulti, j), why)) {
            j.message = "cannot start a worker process: " + why;
            finish(j, toInt(ExitCode::Failure));
            // The failed job does not count as running, so its slot goes to the next waiting
            // device in this same pass.
            continue;
        }
        ++running;
        plain(j, "started (" + j.path + ")");
    }
}

void MultiUpdate::handleLine(Job& job, const std::string& line) {
    nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object()) return;
    const std::string type = event.value("type", "");
    if (type == "progress") {
        job.stage = event.value("stage", job.stage);
        job.percent = event.value("percent", job.percent);
        job.bytesPerSecond = event.value("bytes_per_s", 0.0);
        job.remainingSeconds = event.value("remaining_s", -1.0);
        const int tenth = job.percent / 10;
        if (job.stage != job.lastPlainStage || tenth != job.lastPlainTenth) {
            job.lastPlainStage = job.stage;
            job.lastPlainTenth = tenth;
            plain(job, "progress: " + job.stage + " " + std::to_string(job.percent) + "%");
        }
    } else if (type == "phase") {
        job.stage = event.value("phase", job.stage);
        if (job.stage != "transfer") job.percent = -1;
        plain(job, "phase: " + job.stage);
    } else if (type == "result") {
        // The serial the device reported at the open, for devices given by their path.
        if (job.serial.empty() && event.contains("serial") && event["serial"].is_string())
            job.serial = event["serial"].get<std::string>();
        // null where the device reported none.
        const auto text = [&](const char* key) {
            const auto it = event.find(key);
            return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        job.versionBefore = text("version_before");
        job.versionAfter = text("version_after");
        job.committed = event.value("committed", false);
        job.message = event.value("message", "");
    }
    if (mConsole.json()) {
        event["device"] = job.path;
        event["serial"] = job.serial;
        // The worker's result is one device's: the run's own result comes last.
        if (type == "result") event["type"] = "device_result";
        mConsole.emitJson(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

void MultiUpdate::takeOutput(Job& job) {
    size_t nl;
    while ((nl = job.worker->out.find('\n')) != std::string::npos) {
        const std::string line = job.worker->out.substr(0, nl);
        job.worker->out.erase(0, nl + 1);
        handleLine(job, line);
    }
    while ((nl = job.worker->err.find('\n')) != std::string::npos) {
        const std::string line = job.worker->err.substr(0, nl);
        job.worker->err.erase(0, nl + 1);
        static const std::string kError = "zorvel-fota: error: ";
        if (line.rfind(kError, 0) == 0) job.lastErrorLine = line.substr(kError.size());
        // A history problem is the station's, not the device's: said once for the whole run.
        static const std::string kHistory = "zorvel-fota: warning: history: ";
        if (line.rfind(kHistory, 0) == 0 && !mHistoryWarned) {
            mHistoryWarned = true;
            mConsole.warning(line.substr(kHistory.size() - 9));
        }
    }
}

// Closes a job, either after its process ended or when it could not be launched. The output must
// have been taken before, since the message and the new version come from the worker's result
// line.
void MultiUpdate::finish(Job& job, int status) {
    job.done = true;
    job.exitStatus = status;
    job.seconds = std::chrono::duration<double>(Clock::now() - job.startedAt).count();
    if (status != 0 && job.message.empty()) job.message = job.lastErrorLine;
    job.stage = status == 0 ? "done" : "failed";
    plain(job, status == 0
                   ? std::string(mUpdate.noCommit ? "verified, not committed"
                                                  : "committed, version " + job.versionAfter) +
                         " (" + duration(job.seconds) + ")"
                   : "failed with status " + std::to_string(status) + ": " + job.message);
}

void MultiUpdate::drawPanel(bool force) {
    if (!mPanel) return;
    const Clock::time_point now = Clock::now();
    // Limits redrawing to five times a second; run() forces the last drawing so that the final
    // states appear.
    if (!force && now - mLastDraw < std::chrono::milliseconds(200)) return;
    mLastDraw = now;
    const int columns = terminalColumns();
    // One column is left free so that a row does not wrap; a wrapped row would take two lines and
    // the cursor would then go up too few. An 80-column terminal gives 79, as does a reported
    // width of 20 or less.
    const size_t width = columns > 20 ? static_cast<size_t>(columns - 1) : 79;
    std::string out;
    if (mPanelLines > 0) out += "\033[" + std::to_string(mPanelLines) + "A";
    const size_t labelWidth = std::min<size_t>(24, width / 3);
    for (const Job& j : mJobs) {
        std::string status;
        if (j.done) {
            status = verdictOf(j, mUpdate.noCommit);
            if (j.exitStatus == 0 && !mUpdate.noCommit) status += " " + j.versionAfter;
            status += " (" + duration(j.seconds) + ")";
        } else {
            status = j.stage;
            if (j.percent >= 0) status += " " + std::to_string(j.percent) + "%";
            if (j.bytesPerSecond > 0) {
                char buf[64];
                std::snprintf(buf, sizeof buf, "  %.1f KiB/s", j.bytesPerSecond / 1024);
                status += buf;
            }
            if (j.remainingSeconds >= 0) {
                char buf[32];
                // Minutes and seconds: 125 seconds left shows as 2:05.
                std::snprintf(buf, sizeof buf, "  %d:%02d left",
                              static_cast<int>(j.remainingSeconds) / 60,
                              static_cast<int>(j.remainingSeconds) % 60);
                status += buf;
            }
        }
        std::string row = fit(j.label, labelWidth) + "  " + status;
        if (row.size() > width) row = row.substr(0, width);
        // Clearing to the end of the line removes what is left of a longer earlier row.
        out += "\r" + row + "\033[K\n";
    }
    mPanelLines = mJobs.size();
    writeStderr(out);
}

bool MultiUpdate::checkSignals() {
    const int stop = takeStopRequest();
    if (stop == 0) return false;
    ++mStops;
    // Only the first request sets the status; a later signal of the other kind does not change it.
    if (!mStopStatus) mStopStatus = stop;
    // The first stop lets each worker abandon its update cleanly; a second one ends them at once.
    for (Job& j : mJobs)
        if (j.started && !j.done && j.worker) j.worker->interrupt();
    if (mStops == 1 && !mPanel)
        mConsole.note("stopping every update cleanly (Ctrl-C again to leave at once)...");
    return true;
}

// The run's exit status is the highest of the devices' (an interrupted run: at least 130).
int MultiUpdate::worstStatus() const {
    // A job that did not finish counts as interrupted. A stop request raises the result even if
    // every device succeeded: statuses 0 and 0 with a stop status of 130 give 130.
    int worst = 0;
    for (const Job& j : mJobs)
        worst = std::max(worst, j.done ? j.exitStatus : toInt(ExitCode::Interrupted));
    if (mStops > 0) worst = std::max(worst, mStopStatus);
    return worst;
}

void MultiUpdate::summary(int worst) {
    size_t ok = 0;
    for (const Job& j : mJobs) ok += j.done && j.exitStatus == 0;
    if (mConsole.json()) {
        for (const Job& j : mJobs) {
            nlohmann::json row = {{"type", "summary"},
                                  {"device", j.path},
                                  {"serial", j.serial},
                                  {"version_before", j.versionBefore},
                                  {"version_after", j.versionAfter},
                                  {"verdict", verdictOf(j, mUpdate.noCommit)},
                                  {"seconds", j.seconds},
                                  {"exit_code", j.done ? j.exitStatus : -1}};
            mConsole.emitJson(row.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
        nlohmann::json result = {{"type", "result"},           {"command", "update"},
                                 {"ok", worst == 0},           {"exit_code", worst},
                                 {"devices", mJobs.size()},    {"succeeded", ok},
                                 {"failed", mJobs.size() - ok}};
        if (worst != 0) result["error"] = exitCodeName(static_cast<ExitCode>(worst));
        mConsole.emitJson(result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        return;
    }
    // One row per device in 80 columns: the Device column names the interface (a simulated
    // path by its model; the serial has its own column), a verdict too long for its column is
    // cut there and given whole below the table.
    struct Row {
        std::string cells[7];
    };
    std::vector<Row> rows;
    rows.push_back({{"Device", "Serial", "Before", "After", "Time", "Exit", "Verdict"}});
    for (const Job& j : mJobs) {
        const int status = j.done ? j.exitStatus : toInt(ExitCode::Interrupted);
        const std::string device =
            j.path.rfind("sim:", 0) == 0 ? j.path.substr(0, j.path.find('?')) : j.path;
        rows.push_back(
            {{device, j.serial.empty() ? "-" : j.serial,
              j.versionBefore.empty() ? "-" : j.versionBefore,
              j.versionAfter.empty() ? "-" : j.versionAfter, j.done ? duration(j.seconds) : "-",
              std::to_string(status) + " " + exitCodeName(static_cast<ExitCode>(status)),
              verdictOf(j, mUpdate.noCommit)}});
    }
    const size_t caps[6] = {16, 16, 9, 9, 8, 18};
    size_t widths[6] = {};
    size_t used = 0;
    for (size_t c = 0; c < 6; ++c) {
        for (const Row& r : rows) widths[c] = std::max(widths[c], r.cells[c].size());
        widths[c] = std::min(widths[c], caps[c]);
        used += widths[c] + 2;
    }
    const size_t verdictWidth = used < 79 - 10 ? 79 - used : 10;
    std::vector<std::string> whole;
    for (size_t i = 0; i < rows.size(); ++i) {
        std::string line;
        for (size_t c = 0; c < 6; ++c) line += fit(rows[i].cells[c], widths[c]) + "  ";
        const std::string& verdict = rows[i].cells[6];
        if (verdict.size() > verdictWidth) {
            line += verdict.substr(0, verdictWidth - 3) + "...";
            const Job& j = mJobs[i - 1];
            whole.push_back((j.serial.empty() ? j.path : j.serial) + ": " + verdict);
        } else {
            line += verdict;
        }
        mConsole.line(line);
    }
    for (const std::string& w : whole) mConsole.line(w);
    mConsole.line(std::to_string(ok) + " of " + std::to_string(mJobs.size()) + " device" +
                  (mJobs.size() == 1 ? "" : "s") + " updated" +
                  (ok == mJobs.size() ? "." : "; exit status " + std::to_string(worst) + "."));
}

int MultiUpdate::run() {
    mSelf = currentExecutable();
    if (mSelf.empty())
        return finishWithFailure(mConsole, "update",
                                 {ExitCode::Failure, "cannot find the tool's own program file"});
    if (auto f = chooseDevices()) return finishWithFailure(mConsole, "update", *f);
    if (!mCommon.history.empty()) setEnvironment("ZORVEL_FOTA_HISTORY", mCommon.history);
    if (!mPanel && !mConsole.json())
        mConsole.note("Updating " + std::to_string(mJobs.size()) + " device" +
                      (mJobs.size() == 1 ? "" : "s") + " with " + mUpdate.image +
                      (mMulti.jobs > 0 ? ", " + std::to_string(mMulti.jobs) + " at a time" : ""));
    for (;;) {
        startWorkers();
        std::vector<WorkerProcess*> running;
        for (Job& j : mJobs)
            if (j.started && !j.done && j.worker) running.push_back(j.worker.get());
        if (running.empty()) break;
        WorkerProcess::pump(running, 100);
        for (Job& j : mJobs) {
            if (!j.started || j.done || !j.worker) continue;
            takeOutput(j);
            int status = 0;
            if (j.worker->finished(status)) {
                takeOutput(j);
                finish(j, status);
            }
        }
        checkSignals();
        drawPanel(false);
        if (mStops >= 2) break;
    }
    drawPanel(true);
    const int worst = worstStatus();
    summary(worst);
    return worst;
}

}  // namespace

// A limit on parallel jobs selects this path even for one device. A single device path with none
// of the other choices does not, and that is the form each worker is started with.
bool isMultiUpdate(const MultiUpdateOptions& options) {
    return options.all || options.devices.size() > 1 || !options.serials.empty() ||
           options.jobs > 0;
}

int runMultiUpdate(const CommonOptions& common, const UpdateOptions& update,
                   const MultiUpdateOptions& multi, Console& console) {
    MultiUpdate run(common, update, multi, console);
    return run.run();
}

}  // namespace zfota
