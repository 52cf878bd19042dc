#include "fota/firmware_image.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <new>
#include <system_error>
#include <utility>

#include "libLinker/common/file_path.h"
#include "libLinker/common/sha256.h"
#include "libLinker/log/log_enqueue_holder.h"
#include "libLinker/log/log_format.h"
#include "race/flash_rules.h"

namespace {

std::string lowerHex(const std::array<uint8_t, 32>& digest) {
    std::string hex;
    hex.reserve(digest.size() * 2);
    char two[3];
    for (uint8_t byte : digest) {
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(byte));
        hex += two;
    }
    return hex;
}

}  // namespace

FirmwareImage::FirmwareImage(std::string path) : mPath(std::move(path)) {
    if (mPath.empty()) return;
    std::error_code ec;
    const std::filesystem::path file = zorvel::platform::filePath(mPath);
    // A directory opens as a stream on Linux and "ends" at 2^63 - 1: only regular files are
    // images.
    if (!std::filesystem::is_regular_file(file, ec)) return;
    const uintmax_t size = std::filesystem::file_size(file, ec);
    if (!ec) mFileSize = static_cast<uint64_t>(size);
}

std::shared_ptr<FirmwareImage> FirmwareImage::fromPages(uint32_t startAddress,
                                                        std::vector<PageBytes> pages) {
    auto image = std::make_shared<FirmwareImage>(std::string());
    zorvel::digest::Sha256Hasher hasher;
    uint32_t address = startAddress;
    image->mPages.reserve(pages.size());
    for (const PageBytes& bytes : pages) {
        hasher.update(bytes.data(), bytes.size());
        image->mPages.emplace_back(zorvel::hexAddress(address),
                                   PartitionData(address, bytes.data(), kFlashPageSize));
        address += kFlashPageSize;
    }
    image->mSha256 = hasher.finish();
    image->mFileSize = uint64_t{pages.size()} * kFlashPageSize;
    image->mMemoryPages = std::move(pages);
    image->mAttempted = true;
    return image;
}

void FirmwareImage::release() {
    PageList().swap(mPages);
    mAttempted = false;
    mError = LoadError::None;
    mErrorText.clear();
    std::lock_guard<std::mutex> lock(mReadMutex);
    mReadFailure.clear();
    mCachedIndex = SIZE_MAX;
}

void FirmwareImage::close() {
    std::lock_guard<std::mutex> lock(mReadMutex);
    mFile.close();
    if (mMemoryPages.empty() && mReadFailure.empty()) mReadFailure = "the image was closed";
}

bool FirmwareImage::fail(LoadError error, std::string text) {
    mError = error;
    mErrorText = std::move(text);
    PageList().swap(mPages);
    return false;
}

bool FirmwareImage::load(uint32_t startAddress, uint32_t partitionLength, const std::string& role,
                         const std::string& logTag) {
    if (mAttempted) {
        if (mError != LoadError::None) return false;
        uint32_t address = startAddress;
        for (auto& [key, page] : mPages) {
            if (page.mAddress != address) {
                page.mAddress = address;
                key = zorvel::hexAddress(address);
            }
            page.mIsDiff = true;
            page.mIsErased = false;
            address += kFlashPageSize;
        }
        return true;
    }
    mAttempted = true;
    auto log = [&](const std::string& line) { LogEnqueueHolder::instance()->log(logTag, line); };
    if (mFileSize == 0) {
        log(mPath + " open fail.");
        return fail(LoadError::NotFound, "cannot open " + mPath);
    }
    // Refused by its size before anything is read: nothing larger than the partition (less its
    // last page) or the 32-bit address space from the partition start is ever an image.
    const uint64_t aligned = alignToPage(mFileSize, kFlashPageSize);
    const bool beyondPartition =
        partitionLength > kFlashPageSize && aligned + kFlashPageSize > partitionLength;
    if (beyondPartition || uint64_t{startAddress} + aligned > (uint64_t{1} << 32)) {
        const std::string text =
            "image of " + std::to_string(mFileSize) + " bytes larger than the partition";
        log(text);
        return fail(LoadError::TooLarge, text);
    }
    try {
        readPages(startAddress);
    } catch (const std::bad_alloc&) {
        fail(LoadError::OutOfMemory,
             "out of memory for an image of " + std::to_string(mFileSize) + " bytes");
    } catch (const std::exception& e) {
        fail(LoadError::ReadError, std::string("read error: ") + e.what());
    }
    if (mError != LoadError::None) {
        log("image not loaded: " + mErrorText);
        return false;
    }
    log(std::string(kImageLoadedLine) + role + " " + std::to_string(mFileSize) +
        " bytes sha256=" + lowerHex(mSha256));
    return true;
}

