/*
 * Answers one RACE command on behalf of a simulated part, changing its state and flash as the
 * command asks. run() picks the method for the command, which reads its fields as optionals,
 * checks them, acts, and leaves the answer frame in mOut. A malformed or impossible request is
 * answered with the refused status and a note, while an unknown command gets a note alone.
 * Commits, state writes and flash changes are also raised as flags in the result for the caller.
 * Pair commands reach the second part through the context's partner pointer, which is null for a
 * single part.
 */
#include "sim/sim_command_handler.h"

#include "fota/chunk_crc8.h"
#include "race/byte_reader.h"
#include "race/race_wire.h"
#include "sim/sim_host.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Largest bitmap an erase-status answer may carry: the frame must stay within the 2000 bytes a
// RACE frame can have.
constexpr size_t kMaxBitmapBytes = 1900;

std::string idText(uint16_t id) { return simFormat("0x%04X", id); }
std::string addressText(uint32_t address) { return simFormat("0x%08X", address); }

// The length field counts the two id bytes and the body, not the four bytes before them. A body of
// one status byte gives length 3 in a frame of 7 bytes, with the status at byte 6.
Bytes frame(uint8_t header, uint8_t type, uint16_t id, const Bytes& body) {
    Bytes f{header, type};
    race::putLe16(f, static_cast<uint16_t>(2 + body.size()));
    race::putLe16(f, id);
    f.insert(f.end(), body.begin(), body.end());
    return f;
}

void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

// A length of 0 passes both page tests, so a caller for which an empty range matters has to test
// for it separately.
bool pageRange(const SimFlash& flash, uint32_t address, uint32_t length) {
    return address % kSimFlashPageSize == 0 && length % kSimFlashPageSize == 0 &&
           flash.contains(address, length);
}

// Serves a single request: mOut collects the result as the methods run, so an instance is not
// reused. It holds references to the part, the request and the context, which must outlive it.
class Handler {
  public:
    // mIn is built from mReq, so mReq has to stay declared before it: members are initialised in
    // declaration order.
    Handler(SimPart& part, const SimRequest& request, SimHandlerContext& ctx)
        : mPart(part), mReq(request), mCtx(ctx), mIn(mReq.payload) {}

    SimHandled run();

  private:
    // Answer with this type: status, then the rest of the body.
    void answer(uint8_t type, uint8_t status, const Bytes& rest) {
        Bytes body{status};
        append(body, rest);
        mOut.answer = frame(mReq.header, type, mReq.id, body);
    }
    // Answer whose byte 6 carries something other than a status (MMI state, destination list).
    void answerRaw(uint8_t type, const Bytes& body) {
        mOut.answer = frame(mReq.header, type, mReq.id, body);
        // Tells the caller not to read byte 6 of this answer as a status.
        mOut.hasStatus = false;
    }
    // Records the reason and returns the status byte, so it can stand directly as an argument of
    // answer(). It sends nothing itself, and a later refusal in the same request replaces the
    // note.
    uint8_t refused(const std::string& reason) {
        mOut.note = "refuses the request: " + reason;
        return kSimStatusRefused;
    }
    // Leaves mOut.answer unset: the host sees no reply to such a command, not a refusal.
    void unsupported() { mOut.note = "does not handle command " + idText(mReq.id); }
    // The part a role byte names: 0 this part, 1 its partner (null when there is none).
    SimPart* byRole(uint8_t roleByte) {
        // Values above 1 name no part. Commands that take any nonzero byte as the partner turn it
        // into 1 before calling this.
        if (roleByte == 0) return &mPart;
        if (roleByte == 1) return mCtx.partner;
        return nullptr;
    }
    bool isAgentOfPair() const { return mCtx.partner != nullptr; }

    void readNv();
    void agentChannel();
    void availableDestinations();
    void battery();
    void version();
    void sidetone();
    void fotaInquiry();
    void checkIntegrity();
    void fotaStartOrCancel(uint8_t type);
    void queryState();
    void writeState();
    void pageProgram();
    void partitionErase();
    void partitionSha256();
    void eraseStatus();
    void dualFotaInquiry();
    void dualQueryState();
    void dualWriteState();
    void dualPartitionErase();
    void mcuCommit();

