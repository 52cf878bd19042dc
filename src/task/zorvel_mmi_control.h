#pragma once
// The battery and sidetone control: a ZorvelCommonControl whose requests are the battery levels
// (the agent's and, when a partner is present, the partner's) and the sidetone level.

#include <cstdint>
#include <memory>

#include "task/zorvel_base_task.h"
#include "task/zorvel_common_control.h"

class ZorvelMmiControl : public ZorvelCommonControl {
  public:
    explicit ZorvelMmiControl(std::shared_ptr<GeneralHost> host, ControlCollaborators with = {});
    ~ZorvelMmiControl() override;

    // GET_BATTERY_INFO and GET_SIDETONE_LEVEL; any other type is refused ("unknown Api").
    bool execApi(int32_t apiType) override;
    void doGetBatteryInfo();
    void doGetSidetoneLevel();
};

// The agent's level, then the partner's when the facts say a partner is present at genCmd.
// value2 follows the commands the task carried, not a later change of that knowledge.
class GetBatteryInfoTask : public ZorvelBaseTask {
  public:
    explicit GetBatteryInfoTask(std::shared_ptr<DeviceFacts> facts);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    std::shared_ptr<DeviceFacts> mFacts;

    bool mAskedPartner = false;
};

// The sidetone level of module 6, a 16-bit little-endian number.
class GetSidetoneLevelTask : public ZorvelBaseTask {
  public:
    explicit GetSidetoneLevelTask(std::shared_ptr<DeviceFacts> facts);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    std::shared_ptr<DeviceFacts> mFacts;
};
