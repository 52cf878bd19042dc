#pragma once
// The tasks of a custom partition run: program an image file into a partition the caller names
// by address, check the written range by SHA-256, commit it to the device's MCU, and ask the MCU
// for the state of its update. ZorvelCustomProgramControl chains them.
//
// genCmd runs on the thread that makes the task current; getResult runs on the receive thread
// once the task's last answer is in, and calls the task's callbacks there.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fota/partition_data.h"
#include "task/zorvel_base_task.h"

// Erases every page the image covers and programs every chunk of it that is not all 0xFF; the
// device is not asked what it already holds. Sends nothing (and is passed over) when the path is
// empty, the partition address is 0, the image does not fit below 4 GB from the address, or the
// file is empty or unreadable.
class CustomProgramTask : public ZorvelBaseTask {
  public:
    CustomProgramTask(const std::string& binPath, uint32_t partitionAddress, uint8_t storageType,
                      uint32_t recipientMode, uint32_t chunkSize = 256);
    void genCmd() override;

    // One page of the image as it is programmed.
    struct Page {
        uint32_t mAddress = 0;
        uint32_t mLength = 0;
        PageBytes mData{};
    };
    std::vector<Page> mPageList;
    uint32_t mChunkSize;
    uint32_t mRecipientMode;
    std::string mBinPath;
    uint32_t mPartitionAddress;
    uint8_t mStorageType = 0xFF;
};

// Asks the device for the digest of the partition range the image covers (its size aligned to
// the page size) and compares it with the digest of the file padded with 0xFF.
//
// A match calls mCallback (the commit). Anything else — a different digest, an empty or
// unreadable image, a run whose programming was refused (empty path, address 0, range beyond
// 4 GB) — is a failure: the result is "Check Integrity fail" (20001, STATUS_FAIL), which the
// packet listener reports as a failure, and nothing further is queued.
class CheckMcuIntegrityTask : public ZorvelBaseTask {
  public:
    CheckMcuIntegrityTask(const std::string& binPath, uint32_t partitionAddress,
                          uint8_t storageType, uint32_t recipientMode);
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    std::vector<uint8_t> mImageData;  // the aligned image as hashed, 0xFF-padded
    std::function<void()> mCallback;
    uint32_t mRecipientMode;
    uint8_t mStorageType = 0xFF;
    uint32_t mPartitionAddress;
    std::string mBinPath;

  private:
    std::array<uint8_t, 32> mLocalDigest{};
    bool mImageUsable = false;  // set by genCmd: there is something to verify
};

// Commits the checked partition to the MCU; "Commit Ok" (20000) once the device accepted it,
// then mCallback (the state poll).
class McuFwCommitTask : public ZorvelBaseTask {
  public:
    explicit McuFwCommitTask(std::function<void()> callback = {});
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    std::function<void()> mCallback;
};

// One query of the MCU's update state: result 20002 with the state in decimal as text, then
// mCallback with the state byte (0 done, 1 still updating, anything else failed).
class CheckMcuUpdateState : public ZorvelBaseTask {
  public:
    explicit CheckMcuUpdateState(std::function<void(uint8_t)> callback = {});
    void genCmd() override;
    std::shared_ptr<Result> getResult() override;

    std::function<void(uint8_t)> mCallback;
};
