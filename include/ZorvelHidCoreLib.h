/*
 * ZorvelHidCoreLib — firmware update and state queries of Bluetooth audio products over USB HID.
 *
 * Ownership
 *   Strings passed in are owned by the caller and copied before the call returns. Strings passed
 *   to callbacks are valid only during the callback; the library never keeps a pointer it handed
 *   out. `getDfuBinPackageInfo` writes into a caller buffer of at least 156 bytes.
 *
 * Threading of callbacks
 *   Callbacks run on library threads: the link's receive thread, a response or ping timer thread,
 *   or the application thread that made the call. The log callback may be called from several
 *   threads at once and must be safe for that. Result callbacks run while the library holds the
 *   reporting control's lock: keep them short. Calling a query export from inside a result
 *   callback is allowed (the next request is queued); `close_1` from inside a callback is allowed
 *   but closes the link the callback is reporting on (see Closing and unloading). The update
 *   exports (requestDFUInfo, startDataTransfer, applyNewFirmware, clearResource,
 *   programCustomPartition) report their start through the update-result callback before they
 * return; called from inside that callback while one of them is still running on the same thread,
 * they do not run at once but are queued, and run in order when the outer call's work is done (at
 * most 8 such calls per outer call; a callback that keeps asking again beyond that is cut off, with
 * a log line). The setters and getters may be called from any callback.
 *
 * Calling convention
 *   Every export and every callback type is __cdecl on Windows (spelled out below, so that a
 *   32-bit client built with another default still matches); Result's two assignment operators
 *   are member functions, __thiscall on 32-bit Windows, exported both under GCC's names and
 *   under the names an MSVC-built client imports. On 64-bit Windows and elsewhere there is one
 *   convention.
 *
 * Paths
 *   File paths (setDfuAgentFilepath, setDfuPartnerFilepath, programCustomPartition,
 *   getDfuBinPackageInfo) are byte strings: pass UTF-8. On Windows bytes that are not valid
 *   UTF-8 are read in the ANSI code page instead, so ANSI paths keep working, but only UTF-8
 *   reaches every name. Elsewhere the bytes are the file name.
 *
 * Closing and unloading
 *   close_1 called on an application thread returns only after every thread of the library has
 *   ended: no callback (the log callback included) arrives after it returns, the timer
 *   resolution the library raised on Windows is lowered again, and the library may then be
 *   unloaded (FreeLibrary, dlclose). It waits for a callback that is running, so a callback
 *   must never wait for the thread that calls close_1. Called from inside a callback (on a
 *   library thread, which cannot wait for itself), close_1 closes the link and stops everything
 *   but waits for nothing; the threads end on their own once the callback returns. Call close_1
 * once more from an application thread before unloading: that call waits for them.
 *
 * Calling order
 *   1. registerSetLogEnqueueCallback (optional, may come first; close_1 forgets it)
 *   2. initialize(vid, pid, path) — stop if it returns -1; it starts the product-category query
 *   3. registerUpdateApiResultCallback
 *   4. setConnectedDeviceType, then queries (getDeviceType, getTwsConnectStatus, getAgentChannel,
 *      getBatteryInfo, getSidetoneLevel, applyFactoryReset, getProductCategory)
 *   5. update: setTargetDevice, registerUpdateResultCallback (after setTargetDevice), setDfuMode,
 *      setBatteryLevel, setDfuAgentFilepath, setDfuPartnerFilepath, setPingTimerFlag,
 *      requestDFUInfo, startDataTransfer, and once the transfer reports completion
 *      applyNewFirmware(batteryThrd)
 *   6. custom programming: setTargetDevice, registerUpdateResultCallback, programCustomPartition
 *   7. close_1 when done; clearResource abandons the update control's pending work
 *
 * Device paths
 *   A system HID path (for example /dev/hidraw3), the literal "test" (search by vendor ID,
 *   product ID and the vendor usage page), or a simulated device "sim:headset", "sim:dongle",
 *   "sim:earbuds", "sim:dongle-earbuds" with optional knobs after '?'. Simulated devices come
 *   from the simulator library (libZorvelHidSim.so, ZorvelHidSim.dll) installed next to this
 *   library; without it initialize refuses them.
 *
 * Codes
 *   The numbers in Result.code and Result.status and their texts: ZorvelHidCoreLibCodes.h.
 */
#ifndef ZORVEL_HID_CORE_LIB_H
#define ZORVEL_HID_CORE_LIB_H

#include <stddef.h>
#include <stdint.h>

/* On Windows the library defines ZORVEL_BUILDING_LIBRARY and exports; a client imports. The
 * calling convention is spelled out so that a 32-bit client built with another default
 * (__stdcall, __fastcall) still calls the exports and receives callbacks correctly. */
#if defined(_WIN32)
#if defined(ZORVEL_BUILDING_LIBRARY)
#define ZORVEL_API __declspec(dllexport)
#else
#define ZORVEL_API __declspec(dllimport)
#endif
#define ZORVEL_CALL __cdecl
#else
#define ZORVEL_API __attribute__((visibility("default")))
#define ZORVEL_CALL
#endif

