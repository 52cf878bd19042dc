/*
 * Checks HidController against a scripted backend: which device it opens, what it makes of each
 * transfer, and how it finds its device again after a loss. Each test describes interfaces to the
 * backend, opens a controller through a LinkParam, then queues reports or errors on the fake
 * device and compares return codes, open handles and log lines. The path "test" in the LinkParam
 * asks for a search, while another path names the node to open. The return codes carry the state:
 * -2 reports that the device was just found gone and closed, and later calls yield -1 because none
 * is open.
 */
#include "libLinker/hid_controller.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "race/race_wire.h"
#include "support/scripted_hid_device.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kVid = 0x1234;
constexpr uint16_t kPid = 0x4321;

// Describes one enumeration entry with the link's own vendor and product IDs, so that a search has
// to decide by usage page and serial. An empty serial means that the entry has none; usbPort stays
// unset unless a test fills it in.
HidDeviceInfo interfaceInfo(const std::string& path, uint16_t usagePage, const std::string& serial,
                            int interfaceNumber) {
    HidDeviceInfo info;
    info.path = path;
    info.vendorId = kVid;
    info.productId = kPid;
    info.hasSerial = !serial.empty();
    info.serial = serial;
    info.usagePage = usagePage;
    info.interfaceNumber = interfaceNumber;
    return info;
}

std::shared_ptr<LinkParam> linkParam(const std::string& path, const std::string& serial = "") {
    return std::make_shared<LinkParam>("", LinkType::HID, race::kHidMtu, kVid, kPid, serial, path);
}

class HidControllerTest : public ::testing::Test {
  protected:
    ScriptedHidBackend backend;
    // Declared after the backend it refers to, so it is destroyed before it. It is in place before
    // a test body creates its controller.
    ScopedHidBackendOverride useBackend{backend};
    LogCapture logs;
};

TEST_F(HidControllerTest, SearchOpensTheVendorInterfaceAmongTwoInterfacesOfOneDevice) {
    auto consumer = std::make_shared<ScriptedHidDevice>("SN1");
    auto vendor = std::make_shared<ScriptedHidDevice>("SN1");
    // Listed first and with matching IDs and serial, so a search that ignored the usage page would
    // open this one.
    backend.addInterface(interfaceInfo("/dev/hidraw3", 0x000C, "SN1", 0), consumer);
    // hidraw lists the vendor interface once per usage; the first entry wins.
    backend.addInterface(interfaceInfo("/dev/hidraw4", HidController::kVendorUsagePage, "SN1", 1),
                         vendor);
    backend.addInterface(interfaceInfo("/dev/hidraw4", HidController::kVendorUsagePage, "SN1", 1),
                         vendor);
    HidController phy;
    auto param = linkParam("test");
    ASSERT_EQ(phy.open(param), 0);
    EXPECT_TRUE(phy.isOpen());
    // A single path shows that the consumer interface was not even tried and that the doubled
    // entry led to one open.
    EXPECT_EQ(backend.openedPaths(), (std::vector<std::string>{"/dev/hidraw4"}));
    EXPECT_EQ(param->serial, "SN1");  // read back from the device
    EXPECT_TRUE(logs.has("HidController", "[UsbHidPhy] open: 1234:4321"));
}

struct SerialCase {
    const char* name;
    std::string wanted;        // serial in the LinkParam
    std::string deviceSerial;  // empty: the entry has no serial string
    bool opens;
};
// gtest calls this to print the parameter; without it a failure would show the raw bytes of the
// struct.
void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.name; }

class SerialFilterTest : public HidControllerTest,
                         public ::testing::WithParamInterface<SerialCase> {};

TEST_P(SerialFilterTest, SearchOpensOnlyADeviceWithTheExactSerial) {
    const SerialCase& c = GetParam();
    backend.addInterface(
        interfaceInfo("/dev/hidraw0", HidController::kVendorUsagePage, c.deviceSerial, 0),
        std::make_shared<ScriptedHidDevice>(c.deviceSerial, !c.deviceSerial.empty()));
    HidController phy;
    EXPECT_EQ(phy.open(linkParam("test", c.wanted)), c.opens ? 0 : -1);
    EXPECT_EQ(phy.isOpen(), c.opens);
    // A refused entry must not be opened at all: the serial is compared with the one in the
    // enumeration, not read from an opened device.
    EXPECT_EQ(backend.openedPaths().size(), c.opens ? 1u : 0u);
    EXPECT_EQ(logs.has("HidController", "unable to open device\n"), !c.opens);
}

