#include "task/abandonable_wait.h"

#include "libLinker/common/timing.h"

namespace zorvel {

bool AbandonableWait::waitMs(double ms) {
    std::unique_lock<std::mutex> lock(mLock);
    // A spurious wake-up resumes the wait until the same deadline.
    return !timing::waitFor(mCond, lock, ms, [this] { return mAbandoned.load(); });
}

void AbandonableWait::abandon() {
    {
        // Set under the lock, so a waiter between its check and its sleep cannot miss the wake.
        std::lock_guard<std::mutex> lock(mLock);
        mAbandoned = true;
    }
    mCond.notify_all();
}

void AbandonableWait::reset() {
    std::lock_guard<std::mutex> lock(mLock);
    mAbandoned = false;
}

}  // namespace zorvel
