// Arbitrary answer frames against every single-device update command's parser, in every
// recipient mode and update mode. Input: [recipient mode][dfuMode][role][expected address: 4]
// frame…
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_race_context.h"
#include "race/fota_storage_commands.h"

// Feeds one frame to the parsers of a fresh set of update commands, in the order of the array. The
// four commands given an address, two of them with a role as well, are filled from the same input
// bytes, and all commands share one context that outlives the loop.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Exactly seven bytes are enough: the frame is then empty, which the parsers must also take.
    if (size < 7) return 0;
    const uint32_t recipient = data[0] & 0x07;
    const FuzzRaceContext context(data[1], 50);  // no image: it counts as 0 bytes
    const uint8_t role = data[2] & 0x01;
    // Low byte first: 00 10 20 00 gives 0x00201000. The casts keep a top byte of 0x80 or more from
    // being shifted into the sign bit of an int.
    const uint32_t address =
        static_cast<uint32_t>(data[3]) | (static_cast<uint32_t>(data[4]) << 8) |
        (static_cast<uint32_t>(data[5]) << 16) | (static_cast<uint32_t>(data[6]) << 24);
    const std::vector<uint8_t> frame(data + 7, data + size);

    auto eraseStatus = std::make_shared<RaceStorageGetPartitionErasedStatus>();
    eraseStatus->mRole = role;
    eraseStatus->mAddress = address;
    auto erase = std::make_shared<RaceDiffFlashPartitionEraseStorage>();
    erase->mEraseAddr = address;
    auto program = std::make_shared<RaceStoragePageProgram>();
    program->mFirstChunkAddr = address;
    auto digest = std::make_shared<RaceGetStoragePartitionSHA256>();
    digest->mRole = role;
    digest->mAddress = address;
    const std::shared_ptr<BaseRacePacket> commands[] = {
        std::make_shared<RaceFotaInquiry>(),
        std::make_shared<RaceCheckIntegrity>(),
        std::make_shared<RaceCommit>(),
        std::make_shared<RaceCancel>(),
        std::make_shared<RaceFotaQueryState>(),
        std::make_shared<RaceWriteState>(),
        std::make_shared<RaceFotaStart>(),
        std::make_shared<RaceStartTransaction>(),
        std::make_shared<RaceFotaPing>(),
        std::make_shared<RaceStop>(),
        std::make_shared<RaceStopInd>(),
        eraseStatus,
        erase,
        program,
        digest,
        std::make_shared<RaceMcuFwCommit>(),
        std::make_shared<RaceMcuUpdateState>(),
    };
    for (const auto& cmd : commands) {
        // Set before the parser runs, so that it works under this input's recipient and modes.
        cmd->mCmdRecipient = recipient;
        cmd->mContext = &context;
        cmd->respParser(frame);
    }
    return 0;
}
