#pragma once
// DfuSettings: the update settings the exported setters fill. FotaSettings: the process-wide
// block of update state shared by exports, packets, tasks and update flows. FotaSettings has no
// lock: its scalars are atomics and its images GuardedImages, because receive, timer and
// application threads touch them; an image's pages are only touched by the task that owns the
// current step.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "fota/firmware_image.h"

struct DfuSettings {
    int32_t batteryLevelThrd = 50;
    std::string agentFilePath;
    std::string partnerFilePath;
};

// The one static record filled by setBatteryLevel / setDfuAgentFilepath / setDfuPartnerFilepath.
// The exports may run on any thread at once: the record is read as a whole copy and changed
// through editDfuSettings, both under its own lock (never held while anything else runs).
DfuSettings dfuSettings();
void editDfuSettings(const std::function<void(DfuSettings&)>& edit);

// The image of an update, which the exports replace while the receive and timer threads read
// it: every access takes a copy of the pointer under its own lock; the image itself is shared.
class GuardedImage {
  public:
    GuardedImage() = default;
    GuardedImage(const GuardedImage&) = delete;
    GuardedImage& operator=(const GuardedImage&) = delete;
    GuardedImage& operator=(ImagePtr image) {
        std::lock_guard<std::mutex> lock(mMutex);
        mImage = std::move(image);
        return *this;
    }
    ImagePtr get() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mImage;
    }
    operator ImagePtr() const { return get(); }  // NOLINT(google-explicit-constructor)
    explicit operator bool() const { return get() != nullptr; }
    // The copy lives until the end of the full expression: image stays valid while it is used.
    ImagePtr operator->() const { return get(); }
    void reset() { *this = nullptr; }

  private:
    mutable std::mutex mMutex;
    ImagePtr mImage;
};

struct FotaSettings {
    std::atomic<uint32_t> pageSize{4096};
    std::atomic<uint32_t> reservedSize0{0x40000};
    std::atomic<uint32_t> digestBlockSize{0x40000};
    std::atomic<uint32_t> pagesPerProgram{2};
    std::atomic<uint32_t> agentPartitionAddress{0xFFFF};
    std::atomic<uint32_t> agentPartitionLength{0};
    std::atomic<uint32_t> partnerPartitionAddress{0xFFFF};
    std::atomic<uint32_t> partnerPartitionLength{0};
    std::atomic<uint32_t> batteryLevelThrd{50};
    std::atomic<uint32_t> eraseQueryLength{0x80000};
    std::atomic<uint32_t> agentPageCount{0};
    std::atomic<uint32_t> agentProgramTotal{0};
    std::atomic<uint32_t> partnerPageCount{0};
    std::atomic<uint32_t> partnerProgramTotal{0};
    std::atomic<uint32_t> eraseCommandCount{0};
    std::atomic<uint32_t> pingNoRespCount{0};
    std::atomic<uint32_t> pingReserved{0};
    std::atomic<uint32_t> reconnectCount{0};
    std::atomic<uint8_t> agentStorageType{0xFF};
    std::atomic<uint8_t> partnerStorageType{0xFF};
    std::atomic<uint32_t> agentErasedTotal{0};
    std::atomic<uint32_t> partnerErasedTotal{0};
    std::atomic<uint32_t> singleFotaState{0xFFFF};
    std::atomic<uint32_t> agentFotaState{0xFFFF};
    std::atomic<uint32_t> partnerFotaState{0xFFFF};
    std::atomic<int32_t> actingAction{7};
    std::atomic<int32_t> effectiveDfuMode{1};
    std::atomic<int32_t> recipientMode{0};
    std::atomic<int32_t> lastFotaError{32};
    std::atomic<int32_t> dfuMode{1};
    // The images of the update (the partner's for an earbud pair), opened by the update control
    // from the paths of DfuSettings when the update starts and read once by the first task
    // that needs their pages; null while no update holds one.
    GuardedImage agentImage;
    GuardedImage partnerImage;
    std::atomic<uint32_t> partnerSkipType{10};
};

// Created on first use with the initial values above; never freed.
FotaSettings& fotaSettings();
// Closes the files of the update's images (close_1, or the end of the update controls): the
// images stay, and a later read of their pages fails.
void closeImageFiles();

struct DeviceFacts;
class RaceContext;
// What the commands read while they are built and checked (race/race_context.h): these settings
// and the relay destination of facts (none when null). The settings install one without facts
// when they are created, so that commands read them from the start; the SDK object installs its
// own over it.
std::unique_ptr<const RaceContext> makeSettingsRaceContext(
    std::shared_ptr<const DeviceFacts> facts);
