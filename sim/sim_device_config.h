#pragma once
// Configuration of a simulated device: the model, what each part reports, its flash layout and
// contents, its timing and its fault switches. A config is built either in C++ (start from
// SimDeviceConfig::defaults(model)) or from a device path "sim:<model>[?knob=value&…]"; the
// knobs are documented in sim/README.md.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

enum class SimModel {
    Headset,        // one device on the HID link, recipient 0x00
    Dongle,         // a headset behind a USB dongle: the headset answers recipient 0x80
    Earbuds,        // agent on the HID link (0x00), partner reached through it
    DongleEarbuds,  // an earbud pair behind a dongle: the agent answers recipient 0x80
};
const char* simModelName(SimModel model);
std::optional<SimModel> simModelFromName(const std::string& name);
inline bool simModelHasDongle(SimModel m) {
    return m == SimModel::Dongle || m == SimModel::DongleEarbuds;
}
inline bool simModelHasPartner(SimModel m) {
    return m == SimModel::Earbuds || m == SimModel::DongleEarbuds;
}

// Which answers a fault acts on. The device numbers its answers from 1: overall, and per command
// id (for a relayed answer, the id of the inner command).
struct SimAnswerMatch {
    bool anyCommand = true;  // false: only answers to cmdId
    uint16_t cmdId = 0;
    uint32_t nth = 0;  // only the nth of the answers considered; 0 = every one of them

    static SimAnswerMatch all() { return {}; }
    static SimAnswerMatch nthAnswer(uint32_t n) { return {true, 0, n}; }
    static SimAnswerMatch command(uint16_t id, uint32_t n = 0) { return {false, id, n}; }
};
using SimAnswerMatches = std::vector<SimAnswerMatch>;

// Fault switches, each named after the fault it produces. All off by default.
struct SimFaults {
    SimAnswerMatches dropAnswers;         // never sent
    SimAnswerMatches garbleAnswers;       // every byte from the command id on inverted
    SimAnswerMatches wrongStatusAnswers;  // status byte replaced by wrongStatusValue
    uint8_t wrongStatusValue = 0x01;
    SimAnswerMatches busyAnswers;   // busy bit (0x80) set in the status byte
    SimAnswerMatches shortAnswers;  // the last shortBytes bytes cut off (length field follows)
    uint32_t shortBytes = 1;
    SimAnswerMatches flipAnswers;  // the flipMask bits of one byte inverted (length unchanged)…
    uint32_t flipByteFromEnd = 1;  // …the byte this far from the answer's end (1: the last)
    uint8_t flipMask = 0x01;
    uint32_t noiseBytes = 0;   // bytes that start no frame, sent before every frame of the device
    uint32_t splitBytes = 61;  // at most this many data bytes per input report (1-61)

    uint32_t unplugAfterFrames = 0;    // unplugged when the nth frame arrives (it is not answered)
    double replugAfterMs = 0;          // back after this long; 0 = stays away until replug()
    uint32_t cancelAfterPrograms = 0;  // cancel request sent after answering the nth program
    uint8_t cancelReason = 0;          // third byte of the cancel request
    uint32_t cancelAfterFrames = 0;    // cancel request sent after handling the nth frame
    std::optional<uint8_t> notifyMmiState;  // MMI-state notification of this value…
    uint32_t notifyAfterFrames = 1;         // …sent after the nth frame was handled
    bool lostAfterCommit = false;           // never comes back from the reboot after a commit
    bool agentCommitFails = false;  // after the reboot the agent keeps its state and version
    bool partnerCommitFails = false;
};

struct SimPartition {
    uint8_t id = 0;
    uint8_t storageType = 0;
    uint32_t address = 0x00100000;
    uint32_t length = 0x00200000;
};

// What one part (the headset or agent, or the partner) holds and reports.
struct SimPartConfig {
    std::string productName;  // NV key 0x1002
    uint8_t deviceType = 0;   // first byte of NV key 0xF2B0
    uint8_t battery = 90;
    std::string version = "1.0.0";     // until a commit succeeds
    std::string newVersion = "1.0.1";  // after it
    uint16_t fotaState = 0xFFFF;
    SimPartition partition;
    std::vector<uint8_t> initialImage;  // written at the partition start when the device is made
};

struct SimDeviceConfig {
    SimModel model = SimModel::Headset;
    SimPartConfig agent;            // the headset, or the agent earbud
    SimPartConfig partner;          // earbud models only
    std::string dongleProductName;  // NV key 0x1002 of the dongle (dongle models)
    uint8_t dongleDeviceType = 1;
    uint16_t sidetone = 5;
    uint8_t agentChannel = 0;
    uint8_t mmiState = 3;               // MMI state answered while the link is up
    bool remoteLinkUp = true;           // dongle models: the device behind the dongle is connected
    std::vector<uint8_t> destinations;  // available-destination list: (type, id) pairs
    uint32_t flashSize = 0x01000000;    // addressable bytes per storage type and part
    uint16_t vendorId = 0;              // for enumerate(); 0 matches every query
    uint16_t productId = 0;
    std::string serial;  // empty: derived from the path
    std::string label;   // the "id" knob: distinguishes otherwise equal paths
    // File that keeps the flash, FOTA state and version of each part across processes (see
    // sim/sim_store.h); empty: they live as long as the device.
    std::string storePath;

    double answerDelayMs = 0;
    double rebootMs = 4000;
    std::vector<uint8_t> mcuStates{1, 0};  // MCU update state per query after an MCU commit
    SimFaults faults;

    // The defaults of a model: product names, destination list.
    static SimDeviceConfig defaults(SimModel model);
};

// Builds the config of a device path "sim:<model>[?knob=value&…]". On failure returns false
// and puts a one-line reason naming the path in error, e.g.
// "unknown knob 'foo' in sim:headset?foo=1".
bool parseSimPath(const std::string& path, SimDeviceConfig& config, std::string& error);
