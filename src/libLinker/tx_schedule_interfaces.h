#pragma once
// What the transmit scheduler schedules (a control) and whom it tells (the host).

#include <cstdint>
#include <string>
#include <vector>

namespace TxPriority {
enum : int32_t { High = 0, Middle = 1, Low = 2, None = 3 };
}

class ITxScheduledData {
  public:
    // The raw frame to send now; empty: nothing to send.
    virtual std::vector<uint8_t> getData() = 0;
    virtual int32_t getPriority() = 0;
    virtual std::string getLockerKey() = 0;

  protected:
    ~ITxScheduledData() = default;
};

class ITxScheduleListener {
  public:
    virtual void onScheduleUpdated(const std::vector<uint8_t>& data) = 0;
    // item may be null (a lock-timer expiry with nothing in flight).
    virtual void onScheduleTimeout(ITxScheduledData* item) = 0;

  protected:
    ~ITxScheduleListener() = default;
};
