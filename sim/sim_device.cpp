/*
 * Simulates a HID device that speaks RACE. Output reports are joined into frames, each frame runs
 * through the command handler on the part it addresses, and the answers wait in one timed queue,
 * mOutgoing, until a read fetches them. Commits and reboots travel in the same queue, which places
 * them behind the answers they follow. Nothing here runs on its own: open(), hidWrite() and
 * hidRead() first call refreshLocked() to catch up with the clock. Each disappearance raises
 * mGeneration, which ends the older handles. Methods ending in Locked need the Guard, and the
 * faults in mFaults alter the traffic on its way.
 */
#include "sim/sim_device.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "race/byte_reader.h"
#include "race/race_wire.h"
#include "sim/sim_command_handler.h"
#include "sim/sim_device_guard.h"
#include "sim/sim_host.h"
#include "sim/sim_store.h"

namespace {

// What the dongle answers to an MMI-state query while the device behind it is away.
constexpr uint8_t kMmiStateRemoteDown = 2;
// Bytes that start no frame of any kind (RACE, HCI event, ACL), sent by the noise fault.
constexpr uint8_t kNoisePattern[] = {0xAA, 0x55, 0xFF, 0x00, 0x3C};
// Bounds of a RACE frame (header, type, length, id ... at most 2000 bytes).
constexpr size_t kMinFrameSize = race::kHeaderSize;
constexpr size_t kMaxFrameSize = 2000;
// Erases and programs reach the store file at most this often (library time): often enough that
// an interrupted transfer loses little, rarely enough that saving costs the update nothing.
constexpr int64_t kStoreFlushIntervalMs = 100;
// Status of the answer to an erase, program or state write whose store cannot be written.
constexpr uint8_t kStoreFailedStatus = 0x01;

int64_t nowMs() { return simNowMs(); }
// Drops the fraction: 2.9 ms counts as 2.
int64_t msFromNow(double ms) { return nowMs() + static_cast<int64_t>(ms); }

std::string serialFor(const std::string& name) {
    uint32_t h = 2166136261u;  // FNV-1a: stable across runs, distinct per path
    for (unsigned char c : name) h = (h ^ c) * 16777619u;
    char buf[16];
    // "SIM", eight hex digits and the terminating zero take 12 of the 16 bytes.
    std::snprintf(buf, sizeof buf, "SIM%08X", h);
    return buf;
}

std::string msText(double ms) { return std::to_string(static_cast<long long>(ms)) + " ms"; }

// The length leaves out the first four bytes and is stored low byte first: a frame of 7 bytes gets
// 03 00. The frame must hold at least those four bytes, and the call has to follow the last change
// of its size.
void setLengthField(std::vector<uint8_t>& frame) {
    const auto len = static_cast<uint16_t>(frame.size() - 4);
    frame[2] = static_cast<uint8_t>(len);
    frame[3] = static_cast<uint8_t>(len >> 8);
}

}  // namespace

// One open handle: the generation of the device it was opened on. A handle from before the
// device went away fails for good, as the file of an unplugged HID device does.
class SimHidHandle : public IHidDevice {
  public:
    SimHidHandle(std::shared_ptr<SimDevice> device, uint64_t generation)
        : mDevice(std::move(device)), mGeneration(generation) {}
    // Passes the generation along, so that closing a handle from before a reboot does not lower
    // the count of those opened since.
    ~SimHidHandle() override { mDevice->handleClosed(mGeneration); }

    int getInputReport(uint8_t* buf, size_t length) override {
        return mDevice->hidRead(mGeneration, buf, length, mLastError);
    }
    int sendOutputReport(const uint8_t* buf, size_t length) override {
        return mDevice->hidWrite(mGeneration, buf, length, mLastError);
    }
    bool serialNumber(std::string& utf8) override { return mDevice->hidSerial(mGeneration, utf8); }
    int lastError() const override { return mLastError; }

  private:
    // Keeps the device alive while a handle is open; dropping the last share runs the device's
    // destructor after handleClosed() has returned.
    std::shared_ptr<SimDevice> mDevice;
    uint64_t mGeneration;
    int mLastError = 0;
};

SimDevice::SimDevice(const SimDeviceConfig& config, const std::string& path)
    : mPath(path),
      mConfig(config),
      mSerial(config.serial.empty() ? serialFor(path) : config.serial),
      mFaults(config.faults) {
    // The agent exists on every model; mPartner and mDongle stay null where the model has none,
    // and the code below tests the pointers instead of the model.
    mAgent = std::make_unique<SimPart>(SimRole::Agent, config.agent, config.flashSize);
    if (simModelHasPartner(config.model)) {
        mPartner = std::make_unique<SimPart>(SimRole::Partner, config.partner, config.flashSize);
    }
    if (simModelHasDongle(config.model)) {
        // The dongle takes just its name and type from the settings; the rest of its part settings
        // keep their defaults.
        SimPartConfig dongle;
        dongle.productName = config.dongleProductName;
        dongle.deviceType = config.dongleDeviceType;
        mDongle = std::make_unique<SimPart>(SimRole::Dongle, dongle, config.flashSize);
        mRemoteUp = config.remoteLinkUp;
    }
}

