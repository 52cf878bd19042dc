#include <atomic>

#include "libLinker/hid_backend.h"
#include "sim/sim_backend.h"

namespace {
std::atomic<IHidBackend*> gOverride{nullptr};
}

void setHidBackendOverride(IHidBackend* backend) { gOverride.store(backend); }

IHidBackend& hidBackendFor(const std::string& path) {
    if (IHidBackend* b = gOverride.load()) return *b;
    if (isSimPath(path)) return simHidBackend();
    return systemHidBackend();
}
