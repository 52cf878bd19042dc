/*
 * ZorvelHidCoreLib — the numbers a host application reads in the library's reports, and their
 * texts. Header only: nothing here is exported by the library. C89 or later, or C++.
 *
 *   ZorvelStatusCode   Result.status, and the status argument of the update-result callback
 *   ZorvelMessageCode  Result.code, and the code argument of the update-result callback
 *   ZorvelResultCode   why a command or an update failed; its text is what a failure report
 *                      names (for example "BATTERY_LEVEL_LOW" or "COMMIT_FAIL")
 *   ZorvelUpdateState  the update state a device keeps across restarts, as the
 *                      ZORVEL_LOG_*HISTORY_STATE lines give it
 *   ZORVEL_LOG_*       the beginnings of the log lines (the message argument of the log
 *                      callback) that tell a client what no report carries
 */
#ifndef ZORVEL_HID_CORE_LIB_CODES_H
#define ZORVEL_HID_CORE_LIB_CODES_H

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define ZORVEL_CODES_INLINE inline
#elif defined(__GNUC__)
#define ZORVEL_CODES_INLINE __inline__
#elif defined(_MSC_VER)
#define ZORVEL_CODES_INLINE __inline
#else
#define ZORVEL_CODES_INLINE
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum ZorvelStatusCode {
    ZORVEL_STATUS_UNKNOWN = -1,
    ZORVEL_STATUS_SUCCESS = 0,
    ZORVEL_STATUS_DFU_SUCCESS = 1, /* the update (or custom programming) succeeded */
    ZORVEL_STATUS_TIMEOUT = 2,
    ZORVEL_STATUS_CANCEL = 3,
    ZORVEL_STATUS_FAIL = 4,
    ZORVEL_STATUS_REBOOT = 5, /* the device verified the image and may be committed */
    ZORVEL_STATUS_RECONNECT = 6,
    ZORVEL_STATUS_CONNECT = 7,
    ZORVEL_STATUS_DISCONNECTED = 8, /* the link was lost; its text is "STATUS_UNKNOWN" */
    ZORVEL_STATUS_NOTIFY = 9        /* progress and notes, not an outcome */
} ZorvelStatusCode;

typedef enum ZorvelMessageCode {
    ZORVEL_CODE_RETRY_FAIL = -1, /* a command went unanswered after every retry */
    ZORVEL_CODE_TWS_CONNECT_STATUS = 1009,
    ZORVEL_CODE_BATTERY_INFO = 1013,
    ZORVEL_CODE_SIDETONE_LEVEL = 1503,
    ZORVEL_CODE_MMI_STATE_CHECK = 5002,
    ZORVEL_CODE_PRODUCT_CATEGORY = 9001,
    ZORVEL_CODE_DEVICE_TYPE = 9002,
    ZORVEL_CODE_AGENT_CHANNEL = 9003,
    ZORVEL_CODE_FOTA_PROGRESS = 10000,
    ZORVEL_CODE_NOTIFY = 10001,
    ZORVEL_CODE_FW_VERSION = 10002,
    ZORVEL_CODE_DUAL_INFO = 10003,
    ZORVEL_CODE_DEVICE_CANCEL = 10004,
    ZORVEL_CODE_PING_FAILURE = 10005,
    ZORVEL_CODE_RECONNECTING = 10006,
    ZORVEL_CODE_RECONNECTED = 10007,
    ZORVEL_CODE_COMMIT = 10008,
    ZORVEL_CODE_FOTA_MODE_STATE = 10009,
    ZORVEL_CODE_FOTA_IMAGE_STATE = 10010,  /* verified (STATUS_REBOOT) or failed */
    ZORVEL_CODE_FOTA_COMMIT_STATE = 10011, /* "Commit ok" (STATUS_DFU_SUCCESS) */
    ZORVEL_CODE_DUAL_FOTA_STATE = 10012,
    ZORVEL_CODE_MCU_COMMIT = 20000,
    ZORVEL_CODE_MCU_INTEGRITY = 20001,
    ZORVEL_CODE_MCU_UPDATE_STATE = 20002, /* the microcontroller's update failed */
    ZORVEL_CODE_MCU_UPDATE_DONE = 20003,  /* "MCU Update OK" */
    ZORVEL_CODE_FACTORY_RESET = 20004
} ZorvelMessageCode;

