#pragma once
// What the fault tests (fault_matrix_test, allocation_fault_test) share: the update flows they
// fault, the device each starts from, the images, the reports that end a run, and the start of
// an update through the exports.

#include <cstdint>
#include <string>
#include <vector>

#include "ZorvelHidCoreLib.h"
#include "fota/update_flow_support.h"
#include "race/result_code.h"
#include "support/sim_fixture.h"

namespace fotatest {

struct Flow {
    const char* name;
    SimModel model;
    uint8_t target;
    bool custom = false;  // custom partition programming instead of the firmware update
};

inline bool isPair(const Flow& f) {
    return f.model == SimModel::Earbuds || f.model == SimModel::DongleEarbuds;
}

// The device of a run: an older image to replace, so that the compare, the erases and the
// digests of the read-back are all part of it.
inline SimDeviceConfig configFor(const Flow& flow) {
    SimDeviceConfig c = SimDeviceConfig::defaults(flow.model);
    c.agent.initialImage = imageBytes(3 * kPage, 200);
    if (isPair(flow)) {
        c.partner.partition.address = 0x00300000;
        c.partner.initialImage = imageBytes(2 * kPage, 201);
    }
    c.rebootMs = 1000;
    return c;
}

// The images of an update (the partner's for a pair), in files for the exports.
struct Images {
    std::vector<uint8_t> agent = imageBytes(2 * kPage + 100, 3);
    std::vector<uint8_t> partner = imageBytes(kPage + 7, 9);
    TempImage agentFile{agent};
    TempImage partnerFile{partner};
};

inline bool isFailure(const Report& r) {
    return r.status == StatusCode::STATUS_FAIL || r.status == StatusCode::STATUS_TIMEOUT ||
           r.status == StatusCode::STATUS_CANCEL || r.status == StatusCode::STATUS_DISCONNECTED;
}
inline bool isCommitOk(const Report& r) {
    return r.code == MsgId::FOTA_STATE_10011 && r.status == StatusCode::STATUS_DFU_SUCCESS &&
           r.text == "Commit ok";
}
inline bool isCommitEnd(const Report& r) {
    return r.code == MsgId::FOTA_STATE_10011 || r.code == MsgId::DUAL_FOTA_STATE ||
           (r.code == MsgId::RECONNECTING && r.status == StatusCode::STATUS_FAIL) ||
           r.status == StatusCode::STATUS_TIMEOUT;
}

// What the flash holds that differs from the images (empty when it holds them).
inline std::string flashDiff(const SimFixture& fx, const Flow& flow, const Images& images) {
    std::string d = fx.flashDifference(SimRole::Agent, images.agent);
    if (isPair(flow)) d += fx.flashDifference(SimRole::Partner, images.partner);
    return d;
}

// The update's transfer through the exports, on an opened session.
inline void startTransfer(const Flow& flow, const Images& images) {
    setDfuAgentFilepath(images.agentFile.path().c_str());
    if (isPair(flow)) setDfuPartnerFilepath(images.partnerFile.path().c_str());
    setBatteryLevel(50);
    startDataTransfer();
}

// Waits until the transfer has ended: the image verified, or a failure.
inline bool waitTransferEnd() {
    return Reports::instance().waitFor(
        [](const Report& r) { return isIntegrityOk(r) || isFailure(r); }, 200000);
}

}  // namespace fotatest
