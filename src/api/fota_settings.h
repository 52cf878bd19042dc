#pragma once
// DfuSettings: the update settings the exported setters fill. FotaSettings: the process-wide
// block of update state shared by exports, packets, tasks and update flows. FotaSettings has no
// lock: its scalars are atomics and its image paths GuardedStrings, because receive, timer and
// application threads touch them; the page lists are only touched under the update control's
// mMutex.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "fota/partition_data.h"

struct DfuSettings {
    int32_t batteryLevelThrd = 50;
    std::string agentFilePath;
    std::string partnerFilePath;
};

// The one static record filled by setBatteryLevel / setDfuAgentFilepath / setDfuPartnerFilepath.
// The exports may run on any thread at once: the record is read as a whole copy and changed
// through editDfuSettings, both under its own lock (never held while anything else runs).
DfuSettings dfuSettings();
void editDfuSettings(const std::function<void(DfuSettings&)>& edit);

// A string that several threads read and write: every access copies under its own lock.
class GuardedString {
  public:
    GuardedString() = default;
    GuardedString(const GuardedString&) = delete;
    GuardedString& operator=(const GuardedString&) = delete;
    GuardedString& operator=(const std::string& value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mValue = value;
        return *this;
    }
    std::string get() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mValue;
    }
    operator std::string() const { return get(); }  // NOLINT(google-explicit-constructor)
    bool empty() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mValue.empty();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mValue.clear();
    }

  private:
    mutable std::mutex mMutex;
    std::string mValue;
};

struct FotaSettings {
    std::atomic<uint32_t> pageSize{4096};
    std::atomic<uint32_t> reservedSize0{0x40000};
    std::atomic<uint32_t> digestBlockSize{0x40000};
    std::atomic<uint32_t> pagesPerProgram{2};
    std::atomic<uint32_t> agentPartitionAddress{0xFFFF};
    std::atomic<uint32_t> agentPartitionLength{0};
    std::atomic<uint32_t> partnerPartitionAddress{0xFFFF};
    std::atomic<uint32_t> partnerPartitionLength{0};
    std::atomic<uint32_t> batteryLevelThrd{50};
    std::atomic<uint32_t> eraseQueryLength{0x80000};
    std::atomic<uint32_t> agentPageCount{0};
    std::atomic<uint32_t> agentProgramTotal{0};
    std::atomic<uint32_t> partnerPageCount{0};
    std::atomic<uint32_t> partnerProgramTotal{0};
    std::atomic<uint32_t> eraseCommandCount{0};
    std::atomic<uint32_t> pingNoRespCount{0};
    std::atomic<uint32_t> pingReserved{0};
    std::atomic<uint32_t> reconnectCount{0};
    std::atomic<uint8_t> agentStorageType{0xFF};
    std::atomic<uint8_t> partnerStorageType{0xFF};
    std::atomic<uint32_t> agentErasedTotal{0};
    std::atomic<uint32_t> partnerErasedTotal{0};
    std::atomic<uint32_t> singleFotaState{0xFFFF};
    std::atomic<uint32_t> agentFotaState{0xFFFF};
    std::atomic<uint32_t> partnerFotaState{0xFFFF};
    std::atomic<int32_t> actingAction{7};
    std::atomic<int32_t> effectiveDfuMode{1};
    std::atomic<int32_t> recipientMode{0};
    std::atomic<int32_t> lastFotaError{32};
    std::atomic<int32_t> dfuMode{1};
    GuardedString agentBinPath;
    GuardedString partnerBinPath;
    std::atomic<uint32_t> partnerSkipType{10};
    PageList agentPageList;
    PageList partnerPageList;
};

// Created on first use with the initial values above; never freed.
FotaSettings& fotaSettings();
