// The library's Windows HID backend end to end, against the stand-in hid.dll and setupapi.dll
// (standin.h) that show this program's simulated devices at the Win32 API: SetupAPI
// enumeration, CreateFile on the interface path, the HidD_* report calls and their error codes.
// Each flow runs once, on the compressed clock.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ZorvelHidCoreLib.h"
#include "fota/update_flow_support.h"
#include "libLinker/hid_backend.h"
#include "libLinker/hid_controller.h"
#include "libLinker/link_param.h"
#include "race/race_test_helpers.h"
#include "sim/sim_backend.h"
#include "sim/sim_bus.h"
#include "tests/windows/standin/standin.h"
// Last: its macros (STATUS_…) would rename the library's own names.
#include <windows.h>

using namespace fotatest;
using racetest::LogCapture;

namespace {

// The stand-in's control calls, found in the hid.dll this program loaded.
struct Standin {
    // All five stay null until load finds them; interfacePath and the control calls go through
    // them unchecked, so loaded() must be true first.
    ZorvelStandinUseBackend useBackend = nullptr;
    ZorvelStandinSetText setDevices = nullptr;
    ZorvelStandinSetText setFaults = nullptr;
    ZorvelStandinPathOf pathOf = nullptr;
    ZorvelStandinStalled stalled = nullptr;

    static Standin& instance() {
        // Loaded once, on first use, and shared by the tests, so the simulator is also handed over
        // only once.
        static Standin s = load();
        return s;
    }
    bool loaded() const { return useBackend && setDevices && setFaults && pathOf && stalled; }

    // An empty result means that the device is not listed or not present, as pathOf then returns a
    // length of 0.
    std::string interfacePath(const std::string& simPath, int index = 0) const {
        char buf[512] = {0};
        const size_t n = pathOf(simPath.c_str(), index, buf, sizeof buf);
        return std::string(buf, n);
    }

  private:
    static Standin load() {
        Standin s;
        HMODULE hid = GetModuleHandleW(L"hid.dll");
        if (!hid) return s;
        s.useBackend = reinterpret_cast<ZorvelStandinUseBackend>(
            reinterpret_cast<void*>(GetProcAddress(hid, "zorvelStandinUseBackend")));
        s.setDevices = reinterpret_cast<ZorvelStandinSetText>(
            reinterpret_cast<void*>(GetProcAddress(hid, "zorvelStandinSetDevices")));
        s.setFaults = reinterpret_cast<ZorvelStandinSetText>(
            reinterpret_cast<void*>(GetProcAddress(hid, "zorvelStandinSetFaults")));
        s.pathOf = reinterpret_cast<ZorvelStandinPathOf>(
            reinterpret_cast<void*>(GetProcAddress(hid, "zorvelStandinPathOf")));
        s.stalled = reinterpret_cast<ZorvelStandinStalled>(
            reinterpret_cast<void*>(GetProcAddress(hid, "zorvelStandinStalled")));
        if (s.useBackend) s.useBackend(&simHidBackend());
        return s;
    }
};

class StandinTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs and
        // therefore repeats the check before it calls through the pointers.
        if (!Standin::instance().loaded())
            FAIL() << "hid.dll is not the stand-in: run beside it with "
                      "WINEDLLOVERRIDES=hid,setupapi=n";
        // The waits in the tests look at collected reports, so an old "Commit ok" could satisfy a
        // later test at once.
        Reports::instance().clear();
        standin().setFaults("");
    }
    void TearDown() override {
        if (!Standin::instance().loaded()) return;
        standin().setFaults("");
        // The fixtures local to the test body are already destroyed at this point, and the list
        // must not go on naming their devices.
        standin().setDevices("");
    }
    static const Standin& standin() { return Standin::instance(); }

    // Shows the fixtures' devices (and nothing else) and returns the first one's interface path.
    static std::string show(const std::string& devices, const std::string& simPath) {
        // Replaces the whole list. The path can only be asked for afterwards, since an unlisted
        // device has none.
        standin().setDevices(devices.c_str());
        return standin().interfacePath(simPath);
    }
};

