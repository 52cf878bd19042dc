#pragma once
// A simulated product on the HID link. It speaks the device side of the HID report level and of
// RACE: output reports 0x06 in (62 bytes: id, data length, recipient, data; or the fixed
// factory-reset report), reassembled into frames per recipient; each complete frame is recorded,
// handled by the part it is meant for (the dongle, the headset or agent, or — through a relay
// frame — the partner), and answered with 64-byte input reports 0x07 that become readable once
// the answer delay has passed. It reboots after a commit, can be unplugged, and has fault
// switches for the library's error paths (sim/README.md lists them all).
//
// Thread safety: every call takes the device's one mutex, so the library may write from one
// thread and poll from another while a test inspects the device from a third. Every delay runs
// on the library clock (sim/sim_host.h), so tests on a compressed clock stay fast.
//
// Lifetime: devices are shared objects; the registry keeps each one for the rest of the process
// and an open handle keeps its device alive. While the device is away (unplugged, rebooting)
// open() returns null and every transfer of a handle fails with lastError() == ENODEV; a handle
// opened before the device went away stays dead after it is back, as with real hardware.
//
// A device with a store file (config.storePath) also outlives the process: it is made from the
// file, saves to it every change a product keeps over a power cycle (a state write or a commit at
// once; erases and programs at most every 100 ms of library time, when a handle closes, and when
// the process exits normally), and the device of the next process continues from there.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "libLinker/hid_backend.h"
#include "race/race_wire.h"
#include "sim/sim_device_config.h"
#include "sim/sim_frame.h"
#include "sim/sim_part.h"

class StoreFileLock;
class SimStore;

struct SimHandled;

class SimDevice : public std::enable_shared_from_this<SimDevice> {
  public:
    // path: the device path it is registered under (named in its log lines, source of the
    // default serial number). Make devices with make(): the constructor alone does not open the
    // store file.
    SimDevice(const SimDeviceConfig& config, const std::string& path);
    ~SimDevice();  // saves what the store file does not hold yet
    // A new device, restored from config.storePath when that file exists. Null when the file
    // cannot be used (unreadable, damaged, made for another layout, not writable, or in use by
    // another device of this process), with a one-line reason naming the file in error.
    static std::shared_ptr<SimDevice> make(const SimDeviceConfig& config, const std::string& path,
                                           std::string& error);
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    // A new handle onto the device; null while it is away. The device must be owned by a
    // shared_ptr (the registry makes it so).
    std::unique_ptr<IHidDevice> open();
    HidDeviceInfo info() const;

    const std::string& path() const { return mPath; }
    SimModel model() const { return mConfig.model; }
    const SimDeviceConfig& config() const { return mConfig; }  // as made; faults: faults()

    // Presence. unplug(ms) takes the device away, back after ms (0: until replug()).
    bool present();
    // Counts the times the device went away (unplugs and reboots): a handle, or a bus node,
    // from an earlier generation belongs to a device that has been gone since.
    uint64_t presenceGeneration();
    void unplug(double replugAfterMs = 0);
    void replug();
    // Dongle models: the link between the dongle and the device behind it.
    void setRemoteLink(bool up);
    bool remoteLinkUp();

    // Fault switches; changes act on the next frame.
    SimFaults faults() const;
    void setFaults(const SimFaults& faults);

    // The record of frames received, for tests that read them: off until recordFrames turns it
    // on (an update would otherwise keep about twice its image here), then every frame from that
    // moment, or only the newest maxFrames. frames() returns the record, oldest first;
    // countFrames counts every frame received since the last clearFrames, recorded or not.
    static constexpr size_t kRecordAll = SIZE_MAX;
    void recordFrames(size_t maxFrames);
    std::vector<SimFrame> frames() const;
    void clearFrames();
    size_t countFrames(uint16_t cmdId) const;
    size_t countFrames(uint16_t cmdId, SimRole role) const;
    // Sees every frame as it is received, whether the record is on or not.
    void setFrameObserver(SimFrameObserver observer);

    // Flash of a part; storageType defaults to that of the part's partition.
    std::vector<uint8_t> readFlash(SimRole role, uint32_t address, uint32_t length) const;
    std::vector<uint8_t> readFlash(SimRole role, uint8_t storageType, uint32_t address,
                                   uint32_t length) const;
    std::array<uint8_t, 32> flashSha256(SimRole role, uint32_t address, uint32_t length) const;
    bool isPageErased(SimRole role, uint32_t pageAddress) const;
    void preloadFlash(SimRole role, uint32_t address, const std::vector<uint8_t>& bytes);

    // State of a part (Agent = the headset or agent; Partner on earbud models only).
    uint16_t fotaState(SimRole role);
    void setFotaState(SimRole role, uint16_t state);
    std::string version(SimRole role);
    SimPartition partition(SimRole role) const;
    void setBattery(SimRole role, uint8_t level);

    // Unsolicited frames, sent at once (after the answers already queued).
    void sendMmiNotification(uint8_t state);
    void sendCancelRequest(uint8_t reason);

    // Nothing is on its way out: every answer and indication made has been read or lost, and no
    // reboot is still to begin. A report that is due while no handle of the device is open is
    // lost, as the host hands input reports only to the handles open when they arrive; so once
    // the last handle has closed, the device settles when its queued reports are due.
    bool settled();
    uint64_t reportsLost() const;  // reports lost that way

    // Counters. rebootCount counts a reboot as soon as it has begun (the commit answered).
    uint32_t rebootCount();
    uint32_t factoryResetCount() const;
    uint64_t noiseBytesReceived() const;  // bytes of the output streams that started no frame
    uint64_t answersSent() const;         // answers made (dropped ones included)

