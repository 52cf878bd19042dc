#pragma once
// What a simulated device records of every frame it receives, for tests that count commands and
// check their bytes.

#include <cstdint>
#include <functional>
#include <vector>

// The parts of a simulated product that answer commands.
enum class SimRole : uint8_t {
    Agent = 0,    // the headset, or the agent earbud of a pair
    Partner = 1,  // the partner earbud, reached through the agent
    Dongle = 2,   // the USB dongle itself (recipient 0x00 of the dongle models)
};
const char* simRoleName(SimRole role);

struct SimFrame {
    int64_t timeMs = 0;         // library clock (simNowMs) when it was complete
    uint8_t recipient = 0;      // byte 2 of the output reports that carried it
    bool factoryReset = false;  // the fixed factory-reset report (no recipient, no RACE header)
    bool relayed = false;       // arrived wrapped in a relay frame 0x0D01
    uint8_t relayDstType = 0;   // destination of the relay frame (relayed only)
    uint8_t relayDstId = 0;
    SimRole role = SimRole::Agent;  // the part the frame was meant for
    uint8_t header = 0;             // header byte of the (inner) frame: 0x05 or 0x15
    uint8_t raceType = 0;           // RACE type of the (inner) frame
    uint16_t cmdId = 0;             // command id of the (inner) frame
    std::vector<uint8_t> payload;   // payload of the (inner) frame
    std::vector<uint8_t> raw;       // recipient byte + the whole frame as received; the six fixed
                                    // bytes for the factory reset
};

// Called for every frame received, on the thread that wrote its last report, without the
// device's lock held (it may call back into the device).
using SimFrameObserver = std::function<void(const SimFrame&)>;
