// A writer killed at any moment leaves a store file that loads (POSIX only: the writer is a
// forked child killed with SIGKILL).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sim_store_support.h"

namespace {

using namespace simstoretest;

// A writer killed at random moments while it saves a 1 MB image over and over: every time, the
// file that remains loads and holds one whole generation of the image, never a mix, and still
// does after the next device saved only a state change (the pages of the save cut short must
// not pass for current once the store's generation reaches theirs).
TEST(SimStore, WriterKilledMidSaveLeavesTheOldOrTheNewFile) {
    ScratchDir dir;
    const std::string store = dir.file("killed.store");
    constexpr uint32_t kBytes = 0x100000;
    SimDeviceConfig c = SimDeviceConfig::defaults(SimModel::Headset);
    c.storePath = store;
    {
        std::string error;
        ASSERT_TRUE(SimDevice::make(c, "sim:headset?id=killed", error)) << error;  // the first file
    }
    for (int round = 0; round < 12; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::string error;
            auto device = SimDevice::make(c, "sim:headset?id=killed", error);
            if (!device) _exit(2);
            for (uint8_t generation = 0;; ++generation) {
                device->preloadFlash(SimRole::Agent, kPartition, Bytes(kBytes, generation));
                device->flushStore();
            }
        }
        // Let it save a few times, then kill it wherever it is.
        ::usleep(static_cast<useconds_t>(20000 + round * 1700));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;

        const Stored s = readStore(store);
        ASSERT_EQ(s.loaded, SimStore::Loaded::Restored) << "round " << round << ": " << s.error;
        const Bytes image = flashOf(*s.agent, 0, kPartition, kBytes);
        EXPECT_EQ(image, Bytes(kBytes, image.front())) << "round " << round << ": a torn image";

        {
            std::string error;
            auto next = SimDevice::make(c, "sim:headset?id=killed", error);
            ASSERT_TRUE(next) << error;
            next->setFotaState(SimRole::Agent, static_cast<uint16_t>(0x0100 + round));
        }
        const Stored after = readStore(store);
        ASSERT_EQ(after.loaded, SimStore::Loaded::Restored)
            << "round " << round << ": " << after.error;
        EXPECT_EQ(after.agent->fotaState, 0x0100 + round);
        EXPECT_TRUE(flashOf(*after.agent, 0, kPartition, kBytes) == image)
            << "round " << round << ": a save cut short came back";
    }
}

}  // namespace
