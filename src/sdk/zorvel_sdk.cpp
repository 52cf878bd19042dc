#include "sdk/zorvel_sdk.h"

#include "libLinker/log/log_enqueue_holder.h"

std::string apiTypeName(int32_t apiType) {
    static const char* const kNames[] = {
        "GET_PRODUCT_CATEGORY", "GET_DEVICE_TYPE",    "GET_TWS_CONNECT_STATUS",
        "GET_AGENT_CHANNEL",    "ApplyFactoryReset",  "GET_ALL_EQ_SETTINGS",
        "GET_RUNNING_EQ_SETTINGS", "SET_EQ_SETTINGS", "GET_DEVICE_INFO",
        "GET_BATTERY_INFO",     "GET_ANC_SETTINGS",   "SET_ANC_SETTINGS",
        "GET_SIDETONE_LEVEL",   "SET_SIDETONE_LEVEL", "GET_GESTURE_STATUS",
        "SET_GESTURE_STATUS",   "GET_MMI_STATE",      "GET_ANTENNA_INFO",
        "HANDLE_PHONE",
    };
    if (apiType < 0 || apiType >= ApiType::NONE) return "NONE";
    return kNames[apiType];
}

ZorvelSDK* ZorvelSDK::getInstance() {
    static ZorvelSDK* sdk = new ZorvelSDK();
    return sdk;
}

ZorvelSDK::ZorvelSDK() : mLogHolder(LogEnqueueHolder::instance()) {}