void FirmwareImage::readPages(uint32_t startAddress) {
    std::string why;
    if (!mFile.isOpen() && !mFile.open(mPath, why)) {
        fail(LoadError::ReadError, "cannot open " + mPath + ": " + why);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mReadMutex);
        mReadFailure.clear();
        mCachedIndex = SIZE_MAX;
    }
    const uint64_t count = alignToPage(mFileSize, kFlashPageSize) / kFlashPageSize;
    PageList pages;
    // One allocation for every page: a failure comes before anything was read, and the list
    // never holds the doubled capacity of a growing vector.
    pages.reserve(static_cast<size_t>(count));
    zorvel::digest::Sha256Hasher hasher;
    PageBytes bytes;
    uint64_t offset = 0;
    uint32_t address = startAddress;
    for (uint64_t i = 0; i < count; ++i) {
        bytes.fill(0xFF);
        const auto want =
            static_cast<size_t>(std::min<uint64_t>(mFileSize - offset, kFlashPageSize));
        const int64_t got = mFile.readAt(offset, bytes.data(), want, why);
        if (got < 0) {
            fail(LoadError::ReadError, "read error at byte " + std::to_string(offset) + ": " + why);
            return;
        }
        if (static_cast<size_t>(got) != want) {
            fail(LoadError::ShortRead, "the file ended at byte " +
                                           std::to_string(offset + static_cast<uint64_t>(got)) +
                                           " of " + std::to_string(mFileSize));
            return;
        }
        hasher.update(bytes.data(), want);
        pages.emplace_back(zorvel::hexAddress(address),
                           PartitionData(address, bytes.data(), kFlashPageSize));
        offset += want;
        address += kFlashPageSize;
    }
    // Bytes past the size taken at the open: the file was being rewritten.
    uint8_t beyond = 0;
    if (mFile.readAt(mFileSize, &beyond, 1, why) != 0) {
        fail(LoadError::Changed,
             "the file grew past " + std::to_string(mFileSize) + " bytes while it was read");
        return;
    }
    mSha256 = hasher.finish();
    mPages = std::move(pages);
}

bool FirmwareImage::readFromFile(size_t index, PageBytes& out, std::string& error) const {
    const uint64_t offset = uint64_t{index} * kFlashPageSize;
    out.fill(0xFF);
    if (offset >= mFileSize) return true;
    const auto want = static_cast<size_t>(std::min<uint64_t>(mFileSize - offset, kFlashPageSize));
    std::string why;
    const int64_t got = mFile.readAt(offset, out.data(), want, why);
    if (got < 0) {
        error = "read error at byte " + std::to_string(offset) + " of the image file: " + why;
        return false;
    }
    if (static_cast<size_t>(got) != want) {
        error = "the image file ended at byte " +
                std::to_string(offset + static_cast<uint64_t>(got)) + " of " +
                std::to_string(mFileSize) + " during the update";
        return false;
    }
    return true;
}

bool FirmwareImage::readPage(size_t index, PageBytes& out) const {
    if (index >= mPages.size()) {
        out.fill(0xFF);
        return false;
    }
    if (!mMemoryPages.empty()) {
        out = index < mMemoryPages.size() ? mMemoryPages[index] : PageBytes{};
        return index < mMemoryPages.size();
    }
    std::lock_guard<std::mutex> lock(mReadMutex);
    if (!mReadFailure.empty()) return false;
    if (index == mCachedIndex) {
        out = mCached;
        return true;
    }
    std::string error;
    if (!readFromFile(index, out, error)) {
        mReadFailure = error;
        return false;
    }
    const PartitionData& page = mPages[index].second;
    if (zorvel::digest::sha256(out.data(), out.size()) != page.mSha256) {
        const uint64_t from = uint64_t{index} * kFlashPageSize;
        char address[16];
        std::snprintf(address, sizeof address, "0x%08X", static_cast<unsigned>(page.mAddress));
        mReadFailure = "the image file changed during the update: page " + std::to_string(index) +
                       " (address " + address + ", file bytes " + std::to_string(from) + "-" +
                       std::to_string(std::min<uint64_t>(from + kFlashPageSize, mFileSize) - 1) +
                       ") no longer holds the bytes loaded";
        return false;
    }
    mCached = out;
    mCachedIndex = index;
    return true;
}

std::string FirmwareImage::readFailure() const {
    std::lock_guard<std::mutex> lock(mReadMutex);
    return mReadFailure;
}
