#include "fota/package_header.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <vector>

#include "ZorvelHidCoreLibCodes.h"
#include "libLinker/common/file_path.h"
#include "libLinker/log/log_enqueue_holder.h"
#include "race/byte_reader.h"

namespace {

constexpr uint8_t kEntryInfo = 0x11;
constexpr uint8_t kEntryRecords12 = 0x12;
constexpr uint8_t kEntryVersion = 0x13;
constexpr uint8_t kEntryRecords14 = 0x14;
constexpr uint8_t kEntryTextA = 0x20;
constexpr uint8_t kEntryTextB = 0x21;
// Entry sizes in bytes, head included. A record entry's head also holds a 32-bit count, so two
// 12-byte records take 8 + 2 * 12 = 32 bytes.
constexpr size_t kInfoEntrySize = 14;
constexpr size_t kVersionEntrySize = 32;
constexpr size_t kRecordEntryHead = 8;
constexpr size_t kRecord12Size = 12;
constexpr size_t kRecord14Size = 32;
constexpr size_t kTextEntryHead = 4;

// Text of a field that may fill it completely (then it has no terminating zero).
std::string boundedText(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

}  // namespace

// Rejoins the 16, 8 and 4 bytes that the reader split off, in their order in the entry, so a text
// running across the parts can be read whole.
std::array<uint8_t, 28> PackageHeader::entry13Field() const {
    std::array<uint8_t, 28> field{};
    auto out = std::copy(mEntry13PartA.begin(), mEntry13PartA.end(), field.begin());
    out = std::copy(mEntry13PartB.begin(), mEntry13PartB.end(), out);
    std::copy(mEntry13Word.begin(), mEntry13Word.end(), out);
    return field;
}

PackageHeader readPackageHeader(const uint8_t* data, size_t size) {
    PackageHeader header;
    // Only the first 4096 bytes count; a shorter input reads as if zero-filled.
    std::vector<uint8_t> buffer(kPackageHeadBytes, 0);
    if (data != nullptr) std::copy_n(data, std::min(size, kPackageHeadBytes), buffer.begin());
    const ByteReader in(buffer);
    std::copy_n(buffer.begin(), header.mRawHead.size(), header.mRawHead.begin());

    size_t offset = kPackageEntriesOffset;
    while (offset < kPackageHeadBytes) {
        const uint8_t type = buffer[offset];
        // Every entry starts with its type, one more byte and a 16-bit length field.
        if (!in.has(offset, kTextEntryHead)) break;
        const uint16_t head = *in.le16(offset);
        const uint16_t length = *in.le16(offset + 2);
        size_t entrySize = 0;
        if (type == kEntryInfo) {
            entrySize = kInfoEntrySize;
            if (!in.has(offset, entrySize)) break;
            header.mEntry11Head = head;
            header.mEntry11Length = length;
            header.mEntry11Byte4 = buffer[offset + 4];
            header.mEntry11Byte5 = buffer[offset + 5];
            header.mEntry11WordA = *in.le32(offset + 6);
            header.mEntry11WordB = *in.le32(offset + 10);
        } else if (type == kEntryVersion) {
            entrySize = kVersionEntrySize;
            if (!in.has(offset, entrySize)) break;
            header.mEntry13Head = head;
            header.mEntry13Length = length;
            std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(offset + 4), 16,
                        header.mEntry13PartA.begin());
            std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(offset + 20), 8,
                        header.mEntry13PartB.begin());
            std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(offset + 28), 4,
                        header.mEntry13Word.begin());
        } else if (type == kEntryRecords12 || type == kEntryRecords14) {
            const auto count = in.le32(offset + 4);
            if (!count) break;
            const uint64_t size64 =
                kRecordEntryHead +
                uint64_t{*count} * (type == kEntryRecords12 ? kRecord12Size : kRecord14Size);
            if (size64 > kPackageHeadBytes || !in.has(offset, static_cast<size_t>(size64))) break;
            entrySize = static_cast<size_t>(size64);
            if (type == kEntryRecords12) {
                header.mEntry12Head = head;
                header.mEntry12Length = length;
                header.mEntry12Count = *count;
            } else {
                header.mEntry14Head = head;
                header.mEntry14Length = length;
                header.mEntry14Count = *count;
            }
        } else if (type == kEntryTextA || type == kEntryTextB) {
            entrySize = kTextEntryHead + length;
            if (!in.has(offset, entrySize)) break;
            auto& field = type == kEntryTextA ? header.mTextA : header.mTextB;
            field.fill(0);
            // A text longer than its field is cut to it.
            std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(offset + kTextEntryHead),
                        std::min<size_t>(length, field.size()), field.begin());
        } else {
            return header;  // an unknown type ends the entries
        }
        offset += entrySize;
    }
    // A known entry stopped the walk: it runs past the header, or its count is missing.
    if (offset < kPackageHeadBytes) {
        const uint8_t type = buffer[offset];
        if (type == kEntryInfo || type == kEntryRecords12 || type == kEntryVersion ||
            type == kEntryRecords14 || type == kEntryTextA || type == kEntryTextB)
            header.mCutEntryOffset = offset;
    }
    return header;
}

