#include <atomic>

#include "libLinker/hid_backend.h"
#include "libLinker/recording_backend.h"
#include "sim/sim_backend.h"

namespace {
std::atomic<IHidBackend*> gOverride{nullptr};
}

void setHidBackendOverride(IHidBackend* backend) { gOverride.store(backend); }

namespace {
IHidBackend& selectBackend(const std::string& path) {
    if (IHidBackend* b = gOverride.load()) return *b;
    if (isSimPath(path) || isReplayPath(path)) return simHidBackend();
    return hidapiBackend();
}
}  // namespace

IHidBackend& hidBackendFor(const std::string& path) {
    return zorvel::recording::recordingBackendFor(selectBackend(path));
}
