#include "sim/sim_backend.h"

namespace {
class NoSimBackend : public IHidBackend {
public:
    std::vector<HidDeviceInfo> enumerate(uint16_t, uint16_t) override { return {}; }
    std::unique_ptr<IHidDevice> open(const std::string&) override { return nullptr; }
};
}  // namespace

IHidBackend& simHidBackend() {
    static NoSimBackend backend;
    return backend;
}
