#include "device_link.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ZorvelHidCoreLib.h"
#include "console.h"
#include "json_writer.h"
#include "library_session.h"

namespace zfota {

namespace {
constexpr int kCodeProductCategory = 9001;
constexpr int kStatusNotify = 9;

std::string hex16(uint16_t v) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", v);
    return buf;
}

// "sim:headset?battery=80" -> "headset".
std::string simModel(const std::string& path) {
    if (path.rfind("sim:", 0) != 0) return {};
    const std::string rest = path.substr(4);
    return rest.substr(0, rest.find('?'));
}
}  // namespace

std::optional<Target> targetFromName(const std::string& name) {
    if (name == "headset") return Target::Headset;
    if (name == "dongle") return Target::Dongle;
    if (name == "earbuds") return Target::Earbuds;
    if (name == "dongle-earbuds") return Target::DongleEarbuds;
    return std::nullopt;
}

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

std::string statusText(int status) {
    switch (status) {
        case 0:
            return "STATUS_SUCCESS";
        case 1:
            return "STATUS_DFU_SUCCESS";
        case 2:
            return "STATUS_TIMEOUT";
        case 3:
            return "STATUS_CANCEL";
        case 4:
            return "STATUS_FAIL";
        case 5:
            return "STATUS_REBOOT";
        case 6:
            return "STATUS_RECONNECT";
        case 7:
            return "STATUS_CONNECT";
        case 9:
            return "STATUS_NOTIFY";
        default:
            return "STATUS_UNKNOWN";
    }
}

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

DeviceLink::DeviceLink(const CommonOptions& options, Console& console)
    : mOptions(options), mConsole(console), mPath(options.device) {
    if (auto t = targetFromName(options.target))
        mTarget = *t;
    else if (auto m = targetFromName(simModel(mPath)))
        mTarget = *m;
}

DeviceLink::~DeviceLink() { close(); }

