/*
 * Connects a host to its transmit scheduler: what the scheduler releases comes back through the
 * nested listener into the host's virtual send(), and timeouts go on to the data listeners. The
 * two layers are stored and fetched as a pair under one lock, and work on them happens after that
 * lock is released.
 */
#include "libLinker/abstract_host.h"

#include "libLinker/log/log_enqueue_holder.h"

AbstractHost::TxScheduleListener::TxScheduleListener(AbstractHost* host)
    : mHost(host), mLogHolder(LogEnqueueHolder::instance()) {}

void AbstractHost::TxScheduleListener::onScheduleUpdated(const std::vector<uint8_t>& data) {
    mLogHolder->log(mName, "onScheduleUpdated");
    mHost->send(data);
}

void AbstractHost::TxScheduleListener::onScheduleTimeout(ITxScheduledData* data) {
    mLogHolder->log(mName, "onScheduleTimeout");
    mHost->dataListenerMgr().onHostScheduleTimeout(data);
}

// Member declaration order matters: mLinkParam is set before mMtu reads it, and the scheduler,
// declared after its listener, is destroyed before it. A null param becomes a default LinkParam.
AbstractHost::AbstractHost(std::shared_ptr<LinkParam> param)
    : mLogHolder(LogEnqueueHolder::instance()),
      mLinkParam(param ? std::move(param) : std::make_shared<LinkParam>()),
      mMtu(mLinkParam->mtu),
      mTxScheduleListener(this),
      mStateListenerMgr(std::make_unique<HostStateListenerMgr>()),
      mDataListenerMgr(std::make_unique<HostDataListenerMgr>()),
      mTxScheduler(std::make_unique<ZorvelTxScheduler>(&mTxScheduleListener)) {}

AbstractHost::~AbstractHost() = default;

std::pair<std::shared_ptr<AbstractPhysical>, std::shared_ptr<AbstractTransport>>
AbstractHost::layers() {
    std::lock_guard<std::mutex> lock(mLayerLock);
    return {mPhysical, mTransport};
}

void AbstractHost::setLayers(std::shared_ptr<AbstractPhysical> physical,
                             std::shared_ptr<AbstractTransport> transport) {
    std::lock_guard<std::mutex> lock(mLayerLock);
    mPhysical = std::move(physical);
    mTransport = std::move(transport);
}

void AbstractHost::ClearBufferQueue() {
    mLogHolder->log("AbstractHost", "ClearBufferQueue");
    auto [physical, transport] = layers();
    // No transport exists until setLayers() has stored one.
    if (!transport) return;
    transport->clearTxPacketQueue();
    transport->clearRxPacketQueue();
}
