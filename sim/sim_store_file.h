#pragma once
// The store file's bytes on disk: a whole read, an atomic replace (a reader sees the old file or
// the new one, never a mix), writes in place at an offset, and the lock that a device holds on
// its store while it lives.
// Reasons are texts that follow "store file 'PATH' ".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class StoreFileRead { Read, Missing, Refused };

// Refuses (without blocking: a FIFO or a device is never waited on) anything but a regular file,
// a symbolic link, a file larger than this process can hold, and, with forWriting, an existing
// file that cannot be written.
StoreFileRead readStoreFile(const std::string& path, std::vector<uint8_t>& bytes,
                            std::string& reason, bool forWriting = false);
bool replaceStoreFile(const std::string& path, const std::vector<uint8_t>& bytes,
                      std::string& reason);

// An open store file written in place. Writes reach the file in the order they are made, so a
// process killed between two writes leaves the first one whole; flush() also hands them to the
// disk where the system would otherwise keep them (Windows).
class StoreFileWriter {
  public:
    virtual ~StoreFileWriter() = default;
    virtual bool writeAt(uint64_t offset, const uint8_t* data, size_t size,
                         std::string& reason) = 0;
    virtual bool flush(std::string& reason) = 0;
};
// Opens the existing regular file at path for writing in place (never following a symbolic
// link, never blocking), or returns null with the reason.
std::unique_ptr<StoreFileWriter> openStoreFileWriter(const std::string& path, std::string& reason);

// Held while a device uses the store at path; released (for any process) when destroyed or when
// the holding process ends, however it ends.
class StoreFileLock {
  public:
    virtual ~StoreFileLock() = default;
};
// Takes the store's lock for this process, or returns null with the reason: "is in use by
// process 1234 (zorvel-fota update …)" (the holder when known) when another process holds it,
// else why the lock file beside the store cannot be written.
std::unique_ptr<StoreFileLock> lockStoreFile(const std::string& path, std::string& reason);
