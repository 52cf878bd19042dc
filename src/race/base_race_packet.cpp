/*
 * Turns a command's fields into the bytes to send, and decides whether received bytes answer it.
 * genRawRacePacket() builds mRawPacket from the id, payload, type, channel flag and recipient, so
 * these must be final before it runs. checkResponse() goes the other way: it strips the recipient
 * byte and relay prefix implied by the same mCmdRecipient, leaves the bare frame in mRespPacket,
 * then tests length, type, status and id in that order. Derived parsers read their fields from
 * mRespPacket once that check has returned true.
 */
#include "race/base_race_packet.h"

#include <algorithm>

#include "libLinker/log/log_enqueue_holder.h"
#include "libLinker/log/log_format.h"
#include "race/byte_reader.h"
#include "race/race_context.h"
#include "race/race_wire.h"
#include "race/result_code.h"

using zorvel::hexId16;
using zorvel::hexPrefixed;

BaseRacePacket::BaseRacePacket() : mLogHolder(LogEnqueueHolder::instance()) {}

void BaseRacePacket::log(const std::string& message) const { mLogHolder->log(mName, message); }

// The source is looked up on each call, so a changed mContext takes effect at once; the object it
// points to must outlive the command's use of it.
const RaceContext& BaseRacePacket::context() const {
    return mContext ? *mContext : race::context();
}

std::vector<uint8_t> BaseRacePacket::genRawRacePacket() {
    mRawPacket.clear();
    // The fixed frame is copied whole: recipient, channel flag, type and payload have no effect on
    // it.
    if (mRaceCmdId == race::kIdFactoryReset) {
        mRawPacket.assign(std::begin(race::kFactoryResetFrame), std::end(race::kFactoryResetFrame));
    } else {
        // Counts the two id bytes plus the payload, but not the header, type or length field: a
        // 3-byte payload gives 5. The field has 16 bits, so a payload must stay within 65533
        // bytes.
        const uint16_t length = static_cast<uint16_t>(2 + mPayload.size());
        const bool relay = mCmdRecipient == RecipientMode::LOCAL_RELAY ||
                           mCmdRecipient == RecipientMode::DONGLE_RELAY;
        if (mCmdRecipient == RecipientMode::LOCAL || mCmdRecipient == RecipientMode::LOCAL_RELAY)
            mRawPacket.push_back(race::kRecipientLocal);
        else if (mCmdRecipient == RecipientMode::DONGLE ||
                 mCmdRecipient == RecipientMode::DONGLE_RELAY)
            mRawPacket.push_back(race::kRecipientDongle);
        if (relay) {
            const RaceContext& source = context();
            mRawPacket.push_back(race::kHeaderByte | mChannelFlag);
            mRawPacket.push_back(race::kTypeCommand);
            // The outer length covers the relay id (2), the destination type and id (2), the inner
            // header, type and length field (4), and the inner length. With an empty payload that
            // is 2 + 8 = 10.
            race::putLe16(mRawPacket, static_cast<uint16_t>(length + 8));
            race::putLe16(mRawPacket, race::kIdRelay);
            mRawPacket.push_back(source.relayDstType());
            mRawPacket.push_back(source.relayDstId());
        }
        mRawPacket.push_back(race::kHeaderByte | mChannelFlag);
        mRawPacket.push_back(mRaceType);
        race::putLe16(mRawPacket, length);
        race::putLe16(mRawPacket, mRaceCmdId);
        mRawPacket.insert(mRawPacket.end(), mPayload.begin(), mPayload.end());
    }
    log("genRawRacePacket = " + hexPrefixed(mRawPacket));
    return mRawPacket;
}

bool BaseRacePacket::respParser(const std::vector<uint8_t>& packet) {
    return checkResponse(packet, false);
}

bool BaseFotaRacePacket::respParser(const std::vector<uint8_t>& packet) {
    return checkResponse(packet, true);
}