SimDevice::~SimDevice() {
    // Without an open store there is nothing to give back. After a failed openStoreLocked() the
    // claim was already released or belongs to another device, so releasing it here would take it
    // from that one.
    if (!mStoreOpen) return;
    {
        // The inner block lets go of the guard before the store is taken down.
        Guard guard(*this);
        if (mStoreDirty) saveStoreLocked();
    }
    // Undoes openStoreLocked() backwards: the store, then the lock on its file, then the claim on
    // its path.
    mStore.reset();
    mStoreLock.reset();
    SimStore::release(mConfig.storePath);
}

// Opening the store can fail, which a constructor could report only by throwing, so this returns
// null and fills error instead.
std::shared_ptr<SimDevice> SimDevice::make(const SimDeviceConfig& config, const std::string& path,
                                           std::string& error) {
    auto device = std::make_shared<SimDevice>(config, path);
    if (config.storePath.empty()) return device;
    // Declared after device and therefore destroyed before it: on the failing path the guard lets
    // go while the device still exists.
    Guard guard(*device);
    if (!device->openStoreLocked(error)) return nullptr;
    return device;
}

// ---- store file ----------------------------------------------------------------------------

bool SimDevice::openStoreLocked(std::string& error) {
    const std::string& file = mConfig.storePath;
    // The path is claimed, the file locked, and only then is the store read into the parts. A step
    // that fails gives back what the steps before it took, so a failed call leaves nothing held.
    if (!SimStore::claim(file)) {
        error = "store file '" + file + "' is in use by another simulated device of this process";
        return false;
    }
    mStoreLock = SimStore::lock(file, error);
    if (!mStoreLock) {
        SimStore::release(file);
        return false;
    }
    // The agent comes first, then the partner; saveStoreLocked() builds the same list in the same
    // order. The dongle's state is not stored.
    std::vector<SimPart*> parts{mAgent.get()};
    if (mPartner) parts.push_back(mPartner.get());
    SimStore::Loaded loaded = SimStore::Loaded::Refused;
    mStore = SimStore::open(file, mConfig.model, mConfig.flashSize, parts, loaded, error);
    if (!mStore) {
        mStoreLock.reset();
        SimStore::release(file);
        return false;
    }
    if (loaded == SimStore::Loaded::Missing) {
        // A store that did not exist before counts as saved once.
        ++mStoreSaves;
        logLocked("keeps its state in the new store file '" + file + "'");
    } else {
        std::string states;
        for (const SimPart* p : parts) {
            states += (states.empty() ? "" : ", ") + partName(*p) + " state " +
                      simFormat("0x%04X", p->fotaState) + " version " + p->version;
        }
        logLocked("restored from store file '" + file + "' (" + states + ")");
    }
    // Set only after everything worked; the destructor and storeChangedLocked() go by this flag.
    mStoreOpen = true;
    mStoreSavedAtMs = nowMs();
    return true;
}

// Marks the state as changed and tells whether the store can be relied on. Without a store the
// answer is yes. With saveNow false nothing is written here, and the result tells how the latest
// save went.
bool SimDevice::storeChangedLocked(bool saveNow) {
    if (!mStoreOpen) return true;
    mStoreDirty = true;
    if (saveNow) saveStoreLocked();
    return !mStoreFailing;
}

void SimDevice::saveStoreIfDueLocked() {
    // The interval runs from the last attempt, whether it worked or not, so a failing store is not
    // tried again on each call. After an attempt at 1000 ms, a change at 1040 is written by the
    // first refresh at 1100 or later.
    if (mStoreDirty && nowMs() - mStoreSavedAtMs >= kStoreFlushIntervalMs) saveStoreLocked();
}

void SimDevice::saveStoreLocked() {
    std::vector<SimPart*> parts{mAgent.get()};
    if (mPartner) parts.push_back(mPartner.get());
    std::string error;
    // Taken before the save so that a failed attempt starts the interval anew as well.
    mStoreSavedAtMs = nowMs();
    if (!mStore->save(parts, error)) {
        // Kept dirty: the next save tries again. One line per run of failures.
        if (!mStoreFailing) logLocked(error);
        mStoreFailing = true;
        return;
    }
    if (mStoreFailing) logLocked("store file '" + mConfig.storePath + "' written again");
    mStoreFailing = false;
    // Cleared on success only; after a failure the changes wait for the next attempt.
    mStoreDirty = false;
    ++mStoreSaves;
}

void SimDevice::handleClosed(uint64_t generation) {
    Guard guard(*this);
    // goAwayLocked() has already set the count to 0 for the older generations, so only a handle of
    // the present one is subtracted.
    if (generation == mGeneration && mOpenHandles > 0) --mOpenHandles;
    // Saves without waiting for the interval, as no further transfer may come to trigger it.
    if (mStoreDirty) saveStoreLocked();
}

void SimDevice::flushStore() {
    Guard guard(*this);
    if (mStoreDirty) saveStoreLocked();
}

uint64_t SimDevice::storeSaves() const {
    Guard guard(*this);
    return mStoreSaves;
}

uint64_t SimDevice::storeBytesWritten() const {
    Guard guard(*this);
    return mStore ? mStore->bytesWritten() : 0;
}

std::unique_ptr<IHidDevice> SimDevice::open() {
    Guard guard(*this);
    // Catches up first, so that a device whose reboot time has passed is found present again.
    refreshLocked();
    if (mAway) {
        logLocked("cannot be opened: the device is away");
        return nullptr;
    }
    // While the count is above zero, due reports wait for a reader; at zero refreshLocked()
    // discards them.
    ++mOpenHandles;
    return std::make_unique<SimHidHandle>(shared_from_this(), mGeneration);
}

