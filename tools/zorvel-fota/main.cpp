// zorvel-fota: firmware update and state queries of the products, on the shared library.

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include "command_result.h"
#include "commands.h"
#include "console.h"
#include "failure.h"
#include "library_session.h"
#include "multi_update.h"
#include "run_record.h"
#include "station_history.h"
#include "tool_options.h"
#include "tool_platform.h"
#include "worker_process.h"

using namespace zfota;

namespace {

// Shown below the general help. The numbers must stay in step with ExitCode; 130 and 143 are 128
// plus the signal number, the same sum the session uses when a second signal ends the process.
const char* kExitStatusHelp =
    "Exit status:\n"
    "  0    success\n"
    "  1    other failure (link lost, the device did not come back after a commit)\n"
    "  2    bad arguments, or an input file that is missing, unreadable, empty or too large\n"
    "  3    device not found or not openable (or the device behind the dongle is not linked,\n"
    "       or another process is updating the device)\n"
    "  4    timeout: --timeout expired, or the device stopped answering after retries\n"
    "  5    the device refused or cancelled the work (or the confirmation was declined)\n"
    "  6    verification failed: integrity or digest check, or the commit was not confirmed\n"
    "  7    the commit did not take: after the reboot the image still waits for its commit\n"
    "  8    the commit's outcome is unknown: the device's state after the reboot tells neither\n"
    "  74   the results, the --log file or the --report file could not be written\n"
    "  130  interrupted (Ctrl-C); 143 terminated. An interrupted update resumes on the next run.\n";

// Shown below the help of each command, which lists only that command's own options; the common
// ones belong to the application object.
const char* kCommonHint =
    "Common options (--device, --vid, --pid, --target, --connected-device-type, --log, -v, "
    "--json, --timeout, --report) may be given before or after the command: see `zorvel-fota "
    "--help`.";

// Vendor and product IDs are hexadecimal, as `list` prints them ("1234" or "0x1234").
std::optional<uint16_t> parseHexId(const std::string& text) {
    // At most four hexadecimal digits are accepted, so the value always fits 16 bits: "1234" and
    // "0x1234" both give 0x1234, while "12345" is refused.
    std::string s = text;
    // The prefix is dropped only when something follows it. A bare "0x" keeps its 'x' and fails
    // the digit test below.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s = s.substr(2);
    if (s.empty() || s.size() > 4) return std::nullopt;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    return static_cast<uint16_t>(std::strtoul(s.c_str(), nullptr, 16));
}

// Addresses and storage types: decimal, or hexadecimal with 0x.
std::optional<uint64_t> parseNumber(const std::string& text, uint64_t max) {
    // strtoull accepts a sign and wraps negative values, so "-1" would come out as the largest
    // 64-bit number; signs are refused up front.
    if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    // Refuses overflow, a text without digits, trailing characters and values above max. max
    // itself is allowed: with 0xFF, "255" passes and "256" does not.
    if (errno != 0 || end == text.c_str() || *end != '\0' || v > max) return std::nullopt;
    return v;
}

// Adds a pointer to the right help text: with the command "update" the message ends in "(see
// `zorvel-fota update --help`)", and before a command is known it names the general help. The
// returned status is meant for leave().
int badArguments(Console& console, const std::string& message, const std::string& command) {
    return finishWithFailure(
        console, command.empty() ? "zorvel-fota" : command,
        {ExitCode::BadInput,
         message + " (see `zorvel-fota " + (command.empty() ? "" : command + " ") + "--help`)"});
}

// The command line as a shell would read it back, for the log file.
std::string commandLine(int argc, char** argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
        // A history server's URL is written without its password.
        std::string a = argv[i];
        const size_t url = a.find("postgres");
        if (url != std::string::npos && isPostgresUrl(a.substr(url)))
            a = a.substr(0, url) + redactedUrl(a.substr(url));
        if (!line.empty()) line += ' ';
        // An argument made only of these characters is written bare. Anything else is quoted, and
        // so is an empty argument, which would otherwise vanish from the line.
        if (!a.empty() && a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                              "0123456789-_./:=@,+%") == std::string::npos) {
            line += a;
            continue;
        }
        line += '\'';
        // Inside single quotes a shell treats nothing as special, but a single quote cannot appear
        // there. Each one closes the quotes, adds an escaped quote and opens them again: it's
        // becomes 'it'\''s'.
        for (char c : a) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

// A capture the library recorded in full: every line whole, and every device it opened closed
// again (the link is closed at the end of every command that opened one).
bool captureIsComplete(const std::string& path, std::string& why) {
    // An empty file counts as complete, since it shows no device that was opened and not closed.
    // On a false result, why holds the end of the sentence for the error message.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return true;  // not read back
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        why = std::strerror(errno);
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!text.empty() && text.back() != '\n') {
        why = "it ends in the middle of a line (disk full?)";
        return false;
    }
    // Handles that were opened and not yet closed. A failed open is not added, as no close belongs
    // to it; after open 1, open 2 and close 1 the set still holds 2, and the capture counts as cut
    // short.
    std::set<int> open;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // The false turns exceptions off: a damaged line comes back as a discarded value and gets
        // its own message below instead of ending the run.
        const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            why = "a line of it is damaged";
            return false;
        }
        const std::string event = j.value("event", "");
        if (event == "open" && j.value("ok", false)) open.insert(j.value("handle", 0));
        if (event == "close") open.erase(j.value("handle", 0));
    }
    if (!open.empty()) {
        why = "it ends before the device was closed (disk full?)";
        return false;
    }
    return true;
}

