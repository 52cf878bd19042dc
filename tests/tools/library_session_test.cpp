// The tool's queue of library events, in process: what it hands out around the overall deadline.

#include "library_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "ZorvelHidCoreLibCodes.h"

using zfota::EventKind;
using zfota::HintKind;
using zfota::LibraryEvent;
using zfota::LibrarySession;

namespace {

void logProgress(int percent) {
    const std::string line = std::string(ZORVEL_LOG_OVERALL_PROGRESS) +
                             "PROGRAM_DIFF_STORAGE_TASK, " + std::to_string(percent);
    LibrarySession::logCallback("ZorvelFotaControl", line.c_str());
}

}  // namespace

// A library that reports faster than the tool takes its events must not hold the timeout back:
// what came before the deadline is still handed out, then the timeout, however much follows.
TEST(LibrarySessionQueue, TheOverallTimeoutComesBeforeEventsThatArrivedAfterIt) {
    LibrarySession& session = LibrarySession::instance();
    session.setOverallTimeout(0.05);
    logProgress(40);
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    for (int i = 0; i < 50; ++i) logProgress(41 + i);

    const LibraryEvent first = session.next(0);
    ASSERT_EQ(first.kind, EventKind::Hint);
    EXPECT_EQ(first.hint, HintKind::Progress);
    EXPECT_EQ(first.percent, 40);
    const LibraryEvent second = session.next(0);
    EXPECT_EQ(second.kind, EventKind::Expired);
    EXPECT_TRUE(second.overallTimeout);
    session.setOverallTimeout(0);
}
