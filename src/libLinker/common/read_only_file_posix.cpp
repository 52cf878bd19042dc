/*
 * Reads a regular file at given offsets through one descriptor kept in mHandle. A successful open
 * stores the descriptor, size and readAt query it, and close puts back kClosed, after which both
 * queries fail with "not open". pread takes its own offset, so concurrent readers share no file
 * position.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libLinker/common/read_only_file.h"

namespace zorvel::platform {

bool ReadOnlyFile::open(const std::string& path, std::string& error) {
    close();
    // Not blocking: a FIFO in the image's place must not hang the update.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Checks the descriptor rather than the path, so the file tested is the file later read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "not a regular file";
        ::close(fd);
        return false;
    }
    mHandle = fd;
    return true;
}

bool ReadOnlyFile::size(uint64_t& bytes, std::string& error) const {
    struct stat st {};
    if (!isOpen() || ::fstat(static_cast<int>(mHandle), &st) != 0) {
        error = isOpen() ? std::strerror(errno) : "not open";
        return false;
    }
    bytes = static_cast<uint64_t>(st.st_size);
    return true;
}

int64_t ReadOnlyFile::readAt(uint64_t offset, uint8_t* data, size_t count,
                             std::string& error) const {
    if (!isOpen()) {
        error = "not open";
        return -1;
    }
    size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(static_cast<int>(mHandle), data + done, count - done,
                                    static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = std::strerror(errno);
            return -1;
        }
        // Zero means end of file. In a 10-byte file, offset 6 and count 8 give 4 bytes, then 0, so
        // the result is 4.
        if (got == 0) break;
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
}

void ReadOnlyFile::close() {
    if (!isOpen()) return;
    ::close(static_cast<int>(mHandle));
    mHandle = kClosed;
}

}  // namespace zorvel::platform
