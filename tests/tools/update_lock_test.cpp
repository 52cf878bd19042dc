// One updater per device across processes: a second update, commit or partition programming of
// a device that another process updates is refused at once, naming the holder; queries are not;
// a holder killed outright leaves nothing locked.

#include "update_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tool_process.h"

using namespace tooltest;

namespace {

class ToolUpdateLock : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!toolBuilt()) GTEST_SKIP() << "zorvel-fota is not built at " << toolPath();
        image = dir.file("fw.bin", firmwareImage(16 * 1024, 5));
        store = dir.path() + "/headset.store";
    }
    // The same stored device, spelt differently each time (another knob): the store is the
    // device, whatever the path says besides.
    std::string device(const std::string& knobs = "") const {
        return "sim:headset?store=" + store + knobs;
    }
    TempDir dir;
    std::string image;
    std::string store;
};

// Another process of the station holds the lock (as a tool would between transfer and reboot).
TEST_F(ToolUpdateLock, AHeldLockRefusesEveryUpdaterButNoQueryAndDiesWithItsHolder) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        zfota::UpdateLock lock;
        std::string detail;
        const auto got = lock.take(
            "store " + store, "process " + std::to_string(getpid()) + ": station-holder", detail);
        const char c = got == zfota::UpdateLock::Outcome::Taken ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_EQ(c, 'y');

    const std::string named = "process " + std::to_string(holder) + ": station-holder";
    const std::vector<std::vector<std::string>> updaters = {
        {"update", image, "--device", device("&battery=95")},
        {"commit", "--device", device()},
        {"program-partition", image, "--address", "0x300000", "--storage-type", "0", "--device",
         device()},
    };
    for (const auto& args : updaters) {
        const RunResult r = runTool(args);
        EXPECT_EQ(r.exitCode, 3) << args[0] << "\n" << r.err;
        EXPECT_NE(r.err.find("is being updated by another updater (" + named + ")"),
                  std::string::npos)
            << args[0] << "\n"
            << r.err;
    }
    const RunResult query = runTool({"battery", "--device", device()});
    EXPECT_EQ(query.exitCode, 0) << query.err;

    kill(holder, SIGKILL);
    int status = 0;
    waitpid(holder, &status, 0);
    const RunResult after = runTool({"update", image, "--no-commit", "--device", device()});
    EXPECT_EQ(after.exitCode, 0) << after.err;
}

// Two tools: while the first transfers, the second is refused naming the first's command; the
// first, killed with SIGKILL in the middle, leaves the device free for the next run.
TEST_F(ToolUpdateLock, ASecondToolIsRefusedDuringATransferAndAKilledToolLeavesNoLock) {
    const std::string big = dir.file("big.bin", firmwareImage(128 * 1024, 6));
    RunResult second;
    bool ran = false;
    const RunResult first = runTool(
        {"update", big, "--json", "--device", device()}, 120,
        [&](const std::string& line) {
            if (ran || line.find("\"type\":\"progress\"") == std::string::npos) return false;
            ran = true;
            second = runTool({"update", image, "--device", device("&reboot_ms=500")});
            return true;  // then SIGKILL the first
        },
        "", SIGKILL);
    ASSERT_TRUE(ran) << first.err;
    EXPECT_EQ(first.exitCode, 128 + SIGKILL);
    EXPECT_EQ(second.exitCode, 3) << second.err;
    EXPECT_NE(second.err.find("update " + big + " --json --device"), std::string::npos)
        << second.err;

    const RunResult next = runTool({"update", image, "--no-commit", "--device", device()});
    EXPECT_EQ(next.exitCode, 0) << next.err;
}

}  // namespace
