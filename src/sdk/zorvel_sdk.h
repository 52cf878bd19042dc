#pragma once
// The one process-wide object behind the exports: owns the link, the controls and the API
// scheduler, and keeps what the device-information tasks learned.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "api/fota_settings.h"
#include "sdk/api_schedule_listener.h"

class LogEnqueueHolder;
class GeneralHost;
class ApiScheduler;
class ZorvelCommonControl;
class ZorvelMmiControl;
class ZorvelFotaControl;
class ZorvelRelayFotaControl;
class ZorvelCustomProgramControl;
struct BaseApiScheduleData;

// API requests and their log names.
namespace ApiType {
enum : int32_t {
    GET_PRODUCT_CATEGORY = 0,
    GET_DEVICE_TYPE = 1,
    GET_TWS_CONNECT_STATUS = 2,
    GET_AGENT_CHANNEL = 3,
    ApplyFactoryReset = 4,
    GET_ALL_EQ_SETTINGS = 5,
    GET_RUNNING_EQ_SETTINGS = 6,
    SET_EQ_SETTINGS = 7,
    GET_DEVICE_INFO = 8,
    GET_BATTERY_INFO = 9,
    GET_ANC_SETTINGS = 10,
    SET_ANC_SETTINGS = 11,
    GET_SIDETONE_LEVEL = 12,
    SET_SIDETONE_LEVEL = 13,
    GET_GESTURE_STATUS = 14,
    SET_GESTURE_STATUS = 15,
    GET_MMI_STATE = 16,
    GET_ANTENNA_INFO = 17,
    HANDLE_PHONE = 18,
    NONE = 19,
};
}  // namespace ApiType
std::string apiTypeName(int32_t apiType);

class ZorvelSDK {
  public:
    // Created on first use, never destroyed.
    static ZorvelSDK* getInstance();

    int32_t initialize(uint16_t vendorId, uint16_t productId, const std::string& devicePath);
    // close_1. From an application thread it returns once every thread of the library has
    // ended, so no callback comes after it and the library may be unloaded. From inside a
    // callback (a library thread) it closes and stops everything but waits for nothing; the
    // threads end by themselves and the next close_1 from an application thread waits for them.
    void close();
    void initControl();
    void destroyControl();

    std::shared_ptr<ZorvelFotaControl> getFotaControl();
    std::shared_ptr<ZorvelRelayFotaControl> getRelayFotaControl();
    std::shared_ptr<ZorvelCustomProgramControl> getCustomProgramControl();
    std::shared_ptr<ZorvelCommonControl> getCommonControl();
    std::shared_ptr<ZorvelMmiControl> getMmiControl();

    void setTargetDevice(uint8_t target);
    uint8_t getTargetDevice() const { return targetDevice.load(); }
    // The update control of the current target (0/1 single device, 4/5 earbud pair), created
    // if needed; null for the targets without one.
    std::shared_ptr<ZorvelCommonControl> updateControlForTarget();
    void startDataTransfer(const DfuSettings& settings);
    // Wakes the waits of the reconnection after a commit and of the MCU state poll, which hold
    // their control's lock on the receive thread, so that they end at once: first thing wherever
    // work is abandoned (clearResource, close, control replacement). Covers the controls that
    // exist (an update control not of the current target runs no flow: setTargetDevice replaces
    // them all) and creates none; takes no control's lock.
    void abandonWaits();
    // The export clearResource: abandons the waits, then the update control's work, and returns
    // once an abandoned MCU poll is over (unless called from a result callback).
    void clearResource();
    // Queues a query with the API scheduler on behalf of the control that runs it.
    void requestApi(int32_t apiType);
    void addApi(const std::shared_ptr<BaseApiScheduleData>& data);
    bool execApi(int32_t apiType);

    // The API scheduler while a link is open (null before initialize and after close_1).
    std::shared_ptr<ApiScheduler> apiScheduler() const;
    std::shared_ptr<GeneralHost> host() const;
    bool isInitialized() const { return mInitialized.load(); }

    // Facts learned from the device; written on the receive thread, read anywhere.
    std::atomic<int32_t> connectedDeviceType{-1};
    std::atomic<bool> agentChannel{false};
    std::atomic<bool> partnerExisting{false};
    std::atomic<int32_t> deviceType{-1};
    std::atomic<uint8_t> relayDstType{0};
    std::atomic<uint8_t> relayDstId{0};
    std::atomic<int32_t> productCategory{6};
    std::atomic<uint8_t> targetDevice{0};

    class ApiScheduleListener : public IApiScheduleListener {
      public:
        explicit ApiScheduleListener(ZorvelSDK* sdk) : mSdk(sdk) {}
        // Runs on the API scheduler's dispatcher thread: starts the request's task.
        void onScheduleUpdated(int32_t apiType) override;
        void onScheduleTimeout(int32_t apiType) override;
        virtual ~ApiScheduleListener() = default;

      private:
        std::string mName = "ApiScheduleListener";
        ZorvelSDK* mSdk;
    };

  private:
    ZorvelSDK();
    // Ends the timer threads and waits for every thread let go of (see close).
    void endLibraryThreads();
    // The control that runs a query, created if needed.
    std::shared_ptr<ZorvelCommonControl> controlForApi(int32_t apiType);
    template <class Control>
    std::shared_ptr<Control> getOrCreate(std::shared_ptr<Control>& field, const char* createLog);

    std::string mName = "ZorvelSDK";
    std::atomic<bool> mInitialized{false};
    // Guards the shared pointers below (exports may come from several application threads). Only
    // pointers are read or swapped under it: nothing that can wait for another thread, or call
    // back into the application, runs while it is held.
    mutable std::recursive_mutex mMutex;
    std::shared_ptr<GeneralHost> mHost;
    std::shared_ptr<ZorvelFotaControl> mFotaControl;
    std::shared_ptr<ZorvelRelayFotaControl> mRelayFotaControl;
    std::shared_ptr<ZorvelCustomProgramControl> mCustomProgramControl;
    std::shared_ptr<ZorvelCommonControl> mCommonControl;
    std::shared_ptr<ZorvelMmiControl> mMmiControl;
    LogEnqueueHolder* mLogHolder;
    uint16_t mVendorId = 0x0000;
    uint16_t mProductId = 0x0000;
    std::shared_ptr<ApiScheduleListener> mApiScheduleListener;
    // Read by every control's result report under that control's lock: a lock of its own, so
    // that reporting never waits for an export that holds mMutex.
    mutable std::mutex mApiSchedulerLock;
    std::shared_ptr<ApiScheduler> mApiScheduler;
};
