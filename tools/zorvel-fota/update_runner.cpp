/*
 * Drives a firmware update through the library: queryVersion() reads the old version, transfer()
 * starts the sending and follows the reports until the device has a verified image, and commit()
 * applies it and waits out the reboot. All three are loops over mLink.nextEvent(). mPhase records
 * how far the update has come, and doing() and failureFor() depend on it to describe and classify
 * what happens. On the way the loops collect versions, device states and the first program
 * percentage, from which reportResume(), committedLine() and addResultFields() build their
 * reports. commit() belongs after a transfer() that returned no failure.
 */
#include "update_runner.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "ZorvelHidCoreLib.h"
#include "ZorvelHidCoreLibCodes.h"
#include "console.h"
#include "device_link.h"
#include "library_session.h"
#include "tool_platform.h"

namespace zfota {

namespace {

// The library's program commands carry three 256-byte chunks each while an update runs.
constexpr uint64_t kChunkBytes = 256;
constexpr uint64_t kChunksPerCommand = 3;
constexpr uint64_t kPageBytes = 4096;
// 16 chunks to a page, which 3 does not divide; command counts made from pages are therefore
// rounded up.
constexpr uint64_t kChunksPerPage = kPageBytes / kChunkBytes;

bool startsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// The firmware version as the library reports it: the version query's answer, and for an earbud
// pair the pair's state query (the agent's version; the library reads no partner version).
bool isVersionReport(const LibraryEvent& e) {
    return e.kind == EventKind::UpdateResult && e.status == ZORVEL_STATUS_SUCCESS &&
           (e.code == ZORVEL_CODE_FW_VERSION || e.code == ZORVEL_CODE_DUAL_INFO);
}

// ZORVEL_UPDATE_STATE_IMAGE_READY is left out on purpose: such a device has nothing to resume and
// only waits for its commit.
bool isInterruptedState(int64_t s) {
    return s == ZORVEL_UPDATE_STATE_PARTITION_EXAMINED || s == ZORVEL_UPDATE_STATE_ERASED ||
           s == ZORVEL_UPDATE_STATE_PROGRAMMING;
}

// Chunks of the image (padded with 0xFF to whole pages) that are not all 0xFF: the library sends
// only those.
std::optional<uint64_t> countWrittenChunks(const std::string& path) {
    // The padding itself need not be read, as 0xFF bytes cannot turn a blank chunk into a written
    // one. A 600-byte file is read as 256, 256 and 88 bytes and counts at most 3. No value means
    // that the file could not be opened, while 0 means that no chunk with data was found.
    std::FILE* f = openFile(path, "rb");
    if (!f) return std::nullopt;
    uint64_t count = 0;
    unsigned char buf[kChunkBytes];
    for (;;) {
        // A size that is a multiple of 256 ends here on an empty read; other sizes end at the
        // short read below.
        const size_t n = std::fread(buf, 1, sizeof buf, f);
        if (n == 0) break;
        bool allFF = true;
        for (size_t i = 0; i < n; ++i) allFF = allFF && buf[i] == 0xFF;
        if (!allFF) ++count;
        if (n < sizeof buf) break;
    }
    std::fclose(f);
    return count;
}
}  // namespace

UpdateRunner::UpdateRunner(DeviceLink& link, Console& console, std::string imagePath,
                           uint64_t imageBytes, uint64_t partnerBytes)
    : mLink(link),
      mConsole(console),
      mMeter(console, imageBytes + partnerBytes),
      mImagePath(std::move(imagePath)),
      mImageBytes(imageBytes),
      mPartnerBytes(partnerBytes) {}

std::string UpdateRunner::stateText(int64_t state) {
    char buf[16];
    // Masking to 16 bits keeps the number at exactly six characters, so 0x12 becomes "0x0012".
    // reportResume() cuts those six off for its JSON field and relies on this width. The switch
    // below still compares the unmasked value.
    std::snprintf(buf, sizeof buf, "0x%04llX", static_cast<unsigned long long>(state & 0xFFFF));
    std::string s = buf;
    switch (state) {
        case ZORVEL_UPDATE_STATE_PARTITION_EXAMINED:
            return s + ", partition examined";
        case ZORVEL_UPDATE_STATE_ERASED:
            return s + ", erased";
        case ZORVEL_UPDATE_STATE_PROGRAMMING:
            return s + ", programming";
        case ZORVEL_UPDATE_STATE_IMAGE_READY:
            return s + ", image complete, waiting for its commit";
        default:
            return s;
    }
}

// Evaluated anew for each nextEvent() call, so the text follows the phase and the meter's current
// percentage.
std::string UpdateRunner::doing() const {
    switch (mPhase) {
        case Phase::Idle:
            return "the firmware-version query";
        case Phase::Starting:
        case Phase::Deciding:
            return "the start of the transfer";
        case Phase::Transferring:
            return "the transfer (" + mMeter.stage() + " at " + std::to_string(mMeter.percent()) +
                   "%)";
        case Phase::Finishing:
            return "the device's integrity check";
        case Phase::Verified:
        case Phase::Committing:
            return "the commit (the device may have applied it: check with "
                   "`zorvel-fota info`)";
        case Phase::Done:
            return "the end of the update";
    }
    return "the update";
}

std::optional<Failure> UpdateRunner::failureFor(const LibraryEvent& e) const {
    // True from the commit request until the device reports that it is connected again. Only in
    // that window are reports classified as coming from a device that is restarting.
    const bool rebooting = mPhase == Phase::Committing && !mBackAfterReboot;
    return classifyReport(e, rebooting);
}

// Ends on the first successful version report or the first failure; reports that are neither are
// passed over.
std::optional<Failure> UpdateRunner::queryVersion() {
    mPhase = Phase::Idle;
    requestDFUInfo();
    for (;;) {
        auto r = mLink.nextEvent(doing(), false);
        if (auto* f = std::get_if<Failure>(&r)) return *f;
        const LibraryEvent& e = std::get<LibraryEvent>(r);
        if (e.kind != EventKind::UpdateResult) continue;
        if (e.code == ZORVEL_CODE_FW_VERSION && e.status == ZORVEL_STATUS_SUCCESS) {
            mVersionBefore = e.text;
            return std::nullopt;
        }
        // A successful state check may arrive ahead of the version. It is skipped before
        // failureFor() gets to see it.
        if (e.code == ZORVEL_CODE_MMI_STATE_CHECK && e.status == ZORVEL_STATUS_SUCCESS) continue;
        if (auto f = failureFor(e)) return f;
    }
}

void UpdateRunner::onProgress(const LibraryEvent& e) {
    // The stage comes as a hint, separate from the percentage report. It is kept here, and
    // transfer() labels each following progress report with the latest one.
    mPendingStage = e.stage;
    if (e.stage == "erase") {
        // The highest erase percentage is where the program stage begins on the overall scale. It
        // moves the meter's program start and is the w of the calculation in reportResume().
        mEraseShare = std::max(mEraseShare, e.percent);
        mMeter.setProgramStart(mEraseShare);
    } else if (e.stage == "program" && mFirstProgramPercent < 0) {
        // Negative means that no program figure has come yet. Only the first is kept, because it
        // shows how far along the device already was when this run began to program.
        mFirstProgramPercent = e.percent;
    } else if (e.stage == "verify") {
        mSawVerifyStage = true;
    }
}

void UpdateRunner::onHistoryState(const LibraryEvent& e) {
    // Role -1 goes to slot 0, role 0 (agent) to slot 1 and role 1 (partner) to slot 2; the clamp
    // keeps other values inside the array.
    const int idx = std::clamp(e.role + 1, 0, 2);
    // The first status report divides the states: what comes before it is what the device held
    // when this run began, and what comes after it is the result of this run. The initial state of
    // a slot is written once, the last state is overwritten each time.
    if (mStatusReports > 0) {
        mLastState[idx] = e.number;
        return;
    }
    if (mInitialState[idx]) return;
    mInitialState[idx] = e.number;
    const std::string who = e.role == 0 ? "agent: " : e.role == 1 ? "partner: " : "";
    if (isInterruptedState(e.number) && !mProbeOnly)
        mConsole.note("The device holds an interrupted update (" + who + "state " +
                      stateText(e.number) + "): resuming it.");
}

// Returns no failure once the device reports a verified image that waits for its commit. With
// probeOnly the same library call is made just to learn whether such an image is already there; no
// resume report is written then, and the lack of an image becomes a refusal through
// probeFailure().
std::optional<Failure> UpdateRunner::transfer(bool probeOnly) {
    mPhase = Phase::Starting;
    mProbeOnly = probeOnly;
    if (!probeOnly) mConsole.emit(JsonWriter().field("type", "phase").field("phase", "transfer"));
    startDataTransfer();
    int64_t decideUntil = 0;
    const bool resumable = !probeOnly;
    const std::string noImage =
        "the device holds no complete, verified image waiting for its commit: run "
        "`zorvel-fota update IMAGE` first";
    for (;;) {
        auto r = mLink.nextEvent(doing(), resumable, decideUntil);
        if (auto* f = std::get_if<Failure>(&r)) {
            mMeter.finish();
            return *f;
        }
        const LibraryEvent& e = std::get<LibraryEvent>(r);
        // Comes when the time set in decideUntil has passed without a verdict. For a probe this
        // means that no image is waiting; for a real transfer it means that the integrity check
        // was not confirmed. The state quoted is preferably one from this run, else the one found
        // at the start.
        if (e.kind == EventKind::Expired) {
            mMeter.finish();
            const std::optional<int64_t>& s = mLastState[0] ? mLastState[0] : mInitialState[0];
            const std::string state = s ? " (state " + stateText(*s) + ")" : "";
            mLink.abandon();
            if (probeOnly) return probeFailure(noImage + state);
            return Failure{ExitCode::VerifyFailed,
                           "the device did not confirm the written image after its integrity "
                           "check" +
                               state + ": run the update again"};
        }
        if (e.kind == EventKind::Hint) {
            switch (e.hint) {
                case HintKind::Progress:
                    onProgress(e);
                    break;
                case HintKind::HistoryState:
                    onHistoryState(e);
                    break;
                case HintKind::ImageTooLarge: {
                    // The inquiry refuses the same size on every retry: stop now.
                    mMeter.finish();
                    mLink.abandon();
                    const std::string which = e.role == 1 ? "partner image" : "image";
                    return Failure{ExitCode::BadInput,
                                   "the " + which +
                                       " is larger than the device's update "
                                       "partition (its last 4 KiB are reserved): use the image "
                                       "built for this device; nothing was written"};
                }
                // In a probe, the library asking for an image file shows that the device has none
                // waiting. In a real transfer the hint is passed over, and the "FilePath is null"
                // report below ends the run.
                case HintKind::FilePathNull:
                    if (probeOnly) {
                        mLink.abandon();
                        return probeFailure(noImage);
                    }
                    break;
                default:
                    break;
            }
            continue;
        }
        if (e.kind != EventKind::UpdateResult) continue;
        // Three different reports share this code and are told apart by their text. The prefix
        // here is 15 characters long, so what remains is the mode that addResultFields() writes
        // out.
        if (e.code == ZORVEL_CODE_FOTA_MODE_STATE && startsWith(e.text, "Run FOTA mode= ")) {
            mMode = e.text.substr(15);
            continue;
        }
        if (e.code == ZORVEL_CODE_FOTA_MODE_STATE && e.text == "FilePath is null") {
            mLink.abandon();
            if (probeOnly) return probeFailure(noImage);
            return Failure{ExitCode::Failure, "the library found no image path to send"};
        }
        // The first status report moves the phase from Starting to Deciding. A later one is taken
        // as the end of the sending and gives the device six seconds for its verdict, counted
        // afresh from each further report. A real transfer has no such limit before that, since
        // sending may take long.
        if (e.code == ZORVEL_CODE_FOTA_MODE_STATE && startsWith(e.text, "Status: ")) {
            ++mStatusReports;
            if (mPhase == Phase::Starting) {
                mPhase = Phase::Deciding;
                // The verdict on a waiting image follows this report within about a second.
                if (probeOnly) decideUntil = LibrarySession::nowMs() + 5000;
            } else if (mStatusReports >= 2) {
                mPhase = Phase::Finishing;
                decideUntil = LibrarySession::nowMs() + 6000;
            }
            continue;
        }
        if (e.code == ZORVEL_CODE_FW_VERSION && e.status == ZORVEL_STATUS_SUCCESS) {
            // Fills the old version only when queryVersion() has not already done so.
            if (mVersionBefore.empty()) mVersionBefore = e.text;
            continue;
        }
        if (e.code == ZORVEL_CODE_FOTA_IMAGE_STATE && e.status == ZORVEL_STATUS_REBOOT) {
            // A verdict after at most one status report means that nothing was sent in this run.
            // The sequence status, verdict gives 1 and so true; status, progress, status, verdict
            // gives 2 and so false.
            mAlreadyComplete = mStatusReports <= 1;
            mPhase = Phase::Verified;
            mMeter.finish();
            if (!probeOnly) reportResume();
            return std::nullopt;
        }
        if (e.code == ZORVEL_CODE_FOTA_PROGRESS && e.status == ZORVEL_STATUS_NOTIFY) {
            // Only Deciding moves on here. A progress report that arrives during Finishing must
            // not set the phase back.
            if (mPhase == Phase::Deciding) mPhase = Phase::Transferring;
            mMeter.update(mPendingStage, std::atoi(e.text.c_str()), e.atMs);
            continue;
        }
        if (e.code == ZORVEL_CODE_NOTIFY &&
            startsWith(e.text, "doTimeoutRetry() find a timeout cmd: ")) {
            // The prefix tested above is 37 characters long; the rest names the command.
            mConsole.note("no answer yet to " + e.text.substr(37) + ": sending it again");
            continue;
        }
        // What no branch above has claimed is classified here; a report that is no failure just
        // keeps the loop waiting.
        if (auto f = failureFor(e)) {
            mMeter.finish();
            return f;
        }
    }
}

Failure UpdateRunner::probeFailure(const std::string& noImage) const {
    // An interrupted state takes precedence over the caller's message, because the user can then
    // resume instead of starting over. The initial states are used, as they describe the device
    // before the probe.
    for (const auto& s : mInitialState)
        if (s && isInterruptedState(*s))
            return {ExitCode::Refused,
                    "the device holds an incomplete transfer (state " + stateText(*s) +
                        "), nothing to commit: `zorvel-fota update IMAGE` resumes it, and commits "
                        "it once the device has verified it"};
    return {ExitCode::Refused, noImage};
}

void UpdateRunner::reportResume() {
    const bool pair = isPair(mLink.target());
    const uint64_t total = mImageBytes + mPartnerBytes;
    std::optional<int64_t> state;
    for (const auto& s : mInitialState)
        if (s && (!state || isInterruptedState(*s))) state = s;
    const bool interrupted = state && isInterruptedState(*state);

    std::string line;
    if (mAlreadyComplete) {
        mAlreadyBytes = static_cast<int64_t>(total);
        line =
            "The complete image was already on the device, verified there by an earlier run; "
            "nothing was sent. (The device does not compare a waiting image with this file "
            "again.)";
    } else if (mFirstProgramPercent < 0) {
        mAlreadyBytes = static_cast<int64_t>(total);
        line = "Everything was already on the device; nothing needed programming.";
    } else if (!pair) {
        // A program figure is w + (99 - w) * (sent + P - T) / P, where P is the number of program
        // commands of a full write as the library counts it, T those of this run and sent those
        // already sent when the first answer came (at most the window of 3). Solving the first
        // figure for T gives what this run left out, as a lower bound.
        const uint64_t pages = (mImageBytes + kPageBytes - 1) / kPageBytes;
        // Pages are rounded up first, then commands: 10000 bytes are 3 pages, 48 chunks and 16
        // commands.
        const double P = std::ceil(static_cast<double>(pages * kChunksPerPage) /
                                   static_cast<double>(kChunksPerCommand));
        const auto chunks = countWrittenChunks(mImagePath);
        const double w = mEraseShare;
        // Without these guards a count of 0 would wrap around in the unsigned subtraction below,
        // and w = 99 would divide by zero.
        if (chunks && *chunks > 0 && w < 99) {
            // One chunk is counted as a command of its own and the others in threes: 4 chunks make
            // 2 commands, 5 make 3. Blank chunks are not in this count, so they are not credited
            // as data already on the device.
            const double fullRun = std::ceil(static_cast<double>(*chunks - 1) /
                                             static_cast<double>(kChunksPerCommand)) +
                                   1;
            // Example: 1 MiB without blank chunks gives P = 1366 and fullRun = 1366. With w = 20
            // and a first figure of 60, leftOutAtLeast is 40 * 1366 / 79 - 3, about 688.6, and
            // thisRun about 677.4. That leaves 688 whole commands skipped, or 688 * 768 = 528384
            // bytes, reported as 50 %.
            const double leftOutAtLeast = (mFirstProgramPercent - w) * P / (99.0 - w) - 3.0;
            const double thisRun = P - leftOutAtLeast;
            // The 3 taken off for the window can push the estimate below zero: a first figure
            // equal to w gives -3, which has to read as nothing skipped.
            const double skipped = std::max(0.0, fullRun - thisRun);
            // Commands are counted in full chunks of padded pages, so the product can exceed the
            // file; the cap keeps the share at 100 % or less.
            const uint64_t bytes = std::min<uint64_t>(
                mImageBytes, static_cast<uint64_t>(skipped) * kChunksPerCommand * kChunkBytes);
            // Stored even when it is 0: a known zero is written to the JSON as 0, while null is
            // kept for an amount that cannot be told.
            mAlreadyBytes = static_cast<int64_t>(bytes);
            if (bytes > 0) {
                char buf[200];
                std::snprintf(
                    buf, sizeof buf,
                    "Resumed: at least %s of %s (%.0f %%) was already on the device "
                    "and was not sent again.",
                    ProgressMeter::formatBytes(static_cast<double>(bytes)).c_str(),
                    ProgressMeter::formatBytes(static_cast<double>(mImageBytes)).c_str(),
                    100.0 * static_cast<double>(bytes) / static_cast<double>(mImageBytes));
                line = buf;
            } else if (interrupted) {
                line =
                    "Resumed the interrupted update; what it had written could not be reused "
                    "and was written again.";
            }
        } else if (interrupted) {
            line =
                "Resumed the interrupted update; how much was already on the device cannot "
                "be told.";
        }
    } else if (interrupted) {
        line =
            "Resumed the interrupted update; how much of the images was already on the "
            "earbuds cannot be told from the progress figures.";
    }
    if (!line.empty()) mConsole.line(line);

    JsonWriter j;
    j.field("type", "resume")
        .field("resumed", interrupted || mAlreadyComplete || (mAlreadyBytes && *mAlreadyBytes > 0));
    if (state)
        j.field("device_state", stateText(*state).substr(0, 6));
    else
        j.null("device_state");
    if (mAlreadyBytes)
        j.field("already_bytes", *mAlreadyBytes);
    else
        j.null("already_bytes");
    j.field("image_bytes", static_cast<int64_t>(total)).field("already_complete", mAlreadyComplete);
    mConsole.emit(j);
}

std::optional<Failure> UpdateRunner::commit(int batteryThreshold, bool pingEnabled) {
    // The verdict report comes just before the ping timer is started for the waiting image; a
    // commit requested in between would leave that ping running through the reboot.
    const int64_t settleUntil = LibrarySession::nowMs() + (pingEnabled ? 1500 : 300);
    for (;;) {
        auto r = mLink.nextEvent(doing(), false, settleUntil);
        if (auto* f = std::get_if<Failure>(&r)) return *f;
        const LibraryEvent& e = std::get<LibraryEvent>(r);
        if (e.kind == EventKind::Expired) break;
        if (e.kind == EventKind::Hint && e.hint == HintKind::PingStarted) break;
        if (auto f = failureFor(e)) return f;
    }

    // Set before the request goes out, so that failureFor() already treats the first reports after
    // it as those of a restarting device.
    mPhase = Phase::Committing;
    mConsole.emit(JsonWriter().field("type", "phase").field("phase", "commit"));
    mConsole.line("Committing: the device restarts with the new firmware...");
    applyNewFirmware(batteryThreshold);
    bool reconnected = false;
    ReconnectWait wait(mConsole, isBehindDongle(mLink.target()));
    for (;;) {
        // The time limit here is only the next tick of the waiting display, so Expired redraws the
        // line and does not end the commit. The loop ends with a confirmed commit, an image that
        // still waits, or a failure.
        auto r = mLink.nextEvent(doing(), false, wait.nextTickMs());
        if (auto* f = std::get_if<Failure>(&r)) {
            wait.end();
            return *f;
        }
        const LibraryEvent& e = std::get<LibraryEvent>(r);
        if (e.kind == EventKind::Expired) {
            wait.tick();
            continue;
        }
        if (e.kind != EventKind::UpdateResult) continue;
        if (e.code == ZORVEL_CODE_RECONNECTING && e.status == ZORVEL_STATUS_RECONNECT) {
            mConsole.emit(JsonWriter().field("type", "phase").field("phase", "reconnect"));
            mConsole.note("The device is restarting; reconnecting...");
            wait.start();
            continue;
        }
        if (e.code == ZORVEL_CODE_RECONNECTING && e.status == ZORVEL_STATUS_NOTIFY) {
            // On a terminal the counting line shows the same figures.
            if (!mConsole.barOnTerminal()) mConsole.note(e.text + wait.sinceText());
            continue;
        }
        // The counting line stops on any outcome of the reconnection. Only a connect status marks
        // the device as back; another status goes on to failureFor(), which still sees a rebooting
        // device.
        if (e.code == ZORVEL_CODE_RECONNECTED) wait.end();
        if (e.code == ZORVEL_CODE_RECONNECTED && e.status == ZORVEL_STATUS_CONNECT) {
            reconnected = true;
            // Closes the reboot window of failureFor(): later reports are judged as in normal
            // operation.
            mBackAfterReboot = true;
            mConsole.note("Connected again; reading the device's state.");
            continue;
        }
        // A version report before the reconnection is the state query that came before the
        // commit: it names the old firmware.
        if (isVersionReport(e) && reconnected) {
            mVersionAfter = e.text;
            continue;
        }
        if (e.code == ZORVEL_CODE_FOTA_COMMIT_STATE && e.status == ZORVEL_STATUS_DFU_SUCCESS) {
            mPhase = Phase::Done;
            // The state query that confirmed the commit reports the new version right after.
            const int64_t until = LibrarySession::nowMs() + 3000;
            // Skipped when the version came before the confirmation. The commit is already certain
            // at this point, so a failure or the end of the three seconds only leaves the version
            // empty and does not turn success into an error.
            while (mVersionAfter.empty()) {
                auto v = mLink.nextEvent(doing(), false, until);
                if (std::holds_alternative<Failure>(v)) break;
                const LibraryEvent& ve = std::get<LibraryEvent>(v);
                if (ve.kind == EventKind::Expired) break;
                if (isVersionReport(ve)) mVersionAfter = ve.text;
            }
            mConsole.emit(JsonWriter().field("type", "phase").field("phase", "done"));
            return std::nullopt;
        }
        // The same report that ends transfer() successfully. After a commit request it means the
        // opposite, as the device came back with the image still unapplied.
        if (e.code == ZORVEL_CODE_FOTA_IMAGE_STATE && e.status == ZORVEL_STATUS_REBOOT) {
            mLink.abandon();
            return Failure{ExitCode::Refused,
                           "the device restarted without applying the new firmware (the image "
                           "still waits for its commit): run `zorvel-fota commit` again"};
        }
        if (auto f = failureFor(e)) return f;
    }
}

// Meant for after a successful commit(). For a pair with both versions known the agent part reads
// "1.0 -> 1.1"; without the old version it is just "1.1".
std::string UpdateRunner::committedLine() const {
    if (!isPair(mLink.target()))
        return "Commit ok: the device runs the new firmware" +
               (mVersionAfter.empty() ? std::string(".") : " (version " + mVersionAfter + ").");
    return "Commit ok: both earbuds run the new firmware (agent: " +
           (mVersionAfter.empty()
                ? std::string("version not reported")
                : (mVersionBefore.empty() ? "" : mVersionBefore + " -> ") + mVersionAfter) +
           "; partner: committed with it, the library reports no partner version).";
}

void UpdateRunner::addResultFields(JsonWriter& j) const {
    j.field("version_before", mVersionBefore);
    // version_after appears only after a confirmed commit. A null there means that the device did
    // not report its version in time, whereas a missing field means that the update did not get
    // that far.
    if (mPhase == Phase::Done) {
        if (mVersionAfter.empty())
            j.null("version_after");
        else
            j.field("version_after", mVersionAfter);
    }
    // The versions above are the agent's for a pair: the library reads none of the partner's.
    if (isPair(mLink.target())) j.null("partner_version_before").null("partner_version_after");
    if (!mMode.empty()) j.field("mode", mMode);
    j.field("already_complete", mAlreadyComplete);
    // Null stands for an unknown amount, which includes a run that ended before reportResume()
    // could work it out.
    if (mAlreadyBytes)
        j.field("already_bytes", *mAlreadyBytes);
    else
        j.null("already_bytes");
}

}  // namespace zfota
