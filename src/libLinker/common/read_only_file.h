#pragma once
// A file opened for reading at offsets. The open file stays the one it was: a file renamed or
// written over it by name is not seen (on Windows it is opened so that others may still rename,
// replace or delete it). Reads may come from several threads.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorvel::platform {

class ReadOnlyFile {
  public:
    ReadOnlyFile() = default;
    ~ReadOnlyFile() { close(); }
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

    // Opens the regular file at path (a byte string, as filePath takes it); false with the
    // reason in error.
    bool open(const std::string& path, std::string& error);
    bool isOpen() const { return mHandle != kClosed; }
    // The open file's size now; false with the reason in error.
    bool size(uint64_t& bytes, std::string& error) const;
    // Reads up to count bytes at offset into data: the bytes read (fewer only at the end of
    // the file), or -1 with the reason in error.
    int64_t readAt(uint64_t offset, uint8_t* data, size_t count, std::string& error) const;
    void close();

  private:
    static constexpr intptr_t kClosed = -1;
    intptr_t mHandle = kClosed;  // a descriptor, or a HANDLE on Windows
};

}  // namespace zorvel::platform
