#include "sdk/zorvel_sdk.h"

#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "custom/zorvel_custom_program_control.h"
#include "fota/fota_settings.h"
#include "fota/zorvel_fota_control.h"
#include "libLinker/common/library_threads.h"
#include "libLinker/common/timer_thread.h"
#include "libLinker/general_host.h"
#include "libLinker/link_param.h"
#include "libLinker/log/log_enqueue_holder.h"
#include "race/race_context.h"
#include "race/race_wire.h"
#include "race/result_code.h"
#include "relay/zorvel_relay_fota_control.h"
#include "sdk/api_scheduler.h"
#include "task/zorvel_common_control.h"
#include "task/zorvel_mmi_control.h"

std::string apiTypeName(int32_t apiType) {
    // Indexed by the ApiType value, so the order must match the enum: 9 gives GET_BATTERY_INFO. A
    // new request needs its name here at the same position, and NONE must stay one past the last
    // entry because it is the bound tested below.
    static const char* const kNames[] = {
        "GET_PRODUCT_CATEGORY",
        "GET_DEVICE_TYPE",
        "GET_TWS_CONNECT_STATUS",
        "GET_AGENT_CHANNEL",
        "ApplyFactoryReset",
        "GET_ALL_EQ_SETTINGS",
        "GET_RUNNING_EQ_SETTINGS",
        "SET_EQ_SETTINGS",
        "GET_DEVICE_INFO",
        "GET_BATTERY_INFO",
        "GET_ANC_SETTINGS",
        "SET_ANC_SETTINGS",
        "GET_SIDETONE_LEVEL",
        "SET_SIDETONE_LEVEL",
        "GET_GESTURE_STATUS",
        "SET_GESTURE_STATUS",
        "GET_MMI_STATE",
        "GET_ANTENNA_INFO",
        "HANDLE_PHONE",
    };
    if (apiType < 0 || apiType >= ApiType::NONE) return "NONE";
    return kNames[apiType];
}

namespace {

// What close_1 or a control replacement let go of. A control may still be running on another
// thread (an answer being handled, a result callback); it is released only once that is over.
// From inside a result callback nothing may be waited for on the calling thread — it may hold
// a control's lock, or be the receive thread that closing the bus waits for — so the closing and
// the release then happen on a thread of their own, which the next close_1 from an application
// thread waits for.
struct Retired {
    std::shared_ptr<GeneralHost> host;  // to close
    std::vector<std::shared_ptr<ZorvelCommonControl>> controls;

    // The bus is closed first, then each control's running handlers are waited for, and only then
    // are the references dropped, controls before host. Entries are null for controls that were
    // never created.
    void finish() {
        if (host) host->closeBus();
        for (auto& control : controls) {
            if (control) control->waitForHandlers();
        }
        controls.clear();
        host.reset();
    }
};

void retire(Retired retired) {
    if (ZorvelCommonControl::inResultCallback()) {
        zorvel::retireThread(
            zorvel::startLibraryThread([r = std::move(retired)]() mutable { r.finish(); }));
    } else {
        retired.finish();
    }
}

}  // namespace

ZorvelSDK* ZorvelSDK::getInstance() {
    // Initialised once even when several threads call first. As the object is never deleted, the
    // raw pointer in a listener still used by a late dispatch stays valid after close().
    static ZorvelSDK* sdk = new ZorvelSDK();
    return sdk;
}

ZorvelSDK::ZorvelSDK()
    : mRaceContext((fotaSettings(), makeSettingsRaceContext(mFacts))),
      mLogHolder(LogEnqueueHolder::instance()) {
    race::installContext(mRaceContext.get());
}

ZorvelSDK::~ZorvelSDK() = default;

std::shared_ptr<IApiRequestQueue> ZorvelSDK::apiRequestQueue() const { return apiScheduler(); }

std::shared_ptr<ApiScheduler> ZorvelSDK::apiScheduler() const {
    std::lock_guard<std::mutex> lock(mApiSchedulerLock);
    // The copy keeps the scheduler alive for the caller even if close() takes it away meanwhile.
    return mApiScheduler;
}

std::shared_ptr<GeneralHost> ZorvelSDK::host() const {
    std::lock_guard<std::recursive_mutex> lock(mMutex);
    return mHost;
}

