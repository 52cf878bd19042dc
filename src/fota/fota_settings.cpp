#include "fota/fota_settings.h"

#include "race/base_race_packet.h"
#include "race/race_context.h"
#include "task/device_facts.h"

namespace {

// What the commands take from the update settings and the relay destination of the device
// facts, read when they ask (race/race_context.h).
class SettingsRaceContext : public RaceContext {
  public:
    explicit SettingsRaceContext(std::shared_ptr<const DeviceFacts> facts)
        : mFacts(std::move(facts)) {}
    uint32_t recipientMode() const override {
        return static_cast<uint32_t>(fotaSettings().recipientMode.load());
    }
    uint8_t relayDstType() const override { return mFacts ? mFacts->relayDstType.load() : 0; }
    uint8_t relayDstId() const override { return mFacts ? mFacts->relayDstId.load() : 0; }
    uint32_t pageSize() const override { return fotaSettings().pageSize.load(); }
    int32_t dfuMode() const override { return fotaSettings().dfuMode.load(); }
    uint8_t storageType(uint8_t role) const override {
        const FotaSettings& fs = fotaSettings();
        return role != 0 ? fs.partnerStorageType.load() : fs.agentStorageType.load();
    }
    uint32_t batteryThreshold() const override { return fotaSettings().batteryLevelThrd.load(); }
    uint64_t imageSize(uint8_t role) const override {
        const FotaSettings& fs = fotaSettings();
        // The size taken when the image was opened: the fit check reads no byte of the file.
        const ImagePtr image = (role != 0 ? fs.partnerImage : fs.agentImage).get();
        return image ? image->fileSize() : 0;
    }
    void onPartitionsInquired(const PartitionInfo& agent,
                              const PartitionInfo* partner) const override {
        FotaSettings& fs = fotaSettings();
        fs.agentPartitionAddress.store(agent.address);
        fs.agentPartitionLength.store(agent.length);
        fs.agentStorageType.store(agent.storageType);
        if (!partner) return;
        fs.partnerStorageType.store(partner->storageType);
        fs.partnerPartitionAddress.store(partner->address);
        fs.partnerPartitionLength.store(partner->length);
    }
    bool adaptivePacing() const override { return fotaSettings().dfuMode.load() == 0; }
    // A busy device is served in the background mode until an answer says it is no longer busy.
    void onPacingHint(const BaseRacePacket& cmd, bool busy) const override {
        FotaSettings& fs = fotaSettings();
        if (busy) {
            if (fs.effectiveDfuMode.load() != 2) {
                cmd.log("device is busy, switch to background mode");
                fs.effectiveDfuMode.store(2);
            }
        } else if (fs.effectiveDfuMode.load() == 2) {
            cmd.log("device is not busy, switch to active mode");
            fs.effectiveDfuMode.store(1);
        }
    }

  private:
    std::shared_ptr<const DeviceFacts> mFacts;  // null: no relay destination
};

}  // namespace

std::unique_ptr<const RaceContext> makeSettingsRaceContext(
    std::shared_ptr<const DeviceFacts> facts) {
    return std::make_unique<SettingsRaceContext>(std::move(facts));
}

namespace {
struct LockedDfuSettings {
    std::mutex mutex;
    DfuSettings settings;
};
LockedDfuSettings& lockedDfuSettings() {
    static LockedDfuSettings record;
    return record;
}
}  // namespace

DfuSettings dfuSettings() {
    LockedDfuSettings& record = lockedDfuSettings();
    std::lock_guard<std::mutex> lock(record.mutex);
    return record.settings;
}

void editDfuSettings(const std::function<void(DfuSettings&)>& edit) {
    LockedDfuSettings& record = lockedDfuSettings();
    std::lock_guard<std::mutex> lock(record.mutex);
    edit(record.settings);
}

FotaSettings& fotaSettings() {
    // Never freed, like the settings: detached library threads may still use both at exit. Held
    // here too, so that it stays reachable once the SDK object has installed its own.
    static const RaceContext* const withoutFacts = new SettingsRaceContext(nullptr);
    static FotaSettings* settings = [] {
        race::installContext(withoutFacts);
        return new FotaSettings();
    }();
    return *settings;
}

void closeImageFiles() {
    FotaSettings& fs = fotaSettings();
    for (const ImagePtr& image : {fs.agentImage.get(), fs.partnerImage.get()})
        if (image) image->close();
}

namespace {
// The commands read the settings from the start, whether or not anything has touched them yet.
const bool kRaceContextInstalled = (fotaSettings(), true);
}  // namespace
