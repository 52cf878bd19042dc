#include "relay/dual_fota_tasks.h"

#include <algorithm>
#include <atomic>

#include "api/fota_settings.h"
#include "fota/fota_tables.h"
#include "libLinker/log/log_format.h"
#include "race/device_query_commands.h"
#include "race/dual_fota_commands.h"
#include "race/fota_storage_commands.h"
#include "race/race_wire.h"
#include "sdk/result_code.h"

using zorvel::hexAddress;
using zorvel::kRoleAgent;
using zorvel::kRolePartner;

namespace {

constexpr const char* kEraseStatusInfix = "_GET_PARTITION_ERASE_STATUS_";
constexpr const char* kShaLastInfix = "_RaceGetStoragePartitionSHA256_2_";
constexpr const char* kShaBlockInfix = "_RaceGetStoragePartitionSHA256_1_";
constexpr const char* kProgramInfix = "_STORAGE_PAGE_PROGRAM_";

// The FotaSettings fields of one earbud. Any role other than the agent's is the partner's.
PageList& pageListOf(uint8_t role) {
    FotaSettings& fs = fotaSettings();
    return role == kRoleAgent ? fs.agentPageList : fs.partnerPageList;
}
const std::string& imagePathOf(uint8_t role) {
    FotaSettings& fs = fotaSettings();
    return role == kRoleAgent ? fs.agentBinPath : fs.partnerBinPath;
}
uint32_t partitionStartOf(uint8_t role) {
    FotaSettings& fs = fotaSettings();
    return role == kRoleAgent ? fs.agentPartitionAddress.load() : fs.partnerPartitionAddress.load();
}
uint8_t storageTypeOf(uint8_t role) {
    FotaSettings& fs = fotaSettings();
    return role == kRoleAgent ? fs.agentStorageType.load() : fs.partnerStorageType.load();
}
std::atomic<uint32_t>& erasedTotalOf(uint8_t role) {
    FotaSettings& fs = fotaSettings();
    return role == kRoleAgent ? fs.agentErasedTotal : fs.partnerErasedTotal;
}

uint32_t recipientMode() { return static_cast<uint32_t>(fotaSettings().recipientMode.load()); }

bool startsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// An image without pages holds nothing: it neither blocks a skip nor has a page 0 to test.
bool firstPageErased(const PageList& pages) {
    return pages.empty() || pages.front().second.mIsErased;
}

std::shared_ptr<RaceGetAgentClientVersion> versionCommand() {
    auto cmd = makeRaceGetAgentClientVersion();
    cmd->mName = "READ_FW_VERSION";
    cmd->mRecipient = 0;
    cmd->mCmdRecipient = recipientMode();
    cmd->mChannelFlag = 0x00;
    cmd->buildPayload();
    return cmd;
}

std::shared_ptr<DualRaceQueryState> stateCommand(uint8_t channelFlag) {
    auto cmd = makeDualRaceQueryState();
    cmd->mName = "QUERY_FOTA_STATE";
    cmd->mCmdRecipient = recipientMode();
    cmd->mChannelFlag = channelFlag;
    cmd->buildPayload();
    return cmd;
}

// Stores both states of the task's state answer in FotaSettings (unchanged without one).
void storeDualStates(const ZorvelBaseTask& task) {
    uint32_t agent = 0;
    uint32_t partner = 0;
    if (zorvel::dualStatesFromResult(task.resultFor("QUERY_FOTA_STATE"), agent, partner)) {
        fotaSettings().agentFotaState = agent;
        fotaSettings().partnerFotaState = partner;
    }
}

// The result of the information queries: code 10003 with the agent's version as text.
std::shared_ptr<Result> dualInfoResult(const ZorvelBaseTask& task, int32_t code) {
    auto result = std::make_shared<Result>();
    result->code = code;
    if (auto version = task.resultFor("READ_FW_VERSION")) {
        const std::string text(version->mBytes.begin(), version->mBytes.end());
        setResultText(*result, "%s", text.c_str());
    }
    return result;
}

// One program command per chunk group of the role's pages that differ.
void appendProgramCommands(ZorvelBaseTask& task, uint8_t role, uint32_t chunkSize,
                           uint32_t cmdRecipient) {
    FotaSettings& fs = fotaSettings();
    std::vector<ChunkGroup> groups =
        buildProgramChunks(pageListOf(role), chunkSize, fs.pagesPerProgram.load(), task.mName);
    const uint8_t storageType = storageTypeOf(role);
    task.mCmdList.reserve(groups.size());
    for (auto& group : groups) {
        if (group.empty()) continue;
        auto cmd = std::make_shared<RaceStoragePageProgram>();
        cmd->mName = zorvel::roleText(role) + kProgramInfix + hexAddress(group.front().mAddress);
        cmd->mStorageType = storageType;
        cmd->mFirstChunkAddr = group.front().mAddress;
        cmd->mChannelFlag = race::kChannelFlagFota;
        cmd->mCmdRecipient = cmdRecipient;
        cmd->mChunks = std::move(group);
        cmd->buildPayload();
        // Only the framed packet is sent and resent; the chunk copies would double the memory
        // an image takes while it is programmed.
        cmd->mChunks.clear();
        cmd->mChunks.shrink_to_fit();
        task.mCmdList.push_back(cmd);
    }
}

}  // namespace

