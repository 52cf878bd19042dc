// zorvel-fota serve: the station's dashboard. One page (built into the program) shows the
// attached devices, starts updates, follows them live (server-sent events) and shows the
// history. An update runs as `zorvel-fota update … --jobs N`, whose workers are those of
// `update --all`: the page only watches it, so a page closed mid-update changes nothing.

#include <dirent.h>
#include <httplib.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "command_result.h"
#include "console.h"
#include "device_inventory.h"
#include "history_recorder.h"
#include "station_history.h"
#include "tool_platform.h"
#include "worker_process.h"

namespace zfota {

// Keeps one shared picture of the attached devices and serves it over HTTP. runServe checks the
// options, then Dashboard::start binds the port, lists the devices and starts two threads: a
// listener for requests and a worker. The worker does one job at a time, a version read or an
// update, and mBusy keeps a second one from starting. Its jobs run this same program as child
// processes, read their JSON lines and write the news into mDevices under mMutex. changed() then
// raises mVersion and wakes the event streams, which send the whole state again. After a
// successful start, stop() has to run before the object goes, since it joins both threads.
extern const unsigned char kDashboardPage[];
extern const size_t kDashboardPageSize;

namespace {

using nlohmann::json;

// One row of the page, identified by its path. The fields from `stage` to `queued` belong to a
// running update and start afresh when the device list is read again, while the version and the
// last result are carried over.
struct DeviceView {
    std::string path;
    std::string serial;
    std::string product;
    std::string usbPort;
    std::string version;  // read with `info`; empty until known
    std::string stage;    // of the running update
    // -1 until a progress line gives a number, so that the page can tell "not known" from a real 0
    // %.
    int percent = -1;
    double bytesPerSecond = 0;
    // Negative while no estimate is known, since 0 would read as finished.
    double remainingSeconds = -1;
    bool queued = false;  // part of the running update
    std::string result;   // "ok" or "failed" once its update ended
    // Filled for a success too: "committed" or "verified, not committed".
    std::string reason;
    std::string versionAfter;
};

bool isLoopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// The lengths are compared first, but a mismatch only sets a bit and the loop still runs. The
// shorter string counts as padded with zero bytes: for "ab" against "abc" the loop takes three
// rounds, and diff is already 1 from the lengths, so the answer is false even if the extra byte
// were itself zero.
bool sameToken(const std::string& given, const std::string& expected) {
    // Every byte compared whatever the first difference, so that timing tells nothing.
    unsigned diff = given.size() == expected.size() ? 0U : 1U;
    const size_t n = std::max(given.size(), expected.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
        diff |= static_cast<unsigned>(a ^ b);
    }
    return diff == 0;
}

// Resolves links and ".." to an absolute path. An empty result stands for any failure, including a
// path that does not exist, so callers test for empty instead of reading errno.
std::string realPath(const std::string& path) {
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

json errorBody(const std::string& message) { return json{{"error", message}}; }

// Request handlers run on the server's threads and jobs on mWorker, so the fields declared after
// mMutex are touched with it held. Those above it are set before the threads start or, like
// mWorker, replaced only by a handler that holds the lock and has seen mBusy false.
class Dashboard {
  public:
    // The three option objects are kept by reference and must outlive the dashboard; the token is
    // a copy of its own.
    Dashboard(const CommonOptions& common, const HistoryOptions& history,
              const ServeOptions& options, std::string token)
        : mCommon(common), mHistory(history), mOptions(options), mToken(std::move(token)) {}

    std::optional<Failure> start(const std::string& host, int port, std::string& url);
    void stop();

  private:
    void routes();
    json stateLocked() const;
    std::vector<std::string> images() const;
    // The image's path inside the images folder, or empty with the reason.
    std::string resolveImage(const std::string& name, std::string& why) const;
    bool authorised(const httplib::Request& req, httplib::Response& res) const;
    // The attached devices (at once), then each one's version and product (slow: a query each).
    std::vector<AttachedDevice> listDevices();
    void readVersions(const std::vector<AttachedDevice>& attached);
    // Runs on the worker thread. The list is published first, so the page shows the devices while
    // their versions are still being asked for.
    void refreshDevices() { readVersions(listDevices()); }
    void runUpdate(std::vector<std::string> paths, std::string image, std::string partner);
    void handleLine(const std::string& line);
    // To be called with mMutex held, after the fields are written. A stream compares mVersion with
    // the number it sent last, so a change made without this call stays unseen until some later
    // change.
    void changed() {
        ++mVersion;
        mCv.notify_all();
    }

    const CommonOptions& mCommon;
    const HistoryOptions& mHistory;
    const ServeOptions& mOptions;
    // Empty means that no token is asked for; runServe allows that only when isLoopback accepts
    // the listening host.
    const std::string mToken;
    // Written in start() before any thread exists and only read afterwards, which is why
    // authorised() needs no lock for it. The same holds for mSelf.
    std::string mListenHost;
    std::string mSelf;
    httplib::Server mServer;
    std::thread mListener;
    std::thread mWorker;  // the device refresh or the running update

    mutable std::mutex mMutex;
    std::condition_variable mCv;
    // Counts changes and not updates: each progress line raises it by one.
    uint64_t mVersion = 0;
    std::vector<DeviceView> mDevices;
    // Why the last device listing failed; empty after one that worked.
    std::string mDeviceProblem;
    // Set under the lock before a job's thread is created and cleared by that thread as its last
    // locked step. The handlers rely on this order when they join the old thread while holding the
    // lock.
    bool mBusy = false;  // an update or a refresh runs
    bool mUpdating = false;
    // Emptied when an update starts, then filled from the child's "result" line or, failing that,
    // from its last error line.
    std::string mRunMessage;
    uint64_t mRunsFinished = 0;
    bool mStopping = false;
    // Points at a local object of runUpdate. It is set and cleared under mMutex, so stop() cannot
    // interrupt a child that has already been destroyed.
    WorkerProcess* mChild = nullptr;
};

// The caller holds mMutex; taking it again here would deadlock, as the mutex is not recursive. The
// images folder is read anew on each call, so a file added to it shows up in the next state that
// is sent.
json Dashboard::stateLocked() const {
    json devices = json::array();
    for (const DeviceView& d : mDevices)
        devices.push_back({{"path", d.path},
                           {"serial", d.serial},
                           {"product", d.product},
                           {"usb_port", d.usbPort},
                           {"version", d.version},
                           {"stage", d.stage},
                           {"percent", d.percent},
                           {"bytes_per_s", d.bytesPerSecond},
                           {"remaining_s", d.remainingSeconds},
                           {"queued", d.queued},
                           {"result", d.result},
                           {"reason", d.reason},
                           {"version_after", d.versionAfter}});
    return json{{"devices", devices},
                {"device_problem", mDeviceProblem},
                {"busy", mBusy},
                {"updating", mUpdating},
                {"run_message", mRunMessage},
                {"runs_finished", mRunsFinished},
                {"token_required", !mToken.empty()},
                {"images", images()}};
}

// Offers just the names that resolveImage accepts, so a listed name is refused at the start only
// if the folder changed in between. A folder that cannot be opened gives an empty list, not an
// error.
std::vector<std::string> Dashboard::images() const {
    std::vector<std::string> out;
    if (mOptions.imagesDir.empty()) return out;
    DIR* dir = ::opendir(mOptions.imagesDir.c_str());
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        std::string ignored;
        // Hidden files are left out, and with them the entries "." and "..".
        if (name[0] != '.' && !resolveImage(name, ignored).empty()) out.push_back(name);
    }
    ::closedir(dir);
    // readdir gives no particular order; sorting keeps the page's list steady from one state to
    // the next.
    std::sort(out.begin(), out.end());
    return out;
}

// Turns a bare file name from a request into the absolute path that the update is given. Empty
// means refused, with `why` set to a message fit for the reply.
std::string Dashboard::resolveImage(const std::string& name, std::string& why) const {
    if (mOptions.imagesDir.empty()) {
        why = "the dashboard was started without --images: no image can be chosen";
        return {};
    }
    // The folder is resolved as well: when it is itself a link, a file's resolved path would
    // otherwise never begin with the folder's name as given.
    const std::string folder = realPath(mOptions.imagesDir);
    // A slash would let a name reach other folders. A zero byte would cut the path short at
    // c_str(), so that the name looked up would differ from the one given.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || folder.empty()) {
        why = "the image '" + name + "' is not a file name of the images folder";
        return {};
    }
    // The comparison includes the slash after the folder: with /srv/img as the folder,
    // /srv/img/a.bin passes and /srv/img2/a.bin does not. Directories and devices fail the
    // regular-file test.
    const std::string path = realPath(mOptions.imagesDir + "/" + name);
    struct stat st {};
    // A link is followed only to a file that is itself inside the folder.
    if (path.empty() || path.compare(0, folder.size() + 1, folder + "/") != 0 ||
        ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "the image '" + name + "' is not a file inside the images folder";
        return {};
    }
    return path;
}

// Both POST handlers call this first and return at once on false, as the reply is then already
// filled in. The checks run from content type through host and origin to the token, and the first
// that fails decides the message.
bool Dashboard::authorised(const httplib::Request& req, httplib::Response& res) const {
    // A page of another site cannot send this: JSON bodies need a preflight it does not get.
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
        res.status = 415;
        res.set_content(errorBody("a request that changes something must be a JSON POST").dump(),
                        "application/json");
        return false;
    }
    // A name of another site that resolves to this address (DNS rebinding) makes the page of
    // that site "same origin": without a token (which that page cannot know) only the address
    // the dashboard listens on, or a loopback name, may be the host of a request that changes
    // something.
    std::string host = req.get_header_value("Host");
    // Takes the port off, as mListenHost holds none: "[::1]:8080" becomes "::1" and "station:8080"
    // becomes "station". The bracketed form has to be tried first, since an IPv6 address has
    // colons of its own.
    if (!host.empty() && host.front() == '[')
        host = host.substr(1, host.find(']') - 1);
    else if (host.find(':') != std::string::npos)
        host = host.substr(0, host.find(':'));
    if (mToken.empty() && !isLoopback(host) && host != mListenHost) {
        res.status = 403;
        res.set_content(errorBody("requests for the host '" + host +
                                  "' are refused: open the "
                                  "dashboard by its address")
                            .dump(),
                        "application/json");
        return false;
    }
    // Browsers send Origin with a POST, while command-line clients usually send none, so a missing
    // one passes. The comparison uses the whole Host header with its port, because an origin
    // includes the port.
    const std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && origin != "http://" + req.get_header_value("Host")) {
        res.status = 403;
        res.set_content(errorBody("requests from another site's page are refused").dump(),
                        "application/json");
        return false;
    }
    if (!mToken.empty() && !sameToken(req.get_header_value("X-Zorvel-Token"), mToken)) {
        res.status = 403;
        res.set_content(errorBody(req.has_header("X-Zorvel-Token")
                                      ? "the token is wrong: nothing was started"
                                      : "this dashboard needs its token (the one given at "
                                        "`serve`): nothing was started")
                            .dump(),
                        "application/json");
        return false;
    }
    return true;
}

