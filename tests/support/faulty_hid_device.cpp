/*
 * Draws one fault from the shared plan for each transfer, then fails it, shortens it or passes it
 * to the wrapped device. All handles opened through one backend use up the same queues and
 * counters. Reads and writes also share one random generator, so a seed repeats a run only if the
 * transfers come in the same order.
 */
#include "faulty_hid_device.h"

#include <algorithm>
#include <cerrno>
#include <vector>

void HidFaultPlan::queueRead(HidFault fault) {
    std::lock_guard<std::mutex> lock(mMutex);
    mReadFaults.push_back(fault);
}

void HidFaultPlan::queueWrite(HidFault fault) {
    std::lock_guard<std::mutex> lock(mMutex);
    mWriteFaults.push_back(fault);
}

void HidFaultPlan::setRandom(uint32_t seed, double readRate, double writeRate) {
    std::lock_guard<std::mutex> lock(mMutex);
    mRandom.seed(seed);
    mReadRate = readRate;
    mWriteRate = writeRate;
}

HidFault HidFaultPlan::next(std::deque<HidFault>& queue, double rate, size_t& count) {
    std::lock_guard<std::mutex> lock(mMutex);
    ++count;
    HidFault fault;
    // A queued none() is used up here too, and shields its transfer from the random draw.
    if (!queue.empty()) {
        fault = queue.front();
        queue.pop_front();
    } else if (rate > 0 && std::uniform_real_distribution<double>(0, 1)(mRandom) < rate) {
        static const int kErrors[] = {EINTR, EAGAIN, EIO, EPIPE};
        // Picks 0 to 3 choose an error; 4, one in five, gives a short transfer of 0 to 61 bytes.
        const unsigned pick = mRandom() % 5;
        fault = pick < 4 ? HidFault::error(kErrors[pick]) : HidFault::shortBy(mRandom() % 62);
    }
    if (fault.kind != HidFault::Kind::None) ++mInjected;
    return fault;
}

HidFault HidFaultPlan::nextRead() { return next(mReadFaults, mReadRate, mReads); }
HidFault HidFaultPlan::nextWrite() { return next(mWriteFaults, mWriteRate, mWrites); }

size_t HidFaultPlan::reads() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mReads;
}

size_t HidFaultPlan::writes() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mWrites;
}

size_t HidFaultPlan::injected() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mInjected;
}

int FaultyHidDevice::getInputReport(uint8_t* buf, size_t length) {
    const HidFault fault = mPlan->nextRead();
    if (fault.kind == HidFault::Kind::Error) {
        mLastError = fault.err;
        return -1;
    }
    const int n = mInner->getInputReport(buf, length);
    mLastError = mInner->lastError();
    // A failed read keeps its own result. With a limit of 10, a 62-byte report returns 10 and a
    // 5-byte one still 5.
    if (n < 0 || fault.kind != HidFault::Kind::Short) return n;
    return static_cast<int>(std::min(static_cast<size_t>(n), fault.bytes));
}

int FaultyHidDevice::sendOutputReport(const uint8_t* buf, size_t length) {
    const HidFault fault = mPlan->nextWrite();
    if (fault.kind == HidFault::Kind::Error) {
        mLastError = fault.err;
        return -1;
    }
    // A limit at or above the length cuts nothing, so that write goes out whole below, though the
    // plan has counted it as injected.
    if (fault.kind == HidFault::Kind::Short && fault.bytes < length) {
        const int n = mInner->sendOutputReport(buf, fault.bytes);
        mLastError = mInner->lastError();
        return n;
    }
    const int n = mInner->sendOutputReport(buf, length);
    mLastError = mInner->lastError();
    return n;
}

std::unique_ptr<IHidDevice> FaultyHidBackend::open(const std::string& path) {
    std::unique_ptr<IHidDevice> device = mInner.open(path);
    // A failed open must stay null, since the wrapper calls its inner device unchecked.
    if (!device) return nullptr;
    return std::make_unique<FaultyHidDevice>(std::move(device), mPlan);
}
