// The exported C functions. Nothing is thrown across this boundary.

#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>

#include "ZorvelHidCoreLib.h"
#include "custom/zorvel_custom_program_control.h"
#include "fota/fota_settings.h"
#include "fota/zorvel_fota_control.h"
#include "libLinker/log/log_enqueue_holder.h"
#include "relay/zorvel_relay_fota_control.h"
#include "sdk/zorvel_sdk.h"
#include "task/zorvel_common_control.h"
#include "task/zorvel_mmi_control.h"

// Field by field: a Result with its own assignment operators is not trivially copyable, so a
// copy of the whole object's bytes would be undefined behaviour.
Result& Result::operator=(const Result& other) {
    // Self-assignment must skip the copy, since memcpy on overlapping memory is undefined.
    if (this != &other) {
        code = other.code;
        status = other.status;
        value1 = other.value1;
        value2 = other.value2;
        std::memcpy(text, other.text, sizeof(text));
    }
    return *this;
}

// A named rvalue reference is an lvalue, so this picks the copy assignment above instead of
// calling itself. Moving therefore copies, and other keeps its contents.
Result& Result::operator=(Result&& other) noexcept { return *this = other; }

namespace {

// A null pointer becomes an empty string. The result owns its characters, so it does not depend on
// the caller's buffer afterwards.
std::string copyString(const char* s) { return s ? std::string(s) : std::string(); }
ZorvelSDK* sdk() { return ZorvelSDK::getInstance(); }

void logException(const char* exportName, const std::exception& e) {
    LogEnqueueHolder::instance()->log("ZorvelHidCoreLib",
                                      std::string(exportName) + ": " + e.what());
}

// Runs an export's body; a standard exception is logged and the export returns fallback.
template <class Fn, class R = std::invoke_result_t<Fn>>
R guarded(const char* exportName, Fn&& body, R fallback = R()) {
    try {
        return body();
    } catch (const std::exception& e) {
        logException(exportName, e);
    }
    // Reached only after a logged exception. When a fallback is passed, R is deduced from it, so
    // callers write int32_t{-1} to match the export's return type.
    return fallback;
}

// Separate from guarded because a void body would make R void, and a parameter cannot have that
// type. The caller of a void export sees no sign of an exception except the log entry.
template <class Fn>
void guardedVoid(const char* exportName, Fn&& body) {
    try {
        body();
    } catch (const std::exception& e) {
        logException(exportName, e);
    }
}

// The update control of the current target: targets 0 and 1 the single-device control, 4 and 5
// the earbud-pair control; the other targets have none and the export does nothing.
template <class Fn>
void withUpdateControl(Fn&& fn) {
    // Both calls to fn are compiled whatever the target is, so callers pass a lambda taking auto&,
    // and a method used in it must exist on both controls.
    const uint8_t target = sdk()->getTargetDevice();
    if (target <= 1) {
        fn(*sdk()->getFotaControl());
    } else if (target == 4 || target == 5) {
        fn(*sdk()->getRelayFotaControl());
    }
}

// The update exports report their start through the update-result callback before they return,
// and a callback may call an update export again: run at once, that call would report its own
// start to the callback, and so on until the stack overflows. An update export entered while
// one is already running on the same thread (from its callback) is queued instead, and the
// outermost one runs the queue, in order, once its own work is done; a callback that keeps
// asking again is cut off after kMaxDeferredUpdateCalls. Plain thread-locals only (no
// destructor: a thread_local with one pins a DLL built with mingw).
constexpr int kMaxDeferredUpdateCalls = 8;
thread_local int tUpdateExportDepth = 0;
thread_local std::deque<std::function<void()>>* tDeferredUpdateCalls = nullptr;

void updateExport(const char* exportName, const std::function<void()>& body) {
    if (tUpdateExportDepth > 0 && tDeferredUpdateCalls) {
        LogEnqueueHolder::instance()->log(
            "ZorvelHidCoreLib", std::string(exportName) +
                                    ": called from the update callback; runs once the call "
                                    "that reported returns");
        tDeferredUpdateCalls->push_back([exportName, body] { guardedVoid(exportName, body); });
        return;
    }
    std::deque<std::function<void()>> deferred;
    tDeferredUpdateCalls = &deferred;
    ++tUpdateExportDepth;
    guardedVoid(exportName, body);
    for (int run = 0; run < kMaxDeferredUpdateCalls && !deferred.empty(); ++run) {
        const std::function<void()> next = std::move(deferred.front());
        deferred.pop_front();
        next();
    }
    if (!deferred.empty()) {
        LogEnqueueHolder::instance()->log(
            "ZorvelHidCoreLib",
            "update calls from the update callback dropped: " + std::to_string(deferred.size()) +
                " (the callback keeps "
                "asking again)");
    }
    --tUpdateExportDepth;
    tDeferredUpdateCalls = nullptr;
}

}  // namespace

