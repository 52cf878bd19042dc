#pragma once
// The commands of zorvel-fota. Each returns the process exit status.

#include <optional>
#include <string>

#include "tool_options.h"

namespace zfota {

class Console;

int runList(bool all, const std::string& simTray, Console& console);
int runInfo(const CommonOptions& options, Console& console);
int runBattery(const CommonOptions& options, Console& console);
int runSidetone(const CommonOptions& options, Console& console);
int runFactoryReset(const CommonOptions& options, bool yes, Console& console);
int runPackageInfo(const std::string& file, Console& console);
int runUpdate(const CommonOptions& options, const UpdateOptions& update, Console& console);
int runCommit(const CommonOptions& options, std::optional<int> batteryThreshold, Console& console);
// Prints a recorded HID capture as a protocol trace; gaps longer than gapMs are listed.
int runDecode(const std::string& file, double gapMs, Console& console);
int runProgramPartition(const CommonOptions& options, const ProgramOptions& program,
                        Console& console);

}  // namespace zfota
