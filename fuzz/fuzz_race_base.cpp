// Arbitrary answer frames against the common answer check, in every recipient mode and in both
// the query and the update variant.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_race_context.h"
#include "race/base_race_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = data[0] & 0x07;
    const bool fota = data[0] & 0x08;
    const FuzzRaceContext context((data[0] >> 4) & 0x03, 50);
    std::vector<uint8_t> packet(data + 2, data + size);
    BaseRacePacket plain;
    BaseFotaRacePacket update;
    BaseRacePacket& p = fota ? static_cast<BaseRacePacket&>(update) : plain;
    p.mCmdRecipient = mode;
    p.mContext = &context;
    p.mRaceCmdId = 0x1C01;
    p.mMinRespLength = data[1] & 0x0F;
    p.mStatusOffset = data[1] >> 4;
    p.mSkipStatusCheck = data[1] & 0x01;
    p.respParser(packet);
    return 0;
}
