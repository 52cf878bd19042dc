// What a new user meets: wrong paths and targets, refused simulated devices, lost output, damaged
// files and answers, and what the tool keeps for the record (log header, --report, completion).

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "libLinker/common/sha256.h"
#include "pty_process.h"
#include "sim/sim_device.h"
#include "sim/sim_device_config.h"
#include "tool_process.h"

using namespace tooltest;

namespace {

// Runs the tool as a user would, mostly on `sim:` devices whose knobs set up the situation, and
// checks the exit status together with the words the user gets to read. The messages are matched
// by fragments, so the text around them may change but the fragments may not. Some tests also
// limit the time taken or the length of a message, and others read back the files the tool leaves
// behind. Each test has its own temporary directory and a 64 KiB image in it.
class NewUser : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!toolBuilt()) GTEST_SKIP() << "zorvel-fota is not built at " << toolPath();
        image = dir.file("fw.bin", firmwareImage(64 * 1024, 1));
    }
    // A file that cannot be opened gives an empty string, so a missing file shows up as a failed
    // search in the caller.
    static std::string readFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Uses the steady clock, which a change of the system time does not disturb. The callable
    // returns nothing, so callers store their result through a captured reference.
    static double secondsOf(const std::function<void()>& f) {
        const auto start = std::chrono::steady_clock::now();
        f();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    TempDir dir;
    std::string image;
};

std::string sha256Hex(const std::vector<uint8_t>& bytes) {
    const auto digest = zorvel::digest::sha256(bytes.data(), bytes.size());
    std::string hex;
    char two[3];
    for (uint8_t b : digest) {
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(b));
        hex += two;
    }
    return hex;
}

// A package of 4 KiB whose entries start at 0x100; the text entry 0x21 names the kind.
std::vector<uint8_t> packageWithText(const std::string& text, uint16_t declaredLength = 0) {
    std::vector<uint8_t> p = firmwareImage(8192, 9);
    // Clears the entry area first, so that leftover image bytes are not read as further entries.
    std::fill(p.begin() + 0x100, p.begin() + 0x200, 0);
    size_t o = 0x100;
    p[o] = 0x21;
    // Zero means the true length of the text; any other value is written as it is, which lets a
    // test declare a length that does not match.
    const uint16_t len = declaredLength ? declaredLength : static_cast<uint16_t>(text.size());
    // The length is stored low byte first. "Zorvel headset" has 14 characters, so the bytes are
    // 0x0E and 0x00, the text starts at 0x104 and the byte after it is at 0x112.
    p[o + 2] = static_cast<uint8_t>(len);
    p[o + 3] = static_cast<uint8_t>(len >> 8);
    std::copy(text.begin(), text.end(), p.begin() + static_cast<long>(o + 4));
    p[o + 4 + text.size()] = 0xEE;
    return p;
}

// None of these paths is a HID device; the library must refuse them instead of crashing in
// hidapi, and the tool must say what the path is.
TEST_F(NewUser, APathThatIsNoHidDeviceIsRefusedWithoutACrash) {
    struct Case {
        std::string path;
        std::string says;
    };
    // All four paths exist, so the message has to tell what the path is instead of reporting it as
    // missing.
    const std::vector<Case> cases = {
        {"/dev/null", "/dev/null is not a HID device"},
        {"/dev/zero", "/dev/zero is not a HID device"},
        {image, "is a file, not a HID device"},
        {dir.path(), "is a directory, not a HID device"},
    };
    for (const auto& c : cases) {
        const RunResult r = runTool({"info", "--device", c.path}, 30);
        EXPECT_EQ(r.exitCode, 3) << c.path << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// A character device that is not hidraw is refused from sysfs alone: opening it could have side
// effects. Seen through inotify on a node of /dev/zero's number made for the test (mknod needs
// root; skipped otherwise).
TEST_F(NewUser, ACharacterDeviceThatIsNoHidrawIsNeverOpened) {
    struct stat zero {};
    ASSERT_EQ(0, ::stat("/dev/zero", &zero));
    const std::string node = dir.path() + "/zero";
    if (::mknod(node.c_str(), S_IFCHR | 0666, zero.st_rdev) != 0)
        GTEST_SKIP() << "mknod: " << std::strerror(errno);
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, node.c_str(), IN_OPEN), 0);
    const RunResult r = runTool({"info", "--device", node}, 30);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find(node + " is not a HID device (hidraw)"), std::string::npos) << r.err;
    alignas(inotify_event) char events[4096];
    EXPECT_LE(::read(watch, events, sizeof events), 0) << "the tool or the library opened " << node;
    ::close(watch);
}

