/*
 * Vets an input file before any work starts and returns either nothing or a Failure whose text
 * names the file. The checks run from cheap to real: path given, stat, file type, then an actual
 * one-byte read. The first one that fails decides the message, and *size is written only when all
 * have passed.
 */
#include "image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zfota {

std::optional<Failure> checkInputFile(const std::string& path, const std::string& what,
                                      uint64_t* size) {
    if (path.empty()) return Failure{ExitCode::BadInput, "no " + what + " file given"};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return Failure{ExitCode::BadInput,
                           what + " '" + path + "' does not exist: check the path"};
        return Failure{ExitCode::BadInput,
                       "cannot read " + what + " '" + path + "': " + std::strerror(errno)};
    }
    // Tested before open(), because opening a FIFO for reading could block until a writer appears.
    if (!S_ISREG(st.st_mode))
        return Failure{ExitCode::BadInput, what + " '" + path + "' is not a regular file"};
    // Open it for real: permission bits alone do not tell (root, ACLs, network file systems).
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return Failure{ExitCode::BadInput,
                       "cannot read " + what + " '" + path + "': " + std::strerror(errno)};
    char byte;
    const ssize_t n = ::read(fd, &byte, 1);
    // Saved at once, since close() may overwrite errno before the message is built.
    const int readErrno = errno;
    ::close(fd);
    if (n < 0)
        return Failure{ExitCode::BadInput,
                       "cannot read " + what + " '" + path + "': " + std::strerror(readErrno)};
    if (st.st_size == 0 || n == 0)
        return Failure{ExitCode::BadInput, what + " '" + path + "' is empty"};
    if (size) *size = static_cast<uint64_t>(st.st_size);
    return std::nullopt;
}

}  // namespace zfota
