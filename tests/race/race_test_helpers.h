#pragma once
// Helpers for the command and image-model tests: byte literals, log capture, temporary files
// and a guard that puts back the FotaSettings fields a test changes.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fota/fota_settings.h"
#include "libLinker/log/log_enqueue_holder.h"

namespace racetest {

// "00 05 5A" -> {0x00, 0x05, 0x5A}.
inline std::vector<uint8_t> bytes(const std::string& hex) {
    // Splits on whitespace, so an empty string gives an empty vector. A token that starts with no
    // hex digit makes stoul throw, and a value above FF keeps its low byte: "1FF" becomes 0xFF.
    std::vector<uint8_t> out;
    std::istringstream in(hex);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
    return out;
}

// Extends its own copy of a, so a caller's vector stays as it was.
inline std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// An answer frame as the transport delivers it: recipient byte, header, type, length, id, then
// body (its first byte in the status position).
inline std::vector<uint8_t> answer(uint8_t type, uint16_t id, const std::vector<uint8_t>& body,
                                   uint8_t recipient = 0x00, uint8_t header = 0x05) {
    // Counts the two id bytes and the body, but not the five bytes before them. A 3-byte body
    // gives length 5, sent low byte first as 05 00, in a frame of 10 bytes.
    const uint16_t length = static_cast<uint16_t>(2 + body.size());
    return concat(
        {recipient, header, type, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
         static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)},
        body);
}

inline void putLe32(std::vector<uint8_t>& v, uint32_t x) {
    // Low byte first: 0x00301000 appends 00 10 30 00.
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

// Collects every log line while alive (the holder is process-wide).
class LogCapture {
  public:
    LogCapture() {
        // Cleared before the callback is installed, so lines of an earlier capture go and none
        // that arrives afterwards is lost. The store is static: a second capture alive at the same
        // time would empty the first one's lines, and its end would unhook both.
        lines().clear();
        LogEnqueueHolder::instance()->setCallback(&LogCapture::sink);
    }
    ~LogCapture() { LogEnqueueHolder::instance()->setCallback(nullptr); }

    bool contains(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex());
        return std::any_of(lines().begin(), lines().end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    // Returns a copy made under the lock, so a caller can walk it while sink goes on adding lines.
    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> lock(mutex());
        return lines();
    }

  private:
    // The callback passes no object pointer, so this is static, and so are the lines and the mutex
    // it uses. The stored form is "tag: message", which callers can match by prefix.
    static void sink(const char* tag, const char* message) {
        std::lock_guard<std::mutex> lock(mutex());
        lines().push_back(std::string(tag) + ": " + message);
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
};

// A file removed when the object goes away.
class TempFile {
  public:
    explicit TempFile(const std::vector<uint8_t>& content) {
        // mkstemp writes the chosen name over the X's, so this must be a writable array, and mPath
        // is taken after the call.
        char name[] = "/tmp/zorvel_test_XXXXXX";
        const int fd = ::mkstemp(name);
        mPath = name;
        if (fd >= 0) {
            // The ! uses the result, because GCC's unused-result warning is not silenced by a void
            // cast alone. Empty content still leaves a file of size zero.
            if (!content.empty()) (void)!::write(fd, content.data(), content.size());
            ::close(fd);
        }
    }
    ~TempFile() { std::remove(mPath.c_str()); }
    const std::string& path() const { return mPath; }

  private:
    std::string mPath;
};

// Puts back every FotaSettings field the command and model tests touch.
class FotaSettingsGuard {
  public:
    FotaSettingsGuard() : fs(fotaSettings()) {
        pageSize = fs.pageSize;
        digestBlockSize = fs.digestBlockSize;
        pagesPerProgram = fs.pagesPerProgram;
        agentPartitionAddress = fs.agentPartitionAddress;
        agentPartitionLength = fs.agentPartitionLength;
        partnerPartitionAddress = fs.partnerPartitionAddress;
        partnerPartitionLength = fs.partnerPartitionLength;
        batteryLevelThrd = fs.batteryLevelThrd;
        agentPageCount = fs.agentPageCount;
        agentProgramTotal = fs.agentProgramTotal;
        partnerPageCount = fs.partnerPageCount;
        partnerProgramTotal = fs.partnerProgramTotal;
        agentStorageType = fs.agentStorageType;
        partnerStorageType = fs.partnerStorageType;
        agentErasedTotal = fs.agentErasedTotal;
        partnerErasedTotal = fs.partnerErasedTotal;
        effectiveDfuMode = fs.effectiveDfuMode;
        recipientMode = fs.recipientMode;
        dfuMode = fs.dfuMode;
        agentImage = fs.agentImage;
        partnerImage = fs.partnerImage;
    }
    ~FotaSettingsGuard() {
        fs.pageSize = pageSize;
        fs.digestBlockSize = digestBlockSize;
        fs.pagesPerProgram = pagesPerProgram;
        fs.agentPartitionAddress = agentPartitionAddress;
        fs.agentPartitionLength = agentPartitionLength;
        fs.partnerPartitionAddress = partnerPartitionAddress;
        fs.partnerPartitionLength = partnerPartitionLength;
        fs.batteryLevelThrd = batteryLevelThrd;
        fs.agentPageCount = agentPageCount;
        fs.agentProgramTotal = agentProgramTotal;
        fs.partnerPageCount = partnerPageCount;
        fs.partnerProgramTotal = partnerProgramTotal;
        fs.agentStorageType = agentStorageType;
        fs.partnerStorageType = partnerStorageType;
        fs.agentErasedTotal = agentErasedTotal;
        fs.partnerErasedTotal = partnerErasedTotal;
        fs.effectiveDfuMode = effectiveDfuMode;
        fs.recipientMode = recipientMode;
        fs.dfuMode = dfuMode;
        fs.agentImage = agentImage;
        fs.partnerImage = partnerImage;
    }

  private:
    FotaSettings& fs;
    uint32_t pageSize, digestBlockSize, pagesPerProgram, agentPartitionAddress,
        agentPartitionLength, partnerPartitionAddress, partnerPartitionLength, batteryLevelThrd,
        agentPageCount, agentProgramTotal, partnerPageCount, partnerProgramTotal, agentErasedTotal,
        partnerErasedTotal;
    uint8_t agentStorageType, partnerStorageType;
    int32_t effectiveDfuMode, recipientMode, dfuMode;
    ImagePtr agentImage, partnerImage;
};

}  // namespace racetest
