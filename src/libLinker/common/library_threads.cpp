#include "libLinker/common/library_threads.h"

#include <mutex>
#include <vector>

namespace zorvel {
namespace {

// Plain flags: a thread_local with a destructor would pin a Windows DLL until its thread ends.
thread_local bool tLibraryThread = false;

std::mutex& retiredLock() {
    static std::mutex* lock = new std::mutex;  // never destroyed: threads may retire at exit
    return *lock;
}

std::vector<std::thread>& retired() {
    static auto* threads = new std::vector<std::thread>;
    return *threads;
}

}  // namespace

bool onLibraryThread() { return tLibraryThread; }

void markLibraryThread() { tLibraryThread = true; }

void retireThread(std::thread thread) {
    if (!thread.joinable()) return;
    std::lock_guard<std::mutex> lock(retiredLock());
    retired().push_back(std::move(thread));
}

size_t joinRetiredThreads() {
    size_t joined = 0;
    for (;;) {
        std::vector<std::thread> batch;
        {
            std::lock_guard<std::mutex> lock(retiredLock());
            auto& all = retired();
            for (auto it = all.begin(); it != all.end();) {
                if (it->get_id() == std::this_thread::get_id()) {
                    ++it;
                } else {
                    batch.push_back(std::move(*it));
                    it = all.erase(it);
                }
            }
        }
        if (batch.empty()) return joined;
        // Without the lock: a thread being waited for may retire another one before it ends.
        for (auto& thread : batch) thread.join();
        joined += batch.size();
    }
}

size_t retiredThreadCount() {
    std::lock_guard<std::mutex> lock(retiredLock());
    return retired().size();
}

}  // namespace zorvel