namespace zorvel {

std::string roleText(uint8_t role) {
    switch (role) {
        case kRoleAgent:
            return "AGENT";
        case kRolePartner:
            return "CLIENT";
        default:
            return "UNKNOWN";
    }
}

uint32_t partnerRelayRecipient(int32_t recipientMode) {
    return recipientMode == static_cast<int32_t>(RecipientMode::LOCAL)
               ? RecipientMode::LOCAL_RELAY
               : RecipientMode::DONGLE_RELAY;
}

bool dualStatesFromResult(const std::shared_ptr<RaceBaseResult>& result, uint32_t& agentState,
                          uint32_t& partnerState) {
    if (!result || result->mBytes.size() < 4) return false;
    agentState = race::le16(result->mBytes.data());
    partnerState = race::le16(result->mBytes.data() + 2);
    return true;
}

}  // namespace zorvel

// ---------------------------------------------------------------------------------------------

DualQueryFwVersionTask::DualQueryFwVersionTask() : ZorvelBaseTask(TaskType::READ_FW_VERSION) {
    mName = "DualQueryFwVersionTask";
    mPriority = 2;
}

void DualQueryFwVersionTask::genCmd() { mCmdList.push_back(versionCommand()); }

std::shared_ptr<Result> DualQueryFwVersionTask::getResult() {
    return dualInfoResult(*this, MsgId::FW_VERSION);
}

// ---------------------------------------------------------------------------------------------

DualQueryFotaInfoTask::DualQueryFotaInfoTask(std::function<void()> callback)
    : ZorvelBaseTask(TaskType::QUERY_DUAL_FOTA_INFO), mCallback(std::move(callback)) {
    mName = "DualQueryFotaInfoTask";
    mPriority = 2;
}

void DualQueryFotaInfoTask::genCmd() {
    auto battery = makeRaceGetBattery();
    battery->mName = "GET_BATTERY";
    battery->mRecipient = 0;
    battery->mCmdRecipient = recipientMode();
    battery->mChannelFlag = 0x00;
    battery->buildPayload();
    mCmdList.push_back(battery);
    mCmdList.push_back(versionCommand());
    mCmdList.push_back(stateCommand(0x00));
}

std::shared_ptr<Result> DualQueryFotaInfoTask::getResult() {
    auto result = dualInfoResult(*this, MsgId::DUAL_INFO);
    storeDualStates(*this);
    if (mCallback) mCallback();
    return result;
}

// ---------------------------------------------------------------------------------------------