[[noreturn]] void leave(int status) {
    // Library threads (timers, the receive thread of a link closed from a callback) may still be
    // winding down: skip static destruction rather than race them. Output is unbuffered.
    std::fflush(nullptr);
    // Nothing is flushed after this point, so buffered output has to be out before the call. The
    // variables of main() are not destroyed either, and work that must be finished, such as
    // closing the log, belongs before leave().
    exitAtOnce(status);
}

}  // namespace

// After the command: the report line, the log's outcome line, and the check that the results
// reached standard output. Lost output turns a success into status 74; a failure keeps its own.
int finishRun(Console& console, const CommonOptions& common, const std::string& command, int status,
              const std::string& recordPath = "") {
    LibrarySession& session = LibrarySession::instance();
    // Reports a problem with an output and raises only a success to 74. The steps below run in
    // order and see the raised value: if the report file cannot be written, the history row and
    // the log's outcome line already carry 74, while a failed update keeps its own status
    // throughout.
    const auto fail = [&](const std::string& message) {
        console.error(message);
        if (status == 0) status = toInt(ExitCode::OutputLost);
    };
    RunRecord& run = RunRecord::instance();
    // Only these two commands are given an image file. A changed image is a warning and leaves the
    // status alone.
    if (command == "update" || command == "program-partition") {
        const std::string changed = imageChangeWarning(run);
        if (!changed.empty()) console.warning(changed);
    }
    if (!common.reportPath.empty() &&
        (command == "update" || command == "commit" || command == "program-partition")) {
        std::string why;
        if (!appendReport(common.reportPath, run, session.serial(), status,
                          exitCodeName(static_cast<ExitCode>(status)), &why))
            fail("cannot write the report file '" + common.reportPath + "': " + why);
    }
    // The history never changes the run's status: a problem is a warning, the row kept aside.
    if (command == "update" || command == "commit" || command == "program-partition")
        recordRunHistory({common.history, common.noHistory},
                         historyRowOf(run, session.serial(), status,
                                      exitCodeName(static_cast<ExitCode>(status))),
                         console);
    // The path is empty unless the command was run with --record, and then the capture is not
    // looked at.
    if (!recordPath.empty()) {
        // The library's recording ends with the close of the link: a capture cut short by a
        // full disk lacks it (or ends mid-line).
        session.close();
        std::string why;
        if (!captureIsComplete(recordPath, why))
            fail("cannot write the capture file '" + recordPath + "': " + why);
    }
    // Closes the log after the steps above, so its last line holds the status they left. The
    // result also covers write errors from earlier in the run, which have not been reported until
    // now.
    const int logErrno =
        session.closeLogFile("outcome: exit status " + std::to_string(status) + " (" +
                             exitCodeName(static_cast<ExitCode>(status)) + ")");
    if (logErrno != 0)
        fail("writing the log file '" + common.logPath + "' failed: " + std::strerror(logErrno) +
             "; the log is incomplete");
    // The C++ stream is flushed into stdout first, then stdout itself. errno is saved at once,
    // because the calls that follow may change it.
    std::cout.flush();
    const bool flushFailed = std::fflush(stdout) != 0;
    const int flushErrno = errno;
    // A reader that stopped reading is not a failure to report.
    if (console.outputError() == EPIPE || (flushFailed && flushErrno == EPIPE))
        endOnClosedPipe(status);
    // The two tests exclude each other: this one speaks up when the console has recorded no error
    // of its own, the next one when it has, with the reason. One loss of output thus gives one
    // message.
    if (flushFailed || std::ferror(stdout) || !std::cout.good())
        if (console.outputError() == 0) fail("cannot write the results to standard output");
    if (console.outputError() != 0)
        fail(std::string("cannot write the results to standard output: ") +
             std::strerror(console.outputError()));
    return status;
}

