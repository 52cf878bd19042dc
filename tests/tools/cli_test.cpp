// The tool's arguments, help and exit statuses, and the package header it prints: everything that
// does not need a device answering.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tool_process.h"

using namespace tooltest;

namespace {

// Runs the built zorvel-fota tool with tables of argument lists and checks its exit status,
// standard output and error text: 0 for success, 2 for refused input, 3 for a device that cannot
// be reached. The fixture's set-up skips a test when the tool is not built, and otherwise writes
// one valid and one empty image into the test's directory. A case goes through runTool, and where
// --json is given jsonLines splits the output into records whose fields are compared. The package
// tests first craft a file with package() and then let package-info read it back, so the builder's
// byte layout and the tool's parser must agree.
class ToolCli : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, so the two files are not written, and the test body does
        // not run with empty paths.
        if (!toolBuilt()) GTEST_SKIP() << "zorvel-fota is not built at " << toolPath();
        // 16 KiB is exactly four 4 KiB pages, so this image does not set off the part-page
        // warning.
        image = dir.file("fw.bin", firmwareImage(16 * 1024));
        empty = dir.file("empty.bin", {});
    }
    // GoogleTest builds a new fixture object for each test, so files written by one test are not
    // seen through the dir of another.
    TempDir dir;
    std::string image;
    std::string empty;
};

TEST_F(ToolCli, HelpOfTheToolAndOfEachCommandNamesTheirOptions) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> mentions;
    };
    const std::vector<Case> cases = {
        {{"--help"},
         {"--device", "--vid", "--pid", "--connected-device-type", "--log", "--json", "--timeout",
          "Exit status:", "130"}},
        {{"list", "--help"}, {"--all"}},
        {{"info", "--help"}, {"Common options"}},
        {{"battery", "--help"}, {"Common options"}},
        {{"sidetone", "--help"}, {"Common options"}},
        {{"factory-reset", "--help"}, {"--yes"}},
        {{"update", "--help"},
         {"--partner-image", "--mode", "--battery-threshold", "--no-ping", "--no-commit"}},
        {{"commit", "--help"}, {"--battery-threshold"}},
        {{"package-info", "--help"}, {"file"}},
        {{"program-partition", "--help"}, {"--address", "--storage-type", "--recipient"}},
    };
    for (const auto& c : cases) {
        const RunResult r = runTool(c.args);
        EXPECT_EQ(r.exitCode, 0) << c.args[0];
        // EXPECT rather than ASSERT lets one run report every word that a help text lacks, for all
        // commands.
        for (const auto& m : c.mentions)
            EXPECT_NE(r.out.find(m), std::string::npos) << c.args[0] << ": " << m;
    }
}

// Bad input is refused with exit status 2 and one error line, before the device is opened: in
// JSON mode the only output is the result (no "open" phase, no library event).
TEST_F(ToolCli, BadInputIsRefusedBeforeAnythingReachesTheDevice) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string sim = "--device=sim:headset";
    // Each case has one thing wrong, and the message must point at that one. Several sit just past
    // a limit: a threshold of 101, a storage type of 256, which does not fit in a byte, and
    // 0x100100, which is 0x100 past a multiple of 0x1000. Address 0 is a multiple of 0x1000 and is
    // still refused, so it needs its own case.
    const std::vector<Case> cases = {
        {{"update", dir.path() + "/missing.bin", sim}, "does not exist"},
        {{"update", empty, sim}, "is empty"},
        {{"update", dir.path(), sim}, "not a regular file"},
        {{"update", image, "--device=sim:earbuds"}, "--partner-image"},
        {{"update", image, "--partner-image", image, sim}, "applies only to --target earbuds"},
        {{"update", image, "--target", "earbuds", "--partner-image", empty, sim}, "is empty"},
        {{"update", image, "--mode", "fast", sim}, "--mode"},
        {{"update", image, "--battery-threshold", "101", sim}, "--battery-threshold"},
        {{"update", image, "--target", "toaster", sim}, "--target"},
        {{"update", image, "--timeout", "0", sim}, "--timeout"},
        {{"update", sim}, "image is required"},
        {{"info", "--vid", "12345", "--pid", "1"}, "--vid '12345'"},
        {{"info"}, "no device given"},
        {{"info", sim, "--log", dir.path() + "/no/such/dir/log.txt"}, "cannot write the log file"},
        {{"program-partition", image, "--address", "0", "--storage-type", "1", sim}, "--address 0"},
        {{"program-partition", image, "--address", "0x100100", "--storage-type", "1", sim},
         "multiple of 0x1000"},
        {{"program-partition", image, "--address", "0x100000", "--storage-type", "256", sim},
         "--storage-type"},
        {{"factory-reset", sim}, "--yes"},
        {{"package-info", dir.path() + "/missing.pkg"}, "does not exist"},
        {{"reflash", sim}, "unknown command 'reflash'"},
        {{}, "a command is needed"},
    };
    for (const auto& c : cases) {
        // The table is const, so --json is added to a copy. Standing last, it also covers the case
        // with no arguments, where the tool is given --json alone and must still report the
        // missing command as a JSON result.
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        const RunResult r = runTool(args);
        const std::string what = args.empty() ? "" : args[0] + " " + c.message;
        EXPECT_EQ(r.exitCode, 2) << what << "\n" << r.err;
        EXPECT_NE(r.err.find("zorvel-fota: error: "), std::string::npos) << what;
        // The message goes to standard error even in JSON mode, while standard output carries the
        // result record checked below.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << what << "\n" << r.err;
        const auto lines = jsonLines(r.out);
        // The checks below index lines[0], so a wrong count has to stop the test here. It also
        // proves that no progress or event record came before the result.
        ASSERT_EQ(lines.size(), 1u) << what << "\n" << r.out;
        EXPECT_EQ(lines[0].str("type"), "result") << what;
        EXPECT_FALSE(lines[0].flag("ok")) << what;
        EXPECT_EQ(lines[0].num("exit_code"), 2.0) << what;
        EXPECT_EQ(lines[0].str("error"), "bad-input") << what;
    }
}