HidDeviceInfo SimDevice::info() const {
    HidDeviceInfo info;
    info.path = mPath;
    info.vendorId = mConfig.vendorId;
    info.productId = mConfig.productId;
    info.hasSerial = true;
    info.serial = mSerial;
    info.usagePage = race::kHidVendorUsagePage;
    info.usage = 1;
    info.interfaceNumber = 0;
    info.manufacturer = "Simulated device";
    // With a dongle the host sees the dongle and not the headset behind it.
    info.product = mDongle ? mConfig.dongleProductName : mConfig.agent.productName;
    return info;
}

// ---- HID transfers -------------------------------------------------------------------------

int SimDevice::hidWrite(uint64_t generation, const uint8_t* buf, size_t length, int& error) {
    Guard guard(*this);
    refreshLocked();
    // The generation test catches a device that left and came back between two calls: it is
    // present, but not for this handle.
    if (mAway || generation != mGeneration) {
        error = ENODEV;
        return -1;
    }
    // Three bytes are the least: report id, data length and recipient.
    if (!buf || length < 3 || buf[0] != race::kOutputReportId || length > race::kOutputReportSize) {
        error = EINVAL;
        return -1;
    }
    error = 0;
    const size_t fixed = sizeof race::kFactoryResetFrame;
    // The two marks stand where the data length and the recipient would be, so this test has to
    // come before the length is read.
    if (buf[1] == race::kFactoryResetMark0 && buf[2] == race::kFactoryResetMark1) {
        // The size is checked first, which keeps the comparison inside the buffer.
        if (length >= 1 + fixed && std::equal(buf + 1, buf + 1 + fixed, race::kFactoryResetFrame)) {
            handleFactoryResetLocked();
        } else {
            logLocked("ignores a malformed factory-reset report");
        }
        // An ignored report still returns its full length: the transfer itself worked, and the
        // device just makes nothing of it.
        return static_cast<int>(length);
    }
    const size_t n = buf[1];
    // A data length of 10 needs a report of at least 13 bytes. Bytes behind the data are padding
    // and are not looked at.
    if (n == 0 || n > race::kHidMtu || 3 + n > length) {
        logLocked("ignores an output report with data length " + std::to_string(n));
        return static_cast<int>(length);
    }
    takeOutputDataLocked(buf[2], buf + 3, n);
    return static_cast<int>(length);
}

int SimDevice::hidRead(uint64_t generation, uint8_t* buf, size_t length, int& error) {
    Guard guard(*this);
    refreshLocked();
    if (mAway || generation != mGeneration) {
        error = ENODEV;
        return -1;
    }
    if (!buf || length == 0) {
        error = EINVAL;
        return -1;
    }
    error = 0;
    const size_t n = std::min(length, race::kInputReportSize);
    const int64_t now = nowMs();
    while (!mOutgoing.empty() && mOutgoing.front().dueMs <= now) {
        // Copied before it leaves the queue, because a reboot performed below clears mOutgoing.
        const Outgoing item = mOutgoing.front();
        mOutgoing.pop_front();
        if (!item.hasReport) {
            // With a handle open, refreshLocked() has performed the due actions at the head of the
            // queue. This catches one that falls due between its reading of the clock and the one
            // above.
            performLocked(item);
            // The action may have ended this very handle; without the test the read would go on
            // for a device that is gone.
            if (mAway || generation != mGeneration) {
                error = ENODEV;
                return -1;
            }
            continue;
        }
        // A buffer shorter than the report gets its beginning, and the rest is lost with the item.
        std::memcpy(buf, item.report.data(), n);
        return static_cast<int>(n);
    }
    // Nothing due: a report that carries no data.
    std::memset(buf, 0, n);
    buf[0] = race::kInputReportId;
    return static_cast<int>(n);
}

bool SimDevice::hidSerial(uint64_t generation, std::string& out) const {
    // Being const, this does not refresh the device: it answers by the presence found at the
    // latest refresh.
    Guard guard(*this);
    if (mAway || generation != mGeneration) return false;
    out = mSerial;
    return true;
}

// ---- presence and reboots ------------------------------------------------------------------

void SimDevice::refreshLocked() {
    const int64_t now = nowMs();
    // A reboot takes effect once the answers before it are read and its time has come, whether
    // or not anybody reads again; it is timed from its due time, so a device whose reboot time
    // has passed meanwhile comes back below at once. A report sent while no handle is open
    // reaches nobody, as the host passes input reports only to the handles open at the time: an
    // answer or indication meant for a session that has closed never reaches the next one.
    size_t lost = 0;
    // Takes due items from the front only. With an answer and a reboot both due at 500 and a
    // handle open, a call at 600 stops at the answer; after it was read, the next call performs
    // the reboot.
    while (!mAway && !mOutgoing.empty() && mOutgoing.front().dueMs <= now) {
        if (mOutgoing.front().hasReport) {
            if (mOpenHandles > 0) break;  // waits for a handle to read it
            mOutgoing.pop_front();
            ++lost;
            continue;
        }
        const Outgoing item = mOutgoing.front();
        mOutgoing.pop_front();
        performLocked(item);
    }
    if (lost > 0) {
        mReportsLost += lost;
        logLocked(std::to_string(lost) + " input report(s) sent while no handle was open are lost");
    }
    // Comes after the loop, so that a reboot performed there can end in the same call: due at 500
    // and lasting 50 ms, it is over at 600. A time of -1 means the device does not come back.
    if (mAway && mBackAtMs >= 0 && now >= mBackAtMs) {
        mAway = false;
        mBackAtMs = -1;
        logLocked("is back");
    }
    // The link behind the dongle has its own pair of flag and time; handles on the dongle are not
    // affected by it.
    if (!mRemoteUp && mRemoteBackAtMs >= 0 && now >= mRemoteBackAtMs) {
        mRemoteUp = true;
        mRemoteBackAtMs = -1;
        logLocked("remote link is up again");
    }
    // Refreshing is also what gets flash changes written while a transfer is going on.
    saveStoreIfDueLocked();
}