// Returns 1 when the link opened, and -1 when opening failed or a link object already exists. A
// failed open leaves mHost set, so close() has to come before another attempt. mInitialized
// becomes true in each of these cases: it tells that initialize ran, not that a link is open.
int32_t ZorvelSDK::initialize(uint16_t vendorId, uint16_t productId,
                              const std::string& devicePath) {
    mLogHolder->log(mName, "initialize()");
    std::shared_ptr<GeneralHost> host;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        mVendorId = vendorId;
        mProductId = productId;
        if (mHost) {
            mLogHolder->log(mName, "initialize: the link already exists");
            mInitialized = true;
            return -1;
        }
        auto param = std::make_shared<LinkParam>(std::string(), LinkType::HID, race::kHidMtu,
                                                 vendorId, productId, std::string(), devicePath);
        host = std::make_shared<GeneralHost>(param);
        // Stored before the bus is opened, so a second caller arriving meanwhile finds it and
        // returns instead of opening another link.
        mHost = host;
    }
    // Opening reports to the state listeners; no SDK lock is held meanwhile.
    const bool opened = host->openBus();
    if (opened) {
        host->start();
        auto listener = std::make_shared<ApiScheduleListener>(this);
        auto scheduler = std::make_shared<ApiScheduler>(listener);
        {
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            mApiScheduleListener = listener;
        }
        {
            std::lock_guard<std::mutex> lock(mApiSchedulerLock);
            // Must be in place before requestApi below; without a scheduler addApi would report
            // that first query as failed.
            mApiScheduler = scheduler;
        }
        // The information and battery controls outlive a link: move them to this one.
        std::shared_ptr<ZorvelCommonControl> common;
        std::shared_ptr<ZorvelMmiControl> mmi;
        {
            std::lock_guard<std::recursive_mutex> lock(mMutex);
            common = mCommonControl;
            mmi = mMmiControl;
        }
        // Both are null on a first initialize unless something asked for them earlier; getOrCreate
        // then builds them on the current mHost. Rebinding comes before the first query, which the
        // common control runs.
        if (common) common->rebindHost(host);
        if (mmi) mmi->rebindHost(host);
        initControl();
        requestApi(ApiType::GET_PRODUCT_CATEGORY);
    } else {
        mLogHolder->log(mName, "initialize: openBus fail");
    }
    mInitialized = true;
    return opened ? 1 : -1;
}

void ZorvelSDK::close() {
    mLogHolder->log(mName, "close()");
    // Closing the bus joins the receive thread, on which the reconnection or the MCU poll may be
    // waiting.
    abandonWaits();
    Retired retired;
    std::shared_ptr<ApiScheduler> scheduler;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        retired.host = std::move(mHost);
        retired.controls = {std::move(mFotaControl), std::move(mRelayFotaControl),
                            std::move(mCustomProgramControl)};
        mFotaControl.reset();
        mRelayFotaControl.reset();
        mCustomProgramControl.reset();
        mApiScheduleListener.reset();
    }
    // The raised timer resolution is given back now, even when the closing itself has to wait
    // for a thread of its own (below) and the information controls keep the host.
    if (retired.host) retired.host->releaseTimerResolution();
    retire(std::move(retired));
    // No update goes on: the image files are not kept open past close_1.
    closeImageFiles();
    mLogHolder->setCallback(nullptr);
    {
        std::lock_guard<std::mutex> lock(mApiSchedulerLock);
        scheduler = std::move(mApiScheduler);
        mApiScheduler.reset();
    }
    if (scheduler) scheduler->clear();
    scheduler.reset();
    mInitialized = false;
    // Last: a thread still running may call the log callback it read before it was forgotten.
    endLibraryThreads();
}

void ZorvelSDK::endLibraryThreads() {
    // On a library thread (close_1 from a callback) nothing is waited for: that thread may hold
    // a control's lock that the others wait for, and it cannot wait for itself. Everything has
    // been told to end; the next close_1 from an application thread waits for the threads.
    if (zorvel::onLibraryThread() || ZorvelCommonControl::inResultCallback()) return;
    // The information controls outlive close_1 with their response timers: those threads end
    // too. A run caught in its task may start its timer again before it ends: repeat until no
    // thread is left (a second round finds the restarted timer idle and ends it).
    while (TimerThread::endAllThreads() + zorvel::joinRetiredThreads() > 0) {
    }
}

void ZorvelSDK::initControl() {
    mLogHolder->log(mName, "initControl-begin");
    try {
        destroyControl();
    } catch (const std::exception& e) {
        mLogHolder->log(mName, e.what());
    }
    mFacts->productCategory = 6;
    mLogHolder->log(mName, "initControl-end");
}

