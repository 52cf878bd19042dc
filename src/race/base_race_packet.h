#pragma once
// Base of every command packet: framing (plain, relay-wrapped to the partner, or the fixed
// factory-reset frame) and the check every answer passes before a command reads its fields.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ZorvelHidCoreLib.h"

class LogEnqueueHolder;
class RaceContext;

// Recipient of a packet (FotaSettings.recipientMode, set by setTargetDevice).
namespace RecipientMode {
enum : uint32_t { LOCAL = 0, DONGLE = 1, LOCAL_RELAY = 2, DONGLE_RELAY = 3 };
}

// Bytes a command copied out of its answer. Results with more fields derive from it.
class RaceBaseResult {
  public:
    RaceBaseResult() = default;
    explicit RaceBaseResult(std::vector<uint8_t> bytes) : mBytes(std::move(bytes)) {}
    virtual ~RaceBaseResult() = default;
    virtual void reserved() {}

    std::vector<uint8_t> mBytes;
};

class BaseRacePacket {
  public:
    BaseRacePacket();
    virtual ~BaseRacePacket() = default;

    // Checks one received packet (recipient byte, then the frame). True when it is this
    // command's answer and passed every check; mRespPacket then holds the bare frame.
    virtual bool respParser(const std::vector<uint8_t>& packet);

    void addResult(const std::shared_ptr<RaceBaseResult>& result) { mResults.push_back(result); }
    // The control calls these around a command's time on the wire: before it is first handed
    // out, and once its answer is in. A command framed when it was built keeps its frame; one
    // whose frame is large (a program command) builds it here and drops it when answered, so
    // that the frames of a whole image are never held at once. False when the frame cannot be
    // built (the image's bytes could not be read as loaded): the command must not be sent, and
    // failure holds the result that ends the request.
    virtual bool frameForSending(Result& failure) {
        (void)failure;
        return true;
    }
    virtual void dropFrame() {}
    // Builds mRawPacket once from id, payload, types, channel flag and recipient.
    std::vector<uint8_t> genRawRacePacket();

    // For command parsers after the common check: true when the checked frame holds at least
    // `needed` bytes; otherwise logs, records UNEXPECTED_RESPONSE_RACE_LENGTH and returns false.
    bool respHasBytes(size_t needed);
    // One log line tagged with mName.
    void log(const std::string& message) const;
    // What the command takes from its owner: mContext when set, else the installed source
    // (race/race_context.h).
    const RaceContext& context() const;

    // Sets mRaceType (low byte) and mRespType (high byte) from their 16-bit form, e.g. 0x5D5A.
    void setTypes(uint16_t types) {
        mRaceType = static_cast<uint8_t>(types);
        mRespType = static_cast<uint8_t>(types >> 8);
    }

    std::vector<uint8_t> mPayload;
    std::vector<std::shared_ptr<RaceBaseResult>> mResults;
    LogEnqueueHolder* mLogHolder;
    uint8_t mRaceType = 0x5A;
    uint8_t mRespType = 0x5B;
    uint16_t mRespRaceId = 0;
    uint32_t mMinRespLength = 7;
    uint32_t mStatusOffset = 6;
    bool mSkipStatusCheck = false;
    std::vector<uint8_t> mRespPacket;
    std::vector<uint8_t> mRawPacket;
    bool mCmdStatus = false;
    uint8_t mChannelFlag = 0x00;
    std::string mName;
    uint32_t mCmdRecipient = 0;
    uint16_t mRaceCmdId = 0;
    uint32_t mErrorCode = 4;  // RESPONSE_TIMEOUT until a check fails
    uint32_t mTimeoutMs = 2000;
    uint32_t mRetryMax = 3;
    uint32_t mRetryCount = 0;
    const RaceContext* mContext = nullptr;  // not owned; set by a user outside the library

  protected:
    // The common check. fota = the update variant: no factory-reset case, the busy bit of the
    // status byte switches the effective mode in Adaptive mode, and the answered id is kept.
    bool checkResponse(const std::vector<uint8_t>& packet, bool fota);
};

// Base of the update commands: the update variant of the answer check.
class BaseFotaRacePacket : public BaseRacePacket {
  public:
    bool respParser(const std::vector<uint8_t>& packet) override;
};

using RacePacketPtr = std::shared_ptr<BaseRacePacket>;