// A negative time keeps the device away for good. The frame and answer counters are not reset, so
// faults that count frames carry on after the reboot.
void SimDevice::goAwayLocked(double forMs) {
    mAway = true;
    // Ends the open handles at once: their generation no longer matches, even when the device is
    // back.
    ++mGeneration;
    mOpenHandles = 0;  // the handles open until now are dead for good
    mBackAtMs = forMs < 0 ? -1 : msFromNow(forMs);
    // Half-received frames and queued answers belong to the old session. Callers that still use a
    // queue item or a stream must hold their own copy.
    mStreams.clear();
    mOutgoing.clear();
    for (SimPart* p : {mAgent.get(), mPartner.get(), mDongle.get()}) {
        if (p) p->rebootSession();
    }
}

void SimDevice::dropRemoteTrafficLocked() {
    // Forgets the unfinished frame sent towards the remote device as well, so that its bytes do
    // not run into the first frame after the reboot.
    mStreams.erase(race::kRecipientDongle);
    mOutgoing.erase(std::remove_if(mOutgoing.begin(), mOutgoing.end(),
                                   [](const Outgoing& o) {
                                       // Queued actions stay; only reports from the remote side
                                       // are removed.
                                       return o.hasReport && o.recipient == race::kRecipientDongle;
                                   }),
                    mOutgoing.end());
}

void SimDevice::performLocked(const Outgoing& item) {
    // The committed image takes over only where it was complete (state 0x0211).
    const auto commit = [this](SimPart* part, bool fails) {
        // Lets the caller name the partner on a model that has none.
        if (!part) return;
        if (part->fotaState == race::kStateImageReady && !fails) {
            part->fotaState = race::kStateCommitted;
            part->version = part->newVersion;
        } else {
            logLocked("commit leaves the " + partName(*part) + " as it was (state " +
                      simFormat("0x%04X", part->fotaState) + ")");
        }
        // The session restarts whether or not the image was taken over, since the part reboots in
        // both cases.
        part->rebootSession();
    };
    // A commit that cannot reach the store did not happen: the parts come back as they were,
    // as a device whose flash write failed would.
    struct Before {
        SimPart* part;
        uint16_t fotaState;
        std::string version;
    };
    // The values are saved before the commits change them; null entries stand for parts that do
    // not commit or do not exist.
    std::vector<Before> before;
    for (SimPart* p : {item.commitAgent ? mAgent.get() : nullptr,
                       item.commitPartner ? mPartner.get() : nullptr}) {
        if (p) before.push_back({p, p->fotaState, p->version});
    }
    if (item.commitAgent) commit(mAgent.get(), mFaults.agentCommitFails);
    if (item.commitPartner) commit(mPartner.get(), mFaults.partnerCommitFails);
    // Asks for a save at once, because the reboot must not begin with a commit that exists only in
    // memory. If the save fails, the old values are put back and the store stays marked as
    // changed, so a later save writes those.
    if ((item.commitAgent || item.commitPartner) && !storeChangedLocked(true)) {
        for (const Before& b : before) {
            b.part->fotaState = b.fotaState;
            b.part->version = b.version;
            logLocked("commit of the " + partName(*b.part) +
                      " is lost: its store cannot be written");
        }
    }

    // The reboot began when the commit was answered (the item's due time), however late the
    // library touches the device again.
    const int64_t backAtMs =
        mFaults.lostAfterCommit ? -1 : item.dueMs + static_cast<int64_t>(mConfig.rebootMs);
    // A partner that commits alone arrives with Action::None: its part is updated above, and the
    // link stays as it is.
    if (item.action == Action::RebootDevice) {
        ++mRebootCount;
        logLocked(mFaults.lostAfterCommit ? "reboots and does not come back"
                                          : "reboots for " + msText(mConfig.rebootMs));
        goAwayLocked(-1);
        // Overrides the -1 passed above, because goAwayLocked() counts from now. A reboot of 3000
        // ms due at 1000 but performed at 2500 ends at 4000, not at 5500.
        mBackAtMs = backAtMs;
    } else if (item.action == Action::RebootRemote) {
        ++mRebootCount;
        logLocked(mFaults.lostAfterCommit
                      ? "device behind the dongle reboots and does not come back"
                      : "device behind the dongle reboots for " + msText(mConfig.rebootMs));
        // Only the link behind the dongle goes down; generation and handles stay valid, so the
        // library can still talk to the dongle.
        mRemoteUp = false;
        mRemoteBackAtMs = backAtMs;
        dropRemoteTrafficLocked();
    }
}

// ---- frames in -----------------------------------------------------------------------------