DualQueryReconnectInfoTask::DualQueryReconnectInfoTask(std::function<void()> callback)
    : ZorvelBaseTask(TaskType::QUERY_DUAL_FOTA_INFO), mCallback(std::move(callback)) {
    mName = "DualQueryReconnectInfoTask";
    mPriority = 2;
}

void DualQueryReconnectInfoTask::genCmd() {
    mCmdList.push_back(versionCommand());
    mCmdList.push_back(stateCommand(0x00));
}

std::shared_ptr<Result> DualQueryReconnectInfoTask::getResult() {
    auto result = dualInfoResult(*this, MsgId::DUAL_INFO);
    storeDualStates(*this);
    if (mCallback) mCallback();
    return result;
}

// ---------------------------------------------------------------------------------------------

DualQueryStateTask::DualQueryStateTask(std::function<void()> callback)
    : ZorvelBaseTask(TaskType::QUERY_STATE_TASK), mCallback(std::move(callback)) {
    mName = "DualQueryStateTask";
    mPriority = 2;
}

void DualQueryStateTask::genCmd() { mCmdList.push_back(stateCommand(race::kChannelFlagFota)); }

std::shared_ptr<Result> DualQueryStateTask::getResult() {
    storeDualStates(*this);
    if (mCallback) {
        mCallback();
    } else {
        log("DualQueryStateTask without callback");
    }
    return newResult(-1);
}

// ---------------------------------------------------------------------------------------------

DualQueryFotaStartInfoTask::DualQueryFotaStartInfoTask()
    : ZorvelBaseTask(TaskType::QUERY_FOTA_START_INFO) {
    mName = "DualQueryFotaStartInfoTask";
    mPriority = 2;
}

void DualQueryFotaStartInfoTask::genCmd() {
    auto inquiry = std::make_shared<DualRaceFotaInquiry>();
    inquiry->mName = "INQUIRY_FOTA";
    inquiry->mCmdRecipient = recipientMode();
    inquiry->mChannelFlag = 0x00;
    inquiry->buildPayload();
    mCmdList.push_back(inquiry);

    // A non-zero recipient makes the start address agent and partner (payload byte 0x03).
    auto start = std::make_shared<RaceFotaStart>();
    start->mName = "START_FOTA";
    start->mRecipient = 1;
    start->mCmdRecipient = recipientMode();
    start->mChannelFlag = race::kChannelFlagFota;
    start->buildPayload();
    mCmdList.push_back(start);
}

std::shared_ptr<Result> DualQueryFotaStartInfoTask::getResult() { return newResult(-1); }

// ---------------------------------------------------------------------------------------------

DualGetPartitionErasedStatusTask::DualGetPartitionErasedStatusTask()
    : ZorvelBaseTask(TaskType::GET_PARTITION_ERASE_STATUS) {
    mName = "DualGetPartitionErasedStatusTask";
    mPriority = 2;
}

void DualGetPartitionErasedStatusTask::genCmd() {
    FotaSettings& fs = fotaSettings();
    uint32_t rangeLength = fs.eraseQueryLength.load();
    if (rangeLength == 0) rangeLength = 0x80000;

    for (uint8_t role : {kRoleAgent, kRolePartner}) {
        erasedTotalOf(role) = 0;
        const uint32_t start = partitionStartOf(role);
        const size_t pages =
            loadImagePages(imagePathOf(role), start, pageListOf(role),
                           role == kRoleAgent ? ImageRole::Agent : ImageRole::Partner, mName);
        const uint64_t size = static_cast<uint64_t>(pages) * kFlashPageSize;
        const uint64_t fullRanges = size / rangeLength;
        const uint32_t rest = static_cast<uint32_t>(size % rangeLength);
        const uint8_t storageType = storageTypeOf(role);

        uint32_t address = start;
        auto query = [&](uint32_t length) {
            auto cmd = std::make_shared<RaceStorageGetPartitionErasedStatus>();
            cmd->mName = zorvel::roleText(role) + kEraseStatusInfix + hexAddress(address);
            cmd->mRole = role;
            cmd->mStorageType = storageType;
            cmd->mAddress = address;
            cmd->mQueryLength = length;
            cmd->mChannelFlag = race::kChannelFlagFota;
            cmd->mCmdRecipient = recipientMode();
            cmd->buildPayload();
            mCmdList.push_back(cmd);
            address += length;
        };
        for (uint64_t i = 0; i < fullRanges; ++i) query(rangeLength);
        if (rest != 0) query(rest);
    }
}

