/*
 * Asks a device for single facts, such as a battery level or a stored value, or tells it to reset,
 * with one class per exchange. The constructors set the id and the limits that the base check
 * applies, and buildPayload() frames the request from the command's own field. A parser runs the
 * base check first, then reads its fields from mRespPacket through ByteReader; some also compare
 * an echoed key, role or module id with the one requested. Answers too short for a field end in
 * respHasBytes(), which records the error.
 */
#include "race/device_query_commands.h"

#include <string>

#include "race/byte_reader.h"
#include "race/race_context.h"
#include "race/race_wire.h"
#include "race/result_code.h"

namespace {

// The two NV reads share their request and answer: key, value length N, N value bytes.
std::vector<uint8_t> nvRequest(uint16_t key) {
    std::vector<uint8_t> payload;
    race::putLe16(payload, key);
    race::putLe16(payload, race::kNvReadLength);
    return payload;
}

// Answer after the check: 7–8 the key, 9–10 the value length N, from 11 the N value bytes.
bool parseNvAnswer(BaseRacePacket& cmd, uint16_t expectedKey) {
    // The reader points into cmd.mRespPacket without copying it, so that vector must not change
    // while the reader is in use.
    const ByteReader in(cmd.mRespPacket);
    const auto key = in.le16(7);
    const auto length = in.le16(9);
    // The key ends at index 8 and the length at index 10, so either one missing means fewer than
    // 11 bytes, and this call then returns false.
    if (!key || !length) return cmd.respHasBytes(11);
    if (*key != expectedKey) {
        cmd.log("check nv id fail!");
        return false;
    }
    // An empty value counts as success but adds no result, so callers must be ready for an empty
    // mResults.
    if (*length == 0) return true;
    const auto value = in.bytes(11, *length);
    // The value starts at index 11, so N = 4 needs 15 bytes. A frame that stops earlier is refused
    // rather than giving a partial value.
    if (!value) return cmd.respHasBytes(11 + size_t{*length});
    cmd.addResult(std::make_shared<RaceBaseResult>(*value));
    return true;
}

}  // namespace

// The minimum of 8 covers the status byte at index 6 and the channel byte right after it.
GetAgentChannelCmd::GetAgentChannelCmd() {
    mName = "GetAgentChannelCmd";
    mRaceCmdId = race::kIdGetAgentChannel;
    mRespType = race::kTypeResponse;
    mMinRespLength = 8;
}

void GetAgentChannelCmd::buildPayload() {
    mPayload.clear();
    genRawRacePacket();
}

bool GetAgentChannelCmd::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseRacePacket::respParser(packet)) return false;
    // The read stays bounds-checked because the base check can accept a factory-reset frame
    // without applying mMinRespLength.
    const auto channel = ByteReader(mRespPacket).u8(race::kStatusIndex + 1);
    if (!channel) return respHasBytes(race::kStatusIndex + 2);
    addResult(std::make_shared<RaceBaseResult>(std::vector<uint8_t>{*channel}));
    return true;
}

// The list begins where other answers carry their status, so the status check must stay off: it
// would take the first destination type for an error code. The minimum of 6 admits an answer with
// no pairs.
GetAvaDstCmd::GetAvaDstCmd() {
    mName = "GetAvaDstCmd";
    mRaceCmdId = race::kIdGetAvailableDst;
    mRespType = race::kTypeResponse;
    mTimeoutMs = 4000;
    mMinRespLength = 6;
    mSkipStatusCheck = true;
}

void GetAvaDstCmd::buildPayload() {
    mPayload.clear();
    genRawRacePacket();
}

bool GetAvaDstCmd::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseFotaRacePacket::respParser(packet)) return false;
    // An 11-byte frame leaves five bytes here; the last is dropped below and two pairs remain.
    std::vector<uint8_t> list = ByteReader(mRespPacket).tail(race::kStatusIndex);
    // Destinations come in (type, id) pairs; a lone trailing byte names nothing.
    if (list.size() % 2 != 0) {
        log("destination list has an odd byte, ignored");
        list.pop_back();
    }
    addResult(std::make_shared<RaceBaseResult>(std::move(list)));
    return true;
}