// Replaces the whole device list, so it must not run during an update: the new rows would lose
// `queued` and the progress. start() calls it before any thread exists, and later calls come from
// a refresh that holds mBusy.
std::vector<AttachedDevice> Dashboard::listDevices() {
    std::vector<AttachedDevice> attached;
    std::string why;
    // The search runs before the lock is taken, so requests are still answered while it goes on.
    const bool ok =
        attachedDevices(false, mCommon.vid, mCommon.pid, mOptions.simTray, attached, why);
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mDeviceProblem = ok ? "" : why;
        std::vector<DeviceView> next;
        for (const AttachedDevice& a : attached) {
            DeviceView v;
            v.path = a.path;
            v.serial = a.serial;
            v.product = a.product;
            v.usbPort = a.usbPort;
            // What was learned earlier is carried over by path. A device that comes back under
            // another path therefore starts with no version and no result.
            for (const DeviceView& old : mDevices)
                if (old.path == a.path) {
                    v.version = old.version;
                    v.result = old.result;
                    v.reason = old.reason;
                    v.versionAfter = old.versionAfter;
                }
            next.push_back(std::move(v));
        }
        mDevices = std::move(next);
        // Called for a failed listing too, so that the page gets the new mDeviceProblem.
        changed();
    }
    return attached;
}

