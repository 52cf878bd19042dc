// update and commit.

#include <cstdio>
#include <cstring>

#include "ZorvelHidCoreLib.h"
#include "ZorvelHidCoreLibCodes.h"
#include "command_result.h"
#include "commands.h"
#include "console.h"
#include "device_link.h"
#include "image_file.h"
#include "library_event.h"
#include "run_record.h"
#include "update_runner.h"
#include "worker_process.h"

namespace zfota {

namespace {
// The library's own threshold when none is given.
constexpr int kDefaultBatteryThreshold = 50;

// "active" and any unrecognised name both give 1. The caller skips this for an empty mode, so that
// the device's own choice stands.
int modeNumber(const std::string& mode) {
    if (mode == "adaptive") return 0;
    if (mode == "background") return 2;
    return 1;
}

// The single-device flow only stores the battery threshold; the pair flow checks it just before
// its commit. Checking it here, before anything is written, keeps a low battery from starting an
// update that may stop half-way. A device that does not answer the query is not blocked.
std::optional<Failure> checkBattery(DeviceLink& link, Console& console, int threshold) {
    // Stays false for a single device, and also when the partner query times out; the second
    // battery value is then ignored.
    bool partner = false;
    if (isPair(link.target())) {
        getTwsConnectStatus();
        auto tws = link.waitApiResult(ZORVEL_CODE_TWS_CONNECT_STATUS, "the partner query");
        if (auto* f = std::get_if<Failure>(&tws)) {
            // Only a plain timeout is tolerated. Other failures, and a wait that was abandoned,
            // end the command before the battery is asked for.
            if (f->code != ExitCode::Timeout || f->abandoned) return *f;
        } else {
            partner = std::get<LibraryEvent>(tws).value1 != 0;
        }
    }
    getBatteryInfo();
    auto r = link.waitApiResult(ZORVEL_CODE_BATTERY_INFO, "the battery query");
    if (auto* f = std::get_if<Failure>(&r)) {
        // An overall timeout or Ctrl-C ends the command; a device without the query does not.
        if (f->code != ExitCode::Timeout || f->abandoned) return *f;
        console.warning("could not read the battery level (" + f->message + "); continuing");
        return std::nullopt;
    }
    const LibraryEvent& e = std::get<LibraryEvent>(r);
    // The comparison is strict: with a threshold of 50, a level of 50 passes and 49 is refused.
    const auto below = [&](double level) { return level < threshold; };
    if (below(e.value1) || (partner && below(e.value2))) {
        link.abandon();
        char buf[200];
        // When both earbuds are low, only the agent is named. With the partner connected, levels
        // of 42 and 30 against 50 report "agent 42 %". The size limit cuts an overlong message
        // instead of overrunning buf.
        std::snprintf(buf, sizeof buf,
                      "the battery is too low for an update: %s %.0f %% is below the threshold "
                      "%d %%; charge it (or lower --battery-threshold); nothing was written",
                      below(e.value1) ? (partner ? "agent" : "level") : "partner",
                      below(e.value1) ? e.value1 : e.value2, threshold);
        return Failure{ExitCode::Refused, buf};
    }
    return std::nullopt;
}

// What the run learned, for --report.
void record(const UpdateRunner& runner) {
    // The run record is one shared instance, so these values must be copied before the command
    // ends. Both the success paths and fail() do this.
    RunRecord& run = RunRecord::instance();
    run.versionBefore = runner.versionBefore();
    run.versionAfter = runner.versionAfter();
    run.alreadyBytes = runner.alreadyBytes();
}

// The single way out for failures in both commands. A null runner means nothing was learned from
// the device yet; otherwise the runner's fields join the JSON result and the run record, so a
// transfer that stops midway still reports its versions and bytes.
int fail(Console& console, const std::string& command, const Failure& f,
         const UpdateRunner* runner) {
    JsonWriter j = resultObject(command, f.code);
    if (runner) {
        runner->addResultFields(j);
        record(*runner);
    }
    return finishWithFailure(console, command, f, &j);
}

// The package kind in an image's header (getDfuBinPackageInfo): a headset package on a pair
// target, or an earbuds package on a single device, is the wrong file. Images without a package
// header (kind -1) and the dongle's own packages are not judged.
std::optional<Failure> checkPackageKind(const std::string& path, const char* what, Target target) {
    char info[156] = {};
    const int kind = getDfuBinPackageInfo(path.c_str(), info);
    const bool pair = isPair(target);
    // Kind 0 is a headset package and kind 1 an earbuds package. Kind 0 with target earbuds is
    // refused, as is kind 1 with target dongle, because a dongle target updates one device; any
    // other kind passes.
    if ((kind == 0 && pair) || (kind == 1 && !pair))
        return Failure{ExitCode::BadInput,
                       std::string("the ") + what + " '" + path + "' is " +
                           (kind == 0 ? "a headset package" : "an earbuds package") +
                           " (its header names '" + std::string(info + 64, strnlen(info + 64, 64)) +
                           "'), but --target " + targetName(target) +
                           (pair ? " updates an earbud pair" : " updates one device") + ": pass " +
                           (kind == 0 ? "--target headset (or dongle)"
                                      : "--target earbuds (or dongle-earbuds)") +
                           ", or the image built for this target; nothing was sent"};
    return std::nullopt;
}
}  // namespace

// Runs an update in a fixed order: check the options and files, open the link, check the battery,
// configure the library, query the version, transfer, then commit unless told not to. Any failed
// step returns through fail(), so a later step can rely on the earlier ones having succeeded.
int runUpdate(const CommonOptions& options, const UpdateOptions& update, Console& console) {
    DeviceLink link(options, console);
    const Target target = link.target();

    // Everything that can be known bad is refused before the device is touched.
    if (isPair(target) && update.partnerImage.empty())
        return fail(console, "update",
                    {ExitCode::BadInput, std::string("--target ") + targetName(target) +
                                             " updates both earbuds: give the partner's image "
                                             "with --partner-image"},
                    nullptr);
    // A partner image for a single device is refused rather than ignored, since it suggests that
    // the wrong target was chosen.
    if (!isPair(target) && !update.partnerImage.empty())
        return fail(console, "update",
                    {ExitCode::BadInput, std::string("--partner-image applies only to --target "
                                                     "earbuds or dongle-earbuds (the target is ") +
                                             targetName(target) + ")"},
                    nullptr);
    // partnerBytes stays 0 for a single device, so the sum stored in the run record is right for
    // both kinds of target.
    uint64_t imageBytes = 0, partnerBytes = 0;
    if (auto f = checkInputFile(update.image, "image", &imageBytes))
        return fail(console, "update", *f, nullptr);
    if (isPair(target))
        if (auto f = checkInputFile(update.partnerImage, "partner image", &partnerBytes))
            return fail(console, "update", *f, nullptr);

    // An unusual size only warns; the update goes on.
    if (auto w = imageSizeWarning(update.image, "image", imageBytes)) console.warning(*w);
    if (isPair(target))
        if (auto w = imageSizeWarning(update.partnerImage, "partner image", partnerBytes))
            console.warning(*w);

    // The library reads the file later, from its own threads: give it a path that does not
    // depend on the working directory.
    const std::string image = absolutePath(update.image);
    const std::string partner = isPair(target) ? absolutePath(update.partnerImage) : "";
    if (auto f = checkPackageKind(update.image, "image", target))
        return fail(console, "update", *f, nullptr);
    if (isPair(target))
        if (auto f = checkPackageKind(update.partnerImage, "partner image", target))
            return fail(console, "update", *f, nullptr);
    // Filled before the link is opened, so a run that fails at the connection still records which
    // images it was meant to send.
    RunRecord& run = RunRecord::instance();
    run.image = image;
    run.partnerImage = partner;
    run.imageBytes = imageBytes + partnerBytes;
    UpdateRunner runner(link, console, image, imageBytes, partnerBytes);

    console.emit(JsonWriter().field("type", "phase").field("phase", "open"));
    // Both settings are made before open(), as in runCommit, so they are in place when the
    // connection starts.
    link.setUpdating();
    link.setExclusive("update");
    if (auto f = link.open()) return fail(console, "update", *f, nullptr);
    // The default serves the tool's own checks. The library is given a threshold further down only
    // when the user chose one, and otherwise keeps its own.
    const int threshold = update.batteryThreshold.value_or(kDefaultBatteryThreshold);
    if (auto f = checkBattery(link, console, threshold))
        return fail(console, "update", *f, nullptr);
    link.selectTarget();
    // After the product-category answer, which chooses a mode of its own.
    if (!update.mode.empty()) setDfuMode(modeNumber(update.mode));
    if (update.batteryThreshold) setBatteryLevel(*update.batteryThreshold);
    // image and partner are locals of this function, so these pointers stay valid through the
    // transfer and the commit. For a single device the partner path is the empty string.
    setDfuAgentFilepath(image.c_str());
    setDfuPartnerFilepath(partner.c_str());
    // The option is negative and the flag positive: noPing true sends 0.
    setPingTimerFlag(update.noPing ? 0 : 1);

    // What is updated, not the interface it is reached through.
    static const char* const kWhat[] = {"headset", "device behind the dongle", "earbud pair",
                                        "earbud pair behind the dongle"};
    const char* what = target == Target::Headset   ? kWhat[0]
                       : target == Target::Dongle  ? kWhat[1]
                       : target == Target::Earbuds ? kWhat[2]
                                                   : kWhat[3];
    console.line("Updating the " + std::string(what) + " at " +
                 (options.device.empty() ? std::string("test") : options.device) + " with " +
                 update.image + " (" + ProgressMeter::formatBytes(static_cast<double>(imageBytes)) +
                 (isPair(target)
                      ? ", partner " + update.partnerImage + " (" +
                            ProgressMeter::formatBytes(static_cast<double>(partnerBytes)) + ")"
                      : std::string()) +
                 ")");
    console.emit(JsonWriter().field("type", "phase").field("phase", "version"));
    // From here on fail() gets the runner, because there may now be results worth reporting.
    if (auto f = runner.queryVersion()) return fail(console, "update", *f, &runner);
    console.line("Firmware before the update: " + runner.versionBefore());

    // The argument false asks for a real transfer; runCommit passes true to probe the state only.
    if (auto f = runner.transfer(false)) return fail(console, "update", *f, &runner);
    console.emit(JsonWriter().field("type", "phase").field("phase", "verified"));
    console.line("The device verified the image (integrity check passed).");

    // Leaving the image uncommitted is a success with exit status 0. The "committed" field set to
    // false is what tells this result from a full update.
    if (update.noCommit) {
        link.close();
        record(runner);
        console.line("Not committed (--no-commit): run `zorvel-fota commit` to apply it.");
        JsonWriter j = resultObject("update", ExitCode::Ok);
        runner.addResultFields(j);
        j.field("committed", false);
        console.emit(j);
        return 0;
    }
    // The threshold is passed again for the commit step, and the ping option is turned into its
    // positive form, as for the flag above.
    if (auto f = runner.commit(threshold, !update.noPing))
        return fail(console, "update", *f, &runner);
    link.close();
    record(runner);
    console.line(runner.committedLine());
    JsonWriter j = resultObject("update", ExitCode::Ok);
    runner.addResultFields(j);
    j.field("committed", true);
    console.emit(j);
    return 0;
}

// Applies an image that an earlier run left on the device, such as one sent with --no-commit. The
// steps follow runUpdate without the file checks, and the runner gets an empty image name and zero
// sizes because nothing is sent from here.
int runCommit(const CommonOptions& options, std::optional<int> batteryThreshold, Console& console) {
    DeviceLink link(options, console);
    UpdateRunner runner(link, console, "", 0, 0);
    link.setUpdating();
    link.setExclusive("commit");
    if (auto f = link.open()) return fail(console, "commit", *f, nullptr);
    const int threshold = batteryThreshold.value_or(kDefaultBatteryThreshold);
    if (auto f = checkBattery(link, console, threshold))
        return fail(console, "commit", *f, nullptr);
    link.selectTarget();
    // Empty paths tell the library that this run has no file to send.
    setDfuAgentFilepath("");
    setDfuPartnerFilepath("");
    if (batteryThreshold) setBatteryLevel(*batteryThreshold);
    setPingTimerFlag(1);
    // The version is read before the commit, so that the result can show what the device ran
    // beforehand.
    if (auto f = runner.queryVersion()) return fail(console, "commit", *f, &runner);
    // The state probe: only a complete image that the device itself verified is committed.
    if (auto f = runner.transfer(true)) return fail(console, "commit", *f, &runner);
    if (auto f = runner.commit(threshold, true)) return fail(console, "commit", *f, &runner);
    // The link is closed before the results are recorded and printed, as in runUpdate; a failure
    // above returns earlier and leaves the link to its destructor.
    link.close();
    record(runner);
    console.line(runner.committedLine());
    JsonWriter j = resultObject("commit", ExitCode::Ok);
    runner.addResultFields(j);
    j.field("committed", true);
    console.emit(j);
    return 0;
}

}  // namespace zfota