typedef enum ZorvelResultCode {
    ZORVEL_RESULT_SUCCESS = 0,
    ZORVEL_RESULT_EXCEPTION = 1,
    ZORVEL_RESULT_INTERRUPTED = 2,
    ZORVEL_RESULT_ERROR_STATUS = 3,
    ZORVEL_RESULT_RESPONSE_TIMEOUT = 4,
    ZORVEL_RESULT_BATTERY_LEVEL_LOW = 5,
    ZORVEL_RESULT_WRONG_PARTITION_ADDR = 6,
    ZORVEL_RESULT_FOTA_BIN_FILE_NOT_FOUND = 7,
    ZORVEL_RESULT_ABNORMALLY_DISCONNECTED = 8,
    ZORVEL_RESULT_USER_CANCELED = 9,
    ZORVEL_RESULT_DEVICE_CANCELLED = 10,
    ZORVEL_RESULT_DEVICE_CANCELLED_PARTNER_LOSS = 11,
    ZORVEL_RESULT_DEVICE_CANCELLED_FOTA_FAIL = 12,
    ZORVEL_RESULT_DEVICE_CANCELLED_FOTA_TIMEOUT = 13,
    ZORVEL_RESULT_DEVICE_CANCELLED_FOTA_NOT_ALLOWED = 14,
    ZORVEL_RESULT_FOTA_CANCELED_BY_DEVICE_UNKNOWN_REASON = 20,
    ZORVEL_RESULT_FOTA_BIN_FILE_SIZE_TOO_LARGE = 22,
    ZORVEL_RESULT_PING_FAIL = 23,
    ZORVEL_RESULT_RHO_FAIL = 24,
    ZORVEL_RESULT_COMMIT_FAIL = 28,
    ZORVEL_RESULT_CMD_RETRY_FAIL = 29,
    ZORVEL_RESULT_FOTA_START_FAIL = 30,
    ZORVEL_RESULT_UNEXPECTED_RHO = 31,
    ZORVEL_RESULT_UNEXPECTED_RESPONSE_RACE_TYPE = 32,
    ZORVEL_RESULT_UNEXPECTED_RESPONSE_RACE_ID = 33,
    ZORVEL_RESULT_UNEXPECTED_RESPONSE_RACE_LENGTH = 34,
    ZORVEL_RESULT_REBOOT_FAIL = 35
} ZorvelResultCode;

/* The update state a device keeps across restarts (a number in the history-state log lines).
 * The first three mean an update that was interrupted and resumes from what is on the device. */
typedef enum ZorvelUpdateState {
    ZORVEL_UPDATE_STATE_PARTITION_EXAMINED = 0x0200, /* the partition was inquired */
    ZORVEL_UPDATE_STATE_ERASED = 0x0201,             /* the pages to write are erased */
    ZORVEL_UPDATE_STATE_PROGRAMMING = 0x0210,        /* pages are being written */
    ZORVEL_UPDATE_STATE_IMAGE_READY = 0x0211, /* written and verified, waiting for its commit */
    ZORVEL_UPDATE_STATE_COMMITTED = 0x0101
} ZorvelUpdateState;

/* Beginnings of the library's log lines that a client may read (the message argument of the
 * log callback; the tag is the class that logs). What follows each is given beside it. */
/* "<task type>, <percent>" (a single device) or "<percent>, <task type>" (an earbud pair) */
#define ZORVEL_LOG_OVERALL_PROGRESS "over-all progress: "
/* the update state (decimal) a single device reported before the update */
#define ZORVEL_LOG_HISTORY_STATE "historyState = "
/* idem, of the agent and of the partner of an earbud pair */
#define ZORVEL_LOG_AGENT_HISTORY_STATE "agent historyState = "
#define ZORVEL_LOG_PARTNER_HISTORY_STATE "partner historyState = "
/* the product name the device holds, as it is stored */
#define ZORVEL_LOG_PRODUCT_CATEGORY "product category="
/* nothing: the update was started without an image path */
#define ZORVEL_LOG_FILE_PATH_NULL "mFilePath is null"
/* nothing: the image waits for its commit, and the device is pinged meanwhile */
#define ZORVEL_LOG_PING_STARTED "startPingTimerTask()"
/* nothing: the agent's (or single device's) image, or the partner's, does not fit */
#define ZORVEL_LOG_AGENT_IMAGE_TOO_LARGE "Right Bin File Size is too large"
#define ZORVEL_LOG_PARTNER_IMAGE_TOO_LARGE "Left Bin File Size is too large"
/* not a beginning: the line reads "<image path>: " ZORVEL_LOG_PACKAGE_HEADER_DAMAGED ": <what>" */
#define ZORVEL_LOG_PACKAGE_HEADER_DAMAGED "package header is damaged"

