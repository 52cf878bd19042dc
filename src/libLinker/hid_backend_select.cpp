/*
 * Picks the backend that serves a device path. A set override wins over everything; otherwise
 * "sim:" and "replay:" paths go to the simulator and the rest to the system backend, and the
 * result then passes through the recording layer. The choice is made afresh at each lookup, so a
 * changed override or linked simulator affects the lookups that follow.
 */
#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "libLinker/common/dynamic_library.h"
#include "libLinker/common/timing.h"
#include "libLinker/hid_backend.h"
#include "libLinker/log/log_enqueue_holder.h"
#include "libLinker/recording_backend.h"
#include "libLinker/sim_entry.h"

namespace {

std::atomic<IHidBackend*> gOverride{nullptr};
std::atomic<IHidBackend*> gLinkedSimulator{nullptr};

void hostLog(const char* tag, const char* message) {
    LogEnqueueHolder::instance()->log(tag, message);
}
int64_t hostNowMs() { return zorvel::timing::nowMs(); }

constexpr ZorvelSimHost kSimHost{&hostLog, &hostNowMs};

// Stands in for the simulator when its library cannot be loaded: finds nothing, opens nothing,
// and says why each time a "sim:" path is opened.
class MissingSimulator : public IHidBackend {
  public:
    explicit MissingSimulator(std::string reason) : mReason(std::move(reason)) {}
    std::vector<HidDeviceInfo> enumerate(uint16_t, uint16_t) override { return {}; }
    std::unique_ptr<IHidDevice> open(const std::string& path) override {
        LogEnqueueHolder::instance()->log(
            mName, "the simulator is not installed, " + path + " cannot be opened: " + mReason);
        return nullptr;
    }

  private:
    const std::string mName = "HidBackend";
    const std::string mReason;
};

// The simulator library from the directory of this library; never unloaded, since its devices
// live until the process ends.
IHidBackend* loadSimulator() {
    const std::string file = zorvel::platform::thisModuleDirectory() + "/" +
                             zorvel::platform::sharedLibraryFileName(kZorvelSimLibraryName);
    std::string error;
    void* library = zorvel::platform::openLibrary(file, error);
    if (!library) return new MissingSimulator(error);
    auto entry = reinterpret_cast<ZorvelSimBackendEntry>(
        zorvel::platform::librarySymbol(library, kZorvelSimEntryName));
    if (!entry) return new MissingSimulator(file + " has no entry point " + kZorvelSimEntryName);
    // The simulator gets the address of kSimHost, which has static storage and so stays valid as
    // long as the loaded library does.
    IHidBackend* backend = entry(&kSimHost);
    return backend ? backend : new MissingSimulator(file + " returned no backend");
}

// A linked simulator is checked on each call, so it takes precedence even after the library was
// loaded. The library is tried once per process: a failed load is kept as well, and its
// MissingSimulator answers from then on.
IHidBackend& simulatorBackend() {
    if (IHidBackend* linked = gLinkedSimulator.load()) return *linked;
    static IHidBackend* const loaded = loadSimulator();
    return *loaded;
}

}  // namespace

void setHidBackendOverride(IHidBackend* backend) { gOverride.store(backend); }

// A null entry clears the linked simulator, and later lookups fall back to the shared library.
void useLinkedSimulator(ZorvelSimBackendEntry entry) {
    gLinkedSimulator.store(entry ? entry(&kSimHost) : nullptr);
}

namespace {
IHidBackend& selectBackend(const std::string& path) {
    // Tested before the path's prefix, so an override also receives "sim:" and "replay:" paths.
    if (IHidBackend* b = gOverride.load()) return *b;
    if (isSimPath(path) || isReplayPath(path)) return simulatorBackend();
    return systemHidBackend();
}
}  // namespace

IHidBackend& hidBackendFor(const std::string& path) {
    return zorvel::recording::recordingBackendFor(selectBackend(path));
}