// Asks all the devices at the same time and publishes each answer as it comes, so one slow device
// does not hold back the versions of the others.
void Dashboard::readVersions(const std::vector<AttachedDevice>& attached) {
    std::string why;
    // Each device's version and product, from `info` in a process of its own, all at once.
    std::vector<std::unique_ptr<WorkerProcess>> infos;
    // Runs parallel to infos: paths[i] is the device that infos[i] asks. Both grow only after a
    // successful start, so a device whose process could not start is skipped without shifting the
    // rest.
    std::vector<std::string> paths;
    for (const AttachedDevice& a : attached) {
        auto w = std::make_unique<WorkerProcess>();
        if (!w->start({mSelf, "info", "--json", "--device", a.path}, why)) continue;
        infos.push_back(std::move(w));
        paths.push_back(a.path);
    }
    std::vector<bool> done(infos.size(), false);
    for (size_t left = infos.size(); left > 0;) {
        // Built again in each round, so that pump is handed only processes that have not finished.
        std::vector<WorkerProcess*> running;
        for (size_t i = 0; i < infos.size(); ++i)
            if (!done[i]) running.push_back(infos[i].get());
        WorkerProcess::pump(running, 200);
        for (size_t i = 0; i < infos.size(); ++i) {
            int status = 0;
            if (done[i] || !infos[i]->finished(status)) continue;
            done[i] = true;
            --left;
            std::string version, product;
            size_t nl;
            std::string& out = infos[i]->out;
            while ((nl = out.find('\n')) != std::string::npos) {
                // The `false` turns exceptions off: a line that is not JSON gives a discarded
                // value, which fails is_object() and is passed over.
                const json j = json::parse(out.substr(0, nl), nullptr, false);
                out.erase(0, nl + 1);
                if (!j.is_object() || j.value("type", "") != "result") continue;
                // A failure is shown in place of the version: a result with ok false and the
                // message "no reply" gives "unknown (no reply)". Without a message it reads
                // "unknown (no answer)".
                version = j.value("ok", false) && j.contains("firmware_version") &&
                                  j["firmware_version"].is_string()
                              ? j["firmware_version"].get<std::string>()
                              : "unknown (" + j.value("message", std::string("no answer")) + ")";
                if (j.contains("product_name") && j["product_name"].is_string())
                    product = j["product_name"].get<std::string>();
            }
            // Taken once per finished device and not around the loop, so requests are not blocked
            // while the other processes are awaited.
            std::lock_guard<std::mutex> lock(mMutex);
            for (DeviceView& d : mDevices)
                if (d.path == paths[i]) {
                    // Empty here means that the process ended without a result line. Writing
                    // "unknown" keeps that apart from a version not yet read, and an empty product
                    // leaves the name from the listing in place.
                    d.version = version.empty() ? "unknown" : version;
                    if (!product.empty()) d.product = product;
                }
            changed();
        }
    }
}

