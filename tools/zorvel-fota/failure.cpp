/*
 * Turns library reports, expired timeouts and signals into a Failure: an exit status plus one line
 * that says what to do next. classifyReport filters an event by kind and branches on its status. A
 * timeout whose text parseRetryFailure can split goes on to fromRetryFailure, which picks the exit
 * status from the reason and words the step with stepOf and commandName. timeoutFailure and
 * signalFailure need no library event and mark the work as abandoned. The one piece of state is
 * the flag behind setInternalNamesInFailures, which has to be set before the reports whose wording
 * it should change.
 */
#include "failure.h"

#include <signal.h>

#include <cstdio>

#include "ZorvelHidCoreLibCodes.h"
#include "library_event.h"
#include "library_session.h"

namespace zfota {

namespace {
// The code of the device's MMI-state report (not one of the library's message codes).
constexpr int kCodeMmiState = 0;

// Read while a message is being built, so a change affects later failures only; messages already
// returned keep their wording.
bool gInternalNames = false;

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// The step of the work that a command belongs to, in words.
std::string stepOf(const RetryFailureText& t) {
    // The first match wins and find is case-sensitive, so the order of the tests is part of the
    // result. ERASE_STATUS has to come before ERASE, which it contains; the other way round, a
    // status query would be described as erasing a page.
    const std::string& c = t.command;
    if (contains(c, "ERASE_STATUS")) return "reading which pages are erased";
    if (contains(c, "ERASE")) return "erasing a page";
    if (contains(c, "PROGRAM")) return "programming a page";
    // Here the task type counts too, so a command whose own name says nothing of digests is still
    // described by its task. The erase and program tests come earlier, so an erase inside a
    // COMPARE task still reads "erasing a page".
    if (contains(c, "SHA256") || contains(t.taskType, "COMPARE")) return "comparing digests";
    if (contains(c, "INTEGRITY") || contains(t.taskType, "INTEGRITY")) return "the integrity check";
    if (contains(c, "VERSION")) return "the firmware-version query";
    if (contains(c, "FOTA_STATE") || contains(c, "QUERY_STATE")) return "the update-state query";
    if (contains(c, "INQUIRY")) return "the partition inquiry";
    if (contains(c, "COMMIT")) return "the commit";
    if (contains(c, "BATTERY")) return "the battery query";
    // Both spellings are needed because the search does not fold case.
    if (contains(c, "ProductCategory") || contains(c, "PRODUCT_CATEGORY"))
        return "the product-category query";
    if (contains(c, "DEVICE_TYPE") || contains(c, "DeviceType")) return "the device-type query";
    if (contains(c, "TWS") || contains(c, "DESTINATION")) return "the partner query";
    if (contains(c, "MCU")) return "the microcontroller step";
    // The fallback has to be a noun phrase like the others: callers put it after "during" or "the
    // device refused".
    return "a command of the work";
}

// The library's name of a command without the hexadecimal suffixes it appends to tell commands
// of one kind apart ("PARTITION_ERASE_STORAGE_0x00003000"): a number there reads as an address
// the user gave, which it is not.
std::string commandName(const std::string& name) {
    // Strips suffixes from the end, one a pass: "READ_0x10_0x2F" becomes "READ_0x10" and then
    // "READ". Each pass shortens the string, so the loop ends.
    std::string n = name;
    for (;;) {
        const auto at = n.rfind("_0x");
        // Only a tail made wholly of hex digits is cut, so "A_0x10_END" stays whole. The size test
        // keeps a bare "_0x": with no characters after it, find_first_not_of would also return
        // npos and the name would lose its ending.
        if (at == std::string::npos || at + 3 == n.size() ||
            n.find_first_not_of("0123456789abcdefABCDEF", at + 3) != std::string::npos)
            return n;
        n.erase(at);
    }
}

// Maps a reason to an exit status, from the specific cases to the general one. The reason exists
// only as text here, so it is compared with the text zorvelResultCodeText gives for each code; a
// reason that matches none of them ends in the general refusal at the bottom.
Failure fromRetryFailure(const RetryFailureText& t) {
    const std::string where = commandName(t.command) + " (" + t.taskType + ")";
    // Damaged answers point at the link and not at a decision of the device, hence Failure and not
    // Refused.
    if (t.reason == "UNEXPECTED_RESPONSE_RACE_TYPE" || t.reason == "UNEXPECTED_RESPONSE_RACE_ID" ||
        t.reason == "UNEXPECTED_RESPONSE_RACE_LENGTH")
        return {ExitCode::Failure,
                "the link delivered damaged answers during " + stepOf(t) + ", on every retry (" +
                    (gInternalNames ? where + ", " : std::string()) + t.reason +
                    "): check the cable and the USB port (avoid hubs and long cables), then run "
                    "the command again" +
                    (gInternalNames ? "" : " (-v names the command)")};
    // Tested before the integrity case below, so an integrity command that got no answer exits
    // with Timeout (4) and not VerifyFailed (6): silence says nothing about the written image.
    if (t.reason == zorvelResultCodeText(ZORVEL_RESULT_RESPONSE_TIMEOUT))
        return {ExitCode::Timeout,
                "the device did not answer during " + stepOf(t) +
                    (gInternalNames ? " (" + where + ")" : std::string()) +
                    ", on each of the library's retries: check that it is powered, in range and "
                    "not busy, then run the command again" +
                    (gInternalNames ? "" : " (-v names the command)")};
    if (t.reason == zorvelResultCodeText(ZORVEL_RESULT_BATTERY_LEVEL_LOW))
        return {ExitCode::Refused, "the device's battery is below the threshold (" + where +
                                       "): charge it, or lower --battery-threshold"};
    // BadInput and not Refused, because only another image file helps; a retry would meet the same
    // limit.
    if (t.reason == zorvelResultCodeText(ZORVEL_RESULT_FOTA_BIN_FILE_SIZE_TOO_LARGE))
        return {ExitCode::BadInput,
                "the image is larger than the device's update partition (its last 4 KiB are "
                "reserved): use the image built for this device"};
    if (t.reason == zorvelResultCodeText(ZORVEL_RESULT_WRONG_PARTITION_ADDR))
        return {ExitCode::Refused, "the device reports no usable update partition (" + where +
                                       "): its firmware does not accept this update"};
    // Chosen by command or task type, not by reason: whatever reason the tests above left over
    // counts as a failed verification. A new reason that needs its own status for integrity
    // commands must be tested before this point.
    if (t.command.find("INTEGRITY") != std::string::npos ||
        t.taskType.find("INTEGRITY") != std::string::npos)
        return {ExitCode::VerifyFailed,
                "the device's integrity check of the written image failed (" + t.reason +
                    "): run the update again, it rewrites "
                    "what differs"};
    if (t.reason == zorvelResultCodeText(ZORVEL_RESULT_COMMIT_FAIL))
        return {ExitCode::Refused, "the device refused the commit (" + where +
                                       "): run `zorvel-fota update` again, then commit"};
    // Everything left is a refusal that a plain repeat would meet again, so the message sends the
    // user to the arguments instead.
    return {ExitCode::Refused,
            "the device refused " + (gInternalNames ? where : stepOf(t)) + " with " + t.reason +
                " on each of the library's retries; running the same command again meets the "
                "same refusal: check that the image, --target (and for program-partition "
                "--address and --storage-type) match the device" +
                (gInternalNames ? "" : " (-v names the command)")};
}
}  // namespace

void setInternalNamesInFailures(bool on) { gInternalNames = on; }

// Splits, for example, "T->CMD:BUSY timeout" (19 characters, arrow at 1, colon at 6) into "T",
// "CMD" (3 characters from 3) and "BUSY" (19 - 8 - 6 - 1 = 4 characters from 7). Returns nothing
// if the text has another shape, and the caller then quotes it whole.
std::optional<RetryFailureText> parseRetryFailure(const std::string& text) {
    const auto arrow = text.find("->");
    // The last colon is taken, so a command that itself contains a colon stays in one piece.
    const auto colon = text.rfind(':');
    const std::string suffix = " timeout";
    // These checks also keep the substr lengths below from wrapping around. A colon after the
    // arrow is at least two places on, and the suffix holds no colon, so the last one lies before
    // it. The reason may still come out empty.
    if (arrow == std::string::npos || colon == std::string::npos || colon < arrow ||
        text.size() < suffix.size() ||
        text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    RetryFailureText t;
    t.taskType = text.substr(0, arrow);
    t.command = text.substr(arrow + 2, colon - arrow - 2);
    t.reason = text.substr(colon + 1, text.size() - suffix.size() - colon - 1);
    return t;
}

// An empty result means only that this report is no failure, not that the work has succeeded.
std::optional<Failure> classifyReport(const LibraryEvent& e, bool linkLossExpected) {
    if (e.kind != EventKind::ApiResult && e.kind != EventKind::UpdateResult) return std::nullopt;
    // A timeout status does not always give exit status 4: a retry report carries the code of the
    // last answer, so it can end as Refused, BadInput or VerifyFailed. Only text that cannot be
    // split is taken as plain silence.
    if (e.status == ZORVEL_STATUS_TIMEOUT) {
        if (auto t = parseRetryFailure(e.text)) return fromRetryFailure(*t);
        return Failure{ExitCode::Timeout, "the device did not answer (" + e.text +
                                              "): check that it is powered and in range"};
    }
    if (e.status == ZORVEL_STATUS_DISCONNECTED) {
        // A replayed device goes away where the library departs from the recording: that is
        // no link to reconnect, but a run that differs from the recorded one.
        const std::string divergence = LibrarySession::instance().replayDivergence();
        // Tested before linkLossExpected, so a replay that diverges while a reboot is expected
        // still fails instead of passing for the reboot. The rfind with position 0 is a prefix
        // test: "replay step 3: wrong write" is shortened to "wrong write", while text of another
        // form is kept whole.
        if (!divergence.empty())
            return Failure{ExitCode::Failure,
                           "the replay diverged from the recording: " +
                               (divergence.rfind("replay ", 0) == 0 &&
                                        divergence.find(": ") != std::string::npos
                                    ? divergence.substr(divergence.find(": ") + 2)
                                    : divergence)};
        // A rebooting device drops its link as a matter of course, so this loss must not end the
        // command.
        if (linkLossExpected) return std::nullopt;
        return Failure{ExitCode::Failure,
                       "the link to the device was lost (" + e.text +
                           "): reconnect it and run the command again; an update resumes"};
    }
    if (e.status == ZORVEL_STATUS_CANCEL) {
        // For the state report the event's text is the state itself and is worded as such; other
        // cancellations quote it as a reason.
        if (e.code == kCodeMmiState)
            return Failure{ExitCode::Refused, "the device stopped the update (state " + e.text +
                                                  "): run the update again to resume"};
        return Failure{ExitCode::Refused, "the work was stopped (" + e.text +
                                              "): run the command again; an update resumes"};
    }
    // From here on the status is FAIL; a status not handled above is no failure.
    if (e.status != ZORVEL_STATUS_FAIL) return std::nullopt;
    // With the status settled, the code selects the exit status, and scripts can tell the outcomes
    // apart by it.
    switch (e.code) {
        case ZORVEL_CODE_DEVICE_CANCEL:
            return Failure{ExitCode::Refused, "the device cancelled the update (" + e.text +
                                                  "): remove the cause, then run the update "
                                                  "again to resume"};
        case ZORVEL_CODE_PING_FAILURE:
            return Failure{ExitCode::Timeout,
                           "the device stopped answering while the image "
                           "waited for its commit (PING_FAIL): run the "
                           "update again; it finds the image on the device"};
        case ZORVEL_CODE_RECONNECTING:
            return Failure{ExitCode::Failure,
                           "the device did not come back after the commit (" + e.text +
                               "): power-cycle it and check with `zorvel-fota info`"};
        case ZORVEL_CODE_MMI_STATE_CHECK:
            return Failure{ExitCode::DeviceNotFound,
                           "the device behind the dongle is not linked (" + e.text +
                               "): pair it with the dongle and run the command again"};
        case ZORVEL_CODE_FOTA_IMAGE_STATE:
            // Compared exactly: only this text means that the read-back differed. Other texts
            // under the same code fall to the general refusal.
            if (e.text == "IMAGE_VERIFY_FAIL")
                return Failure{ExitCode::VerifyFailed,
                               "the image read back from the device still differed after one "
                               "rewrite (IMAGE_VERIFY_FAIL): nothing was committed; run the "
                               "update again, and replace the device if it persists"};
            return Failure{ExitCode::Refused, "the device reported a failure (code " +
                                                  std::to_string(e.code) + ", " + e.text + ")"};
        case ZORVEL_CODE_FOTA_COMMIT_STATE:
            // Separates a commit known not to have taken (7) from one whose outcome is open (8).
            // If the library's wording changed, the first case would silently be reported as the
            // second.
            if (e.text == "Commit fail")
                return Failure{ExitCode::CommitNotTaken,
                               "after the commit's reboot the device still holds the image "
                               "waiting (Commit fail): the old firmware runs; commit again"};
            return Failure{ExitCode::CommitUnknown,
                           "the commit's outcome is unknown (" + e.text +
                               "): check the device with `zorvel-fota info`"};
        case ZORVEL_CODE_DUAL_FOTA_STATE:
            return Failure{ExitCode::VerifyFailed,
                           "after the commit the earbuds did not report the new firmware as "
                           "committed (" +
                               e.text +
                               "): run the update again, it finds what each earbud holds "
                               "(`zorvel-fota info` shows the agent's version; the partner's is "
                               "not reported)"};
        case ZORVEL_CODE_MCU_INTEGRITY:
            return Failure{ExitCode::VerifyFailed,
                           "the partition's SHA-256 on the device differs from the image (" +
                               e.text + "): program it again"};
        case ZORVEL_CODE_MCU_UPDATE_STATE:
            return Failure{ExitCode::Failure, "the microcontroller update did not finish (" +
                                                  e.text +
                                                  "): power-cycle the device and "
                                                  "program the partition again"};
        // A code without a case of its own also ends here, so its number and text go into the
        // message to keep it traceable.
        case ZORVEL_CODE_RETRY_FAIL:
        default:
            return Failure{ExitCode::Refused, "the device reported a failure (code " +
                                                  std::to_string(e.code) + ", " + e.text + ")"};
    }
}

// %g drops needless zeros: 90 prints as "90" and 1.5 as "1.5", where std::to_string would give
// "90.000000".
Failure timeoutFailure(double seconds, const std::string& doing, bool resumable) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", seconds);
    std::string m = "timed out after " + std::string(buf) + " s during " + doing;
    m += resumable ? "; run the same command again to resume (it keeps what is on the device)"
                   : "; raise --timeout or check the device";
    return {ExitCode::Timeout, m, true};
}

// SIGINT (2) gives the named 130; SIGTERM (15) gives 128 + 15 = 143, which has no enumerator. The
// cast is still well defined because ExitCode has int as its fixed underlying type, and
// exitCodeName maps such values above 128 to "interrupted".
Failure signalFailure(int signal, const std::string& doing, bool resumable) {
    std::string m =
        std::string(signal == SIGTERM ? "terminated" : "interrupted") + " during " + doing;
    m += resumable ? "; run the same command again to resume" : "";
    return {signal == SIGINT ? ExitCode::Interrupted : static_cast<ExitCode>(128 + signal), m,
            true};
}

}  // namespace zfota