// A simulated device whose store fills the disk behaves as a device whose flash fails: the
// update fails and nothing is committed, neither in the file nor as "Commit ok". The disk is
// full for the tool through a file-size limit it inherits (larger than a fresh store, smaller
// than the image).
TEST_F(NewUser, StoreThatCannotBeWrittenFailsTheUpdate) {
    const std::string store = dir.path() + "/full.store";
    const std::string device = "sim:headset?store=" + store + "&new_version=2.0.0";
    struct rlimit saved {};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
    struct rlimit small = saved;
    small.rlim_cur = 16 * 1024;  // a fresh store takes a few hundred bytes, the image 64 KiB
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    const RunResult r = runTool({"update", image, "--device", device}, 120);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    EXPECT_NE(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("Commit ok"), std::string::npos) << r.out;

    SimDeviceConfig config;
    std::string error;
    ASSERT_TRUE(parseSimPath(device, config, error)) << error;
    const auto stored = SimDevice::make(config, device, error);
    ASSERT_TRUE(stored) << error;
    EXPECT_NE(stored->version(SimRole::Agent), "2.0.0");
}

TEST_F(NewUser, ARefusedSimulatedDeviceSaysTheRealReason) {
    const std::string damaged = dir.file("damaged.store", {'n', 'o', 't', ' ', 'a', ' ', 's'});
    struct Case {
        std::string device;
        std::string says;
        bool pathWrong;  // the list of models and knobs helps
    };
    const std::vector<Case> cases = {
        {"sim:headset?foo=1", "unknown knob 'foo'", true},
        {"sim:headset?battery=300", "bad value '300' for knob 'battery' (out of range: 0 to 255)",
         true},
        {"sim:headset?battery=x", "(not a number from 0 to 255)", true},
        {"sim:headset?battery=1&battery=2", "knob 'battery' given twice", true},
        {"sim:headset?store=" + dir.path() + "/no/dir/h.store",
         "the directory '" + dir.path() + "/no/dir' of its store file does not exist", false},
        {"sim:headset?store=" + damaged, "is not a simulated-device store", false},
        {"sim:toaster", "unknown model 'toaster'", true},
    };
    for (const auto& c : cases) {
        const RunResult r = runTool({"battery", "--device", c.device}, 30);
        EXPECT_EQ(r.exitCode, 3) << c.device;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.device << "\n" << r.err;
        EXPECT_EQ(r.err.find("unknown model or knob"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("(models: ") != std::string::npos, c.pathWrong) << r.err;
    }
}

// The product category tells which product answers: a target that does not fit it is refused at
// once, naming the target to pass, instead of every query waiting for an answer that never comes.
TEST_F(NewUser, AWrongTargetIsRefusedAtOnceNamingTheRightOne) {
    // Here the mismatch lies in the file: the text entry names earbuds while the device is a
    // headset, and no --target is given.
    const std::string earbudsPackage =
        dir.file("buds.pkg", packageWithText("Zorvel earbuds firmware"));
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string says;
    };
    // Status 2 marks a target or package that does not fit the product. The last case has status 3
    // instead, because the dongle is the right target but its remote side cannot be reached.
    const std::vector<Case> cases = {
        {{"info", "--device", "sim:headset", "--target", "dongle"}, 2, "pass --target headset"},
        {{"battery", "--device", "sim:dongle", "--target", "headset"}, 2, "pass --target dongle"},
        {{"update", image, "--partner-image", image, "--device", "sim:headset", "--target",
          "earbuds"},
         2,
         "pass --target headset"},
        {{"update", image, "--device", "sim:earbuds", "--target", "headset"},
         2,
         "pass --target earbuds"},
        {{"update", earbudsPackage, "--device", "sim:headset"}, 2, "is an earbuds package"},
        {{"info", "--device", "sim:dongle?remote_link=down"}, 3, "not linked"},
    };
    for (const auto& c : cases) {
        RunResult r;
        const double took = secondsOf([&] { r = runTool(c.args, 60); });
        EXPECT_EQ(r.exitCode, c.exit) << c.args[0] << " " << c.args[2] << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The status and message alone would also pass if the tool refused only after its queries
        // had timed out; the time limit rules that out.
        EXPECT_LT(took, 4.0) << "waited for answers: " << r.err;
    }
}