std::shared_ptr<Result> DualGetPartitionErasedStatusTask::getResult() {
    FotaSettings& fs = fotaSettings();
    // Each role's bitmaps are joined in the order its ranges were queried (ascending addresses).
    // The names carry little-endian hex addresses, whose text order is not address order once
    // a range crosses a 16 MiB boundary, so the result map's own order is not used.
    std::vector<uint8_t> agentBitmap;
    std::vector<uint8_t> partnerBitmap;
    for (const auto& packet : mCmdList) {
        auto cmd = std::dynamic_pointer_cast<RaceStorageGetPartitionErasedStatus>(packet);
        if (!cmd) continue;
        auto r = resultFor(cmd->mName);
        if (!r) continue;
        std::vector<uint8_t>& bitmap = cmd->mRole == kRoleAgent ? agentBitmap : partnerBitmap;
        bitmap.insert(bitmap.end(), r->mBytes.begin(), r->mBytes.end());
    }

    // A bit total beyond a page list marks nothing past its end; pages without a bit count as
    // not erased.
    PageList& agentPages = fs.agentPageList;
    PageList& partnerPages = fs.partnerPageList;
    mAgentErasedCount = applyEraseBitmap(agentPages, agentBitmap, fs.agentErasedTotal.load(), mName,
                                         zorvel::roleText(kRoleAgent) + " erase bit ");
    mPartnerErasedCount =
        applyEraseBitmap(partnerPages, partnerBitmap, fs.partnerErasedTotal.load(), mName,
                         zorvel::roleText(kRolePartner) + " erase bit ");

    if (mAgentErasedCount == agentPages.size() && mPartnerErasedCount == partnerPages.size()) {
        mSkipType = SkipType::CompareErase_stages;
    } else if (firstPageErased(agentPages) && firstPageErased(partnerPages)) {
        mSkipType = SkipType::Compare_stages;
    }
    return newResult(-1);
}

// ---------------------------------------------------------------------------------------------

DualComparePartitionStorageTask::DualComparePartitionStorageTask()
    : ZorvelBaseTask(TaskType::COMPARE_PARTITION_STORAGE) {
    mName = "DualComparePartitionStorageTask";
    mPriority = 2;
}

int32_t DualComparePartitionStorageTask::combineSkipTypes(int32_t agentSkip, int32_t partnerSkip) {
    if (agentSkip == SkipType::All_stages) {
        switch (partnerSkip) {
            case SkipType::All_stages:
                return SkipType::All_stages;
            case SkipType::Erase_stages:
                return SkipType::Client_Erase_stages;
            default:
                return SkipType::Agent_Program_stages;
        }
    }
    if (agentSkip == SkipType::Erase_stages) {
        if (partnerSkip == SkipType::All_stages || partnerSkip == SkipType::Erase_stages)
            return SkipType::Erase_stages;
        return SkipType::Sinlge_StateUpdate_stages;
    }
    return SkipType::SkipNone;
}

void DualComparePartitionStorageTask::genCmd() {
    queryRole(kRoleAgent);
    queryRole(kRolePartner);
}

