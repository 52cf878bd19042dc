// Arbitrary answer frames against every pair update command's parser, in every recipient mode
// and update mode. Input: [recipient mode][dfuMode][agent address: 4][partner address: 4] frame…
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_race_context.h"
#include "race/dual_fota_commands.h"

namespace {
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 10) return 0;
    const uint32_t recipient = data[0] & 0x07;
    const FuzzRaceContext context(data[1], 50);  // no images: they count as 0 bytes
    const std::vector<uint8_t> frame(data + 10, data + size);

    auto erase = std::make_shared<DualRaceDiffFlashPartitionErase>();
    erase->mAgentEraseAddr = le32(data + 2);
    erase->mPartnerEraseAddr = le32(data + 6);
    const std::shared_ptr<BaseRacePacket> commands[] = {
        std::make_shared<DualRaceFotaInquiry>(), std::make_shared<DualRaceStartTransaction>(),
        std::make_shared<DualRaceCommit>(),      makeDualRaceQueryState(),
        std::make_shared<DualRaceWriteState>(),  erase,
    };
    for (const auto& cmd : commands) {
        cmd->mCmdRecipient = recipient;
        cmd->mContext = &context;
        cmd->respParser(frame);
    }
    return 0;
}