    SimPart& mPart;
    const SimRequest& mReq;
    SimHandlerContext& mCtx;
    ByteReader mIn;
    SimHandled mOut;
};

// Returns mOut in every case; the cases differ in whether an answer, a note or flags were put into
// it.
SimHandled Handler::run() {
    using namespace race;
    if (mReq.type != kTypeCommand) {
        mOut.note = "ignores a frame of RACE type " + simFormat("0x%02X", mReq.type);
        return mOut;
    }
    // The dongle itself knows only its own NV values and the state of its remote link.
    if (mPart.role == SimRole::Dongle && mReq.id != kIdReadNv && mReq.id != kIdGetMmiState) {
        unsupported();
        return mOut;
    }
    // The dual methods use mCtx.partner without testing it, so each dual case below must check
    // this first.
    const bool pairAgent = isAgentOfPair();
    switch (mReq.id) {
        case kIdReadNv:
            readNv();
            break;
        case kIdGetAgentChannel:
            agentChannel();
            break;
        case kIdGetAvailableDst:
            availableDestinations();
            break;
        case kIdGetBattery:
            battery();
            break;
        case kIdGetVersion:
            version();
            break;
        case kIdGetSidetone:
            sidetone();
            break;
        case kIdGetMmiState:
            answerRaw(kTypeResponse, {mCtx.mmiState});
            break;
        case kIdFotaInquiry:
            fotaInquiry();
            break;
        case kIdCheckIntegrity:
            checkIntegrity();
            break;
        case kIdFotaStart:
            fotaStartOrCancel(kTypeIndication);
            break;
        case kIdCancel:
            fotaStartOrCancel(kTypeResponse);
            break;
        case kIdQueryState:
            queryState();
            break;
        case kIdWriteState:
            writeState();
            break;
        case kIdStartTransaction:
            // Only recorded on the part; no other command in this handler looks at it before
            // acting.
            mPart.transactionStarted = true;
            answer(kTypeResponse, kStatusOk, {});
            break;
        case kIdCommit:
            answer(kTypeResponse, kStatusOk, {});
            // The handler changes nothing on the part for a commit. The flag hands that step to
            // the caller, together with the finished answer.
            mOut.commit = true;
            break;
        case kIdFotaPing: {
            // The recipient is the second payload byte, and any nonzero value means the partner. A
            // missing byte is refused like a missing partner, and refused() runs only in that
            // case, so a good ping leaves no note.
            const auto recipient = mIn.u8(1);
            const bool ok = recipient && byRole(*recipient != 0 ? 1 : 0);
            answer(kTypeIndication, ok ? kStatusOk : refused("ping for a part it does not have"),
                   {});
            break;
        }
        case kIdPageProgram:
            pageProgram();
            break;
        case kIdPartitionErase:
            partitionErase();
            break;
        case kIdPartitionSha256:
            partitionSha256();
            break;
        case kIdPartitionEraseStatus:
            eraseStatus();
            break;
        case kIdMcuFwCommit:
            mcuCommit();
            break;
        case kIdMcuUpdateState:
            answerRaw(kTypeResponse, {mCtx.mcuState});
            // The state byte comes from the context as it stands; the flag lets the caller know
            // that it was asked for.
            mOut.mcuStateQuery = true;
            break;
        case kIdDualStartTransaction:
            if (!pairAgent) {
                unsupported();
                break;
            }
            mPart.transactionStarted = mCtx.partner->transactionStarted = true;
            answer(kTypeIndication, kStatusOk, {});
            break;
        case kIdDualCommit:
            if (!pairAgent) {
                unsupported();
                break;
            }
            answer(kTypeResponse, kStatusOk, {});
            mOut.dualCommit = true;
            break;
        case kIdDualQueryState:
            if (!pairAgent) {
                unsupported();
                break;
            }
            dualQueryState();
            break;
        case kIdDualWriteState:
            if (!pairAgent) {
                unsupported();
                break;
            }
            dualWriteState();
            break;
        case kIdDualFotaInquiry:
            if (!pairAgent) {
                unsupported();
                break;
            }
            dualFotaInquiry();
            break;
        case kIdDualPartitionErase:
            if (!pairAgent) {
                unsupported();
                break;
            }
            dualPartitionErase();
            break;
        default:
            unsupported();
            break;
    }
    return mOut;
}