TEST_F(NewUser, InfoOnAnEarbudPairSaysWhatItKnowsOfThePartnersVersion) {
    const RunResult r = runTool({"info", "--device", "sim:earbuds"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Firmware:        1.0.0 (agent)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Partner fw:      not reported"), std::string::npos) << r.out;
    const RunResult j = runTool({"info", "--device", "sim:earbuds", "--json"});
    ASSERT_EQ(j.exitCode, 0);
    const auto lines = jsonLines(j.out);
    ASSERT_FALSE(lines.empty());
    // The JSON result carries the key even though the text output says that the partner's version
    // is not reported.
    EXPECT_TRUE(lines.back().has("partner_firmware_version"));
}

TEST_F(NewUser, ArgumentMistakesAreSaidPlainly) {
    const RunResult timeout = runTool({"info", "--device", "sim:headset", "--timeout", "0"});
    EXPECT_EQ(timeout.exitCode, 2);
    EXPECT_NE(timeout.err.find("--timeout: must be more than 0 seconds"), std::string::npos)
        << timeout.err;
    // The limit on the length makes sure the user gets a short message and not a whole help text.
    EXPECT_LT(timeout.err.size(), 200u) << timeout.err;

    const RunResult extras = runTool({"info", "one", "two", "three", "--device", "sim:headset"});
    EXPECT_EQ(extras.exitCode, 2);
    // All stray arguments are named in one message and in their order, so the user can correct
    // them in one go.
    EXPECT_NE(extras.err.find("not expected: one two three"), std::string::npos) << extras.err;
}

// Results that cannot be written are a failure with status 74, not a success.
TEST_F(NewUser, LostResultsOrLogEndInTheirOwnStatus) {
    const RunResult out = runTool({"info", "--device", "sim:headset"}, 60, {}, "/dev/full");
    EXPECT_EQ(out.exitCode, 74) << out.err;
    EXPECT_NE(out.err.find("cannot write the results to standard output"), std::string::npos)
        << out.err;
    const RunResult json =
        runTool({"battery", "--device", "sim:headset", "--json"}, 60, {}, "/dev/full");
    EXPECT_EQ(json.exitCode, 74) << json.err;
    const RunResult log = runTool({"info", "--device", "sim:headset", "--log", "/dev/full"});
    EXPECT_EQ(log.exitCode, 74) << log.err;
    EXPECT_NE(log.err.find("/dev/full"), std::string::npos) << log.err;
    // A failure keeps its own status.
    const RunResult both = runTool({"info"}, 60, {}, "/dev/full");
    EXPECT_EQ(both.exitCode, 2) << both.err;

    // A reader that closed the pipe (`info | head -2`) is no failure: the tool ends quietly, by
    // SIGPIPE as command-line tools do. The reading end is closed before the tool starts.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    const std::string errFile = dir.path() + "/pipe.err";
    const std::string tool = toolPath();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        execl(tool.c_str(), tool.c_str(), "info", "--device", "sim:headset", nullptr);
        _exit(127);
    }
    close(p[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
    EXPECT_EQ(readFile(errFile), "");
    // The help and version texts are results too.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"--version"}, {"update", "--help"}}) {
        const RunResult text = runTool(args, 60, {}, "/dev/full");
        EXPECT_EQ(text.exitCode, 74) << args[0] << ": " << text.err;
        EXPECT_NE(text.err.find("cannot write to standard output"), std::string::npos) << text.err;
    }
}

// A capture that fills the disk is cut short: the run fails with status 74 instead of leaving a
// capture that ends in the middle of a line behind a success. The disk is made full with a
// file-size limit that the tool inherits (SIGXFSZ ignored, so a write past it fails with EFBIG).
TEST_F(NewUser, CaptureCutByAFullDiskEndsInStatus74) {
    struct rlimit saved {};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
    struct rlimit small = saved;
    small.rlim_cur = 2048;  // an info run records about 3.5 KB
    const auto previous = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    const std::string capture = dir.path() + "/cut.jsonl";
    const RunResult r = runTool({"info", "--device", "sim:headset", "--record", capture});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    EXPECT_EQ(r.exitCode, 74) << r.err;
    EXPECT_NE(r.err.find("cannot write the capture file '" + capture + "'"), std::string::npos)
        << r.err;

    // Room enough: the same run records in full and succeeds.
    const RunResult whole = runTool({"info", "--device", "sim:headset", "--record", capture});
    EXPECT_EQ(whole.exitCode, 0) << whole.err;
}

TEST_F(NewUser, CommitOfAnUnfinishedTransferPointsToUpdate) {
    // The knobs set up a device that stopped halfway: 32768 of the 65536 image bytes are present,
    // with the state of an incomplete transfer.
    const RunResult r = runTool(
        {"commit", "--device", "sim:headset?image=" + image + "&image_bytes=32768&state=0x0210"});
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_NE(r.err.find("incomplete transfer (state 0x0210"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("`zorvel-fota update IMAGE` resumes it"), std::string::npos) << r.err;
    // Commit does not continue the transfer itself, so its message must not sound as if it did.
    EXPECT_EQ(r.err.find("resuming it"), std::string::npos) << r.err;
}

TEST_F(NewUser, ProgramPartitionRefusesWhatCannotFitBeforeWriting) {
    const std::string part = dir.file("part.bin", firmwareImage(8192, 4));
    const std::string big = dir.file("big.bin", firmwareImage(20 * 1024 * 1024, 5));
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // In the last case the 8 KiB file (0x2000) at 0xFFF000 would end at 0x1001000, the address the
    // message must print. The 20 MiB file is refused for its size, the first case for its storage
    // type.
    const std::vector<Case> cases = {
        {{part, "--address", "0x300000", "--storage-type", "77"}, "--storage-type 77 is not"},
        {{big, "--address", "0x300000", "--storage-type", "0"}, "past the end of the device's"},
        {{part, "--address", "0xFFF000", "--storage-type", "0"}, "would end at 0x01001000"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"program-partition"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--device", "sim:headset"});
        RunResult r;
        const double took = secondsOf([&] { r = runTool(args, 60); });
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("nothing was written"), std::string::npos) << r.err;
        // A short limit, so that the refusal cannot come after a long transfer of the large file.
        EXPECT_LT(took, 3.0);
    }
    // A range the device refuses whatever is tried: the message says it will be refused again.
    const RunResult refused =
        runTool({"program-partition", part, "--address", "0xFFF000", "--storage-type", "0",
                 "--flash-size", "0x2000000", "--device", "sim:headset"});
    // --flash-size 0x2000000 raises the tool's own limit above the end address 0x1001000, so the
    // request gets past the tool's check and the device refuses it. That is why the status is 5
    // here and 2 in the cases above.
    EXPECT_EQ(refused.exitCode, 5) << refused.err;
    EXPECT_NE(refused.err.find("meets the same refusal"), std::string::npos) << refused.err;
    // Advice to repeat the command would be wrong, since the same range meets the same answer.
    EXPECT_EQ(refused.err.find("run the command again"), std::string::npos) << refused.err;
}

// A dongle recipient on a product attached directly is refused once the product category is
// known, not after every command has timed out; a command that is never answered is named by
// its step, and with -v by the library's name without the number it appends.
TEST_F(NewUser, ProgramPartitionRefusesARecipientTheProductHasNotAndNamesUnansweredSteps) {
    const std::string part = dir.file("part.bin", firmwareImage(8192, 4));
    RunResult r;
    const double took = secondsOf([&] {
        r = runTool({"program-partition", part, "--address", "0x300000", "--storage-type", "0",
                     "--recipient", "dongle", "--device", "sim:headset"});
    });
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("is a headset attached directly"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("pass --recipient local; nothing was written"), std::string::npos);
    EXPECT_LT(took, 5.0);

    const RunResult silent =
        runTool({"program-partition", part, "--address", "0x300000", "--storage-type", "0", "-v",
                 "--device", "sim:headset?drop=0x0404"});
    EXPECT_EQ(silent.exitCode, 4) << silent.err;
    const std::string last = silent.err.substr(silent.err.rfind("zorvel-fota: error: "));
    EXPECT_NE(last.find("did not answer during erasing a page (PARTITION_ERASE_STORAGE ("),
              std::string::npos)
        << last;
    EXPECT_EQ(last.find("_0x"), std::string::npos) << last;
}

// Answers the link damaged are not the device's refusals: the message says so and names the
// step; the library's internal names only with -v.
TEST_F(NewUser, DamagedAnswersAreToldApartFromRefusals) {
    const std::string part = dir.file("part.bin", firmwareImage(5000, 4));
    const RunResult r = runTool({"program-partition", part, "--address", "0x300000",
                                 "--storage-type", "0", "--device", "sim:headset?short=0x0431"});
    // Damaged answers end in status 1, which keeps them apart from a refusal by the device, status
    // 5.
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("the link delivered damaged answers during comparing digests"),
              std::string::npos)
        << r.err;
    // Without -v the internal name of the request stays out of the message; the run below shows
    // that -v brings such names in.
    EXPECT_EQ(r.err.find("RaceGetStoragePartitionSHA256"), std::string::npos) << r.err;

    const RunResult v = runTool({"info", "-v", "--device", "sim:headset?garble=all"});
    EXPECT_EQ(v.exitCode, 1) << v.err;
    EXPECT_NE(v.err.find("zorvel-fota: error: opening sim:headset?garble=all: the link delivered "
                         "damaged answers during the product-category query"),
              std::string::npos)
        << v.err;
    EXPECT_NE(v.err.find("GetProductCategory (GET_PRODUCT_CATEGORY), UNEXPECTED_RESPONSE"),
              std::string::npos);
}

TEST_F(NewUser, APackageHeaderThatCannotBeReadIsAnError) {
    // The entry declares 0x7FFF, that is 32767 bytes, far more than the 8192-byte image the
    // package is built from.
    const std::string bad = dir.file("bad.pkg", packageWithText("Zorvel headset", 0x7FFF));
    const RunResult r = runTool({"package-info", bad});
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_NE(r.err.find("cannot be read: the entry of type 0x21 at offset 0x100"),
              std::string::npos)
        << r.err;
    // The same text with its true length is accepted, so the declared length alone makes the
    // difference.
    const std::string good = dir.file("good.pkg", packageWithText("Zorvel headset"));
    const RunResult ok = runTool({"package-info", good});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_NE(ok.out.find("headset (0)"), std::string::npos) << ok.out;
}

// The version after a commit is the one read after the reconnection, not the one before it.
TEST_F(NewUser, CommitReportsTheVersionReadAfterTheRestart) {
    // The image and state knobs put the device at the point where only the commit is left, so no
    // update has to run first. new_version is what it reports once it has restarted.
    const std::string device = "sim:headset?image=" + image + "&state=0x0211&new_version=2.0.0";
    const RunResult r = runTool({"commit", "--device", device, "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto lines = jsonLines(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().str("version_before"), "1.0.0");
    EXPECT_EQ(lines.back().str("version_after"), "2.0.0");
    // The device is echoed exactly as it was given, with all its knobs, so a record can be matched
    // to the command.
    EXPECT_EQ(lines.back().str("device"), device);
    // The path names no serial number, so the value has to come from the device.
    EXPECT_FALSE(lines.back().str("serial").empty());
}

// The log file tells which command ran, on which device, and how it ended.
TEST_F(NewUser, TheLogFileNamesTheCommandTheDeviceAndTheOutcome) {
    const std::string log = dir.path() + "/tool.log";
    const RunResult r = runTool({"battery", "--device", "sim:headset?battery=42", "--log", log});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string text = readFile(log);
    EXPECT_NE(text.find("log opened: "), std::string::npos) << text.substr(0, 300);
    // The device path is logged in single quotes, so the line can be pasted into a shell without
    // the question mark being expanded.
    EXPECT_NE(text.find("battery --device 'sim:headset?battery=42' --log"), std::string::npos);
    EXPECT_NE(text.find("[zorvel-fota] device sim:headset?battery=42, serial "), std::string::npos);
    EXPECT_NE(text.find("[zorvel-fota] outcome: exit status 0 (ok)"), std::string::npos);
}

TEST_F(NewUser, ReportAppendsOneRecordPerRun) {
    const std::string report = dir.path() + "/station.jsonl";
    const RunResult r =
        runTool({"update", image, "--device", "sim:headset", "--no-commit", "--report", report});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const RunResult bad =
        runTool({"update", image, "--device", "sim:headset?battery=10", "--report", report});
    // The low battery makes the second run fail. A failed run must leave a record too, otherwise
    // the report would show successes only.
    ASSERT_EQ(bad.exitCode, 5) << bad.err;
    const auto lines = jsonLines(readFile(report));
    // Two records after two runs prove that the file is appended to and not overwritten.
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& l : lines) EXPECT_FALSE(l.has("unparsed")) << l.str("unparsed");
    const JsonObject& ok = lines[0];
    for (const char* key : {"time", "tool_version", "library_version", "device", "serial", "target",
                            "image", "image_sha256", "version_before", "verdict", "exit_code",
                            "exit_class", "bytes_sent", "bytes_already_written"})
        EXPECT_TRUE(ok.has(key)) << key;
    EXPECT_EQ(ok.str("verdict"), "ok");
    // Only the file name is recorded, without the directory.
    EXPECT_EQ(ok.str("image"), "fw.bin");
    // A SHA-256 digest has 32 bytes, written as 64 hexadecimal digits.
    EXPECT_EQ(ok.str("image_sha256").size(), 64u);
    EXPECT_EQ(ok.str("version_before"), "1.0.0");
    // The device starts without any of the image, so the full 65536 bytes are sent.
    EXPECT_EQ(ok.num("bytes_sent"), 64 * 1024.0);
    EXPECT_EQ(lines[1].str("verdict"), "failed");
    EXPECT_EQ(lines[1].str("exit_class"), "refused");
}

// The report names the bytes the device was sent: an image file replaced while they are being
// programmed is reported as changed, with the digest of what was read, not of the new file.
TEST_F(NewUser, ReportNamesTheImageSentWhenTheFileIsReplacedDuringTheUpdate) {
    const std::vector<uint8_t> sent = firmwareImage(64 * 1024, 1);
    const std::string report = dir.path() + "/station.jsonl";
    const std::string replacement = dir.file("other.bin", firmwareImage(64 * 1024, 7));
    bool replaced = false;
    const RunResult r = runTool(
        {"update", image, "--device", "sim:headset", "--no-commit", "--json", "--report", report},
        120, [&](const std::string& line) {
            if (!replaced && line.find("\"progress\"") != std::string::npos &&
                line.find("\"program\"") != std::string::npos) {
                replaced = std::rename(replacement.c_str(), image.c_str()) == 0;
            }
            return false;
        });
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(replaced) << r.out;
    const auto lines = jsonLines(readFile(report));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].str("image_sha256"), sha256Hex(sent));
    EXPECT_TRUE(lines[0].flag("image_changed"));
    EXPECT_NE(r.err.find("changed during the run"), std::string::npos) << r.err;

    // Unchanged, it is the file's digest and no warning.
    const RunResult again =
        runTool({"update", image, "--device", "sim:headset", "--no-commit", "--report", report});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    const auto both = jsonLines(readFile(report));
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1].str("image_sha256"), sha256Hex(firmwareImage(64 * 1024, 7)));
    EXPECT_FALSE(both[1].flag("image_changed"));
    EXPECT_EQ(again.err.find("changed during the run"), std::string::npos) << again.err;
}

