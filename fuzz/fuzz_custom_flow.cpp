// The custom partition programming (and the MCU update state it reports) end to end on a
// simulated headset whose input reports are edited on their way to the library, as in
// fuzz_update_flow.
//
// Input: a setup byte, then the edits of fuzz_update_flow (four bytes each).
//   setup bits 0-1: image pages - 1; bits 2-3: what the partition holds (erased, the first page
//   of the image, the whole image, another image).
// With ZORVEL_FUZZ_STRICT_COMMIT=1 in the environment, "MCU Update OK" on a device whose
// partition does not hold the image is a finding.
#include "update_flow_harness.h"

namespace {
constexpr uint32_t kCustomAddress = 0x00100000;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    initializeFlowHarness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const size_t baselineThreads = threadCount();  // libFuzzer's own, before any run
    const uint8_t setup = size > 0 ? data[0] : 0;
    const size_t pages = 1 + (setup & 0x03);
    const Bytes& image = gImages[pages - 1];

    SimDeviceConfig config = SimDeviceConfig::defaults(SimModel::Headset);
    config.flashSize = 0x00400000;
    config.rebootMs = 200;
    switch ((setup >> 2) & 0x03) {
        case 1:
            config.agent.initialImage.assign(image.begin(), image.begin() + kPage);
            break;
        case 2:
            config.agent.initialImage = image;
            break;
        case 3:
            config.agent.initialImage = gOtherImage;
            break;
        default:
            break;
    }
    auto plan = editPlanOf(data, size, 1);

    std::string error;
    std::shared_ptr<SimDevice> device = SimDevice::make(config, "sim:headset?id=fuzz", error);
    if (!device) std::abort();
    gBackend.device = device;
    gBackend.plan = plan;
    gOutcome.reset();

    const auto deadline = Clock::now() + kRunLimit;
    setConnectedDeviceType(0);
    if (initialize(0, 0, "sim:headset?id=fuzz") == 1) {
        registerUpdateApiResultCallback(&onApi);
        setTargetDevice(0);
        registerUpdateResultCallback(&onUpdate);
        if (gOutcome.waitUntil(deadline, [](const Outcome& o) { return o.category; })) {
            programCustomPartition(gImagePaths[pages - 1].c_str(), kCustomAddress, 0, 0);
            gOutcome.waitUntil(deadline, [](const Outcome& o) { return o.ended; });
        }
        clearResource();
    }
    close_1();
    waitForLibraryThreads(baselineThreads);

    bool customOk = false;
    {
        std::lock_guard<std::mutex> lock(gOutcome.mutex);
        customOk = gOutcome.customOk;
    }
    if (gStrictCommit && customOk &&
        device->readFlash(SimRole::Agent, kCustomAddress, static_cast<uint32_t>(image.size())) !=
            image)
        __builtin_trap();
    gBackend.device.reset();
    gBackend.plan.reset();
    return 0;
}
