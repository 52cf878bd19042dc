// The simulated device's own API, for the tests and for the knobs of its users: presence and
// the remote link, faults, the record of frames, flash and update state, notifications it sends
// of its own accord, counters. The HID side and the device model are in sim_device.cpp.
#include "sim/sim_device.h"
#include "sim/sim_device_guard.h"

// Lets tests steer and inspect the simulated device without going through its reports. Each
// SimDevice method here takes a Guard before touching the shared members, except
// recordFrameLocked, which like the other helpers ending in Locked relies on its caller's. Reads
// of presence, the remote link, FOTA state, version, the outgoing queue and the reboot count run
// refreshLocked before they look, while the other counters are returned as they stand. Calls
// naming a role the device has no part for change nothing and return a fallback value.
bool SimDevice::present() {
    Guard guard(*this);
    refreshLocked();
    return !mAway;
}

uint64_t SimDevice::presenceGeneration() {
    Guard guard(*this);
    refreshLocked();
    return mGeneration;
}

void SimDevice::unplug(double replugAfterMs) {
    Guard guard(*this);
    logLocked("unplugged");
    // Zero and negative delays both become -1, the value replug() also leaves in mBackAtMs.
    goAwayLocked(replugAfterMs > 0 ? replugAfterMs : -1);
}

void SimDevice::replug() {
    Guard guard(*this);
    // A device that is present is left alone: no state changes and nothing is logged.
    if (!mAway) return;
    mAway = false;
    mBackAtMs = -1;
    logLocked("plugged in again");
}

void SimDevice::setRemoteLink(bool up) {
    Guard guard(*this);
    if (!mDongle) return;
    mRemoteUp = up;
    // Reset in both directions, so an explicit setting replaces whatever return time was stored
    // here.
    mRemoteBackAtMs = -1;
    if (!up) dropRemoteTrafficLocked();
}

bool SimDevice::remoteLinkUp() {
    Guard guard(*this);
    refreshLocked();
    return mRemoteUp;
}

SimFaults SimDevice::faults() const {
    Guard guard(*this);
    return mFaults;
}

// Replaces the whole set. To change one switch, start from faults(), or the others fall back to
// what the argument holds.
void SimDevice::setFaults(const SimFaults& faults) {
    Guard guard(*this);
    mFaults = faults;
}

void SimDevice::recordFrameLocked(SimFrame&& rec) {
    // Counted before the record limit is looked at, so the counts also cover frames that were
    // never kept or have been pushed out.
    ++mFrameCounts[{rec.cmdId, rec.role}];
    // The observer gets a copy that is queued, not called from here. The copy has to be made
    // before rec is moved into mFrames below.
    if (mObserver) mPendingObserved.push_back(rec);
    if (mRecordLimit == 0) return;
    mFrames.push_back(std::move(rec));
    while (mFrames.size() > mRecordLimit) mFrames.pop_front();
}

void SimDevice::recordFrames(size_t maxFrames) {
    Guard guard(*this);
    // A lower limit takes effect at once and drops the oldest: with 5 frames kept and a limit of
    // 2, the first 3 go. The counts stay.
    mRecordLimit = maxFrames;
    while (mFrames.size() > mRecordLimit) mFrames.pop_front();
}

std::vector<SimFrame> SimDevice::frames() const {
    Guard guard(*this);
    return std::vector<SimFrame>(mFrames.begin(), mFrames.end());
}

void SimDevice::clearFrames() {
    Guard guard(*this);
    mFrames.clear();
    mFrameCounts.clear();
}

size_t SimDevice::countFrames(uint16_t cmdId) const {
    Guard guard(*this);
    size_t count = 0;
    // The map is keyed by command id and role, so the total for a command is the sum over its
    // roles.
    for (const auto& [key, n] : mFrameCounts) {
        if (key.first == cmdId) count += n;
    }
    return count;
}

size_t SimDevice::countFrames(uint16_t cmdId, SimRole role) const {
    Guard guard(*this);
    const auto it = mFrameCounts.find({cmdId, role});
    return it == mFrameCounts.end() ? 0 : it->second;
}

void SimDevice::setFrameObserver(SimFrameObserver observer) {
    Guard guard(*this);
    mObserver = std::move(observer);
}

