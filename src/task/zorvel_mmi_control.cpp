/*
 * Turns a battery or sidetone request into a task, queues it through the inherited addTask, and
 * turns the stored answers into a result. Each task works in two steps that share command names:
 * genCmd fills mCmdList with named commands, and getResult looks the answers up again under those
 * same names. Device facts are shared between the control and its tasks, and they decide the
 * recipient mode and whether the partner is asked.
 */
#include "task/zorvel_mmi_control.h"

#include <vector>

#include "libLinker/log/log_enqueue_holder.h"
#include "race/device_query_commands.h"
#include "race/result_code.h"
#include "task/api_type.h"
#include "task/device_info_tasks.h"

namespace {
const char* const kAgentBatteryCmd = "GetBatteryInfoCmd_Agent";
const char* const kPartnerBatteryCmd = "GetBatteryInfoCmd_Partner";
const char* const kSidetoneCmd = "GetSidetoneLevelCmd";
constexpr uint8_t kRoleAgent = 0;
constexpr uint8_t kRolePartner = 1;

// Gives a copy of the answer bytes, or an empty vector when nothing is stored under the name, so
// callers need only a size check and no null check.
std::vector<uint8_t> storedBytes(const ZorvelBaseTask& task, const char* name) {
    auto result = task.resultFor(name);
    return result ? result->mBytes : std::vector<uint8_t>{};
}
}  // namespace

ZorvelMmiControl::ZorvelMmiControl(std::shared_ptr<GeneralHost> host, ControlCollaborators with)
    : ZorvelCommonControl(std::move(host), std::move(with)) {
    mName = "ZorvelMmiControl";
    mKey = "MmiControlKey";
}

ZorvelMmiControl::~ZorvelMmiControl() = default;

// True means only that the type was recognised and its task handed to addTask; it says nothing
// about the task's outcome.
bool ZorvelMmiControl::execApi(int32_t apiType) {
    log("execApi");
    switch (apiType) {
        case ApiType::GET_BATTERY_INFO:
            doGetBatteryInfo();
            return true;
        case ApiType::GET_SIDETONE_LEVEL:
            doGetSidetoneLevel();
            return true;
        default:
            log("unknown Api");
            return false;
    }
}

void ZorvelMmiControl::doGetBatteryInfo() {
    log("doGetBatteryInfo-begin");
    log("gIsPartnerExisting = " + std::to_string(facts().partnerExisting ? 1 : 0));
    auto task = std::make_shared<GetBatteryInfoTask>(sharedFacts());
    task->mPriority = TxPriority::High;
    task->mReportResult = true;
    addTask(task);
    log("doGetBatteryInfo-end");
}

void ZorvelMmiControl::doGetSidetoneLevel() {
    log("doGetSidetoneLevel-begin");
    auto task = std::make_shared<GetSidetoneLevelTask>(sharedFacts());
    task->mPriority = TxPriority::High;
    task->mReportResult = true;
    addTask(task);
    log("doGetSidetoneLevel-end");
}

GetBatteryInfoTask::GetBatteryInfoTask(std::shared_ptr<DeviceFacts> facts)
    : ZorvelBaseTask(TaskType::GET_BATTERY_INFO, "GetBatteryInfoTask"), mFacts(std::move(facts)) {}

void GetBatteryInfoTask::genCmd() {
    const uint32_t recipient = queryRecipientMode(*mFacts);
    auto agent = makeGetBatteryInfoCmd(kRoleAgent);
    // Both battery commands come from the same factory, so distinct names keep the two answers
    // apart in getResult.
    agent->mName = kAgentBatteryCmd;
    agent->mCmdRecipient = recipient;
    agent->buildPayload();
    mCmdList.push_back(agent);
    // Kept in a field so that getResult looks for a partner answer under the same condition that
    // queued the command.
    mAskedPartner = mFacts->partnerExisting;
    if (mAskedPartner) {
        auto partner = makeGetBatteryInfoCmd(kRolePartner);
        partner->mName = kPartnerBatteryCmd;
        partner->mCmdRecipient = recipient;
        partner->buildPayload();
        mCmdList.push_back(partner);
    }
}

std::shared_ptr<Result> GetBatteryInfoTask::getResult() {
    auto result = newResult(MsgId::BATTERY_INFO);
    const std::vector<uint8_t> agent = storedBytes(*this, kAgentBatteryCmd);
    // Only the first byte counts: answers {80} and {75} give value1 80 and value2 75. A missing
    // answer leaves its value as newResult set it.
    if (!agent.empty()) result->value1 = agent[0];
    if (mAskedPartner) {
        const std::vector<uint8_t> partner = storedBytes(*this, kPartnerBatteryCmd);
        if (!partner.empty()) result->value2 = partner[0];
    }
    return result;
}

GetSidetoneLevelTask::GetSidetoneLevelTask(std::shared_ptr<DeviceFacts> facts)
    : ZorvelBaseTask(TaskType::GET_SIDETONE_LEVEL, "GetSidetoneLevelTask"),
      mFacts(std::move(facts)) {}

void GetSidetoneLevelTask::genCmd() {
    auto cmd = std::make_shared<GetSidetoneLevelCmd>();
    cmd->mName = kSidetoneCmd;
    cmd->mModuleId = 6;
    cmd->mMinRespLength = 11;
    cmd->mCmdRecipient = queryRecipientMode(*mFacts);
    cmd->buildPayload();
    mCmdList.push_back(cmd);
}

std::shared_ptr<Result> GetSidetoneLevelTask::getResult() {
    auto result = newResult(MsgId::SIDETONE_LEVEL);
    const std::vector<uint8_t> level = storedBytes(*this, kSidetoneCmd);
    // Low byte first: {0x2C, 0x01} gives 44 + 256 * 1 = 300. With fewer than two bytes value1 is
    // left untouched.
    if (level.size() >= 2) result->value1 = level[0] + 256 * level[1];
    return result;
}
