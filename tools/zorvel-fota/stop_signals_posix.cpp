/*
 * Turns SIGINT and SIGTERM into a plain callback. blockStopSignals must run before other threads
 * start, since they inherit its mask; a detached thread then takes each signal with sigwait, so
 * onStop runs as ordinary code, outside a signal handler.
 */
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "stop_signals.h"

namespace zfota {

namespace {
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
}  // namespace

void blockStopSignals() {
    const sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void watchStopSignals(std::function<void(int signal)> onStop) {
    std::thread([onStop = std::move(onStop)] {
        const sigset_t set = stopSignals();
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            onStop(sig);
        }
    }).detach();
}

}  // namespace zfota