// On a 40-column terminal the bar fits its line; with --json the terminal on standard error still
// shows progress; during the restart after the commit the wait counts against its limit.
TEST_F(NewUser, ProgressOnANarrowTerminalWithJsonAndThroughTheRestart) {
    const RunResult r =
        runToolOnTerminal({"update", image, "--device", "sim:headset", "--json"}, 40);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_FALSE(jsonLines(r.out).empty());
    bool sawBar = false, sawRestart = false;
    for (const std::string& s : terminalSegments(r.err)) {
        if (s.rfind("program ", 0) == 0 || s.rfind("restart ", 0) == 0) {
            EXPECT_LE(s.size(), 39u) << s;
            sawBar = sawBar || s.rfind("program ", 0) == 0;
            sawRestart = sawRestart || s.find(" s of at most ") != std::string::npos;
        }
    }
    EXPECT_TRUE(sawBar) << r.err;
    EXPECT_TRUE(sawRestart) << r.err;
    // The counting line replaces the library's "Reconnect N..." lines, which say the same.
    EXPECT_EQ(r.err.find("Reconnect "), std::string::npos) << r.err;
}

TEST_F(NewUser, ManPageAndCompletionCoverTheOptions) {
    const std::string man =
        readFile(std::string(ZORVEL_SOURCE_DIR) + "/tools/zorvel-fota/zorvel-fota.1");
    EXPECT_NE(man.find("store="), std::string::npos);
    EXPECT_NE(man.find("\\-\\-report"), std::string::npos);
    EXPECT_NE(man.find("74"), std::string::npos);
    const std::string completion =
        std::string(ZORVEL_SOURCE_DIR) + "/tools/zorvel-fota/zorvel-fota.bash-completion";
    // Every option that a help text names is completed.
    std::string help = runTool({"--help"}).out;
    for (const char* c : {"list", "update", "commit", "program-partition", "factory-reset"})
        help += runTool({c, "--help"}).out;
    const std::string text = readFile(completion);
    for (size_t at = help.find("--"); at != std::string::npos; at = help.find("--", at + 2)) {
        size_t end = at + 2;
        while (end < help.size() &&
               (std::islower(static_cast<unsigned char>(help[end])) || help[end] == '-'))
            ++end;
        if (end - at < 4) continue;
        const std::string option = help.substr(at, end - at);
        EXPECT_NE(text.find(option), std::string::npos) << option;
    }
    const auto complete = [&](const std::string& words, int cword) {
        const std::string script = "source '" + completion + "'; COMP_WORDS=(" + words +
                                   "); COMP_CWORD=" + std::to_string(cword) +
                                   "; _zorvel_fota; echo \"${COMPREPLY[*]}\"";
        const std::string out = dir.path() + "/complete.txt";
        (void)!std::system(
            ("bash -c \"$(cat <<'EOF'\n" + script + "\nEOF\n)\" > '" + out + "'").c_str());
        return readFile(out);
    };
    EXPECT_EQ(complete("zorvel-fota up", 1), "update\n");
    EXPECT_EQ(complete("zorvel-fota update fw.bin --no-", 3),
              "--no-ping --no-commit --no-history\n");
    EXPECT_EQ(complete("zorvel-fota info --target dongle-", 3), "dongle-earbuds\n");
}