std::optional<Failure> DeviceLink::open() {
    if (mPath.empty() && (!mOptions.vid || !mOptions.pid))
        return Failure{ExitCode::BadInput,
                       "no device given: pass --device PATH (see `zorvel-fota list`), or --vid "
                       "and --pid to search for it"};
    const bool systemPath =
        !mPath.empty() && mPath.rfind("sim:", 0) != 0 && mPath.rfind("replay:", 0) != 0;
    if (systemPath) {
        // Say why a system path cannot be opened before the library only answers "no".
        const int fd = ::open(mPath.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0) {
            const int err = errno;
            if (err == ENOENT)
                return Failure{ExitCode::DeviceNotFound, "no device at " + mPath +
                                                             ": list attached devices with "
                                                             "`zorvel-fota list`"};
            if (err == EACCES || err == EPERM)
                return Failure{ExitCode::DeviceNotFound,
                               "cannot open " + mPath + ": " + std::strerror(err) +
                                   ": run as root or give your user access with a udev rule"};
            return Failure{ExitCode::DeviceNotFound,
                           "cannot open " + mPath + ": " + std::strerror(err)};
        }
        ::close(fd);
    }

    // Stored in the SDK before the link opens, so the product-category query that opening
    // starts already knows whether the product sits behind a dongle.
    const int cdt = mOptions.connectedDeviceType.value_or(isBehindDongle(mTarget) ? 1 : 0);
    setConnectedDeviceType(static_cast<uint8_t>(cdt));

    LibrarySession& session = LibrarySession::instance();
    const uint16_t vid = mOptions.vid.value_or(0);
    const uint16_t pid = mOptions.pid.value_or(0);
    if (!session.open(vid, pid, mPath.empty() ? "test" : mPath)) {
        if (mPath.empty())
            return Failure{ExitCode::DeviceNotFound,
                           "no device with vendor ID " + hex16(vid) + ", product ID " + hex16(pid) +
                               " and usage page 0xFF13 is attached: check the "
                               "cable and the IDs (`zorvel-fota list`)"};
        if (!systemPath)
            return Failure{ExitCode::DeviceNotFound,
                           "cannot open simulated device '" + mPath +
                               "': unknown model or "
                               "knob (models: headset, dongle, earbuds, dongle-earbuds; -v shows "
                               "the library's reason)"};
        return Failure{ExitCode::DeviceNotFound,
                       "the library could not open " + mPath +
                           ": is it the product's vendor "
                           "interface (usage page 0xFF13)? See `zorvel-fota list`"};
    }

    // Opening queues the product-category query; its answer also sets the update mode, so
    // nothing else may start before it has reported.
    const int64_t limit = LibrarySession::nowMs() + 15000;
    int64_t graceUntil = 0;
    for (;;) {
        auto r = nextEvent("the product-category query", false, graceUntil ? graceUntil : limit);
        if (auto* f = std::get_if<Failure>(&r)) return *f;
        const LibraryEvent& e = std::get<LibraryEvent>(r);
        if (e.kind == EventKind::Expired) {
            if (graceUntil || !mProductName.empty()) {
                // The answer came before the callback was registered: take the stored value.
                mProductCategory = getProductCategory();
                return std::nullopt;
            }
            abandon();
            return Failure{ExitCode::Timeout,
                           "the device at " + (mPath.empty() ? std::string("test") : mPath) +
                               " does not answer: check that it is powered and linked"};
        }
        if (e.kind == EventKind::Hint && e.hint == HintKind::ProductName) {
            mProductName = e.text;
            graceUntil = LibrarySession::nowMs() + 500;
            continue;
        }
        if (e.kind == EventKind::ApiResult && e.code == kCodeProductCategory) {
            mProductCategory = static_cast<int>(e.value1);
            return std::nullopt;
        }
        if (e.kind == EventKind::ApiResult && e.status != kStatusNotify) {
            if (auto f = classifyReport(e, false)) {
                abandon();
                f->message = "opening " + (mPath.empty() ? std::string("the device") : mPath) +
                             ": " + f->message;
                return f;
            }
        }
    }
}

void DeviceLink::selectTarget() {
    LibrarySession::instance().selectTarget(static_cast<uint8_t>(mTarget));
}

std::variant<LibraryEvent, Failure> DeviceLink::waitApiResult(int code, const std::string& what) {
    for (;;) {
        auto r = nextEvent(what, false);
        if (std::holds_alternative<Failure>(r)) return r;
        const LibraryEvent& e = std::get<LibraryEvent>(r);
        if (e.kind != EventKind::ApiResult || e.status == kStatusNotify) continue;
        if (e.code == code && e.status == 0) return r;
        if (auto f = classifyReport(e, false)) {
            f->message = what + ": " + f->message;
            return *f;
        }
    }
}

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
                if (e.overallTimeout) {
                    abandon();
                    return timeoutFailure(session.overallTimeoutSeconds(), doing, resumable);
                }
                if (untilMs > 0 && LibrarySession::nowMs() >= untilMs) return e;
                const double idle = (LibrarySession::nowMs() - session.lastActivityMs()) / 1000.0;
                if (idle >= mIdleSeconds) {
                    abandon();
                    char buf[160];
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
            case EventKind::Hint:
                return e;
        }
    }
}

void DeviceLink::emitEvent(const LibraryEvent& e) {
    if (!mConsole.json()) return;
    JsonWriter j;
    j.field("type", "event")
        .field("source", e.kind == EventKind::ApiResult ? "api" : "update")
        .field("code", e.code)
        .field("status", e.status)
        .field("status_text", statusText(e.status))
        .field("text", e.text);
    if (e.kind == EventKind::ApiResult) j.field("value1", e.value1).field("value2", e.value2);
    mConsole.emit(j);
}

void DeviceLink::abandon() { LibrarySession::instance().abandon(); }
void DeviceLink::close() { LibrarySession::instance().close(); }

}  // namespace zfota
