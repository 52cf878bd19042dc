// Arbitrary answer frames against every device-query command's parser, in every recipient mode
// and update mode. Input: [recipient mode][dfuMode][role / threshold][key lo][key hi] frame…
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_race_context.h"
#include "race/device_query_commands.h"

// Runs one answer frame through the parsers of a fresh set of query commands, so nothing a command
// stores in itself carries into the next input. The commands share one context, whose busy flag
// can change from one parser to the next.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) return 0;
    const uint32_t recipient = data[0] & 0x07;  // 4..7: no recipient byte
    const FuzzRaceContext context(data[1], data[2]);
    const uint16_t key = static_cast<uint16_t>(data[3] | (data[4] << 8));
    const std::vector<uint8_t> frame(data + 5, data + size);

    auto nv = std::make_shared<RaceReadNV>();
    nv->mNvKeyId = key;
    // Bit 0 picks the minimum length and bit 1 the status check: a byte of 3 means 11 with the
    // check skipped, and also a battery threshold of 3.
    nv->mMinRespLength = (data[2] & 1) ? 11 : 7;
    nv->mSkipStatusCheck = data[2] & 2;
    auto sidetone = std::make_shared<GetSidetoneLevelCmd>();
    sidetone->mModuleId = key;
    const std::shared_ptr<BaseRacePacket> commands[] = {
        std::make_shared<GetAgentChannelCmd>(),
        makeGetAvaDstCmd(),
        std::make_shared<GetDeviceTypeCmd>(),
        nv,
        std::make_shared<FactoryReset>(),
        std::make_shared<RaceGetMmiState>(),
        makeRaceGetBattery(),
        makeRaceGetAgentClientVersion(),
        makeGetBatteryInfoCmd(data[2] & 1),
        sidetone,
    };
    for (const auto& cmd : commands) {
        cmd->mCmdRecipient = recipient;
        cmd->mContext = &context;
        cmd->respParser(frame);
    }
    return 0;
}