// Eleven bytes reach the end of the value length field, the last one parseNvAnswer() needs before
// it knows N.
GetDeviceTypeCmd::GetDeviceTypeCmd() {
    mName = "GetDeviceTypeCmd";
    mRaceCmdId = race::kIdReadNv;
    mRespType = race::kTypeResponse;
    mMinRespLength = 11;
}

void GetDeviceTypeCmd::buildPayload() {
    mPayload = nvRequest(race::kNvKeyDeviceType);
    genRawRacePacket();
}

bool GetDeviceTypeCmd::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseRacePacket::respParser(packet)) return false;
    return parseNvAnswer(*this, race::kNvKeyDeviceType);
}

// mNvKeyId must be set before buildPayload() and left alone until the answer is in, because the
// request and the comparison in respParser() both read it.
RaceReadNV::RaceReadNV() {
    mName = "RaceReadNV";
    mRaceCmdId = race::kIdReadNv;
    mRespType = race::kTypeResponse;
}

void RaceReadNV::buildPayload() {
    mPayload = nvRequest(mNvKeyId);
    genRawRacePacket();
}

bool RaceReadNV::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseRacePacket::respParser(packet)) return false;
    return parseNvAnswer(*this, mNvKeyId);
}

FactoryReset::FactoryReset() {
    mName = "FactoryReset";
    mRaceCmdId = race::kIdFactoryReset;
    mTimeoutMs = 4000;
}

void FactoryReset::buildPayload() {
    // The fixed frame does not carry this byte; it is kept for the record of the command.
    mPayload = {0x00};
    genRawRacePacket();
}

bool FactoryReset::respParser(const std::vector<uint8_t>& packet) {
    // The fixed answer is accepted by the query variant of the check only.
    if (!checkResponse(packet, false)) {
        // Replaces whatever more specific code the check recorded, so a failed check is reported
        // as a status error.
        mErrorCode = ResultCode::ERROR_STATUS;
        return false;
    }
    // The fixed answer is stored with nothing stripped from its front, so this offset counts from
    // the first received byte.
    const auto code = ByteReader(mRespPacket).bytes(race::kFactoryResetCodeOffset, 2);
    if (!code) return respHasBytes(race::kFactoryResetCodeOffset + 2);
    if (race::le16(code->data()) != race::kFactoryResetOk) {
        log("check FACTORY RESET return code fail!");
        return false;
    }
    addResult(std::make_shared<RaceBaseResult>(*code));
    return true;
}

// With the status check on, a nonzero state would be refused as an error, and adaptive pacing
// could clear a bit of it.
RaceGetMmiState::RaceGetMmiState() {
    mName = "RaceGetMmiState";
    mRaceCmdId = race::kIdGetMmiState;
    mRespType = race::kTypeResponse;
    mTimeoutMs = 4000;
    mSkipStatusCheck = true;
}

void RaceGetMmiState::buildPayload() {
    mPayload.clear();
    genRawRacePacket();
}

bool RaceGetMmiState::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseFotaRacePacket::respParser(packet)) return false;
    const auto state = ByteReader(mRespPacket).u8(race::kStatusIndex);
    if (!state) return respHasBytes(race::kStatusIndex + 1);
    addResult(std::make_shared<RaceBaseResult>(std::vector<uint8_t>{*state}));
    return true;
}

RaceGetBattery::RaceGetBattery() {
    mName = "RaceGetBattery";
    mRaceCmdId = race::kIdGetBattery;
    mRespType = race::kTypeIndication;
    mTimeoutMs = 4000;
}

void RaceGetBattery::buildPayload() {
    mPayload = {mRecipient};
    genRawRacePacket();
}

bool RaceGetBattery::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseFotaRacePacket::respParser(packet)) return false;
    const ByteReader in(mRespPacket);
    // With the status at index 6, these are indices 7 and 8, so 9 bytes are needed. The default
    // minimum of 7 does not guarantee them.
    const auto agentOrClient = in.u8(size_t{mStatusOffset} + 1);
    const auto level = in.u8(size_t{mStatusOffset} + 2);
    if (!agentOrClient || !level) return respHasBytes(size_t{mStatusOffset} + 3);
    log("agentOrClient=" + std::to_string(*agentOrClient) +
        ", batteryStatus=" + std::to_string(*level));
    // A level equal to the threshold passes: with a threshold of 30, 29 fails and 30 is accepted.
    // mCmdStatus goes back to false because the base check has already set it to true.
    if (uint32_t{*level} < context().batteryThreshold()) {
        mCmdStatus = false;
        mErrorCode = ResultCode::BATTERY_LEVEL_LOW;
        return false;
    }
    addResult(std::make_shared<RaceBaseResult>(std::vector<uint8_t>{*level}));
    return true;
}