// Applies one JSON line of the update's output to the shared state. Lines that are not objects,
// have an unknown type or name an unlisted device change nothing and wake no stream.
void Dashboard::handleLine(const std::string& line) {
    const json e = json::parse(line, nullptr, false);
    if (!e.is_object()) return;
    const std::string type = e.value("type", "");
    const std::string device = e.value("device", "");
    std::lock_guard<std::mutex> lock(mMutex);
    DeviceView* d = nullptr;
    for (DeviceView& v : mDevices)
        if (v.path == device) d = &v;
    // The closing line is about the run and not one device, so it is handled before the test for a
    // known device. With failed 2 and devices 5 the message is "2 of 5 devices failed"; a message
    // in the line itself replaces that.
    if (type == "result") {
        mRunMessage = e.value("ok", false)
                          ? "every device updated"
                          : std::to_string(e.value("failed", 0)) + " of " +
                                std::to_string(e.value("devices", 0)) + " devices failed";
        if (e.contains("message") && e["message"].is_string())
            mRunMessage = e["message"].get<std::string>();
        changed();
        return;
    }
    if (!d) return;
    if (type == "progress") {
        // Stage and percent keep their old values when the line lacks them, while speed and
        // remaining time fall back to "not known", as an old estimate would mislead.
        d->stage = e.value("stage", d->stage);
        d->percent = e.value("percent", d->percent);
        d->bytesPerSecond = e.value("bytes_per_s", 0.0);
        d->remainingSeconds = e.value("remaining_s", -1.0);
    } else if (type == "phase") {
        d->stage = e.value("phase", d->stage);
    } else if (type == "device_result") {
        const bool ok = e.value("ok", false);
        d->result = ok ? "ok" : "failed";
        d->reason = ok ? (e.value("committed", false) ? "committed" : "verified, not committed")
                       : e.value("message", std::string("failed"));
        d->versionAfter = e.value("version_after", "");
        // The version column follows a successful update directly, without another `info` query.
        if (ok && !d->versionAfter.empty()) d->version = d->versionAfter;
        d->stage = ok ? "done" : "failed";
        // A failed device keeps its last percentage, which shows how far it got.
        if (ok) d->percent = 100;
    } else {
        return;
    }
    changed();
}