// A function-try-block: whatever a command lets escape (memory exhausted, a parser's exception)
// ends the run with one error line and the general failure status instead of an abort.
int main(int argc, char** argv) try {
    endWithParent();
    LibrarySession::blockSignals();
    // From here on argv is UTF-8 on every platform.
    std::vector<std::string> arguments = programArguments(argc, argv);
    // A C-style argument array for the parser, with the closing null pointer that argv has by
    // convention. The pointers lead into the strings of `arguments`, so that vector must not be
    // changed or destroyed while argv is in use.
    std::vector<char*> utf8Argv;
    utf8Argv.reserve(arguments.size() + 1);
    for (std::string& a : arguments) utf8Argv.push_back(&a[0]);
    utf8Argv.push_back(nullptr);
    argc = static_cast<int>(arguments.size());
    argv = utf8Argv.data();

    CommonOptions common;
    UpdateOptions update;
    MultiUpdateOptions multi;
    ProgramOptions program;
    // Numbers that may be hexadecimal are taken as text and converted after parsing, so that a bad
    // value gets a message with the option's name and the text as it was typed.
    std::string vidText, pidText, addressText, storageText;
    std::string packageFile;
    bool listAll = false, yes = false;
    // Stays empty unless `commit --battery-threshold` is given, so that runCommit() can tell a
    // chosen level from none.
    std::optional<int> commitThreshold;
    std::string recordPath, captureFile;
    double gapMs = 1000;

    // Each option below is bound by reference to a variable declared here, and parse() writes
    // through these references. The variables must therefore be declared in this scope and not in
    // an inner block that ends before parse() runs.
    CLI::App app{
        "Update the firmware of the products (headset, earbud pair, device behind a USB "
        "dongle) over USB HID, and query their state.\n"
        "Simulated devices need no hardware: --device sim:headset (also sim:dongle, "
        "sim:earbuds, sim:dongle-earbuds)."};
    app.name("zorvel-fota");
    app.set_version_flag("--version", std::string("zorvel-fota ") + ZORVEL_FOTA_VERSION);
    // Exactly one command is required; the code after the parse relies on this when it takes the
    // first entry of the list of commands.
    app.require_subcommand(1);
    app.fallthrough();
    app.footer(kExitStatusHelp);

    app.add_option("--device", multi.devices,
                   "the device: a system HID path (/dev/hidrawN, see `list`), a simulated device "
                   "(sim:headset, sim:dongle, sim:earbuds, sim:dongle-earbuds, knobs after '?'); "
                   "without it the device is searched by --vid/--pid; `update` takes it several "
                   "times")
        ->expected(1)
        ->allow_extra_args(false)  // one value per use: a positional after it keeps its place
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->envname("ZORVEL_FOTA_DEVICE");
    app.add_option("--sim-tray", multi.simTray,
                   "a file listing simulated devices that `list` and `update --all` treat as "
                   "attached (see the man page)")
        ->envname("ZORVEL_FOTA_SIM_TRAY");
    app.add_option("--vid", vidText, "vendor ID (hexadecimal) for the search, or for a path");
    app.add_option("--pid", pidText, "product ID (hexadecimal) for the search, or for a path");
    app.add_option("--target", common.target,
                   "what to update and query: headset (default), dongle (the device behind a "
                   "dongle), earbuds (agent and partner), dongle-earbuds; a simulated path "
                   "chooses its own by default")
        ->check(CLI::IsMember({"headset", "dongle", "earbuds", "dongle-earbuds"}));
    app.add_option("--connected-device-type", common.connectedDeviceType,
                   "0 when the product is attached directly, non-zero when it sits behind a "
                   "dongle (default: from --target)")
        ->check(CLI::Range(0, 255));
    app.add_option("--log", common.logPath,
                   "append every library log line, time-stamped, to this file");
    app.add_flag("-v,--verbose", common.verbose, "show the library's log lines on standard error");
    app.add_flag("--json", common.json,
                 "one JSON object per line on standard output, per event and per result");
    app.add_option("--timeout", common.timeoutSeconds,
                   "overall bound in seconds; on expiry the work is abandoned (an update "
                   "resumes on the next run)")
        ->check(CLI::Validator(
            [](std::string& v) -> std::string {
                // strtod must use up the whole text, so "5s" is refused. Zero is refused as well,
                // because setOverallTimeout() takes it to mean no limit. An empty result string
                // tells the parser that the value is good.
                char* end = nullptr;
                const double d = std::strtod(v.c_str(), &end);
                if (end == v.c_str() || *end != '\0')
                    return "'" + v + "' is not a number of seconds";
                return d > 0 ? std::string() : std::string("must be more than 0 seconds");
            },
            "SECONDS"));
    app.add_option("--report", common.reportPath,
                   "after each update, commit or programming, append one JSON line (time, "
                   "versions, device and serial, image and its SHA-256, verdict, durations) to "
                   "this file");
    app.add_option("--history", common.history,
                   "keep the history of updates, commits and programming in this SQLite file, "
                   "or on the PostgreSQL server of a postgresql:// URL (default: "
                   "$XDG_DATA_HOME/zorvel-fota/history.db)")
        ->envname("ZORVEL_FOTA_HISTORY");
    app.add_flag("--no-history", common.noHistory, "keep no history row of this run");
    app.add_option("--record", recordPath,
                   "record every HID exchange with the device to this file (JSON Lines; it holds "
                   "the device's serial number); read it with `decode`");

    auto* list = app.add_subcommand("list",
                                    "list the attached HID interfaces of the products "
                                    "(usage page 0xFF13) and the simulated devices");
    list->add_flag("--all", listAll, "show every HID interface");

    auto* info = app.add_subcommand(
        "info",
        "product category, device type, partner, agent channel, battery, sidetone level "
        "and firmware version, each from its own query");
    auto* battery = app.add_subcommand("battery", "battery levels of the agent and the partner");
    auto* sidetone = app.add_subcommand("sidetone", "the sidetone level");
    auto* reset = app.add_subcommand("factory-reset", "restore the factory settings (asks first)");
    reset->add_flag("--yes", yes, "do not ask for confirmation");

    auto* upd =
        app.add_subcommand("update",
                           "the whole update: version query, transfer, integrity check, commit, "
                           "reconnection; an interrupted update resumes: it sends only what the "
                           "device does not hold yet");
    upd->add_option("image", update.image, "the firmware image (for earbuds: the agent's)")
        ->required();
    upd->add_option("--partner-image", update.partnerImage,
                    "the partner earbud's image (required for earbuds targets)");
    upd->add_option("--mode", update.mode,
                    "update mode: adaptive, active or background (default: the one the "
                    "product asks for)")
        ->check(CLI::IsMember({"adaptive", "active", "background"}));
    upd->add_option("--battery-threshold", update.batteryThreshold,
                    "lowest battery level in percent at which the update may run (default 50)")
        ->check(CLI::Range(0, 100));
    upd->add_flag("--no-ping", update.noPing,
                  "do not ping the device while the written image waits for its commit");
    upd->add_flag("--no-commit", update.noCommit,
                  "stop once the device has verified the image; apply it later with `commit`");
    upd->add_flag("--all", multi.all,
                  "update every attached product interface (usage page 0xFF13) of --vid/--pid, "
                  "each by its own worker process");
    upd->add_option("--serial", multi.serials,
                    "update the attached device with this serial number (may be repeated)")
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    upd->add_option("--jobs", multi.jobs, "devices updated at once with --all (default: all)")
        ->check(CLI::Range(1, 1024));

    auto* commit = app.add_subcommand(
        "commit",
        "apply an image that an earlier `update --no-commit` (or an interrupted one) "
        "left verified on the device");
    commit
        ->add_option("--battery-threshold", commitThreshold,
                     "lowest battery level in percent for the commit (default 50)")
        ->check(CLI::Range(0, 100));

    auto* pkg = app.add_subcommand(
        "package-info", "print the header of a firmware package file (no device needed)");
    pkg->add_option("file", packageFile, "the package file")->required();

    auto* prog = app.add_subcommand("program-partition",
                                    "write an image into a custom partition, check it by SHA-256, "
                                    "commit it to the microcontroller and wait for its update");
    prog->add_option("image", program.image, "the partition image")->required();
    prog->add_option("--address", addressText, "partition address (0x… or decimal, 4 KiB aligned)")
        ->required();
    prog->add_option("--storage-type", storageText, "storage type of the partition (0-255)")
        ->required();
    prog->add_option("--recipient", program.recipient,
                     "local (the attached device) or dongle (the device behind it); default "
                     "from --target")
        ->check(CLI::IsMember({"local", "dongle"}));
    std::string flashSizeText;
    prog->add_option("--flash-size", flashSizeText,
                     "bytes of the device's flash for the storage type (0x… or decimal; default "
                     "0x1000000, 16 MiB): the range is checked against it before anything is "
                     "written");

    auto* decode = app.add_subcommand(
        "decode", "print a HID capture (--record, ZORVEL_HID_RECORD) as a protocol trace");
    decode->add_option("file", captureFile, "the capture file")->required();
    // Zero is allowed as the smallest limit; a negative length of a pause has no meaning.
    decode->add_option("--gap-ms", gapMs, "list pauses longer than this (default 1000 ms)")
        ->check(CLI::NonNegativeNumber);

    // Filled with the texts as typed. --since and --until are brought into one form after the
    // parse, before the filter is used.
    HistoryFilter historyFilter;
    bool historyCsv = false;
    auto* hist = app.add_subcommand(
        "history", "the updates, commits and programming kept in the history, newest first");
    hist->add_option("--serial", historyFilter.serial, "only this device's serial number");
    hist->add_option("--since", historyFilter.since,
                     "only runs started at or after this UTC time (2027-01-02 or "
                     "2027-01-02T08:00)");
    hist->add_option("--until", historyFilter.until,
                     "only runs started at or before this UTC time (a day alone: its end)");
    hist->add_option("--verdict", historyFilter.verdict, "only ok, failed or interrupted runs")
        ->check(CLI::IsMember({"ok", "failed", "interrupted"}));
    hist->add_option("--image", historyFilter.imageSha256,
                     "only runs with the image of this SHA-256 (hexadecimal)");
    hist->add_option("--limit", historyFilter.limit, "at most this many rows")
        ->check(CLI::Range(1, 1000000));
    hist->add_flag("--csv", historyCsv, "comma-separated values with a header line");

    ServeOptions serveOptions;
    auto* serve = app.add_subcommand(
        "serve", "a web page of the station: its devices, updates with live progress, history");
    serve->add_option("--listen", serveOptions.listen,
                      "address and port (default 127.0.0.1:8080; another address than the "
                      "loopback needs a token)");
    serve->add_option("--images", serveOptions.imagesDir,
                      "the folder whose files the page offers as images");
    serve
        ->add_option("--token", serveOptions.token,
                     "the token every start request must carry (also ZORVEL_FOTA_TOKEN)")
        ->envname("ZORVEL_FOTA_TOKEN");
    serve->add_option("--token-file", serveOptions.tokenFile, "read the token from this file");

    // Without a filter get_subcommands() returns only the commands met during parsing, and none
    // has been parsed yet. The filter that accepts everything returns all that were declared, so
    // this loop has to stay after the last add_subcommand().
    for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
        sub->fallthrough();
        sub->footer(kCommonHint);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // The parser ends --help and --version with an exception too, and exit code 0 tells them
        // from real errors. app.exit() prints the text, so standard output is checked here; these
        // runs never reach finishRun().
        if (e.get_exit_code() == 0) {
            // --help and --version: their text is the result, and lost like any other.
            const int status = app.exit(e);
            std::cout.flush();
            if (std::fflush(stdout) != 0 || std::ferror(stdout) || !std::cout.good()) {
                std::fprintf(stderr, "zorvel-fota: error: cannot write to standard output: %s\n",
                             std::strerror(errno));
                leave(toInt(ExitCode::OutputLost));
            }
            leave(status);
        }
        // The parse broke off, so common.json may not have been filled yet. The raw arguments are
        // searched instead, so that a caller who asked for JSON gets this error in the same form.
        bool json = false;
        for (int i = 1; i < argc; ++i) json = json || std::string(argv[i]) == "--json";
        Console console(json, false);
        std::string command;
        // Called without a filter, this gives the commands recognised before the error. The name
        // stays empty when the parser met none.
        for (CLI::App* sub : app.get_subcommands()) command = sub->get_name();
        std::string what = e.what();
        if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
            // In the order they were given (the parser reports them last first).
            std::string extras;
            std::vector<std::string> left = app.remaining(true);
            // Walks the arguments in their typed order and takes each leftover once. With
            // leftovers "b", "a" and the command line "info a b" the message lists "a b"; erasing
            // each match keeps a repeated word from being counted against the same entry twice.
            for (int i = 1; i < argc; ++i) {
                auto it = std::find(left.begin(), left.end(), std::string(argv[i]));
                if (it == left.end()) continue;
                extras += (extras.empty() ? "" : " ") + *it;
                left.erase(it);
            }
            if (!extras.empty()) what = "The following arguments were not expected: " + extras;
        }
        // No command was recognised, so the parser's own text is replaced by one that names the
        // wrong word, or says that a command is needed, and lists the commands there are.
        if (command.empty()) {
            // The first word that is neither an option nor an option's value names the command.
            static const char* kValued[] = {
                "--device", "--vid",     "--pid",    "--target", "--connected-device-type",
                "--log",    "--timeout", "--record", "--history"};
            std::string word;
            for (int i = 1; i < argc && word.empty(); ++i) {
                const std::string a = argv[i];
                if (a.empty() || a[0] != '-') {
                    word = a;
                    break;
                }
                // An option written as --vid=1234 carries its value with it, so the next word is
                // not skipped.
                if (a.find('=') != std::string::npos) continue;
                for (const char* v : kValued)
                    if (a == v) {
                        // Steps over the option's value; the loop's own increment then moves on to
                        // the word after it. In "--vid 1234 upgrade" the 1234 is passed over and
                        // "upgrade" is taken as the unknown command.
                        ++i;
                        break;
                    }
            }
            what = (word.empty() ? std::string("a command is needed")
                                 : "unknown command '" + word + "'") +
                   ": list, info, battery, sidetone, factory-reset, update, commit, package-info, "
                   "program-partition, decode, history or serve";
        }
        leave(badArguments(console, what, command));
    }

    Console console(common.json, common.verbose);
    CLI::App* sub = app.get_subcommands().front();
    const std::string command = sub->get_name();
    // A single --device becomes the common device that the commands use. With several the common
    // one is left alone, and only `update` goes on with the list.
    if (multi.devices.size() == 1) common.device = multi.devices.front();
    if (multi.devices.size() > 1 && sub != upd)
        leave(badArguments(console,
                           "--device is given " + std::to_string(multi.devices.size()) +
                               " times; only `update` takes several devices",
                           command));

    if (!vidText.empty()) {
        // An empty optional stands both for "not given" and for "not readable". The test that
        // follows must therefore come at once, or a mistyped ID would look like none and widen the
        // search.
        common.vid = parseHexId(vidText);
        if (!common.vid)
            leave(badArguments(console, "--vid '" + vidText + "' is not a 16-bit hexadecimal ID",
                               command));
    }
    if (!pidText.empty()) {
        common.pid = parseHexId(pidText);
        if (!common.pid)
            leave(badArguments(console, "--pid '" + pidText + "' is not a 16-bit hexadecimal ID",
                               command));
    }
    if (sub == prog) {
        const auto a = parseNumber(addressText, 0xFFFFFFFFull);
        if (!a)
            leave(badArguments(console, "--address '" + addressText + "' is not a 32-bit number",
                               command));
        const auto t = parseNumber(storageText, 0xFF);
        if (!t)
            leave(badArguments(console,
                               "--storage-type '" + storageText + "' is not a number from 0 to 255",
                               command));
        // The limits passed to parseNumber(), 0xFFFFFFFF and 0xFF, ensure that these casts lose
        // nothing.
        program.address = static_cast<uint32_t>(*a);
        program.storageType = static_cast<uint8_t>(*t);
        if (!flashSizeText.empty()) {
            // The limit is one more than the largest 32-bit address: a flash of 4 GiB is
            // 0x100000000 bytes, with its last byte at 0xFFFFFFFF. A size of zero would leave no
            // room for any range.
            const auto f = parseNumber(flashSizeText, 0x100000000ull);
            if (!f || *f == 0)
                leave(badArguments(
                    console,
                    "--flash-size '" + flashSizeText + "' is not a size from 1 byte to 4 GiB",
                    command));
            program.flashSize = *f;
        }
    }

    // Reads the history only, so it leaves before the session, the log file and the signal watcher
    // are set up. finishRun() still checks that the rows reached standard output.
    if (sub == hist) {
        for (std::string* t : {&historyFilter.since, &historyFilter.until}) {
            if (t->empty()) continue;
            // The second argument is true for --until, where a day alone means its end; for
            // --since it means its beginning. Both ends of the range are thus inclusive for whole
            // days.
            const auto n = normaliseHistoryTime(*t, t == &historyFilter.until);
            if (!n)
                leave(badArguments(console,
                                   std::string(t == &historyFilter.since ? "--since" : "--until") +
                                       " '" + *t +
                                       "' is not a UTC time such as 2027-01-02 or "
                                       "2027-01-02T08:00",
                                   command));
            *t = *n;
        }
        leave(finishRun(
            console, common, command,
            runHistory({common.history, common.noHistory}, historyFilter, historyCsv, console)));
    }
    if (sub == serve) {
        // --sim-tray is a common option stored with the settings for several devices, so it is
        // copied for the server here.
        serveOptions.simTray = multi.simTray;
        leave(
            finishRun(console, common, command,
                      runServe(common, {common.history, common.noHistory}, serveOptions, console)));
    }

    // Many devices: the workers load the library, this process only watches them (and takes
    // Ctrl-C itself, from the blocked signals).
    if (sub == upd && isMultiUpdate(multi)) {
        // The capture path is handed on, because this process opens no link of its own here. The
        // branch leaves without finishRun(), so the report, history and log steps there do not run
        // in this process.
        multi.recordPath = recordPath;
        leave(runMultiUpdate(common, update, multi, console));
    }

    LibrarySession& session = LibrarySession::instance();
    // onLog() reads the console pointer and the verbose flag on library threads, so both are set
    // before a command can open the link. The console lives in main(), which ends through leave()
    // and so never destroys it while a callback might use it.
    session.setConsole(&console);
    session.setVerbose(common.verbose);
    setInternalNamesInFailures(common.verbose);
    if (!common.logPath.empty()) {
        std::string why;
        // A full disk or an I/O error means that the path was usable but the line could not be
        // stored, which counts as lost output. Other reasons, such as a missing folder, count as a
        // bad argument.
        if (!session.openLogFile(common.logPath, commandLine(argc, argv), &why))
            leave(finishWithFailure(
                console, command,
                {errno == ENOSPC || errno == EIO ? ExitCode::OutputLost : ExitCode::BadInput,
                 "cannot write the log file '" + common.logPath + "': " + why}));
    }
    if (!recordPath.empty()) {
        // The library records when this variable names a file; it is read at each open.
        std::FILE* probe = openFile(recordPath, "w");
        if (!probe)
            leave(finishWithFailure(
                console, command,
                {ExitCode::BadInput,
                 "cannot write the capture file '" + recordPath + "': " + std::strerror(errno)}));
        std::fclose(probe);
        // Set before a command can open the link, since a variable set later would miss that open.
        setEnvironment("ZORVEL_HID_RECORD", recordPath);
    }
    common.commandLine = commandLine(argc, argv);
    // The time of --timeout runs from here, so finding and opening the device counts towards it as
    // well as the work itself.
    session.setOverallTimeout(common.timeoutSeconds);
    RunRecord& run = RunRecord::instance();
    run.command = command;
    // Two clocks on purpose: the steady time serves for measuring durations, as it ignores changes
    // of the system clock, and the wall time below says when the run began.
    run.startMs = LibrarySession::nowMs();
    run.startWallMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // Each phase the console announces is also passed to the run record. The captured reference
    // stays valid, because the record is the process-wide one and not a local copy.
    console.setPhaseObserver([&run](const std::string& phase) { run.stage(phase); });
    // Started last, when the session is ready to take the event. SIGINT and SIGTERM have been
    // blocked since the start of main(), so one that came in the meantime is still pending and not
    // lost.
    session.startSignalWatcher();

    int status = 0;
    // The parser returns the same object that add_subcommand() gave, so comparing pointers is
    // enough. history, serve and an update of several devices have left already and need no branch
    // here.
    if (sub == list)
        status = runList(listAll, multi.simTray, console);
    else if (sub == info)
        status = runInfo(common, console);
    else if (sub == battery)
        status = runBattery(common, console);
    else if (sub == sidetone)
        status = runSidetone(common, console);
    else if (sub == reset)
        status = runFactoryReset(common, yes, console);
    else if (sub == upd)
        status = runUpdate(common, update, console);
    else if (sub == commit)
        status = runCommit(common, commitThreshold, console);
    else if (sub == pkg)
        status = runPackageInfo(packageFile, console);
    else if (sub == prog)
        status = runProgramPartition(common, program, console);
    else if (sub == decode)
        status = runDecode(captureFile, gapMs, console);
    // Only this path passes the capture file, as only these commands ran after the recording was
    // set up in this process. The exit goes through leave() here too, so that library threads
    // cannot race the static destructors.
    leave(finishRun(console, common, command, status, recordPath));
} catch (const std::exception& e) {
    // The handlers of a function-try-block cannot see the variables of the block, so the message
    // goes straight to standard error and not through the console. finishRun() is skipped as well:
    // such a run gets no report line and no outcome line in the log.
    std::fprintf(stderr, "zorvel-fota: error: %s\n", e.what());
    leave(toInt(ExitCode::Failure));
} catch (...) {
    std::fputs("zorvel-fota: error: an unexpected failure\n", stderr);
    leave(toInt(ExitCode::Failure));
}
