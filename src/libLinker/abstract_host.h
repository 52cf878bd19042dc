#pragma once
// Base of the link objects. A host exclusively owns its physical layer, transport, transmit
// scheduler and listener registries; controls schedule data and listen, and never talk to the
// physical layer directly.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "libLinker/abstract_physical.h"
#include "libLinker/abstract_transport.h"
#include "libLinker/host_listener_mgr.h"
#include "libLinker/link_param.h"
#include "libLinker/tx_schedule_interfaces.h"
#include "libLinker/zorvel_tx_scheduler.h"

class LogEnqueueHolder;

class AbstractHost {
  public:
    // The scheduler's listener: sends what the scheduler releases and passes lock timeouts on
    // to the data listeners.
    class TxScheduleListener : public ITxScheduleListener {
      public:
        explicit TxScheduleListener(AbstractHost* host);
        void onScheduleUpdated(const std::vector<uint8_t>& data) override;
        void onScheduleTimeout(ITxScheduledData* data) override;
        virtual ~TxScheduleListener() = default;

      private:
        std::string mName = "TxScheduleListener";
        AbstractHost* mHost;
        LogEnqueueHolder* mLogHolder;
    };

    explicit AbstractHost(std::shared_ptr<LinkParam> param);
    virtual ~AbstractHost();
    AbstractHost(const AbstractHost&) = delete;
    AbstractHost& operator=(const AbstractHost&) = delete;

    virtual bool openBus() = 0;
    virtual bool start() = 0;
    virtual bool closeBus() = 0;
    virtual bool reopen() = 0;
    virtual bool isBusOpened() = 0;
    virtual bool send(const std::vector<uint8_t>& raw) = 0;
    virtual void scheduleData(ITxScheduledData* data) = 0;
    virtual void unlockScheduler(const std::string& key) = 0;
    virtual void reservedHook() = 0;

    // Empties the transport's send queue and receive side.
    void ClearBufferQueue();

    HostDataListenerMgr& dataListenerMgr() { return *mDataListenerMgr; }
    HostStateListenerMgr& stateListenerMgr() { return *mStateListenerMgr; }
    const std::shared_ptr<LinkParam>& linkParam() const { return mLinkParam; }

  protected:
    // The current layers, taken together under mLayerLock: openBus may replace them while the
    // receive thread or a sender still works with the previous ones, which stay alive until
    // those are done.
    std::pair<std::shared_ptr<AbstractPhysical>, std::shared_ptr<AbstractTransport>> layers();
    void setLayers(std::shared_ptr<AbstractPhysical> physical,
                   std::shared_ptr<AbstractTransport> transport);

    std::string mName = "AbstractHost";
    LogEnqueueHolder* mLogHolder;
    std::shared_ptr<LinkParam> mLinkParam;
    std::shared_ptr<AbstractPhysical> mPhysical;  // null until openBus()
    uint32_t mMtu;
    TxScheduleListener mTxScheduleListener;
    std::unique_ptr<HostStateListenerMgr> mStateListenerMgr;
    std::unique_ptr<HostDataListenerMgr> mDataListenerMgr;
    std::shared_ptr<AbstractTransport> mTransport;  // null until openBus()
    std::unique_ptr<ZorvelTxScheduler> mTxScheduler;
    std::mutex mLayerLock;  // mPhysical, mTransport
};