// One update of the agent through the exports, ending with the commit; true when it reported
// "Commit ok".
bool updateAndCommit(const std::string& path, uint8_t target, const std::string& image) {
    // The session lives only inside this function, so it has ended by the time the caller looks at
    // the flash. A false result does not say which step failed; callers print the collected
    // reports for that.
    UpdateSession session(path, target);
    if (!session.opened()) return false;
    session.start(image);
    // The commit may only follow a transfer whose integrity check has been reported as good.
    if (!Reports::instance().waitFor(isIntegrityOk)) return false;
    applyNewFirmware(50);
    return Reports::instance().waitFor(MsgId::FOTA_STATE_10011, StatusCode::STATUS_DFU_SUCCESS,
                                       "Commit ok");
}

TEST_F(StandinTest, EnumerationListsTheVendorInterfaceWithItsIdentityAndHidesNoOther) {
    SimDeviceConfig config = SimDeviceConfig::defaults(SimModel::Headset);
    config.vendorId = 0x0E8D;
    config.productId = 0x0607;
    config.serial = "SN-4711";
    SimFixture fx(config);
    // This single entry yields two interfaces of one device: the vendor one at index 0 and the
    // added one with usage page 0x000C at index 1.
    show(fx.path() + "|usage=0x000C", fx.path());

    const std::vector<HidDeviceInfo> all = systemHidBackend().enumerate(0, 0);
    // Has to be fatal, because the checks below index both elements.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].path, standin().interfacePath(fx.path(), 0));
    EXPECT_EQ(all[0].vendorId, 0x0E8D);
    EXPECT_EQ(all[0].productId, 0x0607);
    EXPECT_EQ(all[0].usagePage, race::kHidVendorUsagePage);
    EXPECT_EQ(all[0].interfaceNumber, 0);
    EXPECT_TRUE(all[0].hasSerial);
    EXPECT_EQ(all[0].serial, "SN-4711");
    EXPECT_EQ(all[0].product, fx.device().info().product);
    EXPECT_EQ(all[1].usagePage, 0x000C);
    EXPECT_EQ(all[1].interfaceNumber, 1);
    // The vendor ID matches and the product ID does not, so this shows that both take part in the
    // filter; the zeros used above match any device.
    EXPECT_TRUE(systemHidBackend().enumerate(0x0E8D, 0x0001).empty()) << "another product ID";

    // The search opens the vendor interface, not the other one listed with the same IDs.
    HidController hid;
    // No path and no serial number are given, only the two IDs. The serial checked after the open
    // must therefore have been filled in by the search.
    auto param = std::make_shared<LinkParam>(std::string(), LinkType::HID, race::kHidMtu, 0x0E8D,
                                             0x0607, std::string(), LinkParam::kSearchPath);
    ASSERT_EQ(hid.open(param), 0);
    EXPECT_EQ(param->serial, "SN-4711");
    std::vector<uint8_t> in;
    // Zero means that the link is fine but has no data; a lost device gives -2 instead.
    EXPECT_EQ(hid.read(in), 0) << "nothing to read yet";
    hid.close();

    // A device that is away is not listed.
    fx.device().unplug();
    EXPECT_TRUE(systemHidBackend().enumerate(0, 0).empty());
    fx.device().replug();
}

TEST_F(StandinTest, HeadsetUpdateCommitsWithTheImageInFlashAndTheQueriesAnswer) {
    SimFixture fx(SimDeviceConfig::defaults(SimModel::Headset));
    const std::string path = show(fx.path(), fx.path());
    ASSERT_FALSE(path.empty());
    // The odd 100 bytes make the last page a partial one; the dongle test covers an image of whole
    // pages.
    const auto image = imageBytes(6 * kPage + 100);
    TempImage file(image);
    {
        setConnectedDeviceType(0);  // the headset itself answers
        // The enclosing block ends this session before updateAndCommit opens its own on the same
        // path.
        UpdateSession session(path);
        ASSERT_TRUE(session.opened());
        getBatteryInfo();
        ASSERT_TRUE(Reports::instance().waitFor(
            [](const Report& r) { return r.code == MsgId::BATTERY_INFO; }, 30000))
            << describe(Reports::instance().all());
        getSidetoneLevel();
        ASSERT_TRUE(Reports::instance().waitFor(
            [](const Report& r) { return r.code == MsgId::SIDETONE_LEVEL; }, 30000));
        // Records the version before the update, 1.0.0, to set against the 1.0.1 expected after
        // the commit.
        requestDFUInfo();
        ASSERT_TRUE(
            Reports::instance().waitFor(MsgId::FW_VERSION, StatusCode::STATUS_SUCCESS, "1.0.0"));
    }
    // Drops the reports of the query session, so that what is found below comes from the update.
    Reports::instance().clear();
    ASSERT_TRUE(updateAndCommit(path, 0, file.path())) << describe(Reports::instance().all());
    EXPECT_EQ(fx.flashDifference(SimRole::Agent, image), "");
    // find does not wait: the new version has to be among the reports by the time "Commit ok" has
    // arrived.
    EXPECT_TRUE(Reports::instance().find(MsgId::FW_VERSION, StatusCode::STATUS_SUCCESS, "1.0.1"));
}