void DualComparePartitionStorageTask::queryRole(uint8_t role) {
    RoleCompare& rc = mRoles[role];
    const PageList& pages = pageListOf(role);
    rc.pageCount = pages.size();
    if (pages.empty()) return;
    if (pages.front().second.mIsErased) {
        rc.firstPageErased = true;
        return;
    }

    BlockPlan plan = buildBlocks(pages);
    log("theLastNotErasedIndex: " + std::to_string(plan.lastWrittenIndex));
    log("target role: " + zorvel::roleText(role));
    if (plan.lastWrittenIndex < 0) return;

    rc.queried = true;
    rc.lastWrittenIndex = plan.lastWrittenIndex;
    rc.lastWrittenAddress = plan.lastWritten.mAddress;
    rc.lastWrittenSha = plan.lastWritten.mSha256;

    const std::string text = zorvel::roleText(role);
    const uint8_t storageType = storageTypeOf(role);
    auto query = [&](const std::string& name, uint32_t address, uint32_t length) {
        auto cmd = std::make_shared<RaceGetStoragePartitionSHA256>();
        cmd->mName = name;
        cmd->mRole = role;
        cmd->mStorageType = storageType;
        cmd->mAddress = address;
        cmd->mQueryLength = length;
        cmd->mChannelFlag = race::kChannelFlagFota;
        cmd->mCmdRecipient = recipientMode();
        cmd->buildPayload();
        mCmdList.push_back(cmd);
    };
    query(text + kShaLastInfix + hexAddress(rc.lastWrittenAddress), rc.lastWrittenAddress,
          plan.lastWritten.mLength);

    size_t covered = 0;
    for (auto& block : plan.blocks) {
        covered += block.mPageIndices.size();
        const uint32_t address = block.mAddress;
        const uint32_t length = block.mLength;
        rc.blocks.emplace(address, std::move(block));
        query(text + kShaBlockInfix + hexAddress(address), address, length);
    }
    rc.blocksCoverAll = covered == static_cast<size_t>(rc.lastWrittenIndex);
}

int32_t DualComparePartitionStorageTask::evaluateRole(uint8_t role) {
    const RoleCompare& rc = mRoles[role];
    PageList& pages = pageListOf(role);
    // An image without pages has nothing to erase or program.
    if (rc.pageCount == 0) return SkipType::All_stages;
    // The page list must still be the one the queries were built from.
    if (pages.size() != rc.pageCount) return SkipType::SkipNone;
    if (rc.firstPageErased) {
        // Nothing was compared. Only a partition erased throughout may skip the erase stage:
        // a written page behind an erased first one holds unverified data that must be erased
        // before it is programmed.
        const bool anyWritten = std::any_of(pages.begin(), pages.end(),
                                            [](const auto& e) { return !e.second.mIsErased; });
        return anyWritten ? SkipType::SkipNone : SkipType::Erase_stages;
    }
    if (!rc.queried) return SkipType::SkipNone;

    const std::string text = zorvel::roleText(role);
    const std::string lastPrefix = text + kShaLastInfix;
    const std::string blockPrefix = text + kShaBlockInfix;
    std::map<uint32_t, std::array<uint8_t, 32>> lastDigests;
    std::map<uint32_t, std::array<uint8_t, 32>> blockDigests;
    for (const auto& entry : mResultMap) {
        auto digest = std::dynamic_pointer_cast<GetStoragePartitionSHA256Result>(entry.second);
        if (!digest) continue;
        if (startsWith(entry.first, lastPrefix)) {
            lastDigests[digest->mAddress] = digest->mDigest;
        } else if (startsWith(entry.first, blockPrefix)) {
            blockDigests[digest->mAddress] = digest->mDigest;
        }
    }

    log("compare Sha 2 mk: " + hexAddress(rc.lastWrittenAddress));
    bool lastMatched = false;
    auto last = lastDigests.find(rc.lastWrittenAddress);
    if (last != lastDigests.end() && last->second == rc.lastWrittenSha) {
        log("mTargetSHA256_2_pd_" + hexAddress(rc.lastWrittenAddress) + " mIsDiff=false");
        pages[static_cast<size_t>(rc.lastWrittenIndex)].second.mIsDiff = false;
        lastMatched = true;
    } else {
        log("mTargetSHA256_2_pd_" + hexAddress(rc.lastWrittenAddress) + " mIsDiff=true");
    }

    if (lastMatched && rc.blocks.empty() && rc.blocksCoverAll) return SkipType::Erase_stages;

    bool blockDiffered = false;
    for (const auto& [address, block] : rc.blocks) {
        log("compare Sha 1 mk: " + hexAddress(address));
        auto it = blockDigests.find(address);
        if (it != blockDigests.end() && it->second == block.mSha256) {
            for (size_t index : block.mPageIndices) {
                if (index >= pages.size()) continue;
                pages[index].second.mIsDiff = false;
                log("mTargetSHA256_1_pds_" + hexAddress(pages[index].second.mAddress) +
                    " mIsDiff=false");
            }
        } else {
            log("mTargetSHA256_1_pds_" + hexAddress(address) + " mIsDiff=true");
            blockDiffered = true;
        }
    }
    // Pages the blocks did not reach were not verified, so no stage may be dropped for them.
    if (blockDiffered || !lastMatched || !rc.blocksCoverAll) return SkipType::SkipNone;
    return rc.lastWrittenIndex + 1 == static_cast<int64_t>(rc.pageCount) ? SkipType::All_stages
                                                                         : SkipType::Erase_stages;
}

