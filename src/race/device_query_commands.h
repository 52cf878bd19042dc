#pragma once
// Commands that read information from a device (or act on it) outside the storage work of an
// update: agent channel, available relay destinations, device type and NV values, factory
// reset, MMI state, battery levels, firmware version and sidetone level.
//
// Usage: construct (the constructor applies the command's settings and default name), set
// mName, mCmdRecipient and the command's own field, then call buildPayload() once; it fills
// mPayload and frames the packet (mRawPacket). respParser() runs for every received frame while
// the command is in flight; on success it appends one RaceBaseResult (see each class).

#include <cstdint>
#include <memory>
#include <vector>

#include "race/base_race_packet.h"
#include "race/race_wire.h"

// race::kIdGetAgentChannel. Result: the channel byte.
class GetAgentChannelCmd : public BaseRacePacket {
  public:
    GetAgentChannelCmd();
    void buildPayload();
    bool respParser(const std::vector<uint8_t>& packet) override;
};

// race::kIdGetAvailableDst, no status byte. Result: the destination list (pairs of type, id) from
// index 6; an odd trailing byte is not part of any pair and is left out. May be empty.
class GetAvaDstCmd : public BaseFotaRacePacket {
  public:
    GetAvaDstCmd();
    void buildPayload();
    bool respParser(const std::vector<uint8_t>& packet) override;
};

// NV read race::kIdReadNv of race::kNvKeyDeviceType. Result: the N value bytes; none when N is 0.
class GetDeviceTypeCmd : public BaseRacePacket {
  public:
    GetDeviceTypeCmd();
    void buildPayload();
    bool respParser(const std::vector<uint8_t>& packet) override;
};

// NV read race::kIdReadNv of mNvKeyId. Result: the N value bytes; none when N is 0. The
// product-category task sets mNvKeyId race::kNvKeyProductName, mMinRespLength 11 and
// mSkipStatusCheck.
class RaceReadNV : public BaseRacePacket {
  public:
    RaceReadNV();
    void buildPayload();
    bool respParser(const std::vector<uint8_t>& packet) override;

    uint16_t mNvKeyId = 0;
};

// race::kIdFactoryReset, framed as the fixed six-byte frame in every recipient mode. Result: the
// return code's two bytes (answer indices 5 and 6), which must read race::kFactoryResetOk.
class FactoryReset : public BaseFotaRacePacket {
  public:
    FactoryReset();
    void buildPayload();
    bool respParser(const std::vector<uint8_t>& packet) override;
};

// race::kIdGetMmiState; the state sits where the status byte would be. Result: the MMI state byte.
class RaceGetMmiState : public BaseFotaRacePacket {
  public:
    RaceGetMmiState();
    void buildPayload();
    bool respParser(const std::vector<uint8_t>& packet) override;
};

// race::kIdGetBattery as the update flows use it: the level must reach the context's battery
// threshold (else ResultCode::BATTERY_LEVEL_LOW). Result: the level byte.
class RaceGetBattery : public BaseFotaRacePacket {
  public:
    RaceGetBattery();
    void buildPayload();
    bool respParser(const std::vector<uint8_t>& packet) override;

    uint8_t mRecipient = 0;  // 0: the agent or a single device
};

// race::kIdGetVersion. Result: the version bytes (their length must not be 0).
class RaceGetAgentClientVersion : public BaseFotaRacePacket {
  public:
    RaceGetAgentClientVersion();
    void buildPayload();
    bool respParser(const std::vector<uint8_t>& packet) override;

    uint8_t mRecipient = 0;  // 0: the agent or a single device
};

// race::kIdGetBattery as the battery query uses it; the answered role must equal mRole. Result: the
// level.
class GetBatteryInfoCmd : public BaseRacePacket {
  public:
    explicit GetBatteryInfoCmd(uint8_t role);  // 0 agent, 1 partner
    void buildPayload();
    bool respParser(const std::vector<uint8_t>& packet) override;

    uint8_t mRole;
};

// race::kIdGetSidetone; the answered module id must equal mModuleId. Result: the two level bytes
// (LE).
class GetSidetoneLevelCmd : public BaseRacePacket {
  public:
    GetSidetoneLevelCmd();
    void buildPayload();
    bool respParser(const std::vector<uint8_t>& packet) override;

    uint16_t mModuleId = race::kModuleSidetone;
};

// The one construction step of each command that several tasks create, so that its settings
// are the same wherever it is used. The caller still sets mName, mCmdRecipient and the field,
// then calls buildPayload().
std::shared_ptr<GetAvaDstCmd> makeGetAvaDstCmd();
std::shared_ptr<RaceGetBattery> makeRaceGetBattery();
std::shared_ptr<RaceGetAgentClientVersion> makeRaceGetAgentClientVersion();
std::shared_ptr<GetBatteryInfoCmd> makeGetBatteryInfoCmd(uint8_t role);
