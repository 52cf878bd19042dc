#pragma once
#include "libLinker/hid_backend.h"

// The backend that serves "sim:" device paths: open(path) finds or makes the simulated device
// of the path (sim/sim_registry.h), enumerate() lists the registered ones. See sim/README.md.
// It also serves "replay:FILE" paths, the replay of a recorded capture (sim/replay_backend.h).
IHidBackend& simHidBackend();
