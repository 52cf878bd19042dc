#pragma once
#include "libLinker/hid_backend.h"
#include "libLinker/sim_entry.h"

// The backend that serves "sim:" device paths: open(path) finds or makes the simulated device
// of the path (sim/sim_registry.h), enumerate() lists the registered ones. See sim/README.md.
// It also serves "replay:FILE" paths, the replay of a recorded capture (sim/replay_backend.h).
IHidBackend& simHidBackend();

#if defined(_WIN32)
#define ZORVEL_SIM_EXPORT __declspec(dllexport)
#else
#define ZORVEL_SIM_EXPORT __attribute__((visibility("default")))
#endif

// The simulator library's entry point (libLinker/sim_entry.h): takes the host, gives the backend.
extern "C" ZORVEL_SIM_EXPORT IHidBackend* zorvelSimBackend(const ZorvelSimHost* host);
