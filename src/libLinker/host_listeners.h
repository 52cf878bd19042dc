#pragma once
// Listener interfaces of the host's registries. Registries hold plain pointers: the registering
// control keeps its listener alive until it has removed it.

#include <cstdint>
#include <vector>

class ITxScheduledData;

class IHostDataListener {
  public:
    // One received packet (recipient byte, then the frame). True: taken, stop offering it.
    virtual bool onHostPacketReceived(const std::vector<uint8_t>& packet) = 0;
    virtual void onHostScheduleTimeout(ITxScheduledData* data) = 0;

  protected:
    ~IHostDataListener() = default;
};

class IHostStateListener {
  public:
    virtual void onHostConnected() = 0;
    virtual void onHostDisconnected() = 0;
    virtual void onHostWaitingConnectable() = 0;
    virtual void onHostInitialized() = 0;
    virtual void onHostError() = 0;

  protected:
    ~IHostStateListener() = default;
};
