// info, battery, sidetone and factory-reset: the queries of the information and battery controls,
// one at a time, each waiting for its own result.

#include <cstdio>
#include <functional>
#include <iostream>
#include <vector>

#include "ZorvelHidCoreLib.h"
#include "ZorvelHidCoreLibCodes.h"
#include "command_result.h"
#include "commands.h"
#include "console.h"
#include "device_link.h"
#include "library_session.h"
#include "tool_platform.h"

namespace zfota {

namespace {

// Rounds to a whole number for the console, so 87.0 prints as "87". The JSON fields get the
// unrounded value instead, because callers pass e.value1 to them directly. snprintf never writes
// past the 32 bytes and cuts a longer number short.
std::string num(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
}

// Writes one JSON object for a query that has been answered. It copies value1 and value2 without
// interpreting them, and "ok" is a constant, so call it only after the failure case has been ruled
// out.
void emitQuery(Console& console, const std::string& query, const LibraryEvent& e) {
    JsonWriter j;
    j.field("type", "query")
        .field("query", query)
        .field("ok", true)
        .field("value1", e.value1)
        .field("value2", e.value2);
    console.emit(j);
}

// Opens the device; a failure is printed and its status returned through *status.
bool openDevice(DeviceLink& link, Console& console, const std::string& command, int* status) {
    // open() yields a value only on failure, so *status is written on that path alone. Callers
    // return it when this function gives false and otherwise keep their initial 0.
    if (auto f = link.open()) {
        *status = finishWithFailure(console, command, *f);
        return false;
    }
    return true;
}

// The firmware version through the update control (and, behind a dongle, the remote link check).
std::variant<std::string, Failure> queryFirmwareVersion(DeviceLink& link) {
    link.selectTarget();
    requestDFUInfo();
    // The answer arrives among other events, so the loop reads until one settles the query: the
    // version itself, a failure from nextEvent, or a report that classifyReport turns into a
    // failure. Whatever matches none of these is passed over.
    for (;;) {
        auto r = link.nextEvent("the firmware-version query", false);
        if (auto* f = std::get_if<Failure>(&r)) return *f;
        const LibraryEvent& e = std::get<LibraryEvent>(r);
        if (e.kind != EventKind::UpdateResult) continue;
        if (e.code == ZORVEL_CODE_FW_VERSION && e.status == ZORVEL_STATUS_SUCCESS) return e.text;
        // A successful state check is only a step on the way to the version, so the wait goes on.
        // One with another status falls through to classifyReport.
        if (e.code == ZORVEL_CODE_MMI_STATE_CHECK && e.status == ZORVEL_STATUS_SUCCESS) continue;
        if (auto f = classifyReport(e, false)) {
            f->message = "the firmware-version query: " + f->message;
            return *f;
        }
    }
}
}  // namespace

int runInfo(const CommonOptions& options, Console& console) {
    DeviceLink link(options, console);
    int status = 0;
    if (!openDevice(link, console, "info", &status)) return status;

    // The result is filled in while the queries run but emitted only at the end, and only if none
    // of them failed. After a failure the caller sees the single query objects and the failure
    // instead.
    JsonWriter result = resultObject("info", ExitCode::Ok);
    const std::string product = link.productName().empty() ? "" : link.productName() + ", ";
    console.line(
        "Device:          " + (options.device.empty() ? std::string("test") : options.device) +
        " (target " + targetName(link.target()) + ")");
    console.line("Product:         " + product + "category " +
                 std::to_string(link.productCategory()) + " (" +
                 DeviceLink::productCategoryName(link.productCategory()) + ")");

    std::optional<Failure> firstFailure;
    bool partner = false;
    // Behind a dongle the version query first checks the dongle's link to the device: a device
    // that is not linked is said so, instead of every query waiting for it in vain.
    std::optional<std::string> version;
    // Fetching the version here leaves `version` set, which also keeps the later version step from
    // asking a second time.
    if (isBehindDongle(link.target())) {
        auto v = queryFirmwareVersion(link);
        if (auto* f = std::get_if<Failure>(&v)) {
            link.close();
            return finishWithFailure(console, "info", *f);
        }
        version = std::get<std::string>(v);
    }
    struct Query {
        const char* key;
        const char* label;
        int code;
        void (*start)();
        // A std::function rather than a plain pointer like `start`, because the lambdas capture
        // `result` and `partner` by reference. Each one stores its JSON field and returns the text
        // for the console line.
        std::function<std::string(const LibraryEvent&)> show;
    };
    // The order matters: the partner entry sets `partner`, which the battery entry reads. Moving
    // battery ahead of it would report every partner's charge as null.
    const std::vector<Query> queries = {
        {"device_type", "Device type:     ", ZORVEL_CODE_DEVICE_TYPE, &getDeviceType,
         [&](const LibraryEvent& e) {
             result.field("device_type", e.value1);
             return num(e.value1);
         }},
        {"partner", "Partner:         ", ZORVEL_CODE_TWS_CONNECT_STATUS, &getTwsConnectStatus,
         [&](const LibraryEvent& e) {
             // Stays false when the partner query fails, so the output after that treats the
             // device as having no partner.
             partner = e.value1 != 0;
             result.field("partner_present", partner);
             return std::string(partner ? "present" : "not present");
         }},
        {"agent_channel", "Agent channel:   ", ZORVEL_CODE_AGENT_CHANNEL, &getAgentChannel,
         [&](const LibraryEvent& e) {
             result.field("agent_channel", e.value1);
             return num(e.value1);
         }},
        {"battery", "Battery:         ", ZORVEL_CODE_BATTERY_INFO, &getBatteryInfo,
         [&](const LibraryEvent& e) {
             result.field("battery_agent", e.value1);
             // Null tells a reader that there is no partner, which a number such as 0 could not.
             // With values 80 and 75 and a partner present, the console text is "agent 80 %,
             // partner 75 %".
             if (partner)
                 result.field("battery_partner", e.value2);
             else
                 result.null("battery_partner");
             return "agent " + num(e.value1) + " %" +
                    (partner ? ", partner " + num(e.value2) + " %" : std::string());
         }},
        {"sidetone_level", "Sidetone level:  ", ZORVEL_CODE_SIDETONE_LEVEL, &getSidetoneLevel,
         [&](const LibraryEvent& e) {
             result.field("sidetone_level", e.value1);
             return num(e.value1);
         }},
    };
    for (const Query& q : queries) {
        // A refusal is an answer, so the remaining queries still run after one. If instead battery
        // is the first to fail, with any other code, sidetone prints "not asked" and the version
        // step below is skipped too.
        if (firstFailure && firstFailure->code != ExitCode::Refused) {
            // The device stopped answering: asking further questions would only wait longer.
            console.line(std::string(q.label) + "not asked");
            continue;
        }
        q.start();
        auto r = link.waitApiResult(q.code, std::string("the ") + q.key + " query");
        if (auto* f = std::get_if<Failure>(&r)) {
            console.line(std::string(q.label) + "failed");
            // Only the first failure is kept; it decides the exit status, and later ones show up
            // just as "failed" lines.
            if (!firstFailure) firstFailure = *f;
            // An abandoned wait ends the loop at once, so the queries after it get no console
            // line, not even "not asked".
            if (f->abandoned) break;
            continue;
        }
        const LibraryEvent& e = std::get<LibraryEvent>(r);
        emitQuery(console, q.key, e);
        console.line(q.label + q.show(e));
    }
    // Runs only when the version was not already read behind a dongle and the device has either
    // answered or refused so far.
    if (!version && (!firstFailure || firstFailure->code == ExitCode::Refused)) {
        auto v = queryFirmwareVersion(link);
        if (auto* f = std::get_if<Failure>(&v)) {
            console.line("Firmware:        failed");
            if (!firstFailure) firstFailure = *f;
        } else {
            version = std::get<std::string>(v);
        }
    }
    if (version) {
        result.field("firmware_version", *version);
        console.line("Firmware:        " + *version + (partner ? " (agent)" : ""));
    }
    if (partner) {
        // The library's version query reads the agent's version only; nothing in its interface
        // asks the partner for its own.
        result.null("partner_firmware_version");
        console.line(
            "Partner fw:      not reported (the library reads only the agent's version; a pair "
            "update reports the partner's result in its commit)");
    }
    result.field("product_category", link.productCategory())
        .field("product_category_name", DeviceLink::productCategoryName(link.productCategory()))
        .field("product_name", link.productName());
    link.close();
    // The console lines printed so far stand, but a single failed query is enough to replace the
    // collected result with that failure.
    if (firstFailure) return finishWithFailure(console, "info", *firstFailure);
    console.emit(result);
    return 0;
}

int runBattery(const CommonOptions& options, Console& console) {
    DeviceLink link(options, console);
    int status = 0;
    if (!openDevice(link, console, "battery", &status)) return status;
    // The battery query asks the partner only once the partner query has found one.
    getTwsConnectStatus();
    auto tws = link.waitApiResult(ZORVEL_CODE_TWS_CONNECT_STATUS, "the partner query");
    if (auto* f = std::get_if<Failure>(&tws)) return finishWithFailure(console, "battery", *f);
    // Kept for the output below: value2 of the battery answer is shown only if this is true.
    const bool partner = std::get<LibraryEvent>(tws).value1 != 0;
    getBatteryInfo();
    auto r = link.waitApiResult(ZORVEL_CODE_BATTERY_INFO, "the battery query");
    if (auto* f = std::get_if<Failure>(&r)) return finishWithFailure(console, "battery", *f);
    // `e` refers into the local `r`, not into the link, so it can still be read after
    // link.close().
    const LibraryEvent& e = std::get<LibraryEvent>(r);
    link.close();
    console.line("agent:   " + num(e.value1) + " %");
    console.line(partner ? "partner: " + num(e.value2) + " %" : "partner: not present");
    JsonWriter j = resultObject("battery", ExitCode::Ok);
    j.field("agent", e.value1);
    if (partner)
        j.field("partner", e.value2);
    else
        j.null("partner");
    console.emit(j);
    return 0;
}

int runSidetone(const CommonOptions& options, Console& console) {
    DeviceLink link(options, console);
    int status = 0;
    if (!openDevice(link, console, "sidetone", &status)) return status;
    getSidetoneLevel();
    // The wait names the code of the query just started, so the two must be changed together.
    auto r = link.waitApiResult(ZORVEL_CODE_SIDETONE_LEVEL, "the sidetone query");
    if (auto* f = std::get_if<Failure>(&r)) return finishWithFailure(console, "sidetone", *f);
    const LibraryEvent& e = std::get<LibraryEvent>(r);
    link.close();
    console.line("sidetone level: " + num(e.value1));
    JsonWriter j = resultObject("sidetone", ExitCode::Ok);
    j.field("level", e.value1);
    console.emit(j);
    return 0;
}

int runFactoryReset(const CommonOptions& options, bool yes, Console& console) {
    const std::string where =
        options.device.empty() ? std::string("the attached device") : options.device;
    // Confirmation comes before the link is opened, so a refused or unconfirmed reset never
    // reaches the device.
    if (!yes) {
        // Without a terminal nobody can answer the prompt, so a script has to pass --yes;
        // otherwise the command ends as bad input.
        if (!stdinIsTerminal())
            return finishWithFailure(console, "factory-reset",
                                     {ExitCode::BadInput,
                                      "factory-reset erases the device's "
                                      "settings and pairings and needs confirmation: pass --yes"});
        std::cerr << "Factory-reset " << where << "? Its settings and pairings are erased. [y/N] "
                  << std::flush;
        std::string answer;
        // At end of input the answer stays empty and counts as a no.
        std::getline(std::cin, answer);
        // Only these four spellings confirm. The comparison is exact, so "Yes" or "y " with a
        // trailing space cancels the reset.
        if (answer != "y" && answer != "Y" && answer != "yes" && answer != "YES")
            return finishWithFailure(console, "factory-reset",
                                     {ExitCode::Refused,
                                      "factory reset not confirmed; nothing "
                                      "was sent to the device"});
    }
    DeviceLink link(options, console);
    int status = 0;
    if (!openDevice(link, console, "factory-reset", &status)) return status;
    applyFactoryReset();
    // Success is reported only once the device's result for the reset has come back, not when the
    // request is started.
    auto r = link.waitApiResult(ZORVEL_CODE_FACTORY_RESET, "the factory reset");
    if (auto* f = std::get_if<Failure>(&r)) return finishWithFailure(console, "factory-reset", *f);
    link.close();
    console.line("Factory reset done: " + where + " restarts with its factory settings.");
    console.emit(resultObject("factory-reset", ExitCode::Ok));
    return 0;
}

}  // namespace zfota
