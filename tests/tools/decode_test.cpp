// `zorvel-fota decode` on the captures of tests/fixtures and on hand-made ones, and a capture
// recorded with --record that the tool then replays.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tool_process.h"

using namespace tooltest;
using Json = nlohmann::json;

namespace {

// Checks what `decode` prints for a capture against the capture itself, in JSON and in text form.
// For the fixtures, the bytes of all shown frames must add up to the total that reportDataBytes()
// reads straight from the capture, so nothing may be lost or shown twice. A hand-written capture
// covers damaged and unknown data, and a recorded one is replayed and then decoded. This parser
// hides the helper of the same name from tool_process.h within this namespace and returns full
// JSON values; a line that is not JSON throws and so fails the test.
std::vector<Json> jsonLines(const std::string& out) {
    std::vector<Json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(Json::parse(line));
    return lines;
}

// Data bytes the capture's reports carry (the length byte of each report), and reports.
size_t reportDataBytes(const std::string& path) {
    std::ifstream in(path);
    size_t total = 0;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        const Json j = Json::parse(line);
        // The order of the tests matters: an "open" event has no "result", and a failed read has
        // no "data", so both must be passed over before those fields are read.
        if ((j["event"] != "write" && j["event"] != "read") || j["result"].get<int>() < 0) continue;
        const std::string data = j["data"];
        // Characters 2 and 3 are the report's second byte, its length in hex. In
        // "060700055a03007777aa" that is 07, which counts the seven bytes from 05 to aa and leaves
        // out the 00 before them.
        total += std::stoul(data.substr(2, 2), nullptr, 16);
    }
    return total;
}

class ToolDecode : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!toolBuilt()) GTEST_SKIP() << "zorvel-fota is not built at " << toolPath();
    }
    TempDir dir;
};

