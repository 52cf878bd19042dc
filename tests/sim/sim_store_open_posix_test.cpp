// Opening a store file across processes (POSIX only: forked children, a FIFO, another user):
// what is no regular file is refused without waiting on it, a store that cannot be written is
// refused at the open, and a store in use by another process is refused naming it, until that
// process ends however it ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "sim_store_support.h"

namespace {

using namespace simstoretest;

SimDeviceConfig headsetOn(const std::string& store) {
    SimDeviceConfig c = SimDeviceConfig::defaults(SimModel::Headset);
    c.storePath = store;
    return c;
}

// Runs body in a forked child (its exit status is the result) and waits at most seconds for
// it; a child that is still running then is killed and reported as -1.
template <class Body>
int inChild(Body body, int seconds = 10) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(body());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        ::usleep(10 * 1000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SimStoreOpen, FifoIsRefusedWithoutWaitingForAWriter) {
    ScratchDir dir;
    const std::string fifo = dir.file("fifo.store");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0644));
    const int result = inChild([&] {
        std::string error;
        if (SimDevice::make(headsetOn(fifo), "sim:headset?id=fifo", error)) return 1;
        return error.find("is not a regular file") != std::string::npos ? 0 : 2;
    });
    EXPECT_EQ(0, result) << "-1: the open waits on the FIFO; 1: accepted; 2: another reason";
}

// The file itself read-only in a directory anyone may write: refused at the open, before an
// update could be lost. Root writes any file, so the child drops to an unprivileged user.
TEST(SimStoreOpen, ExistingStoreThatCannotBeWrittenIsRefusedAtTheOpen) {
    ScratchDir dir;
    const std::string store = dir.file("read-only.store");
    {
        std::string error;
        ASSERT_TRUE(SimDevice::make(headsetOn(store), "sim:headset?id=ro-first", error)) << error;
    }
    ASSERT_EQ(0, ::chmod(store.substr(0, store.rfind('/')).c_str(), 0777));
    ASSERT_EQ(0, ::chmod(store.c_str(), 0444));
    const Bytes before = readFile(store);
    const int result = inChild([&] {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 3;
        std::string error;
        if (SimDevice::make(headsetOn(store), "sim:headset?id=ro", error)) return 1;
        return error.find("cannot be written") != std::string::npos ? 0 : 2;
    });
    EXPECT_EQ(0, result) << "1: accepted; 2: another reason; 3: no unprivileged user";
    EXPECT_EQ(before, readFile(store));
}

TEST(SimStoreOpen, StoreInUseByAnotherProcessIsRefusedNamingItUntilItEnds) {
    ScratchDir dir;
    const std::string store = dir.file("shared.store");
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t holder = ::fork();
    if (holder == 0) {
        std::string error;
        auto device = SimDevice::make(headsetOn(store), "sim:headset?id=holder", error);
        const char c = device ? 'y' : 'n';
        if (::write(ready[1], &c, 1) != 1) ::_exit(1);
        for (;;) ::pause();  // holds the store until killed
    }
    char c = 0;
    ASSERT_EQ(1, ::read(ready[0], &c, 1));
    ASSERT_EQ('y', c);

    std::string error;
    EXPECT_FALSE(SimDevice::make(headsetOn(store), "sim:headset?id=second", error));
    EXPECT_NE(
        error.find("store file '" + store + "' is in use by process " + std::to_string(holder)),
        std::string::npos)
        << error;

    // A holder killed outright leaves nothing locked.
    ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    error.clear();
    EXPECT_TRUE(SimDevice::make(headsetOn(store), "sim:headset?id=after", error)) << error;
}

}  // namespace
