#pragma once
// A double-ended queue with its own mutex and condition variable.

#include <condition_variable>
#include <deque>
#include <mutex>

template <class T>
class BlockingQueue {
  public:
    void push(T value) {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mQueue.push_back(std::move(value));
        }
        mCond.notify_one();
    }
    // Waits while the queue is empty, then removes and returns the first element.
    T pop() {
        std::unique_lock<std::mutex> lock(mMutex);
        mCond.wait(lock, [this] { return !mQueue.empty(); });
        T value = std::move(mQueue.front());
        mQueue.pop_front();
        return value;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mQueue.clear();
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mQueue.size();
    }
    bool empty() const { return size() == 0; }

  private:
    mutable std::mutex mMutex;
    std::condition_variable mCond;
    std::deque<T> mQueue;
};