// The answer carries the key, the value's length and the value. An unknown key is refused but
// still echoed, with length 0.
void Handler::readNv() {
    using namespace race;
    const auto key = mIn.le16(0);
    const auto maxLength = mIn.le16(2);
    if (!key || !maxLength) {
        answer(kTypeResponse, refused("NV read without key and length"), {0, 0, 0, 0});
        return;
    }
    Bytes value;
    uint8_t status = kStatusOk;
    if (*key == kNvKeyProductName) {
        value.assign(mPart.productName.begin(), mPart.productName.end());
    } else if (*key == kNvKeyDeviceType) {
        value = {mPart.deviceType};
    } else {
        status = refused("has no NV key " + idText(*key));
    }
    // Cut before the length is written, so the two agree: the name "ABCDEF" read with a maximum of
    // 4 is answered as length 4 and "ABCD".
    if (value.size() > *maxLength) value.resize(*maxLength);
    Bytes rest;
    putLe16(rest, *key);
    putLe16(rest, static_cast<uint16_t>(value.size()));
    append(rest, value);
    answer(kTypeResponse, status, rest);
}

void Handler::agentChannel() {
    answer(race::kTypeResponse, race::kStatusOk, {mCtx.config.agentChannel});
}

void Handler::availableDestinations() {
    // Only the agent of a pair has somewhere to relay to.
    answerRaw(race::kTypeResponse, isAgentOfPair() ? mCtx.config.destinations : Bytes{});
}

void Handler::battery() {
    // The role byte is taken literally here, so 2 is refused, whereas the version query would read
    // it as the partner.
    const auto role = mIn.u8(0);
    SimPart* target = role ? byRole(*role) : nullptr;
    if (!target) {
        answer(race::kTypeIndication, refused("battery of a part it does not have"),
               {role.value_or(0), 0});
        return;
    }
    answer(race::kTypeIndication, race::kStatusOk, {*role, target->battery});
}

void Handler::version() {
    const auto who = mIn.u8(0);
    // Any nonzero byte means the partner, but the answer echoes the byte as it was sent.
    SimPart* target = who ? byRole(*who != 0 ? 1 : 0) : nullptr;
    if (!target) {
        answer(race::kTypeIndication, refused("version of a part it does not have"),
               {who.value_or(0), 0});
        return;
    }
    Bytes rest{*who, static_cast<uint8_t>(target->version.size())};
    rest.insert(rest.end(), target->version.begin(), target->version.end());
    answer(race::kTypeIndication, race::kStatusOk, rest);
}

void Handler::sidetone() {
    const auto module = mIn.le16(0);
    Bytes rest;
    race::putLe16(rest, module.value_or(0));
    // An empty optional differs from every value, so a payload too short to hold a module is
    // refused here as well, with module 0 in the answer.
    if (module != race::kModuleSidetone) {
        race::putLe16(rest, 0);
        answer(race::kTypeResponse, refused("has no level for that module"), rest);
        return;
    }
    race::putLe16(rest, mCtx.config.sidetone);
    answer(race::kTypeResponse, race::kStatusOk, rest);
}

// Reads nothing from the payload. After the status come 10 bytes: id, storage type, then address
// and length in little-endian order.
void Handler::fotaInquiry() {
    const SimPartition& p = mPart.partition;
    Bytes rest{p.id, p.storageType};
    race::putLe32(rest, p.address);
    race::putLe32(rest, p.length);
    answer(race::kTypeResponse, race::kStatusOk, rest);
}

// Works on the recipient's whole partition as configured, since the request carries no range. The
// count has to be present but is only echoed.
void Handler::checkIntegrity() {
    const auto count = mIn.u8(0);
    const auto recipient = mIn.u8(1);
    const auto storage = mIn.u8(2);
    if (!count || !recipient || !storage) {
        answer(race::kTypeIndication, refused("integrity check without recipient and storage"),
               {0, 0, 0});
        return;
    }
    SimPart* target = byRole(*recipient != 0 ? 1 : 0);
    uint8_t status = race::kStatusOk;
    // The missing part is ruled out first because the later branches dereference target.
    if (!target) {
        status = refused("integrity check of a part it does not have");
    } else if (*storage != target->partition.storageType) {
        status = refused("integrity check of storage type " + std::to_string(*storage) +
                         ", the partition has " + std::to_string(target->partition.storageType));
    } else if (target->flashOf(*storage).hasCorruptPage(target->partition.address,
                                                        target->partition.length)) {
        status = refused(
            "integrity check of a partition with a page programmed over bytes "
            "that were not erased");
    }
    answer(race::kTypeIndication, status, {*count, *recipient, *storage});
}