// The body of the worker thread for one update. The start handler has already set mBusy, mUpdating
// and the `queued` marks; both ways out of here must clear them, or every later start would be
// answered with 409.
void Dashboard::runUpdate(std::vector<std::string> paths, std::string image, std::string partner) {
    // The same many-device update as `update --all`: one worker process per device.
    std::vector<std::string> argv = {mSelf,    "update", image,
                                     "--json", "--jobs", std::to_string(paths.size())};
    // One --device per path; --jobs above equals their number, so with three devices none waits
    // for another to finish.
    for (const std::string& p : paths) argv.insert(argv.end(), {"--device", p});
    if (!partner.empty()) argv.insert(argv.end(), {"--partner-image", partner});
    // --history goes through the environment (runServe): a URL may hold a password.
    if (mHistory.off) argv.push_back("--no-history");
    if (!mCommon.target.empty()) argv.insert(argv.end(), {"--target", mCommon.target});
    WorkerProcess child;
    std::string why;
    if (!child.start(argv, why)) {
        std::lock_guard<std::mutex> lock(mMutex);
        mRunMessage = "cannot start the update: " + why;
        mBusy = mUpdating = false;
        for (DeviceView& d : mDevices) d.queued = false;
        changed();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mChild = &child;
        // Covers a stop() that came before mChild was set: it found no child to interrupt, so the
        // request is passed on here. As both sides hold the lock, one of the two always sees the
        // other.
        if (mStopping) child.interrupt();
    }
    std::string lastError;
    int status = 0;
    for (;;) {
        WorkerProcess::pump({&child}, 200);
        size_t nl;
        // Only whole lines are taken; a part of a line stays in the buffer until the next round
        // completes it.
        while ((nl = child.out.find('\n')) != std::string::npos) {
            const std::string line = child.out.substr(0, nl);
            child.out.erase(0, nl + 1);
            handleLine(line);
        }
        while ((nl = child.err.find('\n')) != std::string::npos) {
            const std::string line = child.err.substr(0, nl);
            child.err.erase(0, nl + 1);
            // 13 is the length of the prefix "zorvel-fota: ". Only the last such line is kept, as
            // the reason for devices that got no result of their own.
            if (line.rfind("zorvel-fota: ", 0) == 0) lastError = line.substr(13);
        }
        // Tested after both buffers have been read, so lines that arrived in the last round are
        // still applied.
        if (child.finished(status)) break;
    }
    std::lock_guard<std::mutex> lock(mMutex);
    mChild = nullptr;
    for (DeviceView& d : mDevices) {
        // A queued device without a result was never reported on, for example because the child
        // ended early. If two of three devices reported and the child then ended with status 1 and
        // no error line, the third gets "the update ended with status 1".
        if (d.queued && d.result.empty()) {
            d.result = "failed";
            d.reason = lastError.empty() ? "the update ended with status " + std::to_string(status)
                                         : lastError;
        }
        d.queued = false;
    }
    if (mRunMessage.empty()) mRunMessage = lastError;
    // Must stay within the last locked section: a start handler that sees mBusy false joins this
    // thread while holding mMutex, so taking the lock again after this point would deadlock.
    mBusy = mUpdating = false;
    ++mRunsFinished;
    changed();
}

