#pragma once
// Parsed command-line options, shared by the commands.

#include <cstdint>
#include <optional>
#include <string>

namespace zfota {

struct CommonOptions {
    std::string device;  // empty: search by --vid/--pid ("test")
    std::optional<uint16_t> vid;
    std::optional<uint16_t> pid;
    std::optional<int> connectedDeviceType;
    std::string target;  // headset|dongle|earbuds|dongle-earbuds; empty: derived
    std::string logPath;
    bool verbose = false;
    bool json = false;
    double timeoutSeconds = 0;  // 0: no overall bound
    std::string reportPath;     // --report: one JSON line per update, commit or programming
    std::string history;        // --history FILE or postgresql:// URL; empty: the default
    bool noHistory = false;     // --no-history
    std::string commandLine;    // as given, for the update lock's holder description
};

struct UpdateOptions {
    std::string image;
    std::string partnerImage;
    std::string mode;  // adaptive|active|background; empty: as the device chose
    std::optional<int> batteryThreshold;
    bool noPing = false;
    bool noCommit = false;
};

struct ProgramOptions {
    std::string image;
    uint32_t address = 0;
    uint8_t storageType = 0;
    std::string recipient;            // local|dongle; empty: from the target
    uint64_t flashSize = 0x01000000;  // bytes of the device's flash for the storage type
};

// Target device numbers of the library.
enum class Target : uint8_t { Headset = 0, Dongle = 1, Earbuds = 4, DongleEarbuds = 5 };

std::optional<Target> targetFromName(const std::string& name);
const char* targetName(Target t);
inline bool isPair(Target t) { return t == Target::Earbuds || t == Target::DongleEarbuds; }
inline bool isBehindDongle(Target t) { return t == Target::Dongle || t == Target::DongleEarbuds; }

}  // namespace zfota