void ZorvelSDK::destroyControl() {
    mLogHolder->log(mName, "destroyControl-begin");
    // destroy and the release wait for each control's lock, which a waiting reconnection or MCU
    // poll holds.
    abandonWaits();
    // Its host stays empty, so retire() releases the controls here but leaves the bus open.
    Retired retired;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        retired.controls = {std::move(mFotaControl), std::move(mRelayFotaControl),
                            std::move(mCustomProgramControl)};
        mFotaControl.reset();
        mRelayFotaControl.reset();
        mCustomProgramControl.reset();
    }
    for (auto& control : retired.controls) {
        if (!control) continue;
        // Caught for each control separately, so one that throws does not keep the next from being
        // destroyed.
        try {
            control->destroy();
        } catch (const std::exception& e) {
            mLogHolder->log(mName, e.what());
        }
    }
    retire(std::move(retired));
    mLogHolder->log(mName, "destroyControl-end");
}

template <class Control>
std::shared_ptr<Control> ZorvelSDK::getOrCreate(std::shared_ptr<Control>& field,
                                                const char* createLog) {
    std::shared_ptr<Control> control;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        if (field) return field;
        mLogHolder->log(mName, createLog);
        control = std::make_shared<Control>(mHost, ControlCollaborators{mFacts, this});
        field = control;
    }
    // Registration takes the host's registry locks: done without the SDK lock.
    control->addHostDataListener();
    control->addHostStateListener();
    control->initTaskQueue();
    return control;
}

std::shared_ptr<ZorvelFotaControl> ZorvelSDK::getFotaControl() {
    return getOrCreate(mFotaControl, "create ZorvelFotaControl");
}

std::shared_ptr<ZorvelRelayFotaControl> ZorvelSDK::getRelayFotaControl() {
    return getOrCreate(mRelayFotaControl, "create ZorvelRelayFotaControl");
}

std::shared_ptr<ZorvelCustomProgramControl> ZorvelSDK::getCustomProgramControl() {
    return getOrCreate(mCustomProgramControl, "create ZorvelCustomProgramControl");
}

std::shared_ptr<ZorvelCommonControl> ZorvelSDK::getCommonControl() {
    return getOrCreate(mCommonControl, "create ZorvelCommonControl");
}

std::shared_ptr<ZorvelMmiControl> ZorvelSDK::getMmiControl() {
    return getOrCreate(mMmiControl, "create ZorvelMmiControl");
}

void ZorvelSDK::setTargetDevice(uint8_t target) {
    mLogHolder->log(mName, "setTargetDevice: " + std::to_string(target));
    targetDevice = target;
    destroyControl();
    // Relay targets map onto the same two recipients as direct ones: 4 becomes 0 and 5 becomes 1,
    // and other values pass unchanged. Target 5 thus creates the relay control with recipient mode
    // 1; a target such as 7 gets no update control, only the custom program control.
    const int32_t recipient = target == 4 ? 0 : target == 5 ? 1 : target;
    if (target <= 1) {
        getFotaControl();
        fotaSettings().recipientMode = recipient;
    } else if (target == 4 || target == 5) {
        getRelayFotaControl();
        fotaSettings().recipientMode = recipient;
    }
    getCustomProgramControl();
    fotaSettings().recipientMode = recipient;
}

std::shared_ptr<ZorvelCommonControl> ZorvelSDK::updateControlForTarget() {
    // Read once, so that both tests see the same target even if another thread changes it.
    const uint8_t target = targetDevice;
    if (target <= 1) return getFotaControl();
    if (target == 4 || target == 5) return getRelayFotaControl();
    return nullptr;
}

void ZorvelSDK::abandonWaits() {
    std::shared_ptr<ZorvelFotaControl> fota;
    std::shared_ptr<ZorvelRelayFotaControl> relay;
    std::shared_ptr<ZorvelCustomProgramControl> custom;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // Copies keep the controls alive through the calls below, which run without mMutex.
        fota = mFotaControl;
        relay = mRelayFotaControl;
        custom = mCustomProgramControl;
    }
    if (fota) fota->abandonWaits();
    if (relay) relay->abandonWaits();
    if (custom) custom->abandonWaits();
}