// A positional keeps its place wherever it stands: an option that may be given several times
// takes one value per use and never swallows the positional after it. Each command with a
// positional, with valued options before and after it; the missing file proves which word was
// read as the positional.
TEST_F(ToolCli, PositionalsKeepTheirPlaceBeforeAndAfterValuedOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // This path is never created. The tool quotes the path it could not find, so the error text
    // shows which word it took as the file.
    const std::string missing = dir.path() + "/nope.bin";
    const std::string log = dir.path() + "/log.txt";
    // Hides the fixture's image path inside this test: here the name holds the expected error
    // text, not a file.
    const std::string image = "image '" + missing + "' does not exist";
    // The table moves the file before, between and after valued options, and in one case puts
    // --device ahead of the command word itself.
    const std::vector<Case> cases = {
        {{"update", "--device", "sim:headset", missing}, image},
        {{"update", missing, "--device", "sim:headset"}, image},
        {{"update", "--device", "sim:headset", "--log", log, missing, "--mode", "active"}, image},
        {{"--device", "sim:headset", "update", missing}, image},
        {{"update", "--partner-image", missing, "--device", "sim:earbuds", missing}, image},
        {{"program-partition", "--device", "sim:headset", "--address", "0x300000", missing,
          "--storage-type", "0"},
         image},
        {{"program-partition", missing, "--address", "0x300000", "--storage-type", "0", "--device",
          "sim:headset"},
         image},
        {{"package-info", "--device", "sim:headset", missing},
         "package '" + missing + "' does not exist"},
        {{"package-info", missing, "--device", "sim:headset"},
         "package '" + missing + "' does not exist"},
        {{"decode", "--gap-ms", "5", missing}, "'" + missing + "'"},
        {{"decode", missing, "--gap-ms", "5"}, "'" + missing + "'"},
    };
    for (const auto& c : cases) {
        const RunResult r = runTool(c.args);
        std::string what;
        for (const auto& a : c.args) what += a + " ";
        EXPECT_EQ(r.exitCode, 2) << what << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << what << "\n" << r.err;
        // "is required" is what the tool says when no positional is left, as it would be if an
        // option had taken the file name as one more value.
        EXPECT_EQ(r.err.find("is required"), std::string::npos) << what << "\n" << r.err;
    }
    // Repeated --device and --serial take one value each: the image after them is the image.
    const RunResult two = runTool({"update", "--device", "sim:headset", "--device", "sim:dongle",
                                   "--serial", "NO-SUCH", missing});
    // Status 3 and not 2, although the image does not exist: the search for the serial number
    // fails before the file is looked at. Had --serial taken the path as a second value, the
    // complaint would have been about a missing image.
    EXPECT_EQ(two.exitCode, 3) << two.err;
    EXPECT_NE(two.err.find("serial number 'NO-SUCH'"), std::string::npos) << two.err;
}