TEST_F(StandinTest, DongleUpdateCommitsWithTheImageInFlash) {
    SimFixture fx(SimDeviceConfig::defaults(SimModel::Dongle));
    const std::string path = show(fx.path(), fx.path());
    const auto image = imageBytes(4 * kPage);
    TempImage file(image);
    ASSERT_TRUE(updateAndCommit(path, 1, file.path())) << describe(Reports::instance().all());
    EXPECT_EQ(fx.flashDifference(SimRole::Agent, image), "");
}

// The earbud pair, directly and behind a dongle: both earbuds end with their own image, the
// partner's pages relayed through the agent.
TEST_F(StandinTest, EarbudPairUpdatesCommitWithBothImagesInFlash) {
    // The target number has to fit the model, so the two travel together: 4 for the pair itself, 5
    // for the pair behind a dongle.
    struct Case {
        SimModel model;
        uint8_t target;
    };
    for (const Case& c : {Case{SimModel::Earbuds, 4}, Case{SimModel::DongleEarbuds, 5}}) {
        SCOPED_TRACE(simModelName(c.model));
        // SetUp clears only once per test. Without this the second model would pass its waits on
        // the first one's reports.
        Reports::instance().clear();
        SimFixture fx(SimDeviceConfig::defaults(c.model));
        const std::string path = show(fx.path(), fx.path());
        // The images differ in length, three pages and 1000 bytes against two pages and 10, so an
        // image that landed in the wrong earbud would show in the comparison.
        const auto agentImage = imageBytes(3 * kPage + 1000, 1);
        const auto partnerImage = imageBytes(2 * kPage + 10, 77);
        TempImage agentFile(agentImage), partnerFile(partnerImage);
        UpdateSession session(path, c.target);
        ASSERT_TRUE(session.opened());
        // updateAndCommit takes a single image, so the steps are spelt out here. Both files are
        // named before the transfer starts.
        setDfuAgentFilepath(agentFile.path().c_str());
        setDfuPartnerFilepath(partnerFile.path().c_str());
        setBatteryLevel(50);
        startDataTransfer();
        ASSERT_TRUE(Reports::instance().waitFor(isIntegrityOk))
            << describe(Reports::instance().all());
        applyNewFirmware(50);
        ASSERT_TRUE(Reports::instance().waitFor(MsgId::FOTA_STATE_10011,
                                                StatusCode::STATUS_DFU_SUCCESS, "Commit ok"))
            << describe(Reports::instance().all());
        EXPECT_EQ(fx.flashDifference(SimRole::Agent, agentImage), "");
        EXPECT_EQ(fx.flashDifference(SimRole::Partner, partnerImage), "");
    }
}

TEST_F(StandinTest, CustomPartitionIsProgrammedCommittedAndTheMcuPolled) {
    constexpr uint32_t kPartition = 0x00100000;
    SimFixture fx("headset", "mcu_states=1,0");
    const std::string path = show(fx.path(), fx.path());
    std::vector<uint8_t> image(5000);
    // The remainder stays between 0 and 250, so no image byte equals the 0xFF expected as padding.
    // For example i = 0 gives 3, and i = 36 gives 255 % 251 = 4.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>((i * 7 + 3) % 251);
    TempImage file(image);
    // No UpdateSession is used here, so the test registers the report callback and closes the
    // library itself.
    ASSERT_EQ(initialize(0, 0, path.c_str()), 1);
    setTargetDevice(0);
    registerUpdateResultCallback(&Reports::onUpdate);
    programCustomPartition(file.path().c_str(), kPartition, 0, 0);
    // The result is kept and asserted only after close_1, because a failing ASSERT returns at once
    // and would leave the library open.
    const bool done = Reports::instance().waitFor(MsgId::MCU_STATE_20003,
                                                  StatusCode::STATUS_SUCCESS, "MCU Update OK");
    close_1();
    ASSERT_TRUE(done) << describe(Reports::instance().all());
    // The partition is compared over two whole pages: the 5000 image bytes, then 0xFF up to the
    // end of the second page.
    image.resize(2 * kPage, 0xFF);
    EXPECT_EQ(fx.flash(SimRole::Agent, kPartition, 2 * kPage), image);
}

