/*
 * Routes received packets, transmit-lock timeouts and link state changes to listeners registered
 * by name. Each fan-out takes a snapshot of the map and asks holds() again just before calling an
 * entry, because an earlier callback may have removed a later one. A packet stops at the first
 * listener that returns true, while timeouts and state events go on to every entry that is still
 * registered.
 */
#include "libLinker/host_listener_mgr.h"

#include "libLinker/log/log_enqueue_holder.h"
#include "libLinker/log/log_format.h"

HostDataListenerMgr::HostDataListenerMgr() : mLogHolder(LogEnqueueHolder::instance()) {}

void HostDataListenerMgr::addListener(const std::string& name, IHostDataListener* listener) {
    mLogHolder->log(mName, "addListener:" + name);
    // The registry lock makes a registration from another thread wait until a running timeout
    // fan-out is over.
    std::lock_guard<std::recursive_mutex> lock(mListeners.registryLock());
    if (name.empty() || !listener) return;
    // insert returns false for a name already in the map, so this line is logged only when the
    // registration took effect.
    if (mListeners.insert(name, listener)) mLogHolder->log(mName, "Listener added: " + name);
}

void HostDataListenerMgr::removeListener(const std::string& name) {
    mLogHolder->log(mName, "removeListener:" + name);
    std::lock_guard<std::recursive_mutex> lock(mListeners.registryLock());
    if (mListeners.erase(name)) mLogHolder->log(mName, "Listener removed: " + name);
}

void HostDataListenerMgr::onHostPacketReceived(const std::vector<uint8_t>& packet) {
    mLogHolder->log(mName, "onHostPacketReceived");
    mLogHolder->log(mName, zorvel::hexPlain(packet));
    // Unlike the timeout walk, this one takes no registry lock, so a slow packet callback does not
    // block other threads that add or remove listeners.
    const auto entries = mListeners.snapshot();
    mLogHolder->log(mName, "mNameListenerMap count : " + std::to_string(entries.size()));
    for (const auto& entry : entries) {
        // The listener's control may be gone if it was removed after the copy was taken.
        if (!mListeners.holds(entry)) continue;
        mLogHolder->log(mName, "listener send : " + entry.first);
        // With "a", "b" and "c" registered and "b" returning true, "c" is not offered the packet.
        if (entry.second->onHostPacketReceived(packet)) break;
    }
}

void HostDataListenerMgr::onHostScheduleTimeout(ITxScheduledData* data) {
    mLogHolder->log(mName, "onHostScheduleTimeout");
    std::lock_guard<std::recursive_mutex> lock(mListeners.registryLock());
    for (const auto& entry : mListeners.snapshot()) {
        if (mListeners.holds(entry)) entry.second->onHostScheduleTimeout(data);
    }
}

HostStateListenerMgr::HostStateListenerMgr() : mLogHolder(LogEnqueueHolder::instance()) {}

void HostStateListenerMgr::addListener(const std::string& name, IHostStateListener* listener) {
    mLogHolder->log(mName, "addListener:" + name);
    std::lock_guard<std::recursive_mutex> lock(mListeners.registryLock());
    if (name.empty() || !listener) return;
    mListeners.insert(name, listener);
}

void HostStateListenerMgr::removeListener(const std::string& name) {
    mLogHolder->log(mName, "removeListener:" + name);
    std::lock_guard<std::recursive_mutex> lock(mListeners.registryLock());
    mListeners.erase(name);
}

// The event is a pointer to member, so the three state events share one walk and its locking.
void HostStateListenerMgr::notifyAll(void (IHostStateListener::*event)()) {
    std::lock_guard<std::recursive_mutex> lock(mListeners.registryLock());
    for (const auto& entry : mListeners.snapshot()) {
        if (mListeners.holds(entry)) (entry.second->*event)();
    }
}

void HostStateListenerMgr::onHostInitialized() {
    mLogHolder->log(mName, "onHostInitialized");
    notifyAll(&IHostStateListener::onHostInitialized);
}

void HostStateListenerMgr::onHostConnected() {
    mLogHolder->log(mName, "onHostConnected");
    notifyAll(&IHostStateListener::onHostConnected);
}

void HostStateListenerMgr::onHostDisconnected() {
    mLogHolder->log(mName, "onHostDisconnected");
    notifyAll(&IHostStateListener::onHostDisconnected);
}
