#include "sim/sim_store.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include "race/byte_reader.h"
#include "race/race_wire.h"
#include "sim/sim_host.h"
#include "sim/sim_store_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kMagic[8] = {'Z', 'S', 'I', 'M', 'S', 'T', 'O', 'R'};
constexpr uint16_t kFormatVersion = 2;
constexpr size_t kHeaderBytes = sizeof kMagic + 2 + 1 + 1 + 4;  // before the parts
constexpr size_t kPartLayoutBytes = 1 + 1 + 1 + 4 + 4;
constexpr size_t kCrcBytes = 4;
constexpr size_t kStateAt[2] = {1024, 2048};
constexpr size_t kStateMaxBytes = 1024;
constexpr size_t kStateHeadBytes = 4 + 2;  // CRC-32, length of what follows
constexpr uint64_t kSlotsAt = 4096;
constexpr size_t kSlotHeadBytes = 32;
constexpr uint64_t kSlotBytes = kSlotHeadBytes + kSimFlashPageSize;
constexpr uint8_t kSlotErased = 0x01;

uint64_t slotOffset(uint64_t pair, uint8_t slot) {
    return kSlotsAt + (2 * pair + slot) * kSlotBytes;
}

void putLe64(Bytes& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint64_t le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
void setLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// CRC-32 (the polynomial of zip and PNG), eight bytes per step: a save of a few MB stays well
// under the flush interval.
uint32_t crc32(const uint8_t* data, size_t size) {
    // Built once, on the first call; initialisation of a local static is thread-safe.
    static const auto tables = [] {
        std::array<std::array<uint32_t, 256>, 8> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        // t[k][i] is the contribution of byte i when k more bytes follow it, derived from t[k -
        // 1][i] by pushing one zero byte through. Row k - 1 must therefore be filled before row k.
        for (uint32_t i = 0; i < 256; ++i) {
            for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (; size >= 8; data += 8, size -= 8) {
        // The running CRC is folded into the first four bytes. They are assembled by shifts, so
        // the result does not depend on the byte order of the machine.
        const uint32_t lo =
            c ^ (static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                 static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24);
        // The first byte has seven bytes after it in this step and uses table 7; the last has none
        // and uses table 0.
        c = tables[7][lo & 0xFF] ^ tables[6][(lo >> 8) & 0xFF] ^ tables[5][(lo >> 16) & 0xFF] ^
            tables[4][lo >> 24] ^ tables[3][data[4]] ^ tables[2][data[5]] ^ tables[1][data[6]] ^
            tables[0][data[7]];
    }
    // The remaining 0 to 7 bytes, one at a time; the result equals a bytewise run over the whole
    // input.
    for (; size > 0; ++data, --size) c = tables[0][(c ^ *data) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// A model without a partner has no pair to speak of, so its agent is called the headset in error
// messages.
std::string partLabel(SimModel model, SimRole role) {
    return role == SimRole::Agent && !simModelHasPartner(model) ? "headset" : simRoleName(role);
}

std::string layoutText(const SimPartition& p) {
    return simFormat("partition 0x%08X:0x%08X storage %u id %u", p.address, p.length, p.storageType,
                     p.id);
}

// Sequential reads over ByteReader; a read past the end leaves ok() false.
class Cursor {
  public:
    explicit Cursor(const ByteReader& in) : mIn(in) {}
    bool ok() const { return mOk; }
    size_t at() const { return mAt; }
    size_t left() const { return mAt <= mIn.size() ? mIn.size() - mAt : 0; }

    uint8_t u8() { return take(mIn.u8(mAt), 1); }
    uint16_t le16() { return take(mIn.le16(mAt), 2); }
    uint32_t le32() { return take(mIn.le32(mAt), 4); }
    // The offset of count bytes that follow (skipped), or 0 with ok() false.
    size_t skip(size_t count) {
        // A failed skip does not move the cursor. The returned 0 is also a valid offset, so
        // callers must look at ok() before using it.
        if (!mIn.has(mAt, count)) {
            mOk = false;
            return 0;
        }
        const size_t start = mAt;
        mAt += count;
        return start;
    }

  private:
    template <class T>
    T take(const std::optional<T>& v, size_t n) {
        // A failed read yields zero and stays in place. mOk never turns true again, so a caller
        // can read several fields and check ok() once after them.
        if (!v) {
            mOk = false;
            return T{};
        }
        mAt += n;
        return *v;
    }

    // Held by reference: the reader must outlive the cursor.
    const ByteReader& mIn;
    size_t mAt = 0;
    bool mOk = true;
};

struct PageRef {
    uint8_t storageType;
    uint32_t address;
    size_t offset;  // of its bytes in the file; 0 for an erased page
};

// Holds what was read for one part until every check has passed.
struct PartRecord {
    uint16_t fotaState = 0;
    std::string version;
    std::vector<PageRef> pages;
};

// The state record of generation: a CRC-32, the length, the generation, per part its state and
// version.
Bytes stateRecord(uint64_t generation, const std::vector<const SimPart*>& parts) {
    Bytes out(kStateHeadBytes, 0);
    putLe64(out, generation);
    for (const SimPart* part : parts) {
        race::putLe16(out, part->fotaState);
        const size_t versionBytes = std::min<size_t>(part->version.size(), 0xFF);
        out.push_back(static_cast<uint8_t>(versionBytes));
        out.insert(out.end(), part->version.begin(),
                   part->version.begin() + static_cast<std::ptrdiff_t>(versionBytes));
    }
    const auto length = static_cast<uint16_t>(out.size() - kStateHeadBytes);
    out[4] = static_cast<uint8_t>(length);
    out[5] = static_cast<uint8_t>(length >> 8);
    setLe32(out.data(), crc32(out.data() + 4, out.size() - 4));
    return out;
}

// A page slot: its header and, unless erased, its bytes.
Bytes pageSlot(uint64_t generation, uint8_t part, uint8_t storageType, uint32_t address,
               const uint8_t* bytes) {
    Bytes out(kSlotHeadBytes + (bytes ? kSimFlashPageSize : 0), 0);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(generation >> (8 * i));
    out[12] = storageType;
    out[13] = bytes ? 0 : kSlotErased;
    out[14] = part;
    setLe32(out.data() + 16, address);
    if (bytes) {
        setLe32(out.data() + 20, crc32(bytes, kSimFlashPageSize));
        std::copy_n(bytes, kSimFlashPageSize, out.data() + kSlotHeadBytes);
    }
    setLe32(out.data(), crc32(out.data() + 4, kSlotHeadBytes - 4));
    return out;
}

// Reads the state records of bytes: the generation and the parts' states of the valid one of
// the highest generation; false when neither is valid.
bool readState(const Bytes& bytes, size_t partCount, uint64_t& generation, uint8_t& which,
               std::vector<PartRecord>& records) {
    bool found = false;
    for (uint8_t k = 0; k < 2; ++k) {
        const size_t at = kStateAt[k];
        if (bytes.size() < at + kStateHeadBytes) continue;
        const size_t length = race::le16(bytes.data() + at + 4);
        if (length > kStateMaxBytes - kStateHeadBytes ||
            bytes.size() < at + kStateHeadBytes + length)
            continue;
        if (crc32(bytes.data() + at + 4, 2 + length) != race::le32(bytes.data() + at)) continue;
        const ByteReader in(bytes.data() + at + kStateHeadBytes, length);
        Cursor c(in);
        const uint64_t low = c.le32();
        const uint64_t g = low | static_cast<uint64_t>(c.le32()) << 32;
        std::vector<PartRecord> parts(partCount);
        for (PartRecord& r : parts) {
            r.fotaState = c.le16();
            const uint8_t versionBytes = c.u8();
            const size_t versionAt = c.skip(versionBytes);
            if (!c.ok()) break;
            const uint8_t* v = bytes.data() + at + kStateHeadBytes + versionAt;
            r.version.assign(v, v + versionBytes);
        }
        if (!c.ok() || c.left() != 0) continue;
        if (found && g <= generation) continue;
        found = true;
        generation = g;
        which = k;
        records = std::move(parts);
    }
    return found;
}

// Checks bytes against the device (model, flash size, each part's role and partition) and reads
// every part's state and pages, and where they lie in the file.
bool parse(const Bytes& bytes, SimModel model, uint32_t flashSize,
           const std::vector<const SimPart*>& parts, std::vector<PartRecord>& records,
           SimStore::Layout& layout, std::string& error) {
    if (bytes.size() < sizeof kMagic ||
        !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
        error = "is not a simulated-device store";
        return false;
    }
    if (bytes.size() < kHeaderBytes) {
        error = "is damaged (cut short)";
        return false;
    }
    const uint16_t version = race::le16(bytes.data() + sizeof kMagic);
    if (version != kFormatVersion) {
        error = "has format version " + std::to_string(version) + "; this simulator reads " +
                std::to_string(kFormatVersion);
        return false;
    }
    const uint8_t partCount = bytes[sizeof kMagic + 3];
    const size_t headerBytes = kHeaderBytes + partCount * kPartLayoutBytes;
    if (bytes.size() < headerBytes + kCrcBytes) {
        error = "is damaged (cut short)";
        return false;
    }
    if (crc32(bytes.data(), headerBytes) != race::le32(bytes.data() + headerBytes)) {
        error = "is damaged (checksum mismatch)";
        return false;
    }
    const ByteReader in(bytes.data(), headerBytes);
    Cursor c(in);
    c.skip(sizeof kMagic + 2);
    const uint8_t storedModel = c.u8();
    c.u8();
    const uint32_t storedFlashSize = c.le32();
    if (storedModel != static_cast<uint8_t>(model)) {
        const std::string name = storedModel <= static_cast<uint8_t>(SimModel::DongleEarbuds)
                                     ? simModelName(static_cast<SimModel>(storedModel))
                                     : "unknown model " + std::to_string(storedModel);
        error = "was made by a sim:" + name + " device, not sim:" + simModelName(model);
        return false;
    }
    if (storedFlashSize != flashSize || partCount != parts.size()) {
        error = simFormat("was made with flash_size 0x%08X, this device has 0x%08X",
                          storedFlashSize, flashSize);
        return false;
    }
    for (size_t i = 0; i < parts.size(); ++i) {
        const SimPart& part = *parts[i];
        SimPartition stored;
        const uint8_t role = c.u8();
        stored.id = c.u8();
        stored.storageType = c.u8();
        stored.address = c.le32();
        stored.length = c.le32();
        if (role != static_cast<uint8_t>(part.role)) {
            error = "is damaged (part " + std::to_string(i) + " is not the " +
                    partLabel(model, part.role) + ")";
            return false;
        }
        const SimPartition& p = part.partition;
        if (stored.id != p.id || stored.storageType != p.storageType ||
            stored.address != p.address || stored.length != p.length) {
            error = "holds the " + partLabel(model, part.role) + "'s " + layoutText(stored) +
                    "; this device has " + layoutText(p);
            return false;
        }
    }
    if (!readState(bytes, parts.size(), layout.generation, layout.stateRecord, records)) {
        error = "is damaged (no valid state record)";
        return false;
    }

    const uint64_t slots =
        bytes.size() <= kSlotsAt ? 0 : (bytes.size() - kSlotsAt + kSlotBytes - 1) / kSlotBytes;
    layout.pairCount = (slots + 1) / 2;
    for (uint64_t pair = 0; pair < layout.pairCount; ++pair) {
        int chosen = -1;
        uint64_t chosenGeneration = 0;
        for (uint8_t k = 0; k < 2; ++k) {
            const uint64_t at = slotOffset(pair, k);
            if (bytes.size() < at + kSlotHeadBytes) continue;
            const uint8_t* head = bytes.data() + at;
            if (crc32(head + 4, kSlotHeadBytes - 4) != race::le32(head)) continue;  // never whole
            const uint64_t g = le64(head + 4);
            if (g > layout.generation) {
                layout.staleSlots.push_back(2 * pair + k);
                continue;
            }
            if (chosen >= 0 && g == chosenGeneration) {
                error = "is damaged (two slots of one generation)";
                return false;
            }
            if (chosen < 0 || g > chosenGeneration) {
                chosen = k;
                chosenGeneration = g;
            }
        }
        if (chosen < 0) {
            layout.freePairs.push_back(pair);
            continue;
        }
        const uint64_t at = slotOffset(pair, static_cast<uint8_t>(chosen));
        const uint8_t* head = bytes.data() + at;
        PageRef page{head[12], race::le32(head + 16), 0};
        const uint8_t part = head[14];
        if (part >= parts.size() || page.address % kSimFlashPageSize != 0 ||
            page.address >= flashSize || (head[13] & ~kSlotErased) != 0) {
            error = simFormat("is damaged (bad page 0x%08X)", page.address);
            return false;
        }
        if (!(head[13] & kSlotErased)) {
            if (bytes.size() < at + kSlotBytes) {
                error = "is damaged (cut short)";
                return false;
            }
            if (crc32(head + kSlotHeadBytes, kSimFlashPageSize) != race::le32(head + 20)) {
                error = "is damaged (checksum mismatch)";
                return false;
            }
            page.offset = static_cast<size_t>(at + kSlotHeadBytes);
        }
        if (!layout.pages
                 .emplace(std::make_tuple(part, page.storageType, page.address / kSimFlashPageSize),
                          SimStore::Layout::Pair{pair, static_cast<uint8_t>(chosen)})
                 .second) {
            error = simFormat("is damaged (page 0x%08X twice)", page.address);
            return false;
        }
        if (page.offset != 0) records[part].pages.push_back(page);
    }
    return true;
}

void apply(const Bytes& bytes, const std::vector<PartRecord>& records,
           const std::vector<SimPart*>& parts) {
    for (size_t i = 0; i < parts.size(); ++i) {
        SimPart& part = *parts[i];
        part.flash.clear();
        for (const PageRef& page : records[i].pages) {
            part.flashOf(page.storageType).loadPage(page.address, bytes.data() + page.offset);
        }
        part.fotaState = records[i].fotaState;
        part.version = records[i].version;
    }
}

std::vector<const SimPart*> constParts(const std::vector<SimPart*>& parts) {
    return std::vector<const SimPart*>(parts.begin(), parts.end());
}

std::mutex& claimMutex() {
    static auto* m = new std::mutex();  // never destroyed: devices may be released at exit
    return *m;
}
// Touch the set only while holding claimMutex().
std::set<std::string>& claimedPaths() {
    static auto* s = new std::set<std::string>();
    return *s;
}

}  // namespace

Bytes SimStore::encode(SimModel model, uint32_t flashSize,
                       const std::vector<const SimPart*>& parts) {
    Bytes out(std::begin(kMagic), std::end(kMagic));
    race::putLe16(out, kFormatVersion);
    out.push_back(static_cast<uint8_t>(model));
    out.push_back(static_cast<uint8_t>(parts.size()));
    race::putLe32(out, flashSize);
    for (const SimPart* part : parts) {
        out.push_back(static_cast<uint8_t>(part->role));
        out.push_back(part->partition.id);
        out.push_back(part->partition.storageType);
        race::putLe32(out, part->partition.address);
        race::putLe32(out, part->partition.length);
    }
    race::putLe32(out, crc32(out.data(), out.size()));
    out.resize(kStateAt[0], 0);
    const Bytes state = stateRecord(1, parts);
    out.insert(out.end(), state.begin(), state.end());
    out.resize(kSlotsAt, 0);
    // One slot per written page, its pair's other slot empty (zeros are no valid slot).
    bool first = true;
    for (size_t i = 0; i < parts.size(); ++i) {
        for (const auto& entry : parts[i]->flash) {
            entry.second.forEachWrittenPage([&](uint32_t address, const uint8_t* bytes) {
                if (!first) out.resize(out.size() + kSlotBytes, 0);
                first = false;
                const Bytes slot =
                    pageSlot(1, static_cast<uint8_t>(i), entry.first, address, bytes);
                out.insert(out.end(), slot.begin(), slot.end());
            });
        }
    }
    return out;
}

bool SimStore::decode(const Bytes& bytes, SimModel model, uint32_t flashSize,
                      const std::vector<SimPart*>& parts, std::string& error) {
    std::vector<PartRecord> records;
    Layout layout;
    if (!parse(bytes, model, flashSize, constParts(parts), records, layout, error)) return false;
    apply(bytes, records, parts);
    return true;
}

void SimStore::reseal(Bytes& bytes) {
    if (bytes.size() < kHeaderBytes) return;
    const size_t headerBytes = kHeaderBytes + bytes[sizeof kMagic + 3] * kPartLayoutBytes;
    if (bytes.size() < headerBytes + kCrcBytes) return;
    setLe32(bytes.data() + headerBytes, crc32(bytes.data(), headerBytes));
    for (const size_t at : kStateAt) {
        if (bytes.size() < at + kStateHeadBytes) continue;
        const size_t length = race::le16(bytes.data() + at + 4);
        if (bytes.size() < at + kStateHeadBytes + length) continue;
        setLe32(bytes.data() + at, crc32(bytes.data() + at + 4, 2 + length));
    }
    for (uint64_t at = kSlotsAt; at + kSlotHeadBytes <= bytes.size(); at += kSlotBytes) {
        uint8_t* head = bytes.data() + at;
        if (at + kSlotBytes <= bytes.size()) {
            setLe32(head + 20, crc32(head + kSlotHeadBytes, kSimFlashPageSize));
        }
        setLe32(head, crc32(head + 4, kSlotHeadBytes - 4));
    }
}

SimStore::Loaded SimStore::load(const std::string& path, SimModel model, uint32_t flashSize,
                                const std::vector<SimPart*>& parts, std::string& error) {
    const std::string named = "store file '" + path + "' ";
    Bytes bytes;
    std::string why;
    switch (readStoreFile(path, bytes, why, true)) {
        case StoreFileRead::Missing:
            return Loaded::Missing;
        case StoreFileRead::Refused:
            error = named + why;
            return Loaded::Refused;
        case StoreFileRead::Read:
            break;
    }
    std::string reason;
    if (!decode(bytes, model, flashSize, parts, reason)) {
        error = named + reason + "; remove it, or use the knobs it was made with";
        return Loaded::Refused;
    }
    return Loaded::Restored;
}

std::unique_ptr<SimStore> SimStore::open(const std::string& path, SimModel model,
                                         uint32_t flashSize, const std::vector<SimPart*>& parts,
                                         Loaded& loaded, std::string& error) {
    const std::string named = "store file '" + path + "' ";
    const std::string cannotWrite = "cannot write store file '" + path + "': ";
    Bytes bytes;
    std::string why;
    uint64_t made = 0;
    switch (readStoreFile(path, bytes, why, true)) {
        case StoreFileRead::Missing:
            loaded = Loaded::Missing;
            // Made whole at once, so that a store that cannot be written is refused now rather
            // than found out when the first update has been lost.
            bytes = encode(model, flashSize, constParts(parts));
            if (!replaceStoreFile(path, bytes, why)) {
                error = cannotWrite + why;
                return nullptr;
            }
            made = bytes.size();
            break;
        case StoreFileRead::Refused:
            loaded = Loaded::Refused;
            error = named + why;
            return nullptr;
        case StoreFileRead::Read:
            loaded = Loaded::Restored;
            break;
    }
    std::vector<PartRecord> records;
    Layout layout;
    std::string reason;
    if (!parse(bytes, model, flashSize, constParts(parts), records, layout, reason)) {
        loaded = Loaded::Refused;
        error = named + reason + "; remove it, or use the knobs it was made with";
        return nullptr;
    }
    auto writer = openStoreFileWriter(path, why);
    if (!writer) {
        loaded = Loaded::Refused;
        error = cannotWrite + why;
        return nullptr;
    }
    if (loaded == Loaded::Restored) apply(bytes, records, parts);
    // What the file holds is no change to save.
    for (SimPart* part : parts) {
        for (auto& entry : part->flash) entry.second.takeChanged();
    }
    std::unique_ptr<SimStore> store(new SimStore(path, std::move(writer), std::move(layout)));
    store->mBytesWritten = made;
    // The slots of a save cut short would pass for current once the generation reaches theirs.
    const Bytes cleared(kSlotHeadBytes, 0);
    for (const uint64_t slot : store->mLayout.staleSlots) {
        if (!store->write(kSlotsAt + slot * kSlotBytes, cleared, error)) {
            loaded = Loaded::Refused;
            return nullptr;
        }
    }
    store->mLayout.staleSlots.clear();
    return store;
}

bool SimStore::write(uint64_t offset, const Bytes& bytes, std::string& error) {
    std::string why;
    if (!mWriter->writeAt(offset, bytes.data(), bytes.size(), why)) {
        error = "cannot write store file '" + mPath + "': " + why;
        return false;
    }
    mBytesWritten += bytes.size();
    return true;
}

bool SimStore::save(const std::vector<SimPart*>& parts, std::string& error) {
    for (size_t i = 0; i < parts.size(); ++i) {
        for (auto& entry : parts[i]->flash) {
            for (const uint32_t page : entry.second.takeChanged()) {
                mPending.emplace(static_cast<uint8_t>(i), entry.first, page);
            }
        }
    }
    const uint64_t generation = mLayout.generation + 1;
    std::vector<std::pair<std::tuple<uint8_t, uint8_t, uint32_t>, Layout::Pair>> written;
    std::vector<uint64_t> taken;  // pairs taken for pages new to the file
    const auto undo = [&] {
        mLayout.freePairs.insert(mLayout.freePairs.end(), taken.rbegin(), taken.rend());
        return false;
    };
    for (const auto& key : mPending) {
        const SimPart& part = *parts[std::get<0>(key)];
        const uint8_t* bytes = part.flash.at(std::get<1>(key)).pageBytes(std::get<2>(key));
        const auto known = mLayout.pages.find(key);
        if (!bytes && known == mLayout.pages.end()) continue;  // erased, and never in the file
        Layout::Pair pair{0, 0};
        if (known != mLayout.pages.end()) {
            pair = {known->second.index, static_cast<uint8_t>(1 - known->second.current)};
        } else if (!mLayout.freePairs.empty()) {
            pair.index = mLayout.freePairs.back();
            mLayout.freePairs.pop_back();
            taken.push_back(pair.index);
        } else {
            pair.index = mLayout.pairCount++;
            taken.push_back(pair.index);
        }
        const Bytes slot = pageSlot(generation, std::get<0>(key), std::get<1>(key),
                                    std::get<2>(key) * kSimFlashPageSize, bytes);
        if (!write(slotOffset(pair.index, pair.current), slot, error)) return undo();
        written.emplace_back(key, pair);
    }
    std::string why;
    if (!mWriter->flush(why)) {
        error = "cannot write store file '" + mPath + "': " + why;
        return undo();
    }
    // Last: the state that makes the slots just written current.
    const uint8_t record = static_cast<uint8_t>(1 - mLayout.stateRecord);
    if (!write(kStateAt[record], stateRecord(generation, constParts(parts)), error)) return undo();
    mLayout.generation = generation;
    mLayout.stateRecord = record;
    for (const auto& w : written) mLayout.pages[w.first] = w.second;
    mPending.clear();
    return true;
}

std::unique_ptr<StoreFileLock> SimStore::lock(const std::string& path, std::string& error) {
    std::string why;
    auto held = lockStoreFile(path, why);
    if (!held) {
        error = why.rfind("is in use", 0) == 0 ? "store file '" + path + "' " + why
                                               : "cannot write store file '" + path + "': " + why;
    }
    return held;
}

bool SimStore::claim(const std::string& path) {
    std::lock_guard<std::mutex> lock(claimMutex());
    // insert reports false when the path is already in the set, which means another holder has it.
    // The key is the string as given, so release() needs the same spelling.
    return claimedPaths().insert(path).second;
}

void SimStore::release(const std::string& path) {
    std::lock_guard<std::mutex> lock(claimMutex());
    // Erasing a path that is not claimed does nothing.
    claimedPaths().erase(path);
}
