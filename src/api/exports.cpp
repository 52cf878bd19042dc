// The exported C functions. Nothing is thrown across this boundary.

#include <cstring>
#include <string>

#include "ZorvelHidCoreLib.h"
#include "api/fota_settings.h"
#include "libLinker/log/log_enqueue_holder.h"
#include "sdk/zorvel_sdk.h"

Result& Result::operator=(const Result& other) {
    if (this != &other) std::memcpy(static_cast<void*>(this), &other, sizeof(Result));
    return *this;
}

Result& Result::operator=(Result&& other) noexcept {
    if (this != &other) std::memcpy(static_cast<void*>(this), &other, sizeof(Result));
    return *this;
}

namespace {
std::string copyString(const char* s) { return s ? std::string(s) : std::string(); }
ZorvelSDK* sdk() { return ZorvelSDK::getInstance(); }
}  // namespace

extern "C" {

ZORVEL_API void registerSetLogEnqueueCallback(SetLogEnqueueCallback fn) {
    LogEnqueueHolder::instance()->setCallback(fn);
}

ZORVEL_API int32_t initialize(uint16_t vendorId, uint16_t productId, const char* devicePath) {
    (void)sdk();
    (void)vendorId;
    (void)productId;
    (void)devicePath;
    return -1;
}

ZORVEL_API void close_1(void) { (void)sdk(); }

ZORVEL_API void setTargetDevice(uint8_t target) { sdk()->targetDevice = target; }

ZORVEL_API void setConnectedDeviceType(uint8_t type) {
    sdk()->connectedDeviceType = static_cast<int32_t>(type);
}

ZORVEL_API int32_t getConnectedDeviceType(void) { return sdk()->connectedDeviceType.load(); }

ZORVEL_API void setDfuMode(int32_t mode) { fotaSettings().dfuMode = mode; }

ZORVEL_API void setBatteryLevel(int32_t level) { dfuSettings().batteryLevelThrd = level; }

ZORVEL_API void setDfuAgentFilepath(const char* path) {
    dfuSettings().agentFilePath = copyString(path);
}

ZORVEL_API void setDfuPartnerFilepath(const char* path) {
    dfuSettings().partnerFilePath = copyString(path);
}

ZORVEL_API void setPingTimerFlag(uint8_t flag) { (void)sdk(); (void)flag; }
ZORVEL_API void registerUpdateResultCallback(UpdateResultCallback fn) { (void)sdk(); (void)fn; }
ZORVEL_API void registerUpdateApiResultCallback(UpdateApiResultCallback fn) { (void)sdk(); (void)fn; }
ZORVEL_API void requestDFUInfo(void) { (void)sdk(); }
ZORVEL_API void startDataTransfer(void) { (void)sdk(); }
ZORVEL_API void applyNewFirmware(int32_t batteryThrd) { (void)sdk(); (void)batteryThrd; }
ZORVEL_API void clearResource(void) { (void)sdk(); }
ZORVEL_API void programCustomPartition(const char* binPath, uint32_t partitionAddress,
                                       uint8_t storageType, uint8_t recipientMode) {
    (void)sdk(); (void)binPath; (void)partitionAddress; (void)storageType; (void)recipientMode;
}
ZORVEL_API void applyFactoryReset(void) { (void)sdk(); }
ZORVEL_API void getDeviceType(void) { (void)sdk(); }
ZORVEL_API void getTwsConnectStatus(void) { (void)sdk(); }
ZORVEL_API void getAgentChannel(void) { (void)sdk(); }
ZORVEL_API void getBatteryInfo(void) { (void)sdk(); }
ZORVEL_API void getSidetoneLevel(void) { (void)sdk(); }
ZORVEL_API int32_t getProductCategory(void) { return sdk()->productCategory.load(); }

ZORVEL_API int32_t getDfuBinPackageInfo(const char* path, char* info) {
    (void)sdk();
    (void)path;
    if (info) std::memset(info, 0, 156);
    return -1;
}

}  // extern "C"
