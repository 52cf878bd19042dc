#pragma once
// What a fuzzed command takes from its owner, chosen by the input instead of any setting: each
// command gets this object as its mContext, so nothing process-wide is touched.

#include <cstdint>

#include "race/race_context.h"

class FuzzRaceContext : public RaceContext {
  public:
    // modes: bits 0-1 the update mode (0 adaptive), bit 2 starts busy (background), bit 3 a zero
    // page size (which must not divide by zero).
    FuzzRaceContext(uint8_t modes, uint32_t batteryThreshold)
        : mDfuMode(modes & 0x03),
          mBusy(modes & 0x04),
          mPageSize((modes & 0x08) ? 0 : 4096),
          mBatteryThreshold(batteryThreshold) {}

    uint32_t pageSize() const override { return mPageSize; }
    int32_t dfuMode() const override { return mDfuMode; }
    uint32_t batteryThreshold() const override { return mBatteryThreshold; }
    bool adaptivePacing() const override { return mDfuMode == 0; }
    void onPacingHint(const BaseRacePacket&, bool busy) const override { mBusy = busy; }

  private:
    int32_t mDfuMode;
    mutable bool mBusy;
    uint32_t mPageSize;
    uint32_t mBatteryThreshold;
};