bool BaseRacePacket::checkResponse(const std::vector<uint8_t>& packet, bool fota) {
    const ByteReader in(packet);
    log("packet = " + hexPrefixed(packet));
    log("cmd recipient = " + std::to_string(mCmdRecipient));

    // A packet too short for these reads yields nullopt, which equals no mark, so it falls through
    // to the ordinary checks. A match is kept whole, with no recipient byte removed and no length,
    // type or id test.
    if (!fota && in.u8(1) == race::kFactoryResetMark0 && in.u8(2) == race::kFactoryResetMark1) {
        mRespPacket = packet;
        log("pure packet length = " + std::to_string(mRespPacket.size()));
        mCmdStatus = true;
        log("respParser success");
        return true;
    }

    size_t offset = 0;
    if (mCmdRecipient == RecipientMode::LOCAL || mCmdRecipient == RecipientMode::LOCAL_RELAY) {
        // An empty packet fails here too, since nullopt differs from the expected byte.
        if (in.u8(0) != race::kRecipientLocal) {
            log("check local HID recipient fail!");
            return false;
        }
        offset = 1;
    } else if (mCmdRecipient == RecipientMode::DONGLE ||
               mCmdRecipient == RecipientMode::DONGLE_RELAY) {
        if (in.u8(0) != race::kRecipientDongle) {
            log("check dongle relay HID recipient fail!");
            return false;
        }
        offset = 1;
    }

    if (mCmdRecipient == RecipientMode::LOCAL_RELAY ||
        mCmdRecipient == RecipientMode::DONGLE_RELAY) {
        log("relay packet length = " + std::to_string(packet.size()));
        if (!in.has(offset, race::kRelayPrefixSize)) {
            log("check relay resp length fail!");
            mErrorCode = ResultCode::UNEXPECTED_RESPONSE_RACE_LENGTH;
            return false;
        }
        if (in.u8(offset + 1) != race::kTypeIndication) {
            log("check relay resp type fail!");
            mErrorCode = ResultCode::UNEXPECTED_RESPONSE_RACE_TYPE;
            return false;
        }
        if (in.le16(offset + 4) != race::kIdRelay) {
            log("check relay resp race ID fail!");
            return false;
        }
        mRespPacket = in.tail(offset + race::kRelayPrefixSize);
    } else {
        mRespPacket = in.tail(offset);
    }

    log("pure packet length = " + std::to_string(mRespPacket.size()));
    // Never shorter than what the checks below read (header, id and, when examined, the status
    // byte), whatever minimum a command declares.
    size_t needed = std::max<size_t>(mMinRespLength, race::kHeaderSize);
    if (!mSkipStatusCheck) needed = std::max<size_t>(needed, size_t{mStatusOffset} + 1);
    // The direct indexing of mRespPacket below relies on this test. With the default minimum 7 and
    // status offset 6, both settings ask for 7 bytes.
    if (mRespPacket.size() < needed) {
        log("check pure resp length fail!");
        mErrorCode = ResultCode::UNEXPECTED_RESPONSE_RACE_LENGTH;
        return false;
    }

    if (mRespPacket[1] != mRespType) {
        log("not the expected race type.");
        log("RespType=" + std::to_string(mRespPacket[1]) +
            ", expected RespType=" + std::to_string(mRespType));
        mErrorCode = ResultCode::UNEXPECTED_RESPONSE_RACE_TYPE;
        return false;
    }

    if (!mSkipStatusCheck) {
        uint8_t status = mRespPacket[mStatusOffset];
        const RaceContext& source = context();
        if (fota && source.adaptivePacing()) {
            const bool busy = (status & race::kStatusBusyBit) != 0;
            if (busy) log("FOTA status = busy");
            // The hint goes out for busy and non-busy answers alike, before the remaining status
            // bits and the id are examined.
            source.onPacingHint(*this, busy);
            if (busy) {
                // With the busy bit cleared, a status holding nothing else becomes 0 and passes.
                // Writing it back gives derived parsers the same value that was judged here.
                status &= static_cast<uint8_t>(~race::kStatusBusyBit);
                mRespPacket[mStatusOffset] = status;
            }
        }
        log("status = " + std::to_string(status));
        if (status != 0) {
            log("check pure resp status fail!");
            mCmdStatus = false;
            mErrorCode = ResultCode::ERROR_STATUS;
            return false;
        }
    }
    mCmdStatus = true;

    const uint16_t respId = race::le16(&mRespPacket[4]);
    // Stored before the comparison, so the answered id is available even when it is not the
    // expected one.
    if (fota) mRespRaceId = respId;
    if (respId != mRaceCmdId) {
        log("not the expected race ID");
        log("RespRaceId=" + hexId16(respId) + ", RaceCmdId=" + hexId16(mRaceCmdId));
        mErrorCode = ResultCode::UNEXPECTED_RESPONSE_RACE_ID;
        return false;
    }
    log("respParser success");
    return true;
}

// Parsers also call this after a read came back empty: given the byte count that read needed, it
// records the length error and supplies their false result in one step.
bool BaseRacePacket::respHasBytes(size_t needed) {
    if (mRespPacket.size() >= needed) return true;
    log("check resp field length fail! length=" + std::to_string(mRespPacket.size()) +
        ", needed=" + std::to_string(needed));
    mErrorCode = ResultCode::UNEXPECTED_RESPONSE_RACE_LENGTH;
    return false;
}