std::shared_ptr<Result> DualComparePartitionStorageTask::getResult() {
    const int32_t agentSkip = evaluateRole(kRoleAgent);
    const int32_t partnerSkip = evaluateRole(kRolePartner);
    log("agentSkipType: " + skipTypeText(agentSkip));
    log("clientSkipType: " + skipTypeText(partnerSkip));
    fotaSettings().partnerSkipType = static_cast<uint32_t>(partnerSkip);

    mSkipType = combineSkipTypes(agentSkip, partnerSkip);
    if (partnerSkip == SkipType::All_stages) {
        log("client SKIP All_stages, mProgressRoleIndex =  " + zorvel::roleText(kRolePartner));
    }
    log("SKIP_TYPE: " + skipTypeText(mSkipType));
    return newResult(-1);
}

// ---------------------------------------------------------------------------------------------

DualWriteStateTask::DualWriteStateTask(uint16_t state)
    : ZorvelBaseTask(TaskType::WRITE_STATE_TASK), mState(state) {
    mName = "DualWriteStateTask";
    mPriority = 2;
}

void DualWriteStateTask::genCmd() {
    auto cmd = std::make_shared<DualRaceWriteState>();
    cmd->mName = "WRITE_STATE";
    cmd->mState = mState;
    cmd->mChannelFlag = race::kChannelFlagFota;
    cmd->mCmdRecipient = recipientMode();
    cmd->buildPayload();
    mCmdList.push_back(cmd);
}

std::shared_ptr<Result> DualWriteStateTask::getResult() { return newResult(-1); }

// ---------------------------------------------------------------------------------------------

DualStartTransactionTask::DualStartTransactionTask()
    : ZorvelBaseTask(TaskType::START_TRANSACTION_TASK) {
    mName = "DualStartTransactionTask";
    mPriority = 2;
}

void DualStartTransactionTask::genCmd() {
    auto cmd = std::make_shared<DualRaceStartTransaction>();
    cmd->mName = "START_TRANSACTION";
    cmd->mChannelFlag = race::kChannelFlagFota;
    cmd->mCmdRecipient = recipientMode();
    cmd->buildPayload();
    mCmdList.push_back(cmd);
}

std::shared_ptr<Result> DualStartTransactionTask::getResult() { return newResult(-1); }

// ---------------------------------------------------------------------------------------------

DualDiffFlashPartitionEraseStorageTask::DualDiffFlashPartitionEraseStorageTask()
    : ZorvelBaseTask(TaskType::ERASE_DIFF_STORAGE_TASK) {
    mName = "DualDiffFlashPartitionEraseStorageTask";
    mPriority = 2;
}

