#include "task/device_info_tasks.h"

#include <optional>
#include <utility>

#include "ZorvelHidCoreLibCodes.h"
#include "fota/fota_settings.h"
#include "libLinker/log/log_enqueue_holder.h"
#include "libLinker/log/log_format.h"
#include "race/device_query_commands.h"
#include "race/race_wire.h"
#include "race/result_code.h"

namespace {

// Result names under which the tasks find their command's answer (the commands' mName).
const char* const kFactoryResetCmd = "ApplyFactoryReset";
const char* const kProductCategoryCmd = "GetProductCategory";
const char* const kDeviceTypeCmd = "GetDeviceTypeCmd";
const char* const kDestinationsCmd = "GET_TWS_CONNECT_STATUS";
const char* const kAgentChannelCmd = "GetAgentChannelCmd";

// One row ties a full product name to the two values that applyProductCategory stores together.
struct CategoryRow {
    const char* name;
    int32_t category;
    int32_t dfuMode;
};
// Exact names, in this order; "KT4410" is decided by the connected device type.
const CategoryRow kCategories[] = {
    {"KT4420", 1, 0},           {"KT4410_LEA_DONGLE", 2, 0}, {"KT4410_DUAL_DONGLE", 3, 1},
    {"KT4420_dual_chip", 4, 0}, {"KT4410_dual_chip", 5, 0},
};
// Used for a name that matches no row. The empty name is one of these, so a query without an
// answer ends as category 6 with dfuMode 1.
constexpr int32_t kUnknownCategory = 6;
constexpr int32_t kUnknownDfuMode = 1;

// A null result and a result without bytes both come back as an empty list, so callers need only
// one test.
std::vector<uint8_t> storedBytes(const ZorvelBaseTask& task, const char* name) {
    auto result = task.resultFor(name);
    return result ? result->mBytes : std::vector<uint8_t>{};
}

// The destination list's partner check, shared by the TWS status and partner-existence tasks.
std::shared_ptr<Result> partnerResult(const ZorvelBaseTask& task, DeviceFacts& facts,
                                      std::optional<uint8_t> wanted) {
    auto result = std::make_shared<Result>();
    result->code = MsgId::TWS_CONNECT_STATUS;
    const bool found =
        wanted && findRelayDestination(facts, storedBytes(task, kDestinationsCmd), *wanted);
    task.mLogHolder->log(task.mName, "_isPartnerExisting=" + std::to_string(found ? 1 : 0));
    facts.partnerExisting = found;
    result->value1 = found ? 1 : 0;
    return result;
}

// The name has to be kDestinationsCmd, because partnerResult looks for the answer under it. The
// fields are set before buildPayload, as in every genCmd here; a field set afterwards could be
// missing from the packet.
std::shared_ptr<GetAvaDstCmd> destinationsCmd(uint32_t recipient) {
    auto cmd = makeGetAvaDstCmd();
    cmd->mName = kDestinationsCmd;
    cmd->mCmdRecipient = recipient;
    cmd->buildPayload();
    return cmd;
}

}  // namespace

uint32_t queryRecipientMode(const DeviceFacts& facts) {
    return facts.connectedDeviceType == 0 ? RecipientMode::LOCAL : RecipientMode::DONGLE;
}

void applyProductCategory(DeviceFacts& facts, const std::string& productName,
                          int32_t connectedDeviceType) {
    FotaSettings& fs = fotaSettings();
    if (productName == "KT4410") {
        if (connectedDeviceType == 0) {
            facts.productCategory = 1;
            fs.dfuMode = 0;
        } else if (connectedDeviceType == 2) {
            facts.productCategory = 0;
            fs.dfuMode = 1;
        }
        return;
    }
    for (const CategoryRow& row : kCategories) {
        if (productName == row.name) {
            facts.productCategory = row.category;
            fs.dfuMode = row.dfuMode;
            return;
        }
    }
    facts.productCategory = kUnknownCategory;
    fs.dfuMode = kUnknownDfuMode;
}

bool findRelayDestination(DeviceFacts& facts, const std::vector<uint8_t>& list,
                          uint8_t wantedType) {
    for (size_t i = 0; i + 1 < list.size(); i += 2) {
        if (list[i] == wantedType) {
            facts.relayDstType = list[i];
            facts.relayDstId = list[i + 1];
            return true;
        }
    }
    return false;
}

// --- ApplyFactoryResetTask --------------------------------------------------------------------

ApplyFactoryResetTask::ApplyFactoryResetTask(std::function<void()> callback)
    : ZorvelBaseTask(TaskType::APPLY_FACTORY_RESET_TASK, "ApplyFactoryResetTask"),
      mCallback(std::move(callback)) {}

void ApplyFactoryResetTask::genCmd() {
    auto cmd = std::make_shared<FactoryReset>();
    cmd->mName = kFactoryResetCmd;
    // Addressed to LOCAL whatever device type is connected, unlike the queries that ask
    // queryRecipientMode.
    cmd->mCmdRecipient = RecipientMode::LOCAL;
    cmd->mTimeoutMs = 4000;
    cmd->buildPayload();
    mCmdList.push_back(cmd);
}

std::shared_ptr<Result> ApplyFactoryResetTask::getResult() {
    auto result = newResult(MsgId::FACTORY_RESET);
    // The answer's bytes go to the log alone. The Result carries just the message id, and the
    // control sets its status afterwards.
    log("FactoryReset return code=" + zorvel::hexPrefixed(storedBytes(*this, kFactoryResetCmd)));
    // Runs on the receive thread before the control reports the result. Calling an empty
    // std::function would throw, hence the test.
    if (mCallback) mCallback();
    return result;
}