// Two devices of the same model that differ in serial number and in the version they report after
// an update, so a report of 2.0.0 or 9.9.9 tells which one answered.
SimDeviceConfig trayHeadset(const std::string& serial, const std::string& newVersion) {
    SimDeviceConfig config = SimDeviceConfig::defaults(SimModel::Headset);
    config.serial = serial;
    config.agent.newVersion = newVersion;
    return config;
}

// While the updated device reboots, a sibling of the same model comes back first and takes its
// interface path: the link finds its own device under its new path by the serial number.
TEST_F(StandinTest, DeviceBackFromItsRebootUnderAnotherInterfacePathIsFoundBySerial) {
    SimBus& bus = SimBus::instance();
    // The bus is one object for the whole process; it has to be empty before nodes are handed out
    // to the two devices.
    bus.reset();
    SimFixture a(trayHeadset("TRAY-A", "2.0.0"));
    SimFixture b(trayHeadset("TRAY-B", "9.9.9"));
    const std::string nodeA = bus.plug(a.sharedDevice(), "1-1");
    bus.plug(b.sharedDevice(), "1-2");
    // The wildcard lists devices under their current node. With fixed entries a device that
    // changes its node would not come back under a new interface path.
    const std::string pathA = show("sim:bus/*", nodeA);
    ASSERT_FALSE(pathA.empty());
    const auto image = imageBytes(3 * kPage);
    TempImage file(image);
    {
        LogCapture log;
        UpdateSession session(pathA);
        ASSERT_TRUE(session.opened());
        session.start(file.path());
        ASSERT_TRUE(Reports::instance().waitFor(isIntegrityOk));
        applyNewFirmware(50);
        // The order is the point of the test: A must have left its node before B goes away, so
        // that B can take that node when it returns.
        ASSERT_TRUE(SimFixture::waitUntil([&] { return a.device().rebootCount() == 1; }));
        b.device().unplug(200);
        ASSERT_TRUE(SimFixture::waitUntil([&] { return b.device().present(); }));
        // These two checks prove the setup: A is still away and B, on port 1-2, now sits on A's
        // old node. Otherwise a reopen by the old path would find A and the test would show
        // nothing.
        ASSERT_FALSE(a.device().present()) << "the test needs B back before A";
        ASSERT_EQ(bus.nodeOf("1-2"), nodeA);
        // Taken after B has settled on A's node; an equal count after the commit means that the
        // link did not try the sibling on its way to A.
        const size_t framesOfB = b.frames().size();
        ASSERT_TRUE(Reports::instance().waitFor(MsgId::FOTA_STATE_10011,
                                                StatusCode::STATUS_DFU_SUCCESS, "Commit ok"))
            << describe(Reports::instance().all());
        // Asked for by port, as A's node has changed since the start.
        const std::string pathNow = standin().interfacePath(bus.nodeOf("1-1"));
        EXPECT_NE(pathNow, pathA);
        EXPECT_TRUE(log.contains("[UsbHidPhy] reopen: serial[TRAY-A] port[] now at " + pathNow));
        EXPECT_EQ(b.frames().size(), framesOfB) << "nothing may reach the sibling";
    }
    EXPECT_EQ(a.flashDifference(SimRole::Agent, image), "");
    EXPECT_TRUE(Reports::instance().find(MsgId::FW_VERSION, StatusCode::STATUS_SUCCESS, "2.0.0"));
    EXPECT_EQ(b.device().fotaState(SimRole::Agent), 0xFFFF);
    bus.reset();
}

