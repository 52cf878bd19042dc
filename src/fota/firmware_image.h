#pragma once
// One firmware image file of an update. Opening takes only the file's size (the fit check
// against the partition uses it before a byte is read); load() then opens the file, reads it
// once through and keeps per 4 KB page only its address, its digest and the update's marks. The
// file stays open while the image lives, and the compare, the program commands and the
// read-back read a page's bytes from it when they need them (readPage): a file renamed or
// replaced by name meanwhile does not matter, and bytes that no longer match the page's digest
// (the file was written over in place) fail the read, and with it the update, before they reach
// the device. A load that cannot read every byte of the file fails as a whole: an update never
// goes on with part of an image.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZorvelHidCoreLibCodes.h"
#include "fota/partition_data.h"
#include "libLinker/common/read_only_file.h"

// Log line of a successful load (ZorvelHidCoreLibCodes.h says what follows it).
inline constexpr const char* kImageLoadedLine = ZORVEL_LOG_IMAGE_LOADED;

class FirmwareImage : public PageSource {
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
    // An image held in memory, loaded: page i at startAddress + i * 4096 holds pages[i] (its
    // digest and size over all 4096 bytes). Tests and fuzz targets use it.
    static std::shared_ptr<FirmwareImage> fromPages(uint32_t startAddress,
                                                    std::vector<PageBytes> pages);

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
    // SHA-256 of the bytes loaded (the file, without padding); meaningful once loaded().
    const std::array<uint8_t, 32>& sha256() const { return mSha256; }

    // Forgets the pages; the next load() reads the open file again (a new attempt of the
    // update). The file stays open.
    void release();

    // Closes the file for good (the update is over): later reads fail.
    void close();

    PageList& pages() { return mPages; }
    const PageList& pages() const { return mPages; }

    // The page's bytes as loaded: from memory, or read from the open file and checked against
    // the page's digest. A failure is final (PageSource).
    bool readPage(size_t index, PageBytes& out) const override;
    std::string readFailure() const override;

  private:
    bool fail(LoadError error, std::string text);
    void readPages(uint32_t startAddress);
    // Reads page index from the file into out, padded with 0xFF; the reason in error.
    bool readFromFile(size_t index, PageBytes& out, std::string& error) const;

    std::string mPath;
    uint64_t mFileSize = 0;
    bool mAttempted = false;
    LoadError mError = LoadError::None;
    std::string mErrorText;
    std::array<uint8_t, 32> mSha256{};
    PageList mPages;
    std::vector<PageBytes> mMemoryPages;  // fromPages only
    zorvel::platform::ReadOnlyFile mFile;

    // Reads come from the task threads and from the sender of the program commands.
    mutable std::mutex mReadMutex;
    mutable std::string mReadFailure;
    // The page read last (several program commands take their chunks from one page).
    mutable size_t mCachedIndex = SIZE_MAX;
    mutable PageBytes mCached{};
};

using ImagePtr = std::shared_ptr<FirmwareImage>;

// True when image names a file (the update has an image to write).
inline bool hasImagePath(const ImagePtr& image) { return image && !image->path().empty(); }