INSTANTIATE_TEST_SUITE_P(Search, SerialFilterTest,
                         ::testing::Values(SerialCase{"NoSerialGivenTakesAny", "", "SN1", true},
                                           SerialCase{"ExactSerial", "SN1", "SN1", true},
                                           SerialCase{"OtherSerialIsRefused", "SN2", "SN1", false},
                                           SerialCase{"SerialPrefixIsRefused", "SN", "SN1", false},
                                           SerialCase{"EntryWithoutSerialIsRefused", "SN1", "",
                                                      false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HidControllerTest, OpenOfAnOpenControllerLeavesTheDeviceAsItIs) {
    backend.addDevice("/dev/hidraw1", kVid, kPid);
    HidController phy;
    ASSERT_EQ(phy.open(linkParam("/dev/hidraw1")), 0);
    // No device is listed at this path, so a result of 0 shows that the call returned early
    // because the controller was already open. The separate controller below gets -1 for a path
    // that isn't there.
    EXPECT_EQ(phy.open(linkParam("/dev/other")), 0);
    EXPECT_EQ(backend.openedPaths(), (std::vector<std::string>{"/dev/hidraw1"}));
    HidController missing;
    EXPECT_EQ(missing.open(linkParam("/dev/absent")), -1);
}

// What one input-report transfer delivers, and what read() makes of it.
struct ReadCase {
    const char* name;
    Bytes delivered;
    // One more than the bytes appended when the report yields data, and 0 when it yields nothing,
    // so it can't be used as the size of the output.
    int expected;     // read()'s result
    size_t appended;  // bytes appended to the output
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Builds a report of id, announced length and recipient, with 0xAB as filler. The size checks
// allow a transfer cut off inside this header; size must be at least 1.
Bytes report(uint8_t length, uint8_t recipient, size_t size = race::kInputReportSize) {
    Bytes r(size, 0xAB);
    r[0] = race::kInputReportId;
    if (size > 1) r[1] = length;
    if (size > 2) r[2] = recipient;
    return r;
}

class InputReportTest : public HidControllerTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(InputReportTest, ReadTakesOnlyTheAnnouncedBytesThatArrived) {
    const ReadCase& c = GetParam();
    auto device = backend.addDevice("/dev/hidraw1", kVid, kPid);
    HidController phy;
    ASSERT_EQ(phy.open(linkParam("/dev/hidraw1")), 0);
    device->queueInputReport(c.delivered);
    // The byte already present must survive, which shows that read adds to the buffer instead of
    // replacing its content.
    Bytes out = {0xEE};  // read appends
    EXPECT_EQ(phy.read(out), c.expected);
    EXPECT_EQ(device->lastRequestReportId(), race::kInputReportId);
    // The full report size is requested whatever the device then delivers, so short reports come
    // from the transfer and not from the request.
    EXPECT_EQ(device->lastRequestLength(), race::kInputReportSize);
    ASSERT_EQ(out.size(), 1 + c.appended);
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()),
              Bytes(c.delivered.begin(), c.delivered.begin() + c.appended));
    // Dropped and cut-off reports are no reason to close the device.
    EXPECT_TRUE(phy.isOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Read, InputReportTest,
    ::testing::Values(ReadCase{"DataReport", report(5, 0x00), 9, 8},
                      ReadCase{"FullDataReport", report(61, 0x80), 65, 64},
                      ReadCase{"LengthZeroYieldsNothing", report(0, 0x00), 0, 0},
                      ReadCase{"Length0x41IsDropped", report(0x41, 0x00), 0, 0},
                      ReadCase{"FactoryResetAnswerIsTakenWhole", report(0x40, 0x62), 65, 64},
                      ReadCase{"ShortTransferGivesOnlyItsBytes", report(20, 0x00, 10), 11, 10},
                      ReadCase{"TransferWithoutRecipientByteYieldsNothing", report(5, 0, 2), 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// An error code and whether it means that the device is gone. Codes that don't mean this leave the
// controller open, so that the next transfer can be tried.
struct FailureCase {
    const char* name;
    int err;
    bool gone;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class TransferFailureTest : public HidControllerTest,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TransferFailureTest, FailedReadClosesOnlyWhenTheDeviceIsGone) {
    const FailureCase& c = GetParam();
    auto device = backend.addDevice("/dev/hidraw1", kVid, kPid);
    HidController phy;
    ASSERT_EQ(phy.open(linkParam("/dev/hidraw1")), 0);
    device->queueReadError(c.err);
    Bytes out;
    // A passing read error looks like an empty read, 0, and can be told from one by the log line
    // alone. A write reports the same kind of error as -1.
    EXPECT_EQ(phy.read(out), c.gone ? -2 : 0);
    EXPECT_TRUE(logs.has("HidController",
                         "[UsbHidPhy] Unable to read, err " + std::to_string(c.err) + "."));
    EXPECT_EQ(phy.isOpen(), !c.gone);
    EXPECT_EQ(device->openHandles(), c.gone ? 0 : 1);
    // The second read tells the two states apart: -1 because the controller has let go of its
    // device, or 0 because it is still open and nothing is queued.
    EXPECT_EQ(phy.read(out), c.gone ? -1 : 0);
    EXPECT_TRUE(out.empty());
}

TEST_P(TransferFailureTest, FailedWriteClosesOnlyWhenTheDeviceIsGone) {
    const FailureCase& c = GetParam();
    auto device = backend.addDevice("/dev/hidraw1", kVid, kPid);
    HidController phy;
    ASSERT_EQ(phy.open(linkParam("/dev/hidraw1")), 0);
    device->failWrites(c.err);
    // The caller holds the link mutex around write, which lets it keep several writes together.
    // write and isOpen therefore must not lock it themselves, or this thread would block on its
    // own lock.
    std::lock_guard<std::mutex> lock(phy.linkMutex());
    EXPECT_EQ(phy.write(Bytes{0x06, 0x01, 0x00, 0x05}), c.gone ? -2 : -1);
    EXPECT_TRUE(logs.has("HidController",
                         "[1234:4321] Unable to write, err " + std::to_string(c.err) + "."));
    EXPECT_EQ(phy.isOpen(), !c.gone);
    // After a loss, -1 now means that no device is open. Otherwise the scripted failure is used up
    // and the write succeeds on the same handle.
    EXPECT_EQ(phy.write(Bytes{0x06, 0x01, 0x00, 0x05}), c.gone ? -1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Errors, TransferFailureTest,
                         ::testing::Values(FailureCase{"ENODEV", ENODEV, true},
                                           FailureCase{"ENXIO", ENXIO, true},
                                           FailureCase{"ESHUTDOWN", ESHUTDOWN, true},
                                           FailureCase{"EIO", EIO, false},
                                           FailureCase{"EPIPE", EPIPE, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HidControllerTest, ShortOutputReportIsPaddedWithZerosTo62Bytes) {
    auto device = backend.addDevice("/dev/hidraw1", kVid, kPid);
    HidController phy;
    ASSERT_EQ(phy.open(linkParam("/dev/hidraw1")), 0);
    Bytes r(20, 0x5A);
    r[0] = race::kOutputReportId;
    {
        std::lock_guard<std::mutex> lock(phy.linkMutex());
        EXPECT_EQ(phy.write(r), 0);
    }
    Bytes expected = r;
    // The 20 bytes given stay at the front, and 42 zeros fill the report up to 62.
    expected.resize(race::kOutputReportSize, 0);
    EXPECT_EQ(device->writtenReports(), (std::vector<Bytes>{expected}));
    // The log gives the caller's length of 20, not the padded 62, followed by the bytes in hex: 06
    // for the report id, then the 5A filler.
    EXPECT_TRUE(logs.hasPrefix("HidController", "[1234:4321] Write(20) : 065A5A"));
}

TEST_F(HidControllerTest, WithoutADeviceReadAndWriteYieldMinusOne) {
    HidController phy;
    Bytes out;
    EXPECT_EQ(phy.read(out), -1);
    EXPECT_EQ(phy.write(Bytes{0x06}), -1);
    EXPECT_TRUE(logs.has("HidController", "[UsbHidPhy] no device to read"));
    EXPECT_TRUE(logs.has("HidController", "[UsbHidPhy] no object"));
    // Closing with nothing open counts as success, so cleanup code can call it without asking
    // first.
    EXPECT_EQ(phy.close(), 0);
}

TEST_F(HidControllerTest, ReopenOpensTheSamePathAgainAfterTheDeviceWasGone) {
    auto device = backend.addDevice("/dev/hidraw1", kVid, kPid);
    HidController phy;
    ASSERT_EQ(phy.open(linkParam("/dev/hidraw1")), 0);
    device->queueReadError(ENODEV);
    Bytes out;
    ASSERT_EQ(phy.read(out), -2);
    phy.reopen();
    EXPECT_TRUE(phy.isOpen());
    // One handle, not two: the lost one was released when read returned -2, before reopen took a
    // new one.
    EXPECT_EQ(device->openHandles(), 1);
    EXPECT_EQ(backend.openedPaths(), (std::vector<std::string>{"/dev/hidraw1", "/dev/hidraw1"}));
}

// Two identical devices on one host: after A's reboot the system renumbers the nodes and B sits
// where A was. The link must find A again, never talk to B.
struct ReshuffleCase {
    const char* name;
    bool serials;        // the devices have serial strings (else: found by USB port)
    const char* opened;  // the path initialize was given ("test": the search)
};

std::ostream& operator<<(std::ostream& os, const ReshuffleCase& c) { return os << c.name; }

class ReopenAfterReshuffleTest : public HidControllerTest,
                                 public ::testing::WithParamInterface<ReshuffleCase> {};

TEST_P(ReopenAfterReshuffleTest, ReopensItsOwnDeviceNotTheSiblingAtItsOldNode) {
    const ReshuffleCase& c = GetParam();
    const std::string serialA = c.serials ? "SN-A" : "";
    const std::string serialB = c.serials ? "SN-B" : "";
    auto a = std::make_shared<ScriptedHidDevice>(serialA, c.serials);
    auto b = std::make_shared<ScriptedHidDevice>(serialB, c.serials);
    HidDeviceInfo infoA =
        interfaceInfo("/dev/hidraw1", HidController::kVendorUsagePage, serialA, 0);
    HidDeviceInfo infoB =
        interfaceInfo("/dev/hidraw2", HidController::kVendorUsagePage, serialB, 0);
    // The ports stay with the devices while the nodes move. Without serials, "1-1" is what still
    // identifies A once it has become node 3.
    infoA.usbPort = "1-1";
    infoB.usbPort = "1-2";
    backend.addInterface(infoA, a);
    backend.addInterface(infoB, b);

    HidController phy;
    ASSERT_EQ(phy.open(linkParam(c.opened)), 0);
    // With "test" both devices match the search, and A is taken because it is listed first. The
    // rest of the test relies on A being the linked device.
    ASSERT_EQ(a->openHandles(), 1);
    a->queueReadError(ENODEV);
    Bytes out;
    ASSERT_EQ(phy.read(out), -2);

    // A reboots: B takes node 1, A comes back as node 3.
    backend.movePath("/dev/hidraw1", "/dev/hidraw3");
    // A has to leave node 1 before B can take it; the other order would put both devices on one
    // path.
    backend.movePath("/dev/hidraw2", "/dev/hidraw1");
    {
        // What reopening by the old node alone opens: the sibling.
        auto old = backend.open("/dev/hidraw1");
        ASSERT_TRUE(old);
        // The handle is released at the end of this block, so the count of 0 for B further down
        // speaks for reopen alone.
        EXPECT_EQ(b->openHandles(), 1);
    }
    phy.reopen();
    EXPECT_TRUE(phy.isOpen());
    EXPECT_EQ(a->openHandles(), 1);
    EXPECT_EQ(b->openHandles(), 0);
    // reopen must have followed the serial or the port to the new node, even in the cases where
    // the link was opened by the path /dev/hidraw1.
    EXPECT_EQ(backend.openedPaths().back(), "/dev/hidraw3");
}

// Crosses the two ways to recognise a device with the two ways to open it. In the search cases the
// LinkParam names neither a serial nor a node, so the identity has to be learned when the device
// is opened.
INSTANTIATE_TEST_SUITE_P(
    Identity, ReopenAfterReshuffleTest,
    ::testing::Values(ReshuffleCase{"BySerialFromAPath", true, "/dev/hidraw1"},
                      ReshuffleCase{"ByUsbPortFromAPath", false, "/dev/hidraw1"},
                      ReshuffleCase{"BySerialFromTheSearch", true, "test"},
                      ReshuffleCase{"ByUsbPortFromTheSearch", false, "test"}),
    [](const ::testing::TestParamInfo<ReshuffleCase>& info) { return info.param.name; });

TEST_F(HidControllerTest, ReopenRefusesTheSiblingWhileItsOwnDeviceIsStillAway) {
    auto a = backend.addDevice("/dev/hidraw1", kVid, kPid, "SN-A");
    HidController phy;
    ASSERT_EQ(phy.open(linkParam("/dev/hidraw1")), 0);
    a->queueReadError(ENODEV);
    Bytes out;
    ASSERT_EQ(phy.read(out), -2);
    backend.removePath("/dev/hidraw1");
    // Listed under other IDs than the link's, so only the old node can be tried.
    auto b = std::make_shared<ScriptedHidDevice>("SN-B");
    // B has usage page 0x000C, so the search for a vendor interface passes it over, and its serial
    // SN-B differs from the SN-A learned at the first open.
    backend.addInterface(interfaceInfo("/dev/hidraw1", 0x000C, "SN-B", 0), b);
    phy.reopen();
    // Staying closed is the wanted outcome: a link without a device can be reopened later, whereas
    // one tied to B would send A's traffic to the wrong device.
    EXPECT_FALSE(phy.isOpen());
    // Holds whether B was opened for a look and released again or not opened at all; what counts
    // is that no handle is kept.
    EXPECT_EQ(b->openHandles(), 0);
    EXPECT_TRUE(logs.has("HidController",
                         "[UsbHidPhy] reopen: /dev/hidraw1 now holds another device (serial[SN-B] "
                         "port[])"));
}

}  // namespace
