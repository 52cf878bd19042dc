#pragma once
// Base of every task: one named unit of work that owns its commands, collects their parsed
// results by command name and builds the Result the control reports.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZorvelHidCoreLib.h"
#include "libLinker/common/printf_format.h"
#include "race/base_race_packet.h"

class LogEnqueueHolder;

namespace TaskType {
enum : int32_t {
    READ_NV = 0,
    READ_FW_VERSION = 1,
    QUERY_SINGLE_FOTA_INFO = 2,
    QUERY_DUAL_FOTA_INFO = 3,  // no name of its own ("UNKNOWN")
    QUERY_FOTA_START_INFO = 4,
    GET_PARTITION_ERASE_STATUS = 5,
    COMPARE_PARTITION_STORAGE = 6,
    WRITE_STATE_TASK = 7,
    ERASE_DIFF_STORAGE_TASK = 8,
    PROGRAM_DIFF_STORAGE_TASK = 9,
    CHECK_INTEGRITY_TASK = 10,
    QUERY_STATE_TASK = 11,
    FOTA_PING_TASK = 12,
    START_TRANSACTION_TASK = 13,
    COMMIT_TASK = 14,
    RECONNECT_TASK = 15,
    CANCEL_TASK = 16,  // no name of its own ("UNKNOWN")
    GET_PRODUCT_CATEGORY = 17,
    GET_DEVICE_TYPE = 18,
    GET_DEVICE_INFO = 19,
    GET_TWS_CONNECT_STATUS = 20,
    GET_AGENT_CHANNEL = 21,
    GET_BATTERY_INFO = 22,
    GET_ANC_SETTINGS = 23,
    SET_ANC_SETTINGS = 24,
    GET_SIDETONE_LEVEL = 25,  // no name of its own ("UNKNOWN")
    GET_EQ_SETTINGS = 27,
    GET_EQ_UI_SETTINGS = 28,
    SET_EQ_SETTING = 29,
    REAL_TIME_UPDATE_EQ_SETTING = 30,
    GET_GESTURE_STATUS = 31,
    SET_GESTURE_STATUS = 32,
    RESET_GESTURE_STATUS = 33,
    GET_ANTENNA_INFO = 34,
    GET_MMI_STATE = 35,
    HANDLE_PHONE = 36,
    APPLY_FACTORY_RESET_TASK = 37,
};
}  // namespace TaskType
std::string taskTypeName(int32_t taskType);

// Commands a task makes one at a time, when the control is about to send them, after those of
// its mCmdList: a stage whose commands would otherwise all be held at once (the program commands
// of a whole image) hands them out so.
class LaterCommands {
  public:
    virtual ~LaterCommands() = default;
    virtual size_t total() const = 0;  // made and still to be made
    virtual size_t left() const = 0;   // still to be made
    virtual RacePacketPtr next() = 0;  // the next one, while left() > 0
};

class ZorvelBaseTask {
  public:
    explicit ZorvelBaseTask(int32_t taskType);
    ZorvelBaseTask(int32_t taskType, std::string name, int32_t priority = 0);
    virtual ~ZorvelBaseTask() = default;

    // Builds the result from mResultMap; the base returns mResult (null).
    virtual std::shared_ptr<Result> getResult() { return mResult; }
    // Stores a command's results under its name; an existing entry is never replaced.
    virtual void setResults(const std::string& name,
                            const std::vector<std::shared_ptr<RaceBaseResult>>& results);
    virtual std::vector<RacePacketPtr> getCmds() { return mCmdList; }
    // Creates the task's commands (runs when the task becomes current).
    virtual void genCmd() {}

    std::string taskTypeText() const { return taskTypeName(mTaskType); }
    // The first stored result under name, or null.
    std::shared_ptr<RaceBaseResult> resultFor(const std::string& name) const;

    LogEnqueueHolder* mLogHolder;
    std::shared_ptr<Result> mResult;
    std::map<std::string, std::shared_ptr<RaceBaseResult>> mResultMap;
    std::vector<RacePacketPtr> mCmdList;
    std::shared_ptr<LaterCommands> mLaterCmds;  // null: every command is in mCmdList
    // Set by genCmd or getResult when the task cannot do its work (an image that did not load,
    // or no longer reads as loaded): the control reports it and ends the request instead of
    // running the task or going on after it.
    std::shared_ptr<Result> mFailure;
    bool mReportResult = false;
    bool mStopRequested = false;
    int32_t mSkipType = 10;
    int32_t mPriority = 0;
    std::string mName = "ZorvelBaseTask";
    int32_t mTaskType;

  protected:
    void log(const std::string& message) const;
    // A fresh result record: code -1, status 0, values 0, empty text.
    static std::shared_ptr<Result> newResult(int32_t code);
};

// Base of the tasks whose report is a blank record (code -1): their control judges them by their
// commands' outcome alone.
class BlankResultTask : public ZorvelBaseTask {
  public:
    using ZorvelBaseTask::ZorvelBaseTask;
    std::shared_ptr<Result> getResult() override { return newResult(-1); }
};

using TaskPtr = std::shared_ptr<ZorvelBaseTask>;

// Writes printf-style text into a Result's 512-byte text field (truncated, always terminated).
void setResultText(Result& r, const char* fmt, ...) ZORVEL_PRINTF_FORMAT(2, 3);