// The first line names what is updated, not the interface it is reached through.
TEST_F(NewUser, TheUpdateNamesTheDeviceBehindTheDongle) {
    const RunResult r = runTool({"update", image, "--no-commit", "--device", "sim:dongle"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("Updating the device behind the dongle at sim:dongle with "),
              std::string::npos)
        << r.out;
}

// The demo ends with what to do next, and the log it names is still there to be read.
TEST_F(NewUser, TheDemoEndsWithANextStepAndKeepsTheLogItNames) {
    const std::string out = dir.path() + "/demo.txt";
    const int status =
        std::system(("'" + std::string(ZORVEL_SOURCE_DIR) + "/tools/zorvel-fota/demo_update.sh' '" +
                     ZORVEL_BINARY_DIR + "' > '" + out + "' 2>&1")
                        .c_str());
    const std::string text = readFile(out);
    ASSERT_EQ(status, 0) << text;
    EXPECT_NE(text.find("Commit ok"), std::string::npos) << text;
    EXPECT_NE(text.find("\nNext: "), std::string::npos) << text;
    const auto at = text.find(" is /");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string log = text.substr(at + 4, text.find('\n', at) - at - 4);
    EXPECT_NE(readFile(log).find("outcome: exit status 0"), std::string::npos) << log;
    const std::string work = log.substr(0, log.rfind('/'));
    if (work.find("zorvel-demo.") != std::string::npos)
        (void)!std::system(("rm -rf '" + work + "'").c_str());
}

// The store examples of the READMEs, run as written: the timeout falls in the transfer (not in the
// commit's restart, as with a small image), and the next run resumes.
TEST_F(NewUser, TheDocumentedStoreExamplesInterruptTheTransfer) {
    for (const char* readme : {"/README.md", "/sim/README.md"}) {
        SCOPED_TRACE(readme);
        const std::string text = readFile(std::string(ZORVEL_SOURCE_DIR) + readme);
        // The first line of the form: zorvel-fota update IMAGE --device 'sim:headset?store=F'
        // --timeout N (either quotes).
        std::string imageName, timeout;
        std::istringstream lines(text);
        // Stops at the first line that fits, so later examples in the same README are not run.
        for (std::string line; imageName.empty() && std::getline(lines, line);) {
            const auto at = line.find("zorvel-fota update ");
            if (at == std::string::npos || line.find("store=") == std::string::npos ||
                line.find("--timeout ") == std::string::npos)
                continue;
            std::istringstream words(line.substr(at));
            std::vector<std::string> w;
            for (std::string word; words >> word;) w.push_back(word);
            // Splitting at spaces gives the program, `update`, the image, --device, the path,
            // --timeout and its value, as words 0 to 6. The path keeps its quotes, which does no
            // harm because word 4 is not used.
            if (w.size() >= 7 && w[3] == "--device" && w[5] == "--timeout") {
                imageName = w[2];
                timeout = w[6];
            }
        }
        // Without this check a reworded README would leave the names empty and the test would run
        // something that is not documented.
        ASSERT_FALSE(imageName.empty()) << "no store example with --timeout";
        // fw.bin is the 64 KiB image of the examples, big.bin the 1 MiB one.
        const size_t bytes = imageName == "big.bin" ? 1024 * 1024 : 64 * 1024;
        const std::string file = dir.file(imageName, firmwareImage(bytes, 7));
        const std::string store = dir.path() + "/example.store";
        // Both READMEs share this store path. A store left from the first pass already holds the
        // image, and the second transfer would then have nothing to interrupt.
        std::remove(store.c_str());
        const std::string device = "sim:headset?store=" + store;
        const RunResult cut = runTool({"update", file, "--device", device, "--timeout", timeout});
        // Status 4 stands for the timeout; the text has to show that it struck during the transfer
        // and not in the restart.
        EXPECT_EQ(cut.exitCode, 4) << cut.err;
        EXPECT_NE(cut.err.find("during the transfer"), std::string::npos) << cut.err;
        // Resuming is checked for the main README only.
        if (std::string(readme) != "/README.md") continue;
        const RunResult resumed = runTool({"update", file, "--device", device, "--no-commit"});
        EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
        // The message proves that the second run continued from the bytes kept in the store
        // instead of sending the image from the start.
        EXPECT_NE(resumed.out.find("was already on the device"), std::string::npos) << resumed.out;
    }
}

}  // namespace
