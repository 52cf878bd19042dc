// Compiled into every program that links the simulator statically (zorvel_sim_static): the
// library's "sim:" paths then reach these devices directly, without loading the simulator
// library, and the simulator logs and keeps time through the library from program start.

#include "libLinker/sim_entry.h"
#include "sim/sim_backend.h"

namespace {
[[maybe_unused]] const bool kLinked = (useLinkedSimulator(&zorvelSimBackend), true);
}  // namespace
