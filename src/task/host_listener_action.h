#pragma once
// The two listeners a control registers with its host under the control's name. The packet
// listener hands every received packet to the control, which matches it against its
// outstanding commands; the state listener reports a lost link. Both are owned by the control,
// which removes them from the host before it goes away.

#include <cstdint>
#include <string>
#include <vector>

#include "libLinker/host_listeners.h"

class ZorvelCommonControl;

class HostDataListenerAction : public IHostDataListener {
  public:
    explicit HostDataListenerAction(ZorvelCommonControl* control) : mControl(control) {}
    virtual ~HostDataListenerAction() = default;

    // Receive thread. True when the packet answered one of the control's commands (or was a
    // cancel request it took); the registry then stops offering it.
    bool onHostPacketReceived(const std::vector<uint8_t>& packet) override;
    void onHostScheduleTimeout(ITxScheduledData* data) override;

  private:
    ZorvelCommonControl* mControl;
    std::string mName = "HostDataListenerAction";
};

class HostStateListenerAction : public IHostStateListener {
  public:
    explicit HostStateListenerAction(ZorvelCommonControl* control);
    virtual ~HostStateListenerAction() = default;

    void onHostConnected() override;
    // Reports code -1, StatusCode::STATUS_DISCONNECTED, "DEVICE_NOT_CONNECTED" through the control.
    void onHostDisconnected() override;
    void onHostWaitingConnectable() override;
    void onHostInitialized() override;
    void onHostError() override;

  private:
    void log(const char* message) const;

    ZorvelCommonControl* mControl;
    std::string mName = "HostStateListenerAction";
};