void SimDevice::takeOutputDataLocked(uint8_t recipient, const uint8_t* data, size_t count) {
    // Work on a copy: a frame may take the device away, which clears every stream.
    Bytes s = std::move(mStreams[recipient]);
    // Each recipient has its own stream, so frames to two recipients may be interleaved report by
    // report.
    s.insert(s.end(), data, data + count);
    size_t pos = 0;
    while (!mAway && pos < s.size()) {
        const uint8_t first = s[pos];
        // Outside a frame, bytes are skipped one at a time until a header byte turns up, with or
        // without the FOTA flag.
        if (first != race::kHeaderByte && first != (race::kHeaderByte | race::kChannelFlagFota)) {
            ++pos;
            ++mNoiseBytes;
            continue;
        }
        // The length field ends at the fourth byte; with fewer, the rest of the frame is awaited.
        if (s.size() - pos < 4) break;
        // A length field of 3 makes a frame of 7 bytes.
        const size_t total = race::le16(&s[pos + 2]) + 4u;
        // An impossible size means the byte only looked like a header. Dropping just that byte
        // lets the search find a real frame that starts right behind it.
        if (total < kMinFrameSize || total > kMaxFrameSize) {
            ++pos;
            ++mNoiseBytes;
            continue;
        }
        if (s.size() - pos < total) break;
        const Bytes frame(s.begin() + static_cast<long>(pos),
                          s.begin() + static_cast<long>(pos + total));
        pos += total;
        handleFrameLocked(recipient, frame);
    }
    // Keeps an incomplete frame for the next report. If the device went away meanwhile,
    // goAwayLocked() has emptied the streams, and the old bytes must not come back.
    if (!mAway) mStreams[recipient].assign(s.begin() + static_cast<long>(pos), s.end());
}

void SimDevice::handleFrameLocked(uint8_t recipient, const Bytes& frame) {
    using namespace race;
    // Takes one whole frame: it is counted and recorded, then the unplug fault is tested, then the
    // frame is routed and answered, and the other triggers come last. The caller guarantees a full
    // header, so bytes 0 to 5 can be read without a check.
    ++mFramesReceived;
    const SimRequest request{frame[0], frame[1], le16(&frame[4]),
                             Bytes(frame.begin() + kHeaderSize, frame.end())};

    const bool keep = keepsFramesLocked();
    SimFrame rec;
    rec.timeMs = nowMs();
    rec.recipient = recipient;
    // The copies of the bytes are made only if frames are kept; the record itself is handed over
    // in both cases.
    if (keep) {
        rec.raw.reserve(frame.size() + 1);
        rec.raw.push_back(recipient);
        rec.raw.insert(rec.raw.end(), frame.begin(), frame.end());
    }
    bool reachable = false;
    SimPart* part = partForLocked(recipient, reachable);
    rec.role = part ? part->role : SimRole::Agent;

    // A relay frame carries a whole frame for the partner after the destination.
    const bool relayed = request.type == kTypeCommand && request.id == kIdRelay;
    std::optional<SimRequest> inner;
    if (relayed) {
        const ByteReader in(request.payload);
        rec.relayed = true;
        rec.role = SimRole::Partner;
        // A relay frame too short for its destination is recorded with zeros.
        rec.relayDstType = in.u8(0).value_or(0);
        rec.relayDstId = in.u8(1).value_or(0);
        const Bytes f = in.tail(2);
        // The inner frame has to fill the payload exactly: 10 bytes need a length field of 6.
        // Otherwise inner stays empty, and the relay is refused further down.
        if (f.size() >= kHeaderSize && le16(&f[2]) + 4u == f.size()) {
            inner = SimRequest{f[0], f[1], le16(&f[4]), Bytes(f.begin() + kHeaderSize, f.end())};
        }
    }
    // The record shows the command the partner is meant to get, not the relay around it.
    const SimRequest& shown = inner ? *inner : request;
    rec.header = shown.header;
    rec.raceType = shown.type;
    rec.cmdId = shown.id;
    if (keep) rec.payload = shown.payload;
    // Read out before the record is moved away on the next lines; rec must not be used after that.
    const uint16_t cmdId = rec.cmdId;
    const uint8_t relayDstType = rec.relayDstType;
    const uint8_t relayDstId = rec.relayDstId;
    recordFrameLocked(std::move(rec));
    // The frame that triggers the unplugging is recorded but not answered. Going on would queue an
    // answer on a device that has just been cleared.
    if (afterFrameLocked()) return;

    if (!part) {
        logLocked("nothing answers recipient " + hexPrefixedByte(recipient) + " on this model");
    } else if (!reachable) {
        // The dongle has no link to the device behind it: the frame goes nowhere.
    } else if (request.type != kTypeCommand) {
        // The library's reply to a cancel request sent from here is expected, so it passes without
        // a log line.
        const bool stopAnswer = request.id == kIdCancel &&
                                (request.type == kTypeResponse || request.type == kTypeIndication);
        if (!stopAnswer) logLocked("ignores a frame of RACE type " + hexPrefixedByte(request.type));
    } else if (relayed) {
        // Only the agent can relay; a relay sent to the dongle itself finds no partner.
        SimPart* partner = part == mAgent.get() ? mPartner.get() : nullptr;
        bool listed = false;
        // The list is flat, a type followed by its id: 5, 6, 7, 8 stands for the destinations 5/6
        // and 7/8. An odd last byte is ignored.
        for (size_t i = 0; i + 1 < mConfig.destinations.size(); i += 2) {
            listed |= mConfig.destinations[i] == relayDstType &&
                      mConfig.destinations[i + 1] == relayDstId;
        }
        if (!partner) {
            logLocked("the " + partName(*part) + " has no partner to relay to");
        } else if (!inner) {
            logLocked("ignores a relay frame whose inner frame is malformed");
        } else if (!listed) {
            logLocked("ignores a relay frame to destination " + hexPrefixedByte(relayDstType) +
                      "/" + hexPrefixedByte(relayDstId) + ", which it did not list");
        } else {
            // The partner runs without a partner of its own, so a relayed request for its partner
            // cannot lead back to the agent.
            SimHandlerContext ctx{mConfig, nullptr, mConfig.mmiState, mcuStateLocked()};
            const SimHandled handled = SimCommandHandler::handle(*partner, *inner, ctx);
            // The start of the relay answer: header, type, two length bytes, id and destination.
            // The length stays zero until emitAnswerLocked() has put the inner answer behind it.
            Bytes prefix{request.header, kTypeIndication, 0, 0};
            putLe16(prefix, kIdRelay);
            prefix.push_back(relayDstType);
            prefix.push_back(relayDstId);
            handleResultLocked(*partner, recipient, handled, inner->id, &prefix);
        }
    } else {
        SimPart* partner = part == mAgent.get() ? mPartner.get() : nullptr;
        // While the link is down, the dongle answers for the missing device instead of staying
        // silent.
        const uint8_t mmi =
            part == mDongle.get() && !mRemoteUp ? kMmiStateRemoteDown : mConfig.mmiState;
        SimHandlerContext ctx{mConfig, partner, mmi, mcuStateLocked()};
        const SimHandled handled = SimCommandHandler::handle(*part, request, ctx);
        handleResultLocked(*part, recipient, handled, request.id, nullptr);
    }

    // Comes after the answer has been queued, so the library reads that first. mCancelFired is
    // shared with the trigger below, so at most one cancel request goes out.
    if (!mCancelFired && mFaults.cancelAfterFrames != 0 &&
        mFramesReceived >= mFaults.cancelAfterFrames) {
        mCancelFired = true;
        queueCancelRequestLocked(mFaults.cancelReason);
    }
    // cmdId is that of the inner frame for a relay, so programs sent to the partner count as well.
    if (part && reachable && cmdId == kIdPageProgram) {
        ++mProgramsReceived;
        if (!mCancelFired && mFaults.cancelAfterPrograms != 0 &&
            mProgramsReceived >= mFaults.cancelAfterPrograms) {
            mCancelFired = true;
            queueCancelRequestLocked(mFaults.cancelReason);
        }
    }
    notifyTriggerLocked();
}

