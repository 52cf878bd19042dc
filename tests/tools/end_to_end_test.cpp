// The built tool against the simulated devices, through the real shared library at its real
// pace: full updates with commit, resumed and interrupted updates, and one case per failure class.

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "sim/sim_device.h"
#include "tool_process.h"

using namespace tooltest;

namespace {

// Runs whole commands of the built tool against simulated devices and checks exit status, messages
// and the sequence of JSON events. The state a device starts in, and the way it misbehaves, is
// written into its path, so without a store file each run starts afresh from that description. The
// static helpers pick phases, percentages or a single line out of the parsed output. One test
// instead keeps the device in a store file between two tool runs and opens that file in this
// process to compare its flash with the image. Time limits and delays are matched to image sizes,
// so changing one means checking the others.
class ToolEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!toolBuilt()) GTEST_SKIP() << "zorvel-fota is not built at " << toolPath();
        image = dir.file("fw.bin", firmwareImage(kImageBytes, 1));
        partner = dir.file("partner.bin", firmwareImage(kImageBytes, 2));
    }

    // Order and repeats are kept, so comparing the result with a list also catches a phase that is
    // extra, missing or reported twice.
    static std::vector<std::string> phases(const std::vector<JsonObject>& lines) {
        std::vector<std::string> p;
        for (const auto& l : lines)
            if (l.str("type") == "phase") p.push_back(l.str("phase"));
        return p;
    }
    // The percentage is dereferenced unchecked, so every progress line must have one.
    static std::vector<int> progress(const std::vector<JsonObject>& lines) {
        std::vector<int> p;
        for (const auto& l : lines)
            if (l.str("type") == "progress") p.push_back(static_cast<int>(*l.num("percent")));
        return p;
    }
    // Returns the first match as a pointer into the caller's vector, or null if there is none. The
    // vector must outlive the pointer, so do not pass a temporary, and check for null before use.
    static const JsonObject* find(const std::vector<JsonObject>& lines, const std::string& type) {
        for (const auto& l : lines)
            if (l.str("type") == type) return &l;
        return nullptr;
    }
    static void expectAllJson(const std::vector<JsonObject>& lines) {
        for (const auto& l : lines) EXPECT_FALSE(l.has("unparsed")) << l.str("unparsed");
    }

    // 64 KiB is 16 flash pages of 4 KiB. The resume test's 32768 bytes are exactly half of it and
    // must change along with it.
    static constexpr size_t kImageBytes = 64 * 1024;
    TempDir dir;
    std::string image;
    std::string partner;
};

// One target per test: a full update with commit succeeds, with the JSON events in order.
class ToolFullUpdate : public ToolEndToEnd, public ::testing::WithParamInterface<std::string> {};

