/*
 * Implements the tool's system calls for POSIX: terminal queries, the check of a device path,
 * locating the loaded library and ending the process. The library's version and the simulator's
 * location both come from asking the dynamic linker which file holds the library's initialize
 * function. Each function works on its own and keeps no state, though the two process endings do
 * not return.
 */
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "ZorvelHidCoreLib.h"
#include "libLinker/hidraw_node.h"
#include "tool_platform.h"

namespace zfota {

std::vector<std::string> programArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::FILE* openFile(const std::string& utf8Path, const char* mode) {
    return std::fopen(utf8Path.c_str(), mode);
}

bool stdinIsTerminal() { return isatty(STDIN_FILENO) != 0; }

bool stderrRedrawsLines() {
    if (!isatty(STDERR_FILENO)) return false;
    const char* term = std::getenv("TERM");
    // An unset TERM counts as able to redraw; only the exact value "dumb" rules it out.
    return !(term && std::strcmp(term, "dumb") == 0);
}

int stderrColumns() {
    winsize ws{};
    // A terminal may report zero columns, which is treated as unknown, like a failed call.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 0;
}

void setEnvironment(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

std::optional<Failure> systemDevicePathProblem(const std::string& path) {
    struct stat st {};
    // A failed stat is not reported here: it falls through to the open below, whose errno gives
    // the precise reason.
    if (::stat(path.c_str(), &st) == 0 && !S_ISCHR(st.st_mode))
        return Failure{ExitCode::DeviceNotFound,
                       path + " is " + (S_ISDIR(st.st_mode) ? "a directory" : "a file") +
                           ", not a HID device: pass a /dev/hidrawN path from "
                           "`zorvel-fota list`"};
    // A character device that sysfs does not list as hidraw is refused before it is opened:
    // opening has side effects on some devices.
    if (::stat(path.c_str(), &st) == 0 && !zorvel::isHidrawNode(path))
        return Failure{ExitCode::DeviceNotFound,
                       path +
                           " is not a HID device (hidraw): pass a /dev/hidrawN path from "
                           "`zorvel-fota list`"};
    // Opening for both reading and writing shows a missing permission on either now. O_NONBLOCK
    // keeps the probe from waiting on the device, and the descriptor is closed at once because
    // only the answer matters.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        // Saved at once, because building the messages may change errno.
        const int err = errno;
        if (err == ENOENT)
            return Failure{ExitCode::DeviceNotFound, "no device at " + path +
                                                         ": list attached devices with "
                                                         "`zorvel-fota list`"};
        if (err == EACCES || err == EPERM)
            return Failure{ExitCode::DeviceNotFound,
                           "cannot open " + path + ": " + std::strerror(err) +
                               ": give your user access with the udev rule that comes with "
                               "the tool (" ZORVEL_FOTA_UDEV_RULE
                               ", then unplug and replug the device), or run as root"};
        return Failure{ExitCode::DeviceNotFound, "cannot open " + path + ": " + std::strerror(err)};
    }
    ::close(fd);
    return std::nullopt;
}

std::string loadedLibraryVersion() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&initialize), &info) == 0 || !info.dli_fname) return {};
    char real[PATH_MAX];
    // The loader may have used a symbolic link with a shorter name, so the link is resolved first.
    // A real name ending in ".so.1.0.5" gives "1.0.5"; one without ".so." gives an empty version.
    const std::string file = realpath(info.dli_fname, real) ? real : info.dli_fname;
    const auto so = file.rfind(".so.");
    return so == std::string::npos ? std::string() : file.substr(so + 4);
}

std::string simulatorLibraryFile() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&initialize), &info) == 0 || !info.dli_fname) return {};
    const std::string library = info.dli_fname;
    // The path is used as the loader gave it, with links unresolved; a bare file name means the
    // current directory.
    const auto slash = library.rfind('/');
    const std::string file =
        (slash == std::string::npos ? std::string(".") : library.substr(0, slash)) +
        "/libZorvelHidSim.so";
    return ::access(file.c_str(), R_OK) == 0 ? file : std::string();
}

void endOnClosedPipe(int) {
    // The order matters: an ignored SIGPIPE would make raise do nothing, and a blocked one would
    // stay pending, so the default action is restored and the signal unblocked before it is
    // raised.
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    std::raise(SIGPIPE);
    _exit(128 + SIGPIPE);  // not reached
}

// _exit also skips the flushing of stdio buffers, so output that matters must be flushed before
// this call.
void exitAtOnce(int status) { _exit(status); }

}  // namespace zfota