// --- GetProductCategoryTask -------------------------------------------------------------------

GetProductCategoryTask::GetProductCategoryTask(std::shared_ptr<DeviceFacts> facts,
                                               std::function<void()> callback)
    : ZorvelBaseTask(TaskType::GET_PRODUCT_CATEGORY, "GetProductCategoryTask"),
      mCallback(std::move(callback)),
      mFacts(std::move(facts)) {}

void GetProductCategoryTask::genCmd() {
    auto cmd = std::make_shared<RaceReadNV>();
    cmd->mName = kProductCategoryCmd;
    cmd->mNvKeyId = race::kNvKeyProductName;
    cmd->mMinRespLength = 11;
    cmd->mSkipStatusCheck = true;
    cmd->mCmdRecipient = RecipientMode::LOCAL;
    cmd->buildPayload();
    mCmdList.push_back(cmd);
}

std::shared_ptr<Result> GetProductCategoryTask::getResult() {
    auto result = newResult(MsgId::PRODUCT_CATEGORY);
    // Every byte is a character of the name, a zero byte included; a value of length 0 (no
    // stored result) is the empty name.
    const std::vector<uint8_t> value = storedBytes(*this, kProductCategoryCmd);
    const std::string name(value.begin(), value.end());
    log(ZORVEL_LOG_PRODUCT_CATEGORY + name);
    applyProductCategory(*mFacts, name, mFacts->connectedDeviceType);
    result->value1 = mFacts->productCategory;
    if (mCallback) mCallback();
    return result;
}

// --- GetDeviceTypeTask ------------------------------------------------------------------------

GetDeviceTypeTask::GetDeviceTypeTask(std::shared_ptr<DeviceFacts> facts)
    : ZorvelBaseTask(TaskType::GET_DEVICE_TYPE, "GetDeviceTypeTask"), mFacts(std::move(facts)) {}

void GetDeviceTypeTask::genCmd() {
    auto cmd = std::make_shared<GetDeviceTypeCmd>();
    cmd->mName = kDeviceTypeCmd;
    cmd->mCmdRecipient = queryRecipientMode(*mFacts);
    cmd->buildPayload();
    mCmdList.push_back(cmd);
}

std::shared_ptr<Result> GetDeviceTypeTask::getResult() {
    auto result = newResult(MsgId::DEVICE_TYPE);
    // A value of length 0 reads as type 0.
    const std::vector<uint8_t> value = storedBytes(*this, kDeviceTypeCmd);
    const int32_t type = !value.empty() && value[0] != 0 ? 1 : 0;
    mFacts->deviceType = type;
    result->value1 = type;
    return result;
}

// --- GetTwsConnectionStatusTask / CheckPartnerExistenceTask -----------------------------------

GetTwsConnectionStatusTask::GetTwsConnectionStatusTask(std::shared_ptr<DeviceFacts> facts)
    : ZorvelBaseTask(TaskType::GET_TWS_CONNECT_STATUS, "CheckPartnerExistenceTask"),
      mFacts(std::move(facts)) {}

void GetTwsConnectionStatusTask::genCmd() {
    mCmdList.push_back(destinationsCmd(queryRecipientMode(*mFacts)));
}

std::shared_ptr<Result> GetTwsConnectionStatusTask::getResult() {
    constexpr uint8_t kPartnerDestination = 5;
    return partnerResult(*this, *mFacts, kPartnerDestination);
}

CheckPartnerExistenceTask::CheckPartnerExistenceTask(std::shared_ptr<DeviceFacts> facts,
                                                     uint32_t recipientMode, std::string name)
    : ZorvelBaseTask(TaskType::GET_TWS_CONNECT_STATUS),
      mFacts(std::move(facts)),
      mRecipientMode(recipientMode) {
    mName = std::move(name);
}

void CheckPartnerExistenceTask::genCmd() { mCmdList.push_back(destinationsCmd(mRecipientMode)); }

std::shared_ptr<Result> CheckPartnerExistenceTask::getResult() {
    std::optional<uint8_t> wanted;
    switch (fotaSettings().recipientMode.load()) {
        case RecipientMode::LOCAL:
            wanted = 0;
            break;
        case RecipientMode::DONGLE:
            wanted = 5;
            break;
        default:
            break;
    }
    return partnerResult(*this, *mFacts, wanted);
}

// --- GetAgentChannelTask ----------------------------------------------------------------------

GetAgentChannelTask::GetAgentChannelTask(std::shared_ptr<DeviceFacts> facts)
    : ZorvelBaseTask(TaskType::GET_AGENT_CHANNEL, "GetAgentChannelTask"),
      mFacts(std::move(facts)) {}

void GetAgentChannelTask::genCmd() {
    auto cmd = std::make_shared<GetAgentChannelCmd>();
    cmd->mName = kAgentChannelCmd;
    cmd->mCmdRecipient = queryRecipientMode(*mFacts);
    cmd->buildPayload();
    mCmdList.push_back(cmd);
}

std::shared_ptr<Result> GetAgentChannelTask::getResult() {
    auto result = newResult(MsgId::AGENT_CHANNEL);
    const std::vector<uint8_t> value = storedBytes(*this, kAgentChannelCmd);
    const uint8_t channel = value.empty() ? 0 : value[0];
    mFacts->agentChannel = channel == 1;
    result->value1 = channel;
    return result;
}
