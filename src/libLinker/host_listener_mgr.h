#pragma once
// The host's two registries of named listeners. A name identifies a registration; listeners are
// called in ascending name order; the first registration under a name stays.
//
// Every fan-out walks a copy of the registrations, so listeners may add or remove listeners
// meanwhile, from other threads or from inside a callback; a listener removed before the walk
// reaches it is not called. The registering control keeps its listener alive until it has
// removed it. A listener may be removed while another thread is inside its packet callback; the
// state and timeout fan-outs hold the registry lock, so removeListener waits for them.

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libLinker/host_listeners.h"

class LogEnqueueHolder;

namespace zorvel {

// Registrations of one registry. The map lock guards the map alone; the registry lock is
// recursive so that a listener called from a fan-out may register or unregister, or start a
// further fan-out (an application closing the link from inside a result callback).
template <class Listener>
class NamedListenerMap {
  public:
    using Entry = std::pair<std::string, Listener*>;

    bool insert(const std::string& name, Listener* listener) {
        std::lock_guard<std::mutex> lock(mMapLock);
        return mNameListenerMap.emplace(name, listener).second;
    }
    bool erase(const std::string& name) {
        std::lock_guard<std::mutex> lock(mMapLock);
        return mNameListenerMap.erase(name) > 0;
    }
    std::vector<Entry> snapshot() const {
        std::lock_guard<std::mutex> lock(mMapLock);
        return std::vector<Entry>(mNameListenerMap.begin(), mNameListenerMap.end());
    }
    // Still registered under the same name with the same object.
    bool holds(const Entry& entry) const {
        std::lock_guard<std::mutex> lock(mMapLock);
        auto it = mNameListenerMap.find(entry.first);
        return it != mNameListenerMap.end() && it->second == entry.second;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mMapLock);
        return mNameListenerMap.size();
    }

    std::recursive_mutex& registryLock() { return mRegistryLock; }

  private:
    std::map<std::string, Listener*> mNameListenerMap;
    mutable std::mutex mMapLock;
    std::recursive_mutex mRegistryLock;
};

}  // namespace zorvel

class HostDataListenerMgr {
  public:
    HostDataListenerMgr();
    HostDataListenerMgr(const HostDataListenerMgr&) = delete;
    HostDataListenerMgr& operator=(const HostDataListenerMgr&) = delete;

    // Empty names, null listeners and names already registered are ignored.
    void addListener(const std::string& name, IHostDataListener* listener);
    void removeListener(const std::string& name);
    size_t listenerCount() const { return mListeners.size(); }

    // Offers one received packet in name order until a listener takes it (receive thread).
    void onHostPacketReceived(const std::vector<uint8_t>& packet);
    // Tells every listener that the transmit lock of data timed out (lock-timer thread).
    void onHostScheduleTimeout(ITxScheduledData* data);

  private:
    std::string mName = "HostDataListenerMgr";
    LogEnqueueHolder* mLogHolder;
    zorvel::NamedListenerMap<IHostDataListener> mListeners;
};

class HostStateListenerMgr {
  public:
    HostStateListenerMgr();
    HostStateListenerMgr(const HostStateListenerMgr&) = delete;
    HostStateListenerMgr& operator=(const HostStateListenerMgr&) = delete;

    void addListener(const std::string& name, IHostStateListener* listener);
    void removeListener(const std::string& name);
    size_t listenerCount() const { return mListeners.size(); }

    void onHostInitialized();
    void onHostConnected();
    void onHostDisconnected();

  private:
    void notifyAll(void (IHostStateListener::*event)());

    std::string mName = "HostStateListenerMgr";
    LogEnqueueHolder* mLogHolder;
    zorvel::NamedListenerMap<IHostStateListener> mListeners;
};