std::vector<uint8_t> SimDevice::readFlash(SimRole role, uint32_t address, uint32_t length) const {
    Guard guard(*this);
    SimPart* part = partLocked(role);
    if (!part) return {};
    SimFlash& flash = part->flashOf(part->partition.storageType);
    // A range that does not fit gives an empty result, never a shortened one.
    return flash.contains(address, length) ? flash.read(address, length) : Bytes{};
}

std::vector<uint8_t> SimDevice::readFlash(SimRole role, uint8_t storageType, uint32_t address,
                                          uint32_t length) const {
    Guard guard(*this);
    SimPart* part = partLocked(role);
    if (!part) return {};
    SimFlash& flash = part->flashOf(storageType);
    return flash.contains(address, length) ? flash.read(address, length) : Bytes{};
}

std::array<uint8_t, 32> SimDevice::flashSha256(SimRole role, uint32_t address,
                                               uint32_t length) const {
    Guard guard(*this);
    SimPart* part = partLocked(role);
    if (!part) return {};
    SimFlash& flash = part->flashOf(part->partition.storageType);
    // 32 zero bytes stand for a missing part or a range outside the flash.
    return flash.contains(address, length) ? flash.sha256(address, length)
                                           : std::array<uint8_t, 32>{};
}

bool SimDevice::isPageErased(SimRole role, uint32_t pageAddress) const {
    Guard guard(*this);
    SimPart* part = partLocked(role);
    return part && part->flashOf(part->partition.storageType).isPageErased(pageAddress);
}

void SimDevice::preloadFlash(SimRole role, uint32_t address, const std::vector<uint8_t>& bytes) {
    Guard guard(*this);
    SimPart* part = partLocked(role);
    if (!part) return;
    SimFlash& flash = part->flashOf(part->partition.storageType);
    // All or nothing: bytes that do not fit are not written in part, and the store is not told of
    // a change.
    if (flash.contains(address, static_cast<uint32_t>(bytes.size()))) {
        flash.preload(address, bytes.data(), bytes.size());
        storeChangedLocked(false);
    }
}

uint16_t SimDevice::fotaState(SimRole role) {
    Guard guard(*this);
    refreshLocked();
    SimPart* part = partLocked(role);
    // 0xFFFF is also the default state of a part, so this value alone does not show that the part
    // is missing.
    return part ? part->fotaState : 0xFFFF;
}

void SimDevice::setFotaState(SimRole role, uint16_t state) {
    Guard guard(*this);
    if (SimPart* part = partLocked(role)) {
        part->fotaState = state;
        storeChangedLocked(true);
    }
}

std::string SimDevice::version(SimRole role) {
    Guard guard(*this);
    refreshLocked();
    SimPart* part = partLocked(role);
    return part ? part->version : std::string();
}

SimPartition SimDevice::partition(SimRole role) const {
    Guard guard(*this);
    SimPart* part = partLocked(role);
    // For a missing part this is a default SimPartition, whose length is 0x00200000 and not 0.
    return part ? part->partition : SimPartition{};
}

void SimDevice::setBattery(SimRole role, uint8_t level) {
    Guard guard(*this);
    if (SimPart* part = partLocked(role)) part->battery = level;
}

void SimDevice::sendMmiNotification(uint8_t state) {
    Guard guard(*this);
    refreshLocked();
    // Checked after the refresh, so that mAway is current; while the device is away the
    // notification is discarded, not kept for later.
    if (!mAway) queueMmiNotificationLocked(state);
}

void SimDevice::sendCancelRequest(uint8_t reason) {
    Guard guard(*this);
    refreshLocked();
    if (!mAway) queueCancelRequestLocked(reason);
}

bool SimDevice::settled() {
    Guard guard(*this);
    refreshLocked();
    return mOutgoing.empty();
}

uint64_t SimDevice::reportsLost() const {
    Guard guard(*this);
    return mReportsLost;
}

uint32_t SimDevice::rebootCount() {
    Guard guard(*this);
    refreshLocked();
    return mRebootCount;
}

uint32_t SimDevice::factoryResetCount() const {
    Guard guard(*this);
    return mFactoryResets;
}

uint64_t SimDevice::noiseBytesReceived() const {
    Guard guard(*this);
    return mNoiseBytes;
}

uint64_t SimDevice::answersSent() const {
    Guard guard(*this);
    return mAnswersSent;
}

const char* simRoleName(SimRole role) {
    switch (role) {
        case SimRole::Agent:
            return "agent";
        case SimRole::Partner:
            return "partner";
        case SimRole::Dongle:
            return "dongle";
    }
    return "unknown";
}
