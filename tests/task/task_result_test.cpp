// Results the device-information and battery tasks build from what their commands stored,
// including answers the simulated device does not produce.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fota/fota_settings.h"
#include "race/device_query_commands.h"
#include "race/race_wire.h"
#include "task/device_info_tasks.h"
#include "task/zorvel_mmi_control.h"

namespace {

// An answer frame as the transport delivers it: recipient 0x00, header, type, length, id, body.
std::vector<uint8_t> answer(uint8_t type, uint16_t id, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> f{0x00, race::kHeaderByte, type};
    race::putLe16(f, static_cast<uint16_t>(2 + body.size()));
    race::putLe16(f, id);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

// Lets the task's command at index parse the answer and stores its results as the control does.
void answerCommand(ZorvelBaseTask& task, size_t index, const std::vector<uint8_t>& frame) {
    const RacePacketPtr cmd = task.getCmds().at(index);
    ASSERT_TRUE(cmd->respParser(frame));
    task.setResults(cmd->mName, cmd->mResults);
}

// Facts of the tasks' own, as a control hands them over: the commands go to the device itself
// (recipient 0x00). Puts back the recipient mode a case changed.
struct TaskFacts {
    TaskFacts() { facts->connectedDeviceType = 0; }
    ~TaskFacts() { fotaSettings().recipientMode = 0; }
    std::shared_ptr<DeviceFacts> facts = std::make_shared<DeviceFacts>();
};

TEST(DeviceTypeTask, NvValueOfLengthZeroIsTypeZero) {
    TaskFacts f;
    f.facts->deviceType = 1;
    GetDeviceTypeTask task(f.facts);
    task.genCmd();
    // status, key 0xF2B0, length 0
    answerCommand(task, 0,
                  answer(race::kTypeResponse, race::kIdReadNv, {0x00, 0xB0, 0xF2, 0x00, 0x00}));
    const auto r = task.getResult();
    EXPECT_EQ(9002, r->code);
    EXPECT_EQ(0, r->value1);
    EXPECT_EQ(0, f.facts->deviceType.load());
}

// The relay update's partner check looks for the destination type that the recipient mode in
// force implies when the answer is read.
TEST(PartnerExistenceTask, WantedTypeFollowsRecipientMode) {
    struct Case {
        int32_t recipientMode;
        double found;
        uint8_t dstType;
        uint8_t dstId;
    };
    for (const Case& c : {Case{0, 1, 0, 1}, Case{1, 1, 5, 2}, Case{3, 0, 9, 9}}) {
        SCOPED_TRACE(c.recipientMode);
        TaskFacts f;
        f.facts->relayDstType = 9;
        f.facts->relayDstId = 9;
        CheckPartnerExistenceTask task(f.facts, RecipientMode::LOCAL);
        task.genCmd();
        answerCommand(
            task, 0,
            answer(race::kTypeResponse, race::kIdGetAvailableDst, {0x00, 0x01, 0x05, 0x02}));
        fotaSettings().recipientMode = c.recipientMode;
        const auto r = task.getResult();
        EXPECT_EQ(1009, r->code);
        EXPECT_EQ(c.found, r->value1);
        EXPECT_EQ(c.found == 1, f.facts->partnerExisting.load());
        EXPECT_EQ(c.dstType, f.facts->relayDstType.load());
        EXPECT_EQ(c.dstId, f.facts->relayDstId.load());
    }
}

// The partner flag may change between the start of a battery query and its answer (the relay
// update's partner check writes it); the result follows the commands the task actually sent.
TEST(BatteryTask, PartnerLevelFollowsTheCommandsCarried) {
    TaskFacts f;
    f.facts->partnerExisting = true;
    GetBatteryInfoTask task(f.facts);
    task.genCmd();
    ASSERT_EQ(2u, task.getCmds().size());
    answerCommand(task, 0, answer(race::kTypeIndication, race::kIdGetBattery, {0x00, 0x00, 70}));
    answerCommand(task, 1, answer(race::kTypeIndication, race::kIdGetBattery, {0x00, 0x01, 60}));
    f.facts->partnerExisting = false;
    const auto r = task.getResult();
    EXPECT_EQ(70, r->value1);
    EXPECT_EQ(60, r->value2);

    GetBatteryInfoTask single(f.facts);  // no partner when it starts, one appears later
    single.genCmd();
    ASSERT_EQ(1u, single.getCmds().size());
    answerCommand(single, 0, answer(race::kTypeIndication, race::kIdGetBattery, {0x00, 0x00, 55}));
    f.facts->partnerExisting = true;
    const auto r2 = single.getResult();
    EXPECT_EQ(55, r2->value1);
    EXPECT_EQ(0, r2->value2);
}

}  // namespace
