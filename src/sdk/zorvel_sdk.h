#pragma once
// The one process-wide object behind the exports: owns the link, the controls and the API
// scheduler, and keeps what the device-information tasks learned.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "fota/fota_settings.h"
#include "sdk/api_schedule_listener.h"
#include "task/api_request_reporter.h"
#include "task/api_type.h"
#include "task/device_facts.h"

class LogEnqueueHolder;
class RaceContext;
class GeneralHost;
class ApiScheduler;
class ZorvelCommonControl;
class ZorvelMmiControl;
class ZorvelFotaControl;
class ZorvelRelayFotaControl;
class ZorvelCustomProgramControl;
struct BaseApiScheduleData;

std::string apiTypeName(int32_t apiType);

// The controls it builds are handed the SDK's device facts and the SDK itself as the reporter
// of API requests done (through the API scheduler of the open link); the commands read the
// settings and the relay destination of these facts through the context the SDK installs.
class ZorvelSDK : public IApiRequestReporter {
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
    // IApiRequestReporter: the API scheduler, for the controls.
    std::shared_ptr<IApiRequestQueue> apiRequestQueue() const override;
    std::shared_ptr<GeneralHost> host() const;
    bool isInitialized() const { return mInitialized.load(); }

    // Facts learned from the device (and the connected device type the application set),
    // shared with every control; written on the receive thread, read anywhere.
    DeviceFacts& facts() const { return *mFacts; }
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
    ~ZorvelSDK() override;
    // Ends the timer threads and waits for every thread let go of (see close).
    void endLibraryThreads();
    // The control that runs a query, created if needed.
    std::shared_ptr<ZorvelCommonControl> controlForApi(int32_t apiType);
    template <class Control>
    std::shared_ptr<Control> getOrCreate(std::shared_ptr<Control>& field, const char* createLog);

    std::string mName = "ZorvelSDK";
    std::atomic<bool> mInitialized{false};
    const std::shared_ptr<DeviceFacts> mFacts = std::make_shared<DeviceFacts>();
    // Installed for the commands by the constructor; never freed, like the SDK object.
    std::unique_ptr<const RaceContext> mRaceContext;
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
