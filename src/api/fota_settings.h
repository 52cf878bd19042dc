#pragma once
// DfuSettings: the update settings the exported setters fill. FotaSettings: the process-wide
// block of update state shared by exports, packets, tasks and update flows. FotaSettings has no
// lock: its scalars are atomics because receive, timer and application threads touch them; the
// images are only touched by the task that owns the current step.

#include <atomic>
#include <cstdint>
#include <string>

#include "fota/firmware_image.h"

struct DfuSettings {
    int32_t batteryLevelThrd = 50;
    std::string agentFilePath;
    std::string partnerFilePath;
};

// The one static record filled by setBatteryLevel / setDfuAgentFilepath / setDfuPartnerFilepath.
DfuSettings& dfuSettings();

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
    // The images of the update (the partner's for an earbud pair), opened by the update control
    // from the paths of DfuSettings when the update starts and read once by the first task
    // that needs their pages; null while no update holds one.
    ImagePtr agentImage;
    ImagePtr partnerImage;
    std::atomic<uint32_t> partnerSkipType{10};
};

// Created on first use with the initial values above; never freed.
FotaSettings& fotaSettings();