void SimDevice::handleResultLocked(SimPart& part, uint8_t recipient, const SimHandled& handled,
                                   uint16_t cmdId, const Bytes* relayPrefix) {
    if (!handled.note.empty()) {
        logLocked("the " + partName(part) + " " + handled.note);
    }
    // A new MCU update starts its list of states over; each state query moves it one further.
    if (handled.mcuCommit) mMcuIndex = 0;
    if (handled.mcuStateQuery) ++mMcuIndex;
    // An erase, program or state write whose store cannot be written fails, as on a device
    // whose flash fails; so does every later one until a save succeeds again.
    const bool stored =
        !(handled.flashChanged || handled.stateChanged) || storeChangedLocked(handled.stateChanged);
    // A state write is saved at once, a flash change at the next due save, so a flash command
    // fails only if the latest save did. The status can be replaced only if the answer has one;
    // otherwise it goes out unchanged.
    if (handled.answer && !stored && handled.hasStatus &&
        handled.answer->size() > race::kStatusIndex) {
        SimHandled failed = handled;
        (*failed.answer)[race::kStatusIndex] = kStoreFailedStatus;
        emitAnswerLocked(recipient, failed, cmdId, relayPrefix);
    } else if (handled.answer) {
        emitAnswerLocked(recipient, handled, cmdId, relayPrefix);
    }
    if (handled.commit || handled.dualCommit) {
        const bool partner = part.role == SimRole::Partner;
        Action action = Action::None;
        // The partner reboots on its own behind the agent; the link stays up.
        if (!partner) action = mDongle ? Action::RebootRemote : Action::RebootDevice;
        // An agent commit passes true and false, a dual commit true and true, a partner's own
        // commit false and true. Queued after the answer, it takes effect once that has been read
        // or lost.
        queueActionLocked(action, !partner, partner || handled.dualCommit);
    }
}

void SimDevice::handleFactoryResetLocked() {
    ++mFramesReceived;
    SimFrame rec;
    rec.timeMs = nowMs();
    rec.factoryReset = true;
    // With a dongle present, the frame is recorded as meant for it.
    rec.role = mDongle ? SimRole::Dongle : SimRole::Agent;
    rec.cmdId = race::kIdFactoryReset;
    rec.raw.assign(std::begin(race::kFactoryResetFrame), std::end(race::kFactoryResetFrame));
    recordFrameLocked(std::move(rec));
    if (afterFrameLocked()) return;

    ++mFactoryResets;
    // Counted before the faults are matched, because they number the answers from 1. No action is
    // queued: the reset is counted and answered, and the parts stay as they are.
    ++mAnswersSent;
    ++mAnswersById[race::kIdFactoryReset];
    if (matchesLocked(mFaults.dropAnswers, race::kIdFactoryReset, false)) {
        logLocked("drops the answer to " + simFormat("0x%04X", race::kIdFactoryReset));
    } else {
        // The fixed answer report goes out as it is: no noise, no splitting.
        Outgoing o;
        o.dueMs = msFromNow(mConfig.answerDelayMs);
        o.hasReport = true;
        std::copy(std::begin(race::kFactoryResetAnswerReport),
                  std::end(race::kFactoryResetAnswerReport), o.report.begin());
        if (matchesLocked(mFaults.garbleAnswers, race::kIdFactoryReset, false)) {
            // Inverts only the two code bytes (0x12 becomes 0xED), leaving the rest of the report
            // as it should be.
            o.report[race::kFactoryResetCodeOffset] ^= 0xFF;
            o.report[race::kFactoryResetCodeOffset + 1] ^= 0xFF;
        }
        mOutgoing.push_back(o);
    }
    notifyTriggerLocked();
}

