#pragma once
// The API requests the query exports queue and the controls run (execApi).

#include <cstdint>

// Their log names: apiTypeName (sdk/zorvel_sdk.h).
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