extern "C" {

// This is the same holder that logException writes to.
ZORVEL_API void ZORVEL_CALL registerSetLogEnqueueCallback(SetLogEnqueueCallback fn) {
    LogEnqueueHolder::instance()->setCallback(fn);
}

ZORVEL_API int32_t ZORVEL_CALL initialize(uint16_t vendorId, uint16_t productId,
                                          const char* devicePath) {
    // A null devicePath reaches the SDK as an empty string. The SDK's own return code is passed
    // through, and -1 stands in when an exception was caught.
    return guarded(
        "initialize",
        [&] { return sdk()->initialize(vendorId, productId, copyString(devicePath)); },
        int32_t{-1});
}

ZORVEL_API void ZORVEL_CALL close_1(void) {
    guardedVoid("close_1", [] { sdk()->close(); });
}

ZORVEL_API void ZORVEL_CALL setTargetDevice(uint8_t target) {
    guardedVoid("setTargetDevice", [&] { sdk()->setTargetDevice(target); });
}

ZORVEL_API void ZORVEL_CALL setConnectedDeviceType(uint8_t type) {
    sdk()->facts().connectedDeviceType = static_cast<int32_t>(type);
}

ZORVEL_API int32_t ZORVEL_CALL getConnectedDeviceType(void) {
    return sdk()->facts().connectedDeviceType.load();
}

// Read by the race context each time a command asks: adaptivePacing() is true only while the mode
// is 0. The separate effectiveDfuMode is not changed here.
ZORVEL_API void ZORVEL_CALL setDfuMode(int32_t mode) { fotaSettings().dfuMode = mode; }

ZORVEL_API void ZORVEL_CALL setBatteryLevel(int32_t level) {
    editDfuSettings([&](DfuSettings& s) { s.batteryLevelThrd = level; });
}

ZORVEL_API void ZORVEL_CALL setDfuAgentFilepath(const char* path) {
    guardedVoid("setDfuAgentFilepath", [&] {
        std::string copy = copyString(path);
        editDfuSettings([&](DfuSettings& s) { s.agentFilePath.swap(copy); });
    });
}

ZORVEL_API void ZORVEL_CALL setDfuPartnerFilepath(const char* path) {
    guardedVoid("setDfuPartnerFilepath", [&] {
        std::string copy = copyString(path);
        editDfuSettings([&](DfuSettings& s) { s.partnerFilePath.swap(copy); });
    });
}

ZORVEL_API void ZORVEL_CALL setPingTimerFlag(uint8_t flag) {
    guardedVoid("setPingTimerFlag", [&] {
        // Any nonzero flag counts as true, so 2 has the same effect as 1. Only the current
        // target's control is told.
        withUpdateControl([&](auto& control) { control.setPingTimerFlag(flag != 0); });
    });
}

ZORVEL_API void ZORVEL_CALL registerUpdateResultCallback(UpdateResultCallback fn) {
    guardedVoid("registerUpdateResultCallback", [&] {
        // The target at the time of this call decides which update control receives fn, so choose
        // the target first. A target without one is skipped, while the custom program control gets
        // fn in either case.
        if (auto control = sdk()->updateControlForTarget()) control->setUpdateResultCallback(fn);
        sdk()->getCustomProgramControl()->setUpdateResultCallback(fn);
    });
}

ZORVEL_API void ZORVEL_CALL registerUpdateApiResultCallback(UpdateApiResultCallback fn) {
    guardedVoid("registerUpdateApiResultCallback", [&] {
        // One function serves both controls, so it must accept results from either.
        sdk()->getCommonControl()->setApiResultCallback(fn);
        sdk()->getMmiControl()->setApiResultCallback(fn);
    });
}

ZORVEL_API void ZORVEL_CALL requestDFUInfo(void) {
    updateExport("requestDFUInfo",
                 [] { withUpdateControl([](auto& control) { control.requestDFUInfo(); }); });
}

ZORVEL_API void ZORVEL_CALL startDataTransfer(void) {
    updateExport("startDataTransfer", [] {
        const DfuSettings settings = dfuSettings();  // the control gets its own copy
        sdk()->startDataTransfer(settings);
    });
}

ZORVEL_API void ZORVEL_CALL applyNewFirmware(int32_t batteryThrd) {
    updateExport("applyNewFirmware", [batteryThrd] {
        withUpdateControl([&](auto& control) { control.startCommitProcess(batteryThrd); });
    });
}

ZORVEL_API void ZORVEL_CALL clearResource(void) {
    updateExport("clearResource", [] { sdk()->clearResource(); });
}

ZORVEL_API void ZORVEL_CALL programCustomPartition(const char* binPath, uint32_t partitionAddress,
                                                   uint8_t storageType, uint8_t recipientMode) {
    updateExport("programCustomPartition",
                 [path = copyString(binPath), partitionAddress, storageType, recipientMode] {
                     sdk()->getCustomProgramControl()->programCustomPartition(
                         path, partitionAddress, storageType, recipientMode);
                 });
}

ZORVEL_API void ZORVEL_CALL applyFactoryReset(void) {
    guardedVoid("applyFactoryReset", [] { sdk()->requestApi(ApiType::ApplyFactoryReset); });
}

ZORVEL_API void ZORVEL_CALL getDeviceType(void) {
    // Returns no value despite the name: it only issues a request through the SDK, as do the four
    // getters that follow.
    guardedVoid("getDeviceType", [] { sdk()->requestApi(ApiType::GET_DEVICE_TYPE); });
}

ZORVEL_API void ZORVEL_CALL getTwsConnectStatus(void) {
    guardedVoid("getTwsConnectStatus", [] { sdk()->requestApi(ApiType::GET_TWS_CONNECT_STATUS); });
}

ZORVEL_API void ZORVEL_CALL getAgentChannel(void) {
    guardedVoid("getAgentChannel", [] { sdk()->requestApi(ApiType::GET_AGENT_CHANNEL); });
}

ZORVEL_API void ZORVEL_CALL getBatteryInfo(void) {
    guardedVoid("getBatteryInfo", [] { sdk()->requestApi(ApiType::GET_BATTERY_INFO); });
}

ZORVEL_API void ZORVEL_CALL getSidetoneLevel(void) {
    guardedVoid("getSidetoneLevel", [] { sdk()->requestApi(ApiType::GET_SIDETONE_LEVEL); });
}

ZORVEL_API int32_t ZORVEL_CALL getProductCategory(void) {
    return sdk()->facts().productCategory.load();
}

// The caller owns info, which is passed on as a bare pointer without a length. A null path becomes
// an empty one, and a caught exception yields -1.
ZORVEL_API int32_t ZORVEL_CALL getDfuBinPackageInfo(const char* path, char* info) {
    return guarded(
        "getDfuBinPackageInfo",
        [&] {
            // Whatever the target: the package header is read by the single-device control.
            return sdk()->getFotaControl()->getDfuBinPackageInfo(copyString(path), info);
        },
        int32_t{-1});
}

}  // extern "C"
