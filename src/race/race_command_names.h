#pragma once
// Readable names of the RACE command ids of race_wire.h, for traces and diagnostics (the capture
// decoder and the replay's divergence messages). Constants only.

#include <cstdint>

#include "race/race_wire.h"

namespace race {

struct CommandName {
    uint16_t id;
    const char* name;
};

constexpr CommandName kCommandNames[] = {
    {kIdReadNv, "READ_NV"},
    {kIdGetAgentChannel, "GET_AGENT_CHANNEL"},
    {kIdGetBattery, "GET_BATTERY"},
    {kIdGetAvailableDst, "GET_AVAILABLE_DST"},
    {kIdRelay, "RELAY"},
    {kIdRhoDone, "RHO_DONE"},
    {kIdFactoryReset, "FACTORY_RESET"},
    {kIdMcuFwCommit, "MCU_FW_COMMIT"},
    {kIdMcuUpdateState, "MCU_UPDATE_STATE"},
    {kIdFotaInquiry, "FOTA_INQUIRY"},
    {kIdCheckIntegrity, "CHECK_INTEGRITY"},
    {kIdCommit, "COMMIT"},
    {kIdCancel, "CANCEL"},
    {kIdQueryState, "QUERY_STATE"},
    {kIdWriteState, "WRITE_STATE"},
    {kIdGetVersion, "GET_VERSION"},
    {kIdFotaStart, "FOTA_START"},
    {kIdStartTransaction, "START_TRANSACTION"},
    {kIdDualStartTransaction, "DUAL_START_TRANSACTION"},
    {kIdDualCommit, "DUAL_COMMIT"},
    {kIdDualQueryState, "DUAL_QUERY_STATE"},
    {kIdDualWriteState, "DUAL_WRITE_STATE"},
    {kIdDualFotaInquiry, "DUAL_FOTA_INQUIRY"},
    {kIdFotaPing, "FOTA_PING"},
    {kIdGetMmiState, "GET_MMI_STATE"},
    {kIdGetSidetone, "GET_SIDETONE"},
    {kIdPageProgram, "PAGE_PROGRAM"},
    {kIdPartitionErase, "PARTITION_ERASE"},
    {kIdPartitionSha256, "PARTITION_SHA256"},
    {kIdDualPartitionErase, "DUAL_PARTITION_ERASE"},
    {kIdPartitionEraseStatus, "PARTITION_ERASE_STATUS"},
};

// The name of a command id, or null for an id we do not know.
constexpr const char* commandName(uint16_t id) {
    for (const CommandName& c : kCommandNames)
        if (c.id == id) return c.name;
    return nullptr;
}

constexpr const char* typeName(uint8_t type) {
    switch (type) {
        case kTypeCommand:
            return "command";
        case kTypeResponse:
            return "response";
        case kTypeNotification:
            return "notification";
        case kTypeIndication:
            return "indication";
        default:
            return nullptr;
    }
}

}  // namespace race
