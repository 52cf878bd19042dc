/*
 * Loads the store file whole into memory, or swaps in new contents through a temporary file and a
 * rename, using POSIX calls. A replace runs open, writeAll, close and rename in that order, and a
 * failure after the open removes the temporary. Failures are told through reason, except Missing,
 * which leaves it untouched.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/sim_store_file.h"

namespace {

bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // Interrupted before a byte was taken, so the same range is tried again.
            if (errno == EINTR) continue;
            return false;
        }
        // A write may be short: if 1000 of 4096 bytes are taken, the next round sends the
        // remaining 3096.
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

StoreFileRead readStoreFile(const std::string& path, std::vector<uint8_t>& bytes,
                            std::string& reason) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return StoreFileRead::Missing;
        // With O_NOFOLLOW, a link as the last path component fails with ELOOP.
        reason = errno == ELOOP ? "is a symbolic link; name the file itself"
                                : std::string("cannot be read: ") + std::strerror(errno);
        return StoreFileRead::Refused;
    }
    struct stat st {};
    // Asked of the open descriptor, so the answer concerns the very file read below.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        reason = "is not a regular file";
        return StoreFileRead::Refused;
    }
    bytes.assign(static_cast<size_t>(st.st_size), 0);
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    const int readErrno = errno;
    ::close(fd);
    if (got != bytes.size()) {
        reason = std::string("cannot be read: ") +
                 (got < bytes.size() && readErrno ? std::strerror(readErrno) : "it changed size");
        return StoreFileRead::Refused;
    }
    return StoreFileRead::Read;
}

bool replaceStoreFile(const std::string& path, const std::vector<uint8_t>& bytes,
                      std::string& reason) {
    // The pid keeps processes that share a store from writing one temporary file.
    const std::string temp = path + ".tmp." + std::to_string(::getpid());
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    const bool written = writeAll(fd, bytes.data(), bytes.size());
    // Kept now because close() may overwrite errno.
    const int writeErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
        reason = std::strerror(!written ? writeErrno : errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}
