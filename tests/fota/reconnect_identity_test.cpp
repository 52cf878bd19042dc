// The reconnection after a commit on a tray of identical devices: the rebooted device comes back
// under another node, a sibling takes the node it had, and the link must still find its own.

#include <gtest/gtest.h>

#include "sim/sim_bus.h"
#include "support/sim_fixture.h"
#include "update_flow_support.h"

using namespace fotatest;

namespace {

SimDeviceConfig trayHeadset(const std::string& serial, const std::string& newVersion) {
    SimDeviceConfig config = SimDeviceConfig::defaults(SimModel::Headset);
    config.serial = serial;
    config.agent.newVersion = newVersion;
    return config;
}

class ReconnectIdentityTest : public ::testing::Test {
  protected:
    void SetUp() override { Reports::instance().clear(); }
    void TearDown() override { SimBus::instance().reset(); }
};

TEST_F(ReconnectIdentityTest, CommitReconnectsToItsOwnDeviceWhenASiblingTookItsNode) {
    SimFixture a(trayHeadset("TRAY-A", "2.0.0"));
    SimFixture b(trayHeadset("TRAY-B", "9.9.9"));
    const std::string nodeA = SimBus::instance().plug(a.sharedDevice(), "1-1");
    ASSERT_EQ(SimBus::instance().plug(b.sharedDevice(), "1-2"), "sim:bus/1");
    ASSERT_EQ(nodeA, "sim:bus/0");

    const auto image = imageBytes(3 * kPage);
    TempImage file(image);
    UpdateSession session(nodeA);
    ASSERT_TRUE(session.opened());
    session.start(file.path());
    ASSERT_TRUE(Reports::instance().waitFor(isIntegrityOk));
    applyNewFirmware(50);

    // While A reboots, B is re-seated and comes back first: it gets the lowest free node, A's.
    ASSERT_TRUE(SimFixture::waitUntil([&] { return a.device().rebootCount() == 1; }));
    b.device().unplug(200);
    ASSERT_TRUE(SimFixture::waitUntil([&] { return b.device().present(); }));
    ASSERT_TRUE(!a.device().present()) << "the test needs B back before A";
    EXPECT_EQ(SimBus::instance().nodeOf("1-2"), nodeA);
    {
        // Reopening A's old node alone would have talked to B.
        auto old = SimBus::instance().open(nodeA);
        std::string serial;
        ASSERT_TRUE(old && old->serialNumber(serial));
        EXPECT_EQ(serial, "TRAY-B");
    }
    const size_t framesOfB = b.frames().size();
    LogWatch moved("[UsbHidPhy] reopen: serial[TRAY-A] port[1-1] now at sim:bus/1");

    ASSERT_TRUE(Reports::instance().waitFor(MsgId::FOTA_STATE_10011, StatusCode::STATUS_DFU_SUCCESS,
                                            "Commit ok"))
        << describe(Reports::instance().all());
    EXPECT_EQ(SimBus::instance().nodeOf("1-1"), "sim:bus/1");
    EXPECT_TRUE(moved.waitSeen(1));
    // The version is reported after the state query's callback, which reports "Commit ok".
    EXPECT_TRUE(Reports::instance().waitFor(
        [](const Report& r) { return r.code == MsgId::FW_VERSION && r.text == "2.0.0"; }, 5000));
    EXPECT_FALSE(Reports::instance().find(
        [](const Report& r) { return r.code == MsgId::FW_VERSION && r.text == "1.0.0"; },
        *Reports::instance().find(MsgId::RECONNECTED, StatusCode::STATUS_CONNECT, "Connect OK")))
        << "the version read after the reconnection must be A's new one";
    EXPECT_EQ(a.device().fotaState(SimRole::Agent), race::kStateCommitted);
    EXPECT_EQ(b.frames().size(), framesOfB) << "nothing may reach the sibling";
    EXPECT_EQ(b.device().fotaState(SimRole::Agent), 0xFFFF);
}

}  // namespace