/* The record passed by value to the API-result callback: 536 bytes. */
typedef struct Result {
    int32_t code;   /* message identifier; -1 until a producer sets it */
    int32_t status; /* StatusCode: 0 success, 1 update success, 2 timeout, 3 cancel, 4 fail,
                       5 reboot, 6 reconnect, 7 connect, 8 link lost, 9 notify */
    double value1;
    double value2;
    char text[512]; /* zero-terminated */
#ifdef __cplusplus
    Result() : code(-1), status(0), value1(0), value2(0), text{} {}
    Result(const Result&) = default;
    ZORVEL_API Result& operator=(const Result& other);
    ZORVEL_API Result& operator=(Result&& other) noexcept;
#endif
} Result;

#ifdef __cplusplus
static_assert(sizeof(Result) == 536, "Result must stay 536 bytes");
static_assert(offsetof(Result, code) == 0 && offsetof(Result, status) == 4 &&
                  offsetof(Result, value1) == 8 && offsetof(Result, value2) == 16 &&
                  offsetof(Result, text) == 24,
              "Result field offsets are part of the ABI");
#else
_Static_assert(sizeof(Result) == 536, "Result must stay 536 bytes");
_Static_assert(offsetof(Result, text) == 24, "Result field offsets are part of the ABI");
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void(ZORVEL_CALL* SetLogEnqueueCallback)(const char* tag, const char* message);
typedef void(ZORVEL_CALL* UpdateResultCallback)(int32_t status, int32_t code, const char* text);
typedef void(ZORVEL_CALL* UpdateApiResultCallback)(Result result);

/* Log lines (tag, message); null stops logging. May be called before anything else. */
ZORVEL_API void ZORVEL_CALL registerSetLogEnqueueCallback(SetLogEnqueueCallback fn);

/* Opens the link. 1 on success; -1 when the SDK already holds a link or opening failed (then
 * every further call returns -1 until close_1). */
ZORVEL_API int32_t ZORVEL_CALL initialize(uint16_t vendorId, uint16_t productId,
                                          const char* devicePath);
/* Closes the link, releases the update controls and forgets the log callback. A reconnection
 * after a commit, or an MCU state poll, that is under way ends at once, without its remaining
 * pauses. Returns once every library thread has ended (from inside a callback: see Closing and
 * unloading above). */
ZORVEL_API void ZORVEL_CALL close_1(void);

/* 0 single device, 1 device behind a dongle, 4 earbud pair, 5 earbud pair behind a dongle. */
ZORVEL_API void ZORVEL_CALL setTargetDevice(uint8_t target);
ZORVEL_API void ZORVEL_CALL setConnectedDeviceType(uint8_t type);
ZORVEL_API int32_t ZORVEL_CALL getConnectedDeviceType(void);
/* 0 Adaptive, 1 Active, 2 Background. */
ZORVEL_API void ZORVEL_CALL setDfuMode(int32_t mode);
ZORVEL_API void ZORVEL_CALL setBatteryLevel(int32_t level);
ZORVEL_API void ZORVEL_CALL setDfuAgentFilepath(const char* path);
ZORVEL_API void ZORVEL_CALL setDfuPartnerFilepath(const char* path);
ZORVEL_API void ZORVEL_CALL setPingTimerFlag(uint8_t flag);

ZORVEL_API void ZORVEL_CALL registerUpdateResultCallback(UpdateResultCallback fn);
ZORVEL_API void ZORVEL_CALL registerUpdateApiResultCallback(UpdateApiResultCallback fn);

/* Update flow; progress and outcome arrive through the update-result callback. */
ZORVEL_API void ZORVEL_CALL requestDFUInfo(void);
ZORVEL_API void ZORVEL_CALL startDataTransfer(void);
ZORVEL_API void ZORVEL_CALL applyNewFirmware(int32_t batteryThrd);
/* Abandons the update control's pending work. A reconnection after a commit, or an MCU state
 * poll, that is under way ends at once, without its remaining pauses, attempts or reports. */
ZORVEL_API void ZORVEL_CALL clearResource(void);
ZORVEL_API void ZORVEL_CALL programCustomPartition(const char* binPath, uint32_t partitionAddress,
                                                   uint8_t storageType, uint8_t recipientMode);

/* Queries; each answer arrives as one Result through the API-result callback. */
ZORVEL_API void ZORVEL_CALL applyFactoryReset(void);
ZORVEL_API void ZORVEL_CALL getDeviceType(void);
ZORVEL_API void ZORVEL_CALL getTwsConnectStatus(void);
ZORVEL_API void ZORVEL_CALL getAgentChannel(void);
ZORVEL_API void ZORVEL_CALL getBatteryInfo(void);
ZORVEL_API void ZORVEL_CALL getSidetoneLevel(void);
/* The stored product category (6 until the first answer); no device traffic. */
ZORVEL_API int32_t ZORVEL_CALL getProductCategory(void);

/* Reads a firmware package header. info must hold 156 bytes: three zero-terminated texts at
 * offsets 0 (64 bytes), 64 (64 bytes) and 128 (28 bytes). Returns 2 dongle, 1 earbuds,
 * 0 headset, -1 unknown or unreadable. */
ZORVEL_API int32_t ZORVEL_CALL getDfuBinPackageInfo(const char* path, char* info);

#ifdef __cplusplus
}
#endif

#endif /* ZORVEL_HID_CORE_LIB_H */