// Start (0x1C08) and cancel (0x1C03) both name their parts in the first byte: 0x01 this part,
// 0x03 this part and its partner.
void Handler::fotaStartOrCancel(uint8_t type) {
    const auto which = mIn.u8(0);
    const bool start = mReq.id == race::kIdFotaStart;
    // Refusing 0x03 without a partner here is what makes the partner access below valid. The role
    // bytes of other commands do not apply: 0x00 is refused too.
    if (!which || (*which != 0x01 && *which != 0x03) || (*which == 0x03 && !isAgentOfPair())) {
        answer(type,
               refused(start ? "FOTA start for parts it does not have"
                             : "cancel for parts it does not have"),
               {});
        return;
    }
    // One flag serves both commands: start sets it and cancel clears it.
    mPart.fotaStarted = start;
    if (*which == 0x03) mCtx.partner->fotaStarted = start;
    answer(type, race::kStatusOk, {});
}

void Handler::queryState() {
    Bytes rest;
    race::putLe16(rest, mPart.fotaState);
    answer(race::kTypeResponse, race::kStatusOk, rest);
}

void Handler::writeState() {
    const auto state = mIn.le16(0);
    if (!state) {
        answer(race::kTypeResponse, refused("state write without a state"), {});
        return;
    }
    mPart.fotaState = *state;
    // Raised on a successful write even if the new state equals the old one.
    mOut.stateChanged = true;
    answer(race::kTypeResponse, race::kStatusOk, {});
}

void Handler::pageProgram() {
    using namespace race;
    const auto storage = mIn.u8(0);
    const auto count = mIn.u8(1);
    // The size must match exactly, so the loops below can index the raw payload without further
    // checks. A count of 2 needs 2 + 2 * kChunkWireSize bytes, and one byte more or less is
    // refused.
    if (!storage || !count || *count == 0 ||
        mIn.size() != 2 + kChunkWireSize * static_cast<size_t>(*count)) {
        answer(kTypeResponse, refused("program payload does not hold its chunks"),
               {storage.value_or(0), 0});
        return;
    }
    SimFlash& flash = mPart.flashOf(*storage);
    Bytes rest{*storage, *count};
    uint8_t status = kStatusOk;
    const uint8_t* payload = mReq.payload.data();
    for (size_t i = 0; i < *count; ++i) {
        // Each chunk is laid out as CRC-8 at offset 0, address at 1 to 4 and data from 5. The CRC
        // covers the data only, not the address.
        const size_t off = 2 + kChunkWireSize * i;
        const uint32_t address = le32(payload + off + 1);
        // Added before the status test so that a refused answer still lists the address of every
        // chunk in the request.
        putLe32(rest, address);
        // Keeps the first failure's note from being replaced by that of a later chunk.
        if (status != kStatusOk) continue;
        if (chunkCrc8(payload + off + 5, kChunkDataSize) != payload[off]) {
            status = refused("CRC-8 of the chunk at " + addressText(address) + " is wrong");
        } else if (!flash.contains(address, kChunkDataSize)) {
            status = refused("chunk at " + addressText(address) + " is outside the flash");
        }
    }
    // A refused command programs nothing: every chunk is checked before the first is written.
    if (status == kStatusOk) {
        for (size_t i = 0; i < *count; ++i) {
            const size_t off = 2 + kChunkWireSize * i;
            flash.program(le32(payload + off + 1), payload + off + 5, kChunkDataSize);
        }
        mOut.flashChanged = true;
    }
    answer(kTypeResponse, status, rest);
}