void ZorvelSDK::clearResource() {
    abandonWaits();
    if (auto control = updateControlForTarget()) control->clearResource();
    // The MCU poll is not the update control's work, and clearResource above does not wait for
    // it: its pass that was woken ends before this returns, so nothing of it is reported later.
    // Not from a result callback, whose thread may hold another control's lock.
    if (ZorvelCommonControl::inResultCallback()) return;
    std::shared_ptr<ZorvelCustomProgramControl> custom;
    {
        std::lock_guard<std::recursive_mutex> lock(mMutex);
        // Reads the field rather than calling getCustomProgramControl(), which would create a
        // control just to wait for it.
        custom = mCustomProgramControl;
    }
    if (custom) custom->waitForHandlers();
}

// Targets other than 0, 1, 4 and 5 have no update control, so the call does nothing for them.
void ZorvelSDK::startDataTransfer(const DfuSettings& settings) {
    const uint8_t target = targetDevice;
    if (target <= 1) {
        getFotaControl()->startDataTransfer(settings);
    } else if (target == 4 || target == 5) {
        getRelayFotaControl()->startDataTransfer(settings);
    }
}

std::shared_ptr<ZorvelCommonControl> ZorvelSDK::controlForApi(int32_t apiType) {
    switch (apiType) {
        case ApiType::GET_PRODUCT_CATEGORY:
        case ApiType::GET_DEVICE_TYPE:
        case ApiType::GET_TWS_CONNECT_STATUS:
        case ApiType::GET_AGENT_CHANNEL:
        case ApiType::ApplyFactoryReset:
            return getCommonControl();
        case ApiType::GET_BATTERY_INFO:
        case ApiType::GET_SIDETONE_LEVEL:
            return getMmiControl();
        default:
            return nullptr;
    }
}

void ZorvelSDK::requestApi(int32_t apiType) {
    auto control = controlForApi(apiType);
    const std::string key = control ? control->getLockerKey() : std::string();
    // Priority 0 is the scheduler's high queue. The key must equal the one later given to
    // unlockScheduler: with a different key the request stays current and holds back those behind
    // it until the scheduler is cleared.
    addApi(std::make_shared<BaseApiScheduleData>(0, key, apiType));
}

void ZorvelSDK::addApi(const std::shared_ptr<BaseApiScheduleData>& data) {
    mLogHolder->log(mName, "addApi-begin");
    if (!data || data->apiType == ApiType::NONE) {
        mLogHolder->log(mName, "apiObj is null");
        return;
    }
    mLogHolder->log(mName, "addApi: " + apiTypeName(data->apiType));
    if (auto scheduler = apiScheduler()) {
        // Returns without waiting for the query itself, which starts on the dispatcher thread.
        scheduler->scheduleApi(data);
    } else if (auto control = controlForApi(data->apiType)) {
        // No open link (before initialize, after close_1, or after a failed open): the request
        // ends at once with a failure instead of waiting for ever.
        mLogHolder->log(mName, "addApi: no link for " + apiTypeName(data->apiType));
        control->reportResult(-1, StatusCode::STATUS_FAIL, "%s", "DEVICE_NOT_CONNECTED");
    }
    mLogHolder->log(mName, "addApi-end");
}

bool ZorvelSDK::execApi(int32_t apiType) {
    mLogHolder->log(mName, "execApi-begin");
    bool ret = false;
    // The ranges rely on the enum's order: 0 to 4 go to the common control and 8 to 18 to the MMI
    // control. The EQ requests, 5 to 7, match neither and give false.
    if (apiType >= ApiType::GET_PRODUCT_CATEGORY && apiType <= ApiType::ApplyFactoryReset) {
        ret = getCommonControl()->execApi(apiType);
    } else if (apiType >= ApiType::GET_DEVICE_INFO && apiType <= ApiType::HANDLE_PHONE) {
        ret = getMmiControl()->execApi(apiType);
    }
    if (!ret) mLogHolder->log(mName, "API (" + apiTypeName(apiType) + ") : ret == false");
    mLogHolder->log(mName, "execApi-end");
    return ret;
}

void ZorvelSDK::ApiScheduleListener::onScheduleUpdated(int32_t apiType) {
    LogEnqueueHolder::instance()->log(mName, "onScheduleUpdated");
    try {
        mSdk->execApi(apiType);
    } catch (const std::exception& e) {
        LogEnqueueHolder::instance()->log(mName, e.what());
    }
}

// Only logs; the current request and the queues stay as they are.
void ZorvelSDK::ApiScheduleListener::onScheduleTimeout(int32_t) {
    LogEnqueueHolder::instance()->log(mName, "onScheduleTimeout");
}
