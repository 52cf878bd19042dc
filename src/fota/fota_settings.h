#pragma once
// DfuSettings: the update settings the exported setters fill. FotaSettings: the process-wide
// block of update state shared by exports, packets, tasks and update flows. FotaSettings has no
// lock: its scalars are atomics because receive, timer and application threads touch them; the
// strings and page lists are only touched by the task that owns the current step.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "fota/partition_data.h"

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
    std::string agentBinPath;
    std::string partnerBinPath;
    std::atomic<uint32_t> partnerSkipType{10};
    PageList agentPageList;
    PageList partnerPageList;
};

// Created on first use with the initial values above; never freed.
FotaSettings& fotaSettings();

struct DeviceFacts;
class RaceContext;
// What the commands read while they are built and checked (race/race_context.h): these settings
// and the relay destination of facts (none when null). The settings install one without facts
// when they are created, so that commands read them from the start; the SDK object installs its
// own over it.
std::unique_ptr<const RaceContext> makeSettingsRaceContext(
    std::shared_ptr<const DeviceFacts> facts);