// Here the length comes before the address, the reverse of the digest and erase-status queries.
// The refusal's nine zero bytes stand for storage, length and address (1 + 4 + 4), so the answer
// keeps its size.
void Handler::partitionErase() {
    const auto storage = mIn.u8(0);
    const auto length = mIn.le32(1);
    const auto address = mIn.le32(5);
    if (!storage || !length || !address) {
        answer(race::kTypeIndication, refused("erase without storage, length and address"),
               Bytes(9, 0));
        return;
    }
    SimFlash& flash = mPart.flashOf(*storage);
    uint8_t status = race::kStatusOk;
    // A zero length is refused here because pageRange() does not reject it as such; the dual erase
    // accepts it instead.
    if (*length == 0 || !pageRange(flash, *address, *length)) {
        status =
            refused("erase of " + addressText(*address) + " is not whole pages inside the flash");
    } else {
        for (uint32_t a = 0; a < *length; a += kSimFlashPageSize) flash.erasePage(*address + a);
        mOut.flashChanged = true;
    }
    Bytes rest{*storage};
    race::putLe32(rest, *length);
    race::putLe32(rest, *address);
    answer(race::kTypeIndication, status, rest);
}

// The answer has the same size whether or not it succeeds: storage, role, address, length and
// digest make 1 + 1 + 4 + 4 + 32 = 42 bytes after the status.
void Handler::partitionSha256() {
    const auto storage = mIn.u8(0);
    const auto role = mIn.u8(1);
    const auto address = mIn.le32(2);
    const auto length = mIn.le32(6);
    if (!storage || !role || !address || !length) {
        answer(race::kTypeIndication, refused("digest query without its range"), Bytes(42, 0));
        return;
    }
    SimPart* target = byRole(*role);
    Bytes rest{*storage, *role};
    race::putLe32(rest, *address);
    race::putLe32(rest, *length);
    // Stays all zero when the query is refused, so the status has to be read before the digest.
    std::array<uint8_t, 32> digest{};
    uint8_t status = race::kStatusOk;
    if (!target) {
        status = refused("digest of a part it does not have");
    } else if (!target->flashOf(*storage).contains(*address, *length)) {
        status = refused("digest range is outside the flash");
    } else {
        digest = target->flashOf(*storage).sha256(*address, *length);
    }
    rest.insert(rest.end(), digest.begin(), digest.end());
    answer(race::kTypeIndication, status, rest);
}

// The twelve zero bytes of the first refusal are storage, role, address, length and a bitmap
// length of 0 (1 + 1 + 4 + 4 + 2).
void Handler::eraseStatus() {
    const auto storage = mIn.u8(0);
    const auto role = mIn.u8(1);
    const auto address = mIn.le32(2);
    const auto length = mIn.le32(6);
    if (!storage || !role || !address || !length) {
        answer(race::kTypeIndication, refused("erase-status query without its range"),
               Bytes(12, 0));
        return;
    }
    SimPart* target = byRole(*role);
    Bytes rest{*storage, *role};
    race::putLe32(rest, *address);
    race::putLe32(rest, *length);
    const uint32_t pages = *length / kSimFlashPageSize;
    // Rounds up to whole bytes: 10 pages give (10 + 7) / 8 = 2. The limit of 1900 bytes is
    // therefore reached at 15200 pages.
    const size_t bitmapBytes = (pages + 7) / 8;
    uint8_t status = race::kStatusOk;
    if (!target) {
        status = refused("erase status of a part it does not have");
    } else if (!pageRange(target->flashOf(*storage), *address, *length)) {
        status = refused("erase-status range is not whole pages inside the flash");
    } else if (bitmapBytes > kMaxBitmapBytes) {
        status = refused("erase-status range is too long for one answer");
    }
    // A refused range still gets the normal layout, with bitmap length 0 and no bitmap. Returning
    // here also keeps a null target from being used below.
    if (status != race::kStatusOk) {
        race::putLe16(rest, 0);
        answer(race::kTypeIndication, status, rest);
        return;
    }
    // One bit per page, most significant bit first; set = the page is erased.
    Bytes bitmap(bitmapBytes, 0);
    const SimFlash& flash = target->flashOf(*storage);
    for (uint32_t k = 0; k < pages; ++k) {
        if (flash.isPageErased(*address + k * kSimFlashPageSize)) {
            // Page 9, for example, sets 0x80 >> 1 = 0x40 in byte 1. Unused low bits of the last
            // byte stay 0.
            bitmap[k / 8] |= static_cast<uint8_t>(0x80 >> (k % 8));
        }
    }
    race::putLe16(rest, static_cast<uint16_t>(bitmap.size()));
    append(rest, bitmap);
    answer(race::kTypeIndication, status, rest);
}

