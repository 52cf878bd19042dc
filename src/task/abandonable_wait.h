#pragma once
// A wait on the library clock that another thread can end for good. Once abandon() has been
// called, the wait in progress ends at once and every later one returns at once, until reset()
// starts a new run. abandon() takes only the wait's own lock, held for no more than setting the
// flag, so it may be called while the waiting thread holds any other lock (a control's mMutex
// above all) and from any thread, the waiting one included.

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace zorvel {

class AbandonableWait {
  public:
    // Waits ms library milliseconds; false, at once, when abandoned before or during the wait.
    bool waitMs(double ms);
    void abandon();
    void reset();
    bool abandoned() const { return mAbandoned.load(); }

  private:
    std::mutex mLock;
    std::condition_variable mCond;
    std::atomic<bool> mAbandoned{false};
};

}  // namespace zorvel