// An image that is not made of whole 4 KiB pages is sent (the device pads it), with a warning
// before anything else: a cut or wrong file looks like that. The unknown model ends each run
// right after the warning.
TEST_F(ToolCli, AnImageOfPartPagesIsWarnedAbout) {
    struct Case {
        size_t bytes;
        std::string warning;  // empty: none
    };
    // One case for each side of the rule: 3 is below 4096, 4097 is one page and one byte, and 8192
    // is exactly two pages and must give no warning.
    const std::vector<Case> cases = {
        {3, "(3 bytes) is smaller than one 4 KiB page"},
        {4097, "(4097 bytes) is not a whole number of 4 KiB pages"},
        {8192, ""},
    };
    for (const auto& c : cases) {
        const std::string file = dir.file("part.bin", firmwareImage(c.bytes));
        const RunResult r = runTool({"update", file, "--device", "sim:toaster"});
        // Status 3 comes from opening the unknown model, so the warning did not turn the run into
        // refused input.
        EXPECT_EQ(r.exitCode, 3) << r.err;
        const auto at = r.err.find("zorvel-fota: warning: the image");
        // Compares two truths, so the test fails both when a warning is missing and when one
        // appears for whole pages.
        EXPECT_EQ(at != std::string::npos, !c.warning.empty()) << c.bytes << "\n" << r.err;
        if (!c.warning.empty()) {
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
        }
    }
}

