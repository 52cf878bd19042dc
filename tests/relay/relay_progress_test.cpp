#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "fota/fota_settings.h"
#include "fota/single_fota_tasks.h"
#include "race/race_test_helpers.h"
#include "race/result_code.h"
#include "relay/dual_fota_tasks.h"
#include "relay/zorvel_relay_fota_control.h"

namespace {

std::vector<int> gProgress;

void onUpdate(int32_t status, int32_t code, const char* text) {
    if (code == MsgId::FOTA_PROGRESS && status == StatusCode::STATUS_NOTIFY)
        gProgress.push_back(std::atoi(text));
}

struct Range {
    int first = -1;
    int last = -1;
    bool operator==(const Range& o) const { return first == o.first && last == o.last; }
};

std::ostream& operator<<(std::ostream& os, const Range& r) {
    return os << r.first << "-" << r.last;
}

// The figures of one stage, from its first answer's report (nothing sent yet counted) to its
// last; {-1, -1} when the stage reports nothing.
Range runStage(ZorvelRelayFotaControl& control, const TaskPtr& task, int32_t commands) {
    gProgress.clear();
    for (int32_t sent = 0; sent <= commands; ++sent)
        control.updateProgress(0, task, sent, commands);
    if (gProgress.empty()) return {};
    for (size_t i = 1; i < gProgress.size(); ++i) EXPECT_GE(gProgress[i], gProgress[i - 1]);
    return {gProgress.front(), gProgress.back()};
}

TEST(RelayProgressTest, StagesFollowEachOtherWithoutFallingBack) {
    struct Case {
        uint32_t erase, agent, partner;
        Range eraseRange, agentRange, partnerRange;
    } cases[] = {
        // The partner's stage starts where the agent's ended, not back at the agent's share.
        {30, 35, 35, {0, 30}, {30, 64}, {65, 99}},
        // Twenty erase commands or fewer report nothing and take no share.
        {20, 35, 35, {}, {0, 49}, {50, 99}},
        {0, 35, 35, {}, {0, 49}, {50, 99}},
        {21, 35, 35, {0, 23}, {23, 60}, {61, 99}},
        {40, 10, 50, {0, 40}, {40, 49}, {50, 99}},
    };
    racetest::FotaSettingsGuard guard;
    FotaSettings& fs = fotaSettings();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "E=" << c.erase << " Pa=" << c.agent << " Pp=" << c.partner);
        auto control = std::make_shared<ZorvelRelayFotaControl>(nullptr);
        control->setUpdateResultCallback(&onUpdate);
        fs.eraseCommandCount = 0;
        fs.agentProgramTotal = c.agent;
        fs.partnerProgramTotal = c.partner;

        const Range erase =
            c.erase ? runStage(*control, std::make_shared<DualDiffFlashPartitionEraseStorageTask>(),
                               static_cast<int32_t>(c.erase))
                    : Range{};
        EXPECT_EQ(erase, c.eraseRange);
        EXPECT_EQ(runStage(*control, std::make_shared<AgentProgramDiffFotaStorageTask>(),
                           static_cast<int32_t>(c.agent)),
                  c.agentRange);
        EXPECT_EQ(runStage(*control, std::make_shared<PartnerProgramDiffFotaStorageTask>(),
                           static_cast<int32_t>(c.partner)),
                  c.partnerRange);
        EXPECT_EQ(runStage(*control, std::make_shared<CheckIntegrityTask>(1), 1), (Range{99, 100}));
        // Other tasks of the chain report no progress.
        EXPECT_EQ(runStage(*control, std::make_shared<DualWriteStateTask>(0x0201), 1), Range{});
    }
}

}  // namespace