    // Store file: writes the unsaved changes now (at exit, and for tests). storeSaves() counts
    // the writes of the file since the device was made; storeBytesWritten() the bytes written
    // to it (a save writes the pages changed since the last one and a small state record).
    void flushStore();
    uint64_t storeSaves() const;
    uint64_t storeBytesWritten() const;

  private:
    friend class SimHidHandle;
    class Guard;
    using Bytes = std::vector<uint8_t>;

    enum class Action { None, RebootDevice, RebootRemote };
    struct Outgoing {
        int64_t dueMs = 0;
        bool hasReport = false;
        uint8_t recipient = 0;
        std::array<uint8_t, race::kInputReportSize> report{};
        Action action = Action::None;
        bool commitAgent = false;
        bool commitPartner = false;
    };

    // The HID transfers of a handle opened in generation `generation`.
    int hidWrite(uint64_t generation, const uint8_t* buf, size_t length, int& error);
    int hidRead(uint64_t generation, uint8_t* buf, size_t length, int& error);
    bool hidSerial(uint64_t generation, std::string& out) const;

    // Everything below runs under mMutex.
    void refreshLocked();
    void goAwayLocked(double forMs);  // forMs < 0: until replug()
    void dropRemoteTrafficLocked();   // what the device behind the dongle was still sending
    void performLocked(const Outgoing& item);
    void takeOutputDataLocked(uint8_t recipient, const uint8_t* data, size_t count);
    void handleFrameLocked(uint8_t recipient, const Bytes& frame);
    void handleFactoryResetLocked();
    bool afterFrameLocked();  // unplug fault; true when the device went away
    void notifyTriggerLocked();
    // relayPrefix: the relay header (with destination) the answer is wrapped in, or null.
    void handleResultLocked(SimPart& part, uint8_t recipient, const SimHandled& handled,
                            uint16_t cmdId, const Bytes* relayPrefix);
    void emitAnswerLocked(uint8_t recipient, const SimHandled& handled, uint16_t cmdId,
                          const Bytes* relayPrefix);
    bool matchesLocked(const SimAnswerMatches& matches, uint16_t cmdId, bool relayed) const;
    void queueFrameLocked(uint8_t recipient, const Bytes& frame);
    void queueActionLocked(Action action, bool commitAgent, bool commitPartner);
    void queueMmiNotificationLocked(uint8_t state);
    void queueCancelRequestLocked(uint8_t reason);
    uint8_t mcuStateLocked() const;
    std::string partName(const SimPart& part) const;
    static std::string hexPrefixedByte(uint8_t b);
    SimPart* partForLocked(uint8_t recipient, bool& reachable) const;
    SimPart* partLocked(SimRole role) const;
    uint8_t mainRecipient() const;
    void logLocked(const std::string& message) const;
    // Store file (no effect without one). saveNow: a state write or a commit, which must be in
    // the file before its answer can be read; otherwise the save waits for the flush interval.
    // storeChangedLocked is false while the store cannot be written (the last save failed).
    bool openStoreLocked(std::string& error);
    bool storeChangedLocked(bool saveNow);
    void saveStoreIfDueLocked();
    void saveStoreLocked();
    void handleClosed(uint64_t generation);

    const std::string mName = "SimDevice";  // log tag
    const std::string mPath;
    const SimDeviceConfig mConfig;
    const std::string mSerial;

    mutable std::mutex mMutex;
    SimFaults mFaults;
    std::unique_ptr<SimPart> mAgent;
    std::unique_ptr<SimPart> mPartner;
    std::unique_ptr<SimPart> mDongle;

    // Presence (refreshLocked brings a device back when its time has come).
    bool mAway = false;
    int64_t mBackAtMs = -1;  // -1: stays away until replug()
    uint64_t mGeneration = 0;
    size_t mOpenHandles = 0;  // handles of the current generation
    uint64_t mReportsLost = 0;
    bool mRemoteUp = true;
    int64_t mRemoteBackAtMs = -1;

    std::map<uint8_t, Bytes> mStreams;  // bytes received, per recipient byte
    std::deque<Outgoing> mOutgoing;

    uint64_t mFramesReceived = 0;
    uint64_t mProgramsReceived = 0;
    uint64_t mAnswersSent = 0;
    std::map<uint16_t, uint32_t> mAnswersById;
    bool mUnplugFired = false;
    bool mCancelFired = false;
    bool mNotifyFired = false;
    size_t mMcuIndex = 0;
    uint32_t mRebootCount = 0;
    uint32_t mFactoryResets = 0;
    uint64_t mNoiseBytes = 0;

    bool mStoreOpen = false;                    // the store file is claimed and in use
    std::unique_ptr<StoreFileLock> mStoreLock;  // held from the open to the destructor
    std::unique_ptr<SimStore> mStore;           // the open store file
    bool mStoreDirty = false;                   // changes not in the file yet
    bool mStoreFailing = false;  // the last save failed (logged once until one succeeds)
    int64_t mStoreSavedAtMs = 0;
    uint64_t mStoreSaves = 0;

    // Record and observer: the frame's bytes are copied only for them.
    bool keepsFramesLocked() const { return mRecordLimit > 0 || mObserver != nullptr; }
    void recordFrameLocked(SimFrame&& rec);

    std::deque<SimFrame> mFrames;
    size_t mRecordLimit = 0;
    std::map<std::pair<uint16_t, SimRole>, size_t> mFrameCounts;  // by command id and part
    SimFrameObserver mObserver;
    // Filled under the lock, handed out by Guard after it is released.
    mutable std::vector<SimFrame> mPendingObserved;
    mutable std::vector<std::string> mPendingLogs;
};