RaceGetAgentClientVersion::RaceGetAgentClientVersion() {
    mName = "RaceGetAgentClientVersion";
    mRaceCmdId = race::kIdGetVersion;
    mRespType = race::kTypeIndication;
    mTimeoutMs = 4000;
}

void RaceGetAgentClientVersion::buildPayload() {
    mPayload = {mRecipient};
    genRawRacePacket();
}

bool RaceGetAgentClientVersion::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseFotaRacePacket::respParser(packet)) return false;
    const ByteReader in(mRespPacket);
    // This is index 8, with the version from index 9, so a length of 5 needs a 14-byte frame. The
    // byte at index 7 is not examined.
    const size_t lengthIndex = size_t{mStatusOffset} + 2;
    const auto length = in.u8(lengthIndex);
    if (!length) return respHasBytes(lengthIndex + 1);
    if (*length == 0) {
        log("version length = 0");
        return false;
    }
    const auto version = in.bytes(lengthIndex + 1, *length);
    if (!version) return respHasBytes(lengthIndex + 1 + *length);
    addResult(std::make_shared<RaceBaseResult>(*version));
    return true;
}

// Sends the same id as RaceGetBattery but applies no threshold, so a low level is returned as an
// ordinary result.
GetBatteryInfoCmd::GetBatteryInfoCmd(uint8_t role) : mRole(role) {
    mName = "GetBatteryInfoCmd";
    mRaceCmdId = race::kIdGetBattery;
    mRespType = race::kTypeIndication;
    mMinRespLength = 9;
}

void GetBatteryInfoCmd::buildPayload() {
    mPayload = {mRole};
    genRawRacePacket();
}

bool GetBatteryInfoCmd::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseRacePacket::respParser(packet)) return false;
    const ByteReader in(mRespPacket);
    const auto role = in.u8(7);
    const auto level = in.u8(8);
    if (!role || !level) return respHasBytes(9);
    // An answer for the other role is turned down without changing mErrorCode.
    if (*role != mRole) {
        log("check role fail!");
        return false;
    }
    addResult(std::make_shared<RaceBaseResult>(std::vector<uint8_t>{*level}));
    return true;
}

// Eleven bytes cover the module id at 7–8 and the level at 9–10.
GetSidetoneLevelCmd::GetSidetoneLevelCmd() {
    mName = "GetSidetoneLevelCmd";
    mRaceCmdId = race::kIdGetSidetone;
    mRespType = race::kTypeResponse;
    mMinRespLength = 11;
}

void GetSidetoneLevelCmd::buildPayload() {
    mPayload.clear();
    race::putLe16(mPayload, mModuleId);
    genRawRacePacket();
}

bool GetSidetoneLevelCmd::respParser(const std::vector<uint8_t>& packet) {
    if (!BaseRacePacket::respParser(packet)) return false;
    const ByteReader in(mRespPacket);
    const auto moduleId = in.le16(7);
    const auto level = in.bytes(9, 2);
    if (!moduleId || !level) return respHasBytes(11);
    if (*moduleId != mModuleId) {
        log("check module id fail!");
        return false;
    }
    addResult(std::make_shared<RaceBaseResult>(*level));
    return true;
}

// These functions only construct: mRawPacket stays empty until the caller has set the fields and
// called buildPayload().
std::shared_ptr<GetAvaDstCmd> makeGetAvaDstCmd() { return std::make_shared<GetAvaDstCmd>(); }

std::shared_ptr<RaceGetBattery> makeRaceGetBattery() { return std::make_shared<RaceGetBattery>(); }

std::shared_ptr<RaceGetAgentClientVersion> makeRaceGetAgentClientVersion() {
    return std::make_shared<RaceGetAgentClientVersion>();
}

std::shared_ptr<GetBatteryInfoCmd> makeGetBatteryInfoCmd(uint8_t role) {
    return std::make_shared<GetBatteryInfoCmd>(role);
}