/* The status's text as the library writes it ("STATUS_NOTIFY"); "STATUS_UNKNOWN" for any other
 * value. The string is static. */
static ZORVEL_CODES_INLINE const char* zorvelStatusCodeText(int status) {
    switch (status) {
        case ZORVEL_STATUS_SUCCESS:
            return "STATUS_SUCCESS";
        case ZORVEL_STATUS_DFU_SUCCESS:
            return "STATUS_DFU_SUCCESS";
        case ZORVEL_STATUS_TIMEOUT:
            return "STATUS_TIMEOUT";
        case ZORVEL_STATUS_CANCEL:
            return "STATUS_CANCEL";
        case ZORVEL_STATUS_FAIL:
            return "STATUS_FAIL";
        case ZORVEL_STATUS_REBOOT:
            return "STATUS_REBOOT";
        case ZORVEL_STATUS_RECONNECT:
            return "STATUS_RECONNECT";
        case ZORVEL_STATUS_CONNECT:
            return "STATUS_CONNECT";
        case ZORVEL_STATUS_NOTIFY:
            return "STATUS_NOTIFY";
        default:
            return "STATUS_UNKNOWN";
    }
}

/* The result code's text as the library writes it ("BATTERY_LEVEL_LOW"); the unused numbers up
 * to 35 have texts "RESERVED_0" to "RESERVED_8", 3 and any value outside 0..35 read
 * "ERROR_STATUS". The string is static. */
static ZORVEL_CODES_INLINE const char* zorvelResultCodeText(int code) {
    static const char* const texts[] = {"SUCCESS",
                                        "EXCEPTION",
                                        "INTERRUPTED",
                                        "ERROR_STATUS",
                                        "RESPONSE_TIMEOUT",
                                        "BATTERY_LEVEL_LOW",
                                        "WRONG_PARTITION_ADDR",
                                        "FOTA_BIN_FILE_NOT_FOUND",
                                        "ABNORMALLY_DISCONNECTED",
                                        "USER_CANCELED",
                                        "DEVICE_CANCELLED",
                                        "Device_Cancelled_PartnerLoss",
                                        "Device_Cancelled_FOTA_FAIL",
                                        "Device_Cancelled_FOTA_TIMEOUT",
                                        "Device_Cancelled_FOTA_NOT_ALLOWED",
                                        "RESERVED_0",
                                        "RESERVED_1",
                                        "RESERVED_2",
                                        "RESERVED_3",
                                        "RESERVED_4",
                                        "FotaCanceled_ByDevice_UnKnownReason",
                                        "RESERVED_5",
                                        "FOTA_BIN_FILE_SIZE_TOO_LARGE",
                                        "PING_FAIL",
                                        "RHO_FAIL",
                                        "RESERVED_6",
                                        "RESERVED_7",
                                        "RESERVED_8",
                                        "COMMIT_FAIL",
                                        "CMD_RETRY_FAIL",
                                        "FOTA_START_FAIL",
                                        "UNEXPECTED_RHO",
                                        "UNEXPECTED_RESPONSE_RACE_TYPE",
                                        "UNEXPECTED_RESPONSE_RACE_ID",
                                        "UNEXPECTED_RESPONSE_RACE_LENGTH",
                                        "REBOOT_FAIL"};
    if (code < 0 || code >= (int)(sizeof texts / sizeof texts[0])) return "ERROR_STATUS";
    return texts[code];
}

/* The log line of an update image read into memory: this text, the role ("agent" or "partner"),
   the byte count, " bytes sha256=" and the SHA-256 of the bytes read (64 lower-case hexadecimal
   digits). Those are the bytes the update programs and reads back, whatever the file holds
   later. */
#define ZORVEL_LOG_IMAGE_LOADED "image loaded: "

#ifdef __cplusplus
}
#endif

#endif /* ZORVEL_HID_CORE_LIB_CODES_H */