// What each Windows error code of a transfer does to the link, and how the log shows it.
TEST_F(StandinTest, TransferErrorsAreLoggedWithTheSystemCodeAndOnlyNotConnectedClosesTheLink) {
    // One injected fault, the text it must leave in the log, and whether it must end the link.
    struct Case {
        const char* fault;
        const char* line;
        bool closes;
    };
    const Case cases[] = {
        {"get:1167:1", "[UsbHidPhy] Unable to read, err 1167.", true},
        {"get:31:1", "[UsbHidPhy] Unable to read, err 31.", false},
        {"get:6:1", "[UsbHidPhy] Unable to read, err 6.", false},
        {"get:995:1", "[UsbHidPhy] Unable to read, err 995.", false},
        {"get:121:1", "[UsbHidPhy] Unable to read, err 121.", false},
        {"set:1167:1", "Unable to write, err 1167.", true},
        {"set:31:1", "Unable to write, err 31.", false},
        {"set:22:1", "Unable to write, err 22.", false},
    };
    SimFixture fx(SimDeviceConfig::defaults(SimModel::Headset));
    const std::string path = show(fx.path(), fx.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        // A new capture for each case, so a line logged by an earlier one cannot satisfy the
        // check.
        LogCapture log;
        HidController hid;
        auto param = std::make_shared<LinkParam>(std::string(), LinkType::HID, race::kHidMtu, 0, 0,
                                                 std::string(), path);
        ASSERT_EQ(hid.open(param), 0);
        // Set only after the open, so that no transfer made while opening can use up the single
        // fault.
        standin().setFaults(c.fault);
        std::vector<uint8_t> in;
        // The first letter picks the direction: "set:" faults hit output reports and need a write,
        // "get:" faults need a read.
        const bool write = c.fault[0] == 's';
        const int result = write ? hid.write({race::kOutputReportId, 1, 0, 0x05}) : hid.read(in);
        EXPECT_TRUE(log.contains(c.line));
        // A closed link returns -2 either way. Otherwise a failed write gives -1 and a failed read
        // 0, the same as no data: "set:31:1" gives -1 and "get:31:1" gives 0, both with the link
        // still open.
        EXPECT_EQ(result, c.closes ? -2 : (write ? -1 : 0));
        EXPECT_EQ(hid.isOpen(), !c.closes);
        if (!c.closes) {
            // The fault was good for one transfer only, so this read reaches the device again.
            EXPECT_EQ(hid.read(in), 0) << "the link still works";
        }
        hid.close();
    }
    // The device the simulator unplugs answers ERROR_DEVICE_NOT_CONNECTED.
    LogCapture log;
    HidController hid;
    auto param = std::make_shared<LinkParam>(std::string(), LinkType::HID, race::kHidMtu, 0, 0,
                                             std::string(), path);
    ASSERT_EQ(hid.open(param), 0);
    // No fault is injected this time; the code comes from the simulated device being gone, and has
    // to lead to the same -2 and log line as the injected 1167.
    fx.device().unplug();
    std::vector<uint8_t> in;
    EXPECT_EQ(hid.read(in), -2);
    EXPECT_TRUE(log.contains("[UsbHidPhy] Unable to read, err 1167."));
    fx.device().replug();
}

// A GET_REPORT that the device never answers is cancelled by closing the link, and close_1
// returns.
TEST_F(StandinTest, CloseEndsAStalledInputReportRequest) {
    SimFixture fx(SimDeviceConfig::defaults(SimModel::Headset));
    const std::string path = show(fx.path(), fx.path());
    UpdateSession session(path);
    ASSERT_TRUE(session.opened());
    LogCapture log;
    // Armed after the session is open, so the stall catches a request of the receive thread and
    // not one made while opening.
    standin().setFaults("stall:1");
    const auto stalledSince = std::chrono::steady_clock::now();
    while (standin().stalled() == 0) {
        ASSERT_LT(std::chrono::steady_clock::now() - stalledSince, std::chrono::seconds(30))
            << "the receive thread never asked for a report";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::thread closer([] { close_1(); });
    closer.join();  // a close that waited for the stall would hang here (the stall lasts 60 s)
    // The count is back at zero once close_1 has returned, so the cancelled request was not left
    // waiting behind it.
    EXPECT_EQ(standin().stalled(), 0);
    // 995 is ERROR_OPERATION_ABORTED, the code a stalled request ends with when it is cancelled; a
    // stall that ran out by itself is not what ended it.
    EXPECT_TRUE(log.contains("[UsbHidPhy] Unable to read, err 995."));
}

}  // namespace
