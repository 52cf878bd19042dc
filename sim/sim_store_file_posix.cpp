#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <utility>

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

class PosixStoreFileWriter : public StoreFileWriter {
  public:
    explicit PosixStoreFileWriter(int fd) : mFd(fd) {}
    ~PosixStoreFileWriter() override { ::close(mFd); }

    bool writeAt(uint64_t offset, const uint8_t* data, size_t size, std::string& reason) override {
        while (size > 0) {
            const ssize_t n = ::pwrite(mFd, data, size, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                reason = n < 0 ? std::strerror(errno) : "nothing written";
                return false;
            }
            data += n;
            size -= static_cast<size_t>(n);
            offset += static_cast<uint64_t>(n);
        }
        return true;
    }
    // A killed process loses none of what it wrote: the kernel holds it.
    bool flush(std::string&) override { return true; }

  private:
    const int mFd;
};

// The lock lives in a file of its own next to the store: the store itself is replaced by a
// rename when it is made, which would leave a lock on the store's old inode.
std::string lockPathOf(const std::string& path) { return path + ".lock"; }

// What the holder wrote into the lock file: its process id and command line.
std::string holderOf(int fd) {
    char text[512] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

// This process's command line, its arguments separated by spaces.
std::string commandLine() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!all.empty() && all.back() == '\0') all.pop_back();
    for (char& c : all) {
        if (c == '\0') c = ' ';
    }
    return all.size() > 200 ? all.substr(0, 200) + "..." : all;
}

class PosixStoreFileLock : public StoreFileLock {
  public:
    PosixStoreFileLock(std::string path, int fd) : mPath(std::move(path)), mFd(fd) {}
    ~PosixStoreFileLock() override {
        // Removed while still held, so that whoever opens it next makes a new one (and checks
        // that the name still leads to the file it locked).
        ::unlink(mPath.c_str());
        ::close(mFd);
    }

  private:
    const std::string mPath;
    const int mFd;
};

}  // namespace

StoreFileRead readStoreFile(const std::string& path, std::vector<uint8_t>& bytes,
                            std::string& reason, bool forWriting) {
    // Never blocks: a FIFO or a device at the path would otherwise hang the open or the read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return StoreFileRead::Missing;
        reason = errno == ELOOP ? "is a symbolic link; name the file itself"
                                : std::string("cannot be read: ") + std::strerror(errno);
        return StoreFileRead::Refused;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        reason = "is not a regular file";
        return StoreFileRead::Refused;
    }
    // A 32-bit process cannot hold a file of 4 GiB or more: refused rather than cut to size_t.
    if (static_cast<uint64_t>(st.st_size) >= std::numeric_limits<size_t>::max() / 2) {
        ::close(fd);
        reason = "is too large (" + std::to_string(static_cast<uint64_t>(st.st_size)) + " bytes)";
        return StoreFileRead::Refused;
    }
    // Saves replace the file, so what matters is that its directory takes a new file and that
    // the file itself is not read-only (a device whose flash cannot be written is no device).
    if (forWriting) {
        const size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        const bool fileWritable = ::access(path.c_str(), W_OK) == 0;
        const int fileErrno = errno;
        if (!fileWritable || ::access(dir.c_str(), W_OK | X_OK) != 0) {
            ::close(fd);
            reason = std::string("cannot be written: ") +
                     std::strerror(fileWritable ? errno : fileErrno) +
                     (fileWritable ? " (its directory)" : "");
            return StoreFileRead::Refused;
        }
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
    const int fd = ::open(temp.c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    const bool written = writeAll(fd, bytes.data(), bytes.size());
    const int writeErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
        reason = std::strerror(!written ? writeErrno : errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

std::unique_ptr<StoreFileWriter> openStoreFileWriter(const std::string& path, std::string& reason) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        reason = std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        reason = "is not a regular file";
        return nullptr;
    }
    return std::make_unique<PosixStoreFileWriter>(fd);
}

std::unique_ptr<StoreFileLock> lockStoreFile(const std::string& path, std::string& reason) {
    const std::string lockPath = lockPathOf(path);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd =
            ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
        if (fd < 0) {
            reason = std::strerror(errno);
            return nullptr;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            const std::string holder = holderOf(fd);
            ::close(fd);
            reason =
                err == EWOULDBLOCK
                    ? "is in use by " + (holder.empty() ? std::string("another process") : holder)
                    : std::string("its lock: ") + std::strerror(err);
            return nullptr;
        }
        // A holder that was releasing removed the name after this open: lock the new file.
        struct stat held {
        }, named{};
        if (::fstat(fd, &held) != 0 || ::stat(lockPath.c_str(), &named) != 0 ||
            held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
            ::close(fd);
            continue;
        }
        const std::string me = "process " + std::to_string(::getpid()) + " (" + commandLine() + ")";
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, me.data(), me.size(), 0) < 0) {
            // The holder's name is only a courtesy to the next one refused.
        }
        return std::make_unique<PosixStoreFileLock>(lockPath, fd);
    }
    reason = "its lock " + lockPath + " keeps changing";
    return nullptr;
}
