// The whole receive path under a full update: the library (exports, SDK, task engine, controls,
// flows, host, transport, physical layer) updates a simulated headset, a headset behind a dongle,
// an earbud pair (the partner through the agent) or a pair behind a dongle, whose input reports are
// edited on their way to the library as the fuzz input says. The clock runs 500 times faster, so
// every input ends (in success, failure or an abandoned run) within a bounded real time.
//
// Input: a setup byte, then edits of four bytes each: skip, operation, position, value.
//   setup bits 0-1: image pages - 1; bits 2-3: what the device holds (erased partition, the
//   first page of the image, the whole image waiting for its commit, another image);
//   bit 4: commit once the image is verified; bit 5: ping timer on; bits 6-7: the product
//   (headset, dongle, earbuds, dongle-earbuds; a pair's partner gets a one-page image and
//   starts erased).
//   An edit applies to the data report (length byte not 0) that comes `skip` data reports after
//   the one of the previous edit. Operations (low 3 bits): 0 xor the byte at position with value,
//   1 set it, 2 drop the report, 3 deliver it twice, 4 cut it to position bytes, 5 replace its
//   data with value bytes taken from the input, 6 deliver input bytes as an extra report before
//   it, 7 fail the request (ENODEV when value is even, else EIO).
// With ZORVEL_FUZZ_STRICT_COMMIT=1 in the environment, "Commit ok" on a device whose partition
// does not hold the image is a finding (for a pair: both parts must hold theirs).
#include "update_flow_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t setup = size > 0 ? data[0] : 0;
    const size_t pages = 1 + (setup & 0x03);
    const Bytes& image = gImages[pages - 1];
    static const SimModel kModels[] = {SimModel::Headset, SimModel::Dongle, SimModel::Earbuds,
                                       SimModel::DongleEarbuds};
    static const uint8_t kTargets[] = {0, 1, 4, 5};
    const size_t product = (setup >> 6) & 0x03;
    const SimModel model = kModels[product];
    const bool pair = simModelHasPartner(model);
    const Bytes& partnerImage = gImages[0];

    const SimDeviceConfig config = flowDeviceConfig(model, setup, image, true);
    const uint8_t connectedType = simModelHasDongle(model) ? 1 : 0;
    const std::shared_ptr<SimDevice> device = runFlow(
        config, data, size, connectedType, kTargets[product], [&](Clock::time_point deadline) {
            setPingTimerFlag((setup & 0x20) ? 1 : 0);
            setDfuAgentFilepath(gImagePaths[pages - 1].c_str());
            if (pair) setDfuPartnerFilepath(gImagePaths[0].c_str());
            startDataTransfer();
            gOutcome.waitUntil(deadline, [](const Outcome& o) { return o.ended || o.verified; });
            if (gOutcome.holds([](const Outcome& o) { return o.verified && !o.ended; }) &&
                (setup & 0x10)) {
                applyNewFirmware(50);
                gOutcome.waitUntil(deadline, [](const Outcome& o) { return o.ended; });
            }
        });

    const bool commitOk = gOutcome.holds([](const Outcome& o) { return o.commitOk; });
    if (gStrictCommit && commitOk) {
        const Bytes flash = device->readFlash(SimRole::Agent, config.agent.partition.address,
                                              static_cast<uint32_t>(image.size()));
        if (flash != image) __builtin_trap();
        if (pair && device->readFlash(SimRole::Partner, config.partner.partition.address,
                                      static_cast<uint32_t>(partnerImage.size())) != partnerImage)
            __builtin_trap();
    }
    return 0;
}
