/*
 * Opens one device for a command and waits for the library's events on its behalf. The constructor
 * settles the path and target; open() then rejects bad input, a missing store directory or a store
 * that is already locked before it calls the session, and afterwards waits for the product
 * category, checks it against the target and takes a lock that is still due. The waits go through
 * nextEvent(), which turns signals, timeouts and silence into a Failure after abandoning the work.
 * The session and the run record are shared singletons. setUpdating() and setExclusive() matter
 * only when called before open().
 */
#include "device_link.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "ZorvelHidCoreLib.h"
#include "ZorvelHidCoreLibCodes.h"
#include "console.h"
#include "json_writer.h"
#include "library_session.h"
#include "run_record.h"
#include "tool_platform.h"
#include "worker_process.h"

namespace zfota {

namespace {

// Four digits with leading zeros: 0x5A becomes "0x005A". That is six characters and a terminator,
// which fits the buffer for any 16-bit value.
std::string hex16(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}

// "sim:headset?battery=80" -> "headset".
// "unknown knob 'foo' in sim:headset?foo=1" -> "unknown knob 'foo'" (the path is named already).
std::string withoutPath(const std::string& reason, const std::string& path) {
    // The strict size test keeps the subtraction below from wrapping, and returns a reason that
    // consists of nothing but the suffix unchanged, so the result is not empty for a non-empty
    // reason.
    const std::string suffix = " in " + path;
    if (reason.size() > suffix.size() &&
        reason.compare(reason.size() - suffix.size(), suffix.size(), suffix) == 0)
        return reason.substr(0, reason.size() - suffix.size());
    return reason;
}

// The error_code overload reports a failed lookup as false instead of throwing, so open() treats a
// directory it cannot examine like one that is missing.
bool isDirectory(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_directory(std::filesystem::u8path(path), ec);  // UTF-8 everywhere
}

// A path without '?' gives everything after "sim:", because substr accepts npos as its length. Any
// other kind of path gives an empty string, which targetFromName() maps to no target.
std::string simModel(const std::string& path) {
    if (path.rfind("sim:", 0) != 0) return {};
    const std::string rest = path.substr(4);
    return rest.substr(0, rest.find('?'));
}
}  // namespace

// The match is exact and case-sensitive. An unknown name gives nothing rather than an error, which
// lets the constructor go on to its next source.
std::optional<Target> targetFromName(const std::string& name) {
    if (name == "headset") return Target::Headset;
    if (name == "dongle") return Target::Dongle;
    if (name == "earbuds") return Target::Earbuds;
    if (name == "dongle-earbuds") return Target::DongleEarbuds;
    return std::nullopt;
}

// The inverse of targetFromName(): the refusal in checkTarget() prints this name after --target,
// so both functions must keep the same spellings.
const char* targetName(Target t) {
    switch (t) {
        case Target::Headset:
            return "headset";
        case Target::Dongle:
            return "dongle";
        case Target::Earbuds:
            return "earbuds";
        case Target::DongleEarbuds:
            return "dongle-earbuds";
    }
    return "headset";
}

std::string statusText(int status) { return zorvelStatusCodeText(status); }

// Uses the same category numbers as targetOfCategory(), so a new category needs an entry in both.
std::string DeviceLink::productCategoryName(int category) {
    switch (category) {
        case 0:
            return "KT4410 behind a dongle";
        case 1:
            return "KT4410/KT4420";
        case 2:
            return "KT4410_LEA_DONGLE";
        case 3:
            return "KT4410_DUAL_DONGLE";
        case 4:
            return "KT4420_dual_chip";
        case 5:
            return "KT4410_dual_chip";
        default:
            return "unknown product";
    }
}

// Touches no device. A target name that is not recognised falls through to the simulated model,
// and if that gives nothing either, the member's default, Headset, stays. Only a reference to the
// options is kept, so they must outlive this object.
DeviceLink::DeviceLink(const CommonOptions& options, Console& console)
    : mOptions(options), mConsole(console), mPath(options.device) {
    if (auto t = targetFromName(options.target))
        mTarget = *t;
    else if (auto m = targetFromName(simModel(mPath)))
        mTarget = *m;
    RunRecord& run = RunRecord::instance();
    // An empty path is recorded as "test", the same word open() passes to the session when it
    // searches by IDs.
    run.device = mPath.empty() ? "test" : mPath;
    run.target = targetName(mTarget);
}

// The link is closed before the lock is released, so another updater cannot take the lock while
// this process still has the device open.
DeviceLink::~DeviceLink() {
    close();
    mLock.release();
}

std::optional<Failure> DeviceLink::open() {
    // A path is enough by itself; without one, both IDs are required, since the search below uses
    // the pair.
    if (mPath.empty() && (!mOptions.vid || !mOptions.pid))
        return Failure{ExitCode::BadInput,
                       "no device given: pass --device PATH (see `zorvel-fota list`), or --vid "
                       "and --pid to search for it"};
    // False for an empty path too, so a search by IDs skips the system path check.
    const bool systemPath =
        !mPath.empty() && mPath.rfind("sim:", 0) != 0 && mPath.rfind("replay:", 0) != 0;
    if (systemPath) {
        // Say why a system path cannot be opened before the library only answers "no".
        if (auto problem = systemDevicePathProblem(mPath)) return problem;
    }

    // A store file in a directory that does not exist: say which directory is missing.
    const std::string store = UpdateLock::storeOf(mPath);
    // Both separators are searched for. "/tmp/a.bin" has its last one at 4 and gives "/tmp";
    // "/a.bin" has it at 0, where one character is kept so that the root stays "/" and does not
    // become empty.
    if (!store.empty()) {
        const std::string file = absolutePath(store);
        const auto cut = file.find_last_of("/\\");
        const std::string directory =
            cut == std::string::npos ? std::string() : file.substr(0, cut == 0 ? 1 : cut);
        if (!directory.empty() && !isDirectory(directory))
            return Failure{ExitCode::DeviceNotFound,
                           "cannot open simulated device '" + mPath + "': the directory '" +
                               directory + "' of its store file does not exist: create it first"};
    }

    // A simulated device kept in a store file is known before it is opened: a second updater
    // is refused before it touches the device.
    if (!mExclusiveCommand.empty()) {
        if (!store.empty())
            if (auto f = takeUpdateLock("store " + absolutePath(store))) return f;
    }

    // Stored in the SDK before the link opens, so the product-category query that opening
    // starts already knows whether the product sits behind a dongle.
    const int cdt = mOptions.connectedDeviceType.value_or(isBehindDongle(mTarget) ? 1 : 0);
    // An explicit connected device type wins over the one derived from the target. The value is
    // narrowed to one byte here.
    setConnectedDeviceType(static_cast<uint8_t>(cdt));

    LibrarySession& session = LibrarySession::instance();
    const uint16_t vid = mOptions.vid.value_or(0);
    const uint16_t pid = mOptions.pid.value_or(0);
    // The refusals below run from the most specific to the most general, and their order matters:
    // a search by IDs has no path to name, and a missing simulator explains the failure of any
    // simulated or replayed path before its reason text is looked at.
    if (!session.open(vid, pid, mPath.empty() ? "test" : mPath)) {
        if (mPath.empty())
            return Failure{ExitCode::DeviceNotFound,
                           "no device with vendor ID " + hex16(vid) + ", product ID " + hex16(pid) +
                               " and usage page 0xFF13 is attached: check the "
                               "cable and the IDs (`zorvel-fota list`)"};
        if (!systemPath && session.simulatorMissing())
            return Failure{ExitCode::DeviceNotFound,
                           "cannot open simulated device '" + mPath +
                               "': the simulator library is not installed next to the library "
                               "(install the \"simulator\" component, or use a real device)"};
        const std::string reason = session.lastOpenRefusal();
        // The list of models and knobs helps only when the path itself is wrong.
        const bool pathWrong = reason.empty() || reason.find("model '") != std::string::npos ||
                               reason.find("knob '") != std::string::npos;
        // Must come before the general simulated branch, because a replay path also has systemPath
        // false and would otherwise get the advice about models and knobs.
        if (!systemPath && mPath.rfind("replay:", 0) == 0) {
            // "replay replay:FILE: FILE: line 2: parse error…": the reason without the paths.
            const std::string file = mPath.substr(7);
            std::string why = reason;
            // The prefixes are tried outermost first: the file name reaches the start of the text
            // only after "replay PATH: " has been cut. A reason with neither prefix is shown
            // whole.
            for (const std::string& prefix : {"replay " + mPath + ": ", file + ": "})
                if (why.rfind(prefix, 0) == 0) why = why.substr(prefix.size());
            return Failure{
                ExitCode::DeviceNotFound,
                "cannot replay '" + file + "': " +
                    (why.empty() ? std::string("refused (-v shows the library's lines)") : why)};
        }
        // Only "sim:" paths get this far with systemPath false: the empty path and replay paths
        // have already returned.
        if (!systemPath)
            return Failure{
                ExitCode::DeviceNotFound,
                "cannot open simulated device '" + mPath + "': " +
                    (reason.empty() ? std::string("refused (-v shows the library's lines)")
                                    : withoutPath(reason, mPath)) +
                    (pathWrong ? " (models: headset, dongle, earbuds, dongle-earbuds; knobs: see "
                                 "the simulator's README)"
                               : "")};
        // For a system path the library's reason only selects the message; its text is not shown.
        if (!reason.empty())
            return Failure{ExitCode::DeviceNotFound,
                           mPath +
                               " is not a HID device (hidraw): pass a /dev/hidrawN path from "
                               "`zorvel-fota list`"};
        return Failure{ExitCode::DeviceNotFound,
                       "the library could not open " + mPath +
                           ": is it the product's vendor "
                           "interface (usage page 0xFF13)? See `zorvel-fota list`"};
    }

    // Opening queues the product-category query; its answer also sets the update mode, so
    // nothing else may start before it has reported.
    const int64_t limit = LibrarySession::nowMs() + 15000;
    // Zero means that no product name has arrived yet. Once set, it replaces the 15 s limit: a
    // name after 2 s ends the wait at about 2.5 s, and one after 14.8 s extends it to about 15.3
    // s.
    int64_t graceUntil = 0;
    for (;;) {
        auto r = nextEvent("the product-category query", false, graceUntil ? graceUntil : limit);
        if (auto* f = std::get_if<Failure>(&r)) return *f;
        const LibraryEvent& e = std::get<LibraryEvent>(r);
        if (e.kind == EventKind::Expired) {
            // A known product name proves that the device answered, so running out of time is then
            // not a failure. Without a name, the same expiry is reported as a timeout.
            if (graceUntil || !mProductName.empty()) {
                // The answer came before the callback was registered: take the stored value.
                mProductCategory = getProductCategory();
                if (auto f = checkTarget()) return f;
                return lockAfterOpen();
            }
            abandon();
            return Failure{ExitCode::Timeout,
                           "the device at " + (mPath.empty() ? std::string("test") : mPath) +
                               " does not answer: check that it is powered and linked"};
        }
        // The name alone does not finish the open; it starts the 500 ms in which the category
        // result may still arrive.
        if (e.kind == EventKind::Hint && e.hint == HintKind::ProductName) {
            mProductName = e.text;
            RunRecord::instance().product = e.text;
            graceUntil = LibrarySession::nowMs() + 500;
            continue;
        }
        // Tested before the general report branch, so the awaited answer is not handed to
        // classifyReport(). The target is checked before the lock is taken, so a mismatched
        // product is refused without locking it.
        if (e.kind == EventKind::ApiResult && e.code == ZORVEL_CODE_PRODUCT_CATEGORY) {
            mProductCategory = static_cast<int>(e.value1);
            if (auto f = checkTarget()) return f;
            return lockAfterOpen();
        }
        // Notifications are passed over, and a report that classifyReport() does not count as a
        // failure leaves the loop waiting.
        if (e.kind == EventKind::ApiResult && e.status != ZORVEL_STATUS_NOTIFY) {
            if (auto f = classifyReport(e, false)) {
                abandon();
                f->message = "opening " + (mPath.empty() ? std::string("the device") : mPath) +
                             ": " + f->message;
                return f;
            }
        }
    }
}

// Runs after the open because the serial number is known only then. Nothing is locked for a
// command that is not exclusive, for a "sim:" path, or when a lock is already held, as it is for a
// store locked before the open. An empty identity leaves nothing to lock on, and the open succeeds
// without a lock.
std::optional<Failure> DeviceLink::lockAfterOpen() {
    if (mExclusiveCommand.empty() || mLock.held() || mPath.rfind("sim:", 0) == 0)
        return std::nullopt;
    const std::string identity = UpdateLock::identityOf(mPath, LibrarySession::instance().serial());
    if (identity.empty()) return std::nullopt;
    return takeUpdateLock(identity);
}

// Called both before the session opens (store identities) and after it (serial or path), so each
// failure abandons the session's work before it returns.
std::optional<Failure> DeviceLink::takeUpdateLock(const std::string& identity) {
    std::string detail;
    const std::string me = UpdateLock::describeThisProcess(
        mOptions.commandLine.empty() ? "zorvel-fota " + mExclusiveCommand : mOptions.commandLine);
    switch (mLock.take(identity, me, detail)) {
        case UpdateLock::Outcome::Taken:
            return std::nullopt;
        case UpdateLock::Outcome::Error:
            abandon();
            return Failure{ExitCode::Failure, "cannot take the update lock of the device: " +
                                                  detail + "; nothing was sent"};
        case UpdateLock::Outcome::Held:
            break;
    }
    abandon();
    // The identity's prefix selects the wording and is then cut off: "store /tmp/a.bin" loses 6
    // characters and "serial 0042" loses 7. Anything else loses 5, so the remaining identity form
    // must keep a five-character prefix.
    const std::string device =
        identity.rfind("store ", 0) == 0    ? "the simulated device in " + identity.substr(6)
        : identity.rfind("serial ", 0) == 0 ? "the device with serial number " + identity.substr(7)
                                            : "the device at " + identity.substr(5);
    return Failure{ExitCode::DeviceNotFound,
                   device + " is being updated by another updater (" +
                       (detail.empty() ? std::string("its process id is not known yet") : detail) +
                       "): wait until it ends, then run the command again; this " +
                       mExclusiveCommand + " sent nothing to it"};
}

// Several categories share a target: 0 and 2 give Dongle, 4 and 5 give Earbuds. For an unknown
// category the empty result makes checkTarget() accept whatever target was chosen.
std::optional<Target> DeviceLink::targetOfCategory(int category) {
    switch (category) {
        case 0:
        case 2:
            return Target::Dongle;
        case 1:
            return Target::Headset;
        case 3:
            return Target::DongleEarbuds;
        case 4:
        case 5:
            return Target::Earbuds;
        default:
            return std::nullopt;  // a product name the library does not know
    }
}

// Compares the product's own target with the chosen one and refuses only differences that matter
// to the command. It relies on mProductCategory, which open() must set first.
std::optional<Failure> DeviceLink::checkTarget() {
    LibrarySession& session = LibrarySession::instance();
    // Logged before any decision, so the log shows category and target even when the check is
    // skipped or refuses.
    session.logNote("device " + (mPath.empty() ? std::string("test") : mPath) + ", serial " +
                    (session.serial().empty() ? std::string("-") : session.serial()) +
                    ", product category " + std::to_string(mProductCategory) + ", target " +
                    targetName(mTarget));
    // An explicit connected device type is the user's own framing: trust it.
    if (mOptions.connectedDeviceType) return std::nullopt;
    const auto natural = targetOfCategory(mProductCategory);
    if (!natural || *natural == mTarget) return std::nullopt;
    // Queries only care whether the product sits behind a dongle; an update also whether it is
    // an earbud pair (a pair updated as one device would leave its partner behind).
    const bool dongleDiffers = isBehindDongle(*natural) != isBehindDongle(mTarget);
    // Category 3 with target Dongle is such a case: both sit behind a dongle, so a query goes on,
    // but only one is an earbud pair, so an update is refused.
    const bool pairDiffers = isPair(*natural) != isPair(mTarget);
    if (!dongleDiffers && !(mUpdating && pairDiffers)) return std::nullopt;
    abandon();
    const std::string product = mProductName.empty() ? "" : mProductName + ", ";
    return Failure{ExitCode::BadInput,
                   "the device at " + (mPath.empty() ? std::string("test") : mPath) + " is " +
                       (isPair(*natural) ? "an " : "a ") + targetDescription(*natural) + " (" +
                       product + "product category " + std::to_string(mProductCategory) +
                       "), not " + (isPair(mTarget) ? "an " : "a ") + targetDescription(mTarget) +
                       ": pass --target " + targetName(*natural) + "; nothing was sent to it"};
}

// checkTarget() puts "an" before the pair descriptions and "a" before the others, so new wording
// must still fit those articles.
std::string DeviceLink::targetDescription(Target t) {
    switch (t) {
        case Target::Headset:
            return "headset attached directly";
        case Target::Dongle:
            return "device behind a dongle";
        case Target::Earbuds:
            return "earbud pair attached directly";
        case Target::DongleEarbuds:
            return "earbud pair behind a dongle";
    }
    return "device";
}

void DeviceLink::selectTarget() {
    LibrarySession::instance().selectTarget(static_cast<uint8_t>(mTarget));
}

// Sets no deadline of its own: the wait ends by the wanted success, a failure report, or one of
// the limits in nextEvent(). Reports with other codes are classified too, so a failure of
// something else also ends it, with `what` put in front of the message.
std::variant<LibraryEvent, Failure> DeviceLink::waitApiResult(int code, const std::string& what) {
    for (;;) {
        auto r = nextEvent(what, false);
        if (std::holds_alternative<Failure>(r)) return r;
        const LibraryEvent& e = std::get<LibraryEvent>(r);
        if (e.kind != EventKind::ApiResult || e.status == ZORVEL_STATUS_NOTIFY) continue;
        if (e.code == code && e.status == ZORVEL_STATUS_SUCCESS) return r;
        if (auto f = classifyReport(e, false)) {
            f->message = what + ": " + f->message;
            return *f;
        }
    }
}

// Sleeps for at most a second at a time, so that idleness is noticed even when no event arrives.
// With untilMs 400 ms away the first wait lasts 400 ms; with 5 s, or with untilMs 0, it lasts 1 s.
std::variant<LibraryEvent, Failure> DeviceLink::nextEvent(const std::string& doing, bool resumable,
                                                          int64_t untilMs) {
    LibrarySession& session = LibrarySession::instance();
    for (;;) {
        const int64_t idleCheck = LibrarySession::nowMs() + 1000;
        LibraryEvent e = session.next(untilMs > 0 && untilMs < idleCheck ? untilMs : idleCheck);
        switch (e.kind) {
            case EventKind::Signal:
                abandon();
                return signalFailure(e.signal, doing, resumable);
            case EventKind::Expired: {
                // The overall timeout is tested before the caller's deadline, so it ends the work
                // even when both have passed.
                if (e.overallTimeout) {
                    abandon();
                    return timeoutFailure(session.overallTimeoutSeconds(), doing, resumable);
                }
                // The caller's own deadline is not a failure: the event goes back as Expired and
                // nothing is abandoned, which lets open() fall back to the stored category.
                if (untilMs > 0 && LibrarySession::nowMs() >= untilMs) return e;
                const double idle =
                    static_cast<double>(LibrarySession::nowMs() - session.lastActivityMs()) /
                    1000.0;
                // Idle time counts from the session's last activity, not from the start of this
                // call, so a wait that begins after a long silence can fail before 90 s of its own
                // have passed.
                if (idle >= mIdleSeconds) {
                    abandon();
                    char buf[160];
                    // snprintf cuts the text to the buffer if `doing` is long; the advice is
                    // appended afterwards and is kept whole.
                    std::snprintf(buf, sizeof buf,
                                  "the library reported nothing for %.0f s during %s", idle,
                                  doing.c_str());
                    return Failure{
                        ExitCode::Timeout,
                        std::string(buf) + (resumable ? "; run the command again to resume"
                                                      : "; check the device"),
                        true};
                }
                continue;
            }
            case EventKind::ApiResult:
            case EventKind::UpdateResult:
                emitEvent(e);
                return e;
            // Hints go to the caller but are not echoed as JSON events.
            case EventKind::Hint:
                return e;
        }
    }
}

void DeviceLink::emitEvent(const LibraryEvent& e) {
    // Counted before the JSON test, so the run record has the number in either output mode. Only
    // texts that begin with "start command " count, so other reports naming the same command do
    // not add to it.
    if (e.kind == EventKind::UpdateResult && e.text.rfind("start command ", 0) == 0 &&
        e.text.find("STORAGE_PAGE_PROGRAM") != std::string::npos)
        ++RunRecord::instance().programCommands;
    if (!mConsole.json()) return;
    JsonWriter j;
    j.field("type", "event")
        .field("source", e.kind == EventKind::ApiResult ? "api" : "update")
        .field("code", e.code)
        .field("status", e.status)
        .field("status_text", statusText(e.status))
        .field("text", e.text);
    // The two values are written for API results only; update events leave the fields out.
    if (e.kind == EventKind::ApiResult) j.field("value1", e.value1).field("value2", e.value2);
    mConsole.emit(j);
}

void DeviceLink::abandon() { LibrarySession::instance().abandon(); }
void DeviceLink::close() { LibrarySession::instance().close(); }

}  // namespace zfota