TEST_P(ToolFullUpdate, SucceedsWithItsEventsInOrder) {
    const std::string device = "sim:" + GetParam();
    const bool pair = GetParam() == "earbuds";
    std::vector<std::string> args = {"update", image, "--device", device, "--json"};
    if (pair) args.insert(args.end(), {"--partner-image", partner});
    const RunResult r = runTool(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto lines = jsonLines(r.out);
    expectAllJson(lines);
    EXPECT_EQ(phases(lines), (std::vector<std::string>{"open", "version", "transfer", "verified",
                                                       "commit", "reconnect", "done"}));
    const auto pct = progress(lines);
    ASSERT_FALSE(pct.empty());
    EXPECT_TRUE(std::is_sorted(pct.begin(), pct.end()));
    EXPECT_GE(pct.back(), 99);
    // The commit's confirmation comes after the reconnection, and no failure follows it.
    bool reconnected = false, confirmed = false;
    for (const auto& l : lines) {
        if (l.str("phase") == "reconnect") reconnected = true;
        if (l.str("type") != "event") continue;
        if (l.num("code") == 10011.0 && l.num("status") == 1.0 && l.str("text") == "Commit ok") {
            EXPECT_TRUE(reconnected);
            confirmed = true;
        }
        const double status = *l.num("status");
        if (confirmed) {
            EXPECT_TRUE(status != 2 && status != 3 && status != 4) << l.str("text");
        }
    }
    EXPECT_TRUE(confirmed);
    const JsonObject& result = lines.back();
    EXPECT_EQ(result.str("type"), "result");
    EXPECT_TRUE(result.flag("ok"));
    EXPECT_TRUE(result.flag("committed"));
    EXPECT_EQ(result.str("version_before"), "1.0.0");
    // The version after the commit, also of a pair (its agent's, from the pair's state query);
    // the library reads no version of the partner, and the result says so with null.
    EXPECT_EQ(result.str("version_after"), "1.0.1");
    EXPECT_EQ(result.has("partner_version_after"), pair);
}

// The generator turns the parameter into the test's name suffix. GoogleTest accepts only letters,
// digits and underscores there, so a target such as "dongle-earbuds" would need its hyphen
// replaced.
INSTANTIATE_TEST_SUITE_P(Targets, ToolFullUpdate, ::testing::Values("headset", "dongle", "earbuds"),
                         [](const auto& info) { return info.param; });

// The device holds the first half of the image from an update that stopped while programming:
// the tool resumes it, says how much was there, and the program stage covers only the rest.
TEST_F(ToolEndToEnd, ResumedUpdateProgramsOnlyWhatIsMissing) {
    // There is no store file, so the second run below starts from the same half-written state as
    // the first and resumes as well.
    const std::string device = "sim:headset?image=" + image + "&image_bytes=32768&state=0x0210";
    const RunResult j = runTool({"update", image, "--device", device, "--no-commit", "--json"});
    ASSERT_EQ(j.exitCode, 0) << j.err;
    const auto lines = jsonLines(j.out);
    const JsonObject* resume = find(lines, "resume");
    ASSERT_NE(resume, nullptr);
    EXPECT_TRUE(resume->flag("resumed"));
    EXPECT_EQ(resume->str("device_state"), "0x0210");
    ASSERT_TRUE(resume->num("already_bytes"));
    // Half the image is 32 KiB. The reported amount may be up to 8 KiB, two pages, below that but
    // never above it, since no more was there.
    EXPECT_GE(*resume->num("already_bytes"), 24 * 1024.0);
    EXPECT_LE(*resume->num("already_bytes"), 32 * 1024.0);
    const auto pct = progress(lines);
    ASSERT_FALSE(pct.empty());
    // Half of the image was in place, so the first percentage has to be close to 50; 45 leaves
    // some room.
    EXPECT_GE(pct.front(), 45) << "the program stage started from the beginning";
    EXPECT_FALSE(lines.back().flag("committed"));

    // The plain output is split: the notice about the interrupted update goes to standard error,
    // the closing summary and the hint to commit to standard output.
    const RunResult human = runTool({"update", image, "--device", device, "--no-commit"});
    ASSERT_EQ(human.exitCode, 0) << human.err;
    EXPECT_NE(human.err.find("interrupted update"), std::string::npos) << human.err;
    EXPECT_NE(human.out.find("was already on the device"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("zorvel-fota commit"), std::string::npos) << human.out;
}

// No image_bytes is given and the state is 0x0211, not the 0x0210 of an unfinished transfer. The
// absence of any progress line shows that no image data was sent, and without --no-commit the tool
// goes straight on to the commit.
TEST_F(ToolEndToEnd, VerifiedImageWaitingOnTheDeviceIsCommittedWithoutSendingIt) {
    const std::string device = "sim:headset?image=" + image + "&state=0x0211";
    const RunResult r = runTool({"update", image, "--device", device, "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto lines = jsonLines(r.out);
    EXPECT_TRUE(progress(lines).empty());
    const JsonObject* resume = find(lines, "resume");
    ASSERT_NE(resume, nullptr);
    EXPECT_TRUE(resume->flag("already_complete"));
    EXPECT_TRUE(lines.back().flag("committed"));
}

TEST_F(ToolEndToEnd, CommitNeedsAVerifiedImageOnTheDevice) {
    struct Case {
        std::string device;
        int exit;
        std::string says;
    };
    // The first two rows differ in whether a verified image is waiting: with one the commit
    // succeeds, and without one it is refused with status 5. A commit that was tried and did not
    // take has its own status, 7.
    const std::vector<Case> cases = {
        {"sim:headset?image=" + image + "&state=0x0211", 0, "Commit ok"},
        {"sim:headset", 5, "no complete, verified image"},
        // Back from the reboot with the image still waiting: the commit did not take.
        {"sim:headset?image=" + image +
             "&state=0x0211&commit_fails=agent&drop=0x1C02:1&reboot_ms=500",
         7, "Commit fail"},
    };
    for (const auto& c : cases) {
        const RunResult r = runTool({"commit", "--device", c.device});
        EXPECT_EQ(r.exitCode, c.exit) << c.device << "\n" << r.err;
        // Both streams are searched together, because the table mixes a success message with error
        // messages.
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    }
}

TEST_F(ToolEndToEnd, CtrlCDuringTheTransferAbandonsItAndSaysItResumes) {
    // The callback sees each output line while the tool is running, and its first true result
    // triggers the Ctrl-C. The delay knob slows the device so that the transfer is still going on
    // when the signal arrives. Status 130 is the shell's convention of 128 plus signal number 2.
    const RunResult r = runTool({"update", image, "--device", "sim:headset?delay=20", "--json"},
                                120, [](const std::string& line) {
                                    return line.find("\"type\":\"progress\"") != std::string::npos;
                                });
    EXPECT_EQ(r.exitCode, 130) << r.err;
    EXPECT_NE(r.err.find("interrupted during the transfer"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("run the same command again to resume"), std::string::npos);
    const auto lines = jsonLines(r.out);
    ASSERT_FALSE(lines.empty());
    // Even an interrupted run must finish its JSON output with a result line.
    EXPECT_EQ(lines.back().str("error"), "interrupted");
}

TEST_F(ToolEndToEnd, TimeoutExpiringMidTransferAbandonsItAndSaysItResumes) {
    // At about 50 KiB/s, 256 KiB would take a little over 5 s even without the added delay, so a
    // timeout of 5 s expires before the end. A smaller image or delay could let the update finish
    // first.
    const std::string big = dir.file("big.bin", firmwareImage(256 * 1024, 3));
    const RunResult r =
        runTool({"update", big, "--device", "sim:headset?delay=10", "--timeout", "5", "--json"});
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_NE(r.err.find("timed out after 5 s during the transfer"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("resume"), std::string::npos);
    EXPECT_FALSE(progress(jsonLines(r.out)).empty()) << "the timeout did not fall in the transfer";
}

// A device that never comes back from the commit's reboot keeps the library reconnecting for about
// 100 s; a timeout that expires, or a Ctrl-C that comes, meanwhile ends the command at once.
TEST_F(ToolEndToEnd, TimeoutOrCtrlCDuringTheReconnectionEndsTheCommandAtOnce) {
    // With state 0x0211 the image is already in place, so both commands reach the commit without a
    // transfer, and their time is spent in the reconnection.
    const std::string device = "sim:headset?image=" + image + "&state=0x0211&lost_after_commit=1";
    struct Case {
        std::vector<std::string> args;
        bool ctrlCOnReconnect;
        int exit;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"commit", "--device", device, "--timeout", "3", "--json"},
         false,
         4,
         "timed out after 3 s during the commit"},
        {{"update", image, "--device", device, "--json"},
         true,
         130,
         "interrupted during the commit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const auto start = std::chrono::steady_clock::now();
        // The 10 s limit belongs to the test, not to the tool. The callback asks for a Ctrl-C only
        // in the row that wants one; in the other, the tool's own --timeout has to end the run.
        const RunResult r = runTool(c.args, 10, [&](const std::string& line) {
            return c.ctrlCOnReconnect && line.find("\"phase\":\"reconnect\"") != std::string::npos;
        });
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        // Checked first, because the exit code of a process the test had to kill says nothing
        // about the tool.
        ASSERT_FALSE(r.killed) << "still running after 10 s\n" << r.err;
        EXPECT_EQ(r.exitCode, c.exit) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("\"phase\":\"reconnect\""), std::string::npos)
            << "the command did not end during the reconnection";
        // Leaves 4 s beyond the 3 s timeout for starting and stopping, yet stays far below the 100
        // s or so that waiting out the reconnection would take.
        EXPECT_LT(took.count(), 7.0);
    }
}

// The device this test process makes from a store file that a tool run left behind.
std::shared_ptr<SimDevice> deviceFromStore(const std::string& store) {
    // The path has the same form as the one given to the tool, so the device has the same
    // settings. Call this only when no tool run is using the store. A path that does not parse
    // gives null, which callers must check.
    SimDeviceConfig config;
    std::string error;
    if (!parseSimPath("sim:headset?store=" + store, config, error)) return nullptr;
    return SimDevice::make(config, "sim:headset?store=" + store, error);
}

// Page addresses of the program commands among the tool's JSON events ("start command
// STORAGE_PAGE_PROGRAM_" + the first chunk's address as its four little-endian bytes in hex).
std::set<uint32_t> programmedPages(const std::vector<JsonObject>& lines) {
    // Must match the tool's event text exactly; if the wording changed, the set would come back
    // empty.
    const std::string prefix = "start command STORAGE_PAGE_PROGRAM_0x";
    std::set<uint32_t> pages;
    for (const auto& l : lines) {
        const std::string text = l.str("text");
        // rfind with position 0 tests for a prefix without searching the rest. The length test
        // makes sure that all eight hex digits are there before they are cut out in pairs.
        if (text.rfind(prefix, 0) != 0 || text.size() < prefix.size() + 8) continue;
        uint32_t address = 0;
        for (int i = 0; i < 4; ++i) {
            const auto byte = std::stoul(text.substr(prefix.size() + 2 * i, 2), nullptr, 16);
            // The first pair of digits is the lowest byte: "00001000" gives 00, 00, 10, 00 and so
            // the address 0x00100000.
            address |= static_cast<uint32_t>(byte) << (8 * i);
        }
        // Clears the low 12 bits to get the start of the 4 KiB page, so 0x00101200 becomes
        // 0x00101000. Several commands for one page leave a single entry in the set.
        pages.insert(address & ~0xFFFu);
    }
    return pages;
}

// A simulated device with a store file outlives the process: the next run of the same command
// finds what the timed-out run had programmed, resumes, and programs only the pages that were not
// complete (page 0 among them: it lacks the image's first chunk, which is programmed last). The
// pace is the library's real one (about 50 KiB/s), so the image is large enough that the timeout
// falls well after the start and before the end; the timed-out process stops sending at once.
TEST_F(ToolEndToEnd, TimedOutUpdateResumesInTheNextProcessAndProgramsOnlyWhatIsMissing) {
    constexpr uint32_t kPartition = 0x00100000;
    constexpr uint32_t kPage = 4096;
    const std::vector<uint8_t> firmware = firmwareImage(640 * 1024, 5);
    const uint32_t pageCount = static_cast<uint32_t>(firmware.size() / kPage);
    const std::string big = dir.file("resume.bin", firmware);
    const std::string store = dir.path() + "/headset.store";
    const std::string device = "sim:headset?store=" + store;

    const RunResult first =
        runTool({"update", big, "--device", device, "--no-commit", "--timeout", "11", "--json"});
    ASSERT_EQ(first.exitCode, 4) << first.err;
    EXPECT_NE(first.err.find("during the transfer"), std::string::npos) << first.err;

    // What the first process left on the device: complete pages, and the last page written.
    std::vector<bool> complete(pageCount, false);
    int64_t lastWritten = -1;
    {
        const auto stored = deviceFromStore(store);
        ASSERT_TRUE(stored) << "the timed-out run left no usable store file";
        EXPECT_EQ(stored->fotaState(SimRole::Agent), 0x0210);
        for (uint32_t i = 0; i < pageCount; ++i) {
            const auto bytes = stored->readFlash(SimRole::Agent, kPartition + i * kPage, kPage);
            complete[i] = std::equal(bytes.begin(), bytes.end(), firmware.begin() + i * kPage);
            if (!stored->isPageErased(SimRole::Agent, kPartition + i * kPage)) lastWritten = i;
        }
    }
    ASSERT_GT(lastWritten, 16) << "the timeout fell before much was on the device";
    ASSERT_LT(lastWritten, static_cast<int64_t>(pageCount - 1)) << "the transfer had ended";

    const RunResult second = runTool({"update", big, "--device", device, "--no-commit", "--json"});
    ASSERT_EQ(second.exitCode, 0) << second.err;
    const auto lines = jsonLines(second.out);
    expectAllJson(lines);
    const JsonObject* resume = find(lines, "resume");
    ASSERT_NE(resume, nullptr);
    EXPECT_TRUE(resume->flag("resumed"));
    EXPECT_EQ(resume->str("device_state"), "0x0210");
    ASSERT_TRUE(resume->num("already_bytes"));
    EXPECT_GT(*resume->num("already_bytes"), 0.0);
    EXPECT_TRUE(lines.back().flag("ok"));

    const std::set<uint32_t> programmed = programmedPages(lines);
    size_t skipped = 0;
    for (uint32_t i = 0; i < pageCount; ++i) {
        const bool sent = programmed.count(kPartition + i * kPage) > 0;
        if (!complete[i]) {
            EXPECT_TRUE(sent) << "page " << i << " was missing and not programmed";
        } else {
            EXPECT_FALSE(sent) << "page " << i << " was already complete and programmed again";
            ++skipped;
        }
    }
    EXPECT_GE(skipped, static_cast<size_t>(lastWritten - 1));

    const auto after = deviceFromStore(store);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->fotaState(SimRole::Agent), 0x0211);
    EXPECT_EQ(after->readFlash(SimRole::Agent, kPartition, static_cast<uint32_t>(firmware.size())),
              firmware);
}

TEST_F(ToolEndToEnd, EachFailureClassHasItsExitStatusAndMessage) {
    struct Case {
        std::string device;
        int exit;
        std::string says;
    };
    // The partition row offers 0x8000 bytes, 32 KiB, for a 64 KiB image. It shares status 2 with
    // wrong arguments, although the limit belongs to the device. The last row passes no --timeout
    // and must still end, with status 4, when the device never answers.
    const std::vector<Case> cases = {
        {"sim:headset?battery=10", 5, "battery is too low"},
        {"sim:headset?cancel_after=3", 5, "the device cancelled the update"},
        {"sim:headset?wrong_status=0x1C01", 6, "integrity check"},
        {"sim:headset?partition=0x100000:0x8000", 2, "larger than the device's update partition"},
        {"sim:dongle?remote_link=down", 3, "not linked"},
        {"sim:headset?drop=all", 4, "answer"},
    };
    for (const auto& c : cases) {
        const RunResult r = runTool({"update", image, "--device", c.device, "--json"});
        EXPECT_EQ(r.exitCode, c.exit) << c.device << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.device << "\n" << r.err;
        // One error line, and the JSON result carries the same status.
        size_t errorLines = 0;
        // Counts the occurrences of the error prefix; starting one character after each match
        // keeps the search moving forward.
        for (size_t at = r.err.find("zorvel-fota: error: "); at != std::string::npos;
             at = r.err.find("zorvel-fota: error: ", at + 1))
            ++errorLines;
        EXPECT_EQ(errorLines, 1u) << r.err;
        const auto lines = jsonLines(r.out);
        ASSERT_FALSE(lines.empty()) << c.device;
        EXPECT_EQ(lines.back().num("exit_code"), static_cast<double>(c.exit)) << c.device;
    }
}

TEST_F(ToolEndToEnd, InfoBatteryAndSidetoneReportEachQuery) {
    // The two battery levels differ, so a report that swapped agent and partner would be noticed.
    const std::string earbuds = "sim:earbuds?battery=80&partner_battery=70&sidetone=7&channel=1";
    const RunResult info = runTool({"info", "--device", earbuds, "--json"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    const auto infoLines = jsonLines(info.out);
    ASSERT_FALSE(infoLines.empty());
    const JsonObject& r = infoLines.back();
    EXPECT_TRUE(r.flag("partner_present"));
    EXPECT_EQ(r.num("battery_agent"), 80.0);
    EXPECT_EQ(r.num("battery_partner"), 70.0);
    EXPECT_EQ(r.num("sidetone_level"), 7.0);
    EXPECT_EQ(r.num("agent_channel"), 1.0);
    EXPECT_EQ(r.str("firmware_version"), "1.0.0");
    // No knob sets this value here, so only its presence is checked.
    EXPECT_TRUE(r.num("product_category"));

    const RunResult battery = runTool({"battery", "--device", "sim:headset?battery=42"});
    ASSERT_EQ(battery.exitCode, 0) << battery.err;
    EXPECT_NE(battery.out.find("agent:   42 %"), std::string::npos) << battery.out;
    EXPECT_NE(battery.out.find("partner: not present"), std::string::npos);

    // 4660 is 0x1234, which needs two bytes that differ. A level cut to one byte would read 52,
    // and one with its bytes swapped 13330.
    const RunResult sidetone =
        runTool({"sidetone", "--device", "sim:headset?sidetone=4660", "--json"});
    ASSERT_EQ(sidetone.exitCode, 0) << sidetone.err;
    EXPECT_EQ(jsonLines(sidetone.out).back().num("level"), 4660.0);
}

// The flag is required: the same command without --yes is refused as bad input.
TEST_F(ToolEndToEnd, FactoryResetWithYesIsConfirmedByTheDevice) {
    const RunResult r = runTool({"factory-reset", "--yes", "--device", "sim:headset"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Factory reset done"), std::string::npos);
}

TEST_F(ToolEndToEnd, ProgramPartitionWaitsForTheMicrocontrollerUpdate) {
    // 5000 bytes are one 4 KiB page and 904 bytes more, so the last page is only partly filled.
    // The address, unlike the size, has to be a multiple of 0x1000.
    const std::string part = dir.file("part.bin", firmwareImage(5000, 4));
    const RunResult r = runTool({"program-partition", part, "--address", "0x300000",
                                 "--storage-type", "0", "--device", "sim:headset", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto lines = jsonLines(r.out);
    // The exact list shows that this command has phases of its own and reports neither a commit
    // nor a reconnection.
    EXPECT_EQ(phases(lines), (std::vector<std::string>{"program", "mcu-update"}));
    EXPECT_TRUE(lines.back().flag("ok"));
}

}  // namespace