// Returns true when the device has just been unplugged; the caller then has to stop handling the
// frame.
bool SimDevice::afterFrameLocked() {
    // A setting of 0 turns the fault off, and it fires once in the life of the device, not again
    // after a replug.
    if (mUnplugFired || mFaults.unplugAfterFrames == 0 ||
        mFramesReceived < mFaults.unplugAfterFrames) {
        return false;
    }
    mUnplugFired = true;
    logLocked("unplugged after frame " + std::to_string(mFramesReceived));
    // A replug time of 0 or less leaves the device unplugged for good.
    goAwayLocked(mFaults.replugAfterMs > 0 ? mFaults.replugAfterMs : -1);
    return true;
}

void SimDevice::notifyTriggerLocked() {
    if (!mFaults.notifyMmiState || mNotifyFired || mFramesReceived < mFaults.notifyAfterFrames) {
        return;
    }
    // Spent even if the notification is then withheld because the remote link is down.
    mNotifyFired = true;
    queueMmiNotificationLocked(*mFaults.notifyMmiState);
}

// ---- frames out ----------------------------------------------------------------------------

void SimDevice::emitAnswerLocked(uint8_t recipient, const SimHandled& handled, uint16_t cmdId,
                                 const Bytes* relayPrefix) {
    const bool relayed = relayPrefix != nullptr;
    // Counters rise before the faults are matched, so the first answer has index 1. A relayed
    // answer counts under its own id and under the relay id, and a dropped one counts too.
    ++mAnswersSent;
    ++mAnswersById[cmdId];
    if (relayed) ++mAnswersById[race::kIdRelay];

    // The faults work on a copy, in a fixed order, and before the relay frame is put around it. A
    // damaged inner answer therefore travels in an intact outer frame.
    Bytes f = *handled.answer;
    if (handled.hasStatus && f.size() > race::kStatusIndex) {
        if (matchesLocked(mFaults.wrongStatusAnswers, cmdId, relayed)) {
            f[race::kStatusIndex] = mFaults.wrongStatusValue;
        }
        // Applied after the wrong status, so with both faults the answer carries the wrong value
        // plus the busy bit.
        if (matchesLocked(mFaults.busyAnswers, cmdId, relayed)) {
            f[race::kStatusIndex] |= race::kStatusBusyBit;
        }
    }
    if (matchesLocked(mFaults.shortAnswers, cmdId, relayed) && f.size() > race::kHeaderSize) {
        // Cuts into the payload only. A 10-byte frame with 6 bytes to cut loses 4 and ends as a
        // bare header. The length field is corrected, so the library sees a complete but short
        // answer.
        const size_t cut = std::min<size_t>(mFaults.shortBytes, f.size() - race::kHeaderSize);
        f.resize(f.size() - cut);
        setLengthField(f);
    }
    if (matchesLocked(mFaults.garbleAnswers, cmdId, relayed)) {
        // Starts at the id: header byte, type and length stay right, so the frame is still
        // recognised as one but answers nothing that was asked.
        for (size_t i = 4; i < f.size(); ++i) f[i] ^= 0xFF;
    }
    // Counts from the end, 1 being the last byte. In a 10-byte frame 4 is the furthest that
    // passes, which is the first byte of the payload.
    if (matchesLocked(mFaults.flipAnswers, cmdId, relayed) &&
        mFaults.flipByteFromEnd + race::kHeaderSize <= f.size()) {
        f[f.size() - mFaults.flipByteFromEnd] ^= mFaults.flipMask;
    }
    if (relayed) {
        Bytes wrapped = *relayPrefix;
        wrapped.insert(wrapped.end(), f.begin(), f.end());
        setLengthField(wrapped);
        f = std::move(wrapped);
    }
    // Tested last and after counting, so a dropped answer uses up its number like a sent one.
    if (matchesLocked(mFaults.dropAnswers, cmdId, relayed)) {
        logLocked("drops the answer to " + simFormat("0x%04X", cmdId));
        return;
    }
    queueFrameLocked(recipient, f);
}

// Tells whether one of the entries picks the answer being sent. Call it after the counters were
// raised. An entry for the relay id picks relayed answers whatever command they carry: with nth 2,
// the second relayed answer is hit.
bool SimDevice::matchesLocked(const SimAnswerMatches& matches, uint16_t cmdId, bool relayed) const {
    for (const SimAnswerMatch& m : matches) {
        uint64_t index = mAnswersSent;
        if (!m.anyCommand) {
            uint16_t id;
            if (m.cmdId == cmdId) {
                id = cmdId;
            } else if (relayed && m.cmdId == race::kIdRelay) {
                id = race::kIdRelay;
            } else {
                continue;
            }
            const auto it = mAnswersById.find(id);
            index = it == mAnswersById.end() ? 0 : it->second;
        }
        // An nth of 0 picks each answer to the command.
        if (m.nth == 0 || m.nth == index) return true;
    }
    return false;
}