// Registers the handlers. It has to run before the listener thread starts, and the handlers
// capture `this`, so the server must have stopped before the dashboard is destroyed.
void Dashboard::routes() {
    mServer.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Content-Type-Options", "nosniff");
        // Lets the page load from and talk to this server only, and keeps other pages from showing
        // it in a frame.
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; script-src 'unsafe-inline' 'self'; style-src "
                       "'unsafe-inline' 'self'; frame-ancestors 'none'");
        res.set_content(reinterpret_cast<const char*>(kDashboardPage), kDashboardPageSize,
                        "text/html; charset=utf-8");
    });
    mServer.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mMutex);
        // dump() throws by default on text that is not valid UTF-8. File names and device strings
        // may hold such bytes, so they are replaced and the state still goes out.
        res.set_content(stateLocked().dump(-1, ' ', false, json::error_handler_t::replace),
                        "application/json");
    });
    mServer.Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-store");
        // mVersion starts at 0, so this start value differs from it and a new stream gets the full
        // state at once. It is shared because the provider is called again for each message and
        // must remember what it sent.
        auto last = std::make_shared<uint64_t>(~uint64_t{0});
        res.set_chunked_content_provider("text/event-stream", [this, last](
                                                                  size_t, httplib::DataSink& sink) {
            std::string message;
            {
                std::unique_lock<std::mutex> lock(mMutex);
                // Wakes on a change or a stop, or after 15 seconds without either, when just a
                // comment line is sent.
                mCv.wait_for(lock, std::chrono::seconds(15),
                             [&] { return mVersion != *last || mStopping; });
                if (mStopping) {
                    sink.done();
                    return false;
                }
                if (mVersion == *last) {
                    message = ": still here\n\n";  // keeps proxies from closing it
                } else {
                    *last = mVersion;
                    // Each event holds the complete state, not a difference. If mVersion goes from
                    // 5 to 9 between two calls, one event covers all four changes, and a page that
                    // reconnects needs nothing from before.
                    message = "data: " +
                              stateLocked().dump(-1, ' ', false, json::error_handler_t::replace) +
                              "\n\n";
                }
            }
            // Written after the lock is released, so a slow reader cannot hold up the workers or
            // other requests. A failed write ends the stream.
            if (!sink.write(message.data(), message.size())) return false;
            // At most about ten pictures a second, whatever the workers report.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return true;
        });
    });
    mServer.Get("/api/history", [this](const httplib::Request& req, httplib::Response& res) {
        HistoryFilter filter;
        filter.serial = req.get_param_value("serial");
        filter.verdict = req.get_param_value("verdict");
        filter.imageSha256 = req.get_param_value("image");
        filter.limit = 500;
        // The two limits share one loop and differ in the endOfDay flag, which lets a bare date
        // serve as either end of the range.
        for (const auto& [key, into, endOfDay] :
             {std::tuple<const char*, std::string*, bool>{"since", &filter.since, false},
              {"until", &filter.until, true}}) {
            const std::string given = req.get_param_value(key);
            if (given.empty()) continue;
            const auto t = normaliseHistoryTime(given, endOfDay);
            if (!t) {
                res.status = 400;
                res.set_content(errorBody(std::string(key) + " '" + given +
                                          "' is not a UTC time such as 2027-01-02 or "
                                          "2027-01-02T08:00")
                                    .dump(),
                                "application/json");
                return;
            }
            *into = *t;
        }
        if (!filter.verdict.empty() && !isHistoryVerdict(filter.verdict)) {
            res.status = 400;
            res.set_content(errorBody("verdict is ok, failed or interrupted").dump(),
                            "application/json");
            return;
        }
        std::vector<HistoryRow> rows;
        std::string why;
        // Comes after the filter checks, so a malformed time or verdict is answered with 400 even
        // when no history is kept.
        if (mHistory.off) {
            res.set_content(json{{"rows", json::array()}, {"note", "--no-history"}}.dump(),
                            "application/json");
            return;
        }
        if (!queryHistory(mHistory, filter, rows, why)) {
            res.status = 503;
            res.set_content(errorBody(why).dump(), "application/json");
            return;
        }
        json out = json::array();
        for (const HistoryRow& r : rows) out.push_back(historyRowJson(r));
        res.set_content(json{{"rows", out}}.dump(-1, ' ', false, json::error_handler_t::replace),
                        "application/json");
    });
    // Checks the whole request before it changes anything, so a refused start leaves the rows and
    // the last run's message as they were. The images are resolved before the lock is taken, as
    // that reads the disk.
    mServer.Post("/api/start", [this](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        const auto reply = [&](int status, const std::string& message) {
            res.status = status;
            res.set_content(
                (status == 202 ? json{{"ok", true}, {"message", message}} : errorBody(message))
                    .dump(),
                "application/json");
        };
        const json body = json::parse(req.body, nullptr, false);
        if (!body.is_object()) return reply(400, "the request is not a JSON object");
        std::string why;
        const std::string image = resolveImage(body.value("image", ""), why);
        if (image.empty()) return reply(400, why);
        std::string partner;
        if (!body.value("partner_image", "").empty()) {
            partner = resolveImage(body.value("partner_image", ""), why);
            if (partner.empty()) return reply(400, "partner: " + why);
        }
        std::vector<std::string> paths;
        // Held until the handler returns: the device check, the mBusy test and the marking of the
        // rows must be one step, or two requests could both start an update.
        std::lock_guard<std::mutex> lock(mMutex);
        if (body.contains("devices") && body["devices"].is_array()) {
            for (const json& p : body["devices"]) {
                if (!p.is_string()) return reply(400, "devices are given by their paths");
                // Only paths from the current list are accepted, so a request cannot name an
                // arbitrary file as a device.
                const bool known = std::any_of(mDevices.begin(), mDevices.end(),
                                               [&](const DeviceView& d) { return d.path == p; });
                if (!known)
                    return reply(400, "the device '" + p.get<std::string>() +
                                          "' is not one of the station's");
                paths.push_back(p.get<std::string>());
            }
        } else {
            // Without a devices array the update takes the whole list. An empty array is not the
            // same: it leaves paths empty and ends in "no device to update".
            for (const DeviceView& d : mDevices) paths.push_back(d.path);
        }
        if (paths.empty()) return reply(400, "no device to update");
        if (mBusy) return reply(409, "an update (or the device refresh) is running: wait for it");
        for (DeviceView& d : mDevices) {
            // Devices that are not chosen keep the result of their last update on the page.
            if (std::find(paths.begin(), paths.end(), d.path) == paths.end()) continue;
            d.queued = true;
            d.result.clear();
            d.reason.clear();
            d.stage = "starting";
            d.percent = -1;
            d.bytesPerSecond = 0;
            d.remainingSeconds = -1;
        }
        mBusy = mUpdating = true;
        mRunMessage.clear();
        changed();
        // The last worker cleared mBusy as its last step under the lock: it is ending.
        if (mWorker.joinable()) mWorker.join();
        // The lists and names are captured by copy, because the handler's own variables are gone
        // long before the update ends.
        mWorker = std::thread([this, paths, image, partner] { runUpdate(paths, image, partner); });
        reply(202, "started " + std::to_string(paths.size()) + " device" +
                       (paths.size() == 1 ? "" : "s"));
    });
    mServer.Post("/api/refresh", [this](const httplib::Request& req, httplib::Response& res) {
        if (!authorised(req, res)) return;
        std::lock_guard<std::mutex> lock(mMutex);
        if (mBusy) {
            res.status = 409;
            res.set_content(errorBody("an update is running: wait for it").dump(),
                            "application/json");
            return;
        }
        // Set before the thread exists and under the lock, so a second request cannot slip in
        // between.
        mBusy = true;
        if (mWorker.joinable()) mWorker.join();
        mWorker = std::thread([this] {
            refreshDevices();
            // The inner functions take and release the lock themselves, so it is taken here only
            // after they return.
            std::lock_guard<std::mutex> l(mMutex);
            mBusy = false;
            changed();
        });
        res.status = 202;
        res.set_content(json{{"ok", true}}.dump(), "application/json");
    });
    // A state change by another method than POST is refused with its reason.
    const auto postOnly = [](const httplib::Request&, httplib::Response& res) {
        res.status = 405;
        res.set_header("Allow", "POST");
        res.set_content(errorBody("use POST with the token for this").dump(), "application/json");
    };
    mServer.Get("/api/start", postOnly);
    mServer.Get("/api/refresh", postOnly);
}