TEST_F(ToolDecode, EveryFrameOfEachFixtureIsShownWithItsCommandName) {
    for (const char* name :
         {"headset_fresh", "headset_resumed", "dongle_fresh", "dongle_resumed", "earbuds_fresh",
          "earbuds_resumed", "dongle_earbuds_fresh", "dongle_earbuds_resumed"}) {
        // Names the fixture in every failure below, as the assertions do not mention it
        // themselves.
        SCOPED_TRACE(name);
        const std::string capture =
            std::string(ZORVEL_SOURCE_DIR) + "/tests/fixtures/" + name + ".jsonl";
        const RunResult r = runTool({"decode", capture, "--json"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        size_t frameBytes = 0, frames = 0, programs = 0;
        std::optional<Json> summary;
        for (const Json& j : jsonLines(r.out)) {
            if (j["type"] == "summary") summary = j;
            // Lines of type "bytes" are let through on purpose: the next check reports them as
            // failures, and their bytes still count towards the total.
            if (j["type"] != "frame" && j["type"] != "bytes") continue;
            ++frames;
            EXPECT_EQ(j["type"], "frame") << j.dump();
            EXPECT_NE(j.value("name", "unknown"), "unknown") << j.dump();
            // Only the outgoing direction is counted, because the summary's figure is compared as
            // a number of commands, not of answers.
            if (j.value("name", "") == "PAGE_PROGRAM" && j["dir"] == "out") ++programs;
            // Without the recipient byte that each report repeats.
            frameBytes += j["bytes"].get<std::string>().size() / 2;
        }
        EXPECT_EQ(frameBytes, reportDataBytes(capture)) << "every byte belongs to a shown frame";
        ASSERT_TRUE(summary);
        // Without this, the comparison below could pass with zero on both sides.
        EXPECT_GT(programs, 0u);
        EXPECT_EQ((*summary)["commands_by_name"].value("PAGE_PROGRAM", 0),
                  static_cast<int>(programs));
        EXPECT_GT((*summary)["bytes_programmed"].get<int>(), 0);
        EXPECT_EQ((*summary)["unknown_frames"], 0);

        const RunResult text = runTool({"decode", capture});
        ASSERT_EQ(text.exitCode, 0);
        // In text form a frame is recognised by its direction arrow with two spaces on either
        // side. The count must equal the one taken from the JSON run.
        size_t shown = 0;
        std::istringstream in(text.out);
        for (std::string line; std::getline(in, line);)
            if (line.find("  >  ") != std::string::npos || line.find("  <  ") != std::string::npos)
                ++shown;
        EXPECT_EQ(shown, frames) << "one line per frame";
    }
}

TEST_F(ToolDecode, UnknownFramesAndStrayBytesAreShownAsBytes) {
    // An unknown command, its answer split over two input reports, bytes outside any frame, a
    // relayed state query, and a frame the capture cuts short.
    const std::string capture = dir.path() + "/odd.jsonl";
    std::ofstream(capture)
        << R"({"format":"zorvel-hid-capture","version":1,"library":"1.0.5","started":"x","time_scale":1.0})"
           "\n"
        << R"({"t_us":10,"event":"open","path":"/dev/hidraw9","ok":true,"handle":1})"
           "\n"
        << R"({"t_us":20,"event":"write","handle":1,"data":"060700055a03007777aa","result":62})"
           "\n"
        << R"({"t_us":30,"event":"read","handle":1,"empty_polls":3,"result":64,"data":"070400055b0500"})"
           "\n"
        << R"({"t_us":40,"event":"read","handle":1,"empty_polls":0,"result":64,"data":"0705007777000000"})"
           "\n"
        << R"({"t_us":50,"event":"read","handle":1,"empty_polls":0,"result":64,"data":"07030099887766"})"
           "\n"
        << R"({"t_us":60,"event":"write","handle":1,"data":"060f00055a0a00010d05000 55a0200041c"})"
           "\n"
        << R"({"t_us":2000000,"event":"write","handle":1,"data":"060500055a0800","result":62})"
           "\n"
        << R"({"t_us":2000010,"event":"read","handle":1,"empty_polls":9,"result":-1,"errno":1167,"error_kind":"gone"})"
           "\n"
        // A result past the range of an int is a count, not a failure (it once wrapped to -1).
        << R"({"t_us":2000020,"event":"read","handle":1,"empty_polls":0,"result":4294967295,"data":""})"
           "\n";
    // (line 7 is not valid hex on purpose: it is reported, not fatal)
    const RunResult r = runTool({"decode", capture, "--json", "--gap-ms", "500"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<Json> frames, bytes;
    std::optional<Json> summary;
    bool error = false;
    for (const Json& j : jsonLines(r.out)) {
        if (j["type"] == "frame") frames.push_back(j);
        if (j["type"] == "bytes") bytes.push_back(j);
        if (j["type"] == "summary") summary = j;
        if (j["type"] == "error") error = j["errno"] == 1167 && j["error_kind"] == "gone";
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["name"], "unknown");
    EXPECT_EQ(frames[0]["bytes"], "055a03007777aa");
    EXPECT_EQ(frames[1]["name"], "unknown");
    EXPECT_EQ(frames[1]["status"], 0);
    EXPECT_EQ(frames[1]["bytes"], "055b05007777000000");
    ASSERT_EQ(bytes.size(), 3u);
    EXPECT_EQ(bytes[0]["bytes"], "998877");
    EXPECT_EQ(bytes[1]["why"], "short report");  // the read whose result is past an int's range
    EXPECT_EQ(bytes[2]["why"], "incomplete frame");
    EXPECT_EQ(bytes[2]["bytes"], "055a0800");
    EXPECT_TRUE(error) << "the failed read is shown";
    ASSERT_TRUE(summary);
    EXPECT_EQ((*summary)["gaps"].size(), 1u);
    EXPECT_EQ((*summary)["transfer_errors"], 1);
}

TEST_F(ToolDecode, WhatIsNotACaptureIsRefused) {
    const std::string other = dir.file("other.jsonl", {'{', '}', '\n'});
    EXPECT_EQ(runTool({"decode", other}).exitCode, 2);
    // Each refusal in words of the tool: why the file cannot be read, and no parser text quoting
    // the bytes of a binary file.
    struct Case {
        std::string file;
        std::string says;
    };
    const std::vector<Case> cases = {
        {dir.path() + "/missing.jsonl",
         "cannot read the capture '" + dir.path() + "/missing.jsonl': No such file or directory"},
        {dir.file("fw.bin", {0x51, 0x00, 0xFE, 0x7F}), "its first line is not JSON"},
    };
    for (const auto& c : cases) {
        const RunResult r = runTool({"decode", c.file});
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("exception"), std::string::npos) << r.err;
        for (unsigned char ch : r.err)
            EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7F)) << r.err;
    }
    const RunResult tray = runTool({"list", "--sim-tray", dir.path() + "/missing.json"});
    EXPECT_EQ(tray.exitCode, 2) << tray.err;
    EXPECT_NE(tray.err.find("missing.json': No such file or directory"), std::string::npos)
        << tray.err;
}

// Lines nested far deeper than a capture ever is (they once overflowed the stack): a first line
// is not a capture, a later one is skipped like any line that is not JSON.
TEST_F(ToolDecode, DeeplyNestedLinesAreRefusedWithoutFollowingThem) {
    const std::string deep = std::string(70000, '[') + std::string(70000, ']') + "\n";
    const std::string header =
        R"({"format":"zorvel-hid-capture","version":1,"library":"1.0.5","started":"x","time_scale":1.0})"
        "\n";
    const std::string first = dir.path() + "/deep-first.jsonl";
    std::ofstream(first) << deep;
    const RunResult atStart = runTool({"decode", first});
    EXPECT_EQ(atStart.exitCode, 2) << atStart.err;
    EXPECT_NE(atStart.err.find("is not a HID capture"), std::string::npos) << atStart.err;

    const std::string later = dir.path() + "/deep-later.jsonl";
    std::ofstream(later) << header << deep;
    const RunResult inside = runTool({"decode", later});
    EXPECT_EQ(inside.exitCode, 0) << inside.err;
    EXPECT_NE(inside.err.find("line 2 is not JSON: skipped"), std::string::npos) << inside.err;
}

// Time stamps far beyond any run (found by the fuzzer: the gap's milliseconds overflowed an
// integer conversion) are shown as they are.
TEST_F(ToolDecode, HugeTimeStampsAreShownWithoutOverflow) {
    const std::string capture = dir.path() + "/huge.jsonl";
    std::ofstream(capture)
        << R"({"format":"zorvel-hid-capture","version":1,"library":"1.0.5","started":"x","time_scale":1.0})"
           "\n"
        << R"({"t_us":10,"event":"open","path":"/dev/hidraw9","ok":true,"handle":1})"
           "\n"
        << R"({"t_us":8.2e28,"event":"close","handle":1,"empty_polls":0})"
           "\n";
    const RunResult r = runTool({"decode", capture});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("--- gap of 819999999999999"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
}

TEST_F(ToolDecode, RecordedQueryReplaysWithTheSameAnswers) {
    const std::string capture = dir.path() + "/battery.jsonl";
    const RunResult recorded = runTool({"battery", "--device", "sim:earbuds", "--record", capture});
    ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
    // The replay path names only the capture, so the target is passed separately here.
    const RunResult replayed =
        runTool({"battery", "--device", "replay:" + capture, "--target", "earbuds"});
    EXPECT_EQ(replayed.exitCode, 0) << replayed.err;
    // The outputs are compared in full, so the battery report must not contain anything that
    // differs between the two runs, such as the device path.
    EXPECT_EQ(replayed.out, recorded.out);
    const RunResult decoded = runTool({"decode", capture});
    EXPECT_NE(decoded.out.find("GET_BATTERY"), std::string::npos) << decoded.out;
    EXPECT_NE(decoded.out.find("serial number"), std::string::npos);
}

// A replay that cannot start says why (the capture's bad line), and one that the library
// departs from says at which output report, not that a link was lost.
TEST_F(ToolDecode, ReplayRefusalsAndDivergencesNameTheirReason) {
    const std::string capture = dir.path() + "/battery.jsonl";
    const RunResult recorded = runTool({"battery", "--device", "sim:earbuds", "--record", capture});
    ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
    std::ifstream in(capture);
    std::string header;
    std::getline(in, header);
    const std::string broken = dir.path() + "/broken.jsonl";
    std::ofstream(broken) << header << "\n{not json\n";

    const RunResult refused =
        runTool({"battery", "--device", "replay:" + broken, "--target", "earbuds"});
    EXPECT_EQ(refused.exitCode, 3) << refused.err;
    EXPECT_NE(refused.err.find("cannot replay '" + broken + "': line 2: "), std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find("-v shows"), std::string::npos) << refused.err;

    // Another query than the recorded one: the library writes a report the recording lacks.
    const RunResult diverged =
        runTool({"sidetone", "--device", "replay:" + capture, "--target", "earbuds"});
    EXPECT_NE(diverged.exitCode, 0) << diverged.err;
    EXPECT_NE(diverged.err.find("the replay diverged from the recording: output report "),
              std::string::npos)
        << diverged.err;
    EXPECT_EQ(diverged.err.find("reconnect it"), std::string::npos) << diverged.err;
}

}  // namespace