void DualDiffFlashPartitionEraseStorageTask::genCmd() {
    FotaSettings& fs = fotaSettings();
    const PageList& agent = fs.agentPageList;
    const PageList& partner = fs.partnerPageList;
    const uint8_t agentType = fs.agentStorageType.load();
    const uint8_t partnerType = fs.partnerStorageType.load();

    // The page of a list at step i that must be erased, or (0, 0); a list that has ended
    // contributes nothing.
    auto eraseRange = [](const PageList& pages, size_t i, uint32_t& address, uint32_t& length) {
        address = 0;
        length = 0;
        if (i >= pages.size()) return;
        const PartitionData& page = pages[i].second;
        if (!page.mIsDiff || page.mIsErased) return;
        address = page.mAddress;
        length = kFlashPageSize;
    };

    const size_t steps = std::max(agent.size(), partner.size());
    for (size_t i = 0; i < steps; ++i) {
        uint32_t agentAddr = 0, agentLength = 0, partnerAddr = 0, partnerLength = 0;
        eraseRange(agent, i, agentAddr, agentLength);
        eraseRange(partner, i, partnerAddr, partnerLength);
        if (agentLength == 0 && partnerLength == 0) continue;

        auto cmd = std::make_shared<DualRaceDiffFlashPartitionErase>();
        cmd->mName =
            "PARTITION_ERASE_STORAGE_" + hexAddress(agentAddr) + "_" + hexAddress(partnerAddr);
        cmd->mAgentStorageType = agentType;
        cmd->mAgentEraseAddr = agentAddr;
        cmd->mAgentEraseLength = agentLength;
        cmd->mPartnerStorageType = partnerType;
        cmd->mPartnerEraseAddr = partnerAddr;
        cmd->mPartnerEraseLength = partnerLength;
        cmd->mChannelFlag = race::kChannelFlagFota;
        cmd->mCmdRecipient = recipientMode();
        cmd->mTimeoutMs = 9000;
        cmd->buildPayload();
        mCmdList.push_back(cmd);
    }
}

std::shared_ptr<Result> DualDiffFlashPartitionEraseStorageTask::getResult() {
    return newResult(-1);
}

// ---------------------------------------------------------------------------------------------

AgentProgramDiffFotaStorageTask::AgentProgramDiffFotaStorageTask()
    : ZorvelBaseTask(TaskType::PROGRAM_DIFF_STORAGE_TASK) {
    mName = "AgentProgramDiffFotaStorageTask";
    mPriority = 2;
}

void AgentProgramDiffFotaStorageTask::genCmd() {
    appendProgramCommands(*this, kRoleAgent, mChunkSize, recipientMode());
}

std::shared_ptr<Result> AgentProgramDiffFotaStorageTask::getResult() { return newResult(-1); }

PartnerProgramDiffFotaStorageTask::PartnerProgramDiffFotaStorageTask()
    : ZorvelBaseTask(TaskType::PROGRAM_DIFF_STORAGE_TASK) {
    mName = "PartnerProgramDiffFotaStorageTask";
    mPriority = 2;
}

void PartnerProgramDiffFotaStorageTask::genCmd() {
    appendProgramCommands(*this, kRolePartner, mChunkSize,
                          zorvel::partnerRelayRecipient(fotaSettings().recipientMode.load()));
}

std::shared_ptr<Result> PartnerProgramDiffFotaStorageTask::getResult() { return newResult(-1); }

// ---------------------------------------------------------------------------------------------

DualCommitTask::DualCommitTask(std::function<void()> callback)
    : ZorvelBaseTask(TaskType::COMMIT_TASK), mCallback(std::move(callback)) {
    mName = "DualCommitTask";
}

void DualCommitTask::genCmd() {
    auto cmd = std::make_shared<DualRaceCommit>();
    cmd->mName = "COMMIT";
    cmd->mChannelFlag = race::kChannelFlagFota;
    cmd->mCmdRecipient = recipientMode();
    cmd->buildPayload();
    mCmdList.push_back(cmd);
}

std::shared_ptr<Result> DualCommitTask::getResult() {
    auto result = newResult(MsgId::COMMIT);
    if (mCallback) {
        mCallback();
    } else {
        log("DualCommitTask without callback");
    }
    return result;
}