// Any failure is returned before a thread is created, so the caller can then drop the dashboard
// without calling stop().
std::optional<Failure> Dashboard::start(const std::string& host, int port, std::string& url) {
    mListenHost = host;
    mSelf = currentExecutable();
    if (mSelf.empty()) return Failure{ExitCode::Failure, "cannot find the tool's own program file"};
    routes();
    // Port 0 lets the system choose a free port. `bound` is then the real number, and the address
    // reported is built from it rather than from the argument.
    const int bound =
        port == 0 ? mServer.bind_to_any_port(host) : (mServer.bind_to_port(host, port) ? port : -1);
    if (bound <= 0)
        return Failure{ExitCode::BadInput, "cannot listen on " + host + ":" + std::to_string(port) +
                                               " (in use, or not an address of this host)"};
    url = "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
          std::to_string(bound) + "/";
    // Done before the listener runs, so the first page already shows the devices and only their
    // versions arrive later.
    std::vector<AttachedDevice> attached = listDevices();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // The version read counts as a job: a start request that comes before it ends gets 409.
        mBusy = true;
    }
    mWorker = std::thread([this, attached] {
        readVersions(attached);
        std::lock_guard<std::mutex> lock(mMutex);
        mBusy = false;
        changed();
    });
    mListener = std::thread([this] { mServer.listen_after_bind(); });
    return std::nullopt;
}

