#pragma once
// Every thread the library starts, and the rule that lets close_1 wait for all of them.
//
// An owner that lets go of a thread it cannot wait for at that moment (it is that thread, or the
// thread may be waiting for a lock the owner holds) hands it here instead of detaching it;
// joinRetiredThreads, called by close_1 on an application thread, waits for them. So no thread of
// the library outlives close_1, and none can run the library's code after it was unloaded.

#include <cstddef>
#include <thread>
#include <utility>

namespace zorvel {

// True on a thread started by startLibraryThread (receive, timer, dispatcher, closing threads).
bool onLibraryThread();
void markLibraryThread();

template <class F, class... Args>
std::thread startLibraryThread(F&& f, Args&&... args) {
    return std::thread(
        [](auto fn, auto... a) {
            markLibraryThread();
            fn(std::move(a)...);
        },
        std::forward<F>(f), std::forward<Args>(args)...);
}

// Keeps a thread that its owner let go until joinRetiredThreads waits for it.
void retireThread(std::thread thread);
// Waits for every retired thread except the calling one (which stays retired). Returns how many
// it waited for. Must not be called while holding a lock that a library thread may wait for.
size_t joinRetiredThreads();
// Retired threads not yet waited for (tests).
size_t retiredThreadCount();

}  // namespace zorvel