void SimDevice::queueFrameLocked(uint8_t recipient, const Bytes& frame) {
    Bytes stream;
    // The noise goes in front of the frame and repeats the pattern: 7 bytes are AA 55 FF 00 3C AA
    // 55.
    for (uint32_t i = 0; i < mFaults.noiseBytes; ++i) {
        stream.push_back(kNoisePattern[i % sizeof kNoisePattern]);
    }
    stream.insert(stream.end(), frame.begin(), frame.end());
    // The queue is read in order, so a later item never overtakes an earlier one.
    const int64_t due = msFromNow(mConfig.answerDelayMs);
    // At least 1, or the loop below would not advance; at most what one report can hold. Ten bytes
    // with a split of 4 go out as 4, 4 and 2.
    const size_t split = std::clamp<size_t>(mFaults.splitBytes, 1, race::kInputReportMaxData);
    for (size_t pos = 0; pos < stream.size(); pos += split) {
        const size_t n = std::min(split, stream.size() - pos);
        Outgoing o;
        o.dueMs = due;
        o.hasReport = true;
        o.recipient = recipient;
        // Report id, data length and recipient come first, then the data, the same layout as in
        // output reports.
        o.report[0] = race::kInputReportId;
        o.report[1] = static_cast<uint8_t>(n);
        o.report[2] = recipient;
        std::copy_n(stream.begin() + static_cast<long>(pos), n, o.report.begin() + 3);
        mOutgoing.push_back(o);
    }
}

void SimDevice::queueActionLocked(Action action, bool commitAgent, bool commitPartner) {
    Outgoing o;
    // The same delay as the answer; the order in the queue, not the time, puts the action behind
    // it.
    o.dueMs = msFromNow(mConfig.answerDelayMs);  // with the answer it follows
    o.action = action;
    o.commitAgent = commitAgent;
    o.commitPartner = commitPartner;
    mOutgoing.push_back(o);
}

void SimDevice::queueMmiNotificationLocked(uint8_t state) {
    // Withholds the notification rather than postponing it until the link is up.
    if (mDongle && !mRemoteUp) return;  // the device that would send it is away
    Bytes f{race::kHeaderByte, race::kTypeNotification, 0, 0};
    race::putLe16(f, race::kIdGetMmiState);
    f.push_back(state);
    // Id and state make 3 bytes, so the field reads 03 00.
    setLengthField(f);
    queueFrameLocked(mainRecipient(), f);
}

void SimDevice::queueCancelRequestLocked(uint8_t reason) {
    if (mDongle && !mRemoteUp) return;
    // Here the device sends a command itself. The library's reply comes back as a response or
    // indication with the cancel id, which handleFrameLocked() accepts silently.
    Bytes f{race::kHeaderByte, race::kTypeCommand, 0, 0};
    race::putLe16(f, race::kIdCancel);
    f.insert(f.end(), {0x00, 0x00, reason});
    setLengthField(f);
    logLocked("asks to cancel the update, reason " + std::to_string(reason));
    queueFrameLocked(mainRecipient(), f);
}

// ---- helpers -------------------------------------------------------------------------------

SimPart* SimDevice::partForLocked(uint8_t recipient, bool& reachable) const {
    reachable = true;
    // The local recipient is whatever is plugged into the host: the dongle if there is one, else
    // the headset.
    if (recipient == race::kRecipientLocal) return mDongle ? mDongle.get() : mAgent.get();
    if (recipient == race::kRecipientDongle && mDongle) {
        // The agent is returned even while the link is down, so the frame can be recorded under
        // its role; the caller must test reachable before letting it answer.
        reachable = mRemoteUp;
        return mAgent.get();
    }
    return nullptr;
}

SimPart* SimDevice::partLocked(SimRole role) const {
    switch (role) {
        case SimRole::Agent:
            return mAgent.get();
        case SimRole::Partner:
            return mPartner.get();
        case SimRole::Dongle:
            return mDongle.get();
    }
    return nullptr;
}

// The recipient under which the agent is reached, used for frames the device sends unasked.
uint8_t SimDevice::mainRecipient() const {
    return mDongle ? race::kRecipientDongle : race::kRecipientLocal;
}

uint8_t SimDevice::mcuStateLocked() const {
    // Tested first, as size() - 1 would wrap on an empty list.
    if (mConfig.mcuStates.empty()) return 0;
    // The last state repeats once the list is used up: with 1, 2, 3 the fifth query still gets 3.
    return mConfig.mcuStates[std::min(mMcuIndex, mConfig.mcuStates.size() - 1)];
}

std::string SimDevice::partName(const SimPart& part) const {
    // Agent and partner are told apart only on models that have both.
    if (part.role == SimRole::Agent && !mPartner) return "headset";
    return simRoleName(part.role);
}

std::string SimDevice::hexPrefixedByte(uint8_t b) { return simFormat("0x%02X", b); }

void SimDevice::logLocked(const std::string& message) const {
    // Collects the line instead of writing it, so no log output happens here while the device's
    // mutex is held.
    mPendingLogs.push_back(mPath + ": " + message);
}
