#pragma once
// update over many devices at once: each device is updated by a worker process of its own (the
// library holds one link per process), pinned to its path and so, through the library's
// reconnection, to its serial number. One device failing never stops the others.

#include <string>
#include <vector>

#include "tool_options.h"

namespace zfota {

class Console;

struct MultiUpdateOptions {
    std::vector<std::string> devices;  // every --device given
    std::vector<std::string> serials;  // every --serial given
    bool all = false;                  // --all: every product interface found
    int jobs = 0;                      // --jobs: workers at once; 0: all at once
    std::string simTray;               // --sim-tray: simulated devices that count as attached
    std::string recordPath;            // --record: each worker records to PATH.<n>
};

// True when the command line asks for more than the plain single-device update.
bool isMultiUpdate(const MultiUpdateOptions& options);

int runMultiUpdate(const CommonOptions& common, const UpdateOptions& update,
                   const MultiUpdateOptions& multi, Console& console);

}  // namespace zfota
