// Allocation failures during an update. This program's operator new can be armed to fail one
// allocation (the Nth since arming) or every allocation above a size; it counts the allocations
// of every thread (the library's, the simulated device's in the same process), except those of
// the test's own callbacks.
//
// Invariants: "Commit ok" only with the image in the flash; an image that could not be loaded
// whole fails the update before anything is erased; every run ends (no crash, no hang); a run
// without faults then resumes on the same device and commits the image.
//
// The normal run fails a sample of the allocation indices of an update; ZORVEL_ALLOC_MATRIX=full
// fails every one of them once (see strideFor).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "ZorvelHidCoreLib.h"
#include "faults/faulted_update.h"
#include "fota/update_flow_support.h"
#include "race/race_wire.h"
#include "race/result_code.h"
#include "support/sim_fixture.h"

// The replaced operators pair malloc with free; the compiler sees only their names.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

std::atomic<bool> gArmed{false};
std::atomic<int64_t> gCount{0};   // allocations since arming
std::atomic<int64_t> gFailAt{0};  // the allocation to fail (1-based), 0 none
std::atomic<size_t> gFailAbove{static_cast<size_t>(-1)};  // fail every allocation above this
std::atomic<int64_t> gFailed{0};
thread_local int tExempt = 0;  // the test's own callbacks

