/*
 * Makes the lock an flock on one file per device identity, in a directory that belongs to the user
 * alone. The winner keeps the descriptor open in mHandle, because closing it ends the lock, and
 * writes its description into the file. A contender fails the non-blocking flock, reads that text
 * and closes its own descriptor. The file stays behind after a release, so its existence says
 * nothing about whether the device is locked.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "update_lock.h"

namespace zfota {

namespace {

// A directory of this user's own: not a link, owned by the user, closed to others.
bool safeDirectory(const std::string& dir, std::string& why) {
    // EEXIST is the usual case from the second run on; the checks below then judge the entry that
    // is there.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make the lock directory '" + dir + "': " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // lstat does not follow a symbolic link, so a link planted at this path fails S_ISDIR below.
    if (::lstat(dir.c_str(), &st) != 0) {
        why = "cannot read the lock directory '" + dir + "': " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
        why = "the lock directory '" + dir +
              "' is not a directory of this user's own, closed to others: remove it";
        return false;
    }
    return true;
}

std::string lockDirectory(std::string& why) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    // Once the runtime directory is accepted, a failure inside it is final. Falling back to /tmp
    // could put two updaters on different lock files, and both would succeed.
    if (runtime && runtime[0] == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::getuid()) {
        const std::string dir = std::string(runtime) + "/zorvel-fota";
        if (safeDirectory(dir, why)) return dir;
        return {};
    }
    const std::string dir = "/tmp/zorvel-fota-" + std::to_string(::getuid());
    return safeDirectory(dir, why) ? dir : std::string();
}

}  // namespace

std::string UpdateLock::describeThisProcess(const std::string& commandLine) {
    return "process " + std::to_string(::getpid()) + ": " + commandLine;
}

UpdateLock::Outcome UpdateLock::take(const std::string& identity, const std::string& holderText,
                                     std::string& detail) {
    release();
    const std::string dir = lockDirectory(detail);
    if (dir.empty()) return Outcome::Error;
    const std::string file = dir + "/update-" + fileNameOf(identity) + ".lock";
    // With O_CLOEXEC a program started by this process does not inherit the descriptor, which
    // would keep the flock alive after release().
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        detail = "cannot open the lock file '" + file + "': " + std::strerror(errno);
        return Outcome::Error;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, since building the message and close() may change errno.
        const int err = errno;
        if (err != EWOULDBLOCK) {
            detail = "cannot lock '" + file + "': " + std::strerror(err);
            ::close(fd);
            return Outcome::Error;
        }
        char buf[1024];
        const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
        ::close(fd);
        detail.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\0'))
            detail.pop_back();
        return Outcome::Held;
    }
    // The description is read only while the lock is held: a dead holder's text is never shown.
    const std::string text = holderText + "\n";
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        // The lock holds without the description; a second updater is still refused.
    }
    mHandle = fd;
    return Outcome::Taken;
}

void UpdateLock::release() {
    if (mHandle == kNone) return;
    ::close(static_cast<int>(mHandle));  // ends the flock
    mHandle = kNone;
}

}  // namespace zfota
