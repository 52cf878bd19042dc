#pragma once
// One firmware image file of an update, read once. Opening takes only the file's size (the fit
// check against the partition uses it before a byte is read); load() then reads the whole file
// into its pages, the one copy of the image that the compare, the erase, the program commands
// and the read-back borrow. A load that cannot read every byte of the file fails as a whole:
// an update never goes on with part of an image.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "ZorvelHidCoreLibCodes.h"
#include "fota/partition_data.h"

// Log line of a successful load (ZorvelHidCoreLibCodes.h says what follows it).
inline constexpr const char* kImageLoadedLine = ZORVEL_LOG_IMAGE_LOADED;

class FirmwareImage {
  public:
    enum class LoadError : uint8_t {
        None,
        NotFound,     // missing, empty, or not a regular file
        TooLarge,     // larger than the partition (or the 32-bit address space) allows
        OutOfMemory,  // no memory for the pages
        ReadError,    // the read failed
        ShortRead,    // the file ended before its size
        Changed,      // the file grew while it was read
    };

    // Takes the size of the file at path (a regular file; 0 otherwise) without reading it.
    explicit FirmwareImage(std::string path);
    // An image already in memory, loaded (its digest over the pages' bytes, its size theirs).
    static std::shared_ptr<FirmwareImage> fromPages(PageList pages);

    const std::string& path() const { return mPath; }
    // Size of the file when it was opened: 0 when it is missing, empty or no regular file.
    uint64_t fileSize() const { return mFileSize; }

    // Reads the file into pages at startAddress, page i at startAddress + i * 4096, a partly
    // filled last page padded with 0xFF; partitionLength (0: unknown) bounds the size as the
    // fit check does. The file is read only by the first call: later calls move the pages to
    // startAddress and reset their marks (mIsDiff true, mIsErased false), or repeat the first
    // call's failure. role and logTag only name the log lines. False on any failure (error()).
    bool load(uint32_t startAddress, uint32_t partitionLength, const std::string& role,
              const std::string& logTag);

    bool loaded() const { return mAttempted && mError == LoadError::None; }
    LoadError error() const { return mError; }
    // What went wrong, for logs and the failure report ("out of memory for 524288 bytes", …).
    const std::string& errorText() const { return mErrorText; }
    // SHA-256 of the bytes read (the file, without padding); meaningful once loaded().
    const std::array<uint8_t, 32>& sha256() const { return mSha256; }

    // Frees the pages; the next load() reads the file again (a new attempt of the update).
    void release();

    PageList& pages() { return mPages; }
    const PageList& pages() const { return mPages; }

  private:
    bool fail(LoadError error, std::string text);
    void readPages(uint32_t startAddress);

    std::string mPath;
    uint64_t mFileSize = 0;
    bool mAttempted = false;
    LoadError mError = LoadError::None;
    std::string mErrorText;
    std::array<uint8_t, 32> mSha256{};
    PageList mPages;
};

using ImagePtr = std::shared_ptr<FirmwareImage>;

// True when image names a file (the update has an image to write).
inline bool hasImagePath(const ImagePtr& image) { return image && !image->path().empty(); }
