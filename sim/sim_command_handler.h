#pragma once
// The device side of every RACE command the library sends: one request in, at most one answer
// out, with the answer type, layout and status the library expects, and the effect on the part
// (flash, FOTA state, session). Stateless itself; works on the parts and settings it is given,
// under the owning SimDevice's mutex.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_device_config.h"
#include "sim/sim_part.h"

// Status the simulated devices answer for a request they refuse (bad CRC-8, range outside the
// flash, wrong confirmation, no partner for a partner request, malformed payload).
constexpr uint8_t kSimStatusRefused = 0x01;

struct SimRequest {
    uint8_t header = 0;
    uint8_t type = 0;
    uint16_t id = 0;
    std::vector<uint8_t> payload;
};

// What the handler needs beyond the part it runs on.
struct SimHandlerContext {
    const SimDeviceConfig& config;
    SimPart* partner = nullptr;  // the agent's partner; null for every other part
    uint8_t mmiState = 0;        // what an MMI-state query is answered with now
    uint8_t mcuState = 0;        // what the next MCU update-state query is answered with
};

struct SimHandled {
    std::optional<std::vector<uint8_t>> answer;  // frame without recipient byte
    bool hasStatus = true;    // byte 6 of the answer is a status byte (busy / wrong status apply)
    bool commit = false;      // the part commits its image and reboots after the answer
    bool dualCommit = false;  // the part and its partner commit and reboot
    bool mcuCommit = false;   // the MCU update starts (its state sequence restarts)
    bool mcuStateQuery = false;  // the answer consumed one MCU state
    bool flashChanged = false;   // an erase or a program changed the flash of a part
    bool stateChanged = false;   // the FOTA state of a part was written
    std::string note;            // why the request was refused or not answered, for the log
};

class SimCommandHandler {
  public:
    static SimHandled handle(SimPart& part, const SimRequest& request, SimHandlerContext& ctx);
};
