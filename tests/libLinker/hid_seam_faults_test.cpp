// Operating-system faults at the HID seam, injected under the physical layer: each fault has one
// defined outcome. Interrupted transfers are tried again (at most three times); a read that would
// block is an empty poll; a report not written whole fails its frame, and the frame's rest is not
// sent; the errors of an unplugged device, or a long run of failures, mean the device is gone.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "libLinker/general_host.h"
#include "libLinker/hid_controller.h"
#include "log_capture.h"
#include "race/race_wire.h"
#include "support/faulty_hid_device.h"
#include "support/scripted_hid_device.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The scripted device and the link parameters are both built from these three values, so opening
// the link finds the device the fixture registered.
constexpr uint16_t kVid = 0x1234;
constexpr uint16_t kPid = 0x4321;
const std::string kPath = "/dev/hidraw3";

std::shared_ptr<LinkParam> linkParam() {
    return std::make_shared<LinkParam>("", LinkType::HID, race::kHidMtu, kVid, kPid, "", kPath);
}

// Declaration order matters: scripted and plan must exist before faulty is built from them.
// Members are destroyed in reverse, so the override ends before the backends it was given.
class HidSeamFaultTest : public ::testing::Test {
  protected:
    ScriptedHidBackend scripted;
    std::shared_ptr<ScriptedHidDevice> device = scripted.addDevice(kPath, kVid, kPid);
    std::shared_ptr<HidFaultPlan> plan = std::make_shared<HidFaultPlan>();
    FaultyHidBackend faulty{scripted, plan};
    ScopedHidBackendOverride useBackend{faulty};
    LogCapture logs;
};

struct SeamCase {
    const char* name;
    bool write;  // the faults hit output reports (else input-report requests)
    std::vector<HidFault> faults;
    // A healthy read gives 6: the three leading bytes (report id, length, recipient) and the 3
    // data bytes.
    int result;            // of read() (with one 3-byte data report queued) or write()
    size_t reachedDevice;  // input requests / output reports that got to the device
    bool stillOpen;
};
void PrintTo(const SeamCase& c, std::ostream* os) { *os << c.name; }

class HidSeamFaultTable : public HidSeamFaultTest,
                          public ::testing::WithParamInterface<SeamCase> {};

// Faults are queued after open(), so opening the device cannot use them up. An error fault keeps
// the transfer from the device, while a short one still reaches it, which is what the
// reachedDevice counts tell apart.
TEST_P(HidSeamFaultTable, EachFaultHasItsOutcome) {
    const SeamCase& c = GetParam();
    HidController phy;
    ASSERT_EQ(phy.open(linkParam()), 0);
    for (const HidFault& f : c.faults) c.write ? plan->queueWrite(f) : plan->queueRead(f);
    if (c.write) {
        // write() is called with the link mutex held; read() below is called without it.
        std::lock_guard<std::mutex> lock(phy.linkMutex());
        EXPECT_EQ(phy.write(Bytes{race::kOutputReportId, 0x01, 0x00, 0x05}), c.result);
        EXPECT_EQ(device->writtenReports().size(), c.reachedDevice);
    } else {
        device->queueInputData(race::kRecipientLocal, {0x05, 0x5B, 0x02});
        Bytes out;
        EXPECT_EQ(phy.read(out), c.result);
        EXPECT_EQ(device->inputRequests(), c.reachedDevice);
    }
    EXPECT_EQ(phy.isOpen(), c.stillOpen);
    // The controller is still alive here, so a count of 0 means it closed the handle itself on
    // finding the device gone, not in its destructor.
    EXPECT_EQ(device->openHandles(), c.stillOpen ? 1 : 0);
}

const HidFault kEintr = HidFault::error(EINTR);
const HidFault kEagain = HidFault::error(EAGAIN);

