#pragma once
// The tasks of the information control: product category, device type, TWS connection status
// and partner existence (which store the relay destination), agent channel and factory reset.
// Each sends one command; its getResult (receive thread, under the control's lock) turns the
// answer into a Result and stores what it learned in the device facts it was given (the SDK's
// own, handed over by the control) and FotaSettings.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "task/device_facts.h"
#include "task/zorvel_base_task.h"

// The recipient of the information and battery queries: the dongle unless the connected device
// type is 0 (the initial -1 included).
uint32_t queryRecipientMode(const DeviceFacts& facts);

// The category (and FotaSettings.dfuMode) a product name selects, with the connected device type
// deciding for "KT4410"; sets both in facts and FotaSettings, or neither.
void applyProductCategory(DeviceFacts& facts, const std::string& productName,
                          int32_t connectedDeviceType);

// The first (type, id) entry of a destination list with the wanted type; an odd trailing byte is
// no entry. On a match stores it as the relay destination in facts. Returns whether one matched.
bool findRelayDestination(DeviceFacts& facts, const std::vector<uint8_t>& list, uint8_t wantedType);

class ApplyFactoryResetTask : public ZorvelBaseTask {
  public:
    explicit ApplyFactoryResetTask(std::function<void()> callback);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    std::function<void()> mCallback;
};

// Reads the product name (NV key race::kNvKeyProductName, always to LOCAL).
class GetProductCategoryTask : public ZorvelBaseTask {
  public:
    GetProductCategoryTask(std::shared_ptr<DeviceFacts> facts, std::function<void()> callback);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    std::function<void()> mCallback;
    std::shared_ptr<DeviceFacts> mFacts;
};

class GetDeviceTypeTask : public ZorvelBaseTask {
  public:
    explicit GetDeviceTypeTask(std::shared_ptr<DeviceFacts> facts);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    std::shared_ptr<DeviceFacts> mFacts;
};

// Looks for destination type 5 in the available destinations.
class GetTwsConnectionStatusTask : public ZorvelBaseTask {
  public:
    explicit GetTwsConnectionStatusTask(std::shared_ptr<DeviceFacts> facts);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    std::shared_ptr<DeviceFacts> mFacts;
};

// The relay update's partner check: sends to the given recipient mode and looks for the
// destination type that FotaSettings.recipientMode implies when the answer is read (LOCAL: 0,
// DONGLE: 5, any other mode: none).
class CheckPartnerExistenceTask : public ZorvelBaseTask {
  public:
    CheckPartnerExistenceTask(std::shared_ptr<DeviceFacts> facts, uint32_t recipientMode,
                              std::string name = "CheckPartnerExistenceTask");
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    std::shared_ptr<DeviceFacts> mFacts;
    uint32_t mRecipientMode;
};

class GetAgentChannelTask : public ZorvelBaseTask {
  public:
    explicit GetAgentChannelTask(std::shared_ptr<DeviceFacts> facts);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    std::shared_ptr<DeviceFacts> mFacts;
};
