/*
 * Holds what tasks share: type names for the log, results filed by command name, and helpers that
 * fill a Result. The control calls setResults as each command is answered, and a task's getResult
 * reads the entries back through resultFor. The map has no lock of its own, so callers must
 * serialise access, as the control does by holding its mMutex.
 */
#include "task/zorvel_base_task.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

#include "libLinker/log/log_enqueue_holder.h"
#include "libLinker/log/log_format.h"

// The case numbers repeat the TaskType values by hand, so a new enumerator needs a case here too
// or its log lines read "UNKNOWN".
std::string taskTypeName(int32_t taskType) {
    switch (taskType) {
        case 0:
            return "READ_NV";
        case 1:
            return "READ_FW_VERSION";
        case 2:
            return "QUERY_SINGLE_FOTA_INFO";
        case 4:
            return "QUERY_FOTA_START_INFO";
        case 5:
            return "GET_PARTITION_ERASE_STATUS";
        case 6:
            return "COMPARE_PARTITION_STORAGE";
        case 7:
            return "WRITE_STATE_TASK";
        case 8:
            return "ERASE_DIFF_STORAGE_TASK";
        case 9:
            return "PROGRAM_DIFF_STORAGE_TASK";
        case 10:
            return "CHECK_INTEGRITY_TASK";
        case 11:
            return "QUERY_STATE_TASK";
        case 12:
            return "FOTA_PING_TASK";
        case 13:
            return "START_TRANSACTION_TASK";
        case 14:
            return "COMMIT_TASK";
        case 15:
            return "RECONNECT_TASK";
        case 17:
            return "GET_PRODUCT_CATEGORY";
        case 18:
            return "GET_DEVICE_TYPE";
        case 19:
            return "GET_DEVICE_INFO";
        case 20:
            return "GET_TWS_CONNECT_STATUS";
        case 21:
            return "GET_AGENT_CHANNEL";
        case 22:
            return "GET_BATTERY_INFO";
        case 23:
            return "GET_ANC_SETTINGS";
        case 24:
            return "SET_ANC_SETTINGS";
        case 27:
            return "GET_EQ_SETTINGS";
        case 28:
            return "GET_EQ_UI_SETTINGS";
        case 29:
            return "SET_EQ_SETTING";
        case 30:
            return "REAL_TIME_UPDATE_EQ_SETTING";
        case 31:
            return "GET_GESTURE_STATUS";
        case 32:
            return "SET_GESTURE_STATUS";
        case 33:
            return "RESET_GESTURE_STATUS";
        case 34:
            return "GET_ANTENNA_INFO";
        case 35:
            return "GET_MMI_STATE";
        case 36:
            return "HANDLE_PHONE";
        case 37:
            return "APPLY_FACTORY_RESET_TASK";
        default:
            return "UNKNOWN";
    }
}

ZorvelBaseTask::ZorvelBaseTask(int32_t taskType)
    : mLogHolder(LogEnqueueHolder::instance()), mTaskType(taskType) {}

ZorvelBaseTask::ZorvelBaseTask(int32_t taskType, std::string name, int32_t priority)
    : mLogHolder(LogEnqueueHolder::instance()),
      mPriority(priority),
      mName(std::move(name)),
      mTaskType(taskType) {}

void ZorvelBaseTask::log(const std::string& message) const { mLogHolder->log(mName, message); }

void ZorvelBaseTask::setResults(const std::string& name,
                                const std::vector<std::shared_ptr<RaceBaseResult>>& results) {
    // An empty list stores nothing, so resultFor keeps returning what it did before, null for a
    // name not yet filed.
    if (results.empty()) {
        log("setResults=null");
        return;
    }
    for (const auto& r : results) {
        log("setResults = " + zorvel::hexPrefixed(r ? r->mBytes : std::vector<uint8_t>{}));
        // emplace leaves an existing key alone: of three results in one call the first is kept and
        // the other two are only logged. A null pointer can take the place as well, and resultFor
        // then returns null just as for an unknown name.
        mResultMap.emplace(name, r);
    }
}

std::shared_ptr<RaceBaseResult> ZorvelBaseTask::resultFor(const std::string& name) const {
    auto it = mResultMap.find(name);
    return it == mResultMap.end() ? nullptr : it->second;
}

std::shared_ptr<Result> ZorvelBaseTask::newResult(int32_t code) {
    auto r = std::make_shared<Result>();
    r->code = code;
    return r;
}

void setResultText(Result& r, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    // sizeof measures the array itself, so the limit follows the field's size: a text of 600
    // characters keeps its first 511 plus the terminator.
    std::vsnprintf(r.text, sizeof r.text, fmt, args);
    va_end(args);
}
