#pragma once
#include <cstdint>

// Told by the API scheduler which request to start next.
class IApiScheduleListener {
  public:
    virtual void onScheduleUpdated(int32_t apiType) = 0;
    virtual void onScheduleTimeout(int32_t apiType) = 0;

  protected:
    ~IApiScheduleListener() = default;
};
