#include "sim/sim_store.h"

#include <array>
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
constexpr uint16_t kFormatVersion = 1;
constexpr size_t kHeaderBytes = sizeof kMagic + 2 + 1 + 1 + 4;
constexpr size_t kPageRecordBytes = 1 + 4 + kSimFlashPageSize;
constexpr size_t kCrcBytes = 4;

// CRC-32 (the polynomial of zip and PNG), eight bytes per step: a save of a few MB stays well
// under the flush interval.
uint32_t crc32(const uint8_t* data, size_t size) {
    static const auto tables = [] {
        std::array<std::array<uint32_t, 256>, 8> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i) {
            for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (; size >= 8; data += 8, size -= 8) {
        const uint32_t lo =
            c ^ (static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                 static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24);
        c = tables[7][lo & 0xFF] ^ tables[6][(lo >> 8) & 0xFF] ^ tables[5][(lo >> 16) & 0xFF] ^
            tables[4][lo >> 24] ^ tables[3][data[4]] ^ tables[2][data[5]] ^ tables[1][data[6]] ^
            tables[0][data[7]];
    }
    for (; size > 0; ++data, --size) c = tables[0][(c ^ *data) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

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
        if (!v) {
            mOk = false;
            return T{};
        }
        mAt += n;
        return *v;
    }

    const ByteReader& mIn;
    size_t mAt = 0;
    bool mOk = true;
};

struct PageRef {
    uint8_t storageType;
    uint32_t address;
    size_t offset;  // of its bytes in the file
};

struct PartRecord {
    uint16_t fotaState = 0;
    std::string version;
    std::vector<PageRef> pages;
};

std::mutex& claimMutex() {
    static auto* m = new std::mutex();  // never destroyed: devices may be released at exit
    return *m;
}
std::set<std::string>& claimedPaths() {
    static auto* s = new std::set<std::string>();
    return *s;
}

}  // namespace

Bytes SimStore::encode(SimModel model, uint32_t flashSize,
                       const std::vector<const SimPart*>& parts) {
    size_t pages = 0;
    for (const SimPart* part : parts) {
        for (const auto& entry : part->flash) pages += entry.second.pageCount();
    }
    Bytes out(std::begin(kMagic), std::end(kMagic));
    out.reserve(kHeaderBytes + parts.size() * 280 + pages * kPageRecordBytes + kCrcBytes);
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
        race::putLe16(out, part->fotaState);
        const size_t versionBytes = std::min<size_t>(part->version.size(), 0xFF);
        out.push_back(static_cast<uint8_t>(versionBytes));
        out.insert(out.end(), part->version.begin(),
                   part->version.begin() + static_cast<std::ptrdiff_t>(versionBytes));
        const size_t countAt = out.size();
        race::putLe32(out, 0);
        uint32_t count = 0;
        for (const auto& entry : part->flash) {
            entry.second.forEachWrittenPage([&](uint32_t address, const uint8_t* bytes) {
                out.push_back(entry.first);
                race::putLe32(out, address);
                out.insert(out.end(), bytes, bytes + kSimFlashPageSize);
                ++count;
            });
        }
        for (int i = 0; i < 4; ++i) out[countAt + i] = static_cast<uint8_t>(count >> (8 * i));
    }
    race::putLe32(out, crc32(out.data(), out.size()));
    return out;
}

bool SimStore::decode(const Bytes& bytes, SimModel model, uint32_t flashSize,
                      const std::vector<SimPart*>& parts, std::string& error) {
    if (bytes.size() < sizeof kMagic ||
        !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin())) {
        error = "is not a simulated-device store";
        return false;
    }
    if (bytes.size() < kHeaderBytes + kCrcBytes) {
        error = "is damaged (cut short)";
        return false;
    }
    const size_t body = bytes.size() - kCrcBytes;
    if (crc32(bytes.data(), body) != race::le32(bytes.data() + body)) {
        error = "is damaged (checksum mismatch)";
        return false;
    }
    const ByteReader in(bytes.data(), body);
    Cursor c(in);
    c.skip(sizeof kMagic);
    const uint16_t version = c.le16();
    if (version != kFormatVersion) {
        error = "has format version " + std::to_string(version) + "; this simulator reads " +
                std::to_string(kFormatVersion);
        return false;
    }
    const uint8_t storedModel = c.u8();
    const uint8_t partCount = c.u8();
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

    std::vector<PartRecord> records(parts.size());
    bool whole = true;  // every record the counts announce is there
    for (size_t i = 0; whole && i < parts.size(); ++i) {
        const SimPart& part = *parts[i];
        SimPartition stored;
        const uint8_t role = c.u8();
        stored.id = c.u8();
        stored.storageType = c.u8();
        stored.address = c.le32();
        stored.length = c.le32();
        records[i].fotaState = c.le16();
        const uint8_t versionBytes = c.u8();
        const size_t versionAt = c.skip(versionBytes);
        const uint32_t pageCount = c.le32();
        whole = c.ok() && pageCount <= c.left() / kPageRecordBytes;
        if (!whole) break;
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
        records[i].version.assign(bytes.begin() + static_cast<long>(versionAt),
                                  bytes.begin() + static_cast<long>(versionAt + versionBytes));
        std::set<std::pair<uint8_t, uint32_t>> seen;
        for (uint32_t k = 0; k < pageCount; ++k) {
            PageRef page;
            page.storageType = c.u8();
            page.address = c.le32();
            page.offset = c.skip(kSimFlashPageSize);
            if (page.address % kSimFlashPageSize != 0 || page.address >= flashSize ||
                !seen.insert({page.storageType, page.address}).second) {
                error = simFormat("is damaged (bad page 0x%08X)", page.address);
                return false;
            }
            records[i].pages.push_back(page);
        }
    }
    if (!whole || !c.ok() || c.left() != 0) {
        error = "is damaged (its length does not match its contents)";
        return false;
    }

    for (size_t i = 0; i < parts.size(); ++i) {
        SimPart& part = *parts[i];
        part.flash.clear();
        for (const PageRef& page : records[i].pages) {
            part.flashOf(page.storageType).loadPage(page.address, bytes.data() + page.offset);
        }
        part.fotaState = records[i].fotaState;
        part.version = records[i].version;
    }
    return true;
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

bool SimStore::save(const std::string& path, const Bytes& bytes, std::string& error) {
    std::string why;
    if (!replaceStoreFile(path, bytes, why)) {
        error = "cannot write store file '" + path + "': " + why;
        return false;
    }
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
    return claimedPaths().insert(path).second;
}

void SimStore::release(const std::string& path) {
    std::lock_guard<std::mutex> lock(claimMutex());
    claimedPaths().erase(path);
}
