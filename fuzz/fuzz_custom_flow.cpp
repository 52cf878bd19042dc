// The custom partition programming (and the MCU update state it reports) end to end on a
// simulated headset, attached directly or behind a dongle, whose input reports are edited on
// their way to the library, as in fuzz_update_flow.
//
// Input: a setup byte, then the edits of fuzz_update_flow (four bytes each).
//   setup bits 0-1: image pages - 1; bits 2-3: what the partition holds (erased, the first page
//   of the image, the whole image, another image); bit 4: the headset is behind a dongle (the
//   commands go to recipient 1, the device behind it, as `program-partition --recipient dongle`).
// With ZORVEL_FUZZ_STRICT_COMMIT=1 in the environment, "MCU Update OK" on a device whose
// partition does not hold the image is a finding.
#include "update_flow_harness.h"

namespace {
constexpr uint32_t kCustomAddress = 0x00100000;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t setup = size > 0 ? data[0] : 0;
    const size_t pages = 1 + (setup & 0x03);
    const Bytes& image = gImages[pages - 1];

    const bool dongle = (setup & 0x10) != 0;
    const SimDeviceConfig config =
        flowDeviceConfig(dongle ? SimModel::Dongle : SimModel::Headset, setup, image, false);
    const uint8_t recipient = dongle ? 1 : 0;
    const std::shared_ptr<SimDevice> device =
        runFlow(config, data, size, recipient, recipient, [&](Clock::time_point deadline) {
            programCustomPartition(gImagePaths[pages - 1].c_str(), kCustomAddress, 0, recipient);
            gOutcome.waitUntil(deadline, [](const Outcome& o) { return o.ended; });
        });

    const bool customOk = gOutcome.holds([](const Outcome& o) { return o.customOk; });
    if (gStrictCommit && customOk &&
        device->readFlash(SimRole::Agent, kCustomAddress, static_cast<uint32_t>(image.size())) !=
            image)
        __builtin_trap();
    return 0;
}