// Ends a dashboard that was started. The flag and the interrupt are set under one lock, which
// pairs with the check in runUpdate, and the notify wakes the streams so that they finish instead
// of waiting out their 15 seconds.
void Dashboard::stop() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
        if (mChild) mChild->interrupt();
        mCv.notify_all();
    }
    // The running update stops cleanly first (it resumes at the next start).
    if (mWorker.joinable()) mWorker.join();
    mServer.stop();
    if (mListener.joinable()) mListener.join();
}

}  // namespace

// Checks every option before anything is bound or started, then serves until a stop request comes.
int runServe(const CommonOptions& common, const HistoryOptions& history, const ServeOptions& serve,
             Console& console) {
    std::string host = serve.listen;
    int port = 8080;
    const size_t colon = serve.listen.rfind(':');
    if (colon != std::string::npos && serve.listen.find(']') == std::string::npos &&
        serve.listen.find(':') != colon) {
        // A bare IPv6 address: no port given.
    } else if (colon != std::string::npos) {
        host = serve.listen.substr(0, colon);
        const std::string p = serve.listen.substr(colon + 1);
        char* end = nullptr;
        const long v = std::strtol(p.c_str(), &end, 10);
        // strtol stops at the first character it cannot use, so "80x" leaves *end at 'x' and is
        // refused. An empty port has to be tested separately, as it would pass for 0.
        if (p.empty() || *end != '\0' || v < 0 || v > 65535)
            return finishWithFailure(
                console, "serve",
                {ExitCode::BadInput,
                 "--listen '" + serve.listen + "' is not ADDRESS:PORT (such as 127.0.0.1:8080)"});
        port = static_cast<int>(v);
    }
    // The socket and the host check want the bare address; start() puts the brackets back for the
    // URL.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::string token = serve.token;
    if (!serve.tokenFile.empty()) {
        std::ifstream in(serve.tokenFile);
        // Only the first line counts, and it takes the place of a token given directly. A file
        // with Windows line ends leaves a '\r' on it, which would never match what a page sends.
        if (!in || !std::getline(in, token) || token.empty())
            return finishWithFailure(
                console, "serve",
                {ExitCode::BadInput, "cannot read a token from '" + serve.tokenFile + "'"});
        while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
    }
    if (!isLoopback(host) && token.empty())
        return finishWithFailure(
            console, "serve",
            {ExitCode::BadInput,
             "listening on " + host +
                 ", which is not the loopback address, needs a token that every start request "
                 "carries: give --token, --token-file or ZORVEL_FOTA_TOKEN"});
    // Found out here, a mistyped folder stops the program at once instead of showing up as an
    // empty image list. No folder at all is allowed, but then no update can be started from the
    // page.
    if (!serve.imagesDir.empty() && realPath(serve.imagesDir).empty())
        return finishWithFailure(
            console, "serve",
            {ExitCode::BadInput, "the images folder '" + serve.imagesDir + "' does not exist"});
    // The updates' processes find the history here (not on a command line anyone can read).
    if (!history.where.empty()) setEnvironment("ZORVEL_FOTA_HISTORY", history.where);
    Dashboard dashboard(common, history, serve, token);
    std::string url;
    if (auto f = dashboard.start(host, port, url)) return finishWithFailure(console, "serve", *f);
    if (console.json())
        console.emitJson(json{{"type", "serving"}, {"url", url}}.dump());
    else
        console.line("Serving the station's dashboard on " + url + " (Ctrl-C stops it)");
    // The loop below may run for days. With stdout going to a pipe, the line would stay in the
    // buffer and a program waiting for the URL would not see it.
    std::fflush(stdout);
    int stop = 0;
    while ((stop = takeStopRequest()) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    console.note("stopping the dashboard...");
    // Returns only after the running job and the listener have ended, so the options that the
    // dashboard refers to are still alive for as long as its threads use them.
    dashboard.stop();
    return 0;  // Ctrl-C is how a dashboard is meant to end
}

}  // namespace zfota
