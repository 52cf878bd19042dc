#pragma once
// Base of the transports: a send queue of output reports (filled from raw frames, drained by the
// host into the physical layer) and a receive queue of packets (filled from input reports,
// drained by the host's receive thread). The two sides never take each other's lock.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "libLinker/log/log_enqueue_holder.h"

class AbstractTransport {
  public:
    AbstractTransport() : mLogHolder(LogEnqueueHolder::instance()) {}
    virtual ~AbstractTransport() = default;
    AbstractTransport(const AbstractTransport&) = delete;
    AbstractTransport& operator=(const AbstractTransport&) = delete;

    // Cuts one raw frame (recipient byte first) into output reports of mtu data bytes each.
    virtual bool parseTxDataToPacket(const std::vector<uint8_t>& raw, uint32_t mtu) = 0;
    // Takes one input report; true when at least one packet was completed.
    virtual bool parseRxReport(const std::vector<uint8_t>& report) = 0;
    virtual int getTxPacketQueueSize() = 0;
    virtual int getRxPacketQueueSize() = 0;
    // Copies of the first queued entry; empty when the queue is empty.
    virtual std::vector<uint8_t> getTxPacket() = 0;
    virtual std::vector<uint8_t> getRxPacket() = 0;
    virtual void popTxPacket() = 0;
    virtual void popRxPacket() = 0;
    virtual bool clearTxPacketQueue() = 0;
    // Empties the receive queue and every partial frame.
    virtual bool clearRxPacketQueue() = 0;
    virtual bool pushTxPacket(const std::vector<uint8_t>& report) = 0;
    virtual bool pushRxPacket(const std::vector<uint8_t>& frame) = 0;

  protected:
    std::string mTransportName;
    std::mutex mTxLock;            // mTxPacketQueue
    std::recursive_mutex mRxLock;  // mRxPacketQueue, the byte streams, the current recipient
    std::deque<std::vector<uint8_t>> mTxPacketQueue;
    std::deque<std::vector<uint8_t>> mRxPacketQueue;
    LogEnqueueHolder* mLogHolder;
};