// The agent's record has a partition id but the partner's has none, so the two take 10 and 9
// bytes, 19 in all after the status.
void Handler::dualFotaInquiry() {
    const SimPartition& a = mPart.partition;
    const SimPartition& p = mCtx.partner->partition;
    Bytes rest{a.id, a.storageType};
    race::putLe32(rest, a.address);
    race::putLe32(rest, a.length);
    rest.push_back(p.storageType);
    race::putLe32(rest, p.address);
    race::putLe32(rest, p.length);
    answer(race::kTypeIndication, race::kStatusOk, rest);
}

void Handler::dualQueryState() {
    Bytes rest;
    // The agent's state comes first, the same order dualWriteState() reads.
    race::putLe16(rest, mPart.fotaState);
    race::putLe16(rest, mCtx.partner->fotaState);
    answer(race::kTypeIndication, race::kStatusOk, rest);
}

void Handler::dualWriteState() {
    const auto agentState = mIn.le16(0);
    const auto partnerState = mIn.le16(2);
    // Both states are required before either is stored, so a short payload leaves both parts
    // unchanged.
    if (!agentState || !partnerState) {
        answer(race::kTypeIndication, refused("dual state write without two states"), {});
        return;
    }
    mPart.fotaState = *agentState;
    mCtx.partner->fotaState = *partnerState;
    mOut.stateChanged = true;
    answer(race::kTypeIndication, race::kStatusOk, {});
}

void Handler::dualPartitionErase() {
    // Makes the dereferences below valid: the last field read is the four bytes at 14 to 17.
    if (mIn.size() < 18) {
        answer(race::kTypeIndication, refused("dual erase without two erase records"),
               Bytes(18, 0));
        return;
    }
    struct Record {
        SimPart* part;
        uint8_t storage;
        uint32_t length;
        uint32_t address;
    };
    // Each record is storage, length and address in 1 + 4 + 4 = 9 bytes, so the partner's starts
    // at offset 9.
    const Record records[2] = {
        {&mPart, *mIn.u8(0), *mIn.le32(1), *mIn.le32(5)},
        {mCtx.partner, *mIn.u8(9), *mIn.le32(10), *mIn.le32(14)},
    };
    uint8_t status = race::kStatusOk;
    // A record of length 0 erases nothing (that part has no page to erase in this step).
    for (const Record& r : records) {
        if (r.length != 0 && !pageRange(r.part->flashOf(r.storage), r.address, r.length)) {
            status = refused("dual erase of " + addressText(r.address) +
                             " is not whole pages inside the flash");
        }
    }
    // Both records have been checked by now, so a bad range for one part leaves the other part's
    // flash untouched too.
    if (status == race::kStatusOk) {
        for (const Record& r : records) {
            SimFlash& flash = r.part->flashOf(r.storage);
            for (uint32_t a = 0; a < r.length; a += kSimFlashPageSize)
                flash.erasePage(r.address + a);
        }
        // Raised even when both lengths are 0 and no page was erased.
        mOut.flashChanged = true;
    }
    // Echoes the two records as received, also on refusal; bytes after the first 18 are ignored.
    answer(race::kTypeIndication, status, Bytes(mReq.payload.begin(), mReq.payload.begin() + 18));
}

void Handler::mcuCommit() {
    const auto a = mIn.u8(0);
    const auto b = mIn.u8(1);
    // A missing byte is an empty optional, which never equals the confirmation value, so a short
    // payload is refused without a separate test.
    if (a != race::kMcuCommitConfirm || b != race::kMcuCommitConfirm) {
        answer(race::kTypeResponse, refused("MCU commit without the confirmation bytes"), {});
        return;
    }
    // As with the other commits, only the flag is set here and mCtx.mcuState is left alone.
    mOut.mcuCommit = true;
    answer(race::kTypeResponse, race::kStatusOk, {});
}

}  // namespace

SimHandled SimCommandHandler::handle(SimPart& part, const SimRequest& request,
                                     SimHandlerContext& ctx) {
    // A fresh Handler for each call keeps notes and flags of one request out of the next; what
    // persists lives in the parts and the context.
    return Handler(part, request, ctx).run();
}