// Two EINTR faults leave a third attempt that reaches the device, so read() gives 6 after 1
// request; a third EINTR uses up the attempts and gives 0 after none. EAGAIN differs by direction:
// a read gives up at once with 0, a write is tried up to three times and then returns -1. A read
// cut to 2 bytes lacks the recipient and counts as empty, while one cut to 5 keeps two of the
// three data bytes. Only ENODEV gives -2 and closes the device.
INSTANTIATE_TEST_SUITE_P(
    Faults, HidSeamFaultTable,
    ::testing::Values(
        SeamCase{"ReadInterruptedIsAskedAgain", false, {kEintr, kEintr}, 6, 1, true},
        SeamCase{"ReadInterruptedThriceIsAnEmptyPoll", false, {kEintr, kEintr, kEintr}, 0, 0, true},
        SeamCase{"ReadThatWouldBlockIsAnEmptyPoll", false, {kEagain}, 0, 0, true},
        SeamCase{"ReadFailingWithEIOIsAnEmptyPoll", false, {HidFault::error(EIO)}, 0, 0, true},
        SeamCase{
            "ShortReadWithoutRecipientIsAnEmptyPoll", false, {HidFault::shortBy(2)}, 0, 1, true},
        SeamCase{"ShortReadTakesOnlyTheBytesDelivered", false, {HidFault::shortBy(5)}, 5, 1, true},
        SeamCase{
            "ReadFailingWithENODEVIsDeviceGone", false, {HidFault::error(ENODEV)}, -2, 0, false},
        SeamCase{"WriteInterruptedIsTriedAgain", true, {kEintr}, 0, 1, true},
        SeamCase{"WriteThatWouldBlockTwiceIsTriedAgain", true, {kEagain, kEagain}, 0, 1, true},
        SeamCase{"WriteThatWouldBlockThriceFailsTheFrame",
                 true,
                 {kEagain, kEagain, kEagain},
                 -1,
                 0,
                 true},
        SeamCase{"ShortWriteFailsTheFrame", true, {HidFault::shortBy(30)}, -1, 1, true},
        SeamCase{"WriteFailingWithEIOFailsTheFrame", true, {HidFault::error(EIO)}, -1, 0, true},
        SeamCase{
            "WriteFailingWithENODEVIsDeviceGone", true, {HidFault::error(ENODEV)}, -2, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Both polls return 0, so only the log can tell them apart: one line for EIO (5), none for EAGAIN.
TEST_F(HidSeamFaultTest, WouldBlockIsNotLoggedAsAFailure) {
    HidController phy;
    ASSERT_EQ(phy.open(linkParam()), 0);
    plan->queueRead(kEagain);
    plan->queueRead(HidFault::error(EIO));
    Bytes out;
    EXPECT_EQ(phy.read(out), 0);
    EXPECT_EQ(phy.read(out), 0);
    EXPECT_EQ(logs.countPrefix("HidController", "[UsbHidPhy] Unable to read"), 1u);
    EXPECT_TRUE(logs.has("HidController", "[UsbHidPhy] Unable to read, err 5."));
}

TEST_F(HidSeamFaultTest, ALongRunOfFailedTransfersIsDeviceGoneAndASuccessEndsTheRun) {
    HidController phy;
    ASSERT_EQ(phy.open(linkParam()), 0);
    Bytes out;
    for (int i = 0; i < HidController::kMaxFailedTransfers - 1; ++i) {
        plan->queueRead(HidFault::error(EPIPE));
    }
    for (int i = 0; i < HidController::kMaxFailedTransfers - 1; ++i) ASSERT_EQ(phy.read(out), 0);
    // The plan is used up and no data is queued, so this poll is empty but succeeds, and that is
    // enough to reset the failure count.
    EXPECT_EQ(phy.read(out), 0) << "a good poll ends the run";
    // Had the count survived the good poll, the first of these faults would already reach the
    // limit and the loop below would fail.
    for (int i = 0; i < HidController::kMaxFailedTransfers; ++i) {
        plan->queueRead(HidFault::error(EPIPE));
    }
    for (int i = 0; i < HidController::kMaxFailedTransfers - 1; ++i) ASSERT_EQ(phy.read(out), 0);
    EXPECT_EQ(phy.read(out), -2);
    EXPECT_FALSE(phy.isOpen());
    EXPECT_TRUE(logs.has("HidController", "[UsbHidPhy] device keeps failing"));
}

// After the recipient, each byte equals its index, so a report's first data byte shows where in
// the frame it was cut. Values repeat only past 255.
Bytes rawFrame(size_t size) {
    Bytes raw = {race::kRecipientLocal};
    for (size_t i = 1; i < size; ++i) raw.push_back(static_cast<uint8_t>(i));
    return raw;
}

TEST_F(HidSeamFaultTest, AFailedReportDropsTheRestOfItsFrameAndTheNextFrameGoesOutWhole) {
    GeneralHost host(linkParam());
    ASSERT_TRUE(host.openBus());
    // The empty fault takes the first write's place in the plan, so that EIO hits the second
    // report.
    plan->queueWrite(HidFault::none());
    plan->queueWrite(HidFault::error(EIO));
    // send() returns true although the frame is dropped; the failure shows only in the device's
    // report count and the log.
    EXPECT_TRUE(host.send(rawFrame(130)));  // three reports: the second one fails
    EXPECT_EQ(device->writtenReports().size(), 1u);
    EXPECT_TRUE(logs.has("GeneralHost", "drop the frame of a failed report"));

    EXPECT_TRUE(host.send(rawFrame(130)));
    const auto reports = device->writtenReports();
    // One report is left from the dropped frame and three come from this one, hence the offset of
    // 1 below.
    ASSERT_EQ(reports.size(), 4u);
    // 130 bytes are one recipient and 129 of body, cut as 59 + 59 + 11. The reports' first data
    // bytes are therefore 1, 60 and 119.
    const uint8_t lengths[] = {59, 59, 11};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(reports[1 + i][1], lengths[i]);
        EXPECT_EQ(reports[1 + i][3], static_cast<uint8_t>(1 + 59 * i));
    }
    host.closeBus();
}

}  // namespace
