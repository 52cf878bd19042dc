// A closed console window (and a logoff or shutdown) gives the tool's clean abandon its time: the
// system ends the process as soon as the console control handler returns, so the handler must
// hold the event until the abandon has ended the process itself.

#include <gtest/gtest.h>
#include <windows.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "stop_signals.h"
#include "stop_signals_windows.h"

namespace {

// In a child process (the death test): the stop handler stands for the tool's abandon, which
// ends the process with 143 after a while; the console's close event must not return first.
[[noreturn]] void closeTheWindowDuringAnAbandon(DWORD event) {
    zfota::watchStopSignals([](int sig) {
        std::thread([sig] {
            Sleep(300);
            std::fprintf(stderr, "abandoned after signal %d\n", sig);
            std::fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 143);
        }).detach();
    });
    zfota::consoleControlHandler(event);
    std::fputs("the handler returned before the abandon had ended\n", stderr);
    std::fflush(stderr);
    std::_Exit(1);
}

TEST(ConsoleClose, TheHandlerHoldsEachEndingEventUntilTheAbandonHasEndedTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (DWORD event :
         {DWORD(CTRL_CLOSE_EVENT), DWORD(CTRL_LOGOFF_EVENT), DWORD(CTRL_SHUTDOWN_EVENT)}) {
        SCOPED_TRACE(event);
        EXPECT_EXIT(closeTheWindowDuringAnAbandon(event), testing::ExitedWithCode(143),
                    "abandoned after signal 15");
    }
}

TEST(ConsoleClose, CtrlCIsAStopRequestThatReturnsAtOnce) {
    static int seen = 0;
    zfota::watchStopSignals([](int sig) { seen = sig; });
    EXPECT_TRUE(zfota::consoleControlHandler(CTRL_C_EVENT));
    EXPECT_EQ(seen, SIGINT);
    EXPECT_TRUE(zfota::consoleControlHandler(CTRL_BREAK_EVENT));
    EXPECT_FALSE(zfota::endsTheProcess(CTRL_C_EVENT));
}

}  // namespace
