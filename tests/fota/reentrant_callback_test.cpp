// An update-result callback that calls the update exports again, as an application that "starts
// over on every report" would: the export that reported returns, the calls made from its
// callback run after it, in order, and one that keeps asking again is cut off. Before, each such
// call reported its own start to the callback from inside the call and the stack overflowed.

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/sim_fixture.h"
#include "update_flow_support.h"

using namespace fotatest;

namespace {

enum class Reentry { None, ClearAndRequestInfo, ApplyAndStart };

std::atomic<Reentry> gReentry{Reentry::None};
thread_local int tDepth = 0;  // callbacks nested on this thread
std::atomic<int> gMaxDepth{0};
std::atomic<int> gReentered{0};
std::atomic<int> gCutOff{0};

void countCutOff(const char*, const char* message) {
    if (message && std::string(message).find("update calls from the update callback dropped") !=
                       std::string::npos)
        ++gCutOff;
}

void reenteringCallback(int32_t status, int32_t code, const char* text) {
    Reports::onUpdate(status, code, text);
    const int depth = ++tDepth;
    if (depth > gMaxDepth) gMaxDepth = depth;
    switch (gReentry.load()) {
        case Reentry::ClearAndRequestInfo:
            ++gReentered;
            clearResource();
            requestDFUInfo();
            break;
        case Reentry::ApplyAndStart:
            ++gReentered;
            applyNewFirmware(0);
            startDataTransfer();
            break;
        case Reentry::None:
            break;
    }
    --tDepth;
}

struct Case {
    const char* name;
    Reentry reentry;
    void (*first)();
    bool deviceStaysUp;  // no commit was asked for: the link answers a version query after
};

class ReentrantUpdateCallback : public ::testing::TestWithParam<Case> {};

TEST_P(ReentrantUpdateCallback, ReturnsAndRunsTheCallsAfterwardsWithoutRecursion) {
    SimFixture fx("headset");
    TempImage image(imageBytes(4 * kPage));
    Reports::instance().clear();
    UpdateSession session(fx.path());
    ASSERT_TRUE(session.opened());
    registerUpdateResultCallback(&reenteringCallback);
    setDfuAgentFilepath(image.path().c_str());
    registerSetLogEnqueueCallback(&countCutOff);
    gCutOff = 0;
    gMaxDepth = 0;
    gReentered = 0;
    gReentry = GetParam().reentry;
    GetParam().first();  // returned: no recursion without end
    gReentry = Reentry::None;
    EXPECT_GT(gReentered.load(), 1) << "the calls made from the callback ran";
    // A callback on the receive thread runs outside any export: the export it calls reports its
    // start from inside it once (depth 2); the calls of that inner callback wait.
    EXPECT_LE(gMaxDepth.load(), 2) << "calls from the callback nest without end";
    EXPECT_GE(gCutOff.load(), 1) << "a callback that keeps asking again is cut off";
    registerSetLogEnqueueCallback(nullptr);
    registerUpdateResultCallback(&Reports::onUpdate);
    clearResource();
    if (GetParam().deviceStaysUp) {
        Reports::instance().clear();
        requestDFUInfo();
        EXPECT_TRUE(Reports::instance().waitFor(
            [](const Report& r) { return r.code == MsgId::FW_VERSION; }, 20000));
    }
    setDfuAgentFilepath("");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReentrantUpdateCallback,
    ::testing::Values(Case{"ClearResourceThenRequestDfuInfo", Reentry::ClearAndRequestInfo,
                           [] { requestDFUInfo(); }, true},
                      Case{"ApplyNewFirmwareThenStartDataTransfer", Reentry::ApplyAndStart,
                           [] { startDataTransfer(); }, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
