// ZorvelFotaControl on its own: what it makes of frames the device sends, and its ping timer
// racing the answers that stop it.

#include "fota/zorvel_fota_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>

#include "libLinker/general_host.h"
#include "libLinker/link_param.h"
#include "race/race_test_helpers.h"
#include "update_flow_support.h"

using namespace fotatest;
using racetest::bytes;

namespace {

// The device's frames the control must recognise, and truncated or foreign ones it must leave
// alone without reading past their end.
TEST(ZorvelFotaControlFrames, DeviceFramesAreRecognisedOnlyWhenComplete) {
    racetest::FotaSettingsGuard guard;
    auto control = std::make_shared<ZorvelFotaControl>(nullptr);
    control->setUpdateResultCallback(&Reports::onUpdate);

    enum Kind { Cancel, Rho, Notify };
    struct Case {
        const char* name;
        Kind kind;
        std::vector<uint8_t> packet;
        bool recognised;
        std::string report;  // text reported for a recognised frame ("" none)
    };
    const std::vector<Case> cases = {
        {"cancel, reason 2", Cancel, bytes("00 05 5A 05 00 03 1C 00 00 02"), true,
         "Device_Cancelled_FOTA_TIMEOUT"},
        {"cancel without recipient byte, reason 1", Cancel, bytes("15 5A 05 00 03 1C 00 00 01"),
         true, "Device_Cancelled_FOTA_FAIL"},
        {"cancel, unknown reason", Cancel, bytes("00 05 5A 05 00 03 1C 00 00 09"), true,
         "FotaCanceled_ByDevice_UnKnownReason"},
        {"cancel cut after two request bytes", Cancel, bytes("00 05 5A 04 00 03 1C 00 00"), false,
         ""},
        {"answer to our own cancel", Cancel, bytes("00 05 5B 03 00 03 1C 00"), false, ""},
        {"cancel from the device behind a dongle", Cancel, bytes("80 05 5A 05 00 03 1C 00 00 02"),
         true, "Device_Cancelled_FOTA_TIMEOUT"},
        {"cancel behind an unknown recipient byte", Cancel, bytes("40 05 5A 05 00 03 1C 00 00 02"),
         false, ""},
        {"handover done", Rho, bytes("00 05 5A 06 00 00 09 14 00 00 01"), true, ""},
        {"handover of another module", Rho, bytes("00 05 5A 06 00 00 09 13 00 00 01"), false, ""},
        {"handover cut after the module", Rho, bytes("00 05 5A 04 00 00 09 14 00"), false, ""},
        {"MMI state 2", Notify, bytes("00 05 5C 03 00 80 2C 02"), true, "2"},
        {"MMI state without its byte", Notify, bytes("00 05 5C 02 00 80 2C"), false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reports::instance().clear();
        bool got = false;
        switch (c.kind) {
            case Cancel:
                got = control->isDeviceCancelRequest(c.packet);
                break;
            case Rho:
                got = control->isDeviceRhoDone(c.packet);
                break;
            case Notify:
                got = control->isNotifyFromDevice(c.packet);
                break;
        }
        EXPECT_EQ(got, c.recognised);
        const auto reports = Reports::instance().all();
        if (c.report.empty()) {
            EXPECT_TRUE(reports.empty());
        } else {
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_EQ(reports[0].text, c.report);
        }
    }
}

TEST(ZorvelFotaControlFrames, HandoverDuringAnUpdateIsReportedBeforeTheUpdateStops) {
    racetest::FotaSettingsGuard guard;
    auto control = std::make_shared<ZorvelFotaControl>(nullptr);
    control->setUpdateResultCallback(&Reports::onUpdate);
    control->startDataTransfer(DfuSettings{});  // no link: its first query fails at once
    Reports::instance().clear();
    EXPECT_TRUE(control->isDeviceRhoDone(bytes("00 05 5A 06 00 00 09 14 00 00 01")));
    EXPECT_TRUE(
        Reports::instance().find(MsgId::DEVICE_CANCEL, StatusCode::STATUS_FAIL, "UNEXPECTED_RHO"));
}

// A control whose ping fires every library millisecond, so that its runs meet the answers (and
// the stops they cause) all the time.
class FastPingControl : public ZorvelFotaControl {
  public:
    using ZorvelFotaControl::ZorvelFotaControl;
    void setPingInterval(uint32_t ms) { mPingIntervalMs = ms; }
};

TEST(ZorvelFotaControlPing, StoppingThePingWhileItsRunWaitsForTheLockDoesNotHang) {
    racetest::FotaSettingsGuard guard;
    SimFixture fx("headset");
    auto host = std::make_shared<GeneralHost>(std::make_shared<LinkParam>(
        std::string(), LinkType::HID, race::kHidMtu, 0, 0, std::string(), fx.path()));
    ASSERT_TRUE(host->openBus());
    host->start();
    auto control = std::make_shared<FastPingControl>(host);
    control->addHostDataListener();
    control->addHostStateListener();
    control->setPingInterval(1);
    control->setUpdateResultCallback(&Reports::onUpdate);

    auto work = std::async(std::launch::async, [&] {
        for (int i = 0; i < 300; ++i) {
            control->startPingTimerTask();
            zorvel::timing::sleepMs(3.0 * (i % 7));
            // From outside, and (through the stop requests the ticks set) from the receive
            // thread when a ping is answered: both stop the timer under the control's lock.
            if (i % 2 == 0) {
                control->stopPingTimerTask();
            } else {
                control->stopTimers();
            }
        }
    });
    if (work.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "ping start/stop deadlocked";
        std::_Exit(1);
    }
    EXPECT_GT(fx.count(race::kIdFotaPing), 0u);
    EXPECT_FALSE(control->isPingRunning());
    control->destroy();
    host->closeBus();
}

}  // namespace