bool shouldFail(size_t size) {
    if (tExempt != 0 || !gArmed.load(std::memory_order_relaxed)) return false;
    const int64_t index = gCount.fetch_add(1, std::memory_order_relaxed) + 1;
    if (index == gFailAt.load(std::memory_order_relaxed) ||
        size > gFailAbove.load(std::memory_order_relaxed)) {
        gFailed.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    return false;
}

void* allocate(size_t size) {
    if (shouldFail(size)) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void* operator new(size_t size) {
    void* p = allocate(size);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t size) {
    void* p = allocate(size);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

using namespace fotatest;

namespace {

struct Armed {
    Armed(int64_t failAt, size_t failAbove) {
        gCount = 0;
        gFailed = 0;
        gFailAt = failAt;
        gFailAbove = failAbove;
        gArmed = true;
    }
    ~Armed() { gArmed = false; }
};

void onUpdate(int32_t status, int32_t code, const char* text) {
    ++tExempt;
    Reports::onUpdate(status, code, text);
    --tExempt;
}
void onApi(Result result) {
    ++tExempt;
    Reports::onApi(result);
    --tExempt;
}

// Allocation indices to fail per flow: about a dozen in the normal run; ZORVEL_ALLOC_MATRIX=full
// fails every one (thousands of runs: hours), ZORVEL_ALLOC_MATRIX=<count> that many, spread.
int64_t strideFor(int64_t total) {
    const char* v = std::getenv("ZORVEL_ALLOC_MATRIX");
    if (v && std::string(v) == "full") return 1;
    const int64_t samples = v ? std::max<int64_t>(std::atoll(v), 1) : 12;
    return std::max<int64_t>(total / samples, 1);
}

struct Outcome {
    bool ended = false;
    bool commitOk = false;
    bool flashHoldsImage = false;
    size_t erases = 0;  // erase commands the device received
    std::string reports;
};

size_t eraseCount(const SimFixture& fx) {
    return fx.count(race::kIdPartitionErase) + fx.count(race::kIdDualPartitionErase);
}

// One update to its end, the allocator armed from the start of the transfer to the end of the
// commit (failAt 0 and failAbove max: armed, nothing fails, the allocations are counted).
Outcome runOnce(const SimFixture& fx, const Flow& flow, const Images& images, int64_t failAt,
                size_t failAbove) {
    Outcome out;
    Reports& reports = Reports::instance();
    reports.clear();
    UpdateSession session(fx.path(), flow.target);
    if (!session.opened()) return out;
    registerUpdateResultCallback(&onUpdate);
    registerUpdateApiResultCallback(&onApi);
    const size_t erasesBefore = eraseCount(fx);
    {
        // The test's own waiting and bookkeeping on this thread are not the update's.
        struct Exempt {
            Exempt() { ++tExempt; }
            ~Exempt() { --tExempt; }
        };
        Exempt exempt;
        Armed armed(failAt, failAbove);
        // The exports this thread calls are.
        auto call = [](const std::function<void()>& f) {
            --tExempt;
            f();
            ++tExempt;
        };
        call([&] { startTransfer(flow, images); });
        out.ended = waitTransferEnd();
        if (out.ended && reports.find(isIntegrityOk) && !reports.find(isFailure)) {
            const size_t from = reports.all().size();
            call([] { applyNewFirmware(50); });
            out.ended =
                reports.waitFor(isCommitEnd, 200000) || reports.find(isFailure, from).has_value();
        }
    }
    out.commitOk = reports.find(isCommitOk).has_value();
    out.flashHoldsImage = flashDiff(fx, flow, images).empty();
    out.erases = eraseCount(fx) - erasesBefore;
    out.reports = describe(reports.all());
    return out;
}

const Flow kHeadset{"Headset", SimModel::Headset, 0};
const Flow kEarbuds{"Earbuds", SimModel::Earbuds, 4};

// Every allocation above a size fails: the image's page list (128 pages of a 512 KiB image, about
// 10 KB of addresses, digests and marks) cannot be held. Before the image was read whole, the
// page load kept what it had and committed half an image.
TEST(AllocationFault, AnImageThatCannotBeHeldFailsBeforeAnyErase) {
    struct Case {
        Flow flow;
        size_t agentBytes;
        size_t failAbove;
    } cases[] = {
        {kHeadset, 512 * 1024, 8192},
        {kEarbuds, 512 * 1024, 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flow.name);
        SimDeviceConfig config = configFor(c.flow);
        Images images{imageBytes(c.agentBytes, 3), imageBytes(kPage + 7, 9)};
        SimFixture fx(config);
        const Outcome faulty = runOnce(fx, c.flow, images, 0, c.failAbove);
        EXPECT_TRUE(faulty.ended) << faulty.reports;
        EXPECT_FALSE(faulty.commitOk) << faulty.reports;
        EXPECT_EQ(faulty.erases, 0u) << "erased for an image that was not loaded" << faulty.reports;
        EXPECT_NE(faulty.reports.find("EXCEPTION: out of memory"), std::string::npos)
            << faulty.reports;

        const Outcome resumed = runOnce(fx, c.flow, images, 0, static_cast<size_t>(-1));
        EXPECT_TRUE(resumed.commitOk && resumed.flashHoldsImage) << resumed.reports;
    }
}

// The custom partition's programming reads its image whole too, or erases nothing.
TEST(AllocationFault, ACustomImageThatCannotBeHeldIsNotProgrammed) {
    SimDeviceConfig config = configFor(kHeadset);
    Images images{imageBytes(512 * 1024, 5), {}};
    SimFixture fx(config);
    Reports& reports = Reports::instance();
    reports.clear();
    UpdateSession session(fx.path(), 0);
    ASSERT_TRUE(session.opened());
    registerUpdateResultCallback(&onUpdate);
    registerUpdateApiResultCallback(&onApi);
    auto ended = [](const Report& r) {
        return r.status == StatusCode::STATUS_FAIL || r.code == MsgId::MCU_STATE_20003;
    };
    {
        Armed armed(0, 300000);
        programCustomPartition(images.agentFile.path().c_str(), 0x00100000, 0, 0);
        ++tExempt;
        EXPECT_TRUE(reports.waitFor(ended, 200000)) << describe(reports.all());
        --tExempt;
    }
    const std::string seen = describe(reports.all());
    EXPECT_NE(seen.find("EXCEPTION: out of memory"), std::string::npos) << seen;
    EXPECT_EQ(eraseCount(fx), 0u) << seen;
    EXPECT_FALSE(reports.find([](const Report& r) { return r.code == MsgId::MCU_STATE_20003; }));
}

// Each allocation of an update failing once, in turn.
TEST(AllocationFault, EveryAllocationOfAnUpdateFailingOnceKeepsTheInvariants) {
    for (const Flow& flow : {kHeadset, kEarbuds}) {
        SCOPED_TRACE(flow.name);
        Images images{imageBytes(2 * kPage + 100, 3), imageBytes(kPage + 7, 9)};
        int64_t total = 0;
        {
            SimFixture fx(configFor(flow));
            const Outcome clean = runOnce(fx, flow, images, 0, static_cast<size_t>(-1));
            ASSERT_TRUE(clean.commitOk && clean.flashHoldsImage) << clean.reports;
            total = gCount.load();
        }
        ASSERT_GT(total, 100);
        const int64_t stride = strideFor(total);
        size_t runs = 0;
        for (int64_t n = 1; n <= total; n += stride) {
            SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
            SimFixture fx(configFor(flow));
            ++runs;
            const Outcome faulty = runOnce(fx, flow, images, n, static_cast<size_t>(-1));
            EXPECT_TRUE(faulty.ended) << "no end" << faulty.reports;
            EXPECT_TRUE(!faulty.commitOk || faulty.flashHoldsImage)
                << "Commit ok without the image" << faulty.reports;

            // The resume: the same device, back if it was away (a fault during the reboot).
            fx.device().replug();
            ASSERT_TRUE(SimFixture::waitUntil([&] { return fx.device().present(); }));
            const Outcome resumed = runOnce(fx, flow, images, 0, static_cast<size_t>(-1));
            EXPECT_TRUE(resumed.commitOk && resumed.flashHoldsImage)
                << "the resume" << resumed.reports;
            if (::testing::Test::HasFailure()) break;
        }
        std::printf("%s: %lld allocations, %zu runs with one failing\n", flow.name,
                    static_cast<long long>(total), runs);
    }
}

}  // namespace