PackageHeader readPackageHeader(const std::string& path, const std::string& logTag) {
    std::vector<uint8_t> bytes(kPackageHeadBytes, 0);
    size_t got = 0;
    try {
        std::ifstream file(zorvel::platform::filePath(path), std::ios::binary);
        if (!file.is_open()) {
            LogEnqueueHolder::instance()->log(logTag, path + " open fail.");
        } else {
            file.read(reinterpret_cast<char*>(bytes.data()),
                      static_cast<std::streamsize>(bytes.size()));
            got = static_cast<size_t>(std::max<std::streamsize>(file.gcount(), 0));
        }
    } catch (const std::exception& e) {
        LogEnqueueHolder::instance()->log(logTag, e.what());
    }
    const PackageHeader header = readPackageHeader(bytes.data(), got);
    if (header.mCutEntryOffset != 0)
        LogEnqueueHolder::instance()->logf(logTag,
                                           "%s: " ZORVEL_LOG_PACKAGE_HEADER_DAMAGED
                                           ": the entry of type 0x%02X at offset 0x%zX "
                                           "does not fit in the header's 4096 bytes",
                                           path.c_str(), bytes[header.mCutEntryOffset],
                                           header.mCutEntryOffset);
    return header;
}

// The buffer must hold kPackageInfoSize bytes and gets the texts at offsets 0, 64 and 128. The
// return value is the device kind found in the second text, or -1 for a null buffer or no match.
int32_t packageInfoToBuffer(const PackageHeader& header, char* info) {
    if (info == nullptr) return -1;
    std::memset(info, 0, kPackageInfoSize);
    const std::string textA = boundedText(header.mTextA.data(), header.mTextA.size());
    const std::string textB = boundedText(header.mTextB.data(), header.mTextB.size());
    const auto field = header.entry13Field();
    const std::string textC =
        boundedText(reinterpret_cast<const char*>(field.data()), field.size());
    std::snprintf(info, 64, "%s", textA.c_str());
    std::snprintf(info + 64, 64, "%s", textB.c_str());
    // The terminating zero counts towards the 28 bytes, so a text that fills the whole field loses
    // its last character.
    std::snprintf(info + 128, 28, "%s", textC.c_str());

    // Searched as written to the buffer, so only the first 63 characters count. Case matters, and
    // the order decides when several words occur: a text with both "dongle" and "earbuds" gives 2.
    const std::string kind(info + 64);
    if (kind.find("dongle") != std::string::npos) return 2;
    if (kind.find("earbuds") != std::string::npos) return 1;
    if (kind.find("headset") != std::string::npos) return 0;
    return -1;
}