TEST_F(ToolCli, UnreachableDeviceGivesTheDeviceNotFoundStatus) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The IDs are given once with and once without 0x, and both are read as hexadecimal and
    // printed in upper case. The update case uses the valid image so that the run gets as far as
    // the device. A bad knob counts as a device that cannot be opened, hence 3 and not 2.
    const std::vector<Case> cases = {
        {{"info", "--device", "/dev/zorvel-no-such-hidraw"},
         "no device at /dev/zorvel-no-such-hidraw"},
        {{"info", "--vid", "0x1d6b", "--pid", "fffe"}, "vendor ID 0x1D6B, product ID 0xFFFE"},
        {{"update", image, "--device", "sim:toaster"},
         "cannot open simulated device 'sim:toaster'"},
        {{"battery", "--device", "sim:headset?no_such_knob=1"}, "unknown knob 'no_such_knob'"},
    };
    for (const auto& c : cases) {
        const RunResult r = runTool(c.args);
        EXPECT_EQ(r.exitCode, 3) << c.args[0] << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST_F(ToolCli, ListMentionsTheSimulatedDevices) {
    const RunResult r = runTool({"list"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const char* s : {"sim:headset", "sim:dongle", "sim:earbuds", "sim:dongle-earbuds"})
        EXPECT_NE(r.out.find(s), std::string::npos) << s;
    const RunResult j = runTool({"list", "--all", "--json"});
    EXPECT_EQ(j.exitCode, 0);
    const auto lines = jsonLines(j.out);
    // Guards the call to back(), which is undefined on an empty vector.
    ASSERT_FALSE(lines.empty());
    // The result record closes the output, after the device records, so a reader can stop at it.
    EXPECT_EQ(lines.back().str("type"), "result");
    for (const auto& l : lines) EXPECT_FALSE(l.has("unparsed")) << l.str("unparsed");
    // Every device line carries the stable fields (null where unknown); the count counts them.
    size_t devices = 0;
    for (const auto& l : lines) {
        if (l.str("type") != "device") continue;
        ++devices;
        for (const char* field : {"path", "vid", "pid", "serial", "product", "manufacturer",
                                  "usage_page", "usage", "interface", "usb_port", "simulated"})
            EXPECT_TRUE(l.has(field)) << l.str("path") << ": " << field;
    }
    // A lower bound only, since devices attached to the test machine may be listed beside the four
    // simulated ones.
    EXPECT_GE(devices, 4u);
    // The count must leave out the result record itself: four device lines and one result give 4,
    // not 5.
    EXPECT_EQ(lines.back().num("count"), static_cast<double>(devices));
}

// A product installed without the simulator component: `list` offers no simulated device the
// library would refuse to open.
TEST_F(ToolCli, ListOnAnInstallWithoutTheSimulatorOffersNoSimulatedDevice) {
    const std::string prefix = dir.path() + "/prefix";
    // Only these two components are installed under the fresh prefix; the simulator component is
    // left out on purpose.
    for (const char* component : {"library", "tool"}) {
        const std::string install = "cmake --install '" + std::string(ZORVEL_BINARY_DIR) +
                                    "' --prefix '" + prefix + "' --component " + component +
                                    " > /dev/null";
        // system() gives the shell's status, and 0 means the install succeeded. Stopping here
        // keeps a failed install from passing as a tool that lists nothing.
        ASSERT_EQ(std::system(install.c_str()), 0) << install;
    }
    const std::string tool = prefix + "/bin/zorvel-fota";
    ASSERT_EQ(::access(tool.c_str(), X_OK), 0);
    // From here to unsetenv, runTool is meant to start the installed copy. Keep ASSERT macros out
    // of this stretch: they return at once and would leave the variable set for later tests in the
    // same process.
    setenv("ZORVEL_FOTA_TOOL", tool.c_str(), 1);
    const RunResult human = runTool({"list"});
    const RunResult j = runTool({"list", "--json"});
    unsetenv("ZORVEL_FOTA_TOOL");
    EXPECT_EQ(human.exitCode, 0) << human.err;
    EXPECT_EQ(human.out.find("sim:"), std::string::npos) << human.out;
    EXPECT_EQ(j.out.find("sim:"), std::string::npos) << j.out;
}

// A package file: 4 KiB with its entries from 0x100 (type, one byte, 16-bit LE length, body).
std::vector<uint8_t> package(const std::string& textA, const std::string& textB,
                             const std::string& field13) {
    std::vector<uint8_t> p(4096, 0);
    size_t o = 0x100;
    // Writes one entry at o and moves o past it. A size of 0 means four header bytes plus the
    // body; otherwise size is the full step. The second header byte stays 0. Nothing checks the
    // end of p, so callers must keep the texts well within the 4096 bytes.
    auto entry = [&](uint8_t type, const std::vector<uint8_t>& body, size_t size) {
        p[o] = type;
        // Low byte first: a 23-byte text such as "Zorvel headset firmware" is stored as 0x17 0x00.
        p[o + 2] = static_cast<uint8_t>(body.size());
        p[o + 3] = static_cast<uint8_t>(body.size() >> 8);
        std::copy(body.begin(), body.end(), p.begin() + static_cast<long>(o + 4));
        o += size ? size : 4 + body.size();
    };
    entry(0x11, std::vector<uint8_t>(10, 0x11), 14);
    std::vector<uint8_t> f(field13.begin(), field13.end());
    // The body has a fixed width of 28 bytes: a shorter text is filled up with zeros and a longer
    // one is cut. "v2.4.1-build77" has 14 characters and gets 14 zeros.
    f.resize(28, 0);
    entry(0x13, f, 32);
    entry(0x20, std::vector<uint8_t>(textA.begin(), textA.end()), 0);
    entry(0x21, std::vector<uint8_t>(textB.begin(), textB.end()), 0);
    // With the texts of the first package test, the entries start at 0x100, 0x10E, 0x12E and
    // 0x13A, and this byte lands at 0x155.
    p[o] = 0xEE;  // ends the entries
    return p;
}

TEST_F(ToolCli, PackageInfoPrintsTheHeaderFieldsOfACraftedPackage) {
    const std::string pkg =
        dir.file("hs.pkg", package("ZV-HS100", "Zorvel headset firmware", "v2.4.1-build77"));
    const RunResult human = runTool({"package-info", pkg});
    ASSERT_EQ(human.exitCode, 0) << human.err;
    // The kind is not stored as a number; it comes from the word "headset" in the text of entry
    // 0x21.
    EXPECT_NE(human.out.find("headset (0)"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("ZV-HS100"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("Zorvel headset firmware"), std::string::npos);
    EXPECT_NE(human.out.find("v2.4.1-build77"), std::string::npos);

    const RunResult j = runTool({"package-info", pkg, "--json"});
    ASSERT_EQ(j.exitCode, 0);
    const auto lines = jsonLines(j.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].str("text_0x20"), "ZV-HS100");
    EXPECT_EQ(lines[0].str("text_0x21"), "Zorvel headset firmware");
    // The zeros that pad this entry to 28 bytes must not show up in the printed value.
    EXPECT_EQ(lines[0].str("field_0x13"), "v2.4.1-build77");
    EXPECT_EQ(lines[0].num("kind"), 0.0);
    EXPECT_EQ(lines[0].num("size"), 4096.0);
}

TEST_F(ToolCli, PackageKindFollowsTheTextOfEntry0x21) {
    struct Case {
        std::string textB;
        int kind;
        const char* name;
    };
    // The first text holds both "earbuds" and "dongle" and must give 2, which fixes the order of
    // the search. A text with no known word gives -1 but is no error: the run still ends with 0.
    const std::vector<Case> cases = {
        {"earbuds and dongle bundle", 2, "dongle"},  // "dongle" is looked for first
        {"Zorvel earbuds", 1, "earbuds"},
        {"speaker", -1, "unknown"},
    };
    for (const auto& c : cases) {
        const std::string pkg = dir.file("k.pkg", package("A", c.textB, "1"));
        const RunResult r = runTool({"package-info", pkg, "--json"});
        ASSERT_EQ(r.exitCode, 0) << c.textB << r.err;
        const auto lines = jsonLines(r.out);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].num("kind"), static_cast<double>(c.kind)) << c.textB;
        EXPECT_EQ(lines[0].str("kind_name"), c.name) << c.textB;
    }
}

TEST_F(ToolCli, AFileWithoutPackageHeaderIsBadInput) {
    // Twice the size of the crafted package, so the refusal rests on the content and not on a file
    // that is too short.
    const std::string zeros = dir.file("zeros.bin", std::vector<uint8_t>(8192, 0));
    const RunResult z = runTool({"package-info", zeros});
    EXPECT_EQ(z.exitCode, 2) << z.out;
    EXPECT_NE(z.err.find("no firmware package header"), std::string::npos) << z.err;
}

}  // namespace
